// The camera layer's public surface: the Zcs functions, the only entry
// points the tether service calls (defined in zcs_sdk.cc), over the records,
// enumerations and callback types of camera/zcs_types.h. The layer serves one camera at a time; its state is
// process-wide, each part owned by one unit of the layer under that unit's
// lock (see docs/architecture.md).
#ifndef TZ_CAMERA_ZCS_SDK_H_
#define TZ_CAMERA_ZCS_SDK_H_

#include <cstdint>
#include <string>

#include "camera/zcs_types.h"

namespace camera {

// Callback setters: store func, replacing any earlier one; null
// unregisters. Call before the first scan.
void ZcsSetWatchCameraStatusCallbackFunc(ZcsWatchCameraStatusCallbackFunc func);
void ZcsSetCapturedImageCallbackFunc(ZcsCapturedImageCallbackFunc func);
void ZcsSetCreatedImageDataCallbackFunc(ZcsCreatedImageDataCallbackFunc func);
void ZcsSetSavedImageFileCallbackFunc(ZcsSavedImageFileCallbackFunc func);
void ZcsSetConnectedCameraRemovedCallbackFunc(ZcsConnectedCameraRemovedCallbackFunc func);
void ZcsSetRequestStartConnectCameraCallbackFunc(ZcsRequestStartConnectCameraCallbackFunc func);
void ZcsSetNotificationCallbackFunc(ZcsNotificationCallbackFunc func);

// Rescans the devices, selects the current device, returns the number of
// supported cameras found; raises notification 0 when the scan saw a camera
// in mass-storage mode. Pipe thread.
uint32_t ZcsGetZelvanTetheringDeviceList();
// A copy of the current device's name (at most 31 characters; empty before
// any scan found a camera), taken under the discovery lock so that a scan
// on another thread cannot change it midway. Any thread.
std::string ZcsCopyCurrentDeviceName();
// Opens the current device, switches it to tethering and starts polling.
// Pipe thread.
bool ZcsStartTethering();
// Stops polling and switches the camera back (about two seconds with a
// session); always true. Pipe thread.
bool ZcsEndTethering();
// Asks the watch thread to press the shutter, or to release it while held;
// returns at once; always true. Pipe thread.
bool ZcsDoCapture();
// Tells the camera that the current picture has been received (product 0
// only); always true. Watch thread (from the saved-file callback).
bool ZcsClearCurrentCapturedImageFile();
// Reaction to a device-change broadcast. Main thread; also the lost-camera
// probe thread, when a camera that stopped answering answers again
// (lost_camera_watch.h).
void ZcsOnChangedUsbDevicesConnect();

}  // namespace camera

#endif  // TZ_CAMERA_ZCS_SDK_H_
