#include "platform/linux/errors.h"

#include <cstring>

namespace platform {

wpd::HRESULT HresultFromErrno(int err) {
  switch (err) {
    case 0:
      return wpd::S_OK;
    case ENOMEM:
    case ENOBUFS:
      return wpd::E_OUTOFMEMORY;
    case ENOENT:
    case ECONNREFUSED:
      return wpd::E_NOT_FOUND;
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case ESHUTDOWN:
      return wpd::E_DEVICE_NOT_CONNECTED;
    case ETIMEDOUT:
    case EAGAIN:
      return wpd::E_TIMEOUT;
    case EINVAL:
    case ENAMETOOLONG:
      return wpd::E_INVALIDARG;
    case EPROTO:
    case EBADMSG:
      return wpd::E_INVALID_DATA;
    case ENOTSUP:
      return wpd::E_NOT_SUPPORTED;
    default:
      // HRESULT_FROM_WIN32 has no general counterpart of errno; E_FAIL
      // carries "failed" without pretending to know more.
      return wpd::E_FAIL;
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
