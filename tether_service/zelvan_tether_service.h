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
  void shutdown(int32_t messageId, AgLuaTE* message);

  // The plug-in has gone (its input pipe broke): ends the camera session
  // as disconnectDevice does, so that the camera leaves the vendor's
  // tethering mode. May take as long as the camera takes to answer. Any
  // thread.
  void pluginGone();

  // A new camera description table for `pCameraName`; the caller owns it.
  static AgLuaTETable* cameraInfo(const char* pCameraName);
  // The shutter text of the settings snapshot's exposure time. The result
  // is a thread's own buffer, valid until that thread's next call.
  static const char* GetShutterSpeedStrings(uint32_t Numerator, uint32_t Denominator);

  // Camera callbacks.
  static void WatchCameraStatusCallback(ZCS_CAMERA_STATUS* pCameraStatus);
  static void CapturedImageCallback(uint32_t PtpObjectHandleID);
  static void CreatedImageDataCallback(char* pPath, bool IsSaveRawAndJpegMode, uint32_t NBytes);
  static void SavedImageFileCallback(char* pPath, bool IsSaveRawAndJpegMode, uint32_t NBytes,
                                     bool FileAccessError);
  static void ConnectedCameraRemovedCallback();
  static void RequestStartConnectCameraCallback();
  static void ZcsNotificationCallback(EZcsNotificationCode eCode);
};

#endif  // TZ_TETHER_SERVICE_ZELVAN_TETHER_SERVICE_H_
