// Whole-process tests of the edges of a tethering session: names at the
// file system's limit, names taken by a link, names that meet again (the
// same name, names alike once made safe or but for case), data phases cut
// short or longer than asked, the device bus directory taken away and
// brought back, how often a scan connects to a camera, the plug-in going
// away during a session, the diagnostic log (also beside a picture named
// like its file), acknowledgements and deletions the camera refuses, and
// storage that fails for seconds. The real helper, camera stand-ins on the
// device bus, the plug-in's link.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e_camera_harness.h"
#include "tools/camera_sim/sim_camera.h"

namespace {

using nlohmann::json;

struct Protocol {
  const char* model;
  const char* description;
  uint16_t data_op;        // the operation that carries picture bytes
  const char* taking_off;  // the operation that takes a stored picture off the camera
  const char* taken;       // the camera's state of a picture taken off
  const char* refusal;     // the log line of its first refusal (Device Busy)
  const char* first_op;    // the operation that starts each try of a picture
};

void PrintTo(const Protocol& p, std::ostream* os) { *os << p.model; }

const Protocol kStandard = {"rx70", "ZELVAN RX70", 0x1009, "0x9003", "acknowledged",
                            "acknowledgement 1 refused (HRESULT 0x00000000, response 0x00002019)", "0x1008"};
const Protocol kExtended = {"q7", "ZELVAN Q-7", 0x900D, "0x900E", "deleted",
                            "DeleteTransferCandidate of ZLV_0001.JPG refused 1 times", "0x900B"};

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

  // The file at `path` holds exactly the camera's file of the same order:
  // its size and SHA-256 are the camera's (the camera's own copy may lie
  // under a name no file can have, such as "..").
  void ExpectCameraFile(const std::string& path, size_t index) {
    json files = cam_->Files();
    ASSERT_LT(index, files.size());
    const std::string bytes = ReadWholeFile(world_.harness().HostPath(path));
    EXPECT_EQ(files[index]["size"].get<size_t>(), bytes.size()) << path;
    EXPECT_EQ(files[index]["sha256"].get<std::string>(), camera_sim::Sha256Hex(bytes)) << path;
  }

  // Takes pictures named `names` (as the camera gives them, whole) and
  // checks that each arrived whole in a file of its own, directly in the
  // temporary directory: no two paths name one file as the helper's file
  // system compares names. Returns the paths in order.
  std::vector<std::string> ExpectEachNameInAFileOfItsOwn(const std::vector<std::string>& names) {
    EXPECT_TRUE(cam_->Fault({{"kind", "name"}, {"names", names}, {"uncut", true}}));
    EXPECT_TRUE(cam_->PressShutter(static_cast<int>(names.size())));
    std::vector<std::string> paths = CompletedPictures(names.size());
    EXPECT_EQ(names.size(), paths.size());
    std::set<std::string> files;
    for (size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      EXPECT_EQ(0u, paths[i].find(world_.harness().picture_prefix()));
      EXPECT_EQ(world_.harness().picture_prefix() + Basename(paths[i]), paths[i]) << "directly in the directory";
      std::string key = paths[i];
      if (e2e::Harness::kNamesIgnoreCase) {
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      }
      EXPECT_TRUE(files.insert(key).second) << "a second picture in one file";
      ExpectCameraFile(paths[i], i);
    }
    EXPECT_TRUE(cam_->WaitForFiles(names.size(), names.size()));
    return paths;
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
  EXPECT_EQ(1, world_.CountInHelperLog("LINKED.JPG is taken; the picture goes to"));
}

// The same name three times: three files, each whole; the third never
// replaces the first (already reported complete and taken off the camera).
TEST_P(EdgesProtocolTest, ThreePicturesOfOneNameArriveInThreeFiles) {
  ASSERT_NE(Connect(GetParam()), nullptr);
  std::vector<std::string> paths = ExpectEachNameInAFileOfItsOwn({"SAME.JPG", "SAME.JPG", "SAME.JPG"});
  ASSERT_EQ(3u, paths.size());
  const std::string dir = world_.harness().picture_prefix();
  EXPECT_EQ(dir + "SAME.JPG", paths[0]);
  EXPECT_EQ(dir + "SAME(1).JPG", paths[1]);
  EXPECT_EQ(dir + "SAME(2).JPG", paths[2]);
}

// Names that become one once made safe for the file system: "..", "." and
// an empty name; "A:B.JPG" and "a\b.JPG" (one name on Windows); 600 dots
// and 600 U+4E00, cut to the same name. Each picture gets a file of its
// own.
TEST_P(EdgesProtocolTest, NamesAlikeOnceMadeSafeArriveInFilesOfTheirOwn) {
  ASSERT_NE(Connect(GetParam()), nullptr);
  std::string cjk;
  for (int i = 0; i < 600; ++i) cjk += "\xE4\xB8\x80";  // U+4E00 in UTF-8
  const std::string dots(600, '.');
  // Not one after the other: the picture saved just before is not the one
  // a name meets.
  ExpectEachNameInAFileOfItsOwn({"..", dots, ".", cjk, "", dots, "A:B.JPG", cjk, "a\\b.JPG"});
}

// Names alike but for case, back to back: one file where the file system
// ignores case (Windows), so the second picture goes to "(1)"; two files
// where it does not (Linux).
TEST_P(EdgesProtocolTest, NamesAlikeButForCaseArriveInFilesOfTheirOwn) {
  ASSERT_NE(Connect(GetParam()), nullptr);
  std::vector<std::string> paths = ExpectEachNameInAFileOfItsOwn({"CASE.JPG", "case.jpg"});
  ASSERT_EQ(2u, paths.size());
  const std::string dir = world_.harness().picture_prefix();
  EXPECT_EQ(dir + "CASE.JPG", paths[0]);
  EXPECT_EQ(dir + (e2e::Harness::kNamesIgnoreCase ? "case(1).jpg" : "case.jpg"), paths[1]);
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

// A data block longer than its file command asked for is a failed try: the
// picture is not reported complete nor deleted on the camera, and the next
// try fetches it whole, announced once.
TEST_F(EdgesTest, DataBlockLongerThanCommandedIsFetchedWholeLater) {
  ASSERT_NE(Connect(kExtended), nullptr);
  ASSERT_TRUE(cam_->Fault({{"kind", "long_data"}, {"op", "0x900D"}, {"size", 16}, {"count", 1}}));
  ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
  std::vector<std::string> paths = CompletedPictures(1);
  ASSERT_EQ(1u, paths.size());
  ExpectCameraFile(paths[0], 0);
  ASSERT_TRUE(cam_->WaitForFiles(1, 1));
  EXPECT_EQ("deleted", cam_->Files()[0]["state"].get<std::string>());
  EXPECT_EQ(1, world_.CountInHelperLog("try 1 failed at GetTransferFileDataBlock: block longer than commanded"));
  EXPECT_EQ(0, world_.CountInHelperLog("try 2 failed at"));
}

// The camera refuses, once with Device Busy, what takes the first picture
// off it (the acknowledgement, or the deletion of the candidate): it is sent
// again on a later wake, the picture is not fetched again (no "(1)" copy),
// and the next picture follows; each is announced once and arrives whole.
TEST_P(EdgesProtocolTest, RefusedTakingOffIsSentAgainAndTheNextPictureFollows) {
  const Protocol& p = GetParam();
  ASSERT_NE(Connect(p), nullptr);
  ASSERT_TRUE(cam_->Fault({{"kind", "error"}, {"op", p.taking_off}, {"code", "0x2019"}, {"count", 1}}));
  ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
  ASSERT_EQ(1u, CompletedPictures(1).size());
  ASSERT_TRUE(cam_->WaitForFiles(1, 1));
  ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
  std::vector<std::string> paths = CompletedPictures(2);
  ASSERT_EQ(2u, paths.size());
  const std::string dir = world_.harness().picture_prefix();
  EXPECT_EQ(dir + "ZLV_0001.JPG", paths[0]);
  EXPECT_EQ(dir + "ZLV_0002.JPG", paths[1]);
  for (size_t i = 0; i < paths.size(); ++i) ExpectCameraFile(paths[i], i);
  ASSERT_TRUE(cam_->WaitForFiles(2, 2));
  for (const json& f : cam_->Files()) EXPECT_EQ(p.taken, f["state"].get<std::string>());
  EXPECT_EQ(1, world_.CountInHelperLog(p.refusal));
}

// The camera refuses every deletion: the picture is announced once, its
// deletion is tried a bounded number of times and then given up, and the
// helper keeps polling and answering without a flood of events or lines.
TEST_F(EdgesTest, DeleteRefusedForGoodIsAnnouncedOnceWithoutAFlood) {
  ASSERT_NE(Connect(kExtended), nullptr);
  ASSERT_TRUE(cam_->Fault({{"kind", "error"}, {"op", "0x900E"}, {"code", "0x2019"}, {"count", -1}}));
  ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
  std::vector<std::string> paths = CompletedPictures(1);
  ASSERT_EQ(1u, paths.size());
  ExpectCameraFile(paths[0], 0);
  // The helper's five deletions refused (the one after the transfer, then
  // four on later wakes), then 50 more camera operations: polls and offers
  // of the same candidate over some ten timer wakes after the last try.
  auto refused_deletions = [&] {
    int n = 0;
    for (const json& e : cam_->EventsNamed("fault")) n += e.value("op", "") == "0x900E";
    return n;
  };
  ASSERT_TRUE(e2e::WaitUntil([&] { return refused_deletions() >= 5; }, 60000));
  const int operations = cam_->State().value("operations", 0);
  ASSERT_TRUE(e2e::WaitUntil([&] { return cam_->State().value("operations", 0) >= operations + 50; }, 60000));
  // Still serving: a request is answered, and every event before its
  // answer has been received.
  EXPECT_EQ(world_.Request(next_id_++, "listDevices")["devices"][0][1]["name"], kExtended.description);
  EXPECT_EQ(5, refused_deletions());
  EXPECT_EQ(1u, world_.EventsNamed("objectWasAdded").size());
  EXPECT_EQ(1u, world_.EventsNamed("fileDownloadComplete").size());
  EXPECT_EQ("pending", cam_->Files()[0]["state"].get<std::string>());
  EXPECT_EQ(5, world_.CountInHelperLog("DeleteTransferCandidate of ZLV_0001.JPG refused"));
  EXPECT_EQ(1, world_.CountInHelperLog("deleting ZLV_0001.JPG refused for good"));
  EXPECT_EQ(1, world_.CountInHelperLog("the camera keeps offering ZLV_0001.JPG first"));
}

// The plug-in ends the link ("shutdown", or it goes away) while a picture is
// still downloading (its data answered late): the picture is finished after
// the last message the plug-in gets, so it is never announced complete and
// must stay on the camera. The next helper's session fetches it whole.
TEST_P(EdgesProtocolTest, PictureFinishedAfterTheLinkEndsStaysOnTheCamera) {
  const Protocol& p = GetParam();
  ASSERT_NE(Connect(p), nullptr);
  size_t completed = 0;  // fileDownloadComplete events seen so far, of every helper
  auto wait_completed = [&](size_t n) {
    while (world_.EventsNamed("fileDownloadComplete").size() < n) {
      if (world_.ReceiveUntil([](const json& j) { return j["type"] == "fileDownloadComplete"; }, 60000).is_null()) {
        return false;
      }
    }
    return true;
  };
  for (const bool shutdown : {true, false}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "the plug-in goes away");
    const size_t made = cam_->Files().size();
    ASSERT_TRUE(cam_->Fault({{"kind", "delay"}, {"op", p.data_op}, {"ms", 500}, {"count", 1}}));
    ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
    ASSERT_FALSE(world_.WaitEvent("objectWasAdded").is_null());
    // The data is still on its way: the link ends now.
    if (shutdown) {
      world_.Shutdown(next_id_++);
    } else {
      world_.link()->CloseInput();
      EXPECT_EQ(e2e::WaitForExit(world_.helper()).ToString(), "exit 1");
    }
    ASSERT_EQ(made + 1, cam_->Files().size());
    ASSERT_TRUE(cam_->WaitForCameraEvent([&](const json& e) {
      return e.value("event", "") == "fault" && e.value("kind", "") == "delay";
    }));
    EXPECT_EQ(completed, world_.EventsNamed("fileDownloadComplete").size());
    EXPECT_EQ("pending", cam_->Files()[made]["state"].get<std::string>()) << "left on the camera";

    // The next helper fetches what the camera still holds.
    ASSERT_TRUE(world_.StartHelper());
    world_.Request(next_id_++, "listDevices");
    ASSERT_EQ(world_.Request(next_id_++, "connectDevice"), json({{"camera_name", p.description}}));
    ASSERT_TRUE(wait_completed(++completed));
    const std::string path = world_.EventsNamed("fileDownloadComplete").back()["file_path"];
    ExpectCameraFile(path, made);
    ASSERT_TRUE(cam_->WaitForFiles(static_cast<int>(made) + 1, static_cast<int>(made) + 1));
  }
}

// The picture cannot be stored for seconds (the temporary directory is
// gone) while the camera keeps a copy on its card, then it can again: the
// picture is not given up after its quick tries but tried again, and once
// the directory is back it arrives whole, announced once and completed
// once, and is taken off the camera. The log names the cause (the system's
// text for the missing directory) once and the recovery once.
TEST_P(EdgesProtocolTest, StorageFailingForSecondsThenBackStillGetsThePicture) {
  const Protocol& p = GetParam();
  ASSERT_NE(Connect(p), nullptr);
  ASSERT_TRUE(cam_->Set({{"sd1", 1}}));  // a card copy of every picture
  const std::string tmp = world_.harness().tmp_dir();
  const std::string away = tmp + ".away";
  ASSERT_EQ(0, rename(tmp.c_str(), away.c_str())) << strerror(errno);
  ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
  // Five quick tries fail within about a second; the sixth comes seconds
  // later, and only a picture not given up gets one.
  auto tries = [&] { return cam_->State()["operations_by_code"].value(p.first_op, 0); };
  const bool retried = e2e::WaitUntil([&] { return tries() >= 6; }, 60000);
  EXPECT_EQ(0, rename(away.c_str(), tmp.c_str())) << strerror(errno);
  ASSERT_TRUE(retried) << "tries: " << tries();
  std::vector<std::string> paths = CompletedPictures(1);
  ASSERT_EQ(1u, paths.size());
  EXPECT_EQ(world_.harness().picture_prefix() + "ZLV_0001.JPG", paths[0]);
  ExpectCameraFile(paths[0], 0);
  ASSERT_TRUE(cam_->WaitForFiles(1, 1));
  EXPECT_EQ(p.taken, cam_->Files()[0]["state"].get<std::string>());
  EXPECT_EQ(1u, world_.EventsNamed("objectWasAdded").size());
  EXPECT_EQ(1u, world_.EventsNamed("fileDownloadComplete").size());
  EXPECT_EQ(0, world_.CountInHelperLog("given up after"));
  EXPECT_EQ(1, world_.CountInHelperLog("stored whole at try"));
  EXPECT_EQ(1, world_.CountInHelperLog("failed at making the file")) << "one line for the cause, not one per try";
  EXPECT_EQ(1, world_.CountInHelperLog(std::string("ZLV_0001.JPG could not be created: ") +
                                       e2e::Harness::kMissingDirectoryText));
}

// A picture named as the Windows helper's log file arrives under that name,
// whole, and stays whole while the helper writes more log lines (a second
// picture's first try cut short): the log lives in a directory of its own,
// never with the pictures, where it would be appended to the picture or
// moved aside with it.
TEST_F(EdgesTest, PictureNamedLikeTheLogStaysWholeWhileTheLogGrows) {
  ASSERT_NE(Connect(kExtended), nullptr);
  ASSERT_TRUE(cam_->Fault({{"kind", "name"}, {"name", "tether_zelvan.log"}}));
  ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
  std::vector<std::string> paths = CompletedPictures(1);
  ASSERT_EQ(1u, paths.size());
  const std::string dir = world_.harness().picture_prefix();
  EXPECT_EQ(dir + "tether_zelvan.log", paths[0]);
  ExpectCameraFile(paths[0], 0);
  ASSERT_TRUE(cam_->WaitForFiles(1, 1));

  ASSERT_TRUE(cam_->Fault({{"kind", "short_data"}, {"op", "0x900D"}, {"size", 10}, {"count", 1}}));
  ASSERT_TRUE(world_.Send(next_id_++, "doCapture"));
  paths = CompletedPictures(2);
  ASSERT_EQ(2u, paths.size());
  EXPECT_EQ(dir + "ZLV_0002.JPG", paths[1]);
  // The failed try was logged before the second picture completed.
  ExpectCameraFile(paths[0], 0);
  ExpectCameraFile(paths[1], 1);
  EXPECT_TRUE(world_.WaitForHelperLine("try 1 failed at"));
  EXPECT_EQ(1, world_.CountInHelperLog("try 1 failed at"));
  // The temporary directory holds the two pictures and nothing else.
  std::set<std::string> entries;
  if (DIR* d = ::opendir(world_.harness().tmp_dir().c_str())) {
    while (const struct dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") entries.insert(e->d_name);
    }
    ::closedir(d);
  }
  EXPECT_EQ(entries, std::set<std::string>({"tether_zelvan.log", "ZLV_0002.JPG"}));
  // Where the helper keeps its log in a file, that file holds the lines.
  const std::string log_file = world_.harness().helper_log_file();
  if (!log_file.empty()) {
    EXPECT_NE(std::string::npos, ReadWholeFile(log_file).find("try 1 failed at")) << log_file;
  }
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

// "shutdown" while the camera has stopped answering (the watch thread waits
// on it): the helper answers and exits within its silence limit (10 s)
// instead of waiting for the camera to end the session.
TEST_F(EdgesTest, ShutdownWithASilentCameraEndsWithinTheSilenceLimit) {
  ASSERT_NE(Connect(kExtended), nullptr);
  ASSERT_TRUE(cam_->Fault({{"kind", "silence"}, {"count", -1}}));
  ASSERT_TRUE(cam_->WaitForCameraEventNamed("fault"));
  const auto start = std::chrono::steady_clock::now();
  world_.Shutdown(next_id_++);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(1, world_.CountInHelperLog("the camera session did not end within"));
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
