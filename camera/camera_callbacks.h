// The callbacks registered with the camera layer, as one table that the
// layer's units read whole.
//
// Threads: the setters in zcs_sdk.h write the table (through
// UpdateCallbacks) from any thread (the
// tether service registers once, before the first scan); the pipe, main and
// watch threads read it. The table is guarded by its own lock, held only
// while it is copied: a callback is always called from a copy, never under
// the lock.
#ifndef TZ_CAMERA_CAMERA_CALLBACKS_H_
#define TZ_CAMERA_CAMERA_CALLBACKS_H_

#include <functional>

#include "camera/zcs_types.h"

namespace camera {

// The seven callbacks; null where none is registered.
struct CallbackTable {
  ZcsWatchCameraStatusCallbackFunc watch_camera_status_callback_func = nullptr;
  ZcsCapturedImageCallbackFunc captured_image_callback_func = nullptr;
  ZcsCreatedImageDataCallbackFunc created_image_data_callback_func = nullptr;
  ZcsSavedImageFileCallbackFunc saved_image_file_callback_func = nullptr;
  ZcsConnectedCameraRemovedCallbackFunc connected_camera_removed_callback_func = nullptr;
  ZcsRequestStartConnectCameraCallbackFunc request_start_connect_camera_callback_func = nullptr;
  ZcsNotificationCallbackFunc notification_callback_func = nullptr;
};

// A copy of the registered callbacks, taken under the table's lock. Any
// thread.
CallbackTable CopyCallbacks();
// Changes the table through `change`, under the table's lock. Any thread.
void UpdateCallbacks(const std::function<void(CallbackTable*)>& change);

}  // namespace camera

#endif  // TZ_CAMERA_CAMERA_CALLBACKS_H_
