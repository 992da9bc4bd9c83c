// Whole-process tests of tz_probe against camera stand-ins on the device
// bus of a private runtime directory: the verdict for each kind of device,
// one shot taken off the camera, the refusal of a camera the helper has in
// a session, and the end of the probe's session on an interrupt. The probe
// writes its report as JSON (--json), which every case reads. The same
// scenarios drive the Windows probe under Wine (e2e_probe_test_wine), which
// sees the cameras through the portable-device stand-in as the helper does.
#include <signal.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e_camera_harness.h"
#include "tools/camera_sim/sim_camera.h"

namespace {

using nlohmann::json;

// One run of the probe: its exit status, report and standard output.
struct ProbeRun {
  plugin_client::ExitStatus status;
  json report;
  std::string text;
};

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world_.ok()); }
  void TearDown() override {
    if (HasFailure()) Diagnose(world_);
  }

  // Where the probe's outputs go in `world`.
  static std::string Out(e2e::CameraWorld& world, const std::string& suffix) {
    return world.harness().runtime_dir() + "/../probe" + suffix;
  }
  static void Diagnose(e2e::CameraWorld& world) {
    std::cerr << world.Diagnostics() << "\nprobe output:\n"
              << ReadAll(Out(world, ".txt")) << ReadAll(Out(world, ".log")) << std::endl;
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Starts the probe with `args` and --json in this world.
  static std::unique_ptr<plugin_client::ChildProcess> StartProbe(e2e::CameraWorld& world,
                                                                 std::vector<std::string> args) {
    args.push_back("--json");
    args.push_back(e2e::Harness::ProgramPath(Out(world, ".json")));
    std::remove(Out(world, ".json").c_str());
    std::remove(Out(world, ".txt").c_str());
    return world.harness().StartProgram(TZ_PROBE_BINARY, args, Out(world, ".txt"), Out(world, ".log"));
  }

  // Waits for the probe to end and reads its report.
  static ProbeRun Finish(e2e::CameraWorld& world, plugin_client::ChildProcess* probe) {
    ProbeRun run;
    if (probe == nullptr) return run;
    EXPECT_TRUE(probe->WaitForExit(60000, &run.status)) << "the probe did not end";
    run.report = json::parse(ReadAll(Out(world, ".json")), nullptr, false);
    EXPECT_FALSE(run.report.is_discarded()) << "--json wrote no JSON:\n" << ReadAll(Out(world, ".json"));
    run.text = ReadAll(Out(world, ".txt"));
    return run;
  }

  static ProbeRun RunProbe(e2e::CameraWorld& world, const std::vector<std::string>& args) {
    return Finish(world, StartProbe(world, args).get());
  }

  // The camera's vendor-mode switches, in order (true: on).
  static std::vector<bool> VendorModes(const e2e::CameraProcess* cam) {
    std::vector<bool> modes;
    for (const json& e : cam->EventsNamed("vendor_mode")) modes.push_back(e.value("start", false));
    return modes;
  }

  e2e::CameraWorld world_;
};

struct VerdictCase {
  const char* name;
  e2e::CameraOptions camera;
  const char* listed;          // the verdict of the list
  const char* opened;          // the verdict once opened, null: not opened
  const char* reason_part;     // a part of the deciding reason
  bool ready;
};

e2e::CameraOptions Camera(const char* model, const char* firmware = "", bool mass_storage = false,
                          const char* id = "") {
  e2e::CameraOptions o;
  o.model = model;
  o.id = id;
  o.firmware = firmware;
  o.mass_storage = mass_storage;
  o.save_copies = false;
  return o;
}

TEST_F(ProbeTest, EachKindOfDeviceGetsItsVerdict) {
  const VerdictCase cases[] = {
      {"rx70", Camera("rx70"), "supported", "supported", "above 1.2", true},
      {"q7", Camera("q7"), "supported", "supported", "1.1 or later", true},
      {"qs", Camera("qs"), "supported", "supported", "needs any", true},
      {"q7m2", Camera("q7m2"), "supported", "supported", "needs any", true},
      {"mass storage", Camera("q7", "", true), "USB mode not PTP (mass storage)", nullptr, "mass-storage", false},
      {"firmware too old", Camera("rx70", "1.20"), "supported", "firmware too old", "\"1.20\"; needs above 1.2",
       false},
      {"foreign device", Camera("ACME PhotoBox 9", "", false, "usb-sim-foreign"), "not a supported camera", nullptr,
       "\"ZELVAN RX70\" differs at byte 0", false},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::CameraWorld world;
    ASSERT_TRUE(world.ok());
    e2e::CameraProcess* cam = world.StartCamera(c.camera);
    ASSERT_NE(cam, nullptr);
    const ProbeRun run = RunProbe(world, {"--device", "1"});
    EXPECT_EQ(run.status.ToString(), c.ready ? "exit 0" : "exit 1");
    ASSERT_EQ(run.report["devices"].size(), 1u) << run.report.dump(2);
    const json& listed = run.report["devices"][0];
    EXPECT_EQ(listed["id"], cam->id());
    EXPECT_EQ(listed["verdict"], c.listed);
    EXPECT_EQ(run.report["ready"], c.ready);
    EXPECT_NE(run.text.find(c.listed), std::string::npos) << run.text;
    const json& device = run.report["device"];
    if (c.opened == nullptr) {
      EXPECT_NE(listed["reason"].get<std::string>().find(c.reason_part), std::string::npos) << listed.dump();
      EXPECT_FALSE(device.contains("open")) << device.dump(2);
      EXPECT_TRUE(VendorModes(cam).empty());
    } else {
      EXPECT_EQ(device["verdict"]["verdict"], c.opened) << device.dump(2);
      EXPECT_NE(device["verdict"]["reason"].get<std::string>().find(c.reason_part), std::string::npos)
          << device.dump(2);
      EXPECT_EQ(device["device_info"]["model"], cam->EventsNamed("attached").at(0)["description"]);
      if (c.ready) {
        for (const json& op : device["device_info"]["operations_needed"]) EXPECT_TRUE(op["present"]) << op.dump();
        const std::string protocol = device["transfer_protocol"];
        EXPECT_EQ(protocol.rfind(std::string(c.name) == "rx70" ? "standard" : "extended", 0), 0u) << protocol;
        EXPECT_TRUE(device["status"]["whole"]) << device.dump(2);
        // Switched to tethering and back.
        EXPECT_EQ(VendorModes(cam), (std::vector<bool>{true, false}));
      } else {
        // Refused on its firmware before it was switched to tethering.
        EXPECT_TRUE(VendorModes(cam).empty());
      }
    }
    EXPECT_FALSE(cam->State().value("vendor_mode", true));
    if (HasFailure()) Diagnose(world);
  }
}

TEST_F(ProbeTest, ShootStoresThePictureWholeThenTakesItOffTheCamera) {
  for (const char* model : {"rx70", "q7"}) {
    SCOPED_TRACE(model);
    e2e::CameraWorld world;
    ASSERT_TRUE(world.ok());
    e2e::CameraOptions o = Camera(model);
    o.save_copies = true;
    o.size = "300K";
    e2e::CameraProcess* cam = world.StartCamera(o);
    ASSERT_NE(cam, nullptr);
    const ProbeRun run = RunProbe(world, {"--shoot", e2e::Harness::ProgramPath(world.harness().tmp_dir()), "--trace"});
    EXPECT_EQ(run.status.ToString(), "exit 0") << run.text;
    const json& shot = run.report["shot"];
    ASSERT_TRUE(shot.contains("file")) << run.report.dump(2);
    const std::string bytes = ReadAll(world.harness().HostPath(shot["file"].get<std::string>()));
    const json files = cam->Files();
    ASSERT_EQ(files.size(), 1u) << files.dump();
    EXPECT_EQ(camera_sim::Sha256Hex(bytes), files[0]["sha256"]);
    EXPECT_EQ(shot["bytes"], bytes.size());
    EXPECT_TRUE(shot["shutter_to_object_ms"].is_number());
    EXPECT_EQ(shot["taken_off_camera"], std::string(model) == "rx70" ? "acknowledged" : "deleted");
    EXPECT_TRUE(cam->WaitForFiles(1, 1));
    EXPECT_EQ(VendorModes(cam), (std::vector<bool>{true, false}));
    // The trace names each transaction with its response.
    bool traced_release = false;
    for (const json& t : run.report["trace"]) {
      traced_release = traced_release || (t["operation"] == "InitiateZelvanCapture" && t["response"] == "0x2001");
    }
    EXPECT_TRUE(traced_release) << run.report["trace"].dump(2);
    if (HasFailure()) Diagnose(world);
  }
}

TEST_F(ProbeTest, RefusesACameraTheHelperHasInASession) {
  e2e::CameraProcess* cam = world_.StartCamera(Camera("q7"));
  ASSERT_NE(cam, nullptr);
  ASSERT_TRUE(world_.StartHelper());
  world_.Request(1, "listDevices");
  ASSERT_EQ(world_.Request(2, "connectDevice"), json({{"camera_name", "ZELVAN Q-7"}}));
  // The helper's scan logged the camera with its verdict.
  EXPECT_GE(world_.CountInHelperLog("scan: device " + cam->id() + ": " + e2e::Harness::ScannedNames("ZELVAN Q-7") +
                                    ", description \"ZELVAN Q-7\": supported (Zelvan Q-7 in PTP mode"),
            1);
  const ProbeRun run = RunProbe(world_, {"--device", "1"});
  EXPECT_EQ(run.status.ToString(), "exit 1");
  EXPECT_TRUE(run.report["device"].value("refused", false)) << run.report.dump(2);
  EXPECT_NE(run.text.find("tethering session of the helper"), std::string::npos) << run.text;
  // The helper's session goes on: switched on once, never off.
  EXPECT_EQ(VendorModes(cam), std::vector<bool>{true});
  EXPECT_EQ(world_.Request(3, "getDeviceInfo"), json({{"camera_name", "ZELVAN Q-7"}}));
  world_.Shutdown();
}

TEST_F(ProbeTest, InterruptEndsTheProbesSession) {
  if (const char* why = e2e::Harness::kNoConsoleInterrupt) GTEST_SKIP() << why;
  e2e::CameraProcess* cam = world_.StartCamera(Camera("q7"));
  ASSERT_NE(cam, nullptr);
  // The session's status poll answers late, so that the interrupt comes
  // while the camera is in tethering mode.
  ASSERT_TRUE(cam->Fault({{"kind", "delay"}, {"op", "0x900F"}, {"ms", 3000}}));
  auto probe = StartProbe(world_, {"--device", "1"});
  ASSERT_NE(probe, nullptr);
  ASSERT_TRUE(cam->WaitForCameraEvent([](const json& e) { return e.value("event", "") == "vendor_mode"; }));
  probe->Kill(SIGINT);
  const ProbeRun run = Finish(world_, probe.get());
  EXPECT_EQ(run.status.ToString(), "exit 130");
  EXPECT_TRUE(run.report.value("interrupted", false));
  EXPECT_EQ(VendorModes(cam), (std::vector<bool>{true, false}));
  EXPECT_FALSE(cam->State().value("vendor_mode", true));
}

}  // namespace
