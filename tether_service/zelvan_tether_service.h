// The tether service: translates the plug-in's commands into camera-layer
// calls and the camera layer's callbacks into events for the plug-in.
#ifndef TZ_TETHER_SERVICE_ZELVAN_TETHER_SERVICE_H_
#define TZ_TETHER_SERVICE_ZELVAN_TETHER_SERVICE_H_

#include <cstdint>

#include "camera/zcs_sdk.h"

class AgLuaTE;
class AgLuaTETable;

// One instance per process, created by InitTetherService and never
// destroyed. The command handlers run on the pipe thread; the static camera
// callbacks on the threads the camera layer raises them on.
class ZelvanTetherService {
 public:
  // Registers the seven camera callbacks with the camera layer.
  ZelvanTetherService();
  ~ZelvanTetherService();

  // Command handlers: `messageId` is the request's identifier, `message`
  // its data (borrowed, not looked at). Pipe thread.
  void listDevices(int32_t messageId, AgLuaTE* message);
  void getDeviceInfo(int32_t messageId, AgLuaTE* message);
  void connectDevice(int32_t messageId, AgLuaTE* message);
  void disconnectDevice(int32_t messageId, AgLuaTE* message);
  void doCapture(int32_t messageId, AgLuaTE* message);
  void downloadThumbnail(int32_t messageId, AgLuaTE* message);
  void getCaptureInfo(int32_t messageId, AgLuaTE* message);
  void startDownload(int32_t messageId, AgLuaTE* message);
  void getCameraSettings(int32_t messageId, AgLuaTE* message);
  // Ends the camera session, waiting for the end a few seconds at most;
  // the link then answers "shutdownComplete" and the process ends.
  void shutdown(int32_t messageId, AgLuaTE* message);

  // The plug-in has gone (its input pipe broke): ends the camera session
  // as disconnectDevice does, so that the camera leaves the vendor's
  // tethering mode. Like "shutdown", waits for the end a few seconds at
  // most (a camera that stopped answering may never let it finish). Any
  // thread.
  void pluginGone();

  // A new camera description table for `pCameraName`; the caller owns it.
  static AgLuaTETable* cameraInfo(const char* pCameraName);
  // The shutter text of the settings snapshot's exposure time. The result
  // is a thread's own buffer, valid until that thread's next call.
  static const char* GetShutterSpeedStrings(uint32_t Numerator, uint32_t Denominator);

  // Camera callbacks. SavedImageFileCallback announces a picture stored
  // whole ("fileDownloadComplete") and waits until the plug-in has the
  // announcement; only then does it ask for the picture to be taken off the
  // camera (RX70; the extended transfer deletes it itself) and return true.
  // False for a file error, and when the announcement will not reach the
  // plug-in: the picture must then stay on the camera.
  static void WatchCameraStatusCallback(ZCS_CAMERA_STATUS* pCameraStatus);
  static void CapturedImageCallback(uint32_t PtpObjectHandleID);
  static void CreatedImageDataCallback(char* pPath, bool IsSaveRawAndJpegMode, uint32_t NBytes);
  static bool SavedImageFileCallback(char* pPath, bool IsSaveRawAndJpegMode, uint32_t NBytes,
                                     bool FileAccessError);
  static void ConnectedCameraRemovedCallback();
  static void RequestStartConnectCameraCallback();
  static void ZcsNotificationCallback(EZcsNotificationCode eCode);
};

#endif  // TZ_TETHER_SERVICE_ZELVAN_TETHER_SERVICE_H_
