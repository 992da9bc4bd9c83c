// An owned file descriptor: closed when the owner goes away.
#ifndef TZ_PLATFORM_LINUX_UNIQUE_FD_H_
#define TZ_PLATFORM_LINUX_UNIQUE_FD_H_

#include <unistd.h>

#include <utility>

namespace platform {

// Moveable, not copyable. Used by one thread at a time.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`. close() is not
  // retried on EINTR: on Linux the descriptor is released either way.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the outcome (for files whose close may fail).
  bool Close() {
    if (fd_ < 0) return false;
    int rc = ::close(release());
    return rc == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace platform

#endif  // TZ_PLATFORM_LINUX_UNIQUE_FD_H_
