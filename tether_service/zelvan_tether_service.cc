// The tether service (see zelvan_tether_service.h).
//
// Threads: the command handlers run on the pipe thread; the status, picture
// and camera-removed callbacks on the camera layer's watch thread; the
// camera-arrived callback on the main thread; the notification callback on
// the pipe or main thread. The state they share (settings snapshot, status
// counter, capture number, byte count and the last announced path) is
// guarded by one lock, g_ServiceLock. The path is copied when a picture is
// announced, so the pipe thread never reads the camera layer's path buffer
// while the watch thread rewrites it. The shutter text is formatted into a
// buffer of the calling thread.
#include "tether_service/zelvan_tether_service.h"

#include <cstdio>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "lua_table/ag_lua_te.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/ptp_codes.h"
#include "platform/sync.h"
#include "tether_service/message_sink.h"
#include "tether_service/zelvan_tether_service_testing.h"

namespace {

constexpr int32_t kStatusCallbacksPerSettingsEvent = 10;
constexpr double kSerialNumber = 999;

constexpr char kMessageBoxCaption[] = "Zelvan Tethered Capture Plug-in for Adobe(R) Photoshop(R) Lightroom";
constexpr char kUsbModeNotPtpText[] = "Please make sure that the Camera USB connection mode is set to PTP.";
constexpr char kFirmwareNotSupportedText[] =
    "Current camera firmware version not supported. Please update to the latest version.";

// Where messages go (see message_sink.h); set once at start.
std::atomic<TetherMessageSink*> g_MessageSink{nullptr};

platform::Mutex g_ServiceLock;
// The camera status as of the last "cameraSettingsChanged" event.
ZCS_CAMERA_STATUS g_LastCameraStatus GUARDED_BY(g_ServiceLock) = {};
// The number of status callbacks since the last settings event.
int32_t g_StatusCallbacksSinceSettingsEvent GUARDED_BY(g_ServiceLock) = 0;
// Capture number of the last announced picture; the first is 1.
uint32_t m_CapturedID GUARDED_BY(g_ServiceLock) = 0;
// Path of the last announced picture, copied at announce time. Never
// destroyed: the watch thread may still announce a picture while the pipe
// thread's exit() runs the static destructors.
std::string* const m_pSavedImageFilePath PT_GUARDED_BY(g_ServiceLock) = new std::string();
// Byte count of the last announced or saved picture.
uint32_t m_NBytes GUARDED_BY(g_ServiceLock) = 0;

// The shutter text of an exposure time under an exposure mode.
void FormatShutterSpeed(uint32_t Numerator, uint32_t Denominator, uint32_t ExposureMode, bool IsBulbTimer,
                        char (&buffer)[32]) {
  if (Denominator != 0 && static_cast<double>(Numerator) / static_cast<double>(Denominator) > 0.25) {
    std::snprintf(buffer, sizeof(buffer), "%.1f", static_cast<double>(Numerator) / static_cast<double>(Denominator));
  } else {
    std::snprintf(buffer, sizeof(buffer), "%d/%d", static_cast<int32_t>(Numerator),
                  static_cast<int32_t>(Denominator));
  }
  if (platform::ptp::IsBulbExposureMode(ExposureMode) && !IsBulbTimer) std::snprintf(buffer, sizeof(buffer), "Bulb");
}

// The settings table of a snapshot; the caller owns it.
AgLuaTETable* BuildSettingsTable(const ZCS_CAMERA_STATUS& snapshot) {
  char shutter[32];
  FormatShutterSpeed(snapshot.ShutterSpeedNumerator, snapshot.ShutterSpeedDenominator, snapshot.ExposureMode,
                     snapshot.IsBulbTimer, shutter);
  char whiteBalance[sizeof(snapshot.WhiteBalance) + 1] = {};
  std::memcpy(whiteBalance, snapshot.WhiteBalance, sizeof(snapshot.WhiteBalance));
  auto* pTable = new AgLuaTETable();
  pTable->Set("isoSpeed", new AgLuaTENumber(static_cast<double>(snapshot.IsoSpeed)));
  pTable->Set("shutter", new AgLuaTEString(shutter));
  pTable->Set("aperture", new AgLuaTENumber(static_cast<double>(snapshot.Aperture) / 10.0));
  pTable->Set("whiteBalance", new AgLuaTEString(whiteBalance));
  return pTable;
}

ZCS_CAMERA_STATUS CopySnapshot() {
  platform::MutexLock lock(&g_ServiceLock);
  return g_LastCameraStatus;
}

// Sends a message and destroys its data.
void Send(int32_t messageId, const char* messageType, AgLuaTE* pData) {
  std::unique_ptr<AgLuaTE> owned(pData);
  TetherMessageSink* sink = g_MessageSink.load(std::memory_order_acquire);
  if (sink != nullptr) sink->SendMessageToClient(messageId, messageType, owned.get());
}

// Sends a message, waits until the plug-in has it (see message_sink.h) and
// destroys its data. False when the plug-in will not get it.
bool Deliver(int32_t messageId, const char* messageType, AgLuaTE* pData) {
  std::unique_ptr<AgLuaTE> owned(pData);
  TetherMessageSink* sink = g_MessageSink.load(std::memory_order_acquire);
  return sink != nullptr && sink->DeliverMessageToClient(messageId, messageType, owned.get());
}

// How long "shutdown" and the plug-in's leaving wait for the camera session
// to end before the helper exits anyway.
constexpr int kEndSessionBeforeExitMs = 4000;

// Ends the camera session (ZcsEndTethering) before the helper exits, on a
// thread of its own, waiting for it kEndSessionBeforeExitMs at most: a
// camera that stopped answering cannot hold the exit for its whole silence
// limit. Without a thread the session is ended on the caller's.
void EndSessionBeforeExit() {
  std::shared_ptr<platform::Event> done(platform::Event::Create().release());
  if (!done || !platform::Env::Current()->StartThread([done] {
        ZcsEndTethering();
        done->Set();
      })) {
    ZcsEndTethering();
    return;
  }
  if (platform::WaitForAny({done.get()}, kEndSessionBeforeExitMs) != 0) {
    platform::Log("service: the camera session did not end within %d ms; exiting anyway", kEndSessionBeforeExitMs);
  }
}

// The current device's name, copied (at most 31 characters). Callbacks run
// on the watch thread while the main thread may rescan.
std::string CurrentDeviceName() { return ZcsCopyCurrentDeviceName(); }

AgLuaTETable* CameraNameTable(const std::string& name) {
  auto* pTable = new AgLuaTETable();
  pTable->Set("camera_name", new AgLuaTEString(name));
  return pTable;
}

// Registers the service's callbacks with the camera layer.
void InitZelvanCameraSDKCallbaks() {
  ZcsSetWatchCameraStatusCallbackFunc(ZelvanTetherService::WatchCameraStatusCallback);
  ZcsSetCapturedImageCallbackFunc(ZelvanTetherService::CapturedImageCallback);
  ZcsSetSavedImageFileCallbackFunc(ZelvanTetherService::SavedImageFileCallback);
  ZcsSetConnectedCameraRemovedCallbackFunc(ZelvanTetherService::ConnectedCameraRemovedCallback);
  ZcsSetRequestStartConnectCameraCallbackFunc(ZelvanTetherService::RequestStartConnectCameraCallback);
  ZcsSetCreatedImageDataCallbackFunc(ZelvanTetherService::CreatedImageDataCallback);
  ZcsSetNotificationCallbackFunc(ZelvanTetherService::ZcsNotificationCallback);
}

}  // namespace

void SetTetherMessageSink(TetherMessageSink* sink) { g_MessageSink.store(sink, std::memory_order_release); }

void ZelvanTetherServiceResetStateForTesting() {
  platform::MutexLock lock(&g_ServiceLock);
  g_LastCameraStatus = ZCS_CAMERA_STATUS{};
  g_StatusCallbacksSinceSettingsEvent = 0;
  m_CapturedID = 0;
  m_pSavedImageFilePath->clear();
  m_NBytes = 0;
}

ZelvanTetherService::ZelvanTetherService() { InitZelvanCameraSDKCallbaks(); }

ZelvanTetherService::~ZelvanTetherService() = default;

AgLuaTETable* ZelvanTetherService::cameraInfo(const char* pCameraName) {
  const char* pName = pCameraName != nullptr ? pCameraName : "";
  auto* pTable = new AgLuaTETable();
  pTable->Set("device_id", new AgLuaTEString(pName));
  pTable->Set("name", new AgLuaTEString(pName));
  pTable->Set("serialNumber", new AgLuaTENumber(kSerialNumber));
  return pTable;
}

const char* ZelvanTetherService::GetShutterSpeedStrings(uint32_t Numerator, uint32_t Denominator) {
  thread_local char s_ShutterText[32];
  ZCS_CAMERA_STATUS snapshot = CopySnapshot();
  FormatShutterSpeed(Numerator, Denominator, snapshot.ExposureMode, snapshot.IsBulbTimer, s_ShutterText);
  return s_ShutterText;
}

void ZelvanTetherService::listDevices(int32_t messageId, AgLuaTE* message) {
  const uint32_t found = ZcsGetZelvanTetheringDeviceList();
  if (found != 1) {
    platform::Log("listDevices (request %d): %u supported cameras found, so no answer is sent",
                  static_cast<int>(messageId), found);
    return;
  }
  std::string name = CurrentDeviceName();
  auto* pDevices = new AgLuaTETable();
  pDevices->Set(new AgLuaTENumber(1), cameraInfo(name.c_str()));
  auto* pData = new AgLuaTETable();
  pData->Set("devices", pDevices);
  Send(messageId, "ok", pData);
}

void ZelvanTetherService::getDeviceInfo(int32_t messageId, AgLuaTE* message) {
  Send(messageId, "ok", CameraNameTable(CurrentDeviceName()));
}

void ZelvanTetherService::connectDevice(int32_t messageId, AgLuaTE* message) {
  if (!ZcsStartTethering()) {
    platform::Log("connectDevice (request %d): the session did not start, so no answer is sent",
                  static_cast<int>(messageId));
    return;
  }
  Send(messageId, "ok", CameraNameTable(CurrentDeviceName()));
}

void ZelvanTetherService::disconnectDevice(int32_t messageId, AgLuaTE* message) { ZcsEndTethering(); }

void ZelvanTetherService::doCapture(int32_t messageId, AgLuaTE* message) { ZcsDoCapture(); }

void ZelvanTetherService::downloadThumbnail(int32_t messageId, AgLuaTE* message) {}

void ZelvanTetherService::getCaptureInfo(int32_t messageId, AgLuaTE* message) {
  uint32_t capturedId;
  uint32_t nBytes;
  std::string path;
  {
    platform::MutexLock lock(&g_ServiceLock);
    capturedId = m_CapturedID;
    nBytes = m_NBytes;
    path = *m_pSavedImageFilePath;
  }
  auto* pData = new AgLuaTETable();
  pData->Set("capture_id", new AgLuaTENumber(static_cast<double>(capturedId)));
  pData->Set("size", new AgLuaTENumber(static_cast<double>(nBytes)));
  pData->Set("szFileName", new AgLuaTEString(path));
  Send(messageId, "ok", pData);
}

void ZelvanTetherService::startDownload(int32_t messageId, AgLuaTE* message) {}

void ZelvanTetherService::getCameraSettings(int32_t messageId, AgLuaTE* message) {
  Send(messageId, "ok", BuildSettingsTable(CopySnapshot()));
}

void ZelvanTetherService::shutdown(int32_t messageId, AgLuaTE* message) { EndSessionBeforeExit(); }

void ZelvanTetherService::pluginGone() { EndSessionBeforeExit(); }

void ZelvanTetherService::WatchCameraStatusCallback(ZCS_CAMERA_STATUS* pCameraStatus) {
  ZCS_CAMERA_STATUS snapshot;
  {
    platform::MutexLock lock(&g_ServiceLock);
    ++g_StatusCallbacksSinceSettingsEvent;
    if (g_StatusCallbacksSinceSettingsEvent != kStatusCallbacksPerSettingsEvent) return;
    g_StatusCallbacksSinceSettingsEvent = 0;
    if (pCameraStatus != nullptr) g_LastCameraStatus = *pCameraStatus;
    snapshot = g_LastCameraStatus;
  }
  Send(0, "cameraSettingsChanged", BuildSettingsTable(snapshot));
}

void ZelvanTetherService::CapturedImageCallback(uint32_t PtpObjectHandleID) {}

void ZelvanTetherService::CreatedImageDataCallback(char* pPath, bool IsSaveRawAndJpegMode, uint32_t NBytes) {
  std::string path = pPath != nullptr ? pPath : "";
  uint32_t capturedId;
  {
    platform::MutexLock lock(&g_ServiceLock);
    *m_pSavedImageFilePath = path;
    m_NBytes = NBytes;
    capturedId = ++m_CapturedID;
  }
  auto* pData = new AgLuaTETable();
  pData->Set("capture_id", new AgLuaTENumber(static_cast<double>(capturedId)));
  pData->Set("has_sidecar", new AgLuaTENumber(IsSaveRawAndJpegMode ? 1 : 0));
  pData->Set("file_name", new AgLuaTEString(path));
  pData->Set("file_size", new AgLuaTENumber(static_cast<double>(NBytes)));
  Send(0, "objectWasAdded", pData);
}

bool ZelvanTetherService::SavedImageFileCallback(char* pPath, bool IsSaveRawAndJpegMode, uint32_t NBytes,
                                                 bool FileAccessError) {
  if (FileAccessError) return false;
  uint32_t capturedId;
  std::string path;
  {
    platform::MutexLock lock(&g_ServiceLock);
    m_NBytes = NBytes;
    capturedId = m_CapturedID;
    path = *m_pSavedImageFilePath;
  }
  auto* pData = new AgLuaTETable();
  pData->Set("capture_id", new AgLuaTENumber(static_cast<double>(capturedId)));
  pData->Set("file_path", new AgLuaTEString(path));
  // The picture is taken off the camera only once the plug-in has been
  // told that it is complete: an announcement that is never written
  // ("shutdown", the plug-in gone) leaves it on the camera for the next
  // session.
  if (!Deliver(0, "fileDownloadComplete", pData)) {
    platform::Log("service: %s was not announced complete to the plug-in; it stays on the camera", path.c_str());
    return false;
  }
  ZcsClearCurrentCapturedImageFile();
  return true;
}

void ZelvanTetherService::ConnectedCameraRemovedCallback() {
  auto* pData = new AgLuaTETable();
  pData->Set("device_id", new AgLuaTEString(CurrentDeviceName()));
  Send(0, "deviceRemoved", pData);
}

void ZelvanTetherService::RequestStartConnectCameraCallback() {
  Send(0, "deviceAdded", cameraInfo(CurrentDeviceName().c_str()));
}

void ZelvanTetherService::ZcsNotificationCallback(EZcsNotificationCode eCode) {
  const char* pText = nullptr;
  switch (eCode) {
    case ZCS_NOTIFICATION_USB_MODE_NOT_PTP:
      pText = kUsbModeNotPtpText;
      break;
    case ZCS_NOTIFICATION_FIRMWARE_NOT_SUPPORTED:
      pText = kFirmwareNotSupportedText;
      break;
  }
  if (pText == nullptr) return;
  platform::Env::Current()->ShowMessageBox(kMessageBoxCaption, pText);
}
