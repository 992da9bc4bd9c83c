// The camera lock on Windows: a named mutex in the session's name space
// whose existence is the lock. It is never waited on, so it has no owning
// thread: the session that created it holds it until its handle closes
// (also when the process ends in any way), and a second creation finds it
// already there (ERROR_ALREADY_EXISTS).
#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/camera_lock.h"
#include "platform/windows/unique_handle.h"

namespace platform {

namespace {

class MutexCameraLock : public CameraLock {
 public:
  explicit MutexCameraLock(UniqueHandle mutex) : mutex_(std::move(mutex)) {}

 private:
  UniqueHandle mutex_;
};

}  // namespace

CameraLockStatus LockCameraOnThisSystem(const std::u16string& id, std::unique_ptr<CameraLock>* lock) {
  const std::string name = "Local\\" + CameraLockName("", id);
  const std::wstring wide(name.begin(), name.end());
  UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, wide.c_str()));
  if (!mutex.valid()) {
    return ::GetLastError() == ERROR_ACCESS_DENIED ? CameraLockStatus::kHeldElsewhere : CameraLockStatus::kError;
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return CameraLockStatus::kHeldElsewhere;
  *lock = std::make_unique<MutexCameraLock>(std::move(mutex));
  return CameraLockStatus::kLocked;
}

}  // namespace platform
