// The camera layer's entry points (see zcs_sdk.h): each one is served by
// the unit that owns its state, so that the units below depend on nothing
// above them (session -> retrieval and discovery -> operations -> ptp/).
#include "camera/zcs_sdk.h"

#include "camera/camera_callbacks.h"
#include "camera/device_discovery.h"
#include "camera/tethering_session.h"

namespace camera {

void ZcsSetWatchCameraStatusCallbackFunc(ZcsWatchCameraStatusCallbackFunc func) {
  UpdateCallbacks([func](CallbackTable* t) { t->watch_camera_status_callback_func = func; });
}
void ZcsSetCapturedImageCallbackFunc(ZcsCapturedImageCallbackFunc func) {
  UpdateCallbacks([func](CallbackTable* t) { t->captured_image_callback_func = func; });
}
void ZcsSetCreatedImageDataCallbackFunc(ZcsCreatedImageDataCallbackFunc func) {
  UpdateCallbacks([func](CallbackTable* t) { t->created_image_data_callback_func = func; });
}
void ZcsSetSavedImageFileCallbackFunc(ZcsSavedImageFileCallbackFunc func) {
  UpdateCallbacks([func](CallbackTable* t) { t->saved_image_file_callback_func = func; });
}
void ZcsSetConnectedCameraRemovedCallbackFunc(ZcsConnectedCameraRemovedCallbackFunc func) {
  UpdateCallbacks([func](CallbackTable* t) { t->connected_camera_removed_callback_func = func; });
}
void ZcsSetRequestStartConnectCameraCallbackFunc(ZcsRequestStartConnectCameraCallbackFunc func) {
  UpdateCallbacks([func](CallbackTable* t) { t->request_start_connect_camera_callback_func = func; });
}
void ZcsSetNotificationCallbackFunc(ZcsNotificationCallbackFunc func) {
  UpdateCallbacks([func](CallbackTable* t) { t->notification_callback_func = func; });
}

uint32_t ZcsGetZelvanTetheringDeviceList() {
  uint32_t found = GetZelvanTetheringDeviceList();
  ZcsNotificationCallbackFunc notify = CopyCallbacks().notification_callback_func;
  if (MassStorageCameraFound() && notify != nullptr) notify(kZcsNotificationUsbModeNotPtp);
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
  if (CopyCallbacks().request_start_connect_camera_callback_func == nullptr) return;
  bool was_warned = MassStorageCameraFound();
  uint32_t found = GetZelvanTetheringDeviceList();
  if (found == 1) {
    ZcsRequestStartConnectCameraCallbackFunc arrived = CopyCallbacks().request_start_connect_camera_callback_func;
    if (arrived != nullptr) arrived();
  }
  ZcsNotificationCallbackFunc notify = CopyCallbacks().notification_callback_func;
  if (notify != nullptr && MassStorageCameraFound() && !was_warned) {
    notify(kZcsNotificationUsbModeNotPtp);
  }
}

}  // namespace camera
