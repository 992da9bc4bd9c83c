// The camera layer's entry points (see zcs_sdk.h): each one is served by
// the unit that owns its state, so that the units below depend on nothing
// above them (session -> retrieval and discovery -> operations -> ptp/).
#include "camera/zcs_sdk.h"

#include "camera/camera_callbacks.h"
#include "camera/device_discovery.h"
#include "camera/tethering_session.h"

void ZcsSetWatchCameraStatusCallbackFunc(ZcsWatchCameraStatusCallbackFunc pFunc) {
  UpdateCallbacks([pFunc](CallbackTable* t) { t->m_pWatchCameraStatusCallbackFunc = pFunc; });
}
void ZcsSetCapturedImageCallbackFunc(ZcsCapturedImageCallbackFunc pFunc) {
  UpdateCallbacks([pFunc](CallbackTable* t) { t->m_pCapturedImageCallbackFunc = pFunc; });
}
void ZcsSetCreatedImageDataCallbackFunc(ZcsCreatedImageDataCallbackFunc pFunc) {
  UpdateCallbacks([pFunc](CallbackTable* t) { t->m_pCreatedImageDataCallbackFunc = pFunc; });
}
void ZcsSetSavedImageFileCallbackFunc(ZcsSavedImageFileCallbackFunc pFunc) {
  UpdateCallbacks([pFunc](CallbackTable* t) { t->m_pSavedImageFileCallbackFunc = pFunc; });
}
void ZcsSetConnectedCameraRemovedCallbackFunc(ZcsConnectedCameraRemovedCallbackFunc pFunc) {
  UpdateCallbacks([pFunc](CallbackTable* t) { t->m_pConnectedCameraRemovedCallbackFunc = pFunc; });
}
void ZcsSetRequestStartConnectCameraCallbackFunc(ZcsRequestStartConnectCameraCallbackFunc pFunc) {
  UpdateCallbacks([pFunc](CallbackTable* t) { t->m_pRequestStartConnectCameraCallbackFunc = pFunc; });
}
void ZcsSetNotificationCallbackFunc(ZcsNotificationCallbackFunc pFunc) {
  UpdateCallbacks([pFunc](CallbackTable* t) { t->m_pNotificationCallbackFunc = pFunc; });
}

uint32_t ZcsGetZelvanTetheringDeviceList() {
  uint32_t found = GetZelvanTetheringDeviceList();
  ZcsNotificationCallbackFunc pNotify = CopyCallbacks().m_pNotificationCallbackFunc;
  if (MassStorageCameraFound() && pNotify != nullptr) pNotify(ZCS_NOTIFICATION_USB_MODE_NOT_PTP);
  return found;
}

std::string ZcsCopyCurrentDeviceName() { return CopyCurrentDeviceName(); }

// A camera a session lost while it stayed attached is announced, once it
// answers again, like a newly plugged one.
bool ZcsStartTethering() { return StartTethering(ZcsOnChangedUsbDevicesConnect); }

bool ZcsEndTethering() { return EndTethering(); }

bool ZcsDoCapture() { return RequestCapture(); }

bool ZcsClearCurrentCapturedImageFile() { return ClearCurrentCapturedImageFile(); }

void ZcsOnChangedUsbDevicesConnect() {
  if (IsSessionConnected()) return;
  if (CopyCallbacks().m_pRequestStartConnectCameraCallbackFunc == nullptr) return;
  bool wasWarned = MassStorageCameraFound();
  uint32_t found = GetZelvanTetheringDeviceList();
  if (found == 1) {
    ZcsRequestStartConnectCameraCallbackFunc pArrived = CopyCallbacks().m_pRequestStartConnectCameraCallbackFunc;
    if (pArrived != nullptr) pArrived();
  }
  ZcsNotificationCallbackFunc pNotify = CopyCallbacks().m_pNotificationCallbackFunc;
  if (pNotify != nullptr && MassStorageCameraFound() && !wasWarned) {
    pNotify(ZCS_NOTIFICATION_USB_MODE_NOT_PTP);
  }
}
