// An owned Win32 kernel handle, closed when the owner goes away.
#ifndef TZ_PLATFORM_WINDOWS_UNIQUE_HANDLE_H_
#define TZ_PLATFORM_WINDOWS_UNIQUE_HANDLE_H_

#include <windows.h>

#include <utility>

namespace platform {

// Holds nothing when empty or INVALID_HANDLE_VALUE. One thread at a time.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace platform

#endif  // TZ_PLATFORM_WINDOWS_UNIQUE_HANDLE_H_
