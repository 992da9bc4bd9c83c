// The camera lock on Linux: a Unix socket bound to a name in the abstract
// name space (no file), made of the runtime directory and the camera. The
// kernel frees the name when the socket closes, also when the process ends
// by _exit or a signal, so no lock is ever left behind in the runtime
// directory, and a second bind of a name in use fails with EADDRINUSE.
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/camera_lock.h"
#include "platform/linux/runtime_dir.h"
#include "platform/linux/unique_fd.h"

namespace platform {

namespace {

class SocketCameraLock : public CameraLock {
 public:
  explicit SocketCameraLock(UniqueFd socket) : socket_(std::move(socket)) {}

 private:
  UniqueFd socket_;
};

}  // namespace

CameraLockStatus LockCameraOnThisSystem(const std::u16string& id, std::unique_ptr<CameraLock>* lock) {
  std::string dir;
  if (!RuntimeDirectory(&dir)) return CameraLockStatus::kError;
  const std::string name = CameraLockName(dir, id);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The first byte stays 0: the abstract name space.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return CameraLockStatus::kError;
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    return errno == EADDRINUSE ? CameraLockStatus::kHeldElsewhere : CameraLockStatus::kError;
  }
  *lock = std::make_unique<SocketCameraLock>(std::move(socket));
  return CameraLockStatus::kLocked;
}

}  // namespace platform
