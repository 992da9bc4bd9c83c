// The callback table of the camera layer (see camera_callbacks.h).
#include "camera/camera_callbacks.h"

#include "platform/mutex.h"

namespace camera {

namespace {

platform::Mutex g_callback_lock;
CallbackTable g_callbacks GUARDED_BY(g_callback_lock);

}  // namespace

CallbackTable CopyCallbacks() {
  platform::MutexLock lock(&g_callback_lock);
  return g_callbacks;
}

void UpdateCallbacks(const std::function<void(CallbackTable*)>& change) {
  platform::MutexLock lock(&g_callback_lock);
  change(&g_callbacks);
}

}  // namespace camera
