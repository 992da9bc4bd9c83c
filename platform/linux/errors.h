// The one place where errno values of the Linux platform layer are turned
// into the errors its callers see, and the retry on EINTR.
#ifndef TZ_PLATFORM_LINUX_ERRORS_H_
#define TZ_PLATFORM_LINUX_ERRORS_H_

#include <cerrno>
#include <string>

#include "platform/portable_device.h"

namespace platform {

// Calls `f` until it does not fail with EINTR; returns its last result.
// `f` returns -1 and sets errno on failure, as system calls do.
template <typename F>
auto RetryOnEintr(F f) -> decltype(f()) {
  decltype(f()) result;
  do {
    result = f();
  } while (result == -1 && errno == EINTR);
  return result;
}

// The HRESULT a device-layer call reports for a failed system call with
// error `err` (HRESULT_FROM_WIN32 of the nearest Win32 error).
wpd::HRESULT HresultFromErrno(int err);

// True when `err` means "try again later" on a non-blocking descriptor.
inline bool IsWouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// True when `err` on a connected socket means the peer is gone.
bool IsConnectionGone(int err);

// "strerror" text of `err`, thread-safe.
std::string ErrnoText(int err);

}  // namespace platform

#endif  // TZ_PLATFORM_LINUX_ERRORS_H_
