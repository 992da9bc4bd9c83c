// The callback table of the camera layer (see camera_callbacks.h).
#include "camera/camera_callbacks.h"

#include "platform/mutex.h"

namespace {

platform::Mutex g_CallbackLock;
CallbackTable g_Callbacks GUARDED_BY(g_CallbackLock);

}  // namespace

CallbackTable CopyCallbacks() {
  platform::MutexLock lock(&g_CallbackLock);
  return g_Callbacks;
}

void UpdateCallbacks(const std::function<void(CallbackTable*)>& change) {
  platform::MutexLock lock(&g_CallbackLock);
  change(&g_Callbacks);
}
