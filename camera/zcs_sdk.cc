// The callback table of the camera layer and its setters (see
// camera_callbacks.h).
#include "camera/zcs_sdk.h"

#include "camera/camera_callbacks.h"
#include "platform/mutex.h"

namespace {

platform::Mutex g_CallbackLock;
ZcsCallbackTable g_Callbacks GUARDED_BY(g_CallbackLock);

}  // namespace

ZcsCallbackTable CopyCallbacks() {
  platform::MutexLock lock(&g_CallbackLock);
  return g_Callbacks;
}

void ZcsSetWatchCameraStatusCallbackFunc(ZcsWatchCameraStatusCallbackFunc pFunc) {
  platform::MutexLock lock(&g_CallbackLock);
  g_Callbacks.m_pWatchCameraStatusCallbackFunc = pFunc;
}
void ZcsSetCapturedImageCallbackFunc(ZcsCapturedImageCallbackFunc pFunc) {
  platform::MutexLock lock(&g_CallbackLock);
  g_Callbacks.m_pCapturedImageCallbackFunc = pFunc;
}
void ZcsSetCreatedImageDataCallbackFunc(ZcsCreatedImageDataCallbackFunc pFunc) {
  platform::MutexLock lock(&g_CallbackLock);
  g_Callbacks.m_pCreatedImageDataCallbackFunc = pFunc;
}
void ZcsSetSavedImageFileCallbackFunc(ZcsSavedImageFileCallbackFunc pFunc) {
  platform::MutexLock lock(&g_CallbackLock);
  g_Callbacks.m_pSavedImageFileCallbackFunc = pFunc;
}
void ZcsSetConnectedCameraRemovedCallbackFunc(ZcsConnectedCameraRemovedCallbackFunc pFunc) {
  platform::MutexLock lock(&g_CallbackLock);
  g_Callbacks.m_pConnectedCameraRemovedCallbackFunc = pFunc;
}
void ZcsSetRequestStartConnectCameraCallbackFunc(ZcsRequestStartConnectCameraCallbackFunc pFunc) {
  platform::MutexLock lock(&g_CallbackLock);
  g_Callbacks.m_pRequestStartConnectCameraCallbackFunc = pFunc;
}
void ZcsSetNotificationCallbackFunc(ZcsNotificationCallbackFunc pFunc) {
  platform::MutexLock lock(&g_CallbackLock);
  g_Callbacks.m_pNotificationCallbackFunc = pFunc;
}
