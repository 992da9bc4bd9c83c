// Whole-process harness for sessions with a camera: starts tz_camera_sim
// children (the camera stand-in) on the device bus of an e2e::Harness's
// private runtime directory, drives their control channel, reads the record
// of what each camera did (its JSON event lines), and offers a plug-in side
// (the real helper plus its link) with JSON views of the messages.
//
// Every wait has a deadline (kWaitMs unless given); nothing sleeps to
// synchronise. Threads: the test's thread.
#ifndef TZ_TESTS_E2E_CAMERA_HARNESS_H_
#define TZ_TESTS_E2E_CAMERA_HARNESS_H_

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e_harness.h"
#include "tools/plugin_client/value_json.h"

namespace e2e {

#ifdef TZ_CAMERA_SIM_BINARY
inline const char* CameraSimBinary() { return TZ_CAMERA_SIM_BINARY; }
#endif

// The box texts the helper writes to standard error as "caption: text".
constexpr const char* kBoxCaption = "Zelvan Tethered Capture Plug-in for Adobe(R) Photoshop(R) Lightroom";
constexpr const char* kUsbModeText = "Please make sure that the Camera USB connection mode is set to PTP.";
constexpr const char* kFirmwareText =
    "Current camera firmware version not supported. Please update to the latest version.";
inline std::string BoxLine(const char* text) { return std::string(kBoxCaption) + ": " + text; }

// Sends one JSON line to a Unix socket at `path` and reads one line back.
// False and *error when the socket cannot be reached or no whole line
// arrives within `timeout_ms`.
inline bool JsonLineRequest(const std::string& path, const std::string& line, std::string* reply,
                            std::string* error, int timeout_ms) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    *error = "socket path too long: " + path;
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + strerror(errno);
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = "connect " + path + ": " + strerror(errno);
    return false;
  }
  std::string out = line + "\n";
  for (size_t off = 0; off < out.size();) {
    ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::string("send: ") + strerror(errno);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string got;
  for (;;) {
    size_t nl = got.find('\n');
    if (nl != std::string::npos) {
      *reply = got.substr(0, nl);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      *error = "no reply from " + path;
      return false;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    int p = poll(&pfd, 1, static_cast<int>(left));
    if (p < 0 && errno != EINTR) {
      *error = std::string("poll: ") + strerror(errno);
      return false;
    }
    if (p <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "control channel closed without a reply";
      return false;
    }
    got.append(buf, static_cast<size_t>(n));
  }
}

// How to start one camera stand-in. Empty strings / zero leave the
// stand-in's default.
struct CameraOptions {
  std::string model = "q7";  // rx70, q7, qs, q7m2 (or a free description)
  std::string firmware;      // e.g. "1.21"
  std::string id;            // device identifier; empty: a fresh one
  bool mass_storage = false;
  std::string transfer;      // "standard" / "extended"
  std::string size;          // exact JPEG size, e.g. "200K"
  std::string raw_size;
  std::string block_size;    // extended transfer block, e.g. "64K"
  bool raw_jpeg = false;
  bool scramble = false;
  int width = 0, height = 0;
  bool save_copies = true;   // keep a copy of every file the camera made
  std::vector<std::string> extra_args;
};

// One tz_camera_sim child. Its standard output (one JSON object per event
// the camera records: connections, sessions, vendor mode, card mode,
// shots, files...) goes to a file of its own, read by Events().
class CameraProcess {
 public:
  CameraProcess() = default;
  CameraProcess(const CameraProcess&) = delete;
  CameraProcess& operator=(const CameraProcess&) = delete;
  ~CameraProcess() { Stop(); }

  const std::string& id() const { return id_; }
  std::string device_path() const { return bus_dir_ + "/" + id_; }
  std::string control_path() const { return bus_dir_ + "/.control-" + id_; }
  // Directory holding the camera's copy of every file it made.
  const std::string& save_dir() const { return save_dir_; }
  plugin_client::ChildProcess* process() { return child_.get(); }
  std::string Log() const { return ReadFile(stderr_path_); }

  // Sends a control request; returns the reply (an object with "ok"). A
  // test failure and {"ok": false} when the channel cannot be used.
  nlohmann::json Control(const nlohmann::json& request, int timeout_ms = kWaitMs) {
    std::string reply, error;
    if (!JsonLineRequest(control_path(), request.dump(), &reply, &error, timeout_ms)) {
      ADD_FAILURE() << "camera " << id_ << " control " << request.dump() << ": " << error;
      return {{"ok", false}, {"error", error}};
    }
    nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
    if (j.is_discarded()) {
      ADD_FAILURE() << "camera " << id_ << " sent a reply that is not JSON: " << reply;
      return {{"ok", false}, {"error", "bad reply"}};
    }
    return j;
  }
  // Control request that must succeed (a test failure otherwise).
  bool Ok(const nlohmann::json& request, int timeout_ms = kWaitMs) {
    nlohmann::json r = Control(request, timeout_ms);
    bool ok = r.value("ok", false);
    EXPECT_TRUE(ok) << "camera " << id_ << " refused " << request.dump() << ": " << r.dump();
    return ok;
  }

  // Changes settings, e.g. Set({{"iso", 800}, {"shutter", "1/250"}}).
  bool Set(const nlohmann::json& settings) {
    nlohmann::json r = {{"cmd", "set"}};
    for (auto it = settings.begin(); it != settings.end(); ++it) r[it.key()] = it.value();
    return Ok(r);
  }
  bool Unplug() { return Ok({{"cmd", "unplug"}}) && WaitDetached(); }
  bool Replug() { return Ok({{"cmd", "replug"}}) && WaitAttached(); }
  // The camera's own shutter button.
  bool PressShutter(int count = 1) { return Ok({{"cmd", "shutter"}, {"count", count}}); }
  // A fault (see the stand-in's documentation), e.g.
  // {{"kind","silence"},{"op","0x900F"},{"count",-1}}.
  bool Fault(const nlohmann::json& fault) {
    nlohmann::json r = fault;
    r["cmd"] = "fault";
    return Ok(r);
  }
  bool ClearFaults() { return Ok({{"cmd", "clear_faults"}}); }
  // The camera's state summary ("vendor_mode", "card_writing_mask",
  // "files_made", "done", "held"...).
  nlohmann::json State() { return Control({{"cmd", "status"}}).value("state", nlohmann::json::object()); }
  // Every file made so far: handle, shot, name, raw, size, sha256, state,
  // fully_served, saved_copy.
  nlohmann::json Files() { return Control({{"cmd", "files"}}).value("files", nlohmann::json::array()); }
  // Waits until `files` files exist and `done` of them were taken by the
  // helper (acknowledged or deleted).
  bool WaitForFiles(int files, int done, int timeout_ms = kWaitMs) {
    nlohmann::json r = Control(
        {{"cmd", "wait"}, {"files", files}, {"done", done}, {"timeout_ms", timeout_ms}}, timeout_ms + 5000);
    bool ok = r.value("ok", false);
    EXPECT_TRUE(ok) << "camera " << id_ << " wait files=" << files << " done=" << done << ": " << r.dump();
    return ok;
  }

  // Wait until the camera's entry is on the device bus (gone from it); the
  // harness then tells the helper's system that the devices changed.
  bool WaitAttached(int timeout_ms = kWaitMs) {
    bool ok = WaitUntil([this]() { return IsSocket(device_path()) && IsSocket(control_path()); }, timeout_ms);
    EXPECT_TRUE(ok) << "camera " << id_ << " did not appear on the device bus\n" << Log();
    if (ok && harness_ != nullptr) harness_->DevicesChanged();
    return ok;
  }
  bool WaitDetached(int timeout_ms = kWaitMs) {
    bool ok = WaitUntil([this]() { return !PathExists(device_path()); }, timeout_ms);
    EXPECT_TRUE(ok) << "camera " << id_ << " did not leave the device bus";
    if (ok && harness_ != nullptr) harness_->DevicesChanged();
    return ok;
  }

  // The events recorded so far, in order (whole lines only).
  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadFile(stdout_path_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  // Events named `name` ("vendor_mode", "card_writing_mode", "shot"...).
  std::vector<nlohmann::json> EventsNamed(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (auto& e : Events()) {
      if (e.value("event", "") == name) out.push_back(e);
    }
    return out;
  }
  // Waits until `match` accepts one of the recorded events.
  bool WaitForCameraEvent(const std::function<bool(const nlohmann::json&)>& match, int timeout_ms = kWaitMs) {
    return WaitUntil(
        [&]() {
          for (const auto& e : Events()) {
            if (match(e)) return true;
          }
          return false;
        },
        timeout_ms);
  }
  bool WaitForCameraEventNamed(const std::string& name, int timeout_ms = kWaitMs) {
    bool ok = WaitForCameraEvent([&](const nlohmann::json& e) { return e.value("event", "") == name; }, timeout_ms);
    EXPECT_TRUE(ok) << "camera " << id_ << " recorded no \"" << name << "\"";
    return ok;
  }

  // Ends the stand-in (SIGTERM, so it takes its entry off the bus) and
  // waits for it. Safe to call twice.
  void Stop() {
    if (child_ == nullptr) return;
    if (child_->Running()) {
      child_->Kill(SIGTERM);
      plugin_client::ExitStatus status;
      if (!child_->WaitForExit(kWaitMs, &status)) child_->Kill(SIGKILL);
    }
    child_.reset();
    if (harness_ != nullptr) harness_->DevicesChanged();
  }
  // Kills it outright (SIGKILL): the entry stays behind, nothing answers.
  void Kill() {
    if (child_ != nullptr) {
      child_->Kill(SIGKILL);
      plugin_client::ExitStatus status;
      child_->WaitForExit(kWaitMs, &status);
    }
  }

 private:
  friend class CameraWorld;
  std::unique_ptr<plugin_client::ChildProcess> child_;
  Harness* harness_ = nullptr;  // the world's, which outlives the camera
  std::string id_;
  std::string bus_dir_;
  std::string stdout_path_;
  std::string stderr_path_;
  std::string save_dir_;
};

// A private world with cameras and (optionally) the helper and its link.
// Owns a Harness; cameras are started on its device bus, the helper with
// its TMPDIR, output in the harness's process log.
class CameraWorld {
 public:
  Harness& harness() { return harness_; }
  bool ok() const { return harness_.ok(); }

#ifdef TZ_CAMERA_SIM_BINARY
  // Starts a camera and waits until its entry is on the bus. Null with a
  // test failure when it cannot be started or does not appear.
  CameraProcess* StartCamera(const CameraOptions& o = CameraOptions()) {
    auto cam = std::make_unique<CameraProcess>();
    const int n = ++camera_count_;
    cam->id_ = o.id.empty() ? "usb-sim-" + std::to_string(n) + "-" + o.model : o.id;
    cam->bus_dir_ = harness_.device_bus_dir();
    cam->harness_ = &harness_;
    const std::string base = harness_.runtime_dir() + "/../camera-" + std::to_string(n);
    cam->stdout_path_ = base + ".events";
    cam->stderr_path_ = base + ".log";
    std::vector<std::string> args = {"--model", o.model, "--id", cam->id_};
    auto add = [&args](const char* flag, const std::string& v) {
      if (!v.empty()) {
        args.push_back(flag);
        args.push_back(v);
      }
    };
    add("--firmware", o.firmware);
    add("--transfer", o.transfer);
    add("--size", o.size);
    add("--raw-size", o.raw_size);
    add("--block-size", o.block_size);
    if (o.mass_storage) add("--usb-mode", "mass-storage");
    if (o.width > 0) add("--width", std::to_string(o.width));
    if (o.height > 0) add("--height", std::to_string(o.height));
    if (o.raw_jpeg) args.push_back("--raw-jpeg");
    if (o.scramble) args.push_back("--scramble");
    if (o.save_copies) {
      cam->save_dir_ = base + "-files";
      if (mkdir(cam->save_dir_.c_str(), 0700) != 0) ADD_FAILURE() << "mkdir " << cam->save_dir_;
      add("--save-dir", cam->save_dir_);
    }
    args.insert(args.end(), o.extra_args.begin(), o.extra_args.end());
    const std::vector<std::string> system_args = harness_.CameraArgs(cam->id_);
    args.insert(args.end(), system_args.begin(), system_args.end());

    plugin_client::ChildProcess::Options options;
    options.path = CameraSimBinary();
    options.args = args;
    options.env["XDG_RUNTIME_DIR"] = harness_.runtime_dir();
    options.stdout_path = cam->stdout_path_;
    options.stderr_path = cam->stderr_path_;
    std::string error;
    cam->child_ = plugin_client::ChildProcess::Start(options, &error);
    if (cam->child_ == nullptr) {
      ADD_FAILURE() << "cannot start the camera stand-in: " << error;
      return nullptr;
    }
    if (!cam->WaitAttached()) return nullptr;
    cameras_.push_back(std::move(cam));
    return cameras_.back().get();
  }
#endif

#ifdef TZ_HELPER_BINARY
  // Starts the helper and connects to it. False with a test failure.
  bool StartHelper() {
    harness_.DevicesChanged();
    helper_ = harness_.StartHelper();
    if (helper_ == nullptr) return false;
    link_ = harness_.Connect(helper_.get());
    return link_ != nullptr;
  }
#endif
  plugin_client::ChildProcess* helper() { return helper_.get(); }
  plugin_client::PluginConnection* link() { return link_.get(); }

  // A received message as JSON: {"id": N, "type": ..., "data": ...}.
  static nlohmann::json ToJson(const plugin_client::Message& m) {
    return nlohmann::json::parse(plugin_client::MessageToJson(m.id, m.type.get(), m.data.get()).dump());
  }

  // Sends a request with a string type and nil data.
  bool Send(int32_t id, const std::string& type) {
    std::string error;
    bool ok = link_->Send(id, type, nullptr, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }

  // Receives until `match` accepts a message; every message on the way is
  // kept in the world's record (messages()). Returns the matching message,
  // or null JSON with a test failure on time-out.
  nlohmann::json ReceiveUntil(const std::function<bool(const nlohmann::json&)>& match, int timeout_ms = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      plugin_client::Message m;
      std::string error;
      plugin_client::ReceiveStatus s = link_->Receive(static_cast<int>(left < 0 ? 0 : left), &m, &error);
      if (s != plugin_client::ReceiveStatus::kMessage) {
        ADD_FAILURE() << "no matching message: "
                      << (s == plugin_client::ReceiveStatus::kTimeout ? "time-out" : error);
        return nlohmann::json();
      }
      nlohmann::json j = ToJson(m);
      messages_.push_back(j);
      if (match(j)) return j;
    }
  }
  // Receives until the response `id`; its data (null on failure).
  nlohmann::json WaitResponse(int32_t id, int timeout_ms = kWaitMs) {
    nlohmann::json m = ReceiveUntil([id](const nlohmann::json& j) { return j["id"] == id; }, timeout_ms);
    return m.is_null() ? m : m["data"];
  }
  // Receives until the event `name`; its data (null on failure).
  nlohmann::json WaitEvent(const std::string& name, int timeout_ms = kWaitMs) {
    nlohmann::json m = ReceiveUntil(
        [&name](const nlohmann::json& j) { return j["id"] == 0 && j["type"] == name; }, timeout_ms);
    return m.is_null() ? m : m["data"];
  }
  // Sends a request and waits for its response's data.
  nlohmann::json Request(int32_t id, const std::string& type, int timeout_ms = kWaitMs) {
    if (!Send(id, type)) return nlohmann::json();
    return WaitResponse(id, timeout_ms);
  }
  // Proves that request `id` (sent before) got no answer: a getDeviceInfo
  // marker sent now is answered first (the helper answers in order).
  // Events received meanwhile are recorded.
  bool ExpectNoAnswerTo(int32_t id, int32_t marker_id) {
    if (!Send(marker_id, "getDeviceInfo")) return false;
    nlohmann::json m = ReceiveUntil([](const nlohmann::json& j) { return j["id"] != 0; });
    EXPECT_EQ(m["id"], marker_id) << "request " << id << " was answered: " << m.dump();
    return m["id"] == marker_id;
  }
  // Every message received so far, in order.
  const std::vector<nlohmann::json>& messages() const { return messages_; }
  std::vector<nlohmann::json> EventsNamed(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& m : messages_) {
      if (m["id"] == 0 && m["type"] == name) out.push_back(m["data"]);
    }
    return out;
  }

  // Ends the session and the helper: shutdown, "shutdownComplete", exit 1.
  void Shutdown(int32_t id = 999) {
    if (link_ == nullptr) return;
    Send(id, "shutdown");
    ReceiveUntil([](const nlohmann::json& j) { return j["type"] == "shutdownComplete"; }, 60000);
    plugin_client::ExitStatus status = WaitForExit(helper_.get());
    EXPECT_EQ(status.ToString(), "exit 1");
    link_.reset();
  }

  // Waits until the helper's output holds `line` (e.g. a box line).
  bool WaitForHelperLine(const std::string& line, int timeout_ms = kWaitMs) {
    return WaitUntil([&]() { return harness_.ProcessLog().find(line) != std::string::npos; }, timeout_ms);
  }
  // How often `text` occurs in the helper's output.
  int CountInHelperLog(const std::string& text) {
    std::string log = harness_.ProcessLog();
    int n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + text.size())) ++n;
    return n;
  }

  // Everything worth seeing when a test failed.
  std::string Diagnostics() {
    std::string out = "helper output:\n" + harness_.ProcessLog() + "\nmessages:\n";
    for (const auto& m : messages_) out += m.dump() + "\n";
    for (const auto& c : cameras_) {
      out += "camera " + c->id() + " log:\n" + c->Log();
      std::string ev = ReadFile(c->stdout_path_);
      if (ev.size() > 20000) ev = "..." + ev.substr(ev.size() - 20000);
      out += "camera " + c->id() + " events:\n" + ev;
    }
    return out;
  }

 private:
  Harness harness_;
  std::vector<std::unique_ptr<CameraProcess>> cameras_;
  std::unique_ptr<plugin_client::ChildProcess> helper_;
  std::unique_ptr<plugin_client::PluginConnection> link_;
  std::vector<nlohmann::json> messages_;
  int camera_count_ = 0;
};

}  // namespace e2e

#endif  // TZ_TESTS_E2E_CAMERA_HARNESS_H_
