/*
 * Finds out whether an attached camera can be tethered by making the calls a tethering session
 * makes, and gathers the findings in a JSON report that ReportText renders for people. RunProbe
 * installs ProbeEnv as the current Env, lists the devices, and then either judges the list or has
 * ProbeDevice open one of them, run the session's first steps and, on request, call Shoot.
 * Retrieval callbacks hand their results to Shoot through globals, so only one shot can run at a
 * time. An interrupt flag is checked between steps, and ProbeSession restores and closes the
 * camera on each way out.
 */
#include "tools/tz_probe/probe.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "camera/camera_callbacks.h"
#include "camera/camera_operations.h"
#include "camera/camera_status.h"
#include "camera/device_discovery.h"
#include "camera/image_retrieval.h"
#include "camera/tethering_session.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/ptp_codes.h"
#include "platform/utf16.h"
#include "ptp/mtp_transport.h"
#include "ptp/ptp_dataset.h"
#include "tools/tz_probe/tracing_device.h"

namespace tz_probe {

// Has the type that a signal handler may write. The code here only reads it between camera
// commands, so a command already under way is finished first.
volatile std::sig_atomic_t g_interrupted = 0;

namespace {

namespace wpd = platform::wpd;
namespace codes = platform::ptp;
using nlohmann::json;

// digits is a minimum width with leading zeros: code 1 with 8 digits gives 0x00000001. The widths
// used here, 4 and 8, need at most 11 bytes with the terminator.
std::string Hex(uint32_t code, int digits) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%0*X", digits, code);
  return text;
}

std::string Utf8(const std::u16string& text) {
  std::string out;
  platform::Utf16ToUtf8(text.c_str(), &out);
  return out;
}

// The system's Env with the probe's changes: log lines go to standard error
// and into the report (never to the helper's log), devices are traced on
// request, and pictures land in the --shoot directory.
class ProbeEnv : public platform::EnvWrapper {
 public:
  // trace_record is borrowed and is written whenever a traced device reports a transaction, so it
  // has to outlive this object and those devices. RunProbe declares it before the ProbeEnv, which
  // ensures that.
  ProbeEnv(bool trace, std::string picture_dir, json* trace_record)
      : EnvWrapper(platform::Env::Default()),
        trace_(trace),
        picture_dir_(std::move(picture_dir)),
        trace_record_(trace_record) {}

  void WriteLogLine(const std::string& line) override {
    std::fprintf(stderr, "%s\n", line.c_str());
    log_.push_back(line);
  }

  wpd::HRESULT CreatePortableDevice(std::shared_ptr<wpd::PortableDevice>* result) override {
    std::shared_ptr<wpd::PortableDevice> device;
    const wpd::HRESULT hr = target()->CreatePortableDevice(&device);
    // A failure, a missing device or a run without tracing is passed on unchanged, so the caller
    // sees exactly what the system's Env returned.
    if (hr != wpd::kSOk || !device || !trace_) {
      *result = std::move(device);
      return hr;
    }
    json* record = trace_record_;
    *result = NewTracingDevice(
        std::move(device),
        [record](const TracedTransaction& t) {
          json params = json::array();
          for (uint32_t p : t.params) params.push_back(Hex(p, 8));
          json hresults = json::array();
          for (wpd::HRESULT hr : t.hresults) hresults.push_back(Hex(static_cast<uint32_t>(hr), 8));
          json entry = {{"operation", OperationName(t.operation)}, {"code", Hex(t.operation, 4)},
                        {"params", params},
                        {"response", t.response == 0 ? json(nullptr) : json(Hex(t.response, 4))},
                        {"hresults", hresults}, {"bytes", t.bytes}, {"commands", t.commands}, {"ms", t.ms}};
          std::fprintf(stderr, "trace: %s\n", entry.dump().c_str());
          record->push_back(std::move(entry));
        },
        [this] { return NowMilliseconds(); });
    // The clock callback above captures this object, so a traced device must not be used once the
    // ProbeEnv is gone. ProbeDevice keeps its device in locals, which end before RunProbe's env
    // does.
    return wpd::kSOk;
  }

  // Makes sure that a picture directory ends in a separator, borrowing the system's own: with a
  // system directory of "/tmp/", "/pics" becomes "/pics/". One that already ends in a slash or
  // backslash is returned as it is.
  std::string TempDirectory() override {
    if (picture_dir_.empty()) return target()->TempDirectory();
    const char last = picture_dir_.back();
    if (last == '/' || last == '\\') return picture_dir_;
    // The system's own temporary directory ends in its separator.
    const std::string system = target()->TempDirectory();
    return picture_dir_ + (system.empty() ? '/' : system.back());
  }

  const std::vector<std::string>& log() const { return log_; }

 private:
  const bool trace_;
  const std::string picture_dir_;
  json* const trace_record_;
  std::vector<std::string> log_;
};

// The operations the helper sends to a model, in the order a session uses
// them; the transfer protocol's decides the retrieval half.
std::vector<uint16_t> OperationsNeeded(camera::EZcsProductNameID product) {
  std::vector<uint16_t> ops = {codes::kOperationSetZelvanVendorMode, codes::kOperationSetCardWritingMode,
                               codes::kOperationGetAllCondition, codes::kOperationInitiateZelvanCapture,
                               codes::kOperationTerminateZelvanCapture};
  // Each product other than this one takes the extended branch. Shoot and the transfer_protocol
  // text in ProbeDevice make the same test, so a new model that uses the standard protocol has to
  // be added in all those places.
  if (product == camera::kZcsProductRx70) {
    ops.insert(ops.end(), {codes::kOperationGetObjectInfo, codes::kOperationGetObject,
                           codes::kOperationReceivedZelvanCreatedObject});
  } else {
    ops.insert(ops.end(), {codes::kOperationGetTransferCandidateFileInfo, codes::kOperationGetCamFileOperationCommand,
                           codes::kOperationGetTransferFileDataBlock, codes::kOperationDeleteTransferCandidate});
  }
  return ops;
}

json CodeList(const std::vector<uint16_t>& list) {
  json out = json::array();
  for (uint16_t code : list) out.push_back({{"code", Hex(code, 4)}, {"name", OperationName(code)}});
  return out;
}

json VerdictJson(const camera::DeviceVerdict& verdict) {
  json out = {{"verdict", camera::DeviceVerdictName(verdict.kind)}, {"reason", verdict.reason}};
  // A negative product stands for no known model; the key is then left out instead of being set to
  // null.
  if (verdict.product >= 0) out["model"] = camera::ProductName(verdict.product);
  return out;
}

// The shutter speed stays a text such as "1/250" and is never divided, so a zero denominator does
// no harm. The aperture is held in tenths: 56 is reported as 5.6. mirror_up is bit 11, mask 0x800,
// of status_flags.
json StatusJson(const camera::ZcsCameraStatus& s) {
  return {{"has_created_object", s.has_created_object},
          {"created_object_handle", Hex(s.created_object_handle, 8)},
          {"shutter_speed", std::to_string(s.shutter_speed_numerator) + "/" +
                                std::to_string(s.shutter_speed_denominator)},
          {"aperture", s.aperture / 10.0},
          {"iso", s.iso_speed},
          {"white_balance", std::string(s.white_balance)},
          {"raw_and_jpeg", s.is_save_raw_and_jpeg_mode},
          {"exposure_mode", s.exposure_mode},
          {"mirror_up_mode", s.mirror_up_mode},
          {"drive_mode", s.drive_mode},
          {"card1_writing", s.sd1_writing_flag},
          {"card2_writing", s.sd2_writing_flag},
          {"bulb_timer", s.is_bulb_timer},
          {"status_flags", Hex(s.status_flags, 8)},
          {"mirror_up", (s.status_flags & (1u << 11)) != 0}};
}

// Keeps two outcomes apart: hr tells how the device call went, response is the code the camera
// answered with. Some callers test ok(), others look at hr alone.
json ResultJson(const ptp::PtpResult& r) {
  return {{"hresult", Hex(static_cast<uint32_t>(r.hr), 8)}, {"response", Hex(r.response, 4)}};
}

// What the retrieval's callbacks saw during a shot.
struct ShotRecord {
  // Set once the file has a name, whereas saved waits until the picture is stored whole. Announced
  // without saved therefore means that an incomplete file may lie at path.
  bool announced = false;
  bool saved = false;
  bool file_access_error = false;
  std::string path;
  uint32_t n_bytes = 0;
  uint64_t saved_ms = 0;
};
// Global because the callbacks are plain functions with no context argument. Shoot resets it
// before each shot.
ShotRecord g_shot;
// Borrowed. OnSavedImageFile uses it without a test, so it must be set before that callback is
// registered.
platform::Env* g_clock = nullptr;

void OnCapturedImage(uint32_t /*handle*/) {}
void OnCreatedImageData(char* path, bool /*raw_and_jpeg*/, uint32_t /*n_bytes*/) {
  g_shot.announced = true;
  g_shot.path = path;
}
bool OnSavedImageFile(char* path, bool /*raw_and_jpeg*/, uint32_t n_bytes, bool file_access_error) {
  g_shot.path = path;
  g_shot.file_access_error = file_access_error;
  // Returning here leaves saved false, so the loop in Shoot goes on polling and may try the
  // retrieval again until the deadline.
  if (file_access_error) return false;
  g_shot.saved = true;
  g_shot.n_bytes = n_bytes;
  // Taken inside the callback, so the download time leaves out whatever retrieval does afterwards,
  // such as deleting the picture from the camera.
  g_shot.saved_ms = g_clock->NowMilliseconds();
  // Stored whole: the picture may be taken off the camera.
  return true;
}

// The camera opened as a session opens it; the session ends (the camera
// leaves the tethering mode, the device is closed) when this goes, on
// every way out.
class ProbeSession {
 public:
  ProbeSession(std::shared_ptr<wpd::PortableDevice> device, camera::EZcsProductNameID product)
      : device_(std::move(device)), product_(product) {}
  ~ProbeSession() { End(); }
  ProbeSession(const ProbeSession&) = delete;
  ProbeSession& operator=(const ProbeSession&) = delete;

  wpd::PortableDevice* device() { return device_.get(); }
  void set_tethering(bool on) { tethering_ = on; }

  // Switches the vendor mode off when it was switched on, then closes.
  json End() {
    // Can be called twice: the first call clears device_, so a later one, such as the
    // destructor's, sends nothing and returns an empty object.
    json out = json::object();
    if (device_ == nullptr) return out;
    // Has to come before Close, since the command travels over the open device.
    if (tethering_) {
      out["vendor_mode_off"] = ResultJson(camera::SendSetZelvanVendorMode(device_.get(), false, product_));
      tethering_ = false;
    }
    // An explicit call is needed because ProbeDevice holds a second reference to the device;
    // dropping this one alone would not destroy it.
    device_->Close();
    device_.reset();
    return out;
  }

 private:
  std::shared_ptr<wpd::PortableDevice> device_;
  const camera::EZcsProductNameID product_;
  bool tethering_ = false;
};

// Not a pure test: it also marks the report, which is how ReportText and the session start's
// failure message learn of the interrupt.
bool Interrupted(json* report) {
  if (g_interrupted == 0) return false;
  (*report)["interrupted"] = true;
  return true;
}

// One shot: released as the helper releases, the status polled every
// kShutterPollPeriodMs until the picture shows, then the helper's
// retrieval of the model's protocol, which takes it off the camera only
// once it is stored whole. False when no picture was stored whole.
bool Shoot(platform::Env* env, ProbeSession* session, camera::EZcsProductNameID product, const ProbeOptions& o,
           json* report) {
  // This reference stays valid while other keys are added to the report, because nlohmann::json
  // keeps objects in a std::map. ordered_json keeps them in a vector, where an insertion could
  // leave it dangling; the references in ProbeDevice and RunProbe rely on the same property.
  json& shot = (*report)["shot"];
  shot = json::object();
  g_shot = ShotRecord();
  g_clock = env;
  // Registered only after the record is cleared and the clock is set, and before the release, so
  // the callbacks find both ready and miss nothing of this shot.
  camera::UpdateCallbacks([](camera::CallbackTable* t) {
    t->captured_image_callback_func = OnCapturedImage;
    t->created_image_data_callback_func = OnCreatedImageData;
    t->saved_image_file_callback_func = OnSavedImageFile;
  });
  camera::StartRetrievalOnWatchThread();
  wpd::PortableDevice* device = session->device();

  // The status stored during session start. The release and its termination both get this copy, so
  // they act on the same drive mode.
  const camera::ZcsCameraStatus before = camera::CopyCameraStatus();
  const uint64_t released_ms = env->NowMilliseconds();
  const ptp::PtpResult press = camera::SendInitiateZelvanCapture(device, before);
  shot["initiate"] = ResultJson(press);
  if (!press.ok()) {
    shot["error"] = "the camera did not take the release";
    return false;
  }
  if (camera::JudgeReleaseKind(before).latch) {
    // A held release (continuous drive, bulb) is let go at once: one shot.
    shot["terminate"] = ResultJson(camera::SendTerminateZelvanCapture(device, before));
  }
  // Zero means not yet seen, for this and for download_start_ms. The error text further down uses
  // it to tell a picture that never appeared from one that could not be stored.
  uint64_t object_ms = 0;
  uint64_t download_start_ms = 0;
  camera::RetrievalResult result = camera::RetrievalResult::kNothingNew;
  // Counted from the release and covering both the wait and the download. It is only compared
  // between rounds, so a retrieval that has begun is not cut off by it.
  const uint64_t deadline = released_ms + static_cast<uint64_t>(o.shot_timeout_ms);
  while (!Interrupted(report) && env->NowMilliseconds() < deadline) {
    std::vector<uint8_t> block;
    const ptp::PtpResult poll = camera::SendGetAllCondition(device, &block);
    if (poll.hr != wpd::kSOk) {
      shot["error"] = "the status poll failed: " + ResultJson(poll).dump();
      return false;
    }
    camera::TakeCameraStatusBlock(block.data(), static_cast<uint32_t>(block.size()));
    if (camera::CopyCameraStatus().has_created_object) {
      // Both times are taken at the first sighting only. If a retrieval fails and a later round
      // succeeds, download_ms therefore includes the failed attempt and the pause between them.
      if (object_ms == 0) object_ms = env->NowMilliseconds();
      if (download_start_ms == 0) download_start_ms = env->NowMilliseconds();
      result = product == camera::kZcsProductRx70
                   ? camera::ReceiveCapturedImageFile(device, true)
                   : camera::ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(device, true);
      // The saved flag ends the loop, not the retrieval's result, so a picture that is stored but
      // could not be removed from the camera still counts.
      if (g_shot.saved) break;
    }
    env->SleepForMilliseconds(camera::kShutterPollPeriodMs);
  }
  if (!g_shot.saved) {
    if (!shot.contains("error")) shot["error"] = object_ms == 0 ? "no picture appeared" : "the picture was not stored whole";
    if (g_shot.announced) shot["partial_file"] = g_shot.path;
    return false;
  }
  shot["file"] = g_shot.path;
  shot["bytes"] = g_shot.n_bytes;
  // With the release at 1000 ms, the object seen at 1600, and 24,000,000 bytes saved at 3600, this
  // gives 600 ms, then a download of 2000 ms and 12 MB/s. A download of 0 ms reports null for the
  // rate, which avoids dividing by zero.
  shot["shutter_to_object_ms"] = object_ms - released_ms;
  const uint64_t download_ms = g_shot.saved_ms - download_start_ms;
  shot["download_ms"] = download_ms;
  shot["download_mb_per_s"] =
      download_ms == 0 ? json(nullptr) : json(g_shot.n_bytes / 1e6 / (static_cast<double>(download_ms) / 1000.0));
  // Only the report depends on this outcome. The picture is already on disk, so a refused
  // acknowledgement or a file left on the camera does not turn the shot into a failure.
  if (product == camera::kZcsProductRx70) {
    // The plug-in's acknowledgement, which the helper sends once the
    // picture was stored whole and announced complete.
    shot["taken_off_camera"] = camera::AcknowledgeOfferedPicture(device) ? "acknowledged" : "acknowledgement refused";
  } else {
    // Retrieval deleted the candidate after the picture was stored whole.
    shot["taken_off_camera"] = result == camera::RetrievalResult::kSavedWhole ? "deleted" : "left on the camera";
  }
  return true;
}

// Opens device `index` of `devices` as a session does and describes it;
// with --shoot takes one picture. Returns whether the camera is ready.
bool ProbeDevice(ProbeEnv* env, const std::vector<camera::SeenDevice>& devices, const ProbeOptions& o,
                 json* report) {
  json& out = (*report)["device"];
  out = {{"index", o.device}};
  // Indexes start at 1, as RunProbe prints them: three devices accept 1 to 3. The lower bound is
  // tested first, so a negative number never reaches the cast.
  if (o.device < 1 || static_cast<size_t>(o.device) > devices.size()) {
    (*report)["message"] = "there is no device " + std::to_string(o.device) + " in the list";
    return false;
  }
  const camera::SeenDevice& seen = devices[static_cast<size_t>(o.device) - 1];
  out["id"] = Utf8(seen.id);
  out["scan"] = VerdictJson(seen.verdict);
  if (seen.verdict.kind != camera::DeviceVerdictKind::kSupported) {
    (*report)["message"] = "device " + std::to_string(o.device) + " is " +
                           camera::DeviceVerdictName(seen.verdict.kind) + ": the helper does not open it";
    return false;
  }
  const auto product = static_cast<camera::EZcsProductNameID>(seen.verdict.product);

  // Declared ahead of the session so that it is destroyed after it: the camera has left the
  // tethering mode and is closed before another process can take the lock.
  std::unique_ptr<platform::CameraLock> lock;
  const platform::CameraLockStatus locked = env->LockCamera(seen.id, &lock);
  if (locked == platform::CameraLockStatus::kHeldElsewhere) {
    out["refused"] = true;
    (*report)["message"] = "device " + std::to_string(o.device) +
                           " is in a tethering session of the helper (tether_zelvan): end that session "
                           "(disconnect it in the plug-in) and run the probe again";
    return false;
  }
  // Unlike a lock held elsewhere, this is only noted, and the probe goes on without the lock.
  if (locked == platform::CameraLockStatus::kError) out["lock"] = "the camera's session lock could not be taken";

  std::unique_ptr<wpd::PortableDeviceValues> client_information;
  std::shared_ptr<wpd::PortableDevice> device;
  // Each call runs only if the one before succeeded, so "open" reports the first failing HRESULT.
  // A creation that reports success without giving a device is caught by the pointer test below.
  wpd::HRESULT hr = camera::GetClientInformation(&client_information);
  if (hr == wpd::kSOk) hr = env->CreatePortableDevice(&device);
  if (hr == wpd::kSOk && device) hr = device->Open(seen.id.c_str(), client_information.get());
  out["open"] = Hex(static_cast<uint32_t>(hr), 8);
  if (hr != wpd::kSOk || !device) {
    (*report)["message"] = "the camera could not be opened (HRESULT " + Hex(static_cast<uint32_t>(hr), 8) + ")";
    return false;
  }
  // From here on each return ends the session through the destructor. The early returns discard
  // what End() reports, so session_end appears only when the last steps are reached.
  ProbeSession session(device, product);

  std::vector<uint8_t> data;
  const ptp::PtpResult info_result =
      ptp::MtcSendCommandWithReceiveDataBlock(device.get(), codes::kOperationGetDeviceInfo, nullptr, 0, &data);
  // Parsed even if the command failed, so the report shows whatever arrived; the result and the
  // "whole" flag tell how far to rely on it.
  const ptp::DeviceInfo info = ptp::ParseDeviceInfo(data.data(), static_cast<uint32_t>(data.size()));
  char version[32];
  ptp::ReadDeviceVersion(data.data(), static_cast<uint32_t>(data.size()), version, sizeof(version));
  json needed = json::array();
  // A missing operation does not stop the probe. The session start is still tried, and the gap
  // only prevents readiness at the end.
  bool all_present = true;
  for (uint16_t op : OperationsNeeded(product)) {
    bool present = false;
    for (uint16_t have : info.operations) present = present || have == op;
    all_present = all_present && present;
    needed.push_back({{"code", Hex(op, 4)}, {"name", OperationName(op)}, {"present", present}});
  }
  out["device_info"] = {{"result", ResultJson(info_result)},
                        {"whole", info.whole},
                        {"bytes", data.size()},
                        {"model", info.model},
                        {"manufacturer", info.manufacturer},
                        {"firmware", info.device_version},
                        {"serial", info.serial_number},
                        {"standard_version", info.standard_version},
                        {"vendor_extension_id", Hex(info.vendor_extension_id, 8)},
                        {"vendor_extension_version", info.vendor_extension_version},
                        {"vendor_extension", info.vendor_extension_desc},
                        {"functional_mode", Hex(info.functional_mode, 4)},
                        {"operations", CodeList(info.operations)},
                        {"events", CodeList(info.events)},
                        {"operations_needed", needed}};
  // Judged from the version read into the buffer above, not from the device_version field that the
  // report shows as "firmware".
  const camera::DeviceVerdict verdict = camera::JudgeFirmware(product, version);
  out["verdict"] = VerdictJson(verdict);
  out["transfer_protocol"] = product == camera::kZcsProductRx70
                                 ? "standard: GetObjectInfo, GetObject, ReceivedZelvanCreatedObject"
                                 : "extended: GetTransferCandidateFileInfo, GetCamFileOperationCommand, "
                                   "GetTransferFileDataBlock, DeleteTransferCandidate";
  // Tested before the verdict, so that an unreadable reply from these two models is reported as
  // such and not as old firmware. For other models the verdict alone decides.
  if (!info_result.ok() && (product == camera::kZcsProductRx70 || product == camera::kZcsProductQ7)) {
    (*report)["message"] = "the camera's DeviceInfo could not be read: its firmware cannot be checked";
    return false;
  }
  if (verdict.kind != camera::DeviceVerdictKind::kSupported) {
    (*report)["message"] = "the camera's firmware is too old: " + verdict.reason;
    return false;
  }
  if (Interrupted(report)) return false;

  // Session start's steps, as the helper sends them.
  json& start = out["session_start"];
  ptp::PtpResult r = camera::SendSetZelvanVendorMode(device.get(), true, product);
  // Set whatever the camera answered, so that End() also sends the switch-off after a failed or
  // refused switch-on.
  session.set_tethering(true);
  start["vendor_mode_on"] = ResultJson(r);
  // This step needs ok(), while the later ones look only at hr: a response code from them is
  // recorded without stopping the start. An interrupt skips the remaining steps but still runs
  // through to End().
  bool started = r.ok();
  if (started && !Interrupted(report)) {
    r = camera::SendSetCardWritingMode(device.get(), true, true);
    start["card_writing_mode"] = ResultJson(r);
    started = r.hr == wpd::kSOk;
  }
  std::vector<uint8_t> block;
  if (started && !Interrupted(report)) {
    r = camera::SendGetAllCondition(device.get(), &block);
    start["status"] = ResultJson(r);
    started = r.hr == wpd::kSOk;
  }
  if (started && !Interrupted(report)) {
    const bool whole = camera::TakeCameraStatusBlock(block.data(), static_cast<uint32_t>(block.size()));
    const camera::ZcsCameraStatus status = camera::CopyCameraStatus();
    out["status"] = StatusJson(status);
    out["status"]["block_bytes"] = block.size();
    out["status"]["whole"] = whole;
    // Can only follow the status read: the earlier write passed true for both cards, and this one
    // passes the writing flags that the camera has just reported.
    r = camera::SendSetCardWritingMode(device.get(), status.sd1_writing_flag != 0, status.sd2_writing_flag != 0);
    start["card_writing_mode_auto"] = ResultJson(r);
    started = r.hr == wpd::kSOk;
  }
  bool ready = started && all_present && !Interrupted(report);
  // An interrupted start is not called a failure, because the report already carries its own mark
  // for it.
  if (!started && !(*report).contains("interrupted")) (*report)["message"] = "session start failed";
  if (started && !all_present) (*report)["message"] = "the camera lacks an operation the helper needs";
  if (ready && !o.shoot_dir.empty()) ready = Shoot(env, &session, product, o, report);
  // Called by hand, although the destructor would do it, so that the camera's answer to the
  // switch-off gets into the report.
  out["session_end"] = session.End();
  return ready;
}

// Strings are printed without quotes and other values as compact JSON, so key "iso" with 400 gives
// "  iso: 400". Lists and nested objects end up on one line in the same way.
std::string Line(const std::string& key, const json& value) {
  std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  if (text.empty()) text = "(empty)";
  return "  " + key + ": " + text + "\n";
}

}  // namespace

// Replaces whatever *report held. The return value is the same as the report's "ready".
bool RunProbe(const ProbeOptions& o, json* report) {
  *report = json::object();
  json trace = json::array();
  ProbeEnv env(o.trace, o.shoot_dir, &trace);
  // Makes a local object the current Env, so it has to be withdrawn again before this function
  // returns.
  platform::Env::SetCurrent(&env);
  // The portable-device calls need the thread in the COM apartment the
  // helper's threads use.
  env.EnterMultithreadedApartment();
  platform::SetLogThreadName("probe");

  std::vector<camera::SeenDevice> devices;
  const bool listed = camera::ListSeenDevices(&devices);
  json& list = (*report)["devices"];
  list = json::array();
  int supported = 0;
  for (size_t i = 0; i < devices.size(); ++i) {
    const camera::SeenDevice& d = devices[i];
    // A property the system did not give is stored as null, which keeps it distinct from an empty
    // text; ReportText prints a placeholder for it.
    json entry = {{"index", i + 1},
                  {"id", Utf8(d.id)},
                  {"friendly_name", d.has_friendly_name ? json(d.friendly_name) : json(nullptr)},
                  {"manufacturer", d.has_manufacturer ? json(d.manufacturer) : json(nullptr)},
                  {"description", d.has_description ? json(d.description) : json(nullptr)}};
    entry.update(VerdictJson(d.verdict));
    list.push_back(entry);
    if (d.verdict.kind == camera::DeviceVerdictKind::kSupported) ++supported;
  }
  bool ready;
  // An unreadable list is kept apart from an empty one, which would be reported as having no
  // supported camera.
  if (!listed) {
    (*report)["message"] = "the system's device list could not be read";
    ready = false;
  } else if (o.device == 0) {
    // The helper tethers when exactly one supported camera is attached;
    // the firmware is checked when it is opened (--device).
    ready = supported == 1;
    (*report)["message"] = supported == 1   ? "one supported camera (its firmware is checked with --device)"
                           : supported == 0 ? "no supported camera in PTP mode"
                                            : "more than one supported camera: the helper offers none";
  } else {
    ready = ProbeDevice(&env, devices, o, report);
  }
  // Copied only now, after ProbeDevice has returned, so that the transactions which ended the
  // session are included; the log is taken at the same point.
  if (o.trace) (*report)["trace"] = trace;
  (*report)["log"] = env.log();
  (*report)["ready"] = ready;
  // By this point the session and its device are gone, so no device call is made after the thread
  // has left the apartment.
  env.LeaveApartment();
  platform::Env::SetCurrent(nullptr);
  return ready;
}

std::string ReportText(const json& report) {
  std::string text = "Portable devices:\n";
  // value() returns a copy, or the empty array if the key is absent, and the range-for keeps that
  // temporary alive for the whole loop.
  for (const json& d : report.value("devices", json::array())) {
    text += "[" + d["index"].dump() + "] " + d["id"].get<std::string>() + "\n";
    text += Line("friendly name", d["friendly_name"].is_null() ? json("(not reported)") : d["friendly_name"]);
    text += Line("manufacturer", d["manufacturer"].is_null() ? json("(not reported)") : d["manufacturer"]);
    text += Line("description", d["description"].is_null() ? json("(unreadable)") : d["description"]);
    text += Line("verdict", d["verdict"].get<std::string>() + " (" + d["reason"].get<std::string>() + ")");
  }
  if (report.value("devices", json::array()).empty()) text += "  (none)\n";
  // On a const json, operator[] must not be given a missing key, so the optional sections are
  // tested with contains() before they are read.
  if (report.contains("device")) {
    const json& d = report["device"];
    text += "\nDevice " + d["index"].dump() + ":\n";
    // Keys come out in alphabetical order, not in the order ProbeDevice wrote them, because
    // nlohmann::json sorts its objects. Objects are unfolded one level deep; anything below that
    // is printed as JSON by Line.
    for (auto it = d.begin(); it != d.end(); ++it) {
      if (it.key() == "index") continue;
      if (it.value().is_object()) {
        text += "  " + it.key() + ":\n";
        for (auto f = it.value().begin(); f != it.value().end(); ++f) {
          text += "  " + Line(f.key(), f.value());
        }
      } else {
        text += Line(it.key(), it.value());
      }
    }
  }
  if (report.contains("shot")) {
    text += "\nShot:\n";
    for (auto it = report["shot"].begin(); it != report["shot"].end(); ++it) text += Line(it.key(), it.value());
  }
  if (report.contains("trace")) {
    text += "\nTransactions:\n";
    for (const json& t : report["trace"]) {
      std::string params;
      for (const json& p : t["params"]) params += (params.empty() ? "" : " ") + p.get<std::string>();
      std::string hresults;
      for (const json& h : t["hresults"]) hresults += (hresults.empty() ? "" : " ") + h.get<std::string>();
      text += "  " + t["operation"].get<std::string>() + " (" + t["code"].get<std::string>() + ") [" + params +
              "] response " + (t["response"].is_null() ? "none" : t["response"].get<std::string>()) +
              ", HRESULTs " + hresults + ", " + t["bytes"].dump() + " bytes, " + t["ms"].dump() + " ms\n";
    }
  }
  if (report.value("interrupted", false)) text += "\nInterrupted: the session was ended.\n";
  if (report.contains("message")) text += "\n" + report["message"].get<std::string>() + "\n";
  // Falls back to not ready if the key is absent, so an incomplete report never reads as a
  // success.
  text += report.value("ready", false) ? "Ready for tethering.\n" : "Not ready for tethering.\n";
  return text;
}

}  // namespace tz_probe
