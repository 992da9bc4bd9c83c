// Whole-process fault scenarios: the real helper, the camera stand-in
// (tz_camera_sim) with faults injected through its control channel, and
// the plug-in's side through the plug-in stand-in's library. Every scenario
// ends with the helper still serving (or, where the plug-in leaves, ended
// with status 1 and its link's names released) and with no picture lost,
// corrupted or reported complete when it is not.
//
// The same scenarios run against the Windows build under Wine
// (e2e_faults_test_wine, tests/e2e_wine.cmake): what differs between the
// helper's systems comes from the harness (tests/linux/, tests/wine/).
//
// A second helper started while one runs, and a helper started over socket
// files left by a killed one, are covered by e2e_link_test.cc
// (HelperNamesTest).
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lua_table/ag_lua_te.h"
#include "tests/e2e_harness.h"
#include "tools/camera_sim/device_bus_server.h"
#include "tools/camera_sim/sim_camera.h"

namespace {

using nlohmann::json;
using plugin_client::Message;

const char kCameraId[] = "cam";

std::string StringField(const Message& m, const char* key) {
  if (m.data->GetType() != kLuaTable) return std::string();
  const AgLuaTE* v = static_cast<const AgLuaTETable*>(m.data.get())->ElementForKey(key);
  if (v == nullptr || v->GetType() != kLuaString) return std::string();
  return static_cast<std::string>(*v);
}

double NumberField(const Message& m, const char* key) {
  if (m.data->GetType() != kLuaTable) return -1;
  const AgLuaTE* v = static_cast<const AgLuaTETable*>(m.data.get())->ElementForKey(key);
  if (v == nullptr || v->GetType() != kLuaNumber) return -1;
  return static_cast<double>(*static_cast<const AgLuaTENumber*>(v));
}

// Every regular file under `dir`, recursively.
std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// True when the helper has taken every one of the camera's `files` (none
// is still pending).
bool NonePending(const json& files) {
  return std::all_of(files.begin(), files.end(), [](const json& f) { return f["state"] != "pending"; });
}

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h_.ok()); }

  void TearDown() override {
    conn_.reset();
    if (helper_) {
      plugin_client::ExitStatus status;
      if (!helper_->WaitForExit(e2e::kWaitMs, &status)) helper_->Kill(SIGKILL);
    }
    if (camera_) {
      camera_->Kill(SIGTERM);
      plugin_client::ExitStatus status;
      camera_->WaitForExit(e2e::kWaitMs, &status);
    }
    if (HasFailure()) std::cerr << "process log:\n" << h_.ProcessLog();
  }

  // Starts the camera stand-in and waits for its socket on the bus; the
  // helper's system then knows it.
  void StartCamera(std::vector<std::string> args) {
    args.insert(args.end(), {"--id", kCameraId, "--quiet", "--width", "64", "--height", "48"});
    const std::vector<std::string> system_args = h_.CameraArgs(kCameraId);
    args.insert(args.end(), system_args.begin(), system_args.end());
    camera_ = h_.StartProcess(TZ_CAMERA_SIM_BINARY, args);
    ASSERT_NE(camera_, nullptr);
    ASSERT_TRUE(e2e::WaitUntil([this] { return e2e::IsSocket(DevicePath()) || !camera_->Running(); }));
    ASSERT_TRUE(camera_->Running()) << h_.ProcessLog();
    h_.DevicesChanged();
  }

  std::string DevicePath() const { return h_.device_bus_dir() + "/" + kCameraId; }

  // One control request; the reply (a failure when "ok" is not true).
  json Control(const json& request, bool expect_ok = true) {
    std::string reply, error;
    EXPECT_TRUE(camera_sim::ControlRequest(h_.device_bus_dir() + "/.control-" + kCameraId, request.dump(), &reply,
                                           &error, 120000))
        << error;
    json j = json::parse(reply, nullptr, false);
    if (expect_ok) {
      EXPECT_TRUE(!j.is_discarded() && j.value("ok", false)) << request.dump() << " -> " << reply;
    }
    return j;
  }

  json CameraFiles() { return Control({{"cmd", "files"}})["files"]; }

  void StartHelperAndConnect() {
    helper_ = h_.StartHelper();
    ASSERT_NE(helper_, nullptr);
    conn_ = h_.Connect(helper_.get());
    ASSERT_NE(conn_, nullptr);
  }

  void Send(const std::string& type) {
    std::string error;
    ASSERT_TRUE(conn_->Send(++last_id_, type, nullptr, &error)) << error;
  }

  // Sends `type` and waits for its answer; the messages on the way are
  // kept in seen_.
  void Ask(const std::string& type, int timeout_ms = e2e::kWaitMs) {
    Send(type);
    ASSERT_TRUE(e2e::WaitForResponse(conn_.get(), last_id_, &seen_, timeout_ms)) << type;
  }

  void StartSession() {
    Ask("listDevices");
    Ask("connectDevice");
  }

  // Waits for the event `name`, keeping what passes in seen_.
  bool WaitEvent(const std::string& name, int timeout_ms = e2e::kWaitMs) {
    return e2e::WaitForEvent(conn_.get(), name, &seen_, timeout_ms);
  }

  // Reads whatever the helper has sent into seen_, waiting up to
  // `first_wait_ms` for the first message. A test that waits on the camera
  // must keep reading: the helper blocks on a full output socket and then
  // serves no request.
  void Drain(int first_wait_ms) {
    for (int wait = first_wait_ms;; wait = 0) {
      Message m;
      std::string error;
      plugin_client::ReceiveStatus s = conn_->Receive(wait, &m, &error);
      if (s == plugin_client::ReceiveStatus::kTimeout) return;
      if (s != plugin_client::ReceiveStatus::kMessage) {
        ADD_FAILURE() << "the plug-in connection failed: " << error;
        return;
      }
      seen_.push_back(std::move(m));
    }
  }

  // Keeps reading the helper's messages until `condition` holds or
  // `timeout_ms` passes; returns whether it held.
  template <typename Condition>
  bool PumpUntil(Condition condition, int timeout_ms = e2e::kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      Drain(50);
      if (HasFatalFailure()) return false;
      if (condition()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }

  // Changes camera settings and waits until the helper has polled them:
  // it judges a press (single or held, RAW+JPEG or not) from the status it
  // last polled. A "cameraSettingsChanged" event follows every tenth poll,
  // so the second one after the change comes from a poll made after it.
  void SetAndLetTheHelperSee(const json& settings) {
    const size_t before = Seen("cameraSettingsChanged").size();
    json request = settings;
    request["cmd"] = "set";
    Control(request);
    ASSERT_TRUE(PumpUntil([&] { return Seen("cameraSettingsChanged").size() >= before + 2; }))
        << "the helper did not poll the camera after " << settings.dump();
  }

  // The events named `name` among seen_.
  std::vector<const Message*> Seen(const std::string& name) const {
    std::vector<const Message*> out;
    for (const Message& m : seen_) {
      if (m.id == 0 && m.TypeName() == name) out.push_back(&m);
    }
    return out;
  }

  // The helper still answers a request.
  void ExpectServing() { Ask("getDeviceInfo"); }

  // Every file the helper wrote lies inside its temporary directory, and
  // the world holds nothing else but the harness's own files, the
  // helper's lock file (Linux) and its log file with the one before it
  // (Windows, in a directory of its own).
  void ExpectFilesOnlyInTmp() {
    const std::string root = std::filesystem::path(h_.tmp_dir()).parent_path().string();
    const std::string log = h_.helper_log_file();
    for (const std::string& f : FilesUnder(root)) {
      bool in_tmp = f.compare(0, h_.tmp_dir().size() + 1, h_.tmp_dir() + "/") == 0;
      bool is_lock = f == h_.runtime_dir() + "/tether_zelvan-plugin.lock";
      bool is_log = !log.empty() && (f == log || f == log + ".1");
      EXPECT_TRUE(in_tmp || h_.IsHarnessFile(f) || is_lock || is_log)
          << "file outside the temporary directory: " << f;
    }
  }

  // The bytes of the picture the helper announced at `path`.
  std::string ReadPicture(const std::string& path) const { return e2e::ReadFile(h_.HostPath(path)); }

  // Checks that the completed files (in seen_ order) are exactly the
  // camera's files `from`..end, each byte-identical, announced once and
  // completed once with consecutive capture numbers.
  void ExpectDeliveredExactly(const json& camera_files, size_t from = 0) {
    std::vector<const Message*> added = Seen("objectWasAdded");
    std::vector<const Message*> done = Seen("fileDownloadComplete");
    ASSERT_EQ(done.size(), camera_files.size() - from);
    ASSERT_EQ(added.size(), done.size());
    std::set<std::string> paths;
    for (size_t i = 0; i < done.size(); ++i) {
      const json& cf = camera_files[from + i];
      std::string path = StringField(*done[i], "file_path");
      EXPECT_EQ(StringField(*added[i], "file_name"), path);
      EXPECT_EQ(NumberField(*added[i], "capture_id"), NumberField(*done[i], "capture_id"));
      if (i > 0) {
        EXPECT_EQ(NumberField(*done[i], "capture_id"), NumberField(*done[i - 1], "capture_id") + 1);
      }
      EXPECT_TRUE(paths.insert(path).second) << "completed twice: " << path;
      EXPECT_EQ(path.compare(0, h_.picture_prefix().size(), h_.picture_prefix()), 0) << path;
      std::string bytes = ReadPicture(path);
      EXPECT_EQ(bytes.size(), cf["size"].get<uint64_t>()) << path;
      EXPECT_EQ(camera_sim::Sha256Hex(bytes), cf["sha256"].get<std::string>()) << path << " vs " << cf.dump();
    }
  }

  // Takes a picture, waits until the camera holds no file that was not
  // taken off it and every file has been announced complete, and checks
  // that each was delivered exactly (seen_ cleared before).
  void CaptureAndExpectEveryFileDelivered() {
    Send("doCapture");
    json files;
    ASSERT_TRUE(e2e::WaitUntil([&] {
      files = CameraFiles();
      return !files.empty() && NonePending(files);
    }));
    ASSERT_TRUE(e2e::WaitUntil([&] {
      while (Seen("fileDownloadComplete").size() < files.size()) {
        if (!WaitEvent("fileDownloadComplete")) return false;
      }
      return true;
    }));
    ExpectDeliveredExactly(files);
  }

  // The busy bursts of the BusyBurstsAreRiddenOut scenarios with a camera
  // of `model`; `mid_transfer` schedules the burst inside a transfer.
  void RideOutBusyBursts(const char* model, const json& mid_transfer) {
    StartCamera({"--model", model, "--size", "48K", "--block-size", "8K"});
    StartHelperAndConnect();
    seen_.clear();
    Ask("listDevices");
    // Session start: six operations busy once the session is open.
    Control({{"cmd", "fault"}, {"kind", "error"}, {"code", "0x2019"}, {"from", 2}, {"count", 6}});
    Ask("connectDevice");
    EXPECT_EQ(Control({{"cmd", "status"}})["state"]["faults"], 0) << "the burst was not met at session start";
    // Five status polls busy; then every third one while a picture comes.
    Control({{"cmd", "fault"}, {"kind", "error"}, {"code", "0x2019"}, {"op", "0x900F"}, {"count", 5}});
    ASSERT_TRUE(PumpUntil([&] { return Control({{"cmd", "status"}})["state"]["faults"] == 0; }));
    auto polls = [&] {
      return Control({{"cmd", "status"}})["state"]["operations_by_code"].value("0x900F", uint64_t{0});
    };
    const uint64_t polled = polls();
    Control({{"cmd", "fault"}, {"kind", "error"}, {"code", "0x2019"}, {"op", "0x900F"}, {"every", 3}, {"count", -1}});
    ASSERT_TRUE(PumpUntil([&] { return polls() >= polled + 6; }));  // two of them busy
    Send("doCapture");
    ASSERT_TRUE(PumpUntil([&] { return Seen("fileDownloadComplete").size() >= 1; }));
    Control({{"cmd", "clear_faults"}});
    // A burst inside the transfer.
    json burst = mid_transfer;
    burst["cmd"] = "fault";
    burst["kind"] = "error";
    burst["code"] = "0x2019";
    Control(burst);
    Send("doCapture");
    ASSERT_TRUE(PumpUntil([&] { return Seen("fileDownloadComplete").size() >= 2; }));
    EXPECT_EQ(Control({{"cmd", "status"}})["state"]["faults"], 0) << "the transfer did not meet its burst";
    json files;
    ASSERT_TRUE(e2e::WaitUntil([&] {
      files = CameraFiles();
      return NonePending(files);
    }));
    ASSERT_EQ(files.size(), 2u);
    ExpectDeliveredExactly(files);
    EXPECT_TRUE(Seen("deviceRemoved").empty());
    ExpectServing();
    ExpectFilesOnlyInTmp();  }

  e2e::Harness h_;
  std::unique_ptr<plugin_client::ChildProcess> camera_;
  std::unique_ptr<plugin_client::ChildProcess> helper_;
  std::unique_ptr<plugin_client::PluginConnection> conn_;
  std::vector<Message> seen_;
  int32_t last_id_ = 0;
};

// The camera goes away in the middle of a picture's data phase: that
// picture is not reported complete, "deviceRemoved" follows, the helper
// serves on, and once the camera is back a new session fetches the picture
// whole.
TEST_F(FaultsTest, UnplugDuringDataPhaseLosesNothing) {
  if (const char* why = e2e::Harness::kNoCameraLeavesMidTransfer) GTEST_SKIP() << why;
  StartCamera({"--model", "q7", "--size", "96K", "--block-size", "8K"});
  StartHelperAndConnect();
  StartSession();
  // The first data block breaks off half-sent and the camera leaves.
  Control({{"cmd", "fault"}, {"kind", "drop"}, {"op", "0x900D"}, {"count", 1}});
  Send("doCapture");
  ASSERT_TRUE(WaitEvent("objectWasAdded"));
  // The data block has broken off (the fault is spent) before the camera
  // leaves: unplugged earlier, the fault would break the next session.
  ASSERT_TRUE(e2e::WaitUntil([&] { return Control({{"cmd", "status"}})["state"]["faults"] == 0; }));
  const std::string announced = StringField(*Seen("objectWasAdded").front(), "file_name");
  Control({{"cmd", "unplug"}});
  ASSERT_TRUE(WaitEvent("deviceRemoved"));
  EXPECT_TRUE(Seen("fileDownloadComplete").empty());
  // Neither deleted nor acknowledged: the camera still holds it.
  EXPECT_EQ(CameraFiles()[0]["state"], "pending");
  ExpectServing();

  Control({{"cmd", "replug"}});
  ASSERT_TRUE(WaitEvent("deviceAdded"));
  seen_.clear();
  StartSession();
  // The picture the camera still holds arrives whole, under the path
  // announced for it (its partial file rewritten), then a new one.
  ASSERT_TRUE(WaitEvent("fileDownloadComplete"));
  EXPECT_EQ(StringField(*Seen("fileDownloadComplete").front(), "file_path"), announced);
  Send("doCapture");
  ASSERT_TRUE(WaitEvent("fileDownloadComplete"));
  json files = CameraFiles();
  ASSERT_EQ(files.size(), 2u);
  ExpectDeliveredExactly(files);
  ExpectServing();
  ExpectFilesOnlyInTmp();
}

// A camera that answers Device Busy for a while, counted in its
// operations: at session start (its first operations after the session
// opened: the DeviceInfo among them, so the firmware check waits for a
// real answer), in the status polls, and in the middle of a picture's
// transfer, for both retrieval protocols. The helper rides each burst out:
// "connectDevice" is answered, no "deviceRemoved", every picture announced
// once and byte for byte the camera's copy.
TEST_F(FaultsTest, BusyBurstsAreRiddenOutInStandardRetrieval) {
  RideOutBusyBursts("rx70", {{"op", "0x1009"}, {"count", 3}});  // GetObject
}

TEST_F(FaultsTest, BusyBurstsAreRiddenOutInTheExtendedTransfer) {
  RideOutBusyBursts("q7", {{"op", "0x900D"}, {"from", 2}, {"count", 3}});  // data blocks from the second on
}

// A session ended by the plug-in, or replaced by a new connect, leaves the
// camera free: the next session opens and delivers pictures.
TEST_F(FaultsTest, SessionAfterDisconnectOrReconnectWorks) {
  StartCamera({"--model", "rx70", "--size", "8K"});
  StartHelperAndConnect();
  StartSession();
  Send("disconnectDevice");  // not answered
  StartSession();
  StartSession();  // a connect while a session runs replaces it
  Send("doCapture");
  ASSERT_TRUE(WaitEvent("fileDownloadComplete"));
  ExpectDeliveredExactly(CameraFiles());
  ExpectServing();
}

// The camera falls silent, in a poll and in a download: the loss is found
// within the silence limit, the link answers once it is, and a new session
// with the camera works.
TEST_F(FaultsTest, SilentCameraIsDetectedAndTheLinkAnswersAfterwards) {
  struct Case {
    const char* op;
    bool during_download;
  };
  const Case cases[] = {{"0x900F", false}, {"0x900D", true}};
  StartCamera({"--model", "q7", "--size", "32K", "--block-size", "8K"});
  StartHelperAndConnect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    seen_.clear();
    StartSession();
    Control({{"cmd", "fault"}, {"kind", "silence"}, {"op", c.op}, {"count", 1}});
    const auto armed = std::chrono::steady_clock::now();
    if (c.during_download) {
      Send("doCapture");
      ASSERT_TRUE(WaitEvent("objectWasAdded"));
    }
    // Sent while the watch thread waits on the silent camera.
    Send("getDeviceInfo");
    const int32_t info_id = last_id_;
    ASSERT_TRUE(WaitEvent("deviceRemoved", 30000));
    const auto detected = std::chrono::steady_clock::now();
    // Within the silence limit (10 s), plus the poll period and slack for a
    // loaded machine.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(detected - armed).count(), 25);
    if (std::none_of(seen_.begin(), seen_.end(), [&](const Message& m) { return m.id == info_id; })) {
      ASSERT_TRUE(e2e::WaitForResponse(conn_.get(), info_id, &seen_));
    }
    EXPECT_TRUE(Seen("fileDownloadComplete").empty());
    ExpectServing();
  }
  // A session after the losses fetches everything the camera holds.
  seen_.clear();
  Control({{"cmd", "clear_faults"}});
  StartSession();
  ASSERT_NO_FATAL_FAILURE(CaptureAndExpectEveryFileDelivered());
  ExpectFilesOnlyInTmp();
}

// The camera falls silent for good while it stays attached: "deviceRemoved"
// goes out and nothing announces it while it says nothing. Once it answers
// again (it never left the bus, so no device change tells of it) the
// helper announces it with the "deviceAdded" of a newly plugged camera,
// and a session with it delivers a picture whole.
TEST_F(FaultsTest, SilentCameraIsAnnouncedAgainOnceItAnswers) {
  StartCamera({"--model", "q7", "--size", "32K", "--block-size", "8K"});
  StartHelperAndConnect();
  StartSession();
  seen_.clear();
  Control({{"cmd", "fault"}, {"kind", "silence"}, {"count", -1}});
  ASSERT_TRUE(WaitEvent("deviceRemoved", 30000));
  const std::string name = StringField(*Seen("deviceRemoved").front(), "device_id");
  EXPECT_FALSE(name.empty());
  ExpectServing();
  // The helper tries the camera while it is silent (each try is one more
  // command it leaves unanswered): two tries, so that the first has run
  // into the silence limit, and no announcement.
  const uint64_t before = Control({{"cmd", "status"}})["state"]["operations"].get<uint64_t>();
  ASSERT_TRUE(PumpUntil(
      [&] { return Control({{"cmd", "status"}})["state"]["operations"].get<uint64_t>() >= before + 2; }, 60000))
      << "the helper never tried the silent camera again";
  EXPECT_TRUE(Seen("deviceAdded").empty()) << "announced while it is still silent";

  Control({{"cmd", "clear_faults"}});
  // Within a probe stuck on the silence (its 10 s limit), the probe pace
  // and slack for a loaded machine.
  ASSERT_TRUE(WaitEvent("deviceAdded", 60000));
  const Message& added = *Seen("deviceAdded").front();
  EXPECT_EQ(StringField(added, "device_id"), name);
  EXPECT_EQ(StringField(added, "name"), name);
  EXPECT_EQ(NumberField(added, "serialNumber"), 999);

  seen_.clear();
  Ask("connectDevice");
  ASSERT_NO_FATAL_FAILURE(CaptureAndExpectEveryFileDelivered());
  EXPECT_EQ(Seen("deviceAdded").size(), 0u) << "announced more than once";
  ExpectServing();
  ExpectFilesOnlyInTmp();
}

// Error answers, malformed containers, short status blocks, and hostile
// file names: no crash, nothing written outside the temporary directory,
// and whatever is reported complete is whole.
TEST_F(FaultsTest, HostileCameraAnswersDoNotHarmTheHelper) {
  StartCamera({"--model", "q7", "--size", "16K", "--block-size", "4K"});
  StartHelperAndConnect();
  const json faults[] = {
      {{"kind", "error"}, {"op", "0x900B"}, {"code", "0x2019"}},
      {{"kind", "error"}, {"op", "0x900C"}, {"code", "0x2002"}},
      {{"kind", "error"}, {"op", "0x900D"}, {"code", "0x2002"}},
      {{"kind", "malformed"}, {"op", "0x900F"}, {"variant", "short_length"}},
      {{"kind", "malformed"}, {"op", "0x900F"}, {"variant", "bad_type"}},
      {{"kind", "malformed"}, {"op", "0x900F"}, {"variant", "wrong_tid"}},
      {{"kind", "malformed"}, {"op", "0x900F"}, {"variant", "huge_length"}},
      {{"kind", "malformed"}, {"op", "0x900D"}, {"variant", "truncated"}},
      {{"kind", "malformed"}, {"op", "0x900B"}, {"variant", "truncated"}},
      {{"kind", "short_status"}, {"size", 100}},
      {{"kind", "name"},
       {"names", {"../../escape.JPG", "/etc/tz_abs.JPG", "..", "a/b/c.JPG", "back\\slash.JPG", std::string(600, 'L'),
                  "", "\x01\x02ctl.JPG", "ok.JPG"}}},
  };
  int injected = 0;
  for (const json& f : faults) {
    SCOPED_TRACE(f.dump());
    seen_.clear();
    StartSession();
    // The new session first fetches what a fault before left on the
    // camera, so that this fault meets this case's picture.
    ASSERT_TRUE(PumpUntil([&] { return NonePending(CameraFiles()); }));
    json request = f;
    request["cmd"] = "fault";
    // A fault of the status poll is met by the next poll, which may come
    // before the press and end the session first: such a fault is armed
    // once the picture is made, for one poll, and the test waits until a
    // poll has met it. The others are armed before the shot.
    const bool on_poll = f.value("op", std::string()) == "0x900F" || f.value("kind", std::string()) == "short_status";
    if (!on_poll) {
      Control(request);
      ++injected;
    }
    const size_t shots = f.contains("names") ? f["names"].size() : 1;
    for (size_t i = 0; i < shots; ++i) {
      const size_t before = CameraFiles().size();
      Send("doCapture");
      Control({{"cmd", "wait"}, {"files", before + 1}, {"timeout_ms", 30000}});
    }
    if (on_poll) {
      request["count"] = 1;
      Control(request);
      ++injected;
      EXPECT_TRUE(e2e::WaitUntil([&] { return Control({{"cmd", "status"}})["state"]["faults"] == 0; }));
    }
    // Whatever happens to this picture, the helper answers and serves on.
    Ask("getCameraSettings");
    Ask("getCaptureInfo");
    ExpectServing();
    Control({{"cmd", "clear_faults"}});
  }
  // Drain what the camera still holds in one clean session, then check
  // every completed file is whole and inside the temporary directory.
  Send("disconnectDevice");  // not answered
  seen_.clear();
  StartSession();
  json files;
  ASSERT_TRUE(e2e::WaitUntil([&] {
    files = CameraFiles();
    return NonePending(files);
  }));
  ExpectServing();
  ExpectFilesOnlyInTmp();
  for (const std::string& path : FilesUnder(h_.tmp_dir())) {
    EXPECT_EQ(std::filesystem::path(path).parent_path().string(), h_.tmp_dir()) << path;
  }
  // Every completion reported in this session names a whole file.
  std::map<std::string, std::string> by_sha;
  for (const json& cf : files) by_sha[cf["sha256"].get<std::string>()] = cf["name"].get<std::string>();
  for (const Message* m : Seen("fileDownloadComplete")) {
    std::string bytes = ReadPicture(StringField(*m, "file_path"));
    EXPECT_EQ(by_sha.count(camera_sim::Sha256Hex(bytes)), 1u) << StringField(*m, "file_path");
  }
  EXPECT_EQ(injected, static_cast<int>(sizeof(faults) / sizeof(faults[0])));
}

// The plug-in goes away while events wait to be read, and while a
// download runs: the helper ends with status 1 and leaves no socket file.
TEST_F(FaultsTest, PluginLeavingMidStreamEndsTheHelperCleanly) {
  struct Case {
    const char* name;
    const char* size;
  };
  const Case cases[] = {{"events queued", "8K"}, {"download running", "8M"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartCamera({"--model", "q7", "--size", c.size, "--block-size", "64K"});
    StartHelperAndConnect();
    StartSession();
    Control({{"cmd", "shutter"}, {"count", 8}});
    // Events: wait until the camera has handed over pictures nobody reads.
    // Download: leave as soon as the first one starts.
    if (std::string(c.size) == "8K") {
      ASSERT_TRUE(e2e::WaitUntil([&] {
        json files = CameraFiles();
        return std::count_if(files.begin(), files.end(), [](const json& f) { return f["state"] != "pending"; }) >= 3;
      }));
    } else {
      ASSERT_TRUE(WaitEvent("objectWasAdded"));
    }
    conn_.reset();
    plugin_client::ExitStatus status = e2e::WaitForExit(helper_.get());
    EXPECT_TRUE(status.exited) << status.ToString();
    EXPECT_EQ(status.code, 1);
    EXPECT_TRUE(h_.LinkNamesReleased());
    // Only the device bus and the (unlocked, empty) lock file remain.
    for (const auto& entry : std::filesystem::directory_iterator(h_.runtime_dir())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "ptp-devices" || name == "tether_zelvan-plugin.lock") << "left behind: " << entry.path();
    }
    ExpectFilesOnlyInTmp();
    helper_.reset();
    camera_->Kill(SIGTERM);
    plugin_client::ExitStatus cam_status;
    camera_->WaitForExit(e2e::kWaitMs, &cam_status);
    camera_.reset();
    seen_.clear();
  }
}

// 300 pictures in a row: singles, RAW+JPEG pairs and held continuous
// bursts. Every file is announced once and completed once, with
// consecutive capture numbers, and is byte-identical to the camera's. The
// plug-in's side reads the helper's messages all the while, as a plug-in
// must.
TEST_F(FaultsTest, BurstOfThreeHundredPicturesArrivesWhole) {
  constexpr size_t kPictures = 300;
  constexpr int kLongWaitMs = 100000;
  StartCamera({"--model", "q7", "--size", "6K", "--block-size", "4K", "--burst-interval-ms", "60"});
  StartHelperAndConnect();
  StartSession();
  auto state = [&] { return Control({{"cmd", "status"}})["state"]; };
  auto made = [&] { return state()["files_made"].get<size_t>(); };
  size_t round = 0;
  size_t files = 0;
  while ((files = made()) < kPictures) {
    SCOPED_TRACE("round " + std::to_string(round) + " at " + std::to_string(files) + " pictures");
    const size_t left = kPictures - files;
    switch (round++ % 3) {
      case 0: {  // singles from the camera's own button
        SetAndLetTheHelperSee({{"raw_jpeg", false}, {"drive_mode", 0}});
        const size_t count = std::min<size_t>(left, 50);
        Control({{"cmd", "shutter"}, {"count", count}});
        ASSERT_TRUE(PumpUntil([&] { return made() >= files + count; }, kLongWaitMs));
        break;
      }
      case 1: {  // RAW+JPEG pairs, released by the plug-in
        SetAndLetTheHelperSee({{"raw_jpeg", true}, {"drive_mode", 0}});
        for (size_t i = 0; i < 25 && left >= 2 * (i + 1); ++i) {
          Send("doCapture");
          ASSERT_TRUE(PumpUntil([&] { return made() >= files + 2 * (i + 1); }, kLongWaitMs)) << "pair " << i;
        }
        break;
      }
      default: {  // a held continuous burst: press, hold, release
        if (left < 20) break;
        SetAndLetTheHelperSee({{"raw_jpeg", false}, {"drive_mode", 4}});
        Send("doCapture");  // the press
        ASSERT_TRUE(PumpUntil([&] { return state()["held"] == "continuous"; })) << "the camera never held the shutter";
        const size_t frames = std::min<size_t>(left - 10, 50);
        ASSERT_TRUE(PumpUntil([&] { return made() >= files + frames; }, kLongWaitMs));
        Send("doCapture");  // the release
        ASSERT_TRUE(PumpUntil([&] { return state()["held"] == "none"; }));
        break;
      }
    }
    // Let the helper catch up before the next round so the camera's buffer
    // stays small.
    ASSERT_TRUE(PumpUntil(
        [&] {
          json st = state();
          return st["done"].get<size_t>() >= st["files_made"].get<size_t>();
        },
        kLongWaitMs));
  }
  json camera_files = CameraFiles();
  ASSERT_GE(camera_files.size(), kPictures);
  ASSERT_TRUE(PumpUntil([&] { return Seen("fileDownloadComplete").size() >= camera_files.size(); }, kLongWaitMs))
      << Seen("fileDownloadComplete").size() << " of " << camera_files.size();
  ExpectDeliveredExactly(camera_files);
  ExpectServing();
  ExpectFilesOnlyInTmp();
  std::cout << "pictures moved and verified: " << camera_files.size() << "\n";
}

}  // namespace
