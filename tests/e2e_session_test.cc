// Whole-process tests of a tethering session: the real helper, a camera
// stand-in on the device bus, the plug-in's link. Pictures taken on
// "doCapture" (and on the camera's own button) are announced, downloaded
// and compared byte for byte with the copy the camera kept; settings,
// held releases, loss and arrival of cameras, and file naming rules.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e_camera_harness.h"

namespace {

using nlohmann::json;

struct Protocol {
  const char* model;
  const char* description;
  bool extended;
};

void PrintTo(const Protocol& p, std::ostream* os) { *os << p.model; }

const Protocol kStandard = {"rx70", "ZELVAN RX70", false};
const Protocol kExtended = {"q7", "ZELVAN Q-7", true};

// The name after the last separator of the helper's paths.
std::string Basename(const std::string& path) {
  return path.substr(path.find_last_of(e2e::Harness::kPathSeparators) + 1);
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world_.ok()); }
  void TearDown() override {
    if (HasFailure()) std::cerr << world_.Diagnostics() << std::endl;
    if (cam_ != nullptr && !HasFailure()) world_.Shutdown();
  }

  // Starts a camera of `p` and the helper, lists and connects.
  e2e::CameraProcess* Connect(const Protocol& p, e2e::CameraOptions o = e2e::CameraOptions()) {
    o.model = p.model;
    cam_ = world_.StartCamera(o);
    if (cam_ == nullptr || !world_.StartHelper()) return nullptr;
    EXPECT_EQ(world_.Request(next_id_++, "listDevices")["devices"][0][1]["name"], p.description);
    json r = world_.Request(next_id_++, "connectDevice");
    EXPECT_EQ(r, json({{"camera_name", p.description}}));
    return r.is_null() ? nullptr : cam_;
  }

  // The directory the helper writes pictures to, as it spells paths.
  std::string TmpPrefix() { return world_.harness().picture_prefix(); }

  // Waits for the next picture: "objectWasAdded" then "fileDownloadComplete"
  // with the same capture number and path. Returns the announcement.
  json NextPicture() {
    json added = world_.WaitEvent("objectWasAdded");
    if (added.is_null()) return added;
    json done = world_.WaitEvent("fileDownloadComplete");
    EXPECT_EQ(done["capture_id"], added["capture_id"]);
    EXPECT_EQ(done["file_path"], added["file_name"]);
    return added;
  }

  // The camera's record of the file named `name` (its latest one).
  json CameraFile(const std::string& name) {
    json found;
    for (const json& f : cam_->Files()) {
      if (f["name"] == name) found = f;
    }
    EXPECT_FALSE(found.is_null()) << "the camera made no file " << name;
    return found;
  }

  // The downloaded file at `path` holds exactly the camera file `name`.
  void ExpectSameBytes(const std::string& path, const std::string& camera_name) {
    json f = CameraFile(camera_name);
    if (f.is_null()) return;
    std::string got = e2e::ReadFile(world_.harness().HostPath(path));
    std::string sent = e2e::ReadFile(f["saved_copy"].get<std::string>());
    EXPECT_EQ(got.size(), f["size"].get<uint64_t>()) << path;
    EXPECT_TRUE(got == sent) << path << " differs from what the camera sent (" << got.size() << " vs "
                             << sent.size() << " bytes)";
  }

  e2e::CameraWorld world_;
  e2e::CameraProcess* cam_ = nullptr;
  int32_t next_id_ = 1;
};

class PictureTest : public SessionTest, public ::testing::WithParamInterface<Protocol> {};

TEST_P(PictureTest, PicturesAreAnnouncedThenDownloadedWhole) {
  e2e::CameraOptions o;
  o.size = "1200K";
  o.block_size = "256K";
  ASSERT_NE(Connect(GetParam(), o), nullptr);
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
    json added = NextPicture();
    ASSERT_FALSE(added.is_null());
    char name[32];
    snprintf(name, sizeof name, "ZLV_%04d.JPG", n);
    EXPECT_EQ(added["capture_id"], n);
    EXPECT_EQ(added["has_sidecar"], 0);
    EXPECT_EQ(added["file_name"], TmpPrefix() + name);
    // The standard retrieval knows the size up front; the extended one
    // announces the file when the camera opens it.
    EXPECT_EQ(added["file_size"], GetParam().extended ? 0 : 1200 * 1024);
    ExpectSameBytes(added["file_name"], name);
  }
  // The helper takes each picture off the camera's list.
  EXPECT_TRUE(cam_->WaitForFiles(2, 2));

  json info = world_.Request(next_id_++, "getCaptureInfo");
  EXPECT_EQ(info["capture_id"], 2);
  EXPECT_EQ(info["szFileName"], TmpPrefix() + "ZLV_0002.JPG");
  EXPECT_EQ(info["size"], 1200 * 1024);
}

TEST_P(PictureTest, RawPlusJpegArrivesAsTwoAnnouncedFiles) {
  e2e::CameraOptions o;
  o.raw_jpeg = true;
  o.size = "300K";
  o.raw_size = "900K";
  ASSERT_NE(Connect(GetParam(), o), nullptr);
  ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
  json first = NextPicture();
  json second = NextPicture();
  ASSERT_FALSE(first.is_null());
  ASSERT_FALSE(second.is_null());
  EXPECT_EQ(first["capture_id"], 1);
  EXPECT_EQ(second["capture_id"], 2);
  EXPECT_EQ(first["has_sidecar"], 1);
  EXPECT_EQ(second["has_sidecar"], 1);
  std::set<std::string> names = {Basename(first["file_name"]), Basename(second["file_name"])};
  EXPECT_EQ(names, (std::set<std::string>{"ZLV_0001.JPG", "ZLV_0001.ZRW"}));
  for (const json& a : {first, second}) ExpectSameBytes(a["file_name"], Basename(a["file_name"]));
  // A JPEG-only shot afterwards has no sidecar.
  ASSERT_TRUE(cam_->Set({{"format_a", 1}, {"format_b", 1}}));
  // The helper judges the format on the status as last polled: let a
  // whole settings period pass so that a poll after the change is the
  // latest (the first event may come from a poll before it).
  ASSERT_FALSE(world_.WaitEvent("cameraSettingsChanged").is_null());
  ASSERT_FALSE(world_.WaitEvent("cameraSettingsChanged").is_null());
  ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
  json third = NextPicture();
  EXPECT_EQ(third["capture_id"], 3);
  EXPECT_EQ(third["has_sidecar"], 0);
}

TEST_P(PictureTest, PicturesFromTheCamerasOwnButtonAreDownloaded) {
  e2e::CameraOptions o;
  o.size = "200K";
  ASSERT_NE(Connect(GetParam(), o), nullptr);
  ASSERT_TRUE(cam_->PressShutter(3));
  for (int n = 1; n <= 3; ++n) {
    json added = NextPicture();
    ASSERT_FALSE(added.is_null());
    EXPECT_EQ(added["capture_id"], n);
    ExpectSameBytes(added["file_name"], Basename(added["file_name"]));
  }
  EXPECT_TRUE(cam_->WaitForFiles(3, 3));
}

TEST_P(PictureTest, SameNameTwiceInARowGetsTheDuplicateMark) {
  e2e::CameraOptions o;
  o.size = "150K";
  ASSERT_NE(Connect(GetParam(), o), nullptr);
  ASSERT_TRUE(cam_->Fault({{"kind", "name"}, {"names", {"DUP_0001.JPG", "DUP_0001.JPG", "DUP_0001.JPG"}}}));
  std::vector<std::string> paths;
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
    json added = NextPicture();
    ASSERT_FALSE(added.is_null());
    paths.push_back(added["file_name"]);
    // Each file is complete when announced done.
    EXPECT_EQ(e2e::ReadFile(world_.harness().HostPath(paths.back())).size(), 150u * 1024) << paths.back();
  }
  // A name taken by a picture saved before gets the next free "(n)": the
  // third never replaces the first.
  EXPECT_EQ(paths, (std::vector<std::string>{TmpPrefix() + "DUP_0001.JPG", TmpPrefix() + "DUP_0001(1).JPG",
                                             TmpPrefix() + "DUP_0001(2).JPG"}));
  for (const std::string& path : paths) {
    EXPECT_EQ(e2e::ReadFile(world_.harness().HostPath(path)).size(), 150u * 1024) << path << " still whole";
  }
}

TEST_P(PictureTest, HostileNamesStayInsideTheTemporaryDirectory) {
  e2e::CameraOptions o;
  o.size = "120K";
  ASSERT_NE(Connect(GetParam(), o), nullptr);
  const std::vector<std::string> hostile = {"../../evil.JPG", "sub/dir.JPG", "back\\slash.JPG",
                                            std::string("ctl\x01\x1f.JPG"), ".."};
  ASSERT_TRUE(cam_->Fault({{"kind", "name"}, {"names", hostile}}));
  const std::string tmp = world_.harness().tmp_dir();
  std::set<std::string> seen;
  for (size_t n = 0; n < hostile.size(); ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
    json added = NextPicture();
    ASSERT_FALSE(added.is_null());
    const std::string path = added["file_name"];
    ASSERT_EQ(path.rfind(TmpPrefix(), 0), 0u) << path;
    const std::string base = path.substr(TmpPrefix().size());
    EXPECT_EQ(base.find_first_of(e2e::Harness::kPathSeparators), std::string::npos) << path;
    EXPECT_NE(base, "..");
    EXPECT_NE(base, ".");
    EXPECT_TRUE(std::none_of(base.begin(), base.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        << path;
    struct stat st;
    ASSERT_EQ(lstat(world_.harness().HostPath(path).c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(st.st_size, 120 * 1024) << path;
    seen.insert(base);
  }
  EXPECT_EQ(seen.size(), hostile.size());
  // Nothing landed next to the temporary directory or above it.
  const std::string root = tmp.substr(0, tmp.rfind('/'));
  EXPECT_FALSE(e2e::PathExists(root + "/evil.JPG"));
  EXPECT_FALSE(e2e::PathExists(root.substr(0, root.rfind('/')) + "/evil.JPG"));
  EXPECT_FALSE(e2e::PathExists(tmp + "/sub"));
}

TEST_P(PictureTest, ContinuousReleaseIsHeldUntilTheNextCapture) {
  e2e::CameraOptions o;
  o.size = "100K";
  o.extra_args = {"--drive-mode", "4", "--burst-interval-ms", "300"};
  ASSERT_NE(Connect(GetParam(), o), nullptr);
  // Let the helper read the drive mode from a status first.
  ASSERT_FALSE(world_.WaitEvent("cameraSettingsChanged").is_null());
  ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
  // The camera keeps shooting while the release is held.
  ASSERT_FALSE(NextPicture().is_null());
  ASSERT_FALSE(NextPicture().is_null());
  EXPECT_EQ(cam_->State()["held"], "continuous");
  ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
  ASSERT_TRUE(cam_->WaitForCameraEventNamed("capture_terminate"));
  EXPECT_TRUE(e2e::WaitUntil([&]() { return cam_->State()["held"] == "none"; }));
  // Every shot of the burst arrives, each exactly once.
  const int shots = cam_->State()["files_made"];
  EXPECT_GE(shots, 2);
  EXPECT_TRUE(cam_->WaitForFiles(shots, shots));
  while (static_cast<int>(world_.EventsNamed("fileDownloadComplete").size()) < shots) {
    ASSERT_FALSE(NextPicture().is_null());
  }
  std::set<std::string> paths;
  for (const json& d : world_.EventsNamed("fileDownloadComplete")) paths.insert(d["file_path"]);
  EXPECT_EQ(static_cast<int>(paths.size()), shots);
  for (const std::string& p : paths) ExpectSameBytes(p, Basename(p));
}

TEST_P(PictureTest, BulbReleaseIsHeldUntilTheNextCapture) {
  e2e::CameraOptions o;
  o.size = "100K";
  o.extra_args = {"--exposure-mode", "12"};
  ASSERT_NE(Connect(GetParam(), o), nullptr);
  json settings = world_.WaitEvent("cameraSettingsChanged");
  EXPECT_EQ(settings["shutter"], "Bulb");
  ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
  EXPECT_TRUE(e2e::WaitUntil([&]() { return cam_->State()["held"] == "bulb"; }));
  EXPECT_EQ(cam_->State()["files_made"], 0);
  ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
  json added = NextPicture();
  ASSERT_FALSE(added.is_null());
  EXPECT_EQ(added["capture_id"], 1);
  EXPECT_EQ(cam_->State()["held"], "none");
  ExpectSameBytes(added["file_name"], Basename(added["file_name"]));
}

INSTANTIATE_TEST_SUITE_P(Protocols, PictureTest, ::testing::Values(kStandard, kExtended),
                         [](const ::testing::TestParamInfo<Protocol>& i) {
                           return std::string(i.param.extended ? "Extended" : "Standard");
                         });

TEST_F(SessionTest, ScrambledBlockOrderIsWrittenInPlace) {
  e2e::CameraOptions o;
  o.size = "1500K";
  o.block_size = "64K";
  o.scramble = true;
  o.raw_jpeg = true;
  o.raw_size = "700K";
  ASSERT_NE(Connect(kExtended, o), nullptr);
  ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
  for (int n = 0; n < 2; ++n) {
    json added = NextPicture();
    ASSERT_FALSE(added.is_null());
    ExpectSameBytes(added["file_name"], Basename(added["file_name"]));
  }
}

TEST_F(SessionTest, SettingsArriveAboutEveryTwoSecondsWithTheCamerasValues) {
  ASSERT_NE(Connect(kStandard), nullptr);
  EXPECT_EQ(world_.WaitEvent("cameraSettingsChanged"),
            json({{"aperture", 5.6}, {"isoSpeed", 200}, {"shutter", "1/125"}, {"whiteBalance", "AWB"}}));

  struct Change {
    json set;
    json expect;
  };
  const Change changes[] = {
      {{{"iso", 800}, {"shutter", "1/250"}, {"aperture", 80}, {"white_balance", 7}},
       {{"aperture", 8.0}, {"isoSpeed", 800}, {"shutter", "1/250"}, {"whiteBalance", "Tungsten"}}},
      {{{"shutter", "1/4"}, {"white_balance", 8}}, {{"aperture", 8.0}, {"isoSpeed", 800}, {"shutter", "1/4"}, {"whiteBalance", "Flasd"}}},
      {{{"shutter", "1/3"}, {"white_balance", 18}}, {{"aperture", 8.0}, {"isoSpeed", 800}, {"shutter", "0.3"}, {"whiteBalance", "Auto"}}},
      {{{"shutter", "30"}, {"iso", 6400}, {"aperture", 160}},
       {{"aperture", 16.0}, {"isoSpeed", 6400}, {"shutter", "30.0"}, {"whiteBalance", "Auto"}}},
      {{{"exposure_mode", 20}}, {{"aperture", 16.0}, {"isoSpeed", 6400}, {"shutter", "Bulb"}, {"whiteBalance", "Auto"}}},
      // With the bulb timer set the exposure time is shown again.
      {{{"bulb_timer", 30}}, {{"aperture", 16.0}, {"isoSpeed", 6400}, {"shutter", "30.0"}, {"whiteBalance", "Auto"}}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.set.dump());
    ASSERT_TRUE(cam_->Set(c.set));
    // The next event may still carry the values of a status read before the
    // change; the one after it cannot.
    json settings;
    for (int i = 0; i < 2 && settings != c.expect; ++i) settings = world_.WaitEvent("cameraSettingsChanged");
    EXPECT_EQ(settings, c.expect);
    // getCameraSettings answers with the values of the last event.
    EXPECT_EQ(world_.Request(next_id_++, "getCameraSettings"), settings);
  }
}

TEST_F(SessionTest, UnpluggedCameraIsReportedRemovedAndCanComeBack) {
  ASSERT_NE(Connect(kExtended), nullptr);
  ASSERT_TRUE(cam_->Unplug());
  EXPECT_EQ(world_.WaitEvent("deviceRemoved"), json({{"device_id", "ZELVAN Q-7"}}));
  // The session is over: plugging the camera in again announces it.
  ASSERT_TRUE(cam_->Replug());
  EXPECT_EQ(world_.WaitEvent("deviceAdded"),
            json({{"device_id", "ZELVAN Q-7"}, {"name", "ZELVAN Q-7"}, {"serialNumber", 999}}));
  // And a new session works, the capture numbers going on.
  EXPECT_EQ(world_.Request(next_id_++, "connectDevice"), json({{"camera_name", "ZELVAN Q-7"}}));
  ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
  json added = NextPicture();
  EXPECT_EQ(added["capture_id"], 1);
}

TEST_F(SessionTest, CameraThatStopsAnsweringIsReportedRemoved) {
  ASSERT_NE(Connect(kStandard), nullptr);
  ASSERT_FALSE(world_.WaitEvent("cameraSettingsChanged").is_null());
  // The camera stays on the bus but never answers again: the helper gives
  // up on the poll after its silence limit (10 s).
  ASSERT_TRUE(cam_->Fault({{"kind", "silence"}, {"count", -1}}));
  EXPECT_EQ(world_.WaitEvent("deviceRemoved", 90000), json({{"device_id", "ZELVAN RX70"}}));
  ASSERT_TRUE(cam_->ClearFaults());
  // The link still serves.
  EXPECT_EQ(world_.Request(next_id_++, "getDeviceInfo"), json({{"camera_name", "ZELVAN RX70"}}));
}

TEST_F(SessionTest, KilledCameraIsReportedRemoved) {
  ASSERT_NE(Connect(kExtended), nullptr);
  cam_->Kill();
  EXPECT_EQ(world_.WaitEvent("deviceRemoved", 60000), json({{"device_id", "ZELVAN Q-7"}}));
  EXPECT_EQ(world_.Request(next_id_++, "getDeviceInfo"), json({{"camera_name", "ZELVAN Q-7"}}));
}

TEST_F(SessionTest, CameraPluggedInWithoutSessionIsAnnounced) {
  ASSERT_TRUE(world_.StartHelper());
  e2e::CameraOptions o;
  o.model = "q7m2";
  cam_ = world_.StartCamera(o);
  ASSERT_NE(cam_, nullptr);
  EXPECT_EQ(world_.WaitEvent("deviceAdded"),
            json({{"device_id", "ZELVAN Q-7 Mark II"}, {"name", "ZELVAN Q-7 Mark II"}, {"serialNumber", 999}}));
  EXPECT_EQ(world_.Request(next_id_++, "getDeviceInfo"), json({{"camera_name", "ZELVAN Q-7 Mark II"}}));
  // Unplugged without a session: nothing is sent.
  ASSERT_TRUE(cam_->Unplug());
  const size_t before = world_.messages().size();
  EXPECT_TRUE(world_.ExpectNoAnswerTo(0, next_id_++));
  for (size_t i = before; i < world_.messages().size(); ++i) {
    EXPECT_NE(world_.messages()[i]["type"], "deviceRemoved") << world_.messages()[i].dump();
  }
}

TEST_F(SessionTest, SecondCameraPluggedInIsNotAnnounced) {
  ASSERT_TRUE(world_.StartHelper());
  cam_ = world_.StartCamera();
  ASSERT_NE(cam_, nullptr);
  ASSERT_FALSE(world_.WaitEvent("deviceAdded").is_null());
  const size_t firstCameraScans = cam_->EventsNamed("disconnection").size();
  e2e::CameraOptions o;
  o.model = "rx70";
  e2e::CameraProcess* second = world_.StartCamera(o);
  ASSERT_NE(second, nullptr);
  // The main thread rescans on the bus change: it reads the description of
  // each camera (a connection that ends on each) and then decides. Once
  // both have been read, the decision is made at once; a marker request
  // answered after that shows no "deviceAdded" was queued for two cameras.
  ASSERT_TRUE(second->WaitForCameraEventNamed("disconnection"));
  ASSERT_TRUE(e2e::WaitUntil([&] { return cam_->EventsNamed("disconnection").size() > firstCameraScans; }));
  const size_t before = world_.messages().size();
  EXPECT_TRUE(world_.ExpectNoAnswerTo(0, next_id_++));
  for (size_t i = before; i < world_.messages().size(); ++i) {
    EXPECT_NE(world_.messages()[i]["type"], "deviceAdded") << world_.messages()[i].dump();
  }
  EXPECT_EQ(world_.EventsNamed("deviceAdded").size(), 1u);
}

}  // namespace
