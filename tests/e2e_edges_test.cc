// Whole-process tests of the edges of a tethering session: names at the
// file system's limit, names taken by a link, data phases cut short, the
// device bus directory taken away and brought back, how often a scan
// connects to a camera, the plug-in going away during a session, and the
// diagnostic log. The real helper, camera stand-ins on the device bus, the
// plug-in's link.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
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
  uint16_t data_op;  // the operation that carries picture bytes
};

void PrintTo(const Protocol& p, std::ostream* os) { *os << p.model; }

const Protocol kStandard = {"rx70", "ZELVAN RX70", 0x1009};
const Protocol kExtended = {"q7", "ZELVAN Q-7", 0x900D};

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The name after the last separator of the helper's paths.
std::string Basename(const std::string& path) {
  return path.substr(path.find_last_of(e2e::Harness::kPathSeparators) + 1);
}

class EdgesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world_.ok()); }
  void TearDown() override {
    if (HasFailure()) std::cerr << world_.Diagnostics() << std::endl;
    if (world_.link() != nullptr && !HasFailure() && !helper_ended_) world_.Shutdown();
  }

  // Starts a camera of `p` and the helper, lists and connects.
  e2e::CameraProcess* Connect(const Protocol& p) {
    e2e::CameraOptions o;
    o.model = p.model;
    o.size = "6K";
    o.block_size = "2K";
    cam_ = world_.StartCamera(o);
    if (cam_ == nullptr || !world_.StartHelper()) return nullptr;
    EXPECT_EQ(world_.Request(next_id_++, "listDevices")["devices"][0][1]["name"], p.description);
    json r = world_.Request(next_id_++, "connectDevice");
    EXPECT_EQ(r, json({{"camera_name", p.description}}));
    return r.is_null() ? nullptr : cam_;
  }

  // Waits until `n` pictures of the session have completed; returns their
  // paths in order. Every picture is announced once, and completed under
  // the path announced.
  std::vector<std::string> CompletedPictures(size_t n) {
    std::vector<std::string> paths;
    for (const json& d : world_.EventsNamed("fileDownloadComplete")) paths.push_back(d["file_path"]);
    while (paths.size() < n) {
      json m = world_.ReceiveUntil([](const json& j) { return j["type"] == "fileDownloadComplete"; }, 60000);
      if (m.is_null()) break;
      paths.push_back(m["data"]["file_path"]);
    }
    std::vector<std::string> announced;
    for (const json& a : world_.EventsNamed("objectWasAdded")) announced.push_back(a["file_name"]);
    EXPECT_EQ(announced, paths) << "each picture announced once, completed under its announced path";
    return paths;
  }

  // The file at `path` holds exactly the camera's file of the same order
  // (by the copy the camera kept).
  void ExpectCameraFile(const std::string& path, size_t index) {
    json files = cam_->Files();
    ASSERT_LT(index, files.size());
    const std::string copy = files[index]["saved_copy"];
    const std::string local = world_.harness().HostPath(path);
    EXPECT_EQ(ReadWholeFile(copy), ReadWholeFile(local)) << path;
    EXPECT_EQ(files[index]["size"].get<size_t>(), ReadWholeFile(local).size()) << path;
  }

  e2e::CameraWorld world_;
  e2e::CameraProcess* cam_ = nullptr;
  int32_t next_id_ = 1;
  bool helper_ended_ = false;  // the test ended the helper itself
};

class EdgesProtocolTest : public EdgesTest, public ::testing::WithParamInterface<Protocol> {};

// Two 300-character names that are alike up to where they must be cut give
// two whole files with their extension; the picture after them follows.
TEST_P(EdgesProtocolTest, LongNamesAreShortenedToTwoFilesAndTheNextPictureFollows) {
  ASSERT_NE(Connect(GetParam()), nullptr);
  const std::string stem(280, 'N');
  const std::string a = stem + "_AAAAAAAAAAAAAAA.JPG", b = stem + "_BBBBBBBBBBBBBBB.JPG";
  ASSERT_EQ(300u, a.size());
  ASSERT_TRUE(cam_->Fault({{"kind", "name"}, {"names", {a, b}}, {"uncut", true}}));
  ASSERT_TRUE(cam_->PressShutter(3));
  std::vector<std::string> paths = CompletedPictures(3);
  ASSERT_EQ(3u, paths.size());
  // The longest name is 255 bytes, or less where the directory and the
  // system's path limit leave less.
  const std::string dir = world_.harness().picture_prefix();
  const size_t longest = world_.harness().MaxPictureNameBytes();
  EXPECT_EQ(dir + std::string(longest - 4, 'N') + ".JPG", paths[0]);
  EXPECT_EQ(dir + std::string(longest - 7, 'N') + "(1).JPG", paths[1]);
  EXPECT_EQ(dir + "ZLV_0003.JPG", paths[2]);
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_LE(Basename(paths[i]).size(), 255u);
    ExpectCameraFile(paths[i], i);
  }
  ASSERT_TRUE(cam_->WaitForFiles(3, 3));
}

// A symbolic link at the picture's path is left alone (its target too): the
// picture goes to the next free name, chosen before it is announced.
TEST_P(EdgesProtocolTest, NameTakenByALinkGoesToTheNextFreeName) {
  if (!e2e::Harness::kRefusesSymbolicLinks) GTEST_SKIP() << "the helper's system follows symbolic links itself";
  ASSERT_NE(Connect(GetParam()), nullptr);
  const std::string dir = world_.harness().tmp_dir();
  const std::string target = world_.harness().runtime_dir() + "/../link-target";
  { std::ofstream(target) << "not the helper's"; }
  ASSERT_EQ(0, ::symlink(target.c_str(), (dir + "/LINKED.JPG").c_str()));
  ASSERT_TRUE(cam_->Fault({{"kind", "name"}, {"name", "LINKED.JPG"}}));
  ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
  std::vector<std::string> paths = CompletedPictures(1);
  ASSERT_EQ(1u, paths.size());
  EXPECT_EQ(world_.harness().picture_prefix() + "LINKED(1).JPG", paths[0]);
  ExpectCameraFile(paths[0], 0);
  EXPECT_EQ("not the helper's", ReadWholeFile(target));
  struct stat st;
  ASSERT_EQ(0, ::lstat((dir + "/LINKED.JPG").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(1, world_.CountInHelperLog("LINKED.JPG is taken by something the helper must not write"));
}

// A data phase answered OK but shorter than owed is never reported
// complete; the picture is fetched whole on a later try, announced once.
TEST_P(EdgesProtocolTest, DataCutShortIsFetchedWholeLater) {
  ASSERT_NE(Connect(GetParam()), nullptr);
  char op[8];
  std::snprintf(op, sizeof op, "0x%04X", GetParam().data_op);
  ASSERT_TRUE(cam_->Fault({{"kind", "short_data"}, {"op", op}, {"size", 10}, {"count", 1}}));
  ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
  std::vector<std::string> paths = CompletedPictures(1);
  ASSERT_EQ(1u, paths.size());
  ExpectCameraFile(paths[0], 0);
  ASSERT_TRUE(cam_->WaitForFiles(1, 1));
  EXPECT_TRUE(cam_->Files()[0]["fully_served"].get<bool>());
  // The log names the picture, the step and the response.
  EXPECT_EQ(1, world_.CountInHelperLog("try 1 failed at"));
  EXPECT_EQ(0, world_.CountInHelperLog("try 2 failed at"));
  EXPECT_EQ(1, world_.CountInHelperLog("(HRESULT 0x00000000, response 0x00002001)"));
  // And a next picture comes as usual.
  ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
  EXPECT_EQ(CompletedPictures(2).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, EdgesProtocolTest, ::testing::Values(kStandard, kExtended),
                         [](const ::testing::TestParamInfo<Protocol>& info) {
                           return std::string(info.param.data_op == 0x1009 ? "Standard" : "Extended");
                         });

// The plug-in going away (its input pipe closed) during a session: the
// helper ends the session, so the camera leaves tethering mode, then exits
// with status 1 within a few seconds.
TEST_F(EdgesTest, PluginGoingAwayEndsTheSessionBeforeTheHelperExits) {
  ASSERT_NE(Connect(kExtended), nullptr);
  ASSERT_TRUE(cam_->WaitForCameraEventNamed("vendor_mode"));
  ASSERT_TRUE(cam_->State().value("vendor_mode", false));
  const auto start = std::chrono::steady_clock::now();
  world_.link()->CloseInput();
  helper_ended_ = true;
  plugin_client::ExitStatus status = e2e::WaitForExit(world_.helper());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status.ToString(), "exit 1");
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_FALSE(cam_->State().value("vendor_mode", true)) << "the camera left tethering mode";
  bool ended = false;
  for (const json& e : cam_->EventsNamed("vendor_mode")) ended = ended || !e.value("start", true);
  EXPECT_TRUE(ended);
  EXPECT_EQ(1, world_.CountInHelperLog("the plug-in's input pipe broke; ending the camera session"));
}

// A refused firmware and a request for an unknown command leave their
// lines in the log, and no line repeats a message box's text.
TEST_F(EdgesTest, LogNamesARefusedFirmwareAndADroppedRequest) {
  e2e::CameraOptions o;
  o.model = "rx70";
  o.firmware = "1.20";
  cam_ = world_.StartCamera(o);
  ASSERT_NE(cam_, nullptr);
  ASSERT_TRUE(world_.StartHelper());
  EXPECT_FALSE(world_.Request(next_id_++, "listDevices").is_null());
  ASSERT_TRUE(world_.Send(next_id_++, "connectDevice"));
  ASSERT_TRUE(world_.WaitForHelperLine(e2e::BoxLine(e2e::kFirmwareText)));
  ASSERT_TRUE(world_.Send(next_id_++, "noSuchCommand"));
  EXPECT_TRUE(world_.ExpectNoAnswerTo(next_id_ - 1, next_id_));
  ++next_id_;
  EXPECT_TRUE(world_.WaitForHelperLine("firmware \"1.20\" is refused"));
  EXPECT_TRUE(world_.WaitForHelperLine("connectDevice (request 2): the session did not start, so no answer is sent"));
  EXPECT_TRUE(world_.WaitForHelperLine("no command is called \"noSuchCommand\""));
  // Every log line has the prefix, and none carries a box's text.
  std::istringstream lines(world_.harness().ProcessLog());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("tz-log:") == std::string::npos) continue;
    EXPECT_EQ(0u, line.find("tz-log: ")) << line;
    EXPECT_EQ(std::string::npos, line.find(e2e::kFirmwareText)) << line;
  }
}

// The bus directory removed, or renamed away and replaced by a new one,
// while the helper runs: the helper watches the new directory and
// announces the camera that comes back in it, and a session then works.
TEST_F(EdgesTest, CameraIsAnnouncedAgainAfterTheBusDirectoryIsRecreated) {
  for (const char* how : {"remove", "replace"}) {
    SCOPED_TRACE(how);
    e2e::CameraWorld world;
    ASSERT_TRUE(world.ok());
    ASSERT_TRUE(world.StartHelper());
    e2e::CameraProcess* cam = world.StartCamera();
    ASSERT_NE(cam, nullptr);
    const json announced = {{"device_id", "ZELVAN Q-7"}, {"name", "ZELVAN Q-7"}, {"serialNumber", 999}};
    EXPECT_EQ(world.WaitEvent("deviceAdded"), announced);
    // Twice: a watcher that survives once must survive again.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      json reply = cam->Control({{"cmd", "recreate_bus"}, {"how", how}, {"gap_ms", 300}});
      ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
      EXPECT_EQ(world.WaitEvent("deviceAdded"), announced);
    }
    EXPECT_EQ(world.Request(next_id_++, "connectDevice"), json({{"camera_name", "ZELVAN Q-7"}}));
    ASSERT_TRUE(world.Send(next_id_++, "doCapture"));
    EXPECT_FALSE(world.WaitEvent("fileDownloadComplete").is_null());
    if (HasFailure()) std::cerr << world.Diagnostics() << std::endl;
    world.Shutdown();
  }
}

// A scan connects to each camera once: it reads the description and
// disconnects without a command.
TEST_F(EdgesTest, EachScanConnectsOnceToEachCamera) {
  ASSERT_TRUE(world_.StartHelper());
  e2e::CameraProcess* cam = world_.StartCamera();
  ASSERT_NE(cam, nullptr);
  ASSERT_FALSE(world_.WaitEvent("deviceAdded").is_null());
  // Connections one scan makes to each camera: one on the device bus; where
  // the helper's system reads descriptions for it, as many as it does.
  const int per_scan = e2e::Harness::kConnectionsPerScan;
  // The scan of the camera's arrival.
  ASSERT_TRUE(
      e2e::WaitUntil([&] { return cam->State().value("description_only_connections", 0) >= per_scan; }));
  constexpr int kScans = 5;
  for (int i = 0; i < kScans; ++i) {
    EXPECT_EQ(world_.Request(next_id_++, "listDevices")["devices"][0][1]["name"], "ZELVAN Q-7");
  }
  // Each scan that answered a listDevices made exactly its connections (the
  // camera counts one when the helper has closed it).
  ASSERT_TRUE(e2e::WaitUntil(
      [&] { return cam->State().value("description_only_connections", 0) >= (1 + kScans) * per_scan; }));
  json state = cam->State();
  EXPECT_EQ(state.value("description_only_connections", 0), (1 + kScans) * per_scan) << state.dump();
  EXPECT_EQ(state.value("connections_closed", 0), (1 + kScans) * per_scan) << state.dump();
}

}  // namespace
