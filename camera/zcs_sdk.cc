// The callback setters of the camera layer. The callbacks are atomics so
// that registering is safe from any thread, although the tether service
// registers them once, before any scan.
#include "camera/zcs_sdk.h"

#include "camera/zcs_state.h"

void ZcsSetWatchCameraStatusCallbackFunc(ZcsWatchCameraStatusCallbackFunc pFunc) {
  m_pWatchCameraStatusCallbackFunc.store(pFunc);
}
void ZcsSetCapturedImageCallbackFunc(ZcsCapturedImageCallbackFunc pFunc) { m_pCapturedImageCallbackFunc.store(pFunc); }
void ZcsSetCreatedImageDataCallbackFunc(ZcsCreatedImageDataCallbackFunc pFunc) {
  m_pCreatedImageDataCallbackFunc.store(pFunc);
}
void ZcsSetSavedImageFileCallbackFunc(ZcsSavedImageFileCallbackFunc pFunc) { m_pSavedImageFileCallbackFunc.store(pFunc); }
void ZcsSetPreviewImageCallbackFunc(ZcsPreviewImageCallbackFunc pFunc) { m_pPreviewImageCallbackFunc.store(pFunc); }
void ZcsSetConnectedCameraRemovedCallbackFunc(ZcsConnectedCameraRemovedCallbackFunc pFunc) {
  m_pConnectedCameraRemovedCallbackFunc.store(pFunc);
}
void ZcsSetRequestStartConnectCameraCallbackFunc(ZcsRequestStartConnectCameraCallbackFunc pFunc) {
  m_pRequestStartConnectCameraCallbackFunc.store(pFunc);
}
void ZcsSetNotificationCallbackFunc(ZcsNotificationCallbackFunc pFunc) { m_pNotificationCallbackFunc.store(pFunc); }
