// The per-camera lock that marks a tethering session: the helper holds it
// for the whole of each session and tz_probe for the whole of its own, so
// that one never opens a camera the other has in a session. Released when
// its object goes, and by the system when the process ends in any way (the
// helper ends with _exit when the plug-in goes).
#ifndef TZ_PLATFORM_CAMERA_LOCK_H_
#define TZ_PLATFORM_CAMERA_LOCK_H_

#include <memory>
#include <string>

namespace platform {

// Held while the object lives.
class CameraLock {
 public:
  virtual ~CameraLock() = default;
};

enum class CameraLockStatus {
  kLocked,         // the lock is this process's now
  kHeldElsewhere,  // a session elsewhere holds it
  kError,          // the system refused the lock itself
};

// The lock's name for camera `id` within `scope` (the runtime directory on
// Linux): "tether_zelvan-camera-" and 16 hex digits of a hash of both, short
// and safe for any name space whatever the identifier holds.
std::string CameraLockName(const std::string& scope, const std::u16string& id);

// This system's lock (linux/camera_lock_linux.cc,
// windows/camera_lock_windows.cc); Env::LockCamera's default. Any thread.
CameraLockStatus LockCameraOnThisSystem(const std::u16string& id, std::unique_ptr<CameraLock>* lock);

}  // namespace platform

#endif  // TZ_PLATFORM_CAMERA_LOCK_H_
