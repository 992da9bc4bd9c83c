// Picture retrieval: standard retrieval (product 0) and the extended file
// transfer (products 1 to 3), the path and duplicate rules, hostile names,
// seeks, and failures that must never be reported as a complete picture.
// The retrieval functions run on the test thread against a fake device.
#define TZ_FAKE_ZELVAN_CAMERA_WITH_FIXTURE
#include "camera/image_retrieval.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "camera/busy_answers.h"
#include "camera/zcs_sdk.h"
#include "camera/tethering_session.h"
#include "files_os.h"
#include "tests/fake_zelvan_camera.h"
#include "tests/test_files.h"

using camera::CopyRetrievalProgress;
using camera::AcknowledgeOfferedPicture;
using camera::ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand;
using camera::ResetRetrievalForTesting;
using camera::RetrievalResult;
using camera::StartPictureRetriesForNewSession;
using camera::ZcsStartTethering;
using camera::kGiveUpAfterMs;
using camera::kPictureTries;
using camera::kBusyRetryMs;
using camera::kPollPeriodMs;
using camera::kSlowRetryTimerWakes;
using camera::CopySessionDevice;
using camera::ExchangeSessionDevice;
using camera::ReceiveCapturedImageFile;
using camera::RetrievalProgress;
using camera::ZcsCameraStatus;
using camera::ZcsGetZelvanTetheringDeviceList;
using camera::ZcsSetCapturedImageCallbackFunc;
using camera::ZcsSetCreatedImageDataCallbackFunc;
using camera::ZcsSetSavedImageFileCallbackFunc;

namespace {

// The device the session opened, which the watch thread passes to
// retrieval; the session keeps it alive.
platform::wpd::PortableDevice* SessionDevice() { return CopySessionDevice().get(); }

namespace wpd = platform::wpd;
using tz_test::CameraLayerTest;

struct Event {
  std::string kind;
  std::string path;
  bool raw_plus_jpeg = false;
  uint32_t size = 0;
  bool error = false;
  uint32_t handle = 0;
};
std::vector<Event> g_events;

void OnCaptured(uint32_t h) { g_events.push_back({"captured", "", false, 0, false, h}); }
void OnCreated(char* p, bool raw, uint32_t n) {
  EXPECT_EQ(CopyRetrievalProgress().saved_image_file_path, p);
  g_events.push_back({"created", p, raw, n, false, 0});
}
// What the saved-file callback answers: whether the plug-in was told.
bool g_plugin_told = true;
bool OnSaved(char* p, bool raw, uint32_t n, bool err) {
  const RetrievalProgress progress = CopyRetrievalProgress();
  EXPECT_EQ(progress.saved_image_file_path, p);
  EXPECT_FALSE(progress.has_open_file) << "the file is closed before it is reported";
  g_events.push_back({"saved", p, raw, n, err, 0});
  return g_plugin_told;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

using tz_test::ReadFile;
std::string AsString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class RetrievalTest : public CameraLayerTest {
 protected:
  void SetUp() override {
    CameraLayerTest::SetUp();
    g_events.clear();
    g_plugin_told = true;
    ZcsSetCapturedImageCallbackFunc(OnCaptured);
    ZcsSetCreatedImageDataCallbackFunc(OnCreated);
    ZcsSetSavedImageFileCallbackFunc(OnSaved);
    temp_ = env_.TempDirectory();
  }

  // A camera of `description` as the opened device of the layer.
  std::shared_ptr<tz_test::ZelvanCameraModel> Use(const std::u16string& description) {
    auto model = AddCamera("cam", description);
    EXPECT_EQ(1u, ZcsGetZelvanTetheringDeviceList());
    ExchangeSessionDevice(platform::fake::NewFakePortableDevice(fake_camera("cam"), devices_.shared_faults()));
    return model;
  }
  // Standard retrieval of `handle` as the last poll reported it.
  void FetchStandard(uint32_t handle) {
    tz_test::EditCameraStatus([&](ZcsCameraStatus* s) {
      s->has_created_object = true;
      s->created_object_handle = handle;
    });
    ReceiveCapturedImageFile(SessionDevice());
  }
  std::string PathOf(const std::string& name) { return temp_ + "/" + name; }

  std::string temp_;
};

// --- Standard retrieval ----------------------------------------------------

// A camera that does not know an object's size (0xFFFFFFFF) is never short;
// the picture is reported complete with the bytes that arrived, not with
// the size it could not state.
TEST_F(RetrievalTest, UnknownObjectSizeIsReportedAsTheBytesThatArrived) {
  auto model = Use(u"ZELVAN RX70");
  std::vector<uint8_t> data = Bytes(5000, 9);
  model->AddObject(0x52, "ABC_0002.JPG", data);
  model->DeclareObjectSize(0x52, 0xFFFFFFFFu);
  FetchStandard(0x52);

  ASSERT_EQ(3u, g_events.size());
  EXPECT_EQ("saved", g_events[2].kind);
  EXPECT_FALSE(g_events[2].error);
  EXPECT_EQ(5000u, g_events[2].size);
  EXPECT_EQ(AsString(data), ReadFile(PathOf("ABC_0002.JPG")));
}

TEST_F(RetrievalTest, StandardRetrievalWritesTheFileAndReportsInOrder) {
  auto model = Use(u"ZELVAN RX70");
  std::vector<uint8_t> data = Bytes(5000, 3);
  model->AddObject(0x51, "ABC_0001.JPG", data);
  tz_test::EditCameraStatus([](ZcsCameraStatus* s) { s->is_save_raw_and_jpeg_mode = true; });
  FetchStandard(0x51);

  ASSERT_EQ(3u, g_events.size());
  EXPECT_EQ("captured", g_events[0].kind);
  EXPECT_EQ(0x51u, g_events[0].handle);
  EXPECT_EQ("created", g_events[1].kind);
  EXPECT_EQ("saved", g_events[2].kind);
  std::string path = PathOf("ABC_0001.JPG");
  EXPECT_EQ(path, g_events[1].path);
  EXPECT_NE(std::string::npos, path.find("//"));  // the temporary directory ends in a separator
  EXPECT_TRUE(g_events[1].raw_plus_jpeg);
  EXPECT_EQ(5000u, g_events[1].size);
  EXPECT_EQ(5000u, g_events[2].size);
  EXPECT_FALSE(g_events[2].error);
  EXPECT_EQ(AsString(data), ReadFile(path));
  EXPECT_STREQ("ABC_0001.JPG", CopyRetrievalProgress().object_info_data_set.filename);
  EXPECT_EQ(0x3801, CopyRetrievalProgress().object_info_data_set.object_format);
  EXPECT_EQ(5000u, CopyRetrievalProgress().object_info_data_set.object_compressed_size);
  EXPECT_EQ(0x51u, CopyRetrievalProgress().callbacked_object_handle_id);
}

TEST_F(RetrievalTest, SameHandleIsNeverFetchedTwice) {
  auto model = Use(u"ZELVAN RX70");
  model->AddObject(9, "A.JPG", Bytes(10, 1));
  FetchStandard(9);
  size_t commands = fake_camera("cam")->commands().size();
  FetchStandard(9);
  FetchStandard(9);
  EXPECT_EQ(3u, g_events.size());
  EXPECT_EQ(commands, fake_camera("cam")->commands().size());
}

// The same name again goes to the next free "(n)": a picture file never
// replaces one saved before, however far back; the name just before is
// skipped even when its file is gone.
TEST_F(RetrievalTest, ARepeatedNameGetsTheNextFreeNameAndNoPictureIsReplaced) {
  auto model = Use(u"ZELVAN RX70");
  struct Case {
    const char* name;
    const char* saved;
    bool remove_previous_file;  // the plug-in moved the file before away
  } cases[] = {
      {"ABC_0001.JPG", "ABC_0001.JPG", false},    {"ABC_0001.JPG", "ABC_0001(1).JPG", false},
      {"ABC_0001.JPG", "ABC_0001(2).JPG", false}, {"ABC_0002.JPG", "ABC_0002.JPG", false},
      {"ABC_0001.JPG", "ABC_0001(3).JPG", false}, {"B.JPG", "B.JPG", false},
      {"B.JPG", "B(1).JPG", true},
  };
  uint32_t handle = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(handle);
    if (c.remove_previous_file) std::filesystem::remove(CopyRetrievalProgress().saved_image_file_path);
    model->AddObject(handle, c.name, Bytes(20, static_cast<uint8_t>(handle)));
    FetchStandard(handle);
    ASSERT_EQ(3 * (handle - 99), g_events.size());
    EXPECT_EQ(PathOf(c.saved), g_events.back().path);
    EXPECT_FALSE(g_events.back().error);
    EXPECT_EQ(PathOf(c.saved), CopyRetrievalProgress().saved_image_file_path) << "no rest of a longer name";
    ++handle;
  }
  // Every picture still there holds its own bytes.
  const size_t n = sizeof cases / sizeof cases[0];
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && cases[i + 1].remove_previous_file) continue;
    EXPECT_EQ(AsString(Bytes(20, static_cast<uint8_t>(100 + i))), ReadFile(PathOf(cases[i].saved))) << cases[i].saved;
  }
}

TEST_F(RetrievalTest, FailedObjectInfoSkipsTheWakeAndRetriesLater) {
  auto model = Use(u"ZELVAN RX70");
  model->AddObject(1, "FIRST.JPG", Bytes(10, 1));
  FetchStandard(1);
  g_events.clear();
  model->AddObject(2, "SECOND.JPG", Bytes(10, 2));
  model->ForceResponse(tz_test::kOpGetObjectInfo, tz_test::kResponseGeneralError);
  FetchStandard(2);
  EXPECT_TRUE(g_events.empty());
  EXPECT_EQ(PathOf("FIRST.JPG"), CopyRetrievalProgress().saved_image_file_path) << "no stale or half path";
  EXPECT_EQ(1u, CopyRetrievalProgress().callbacked_object_handle_id);

  devices_.faults().FailWhen(platform::fake::FaultPoint::kCommandHresult, wpd::kEFail, 0, 1);
  model->ForceResponse(tz_test::kOpGetObjectInfo, 0);
  FetchStandard(2);
  EXPECT_TRUE(g_events.empty());

  FetchStandard(2);
  ASSERT_EQ(3u, g_events.size());
  EXPECT_EQ(PathOf("SECOND.JPG"), g_events[1].path);
  EXPECT_FALSE(g_events[2].error);
}

TEST_F(RetrievalTest, FailedObjectTransactionIsAFileError) {
  auto model = Use(u"ZELVAN RX70");
  model->AddObject(1, "ERR.JPG", Bytes(10, 1));
  model->ForceResponse(tz_test::kOpGetObject, tz_test::kResponseGeneralError);
  FetchStandard(1);
  ASSERT_EQ(3u, g_events.size());
  EXPECT_TRUE(g_events[2].error);

  // A transport failure: no data ever arrives, and a stale "no error" from
  // the previous picture must not be reported.
  g_events.clear();
  model->ForceResponse(tz_test::kOpGetObject, 0);
  model->AddObject(2, "OK.JPG", Bytes(10, 2));
  FetchStandard(2);
  ASSERT_FALSE(g_events.back().error);
  g_events.clear();
  model->AddObject(3, "LOST.JPG", Bytes(10, 3));
  devices_.faults().FailWhenKey(platform::fake::FaultPoint::kSendCommand,
                                wpd::WPD_COMMAND_MTP_EXT_READ_DATA, wpd::kEDeviceNotConnected, 1, 1);
  FetchStandard(3);  // ObjectInfo reads fine, the object's read fails
  ASSERT_EQ(3u, g_events.size());
  EXPECT_TRUE(g_events[2].error);
}

TEST_F(RetrievalTest, FileFaultsAreReported) {
  struct Case {
    const char* name;
    platform::FakeEnv::FileFaults faults;
    size_t events;  // a file that cannot be made is never announced
  } cases[3];
  cases[0].name = "open";
  cases[0].faults.fail_open = true;
  cases[0].events = 0;
  cases[1].name = "write";
  cases[1].faults.fail_write_number = 1;
  cases[1].events = 3;
  cases[2].name = "close";
  cases[2].faults.fail_close = true;
  cases[2].events = 3;
  auto model = Use(u"ZELVAN RX70");
  uint32_t handle = 1;
  for (const Case& c : cases) {
    g_events.clear();
    env_.SetFileFaults(c.faults);
    model->AddObject(handle, std::string(c.name) + ".JPG", Bytes(10, 1));
    FetchStandard(handle++);
    ASSERT_EQ(c.events, g_events.size()) << c.name;
    if (c.events > 0) {
      EXPECT_TRUE(g_events[2].error) << c.name;
    }
    EXPECT_TRUE(model->acknowledged().empty()) << c.name;
  }
  env_.SetFileFaults(platform::FakeEnv::FileFaults());
  g_events.clear();
  model->AddObject(handle, "fine.JPG", Bytes(10, 1));
  FetchStandard(handle);
  EXPECT_FALSE(g_events[2].error);
}

TEST_F(RetrievalTest, RetrievalNeverAsksForThePreview) {
  auto model = Use(u"ZELVAN RX70");
  model->AddObject(4, "P.JPG", Bytes(33, 1));
  FetchStandard(4);
  EXPECT_EQ(0, CountOp("cam", tz_test::kOpGetMainImage));
}

TEST_F(RetrievalTest, HostileNamesStayInsideTheTemporaryDirectory) {
  auto model = Use(u"ZELVAN RX70");
  const char* names[] = {"../../outside.JPG", "a/b\\c.JPG", "..", ".", "", "x\x01y.JPG", "/abs.JPG"};
  uint32_t handle = 10;
  for (const char* name : names) {
    g_events.clear();
    model->AddObject(handle, name, Bytes(5, 1));
    FetchStandard(handle++);
    ASSERT_EQ(3u, g_events.size()) << name;
    std::string path = g_events[1].path;
    ASSERT_EQ(0u, path.find(temp_)) << path;
    std::string rest = path.substr(temp_.size() + 1);
    EXPECT_EQ(std::string::npos, rest.find('/')) << path;
    EXPECT_NE("..", rest);
    EXPECT_NE(".", rest);
    EXPECT_FALSE(rest.empty());
    EXPECT_FALSE(g_events[2].error) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(temp_ + "../outside.JPG"));
}

TEST_F(RetrievalTest, ANameTakenByALinkGetsTheNextFreeName) {
  auto model = Use(u"ZELVAN RX70");
  std::string target = temp_ + "target.txt";
  { std::ofstream(target) << "keep"; }
  std::string why;
  if (!tz_test::MakeSymlink(target, temp_ + "LINK.JPG", &why)) GTEST_SKIP() << why;
  model->AddObject(1, "LINK.JPG", Bytes(8, 1));
  FetchStandard(1);
  ASSERT_EQ(3u, g_events.size());
  EXPECT_EQ(PathOf("LINK(1).JPG"), g_events[1].path);  // chosen before it is announced
  EXPECT_FALSE(g_events[2].error);
  EXPECT_EQ(AsString(Bytes(8, 1)), ReadFile(PathOf("LINK(1).JPG")));
  EXPECT_EQ("keep", ReadFile(target));
  EXPECT_TRUE(env_.WaitForLogLine("LINK.JPG is taken", 0));
}

TEST_F(RetrievalTest, OverlongNamesAreCutToFitThePathBuffer) {
  std::string why;
  if (!tz_test::LongPathsWork(&why)) GTEST_SKIP() << why;
  auto model = Use(u"ZELVAN RX70");
  std::string name = std::string(200, 'L') + ".JPG";  // PTP strings hold at most 254 units
  std::string longDir = temp_;
  while (longDir.size() < 400) {
    longDir += "dddddddddddddddddddddddddddddddddddddddd/";
    std::filesystem::create_directory(longDir);
  }
  env_.SetTempPath(longDir);
  model->AddObject(1, name, Bytes(8, 1));
  FetchStandard(1);
  ASSERT_EQ(3u, g_events.size());
  EXPECT_LT(g_events[1].path.size(), 512u);
  EXPECT_EQ(".JPG", g_events[1].path.substr(g_events[1].path.size() - 4));
  EXPECT_FALSE(g_events[2].error);
  EXPECT_EQ(8u, ReadFile(g_events[1].path).size());
  env_.SetTempPath(temp_);
}

TEST_F(RetrievalTest, OverlongDuplicateNameStillGetsItsOwnFile) {
  std::string why;
  if (!tz_test::LongPathsWork(&why)) GTEST_SKIP() << why;
  // When the name has to be cut to fit, the "(1)" of a repeated name must
  // survive the cut: otherwise the second picture replaces the first.
  auto model = Use(u"ZELVAN RX70");
  std::string name = std::string(200, 'L') + ".JPG";
  std::string longDir = temp_;
  while (longDir.size() < 400) {
    longDir += "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee/";
    std::filesystem::create_directory(longDir);
  }
  env_.SetTempPath(longDir);
  model->AddObject(1, name, Bytes(8, 1));
  model->AddObject(2, name, Bytes(9, 2));
  FetchStandard(1);
  FetchStandard(2);
  env_.SetTempPath(temp_);
  ASSERT_EQ(6u, g_events.size());
  const std::string first = g_events[1].path;
  const std::string second = g_events[4].path;
  EXPECT_NE(first, second);
  EXPECT_LT(second.size(), 512u);
  EXPECT_EQ("(1).JPG", second.substr(second.size() - 7));
  EXPECT_FALSE(g_events[5].error);
  EXPECT_EQ(AsString(Bytes(8, 1)), ReadFile(first));
  EXPECT_EQ(AsString(Bytes(9, 2)), ReadFile(second));
}

// --- Extended file transfer -----------------------------------------------

TEST_F(RetrievalTest, ExtendedTransferWritesBlocksAndDeletesTheCandidate) {
  auto model = Use(u"ZELVAN Q-7");
  std::vector<uint8_t> data = Bytes(10000, 9);
  model->AddTransferFile(tz_test::PlainTransferFile("IMG_0001.NEF", data, 4096));
  tz_test::EditCameraStatus([](ZcsCameraStatus* s) { s->is_save_raw_and_jpeg_mode = true; });
  ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(SessionDevice());
  ASSERT_EQ(2u, g_events.size());
  EXPECT_EQ("created", g_events[0].kind);
  EXPECT_EQ(PathOf("IMG_0001.NEF"), g_events[0].path);
  EXPECT_EQ(0u, g_events[0].size);
  EXPECT_TRUE(g_events[0].raw_plus_jpeg);
  EXPECT_EQ("saved", g_events[1].kind);
  EXPECT_EQ(10000u, g_events[1].size);
  EXPECT_FALSE(g_events[1].error);
  EXPECT_EQ(AsString(data), ReadFile(PathOf("IMG_0001.NEF")));
  EXPECT_EQ(1, model->deleted_candidates());
  EXPECT_EQ(3, CountOp("cam", tz_test::kOpGetTransferFileDataBlock));
}

TEST_F(RetrievalTest, NoCandidateMeansNothingToDo) {
  Use(u"ZELVAN QS");
  ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(SessionDevice());
  EXPECT_TRUE(g_events.empty());
  EXPECT_EQ(0, CountOp("cam", tz_test::kOpGetFileOperationCommand));
  EXPECT_EQ("", CopyRetrievalProgress().saved_image_file_path);
}

TEST_F(RetrievalTest, CloseWithoutOpenFailsTheTryAndKeepsTheCandidate) {
  auto model = Use(u"ZELVAN QS");
  tz_test::TransferFile f;
  f.name = "C.JPG";
  f.commands = {{2, 0}};
  model->AddTransferFile(f);
  ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(SessionDevice());
  EXPECT_TRUE(g_events.empty());  // never announced, never complete
  EXPECT_EQ(0, model->deleted_candidates());
  EXPECT_TRUE(env_.WaitForLogLine("try 1 failed at close command without an open file", 0));
}

TEST_F(RetrievalTest, SeeksMoveTheWritePosition) {
  auto model = Use(u"ZELVAN Q-7 Mark II");
  tz_test::TransferFile f;
  f.name = "S.JPG";
  f.data = {'A', 'A', 'A', 'A', 'B', 'B', 'C', 'D', 'E'};
  f.commands = {{1, 0}, {3, 4}, {4, 1}, {3, 2}, {5, 1}, {3, 1}, {6, 2}, {3, 2}, {2, 0}};
  model->AddTransferFile(f);
  ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(SessionDevice());
  ASSERT_EQ(2u, g_events.size());
  EXPECT_FALSE(g_events[1].error);
  EXPECT_EQ(9u, g_events[1].size);
  // AAAA, back to 1: ABBA, skip one: ABBAC, two past the end: ABBAC\0\0DE.
  EXPECT_EQ(std::string("ABBAC\0\0DE", 9), ReadFile(PathOf("S.JPG")));
}

TEST_F(RetrievalTest, UnknownCommandClosesAndFailsTheFileAndTheNextOpenWorks) {
  auto model = Use(u"ZELVAN Q-7");
  tz_test::TransferFile broken;
  broken.name = "BROKEN.JPG";
  broken.data = Bytes(10, 1);
  broken.commands = {{1, 0}, {3, 10}, {0x7F, 0}};
  model->AddTransferFile(broken);
  ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(SessionDevice());
  ASSERT_EQ(2u, g_events.size());
  EXPECT_EQ("saved", g_events[1].kind);
  EXPECT_TRUE(g_events[1].error);
  EXPECT_FALSE(CopyRetrievalProgress().has_open_file);
  EXPECT_EQ(0, model->deleted_candidates());

  // The camera offers another file, now whole.
  g_events.clear();
  model->DropTransferFile();
  model->AddTransferFile(tz_test::PlainTransferFile("GOOD.JPG", Bytes(50, 2), 16));
  ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(SessionDevice());
  ASSERT_EQ(2u, g_events.size());
  EXPECT_EQ(PathOf("GOOD.JPG"), g_events.back().path);
  EXPECT_FALSE(g_events.back().error);
  EXPECT_EQ(AsString(Bytes(50, 2)), ReadFile(PathOf("GOOD.JPG")));
}

TEST_F(RetrievalTest, FailedDataBlockIsAFileError) {
  auto model = Use(u"ZELVAN Q-7");
  model->AddTransferFile(tz_test::PlainTransferFile("D.JPG", Bytes(100, 1), 40));
  model->ForceResponse(tz_test::kOpGetTransferFileDataBlock, tz_test::kResponseGeneralError);
  ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(SessionDevice());
  ASSERT_EQ(2u, g_events.size());
  EXPECT_TRUE(g_events[1].error);
}

TEST_F(RetrievalTest, FailedCommandRequestMidTransferIsAFileError) {
  auto model = Use(u"ZELVAN Q-7");
  model->AddTransferFile(tz_test::PlainTransferFile("M.JPG", Bytes(100, 1), 40));
  ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(SessionDevice());
  g_events.clear();
  model->AddTransferFile(tz_test::PlainTransferFile("N.JPG", Bytes(100, 1), 40));
  // Open, then the second command request answers an error.
  auto calls = std::make_shared<int>(0);
  model->SetHook(tz_test::kOpGetFileOperationCommand, [model, calls](const platform::fake::RecordedCommand&) {
    if (++*calls == 2) model->ForceResponse(tz_test::kOpGetFileOperationCommand, tz_test::kResponseGeneralError);
  });
  ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(SessionDevice());
  model->SetHook(tz_test::kOpGetFileOperationCommand, nullptr);
  ASSERT_EQ(2u, g_events.size());
  EXPECT_EQ("created", g_events[0].kind);
  EXPECT_TRUE(g_events[1].error);
  EXPECT_FALSE(CopyRetrievalProgress().has_open_file);
}

TEST_F(RetrievalTest, FailedCandidateLeavesThePathAlone) {
  auto model = Use(u"ZELVAN Q-7");
  model->AddTransferFile(tz_test::PlainTransferFile("KEEP.JPG", Bytes(10, 1), 10));
  ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(SessionDevice());
  model->AddTransferFile(tz_test::PlainTransferFile("OTHER.JPG", Bytes(10, 1), 10));
  model->ForceResponse(tz_test::kOpGetTransferCandidate, tz_test::kResponseGeneralError);
  g_events.clear();
  ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(SessionDevice());
  EXPECT_TRUE(g_events.empty());
  EXPECT_EQ(PathOf("KEEP.JPG"), CopyRetrievalProgress().saved_image_file_path);
}

// --- Failed pictures and their retries ------------------------------------

// A data phase cut short but answered OK is a failed try: the picture is
// not reported complete nor acknowledged; the next timer wake fetches it
// whole under the path already announced, with no second announcement.
TEST_F(RetrievalTest, ShortObjectIsTriedAgainUnderTheAnnouncedPath) {
  auto model = Use(u"ZELVAN RX70");
  model->AddObject(7, "CUT.JPG", Bytes(5000, 4));
  model->CutObject(7, 10, 2);
  FetchStandard(7);
  ASSERT_EQ(3u, g_events.size());
  EXPECT_EQ("captured", g_events[0].kind);
  EXPECT_EQ("created", g_events[1].kind);
  EXPECT_TRUE(g_events[2].error);
  EXPECT_NE(7u, CopyRetrievalProgress().callbacked_object_handle_id);
  EXPECT_TRUE(env_.WaitForLogLine("10 of 5000 bytes arrived", 0));
  EXPECT_TRUE(env_.WaitForLogLine("try 1 failed at GetObject: data phase shorter than the object's size", 0));

  // A wake that is not the timer's does not hasten the retry.
  tz_test::EditCameraStatus([](ZcsCameraStatus* s) { s->has_created_object = true; });
  EXPECT_EQ(RetrievalResult::kFailed, ReceiveCapturedImageFile(SessionDevice(), false));
  EXPECT_EQ(3u, g_events.size());

  FetchStandard(7);  // cut again
  ASSERT_EQ(4u, g_events.size());
  EXPECT_TRUE(g_events[3].error);
  FetchStandard(7);  // whole
  ASSERT_EQ(5u, g_events.size());
  EXPECT_EQ("saved", g_events[4].kind);
  EXPECT_FALSE(g_events[4].error);
  EXPECT_EQ(PathOf("CUT.JPG"), g_events[4].path);
  EXPECT_EQ(AsString(Bytes(5000, 4)), ReadFile(PathOf("CUT.JPG")));
  EXPECT_EQ(7u, CopyRetrievalProgress().callbacked_object_handle_id);
  EXPECT_TRUE(model->acknowledged().empty()) << "acknowledged later, when the service asks";
}

// A picture that keeps failing is tried on the next timer wakes, then at a
// slow pace. With a memory card slot being written it is acknowledged, so
// that the next can come, at its first try once it has failed for
// kGiveUpAfterMs, never before, however many tries failed; without a
// card copy it stays on the camera however long it fails, and comes whole
// once the cause is gone.
TEST_F(RetrievalTest, OnlyAPictureWithACardCopyIsLetGoAndOnlyAfterTheTimeLimit) {
  auto model = Use(u"ZELVAN RX70");
  struct Case {
    uint32_t sd1, sd2;
    bool let_go;
  } cases[] = {{1, 0, true}, {0, 1, true}, {0, 0, false}};
  uint32_t handle = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(handle);
    tz_test::EditCameraStatus([&](ZcsCameraStatus* s) {
      s->sd1_writing_flag = c.sd1;
      s->sd2_writing_flag = c.sd2;
    });
    model->AddObject(handle, "F.JPG", Bytes(100, 1));
    model->ForceResponse(tz_test::kOpGetObject, tz_test::kResponseGeneralError);
    const size_t acknowledged_before = model->acknowledged().size();
    auto timer_wake = [&] {
      tz_test::EditCameraStatus([&](ZcsCameraStatus* s) {
        s->has_created_object = true;
        s->created_object_handle = handle;
      });
      return ReceiveCapturedImageFile(SessionDevice(), true);
    };
    const int objects_before = CountOp("cam", tz_test::kOpGetObject);
    for (uint32_t i = 0; i < kPictureTries; ++i) EXPECT_EQ(RetrievalResult::kFailed, timer_wake());
    EXPECT_EQ(objects_before + static_cast<int>(kPictureTries), CountOp("cam", tz_test::kOpGetObject));
    // Slow tries, the last a moment short of the limit: still kept.
    for (int slow = 0; slow < 3; ++slow) {
      const int objects = CountOp("cam", tz_test::kOpGetObject);
      for (uint32_t i = 1; i < kSlowRetryTimerWakes; ++i) EXPECT_EQ(RetrievalResult::kFailed, timer_wake());
      EXPECT_EQ(objects, CountOp("cam", tz_test::kOpGetObject)) << "no try between the slow retries";
      if (slow == 2) env_.AdvanceClock(kGiveUpAfterMs - 1);
      EXPECT_EQ(RetrievalResult::kFailed, timer_wake());
      EXPECT_EQ(objects + 1, CountOp("cam", tz_test::kOpGetObject));
    }
    EXPECT_EQ(acknowledged_before, model->acknowledged().size());
    env_.AdvanceClock(1);
    RetrievalResult last = RetrievalResult::kNothingNew;
    for (uint32_t i = 0; i < kSlowRetryTimerWakes; ++i) last = timer_wake();
    if (c.let_go) {
      EXPECT_EQ(RetrievalResult::kAcknowledged, last);
      ASSERT_EQ(acknowledged_before + 1, model->acknowledged().size());
      EXPECT_EQ(handle, model->acknowledged().back());
      EXPECT_EQ(handle, CopyRetrievalProgress().callbacked_object_handle_id);
      // The status read before the acknowledgement: nothing new until a
      // poll (a timer wake) shows the camera's next offer.
      EXPECT_EQ(RetrievalResult::kNothingNew, ReceiveCapturedImageFile(SessionDevice(), false));
    } else {
      EXPECT_EQ(RetrievalResult::kFailed, last);
      EXPECT_EQ(acknowledged_before, model->acknowledged().size());
      env_.AdvanceClock(10 * kGiveUpAfterMs);
      for (uint32_t i = 0; i < kSlowRetryTimerWakes; ++i) last = timer_wake();
      EXPECT_EQ(RetrievalResult::kFailed, last);
      EXPECT_EQ(acknowledged_before, model->acknowledged().size()) << "never given up without a card copy";
      model->ForceResponse(tz_test::kOpGetObject, 0);
      for (uint32_t i = 0; i < kSlowRetryTimerWakes; ++i) last = timer_wake();
      EXPECT_EQ(RetrievalResult::kSavedWhole, last);
      EXPECT_EQ(AsString(Bytes(100, 1)), ReadFile(PathOf("F.JPG")));
      EXPECT_TRUE(env_.WaitForLogLine("never given up, as the camera holds the only copy", 0));
    }
    model->ForceResponse(tz_test::kOpGetObject, 0);
    ++handle;
  }
  EXPECT_TRUE(env_.WaitForLogLine("given up after failing for 300 s; the camera keeps it on its memory card", 0));
}

// A picture that cannot be stored (the file cannot be made, or its writes
// fail) while the camera keeps a card copy: the log gives the system's
// reason and the plan once, and again only when the reason changes, over a
// minute of 200 ms timer wakes; the plug-in sees the picture announced once
// at most. Once space is freed the next try stores it whole, well before
// the time limit.
TEST_F(RetrievalTest, StorageFailureIsLoggedOncePerCauseAndThePictureComesWholeWhenFreed) {
  struct Case {
    const char* model;
    bool fail_open;  // otherwise every write fails
    const char* step;
  } cases[] = {
      {"ZELVAN RX70", true, "making the file"},
      {"ZELVAN RX70", false, "writing the file"},
      {"ZELVAN Q-7", true, "making the file"},
      {"ZELVAN Q-7", false, "writing the file"},
  };
  uint32_t handle = 40;
  for (const Case& c : cases) {
    const bool standard = std::string(c.model) == "ZELVAN RX70";
    SCOPED_TRACE(std::string(c.model) + ", " + c.step);
    g_events.clear();
    // A camera of its own for each case, as the opened device.
    const std::string id = "cam" + std::to_string(handle);
    auto model = AddCamera(id, std::u16string(c.model, c.model + std::strlen(c.model)));
    ExchangeSessionDevice(platform::fake::NewFakePortableDevice(fake_camera(id), devices_.shared_faults()));
    tz_test::EditCameraStatus([](ZcsCameraStatus* s) { s->sd1_writing_flag = 1; });
    const std::string name = "S" + std::to_string(handle) + ".JPG";
    const std::vector<uint8_t> bytes = Bytes(3000, static_cast<uint8_t>(handle));
    if (standard) {
      model->AddObject(handle, name, bytes);
    } else {
      model->AddTransferFile(tz_test::PlainTransferFile(name, bytes, 1000));
    }
    auto timer_wake = [&] {
      env_.AdvanceClock(kPollPeriodMs);
      if (!standard) return ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(SessionDevice(), true);
      tz_test::EditCameraStatus([&](ZcsCameraStatus* s) {
        s->has_created_object = true;
        s->created_object_handle = handle;
      });
      return ReceiveCapturedImageFile(SessionDevice(), true);
    };
    const size_t first_line = env_.log_lines().size();
    auto lines_with = [&](const std::string& text) {
      const std::vector<std::string> lines = env_.log_lines();
      int n = 0;
      for (size_t i = first_line; i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos;
      return n;
    };
    platform::FakeEnv::FileFaults faults;
    faults.fail_open = c.fail_open;
    faults.fail_write_number = c.fail_open ? 0 : 1;
    faults.fail_all_writes_from_that_number = true;
    faults.error_text = "No space left on device";
    env_.SetFileFaults(faults);
    // A minute of timer wakes: the quick tries and a dozen slow ones.
    for (int wake = 0; wake < 300; ++wake) EXPECT_EQ(RetrievalResult::kFailed, timer_wake());
    const std::string failed_at = std::string(c.step) + " (";
    EXPECT_EQ(1, lines_with(failed_at)) << "one line, not one per try";
    EXPECT_EQ(1, lines_with("No space left on device"));
    EXPECT_EQ(1, lines_with("try 1 failed at " + failed_at));
    EXPECT_EQ(1, lines_with("then every 5 s; given up if it still fails 300 s after its first failed try"));
    if (c.fail_open) EXPECT_EQ(1, lines_with(name + " could not be created: No space left on device"));

    // Another cause: one more line, then none again.
    faults.error_text = "Disk quota exceeded";
    env_.SetFileFaults(faults);
    for (int wake = 0; wake < 100; ++wake) EXPECT_EQ(RetrievalResult::kFailed, timer_wake());
    EXPECT_EQ(2, lines_with(failed_at));
    EXPECT_EQ(1, lines_with("Disk quota exceeded"));
    EXPECT_TRUE(model->acknowledged().empty());

    // Space freed, within the time limit: the next try stores it whole.
    env_.SetFileFaults(platform::FakeEnv::FileFaults());
    RetrievalResult last = RetrievalResult::kFailed;
    for (uint32_t wake = 0; wake < kSlowRetryTimerWakes && last == RetrievalResult::kFailed; ++wake) {
      last = timer_wake();
    }
    EXPECT_EQ(RetrievalResult::kSavedWhole, last);
    EXPECT_EQ(AsString(bytes), ReadFile(PathOf(name)));
    int created = 0;
    for (const Event& e : g_events) created += e.kind == "created";
    EXPECT_EQ(1, created) << "announced once";
    ASSERT_FALSE(g_events.empty());
    EXPECT_EQ("saved", g_events.back().kind);
    EXPECT_FALSE(g_events.back().error);
    EXPECT_EQ(PathOf(name), g_events.back().path);
    EXPECT_EQ(1, lines_with("stored whole at try"));
    EXPECT_EQ(0, lines_with("given up after"));
    if (!standard) EXPECT_EQ(1, model->deleted_candidates());
    ++handle;
  }
}

// A data block shorter or longer than its command asked for fails the try:
// nothing is reported complete, the candidate is not deleted, and offered
// again it is fetched whole under the same path, announced once. A longer
// block fails before a byte of it is written. The candidate information's
// bytes before the name (1 here) are no size: the 100-byte picture is never
// refused on them.
TEST_F(RetrievalTest, DataBlockOfAnotherSizeKeepsTheCandidateForTheNextTry) {
  struct Case {
    const char* name;
    uint8_t seed;
    size_t keep;                 // the camera holds only this much of the picture (0: all)
    uint32_t extra_block_bytes;  // each block brings this much more than asked
    int blocks_asked;            // data blocks asked for in the failed try (-1: not checked)
    const char* written;         // the file after the failed try (null: not checked)
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // The third block brings 0 of 20 bytes, the second 30 of 40.
      {"B.JPG", 6, 70, 0, -1, nullptr, {"a data block of 40 bytes brought 30"}},
      {"L.JPG", 8, 0, 5, 1, "",
       {"a data block of 40 bytes brought more",
        "try 1 failed at GetTransferFileDataBlock: block longer than commanded"}},
  };
  auto model = Use(u"ZELVAN Q-7");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_events.clear();
    fake_camera("cam")->ClearCommands();
    const int deleted = model->deleted_candidates();
    tz_test::TransferFile faulty = tz_test::PlainTransferFile(c.name, Bytes(100, c.seed), 40);
    if (c.keep > 0) faulty.data.resize(c.keep);
    faulty.extra_block_bytes = c.extra_block_bytes;
    model->AddTransferFile(faulty);
    EXPECT_EQ(RetrievalResult::kFailed, ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(SessionDevice()));
    ASSERT_EQ(2u, g_events.size());
    EXPECT_EQ("created", g_events[0].kind);
    EXPECT_EQ("saved", g_events[1].kind);
    EXPECT_TRUE(g_events[1].error);
    EXPECT_EQ(deleted, model->deleted_candidates());
    if (c.blocks_asked >= 0) {
      EXPECT_EQ(c.blocks_asked, CountOp("cam", tz_test::kOpGetTransferFileDataBlock)) << "the block ends the try";
    }
    if (c.written != nullptr) EXPECT_EQ(c.written, ReadFile(PathOf(c.name))) << "nothing of the block is written";
    for (const std::string& line : c.lines) EXPECT_TRUE(env_.WaitForLogLine(line, 0)) << line;

    // The camera offers the same candidate again, now whole.
    model->DropTransferFile();
    model->AddTransferFile(tz_test::PlainTransferFile(c.name, Bytes(100, c.seed), 40));
    EXPECT_EQ(RetrievalResult::kSavedWhole, ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(SessionDevice()));
    ASSERT_EQ(3u, g_events.size()) << "announced once";
    EXPECT_FALSE(g_events[2].error);
    EXPECT_EQ(PathOf(c.name), g_events[2].path);
    EXPECT_EQ(100u, g_events[2].size);
    EXPECT_EQ(AsString(Bytes(100, c.seed)), ReadFile(PathOf(c.name)));
    EXPECT_EQ(deleted + 1, model->deleted_candidates());
  }
}

// --- Refused acknowledgements and deletions -------------------------------

// Counts the created and saved callbacks of `path`, and those with an error.
struct Announcements {
  int created = 0, saved = 0, failed = 0;
};
Announcements AnnouncementsOf(const std::string& path) {
  Announcements a;
  for (const Event& e : g_events) {
    if (e.path != path) continue;
    a.created += e.kind == "created";
    a.saved += e.kind == "saved";
    a.failed += e.kind == "saved" && e.error;
  }
  return a;
}

// --- Busy answers during a transfer ---------------------------------------

// The log lines written since line `from` that contain `text`.
int CountLogLines(const std::vector<std::string>& lines, const std::string& text, size_t from) {
  int n = 0;
  for (size_t i = from; i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos;
  return n;
}

// A step of a picture's transfer answered busy three times (either kind),
// for both protocols: no try counts as failed (no "try N failed" line), the
// picture is tried again on the next timer wakes only (other wakes send
// nothing), then stored whole, announced once, byte for byte the camera's
// copy; one log line opens the episode and one ends it.
TEST_F(RetrievalTest, BusyTransferStepsAreRiddenOutWithoutAFailedTry) {
  using tz_test::BusyKind;
  struct Case {
    bool extended;
    uint32_t op;
    int sent;  // sends of the operation, busy ones included
  } cases[] = {
      {false, tz_test::kOpGetObjectInfo, 4},
      {false, tz_test::kOpGetObject, 4},
      {true, tz_test::kOpGetTransferCandidate, 4},
      {true, tz_test::kOpGetFileOperationCommand, 8},  // open, three blocks, close
      {true, tz_test::kOpGetTransferFileDataBlock, 6},
  };
  for (const bool extended : {false, true}) {
    auto model = Use(extended ? u"ZELVAN Q-7" : u"ZELVAN RX70");
    uint32_t handle = 0x300;
    for (const BusyKind kind : {BusyKind::kDeviceBusy, BusyKind::kErrorBusy}) {
      for (const Case& c : cases) {
        if (c.extended != extended) continue;
        SCOPED_TRACE(std::string(tz_test::BusyKindName(kind)) + " " + std::to_string(c.op));
        ResetRetrievalForTesting();
        fake_camera("cam")->ClearCommands();
        g_events.clear();
        const std::string name = std::string(extended ? "EXT_" : "STD_") + std::to_string(++handle) + ".JPG";
        const std::vector<uint8_t> data = Bytes(100, static_cast<uint8_t>(handle));
        if (extended) {
          model->AddTransferFile(tz_test::PlainTransferFile(name, data, 40));
        } else {
          model->AddObject(handle, name, data);
          tz_test::EditCameraStatus([&](ZcsCameraStatus* s) {
            s->has_created_object = true;
            s->created_object_handle = handle;
          });
        }
        model->AnswerBusy(c.op, kind, 3);
        const size_t log_from = env_.log_lines().size();
        auto wake = [&](bool timer_wake) {
          return extended ? ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(SessionDevice(), timer_wake)
                          : ReceiveCapturedImageFile(SessionDevice(), timer_wake);
        };
        wake(true);
        EXPECT_EQ(1, CountOp("cam", c.op));
        EXPECT_EQ(RetrievalResult::kFailed, wake(false));  // waits for the timer's wake
        EXPECT_EQ(1, CountOp("cam", c.op));
        RetrievalResult last = RetrievalResult::kFailed;
        for (int tick = 0; tick < 3; ++tick) {
          env_.AdvanceClock(kPollPeriodMs);
          last = wake(true);
        }
        EXPECT_EQ(RetrievalResult::kSavedWhole, last);
        EXPECT_EQ(c.sent, CountOp("cam", c.op));
        EXPECT_EQ(AsString(data), ReadFile(PathOf(name)));
        const Announcements a = AnnouncementsOf(PathOf(name));
        EXPECT_EQ(1, a.created);
        EXPECT_EQ(1, a.saved - a.failed);
        const std::vector<std::string> lines = env_.log_lines();
        EXPECT_EQ(1, CountLogLines(lines, "answered busy", log_from));
        EXPECT_EQ(1, CountLogLines(lines, "answered again after 600 ms and 3 retries", log_from));
        EXPECT_EQ(0, CountLogLines(lines, "failed at", log_from));
      }
    }
    devices_.RemoveDevice("cam");
  }
}

// Busy answers outlasting kBusyRetryMs: the try counts as failed (logged
// with its step and the busy answer), and the picture follows the retry
// rule of any failed try; it is never acknowledged.
TEST_F(RetrievalTest, BusyOutlastingTheBoundIsAFailedTry) {
  using tz_test::BusyKind;
  auto model = Use(u"ZELVAN RX70");
  uint32_t handle = 0x400;
  for (const BusyKind kind : {BusyKind::kDeviceBusy, BusyKind::kErrorBusy}) {
    SCOPED_TRACE(tz_test::BusyKindName(kind));
    ResetRetrievalForTesting();
    const std::string name = "OUT_" + std::to_string(++handle) + ".JPG";
    model->AddObject(handle, name, Bytes(80, 3));
    tz_test::EditCameraStatus([&](ZcsCameraStatus* s) {
      s->has_created_object = true;
      s->created_object_handle = handle;
    });
    model->AnswerBusy(tz_test::kOpGetObjectInfo, kind, -1);
    const size_t log_from = env_.log_lines().size();
    for (uint64_t t = 0; t <= kBusyRetryMs; t += kPollPeriodMs) {
      EXPECT_EQ(RetrievalResult::kFailed, ReceiveCapturedImageFile(SessionDevice(), true));
      env_.AdvanceClock(kPollPeriodMs);
    }
    const std::vector<std::string> lines = env_.log_lines();
    EXPECT_EQ(1, CountLogLines(lines, "answered busy", log_from));
    EXPECT_EQ(1, CountLogLines(lines, "still failing after 3000 ms and 15 retries", log_from));
    EXPECT_EQ(1, CountLogLines(lines, ": try 1 failed at GetObjectInfo", log_from));
    EXPECT_EQ(0, CountLogLines(lines, ": try 2 failed", log_from));
    EXPECT_TRUE(model->acknowledged().empty());
    model->AnswerBusy(tz_test::kOpGetObjectInfo, kind, 0);
    env_.AdvanceClock(kPollPeriodMs);
    EXPECT_EQ(RetrievalResult::kSavedWhole, ReceiveCapturedImageFile(SessionDevice(), true));
    EXPECT_EQ(AsString(Bytes(80, 3)), ReadFile(PathOf(name)));
  }
}

// The acknowledgement of a picture saved whole, refused a number of times
// with either busy answer (the plug-in's request first, then retrieval on
// timer wakes): the picture
// is never fetched again; it is acknowledged at the first try the camera
// takes, and after kPictureTries refusals no more are sent and the log
// says the queue is blocked. Wakes other than the timer's send nothing.
TEST_F(RetrievalTest, RefusedAcknowledgementIsSentAgainNeverFetchedAgain) {
  const int kAlways = -1;
  struct Case {
    int refusals;
    bool acknowledged;
  } cases[] = {{1, true}, {static_cast<int>(kPictureTries) - 1, true}, {kAlways, false}};
  auto model = Use(u"ZELVAN RX70");
  uint32_t handle = 0x70;
  for (const tz_test::BusyKind kind : {tz_test::BusyKind::kDeviceBusy, tz_test::BusyKind::kErrorBusy})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(tz_test::BusyKindName(kind)) + " " + std::to_string(c.refusals));
    ResetRetrievalForTesting();
    g_events.clear();
    const std::string name = "ACK_" + std::to_string(handle) + ".JPG";
    model->AddObject(handle, name, Bytes(300, static_cast<uint8_t>(handle)));
    FetchStandard(handle);
    model->AnswerBusy(tz_test::kOpReceivedCreatedObject, kind, c.refusals);
    const int acks_before = CountOp("cam", tz_test::kOpReceivedCreatedObject);
    const size_t acknowledged_before = model->acknowledged().size();
    EXPECT_FALSE(AcknowledgeOfferedPicture(SessionDevice()));
    EXPECT_EQ(RetrievalResult::kNothingNew, ReceiveCapturedImageFile(SessionDevice(), false));
    // Timer wakes (each after a poll that still shows the handle) until the
    // acknowledgement goes through or is given up.
    RetrievalResult last = RetrievalResult::kFailed;
    for (uint32_t wake = 0; wake < 2 * kPictureTries && last == RetrievalResult::kFailed; ++wake) {
      last = ReceiveCapturedImageFile(SessionDevice(), true);
    }
    if (!c.acknowledged) {
      for (uint32_t wake = 0; wake < kSlowRetryTimerWakes; ++wake) {
        EXPECT_EQ(RetrievalResult::kNothingNew, ReceiveCapturedImageFile(SessionDevice(), true));
      }
    }
    EXPECT_EQ(1, CountOp("cam", tz_test::kOpGetObject)) << "fetched once";
    const Announcements a = AnnouncementsOf(PathOf(name));
    EXPECT_EQ(1, a.created);
    EXPECT_EQ(1, a.saved);
    EXPECT_EQ(0, a.failed);
    EXPECT_EQ(AsString(Bytes(300, static_cast<uint8_t>(handle))), ReadFile(PathOf(name)));
    if (c.acknowledged) {
      EXPECT_EQ(RetrievalResult::kAcknowledged, last);
      EXPECT_EQ(c.refusals + 1, CountOp("cam", tz_test::kOpReceivedCreatedObject) - acks_before);
      ASSERT_EQ(acknowledged_before + 1, model->acknowledged().size());
      EXPECT_EQ(handle, model->acknowledged().back());
    } else {
      EXPECT_EQ(RetrievalResult::kNothingNew, last);
      EXPECT_EQ(static_cast<int>(kPictureTries), CountOp("cam", tz_test::kOpReceivedCreatedObject) - acks_before);
      EXPECT_EQ(acknowledged_before, model->acknowledged().size());
      EXPECT_TRUE(env_.WaitForLogLine("acknowledgement refused 5 times; the camera's queue is blocked", 0));
    }
    model->Refuse(tz_test::kOpReceivedCreatedObject, 0, 0);
    fake_camera("cam")->ClearCommands();
    handle += 1;
  }
}

// A new session forgets the handle saved last (a camera may number its
// objects afresh): offered again, it is fetched, also when its
// acknowledgement was refused for good in the session before.
TEST_F(RetrievalTest, ANewSessionForgetsTheHandleSavedLast) {
  auto model = Use(u"ZELVAN RX70");
  model->AddObject(0x80, "S.JPG", Bytes(40, 4));
  FetchStandard(0x80);
  model->Refuse(tz_test::kOpReceivedCreatedObject, tz_test::kResponseDeviceBusy, -1);
  EXPECT_FALSE(AcknowledgeOfferedPicture(SessionDevice()));
  for (uint32_t wake = 0; wake < kPictureTries; ++wake) ReceiveCapturedImageFile(SessionDevice(), true);
  EXPECT_EQ(RetrievalResult::kNothingNew, ReceiveCapturedImageFile(SessionDevice(), true));
  StartPictureRetriesForNewSession();
  EXPECT_EQ(RetrievalResult::kSavedWhole, ReceiveCapturedImageFile(SessionDevice(), true));
  EXPECT_EQ(PathOf("S(1).JPG"), CopyRetrievalProgress().saved_image_file_path);
}

// The handle saved last offered again on a timer wake: a new picture once
// its acknowledgement went through (a camera that reuses handles), the same
// picture (nothing fetched) while it has not.
TEST_F(RetrievalTest, AHandleOfferedAgainIsANewPictureOnlyOnceAcknowledged) {
  struct Case {
    bool acknowledged;
    RetrievalResult result;
  } cases[] = {{true, RetrievalResult::kSavedWhole}, {false, RetrievalResult::kNothingNew}};
  auto model = Use(u"ZELVAN RX70");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acknowledged);
    ResetRetrievalForTesting();
    model->AddObject(0x90, "FIRST.JPG", Bytes(50, 1));
    FetchStandard(0x90);
    if (c.acknowledged) {
      EXPECT_TRUE(AcknowledgeOfferedPicture(SessionDevice()));
    }
    // The status read before the acknowledgement.
    EXPECT_EQ(RetrievalResult::kNothingNew, ReceiveCapturedImageFile(SessionDevice(), false));
    model->AddObject(0x90, "SECOND.JPG", Bytes(60, 2));
    tz_test::EditCameraStatus([](ZcsCameraStatus* s) {
      s->has_created_object = true;
      s->created_object_handle = 0x90;
    });
    EXPECT_EQ(c.result, ReceiveCapturedImageFile(SessionDevice(), true));
    EXPECT_EQ(c.acknowledged, std::filesystem::exists(PathOf("SECOND.JPG")));
    if (c.acknowledged) {
      EXPECT_EQ(AsString(Bytes(60, 2)), ReadFile(PathOf("SECOND.JPG")));
    }
    std::filesystem::remove(PathOf("FIRST.JPG"));
    std::filesystem::remove(PathOf("SECOND.JPG"));
  }
}

// A candidate stored whole whose deletion is refused (either busy answer):
// deleted again on
// timer wakes, never fetched or announced again (no "(1)" copy); refused
// kPictureTries times, it is given up with one line, and its being
// offered first again is logged once as a blocked queue.
TEST_F(RetrievalTest, RefusedDeleteIsSentAgainNeverFetchedAgain) {
  struct Case {
    int refusals;
    bool deleted;
  } cases[] = {{1, true}, {static_cast<int>(kPictureTries) - 1, true}, {-1, false}};
  auto model = Use(u"ZELVAN Q-7");
  int n = 0;
  for (const tz_test::BusyKind kind : {tz_test::BusyKind::kDeviceBusy, tz_test::BusyKind::kErrorBusy})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(tz_test::BusyKindName(kind)) + " " + std::to_string(c.refusals));
    ResetRetrievalForTesting();
    g_events.clear();
    fake_camera("cam")->ClearCommands();
    const std::string name = "DEL_" + std::to_string(++n) + ".JPG";
    const int deleted_before = model->deleted_candidates();
    model->AddTransferFile(tz_test::PlainTransferFile(name, Bytes(100, static_cast<uint8_t>(n)), 40));
    model->AnswerBusy(tz_test::kOpDeleteTransferCandidate, kind, c.refusals);
    EXPECT_EQ(RetrievalResult::kSavedWhole, ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(SessionDevice(), true));
    EXPECT_EQ(RetrievalResult::kNothingNew, ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(SessionDevice(), false));
    RetrievalResult last = RetrievalResult::kFailed;
    for (uint32_t wake = 0; wake < 2 * kPictureTries; ++wake) {
      last = ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(SessionDevice(), true);
    }
    EXPECT_EQ(3, CountOp("cam", tz_test::kOpGetTransferFileDataBlock)) << "fetched once";
    const Announcements a = AnnouncementsOf(PathOf(name));
    EXPECT_EQ(1, a.created);
    EXPECT_EQ(1, a.saved);
    EXPECT_EQ(0, a.failed);
    EXPECT_EQ(2u, g_events.size()) << "no other picture announced";
    EXPECT_EQ(AsString(Bytes(100, static_cast<uint8_t>(n))), ReadFile(PathOf(name)));
    EXPECT_FALSE(std::filesystem::exists(PathOf("DEL_" + std::to_string(n) + "(1).JPG")));
    if (c.deleted) {
      EXPECT_EQ(deleted_before + 1, model->deleted_candidates());
      EXPECT_EQ(c.refusals + 1, CountOp("cam", tz_test::kOpDeleteTransferCandidate));
      EXPECT_EQ(RetrievalResult::kNothingNew, last);
    } else {
      EXPECT_EQ(deleted_before, model->deleted_candidates());
      EXPECT_EQ(static_cast<int>(kPictureTries), CountOp("cam", tz_test::kOpDeleteTransferCandidate));
      EXPECT_EQ(RetrievalResult::kNothingNew, last);
      int refused_for_good = 0, blocked = 0;
      for (const std::string& line : env_.log_lines()) {
        refused_for_good += line.find("deleting " + name + " refused for good") != std::string::npos;
        blocked += line.find("keeps offering " + name + " first") != std::string::npos;
      }
      EXPECT_EQ(1, refused_for_good);
      EXPECT_EQ(1, blocked);
      model->DropTransferFile();
    }
    model->Refuse(tz_test::kOpDeleteTransferCandidate, 0, 0);
  }
}

// A picture stored whole whose announcement never reaches the plug-in (the
// saved-file callback says so: "shutdown", the plug-in gone) stays on the
// camera: the candidate is not deleted and, offered again, not fetched again
// in this session; a new session fetches it whole into a file of its own.
// The standard protocol leaves the acknowledgement to the service, and the
// unacknowledged handle is not fetched again either.
TEST_F(RetrievalTest, PictureThePluginIsNotToldOfStaysOnTheCamera) {
  for (const bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended" : "standard");
    auto model = Use(extended ? u"ZELVAN Q-7" : u"ZELVAN RX70");
    ResetRetrievalForTesting();
    fake_camera("cam")->ClearCommands();
    g_events.clear();
    const std::string name = extended ? "KEEP_Q.JPG" : "KEEP_R.JPG";
    const std::string copy = extended ? "KEEP_Q(1).JPG" : "KEEP_R(1).JPG";
    const std::vector<uint8_t> data = Bytes(300, extended ? 3 : 4);
    const uint16_t data_op = extended ? tz_test::kOpGetTransferFileDataBlock : tz_test::kOpGetObject;
    const int deleted_before = model->deleted_candidates();
    g_plugin_told = false;
    auto fetch = [&](bool timer_wake) {
      if (extended) return ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(SessionDevice(), timer_wake);
      tz_test::EditCameraStatus([](ZcsCameraStatus* s) {
        s->has_created_object = true;
        s->created_object_handle = 0x77;
      });
      return ReceiveCapturedImageFile(SessionDevice(), timer_wake);
    };
    if (extended) {
      model->AddTransferFile(tz_test::PlainTransferFile(name, data, 100));
    } else {
      model->AddObject(0x77, name, data);
    }
    fetch(true);
    const int data_ops = CountOp("cam", data_op);
    for (uint32_t wake = 0; wake < 2 * kPictureTries; ++wake) {
      EXPECT_EQ(RetrievalResult::kNothingNew, fetch(wake % 2 == 0));
    }
    EXPECT_EQ(data_ops, CountOp("cam", data_op)) << "not fetched again in the session";
    EXPECT_EQ(0, CountOp("cam", tz_test::kOpDeleteTransferCandidate));
    EXPECT_EQ(0, CountOp("cam", tz_test::kOpReceivedCreatedObject));
    EXPECT_EQ(deleted_before, model->deleted_candidates());
    EXPECT_EQ(AsString(data), ReadFile(PathOf(name)));

    g_plugin_told = true;
    StartPictureRetriesForNewSession();
    EXPECT_EQ(RetrievalResult::kSavedWhole, fetch(true));
    EXPECT_EQ(AsString(data), ReadFile(PathOf(copy)));
    if (extended) EXPECT_EQ(deleted_before + 1, model->deleted_candidates());
  }
}

// --- Through the watch thread ----------------------------------------------

std::mutex g_saved_mu;
std::condition_variable g_saved_cv;
int g_saved_count = 0;
bool OnSavedSignal(char* p, bool raw, uint32_t n, bool err) {
  std::lock_guard<std::mutex> l(g_saved_mu);
  ++g_saved_count;
  g_saved_cv.notify_all();
  return true;
}
void OnStatusIgnored(ZcsCameraStatus*) {}

TEST_F(RetrievalTest, PollSeeingANewObjectFetchesItOnTheWatchThread) {
  ZcsSetSavedImageFileCallbackFunc(OnSavedSignal);
  ZcsSetCreatedImageDataCallbackFunc(nullptr);
  ZcsSetCapturedImageCallbackFunc([](uint32_t) {});
  ZcsSetWatchCameraStatusCallbackFunc(OnStatusIgnored);
  g_saved_count = 0;
  auto model = AddCamera("cam", u"ZELVAN RX70");
  model->SetFirmwareVersion("2.00");
  ASSERT_EQ(1u, ZcsGetZelvanTetheringDeviceList());
  ASSERT_TRUE(ZcsStartTethering());
  model->AddObject(0x99, "W.JPG", Bytes(64, 5));
  env_.FireTimers();
  std::unique_lock<std::mutex> l(g_saved_mu);
  ASSERT_TRUE(g_saved_cv.wait_for(l, std::chrono::seconds(30), [] { return g_saved_count >= 1; }));
  EXPECT_EQ(AsString(Bytes(64, 5)), ReadFile(PathOf("W.JPG")));
}

}  // namespace
