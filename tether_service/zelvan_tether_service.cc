// The tether service (see zelvan_tether_service.h).
//
// Threads: the command handlers run on the pipe thread; the status, picture
// and camera-removed callbacks on the camera layer's watch thread; the
// camera-arrived callback on the main thread; the notification callback on
// the pipe or main thread. The state they share (settings snapshot, status
// counter, capture number, byte count and the last announced path) is
// guarded by one lock, g_service_lock. The path is copied when a picture is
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

using camera::EZcsNotificationCode;
using camera::ZcsCameraStatus;
using camera::ZcsClearCurrentCapturedImageFile;
using camera::ZcsCopyCurrentDeviceName;
using camera::ZcsDoCapture;
using camera::ZcsEndTethering;
using camera::ZcsGetZelvanTetheringDeviceList;
using camera::ZcsSetCapturedImageCallbackFunc;
using camera::ZcsSetConnectedCameraRemovedCallbackFunc;
using camera::ZcsSetCreatedImageDataCallbackFunc;
using camera::ZcsSetNotificationCallbackFunc;
using camera::ZcsSetRequestStartConnectCameraCallbackFunc;
using camera::ZcsSetSavedImageFileCallbackFunc;
using camera::ZcsSetWatchCameraStatusCallbackFunc;
using camera::ZcsStartTethering;
using camera::kZcsNotificationFirmwareNotSupported;
using camera::kZcsNotificationUsbModeNotPtp;

namespace tether_service {

namespace {

constexpr int32_t kStatusCallbacksPerSettingsEvent = 10;
constexpr double kSerialNumber = 999;

constexpr char kMessageBoxCaption[] = "Zelvan Tethered Capture Plug-in for Adobe(R) Photoshop(R) Lightroom";
constexpr char kUsbModeNotPtpText[] = "Please make sure that the Camera USB connection mode is set to PTP.";
constexpr char kFirmwareNotSupportedText[] =
    "Current camera firmware version not supported. Please update to the latest version.";

// Where messages go (see message_sink.h); set once at start.
std::atomic<TetherMessageSink*> g_message_sink{nullptr};

platform::Mutex g_service_lock;
// The camera status as of the last "cameraSettingsChanged" event.
ZcsCameraStatus g_last_camera_status GUARDED_BY(g_service_lock) = {};
// The number of status callbacks since the last settings event.
int32_t g_status_callbacks_since_settings_event GUARDED_BY(g_service_lock) = 0;
// Capture number of the last announced picture; the first is 1.
uint32_t g_captured_id GUARDED_BY(g_service_lock) = 0;
// Path of the last announced picture, copied at announce time. Never
// destroyed: the watch thread may still announce a picture while the pipe
// thread's exit() runs the static destructors.
std::string* const g_saved_image_file_path PT_GUARDED_BY(g_service_lock) = new std::string();
// Byte count of the last announced or saved picture.
uint32_t g_n_bytes GUARDED_BY(g_service_lock) = 0;

// The shutter text of an exposure time under an exposure mode.
void FormatShutterSpeed(uint32_t numerator, uint32_t denominator, uint32_t exposure_mode, bool is_bulb_timer,
                        char (&buffer)[32]) {
  if (denominator != 0 && static_cast<double>(numerator) / static_cast<double>(denominator) > 0.25) {
    std::snprintf(buffer, sizeof(buffer), "%.1f", static_cast<double>(numerator) / static_cast<double>(denominator));
  } else {
    std::snprintf(buffer, sizeof(buffer), "%d/%d", static_cast<int32_t>(numerator),
                  static_cast<int32_t>(denominator));
  }
  if (platform::ptp::IsBulbExposureMode(exposure_mode) && !is_bulb_timer) std::snprintf(buffer, sizeof(buffer), "Bulb");
}

// The settings table of a snapshot; the caller owns it.
AgLuaTETable* BuildSettingsTable(const ZcsCameraStatus& snapshot) {
  char shutter[32];
  FormatShutterSpeed(snapshot.shutter_speed_numerator, snapshot.shutter_speed_denominator, snapshot.exposure_mode,
                     snapshot.is_bulb_timer, shutter);
  char white_balance[sizeof(snapshot.white_balance) + 1] = {};
  std::memcpy(white_balance, snapshot.white_balance, sizeof(snapshot.white_balance));
  auto* table = new AgLuaTETable();
  table->Set("isoSpeed", new AgLuaTENumber(static_cast<double>(snapshot.iso_speed)));
  table->Set("shutter", new AgLuaTEString(shutter));
  table->Set("aperture", new AgLuaTENumber(static_cast<double>(snapshot.aperture) / 10.0));
  table->Set("whiteBalance", new AgLuaTEString(white_balance));
  return table;
}

ZcsCameraStatus CopySnapshot() {
  platform::MutexLock lock(&g_service_lock);
  return g_last_camera_status;
}

// Sends a message and destroys its data.
void Send(int32_t message_id, const char* message_type, AgLuaTE* data) {
  std::unique_ptr<AgLuaTE> owned(data);
  TetherMessageSink* sink = g_message_sink.load(std::memory_order_acquire);
  if (sink != nullptr) sink->SendMessageToClient(message_id, message_type, owned.get());
}

// Sends a message, waits until the plug-in has it (see message_sink.h) and
// destroys its data. False when the plug-in will not get it.
bool Deliver(int32_t message_id, const char* message_type, AgLuaTE* data) {
  std::unique_ptr<AgLuaTE> owned(data);
  TetherMessageSink* sink = g_message_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->DeliverMessageToClient(message_id, message_type, owned.get());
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
  auto* table = new AgLuaTETable();
  table->Set("camera_name", new AgLuaTEString(name));
  return table;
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

void SetTetherMessageSink(TetherMessageSink* sink) { g_message_sink.store(sink, std::memory_order_release); }

void ZelvanTetherServiceResetStateForTesting() {
  platform::MutexLock lock(&g_service_lock);
  g_last_camera_status = ZcsCameraStatus{};
  g_status_callbacks_since_settings_event = 0;
  g_captured_id = 0;
  g_saved_image_file_path->clear();
  g_n_bytes = 0;
}

ZelvanTetherService::ZelvanTetherService() { InitZelvanCameraSDKCallbaks(); }

ZelvanTetherService::~ZelvanTetherService() = default;

AgLuaTETable* ZelvanTetherService::CameraInfo(const char* camera_name) {
  const char* name = camera_name != nullptr ? camera_name : "";
  auto* table = new AgLuaTETable();
  table->Set("device_id", new AgLuaTEString(name));
  table->Set("name", new AgLuaTEString(name));
  table->Set("serialNumber", new AgLuaTENumber(kSerialNumber));
  return table;
}

void ZelvanTetherService::ListDevices(int32_t message_id, AgLuaTE* message) {
  const uint32_t found = ZcsGetZelvanTetheringDeviceList();
  if (found != 1) {
    platform::Log("listDevices (request %d): %u supported cameras found, so no answer is sent",
                  static_cast<int>(message_id), found);
    return;
  }
  std::string name = CurrentDeviceName();
  auto* devices = new AgLuaTETable();
  devices->Set(new AgLuaTENumber(1), CameraInfo(name.c_str()));
  auto* data = new AgLuaTETable();
  data->Set("devices", devices);
  Send(message_id, "ok", data);
}

void ZelvanTetherService::GetDeviceInfo(int32_t message_id, AgLuaTE* message) {
  Send(message_id, "ok", CameraNameTable(CurrentDeviceName()));
}

void ZelvanTetherService::ConnectDevice(int32_t message_id, AgLuaTE* message) {
  if (!ZcsStartTethering()) {
    platform::Log("connectDevice (request %d): the session did not start, so no answer is sent",
                  static_cast<int>(message_id));
    return;
  }
  Send(message_id, "ok", CameraNameTable(CurrentDeviceName()));
}

void ZelvanTetherService::DisconnectDevice(int32_t message_id, AgLuaTE* message) { ZcsEndTethering(); }

void ZelvanTetherService::DoCapture(int32_t message_id, AgLuaTE* message) { ZcsDoCapture(); }

void ZelvanTetherService::DownloadThumbnail(int32_t message_id, AgLuaTE* message) {}

void ZelvanTetherService::GetCaptureInfo(int32_t message_id, AgLuaTE* message) {
  uint32_t captured_id;
  uint32_t bytes;
  std::string path;
  {
    platform::MutexLock lock(&g_service_lock);
    captured_id = g_captured_id;
    bytes = g_n_bytes;
    path = *g_saved_image_file_path;
  }
  auto* data = new AgLuaTETable();
  data->Set("capture_id", new AgLuaTENumber(static_cast<double>(captured_id)));
  data->Set("size", new AgLuaTENumber(static_cast<double>(bytes)));
  data->Set("szFileName", new AgLuaTEString(path));
  Send(message_id, "ok", data);
}

void ZelvanTetherService::StartDownload(int32_t message_id, AgLuaTE* message) {}

void ZelvanTetherService::GetCameraSettings(int32_t message_id, AgLuaTE* message) {
  Send(message_id, "ok", BuildSettingsTable(CopySnapshot()));
}

void ZelvanTetherService::shutdown(int32_t message_id, AgLuaTE* message) { EndSessionBeforeExit(); }

void ZelvanTetherService::PluginGone() { EndSessionBeforeExit(); }

void ZelvanTetherService::WatchCameraStatusCallback(ZcsCameraStatus* camera_status) {
  ZcsCameraStatus snapshot;
  {
    platform::MutexLock lock(&g_service_lock);
    ++g_status_callbacks_since_settings_event;
    if (g_status_callbacks_since_settings_event != kStatusCallbacksPerSettingsEvent) return;
    g_status_callbacks_since_settings_event = 0;
    if (camera_status != nullptr) g_last_camera_status = *camera_status;
    snapshot = g_last_camera_status;
  }
  Send(0, "cameraSettingsChanged", BuildSettingsTable(snapshot));
}

void ZelvanTetherService::CapturedImageCallback(uint32_t ptp_object_handle_id) {}

void ZelvanTetherService::CreatedImageDataCallback(char* c_path, bool is_save_raw_and_jpeg_mode, uint32_t n_bytes) {
  std::string path = c_path != nullptr ? c_path : "";
  uint32_t captured_id;
  {
    platform::MutexLock lock(&g_service_lock);
    *g_saved_image_file_path = path;
    g_n_bytes = n_bytes;
    captured_id = ++g_captured_id;
  }
  auto* data = new AgLuaTETable();
  data->Set("capture_id", new AgLuaTENumber(static_cast<double>(captured_id)));
  data->Set("has_sidecar", new AgLuaTENumber(is_save_raw_and_jpeg_mode ? 1 : 0));
  data->Set("file_name", new AgLuaTEString(path));
  data->Set("file_size", new AgLuaTENumber(static_cast<double>(n_bytes)));
  Send(0, "objectWasAdded", data);
}

bool ZelvanTetherService::SavedImageFileCallback(char* c_path, bool is_save_raw_and_jpeg_mode, uint32_t n_bytes,
                                                 bool file_access_error) {
  if (file_access_error) return false;
  uint32_t captured_id;
  std::string path;
  {
    platform::MutexLock lock(&g_service_lock);
    g_n_bytes = n_bytes;
    captured_id = g_captured_id;
    path = *g_saved_image_file_path;
  }
  auto* data = new AgLuaTETable();
  data->Set("capture_id", new AgLuaTENumber(static_cast<double>(captured_id)));
  data->Set("file_path", new AgLuaTEString(path));
  // The picture is taken off the camera only once the plug-in has been
  // told that it is complete: an announcement that is never written
  // ("shutdown", the plug-in gone) leaves it on the camera for the next
  // session.
  if (!Deliver(0, "fileDownloadComplete", data)) {
    platform::Log("service: %s was not announced complete to the plug-in; it stays on the camera", path.c_str());
    return false;
  }
  ZcsClearCurrentCapturedImageFile();
  return true;
}

void ZelvanTetherService::ConnectedCameraRemovedCallback() {
  auto* data = new AgLuaTETable();
  data->Set("device_id", new AgLuaTEString(CurrentDeviceName()));
  Send(0, "deviceRemoved", data);
}

void ZelvanTetherService::RequestStartConnectCameraCallback() {
  Send(0, "deviceAdded", CameraInfo(CurrentDeviceName().c_str()));
}

void ZelvanTetherService::ZcsNotificationCallback(EZcsNotificationCode code) {
  const char* text = nullptr;
  switch (code) {
    case kZcsNotificationUsbModeNotPtp:
      text = kUsbModeNotPtpText;
      break;
    case kZcsNotificationFirmwareNotSupported:
      text = kFirmwareNotSupportedText;
      break;
  }
  if (text == nullptr) return;
  platform::Env::Current()->ShowMessageBox(kMessageBoxCaption, text);
}

}  // namespace tether_service
