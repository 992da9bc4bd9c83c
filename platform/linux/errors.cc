#include "platform/linux/errors.h"

#include <cstring>

namespace platform {

wpd::HRESULT HresultFromErrno(int err) {
  switch (err) {
    case 0:
      return wpd::kSOk;
    case ENOMEM:
    case ENOBUFS:
      return wpd::kEOutOfMemory;
    case ENOENT:
    case ECONNREFUSED:
      return wpd::kENotFound;
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case ESHUTDOWN:
      return wpd::kEDeviceNotConnected;
    case ETIMEDOUT:
    case EAGAIN:
      return wpd::kETimeout;
    case EINVAL:
    case ENAMETOOLONG:
      return wpd::kEInvalidArg;
    case EPROTO:
    case EBADMSG:
      return wpd::kEInvalidData;
    case ENOTSUP:
      return wpd::kENotSupported;
    default:
      // HRESULT_FROM_WIN32 has no general counterpart of errno; kEFail
      // carries "failed" without pretending to know more.
      return wpd::kEFail;
  }
}

bool IsConnectionGone(int err) {
  return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ESHUTDOWN ||
         err == ECONNABORTED;
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text (maybe not in buf).
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return std::string(strerror_r(err, buf, sizeof buf));
#else
  if (strerror_r(err, buf, sizeof buf) != 0) return "error " + std::to_string(err);
  return std::string(buf);
#endif
}

}  // namespace platform
