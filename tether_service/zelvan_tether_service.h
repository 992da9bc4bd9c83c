// The tether service: translates the plug-in's commands into camera-layer
// calls and the camera layer's callbacks into events for the plug-in.
#ifndef TZ_TETHER_SERVICE_ZELVAN_TETHER_SERVICE_H_
#define TZ_TETHER_SERVICE_ZELVAN_TETHER_SERVICE_H_

#include <cstdint>

#include "camera/zcs_sdk.h"

class AgLuaTE;
class AgLuaTETable;

namespace tether_service {

// One instance per process, created by InitTetherService and never
// destroyed. The command handlers run on the pipe thread; the static camera
// callbacks on the threads the camera layer raises them on.
class ZelvanTetherService {
 public:
  // Registers the seven camera callbacks with the camera layer.
  ZelvanTetherService();
  ~ZelvanTetherService();

  // Command handlers: `message_id` is the request's identifier, `message`
  // its data (borrowed, not looked at). Pipe thread.
  void ListDevices(int32_t message_id, AgLuaTE* message);
  void GetDeviceInfo(int32_t message_id, AgLuaTE* message);
  void ConnectDevice(int32_t message_id, AgLuaTE* message);
  void DisconnectDevice(int32_t message_id, AgLuaTE* message);
  void DoCapture(int32_t message_id, AgLuaTE* message);
  void DownloadThumbnail(int32_t message_id, AgLuaTE* message);
  void GetCaptureInfo(int32_t message_id, AgLuaTE* message);
  void StartDownload(int32_t message_id, AgLuaTE* message);
  void GetCameraSettings(int32_t message_id, AgLuaTE* message);
  // Ends the camera session, waiting for the end a few seconds at most;
  // the link then answers "shutdownComplete" and the process ends.
  void shutdown(int32_t message_id, AgLuaTE* message);

  // The plug-in has gone (its input pipe broke): ends the camera session
  // as disconnectDevice does, so that the camera leaves the vendor's
  // tethering mode. Like "shutdown", waits for the end a few seconds at
  // most (a camera that stopped answering may never let it finish). Any
  // thread.
  void PluginGone();

  // A new camera description table for `camera_name`; the caller owns it.
  static AgLuaTETable* CameraInfo(const char* camera_name);

  // Camera callbacks. SavedImageFileCallback announces a picture stored
  // whole ("fileDownloadComplete") and waits until the plug-in has the
  // announcement; only then does it ask for the picture to be taken off the
  // camera (RX70; the extended transfer deletes it itself) and return true.
  // False for a file error, and when the announcement will not reach the
  // plug-in: the picture must then stay on the camera.
  static void WatchCameraStatusCallback(camera::ZcsCameraStatus* camera_status);
  static void CapturedImageCallback(uint32_t ptp_object_handle_id);
  static void CreatedImageDataCallback(char* path, bool is_save_raw_and_jpeg_mode, uint32_t n_bytes);
  static bool SavedImageFileCallback(char* path, bool is_save_raw_and_jpeg_mode, uint32_t n_bytes,
                                     bool file_access_error);
  static void ConnectedCameraRemovedCallback();
  static void RequestStartConnectCameraCallback();
  static void ZcsNotificationCallback(camera::EZcsNotificationCode code);
};

}  // namespace tether_service

#endif  // TZ_TETHER_SERVICE_ZELVAN_TETHER_SERVICE_H_
