// The camera operations: the parameters each one sends, the release kind,
// mirror option and latch, the no-device rule and the data callbacks.
#include "camera/camera_operations.h"

#define TZ_FAKE_ZELVAN_CAMERA_WITH_FIXTURE
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "camera/camera_status.h"
#include "camera/device_discovery.h"
#include "camera/image_retrieval.h"
#include "camera/tethering_session.h"
#include "platform/env.h"
#include "platform/fake/fake_portable_device.h"
#include "tests/fake_zelvan_camera.h"

namespace {

using platform::fake::FakeCamera;
using platform::fake::FakeDeviceEnv;
using platform::fake::FaultPoint;
using platform::fake::Reply;
namespace wpd = platform::wpd;

// A streamed data phase's pieces, appended in the order they arrive.
struct PieceSink {
  std::string* sink;
  bool operator()(const uint8_t* pData, uint32_t DataNBytes) const {
    sink->append(reinterpret_cast<const char*>(pData), DataNBytes);
    return true;
  }
};

class CameraOperationsTest : public ::testing::Test {
 protected:
  CameraOperationsTest() : env_(platform::Env::Default()) {
    platform::Env::SetCurrent(&env_);
    tz_test::ResetCameraLayer();
    camera_ = std::make_shared<FakeCamera>();
    ExchangeSessionDevice(platform::fake::NewFakePortableDevice(camera_, env_.shared_faults()));
  }
  ~CameraOperationsTest() override {
    tz_test::ResetCameraLayer();
    platform::Env::SetCurrent(nullptr);
  }

  FakeDeviceEnv env_;
  std::shared_ptr<FakeCamera> camera_;
};

// Changes retrieval's plain values through `edit`.
template <typename Edit>
void EditRetrieval(Edit edit) {
  RetrievalProgress progress = CopyRetrievalProgress();
  edit(&progress);
  ReplaceRetrievalProgressForTesting(progress);
}

struct OperationCase {
  const char* name;
  std::function<platform::wpd::HRESULT()> send;
  uint32_t op;
  std::vector<uint32_t> params;
  bool with_data;
};

std::vector<OperationCase> AllOperations() {
  // the status's CreatedObjectHandle is 0x55 and the file-operation
  // parameter 4096 in these cases; the product is the Q7.
  return {
      {"VendorModeOn", [] { return SendSetZelvanVendorMode(true); }, 0x9001,
       {13, ZelvanModelCode(ZCS_PRODUCT_Q7), 1, 1, 0}, false},
      {"VendorModeOff", [] { return SendSetZelvanVendorMode(false); }, 0x9001,
       {13, ZelvanModelCode(ZCS_PRODUCT_Q7), 0, 1, 0}, false},
      {"Initiate", [] { return SendInitiateZelvanCapture(); }, 0x9011, {0, 2, 0, 0}, false},
      {"Terminate", [] { return SendTerminateZelvanCapture(); }, 0x9012, {0}, false},
      {"CreatedObject", [] { return SendReceivedZelvanCreatedObject(); }, 0x9003, {0x55}, false},
      {"CardWriting", [] { return SendSetCardWritingMode(true, false); }, 0x9004, {1, 0}, false},
      {"CardWritingAuto", [] { return SendSetCardWritingModeAuto(); }, 0x9004, {2, 0}, false},
      {"DeleteCandidate", [] { return SendDeleteTransferCandidate(); }, 0x900E, {}, false},
      {"DeviceInfo", [] { ZCS_DEVICE_INFO info{}; return SendGetDeviceInfo(&info); }, 0x1001, {}, true},
      {"AllCondition", [] { return SendGetAllCondition(); }, 0x900F, {0, 0, 0, 0, 0}, true},
      {"ObjectInfo", [] { return SendGetObjectInfo(); }, 0x1008, {0x55}, true},
      {"Object", [] { std::string d; uint32_t n = 0; return SendGetObjectStreamed(0x55, PieceSink{&d}, &n); },
       0x1009, {0x55}, true},
      {"Candidate", [] { return SendGetTransferCandidateFileInfo(0); }, 0x900B, {0}, true},
      {"FileOperation", [] { return SendGetCamFileOperationCommand(); }, 0x900C, {}, true},
      {"FileBlock", [] { std::string d; uint32_t n = 0; return SendGetTransferFileDataBlockStreamed(PieceSink{&d}, &n); },
       0x900D, {4096}, true},
  };
}

void SetUpState() {
  ZCS_CAMERA_STATUS status = ZcsCopyCameraStatus();
  status.CreatedObjectHandle = 0x55;
  status.SD1WritingFlag = 0;
  status.SD2WritingFlag = 7;
  ReplaceCameraStatus(status);
  EditRetrieval([](RetrievalProgress* p) { p->m_CamFileOperationCommandParam = 4096; });
  DeviceDiscoveryState discovery = CopyDeviceDiscoveryState();
  discovery.m_CurrentProductNameID = ZCS_PRODUCT_Q7;
  ReplaceDeviceDiscoveryStateForTesting(discovery);
}

TEST_F(CameraOperationsTest, EveryOperationSendsItsCodeAndParameters) {
  for (const OperationCase& c : AllOperations()) {
    SCOPED_TRACE(c.name);
    SetUpState();
    camera_->ClearCommands();
    EXPECT_EQ(0, c.send());
    ASSERT_EQ(1u, camera_->commands().size());
    EXPECT_EQ(c.op, camera_->commands()[0].op_code);
    EXPECT_EQ(c.params, camera_->commands()[0].params);
    EXPECT_EQ(c.with_data, camera_->commands()[0].with_data_phase);
  }
}

TEST_F(CameraOperationsTest, NoDeviceMeansEFailAndNothingChanged) {
  ExchangeSessionDevice(nullptr);
  for (const OperationCase& c : AllOperations()) {
    SCOPED_TRACE(c.name);
    SetUpState();
    EditRetrieval([](RetrievalProgress* p) { p->m_ObjectSize = 10; });
    SetContinuesReleasingNowForTesting(true);
    EXPECT_EQ(wpd::kEFail, c.send());
    EXPECT_EQ(10u, CopyRetrievalProgress().m_ObjectSize);
    EXPECT_TRUE(IsContinuesReleasingNow());
  }
  EXPECT_TRUE(env_.faults().trace().empty());
}

TEST_F(CameraOperationsTest, ModelCodesAreDistinct) {
  uint32_t codes[] = {ZelvanModelCode(ZCS_PRODUCT_RX70), ZelvanModelCode(ZCS_PRODUCT_Q7),
                      ZelvanModelCode(ZCS_PRODUCT_QS), ZelvanModelCode(ZCS_PRODUCT_Q7_MARK_II)};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(0u, codes[i]);
    for (int j = i + 1; j < 4; ++j) EXPECT_NE(codes[i], codes[j]);
  }
}

TEST_F(CameraOperationsTest, VendorModeNeedsAnOkResponse) {
  struct Case {
    uint32_t response;
    bool fail_transport;
    platform::wpd::HRESULT want;
  } cases[] = {{0x2001, false, 0}, {0x2002, false, wpd::kEFail}, {0x2019, false, wpd::kEFail},
               {0x2001, true, wpd::kEFail}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    env_.faults().Reset();
    if (c.fail_transport) env_.faults().FailWhen(FaultPoint::kSendCommand, wpd::kSFalse);
    camera_->Script(0x9001, Reply(c.response));
    EXPECT_EQ(c.want, SendSetZelvanVendorMode(true));
  }
}

TEST_F(CameraOperationsTest, ReleaseKindMirrorAndLatch) {
  struct Case {
    uint32_t drive, exposure;
    bool bulb_timer;
    uint32_t mirror_mode, status_flags;
    uint32_t response;
    bool latch_before;
    uint32_t want_kind, want_mirror;
    bool want_latch_after_initiate;
  } cases[] = {
      {4, 0, false, 0, 0, 0x2001, false, 1, 2, true},
      {5, 9, false, 0, 0, 0x2001, false, 1, 2, true},  // drive mode judged first
      {6, 0, true, 0, 0, 0x2001, false, 1, 2, true},
      {1, 9, false, 0, 0, 0x2001, false, 2, 2, true},
      {1, 12, true, 0, 0, 0x2001, false, 2, 2, false},  // bulb timer: no latch
      {1, 12, true, 0, 0, 0x2001, true, 2, 2, true},    // ...and left as it was
      {1, 20, false, 0, 0, 0x2001, false, 2, 2, true},
      {0, 3, false, 0, 0, 0x2001, false, 0, 2, false},
      {0, 3, false, 0, 0, 0x2001, true, 0, 2, true},      // single release leaves the latch
      {4, 0, false, 0, 0, 0x2019, false, 1, 2, false},    // error response: unchanged
      {0, 0, false, 1, 0, 0x2001, false, 0, 3, false},    // mirror down
      {0, 0, false, 1, 1u << 11, 0x2001, false, 0, 2, false},  // mirror up
      {0, 0, false, 0, 1u << 11, 0x2001, false, 0, 2, false},  // no mirror-up mode
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "drive " << c.drive << " exposure " << c.exposure << " mirror "
                                      << c.mirror_mode << " response " << c.response);
    ZCS_CAMERA_STATUS status = ZcsCopyCameraStatus();
    status.DriveMode = c.drive;
    status.ExposureMode = c.exposure;
    status.IsBulbTimer = c.bulb_timer;
    status.MirrorUpMode = c.mirror_mode;
    status.StatusFlags = c.status_flags;
    ReplaceCameraStatus(status);
    SetContinuesReleasingNowForTesting(c.latch_before);
    camera_->Script(0x9011, Reply(c.response));
    camera_->Script(0x9012, Reply(c.response));
    camera_->ClearCommands();
    EXPECT_EQ(0, SendInitiateZelvanCapture());
    EXPECT_EQ(c.want_latch_after_initiate, IsContinuesReleasingNow());
    EXPECT_EQ(0, SendTerminateZelvanCapture());
    EXPECT_EQ(c.response == 0x2001 ? false : c.want_latch_after_initiate, IsContinuesReleasingNow());
    auto cmds = camera_->commands();
    ASSERT_EQ(2u, cmds.size());
    EXPECT_EQ(std::vector<uint32_t>({c.want_kind, c.want_mirror, 0, 0}), cmds[0].params);
    EXPECT_EQ(std::vector<uint32_t>({c.want_kind}), cmds[1].params);
  }
}

TEST_F(CameraOperationsTest, CardWritingMasks) {
  struct Case {
    bool sd1, sd2;
    uint32_t mask;
  } cases[] = {{false, false, 0}, {true, false, 1}, {false, true, 2}, {true, true, 3}};
  for (const Case& c : cases) {
    camera_->ClearCommands();
    EXPECT_EQ(0, SendSetCardWritingMode(c.sd1, c.sd2));
    EXPECT_EQ(std::vector<uint32_t>({c.mask, 0}), camera_->commands().at(0).params);
    ZCS_CAMERA_STATUS status = ZcsCopyCameraStatus();
    status.SD1WritingFlag = c.sd1 ? 1 : 0;
    status.SD2WritingFlag = c.sd2 ? 0x100 : 0;
    ReplaceCameraStatus(status);
    camera_->ClearCommands();
    EXPECT_EQ(0, SendSetCardWritingModeAuto());
    EXPECT_EQ(std::vector<uint32_t>({c.mask, 0}), camera_->commands().at(0).params);
  }
}

TEST_F(CameraOperationsTest, TransportFailureIsPassedUp) {
  env_.faults().FailWhen(FaultPoint::kAdd, wpd::kSFalse);
  EXPECT_EQ(wpd::kSFalse, SendReceivedZelvanCreatedObject());
  env_.faults().Reset();
  env_.faults().FailWhen(FaultPoint::kCreateValues, wpd::kEOutOfMemory);
  EditRetrieval([](RetrievalProgress* p) { p->m_CamFileOperationCommandType = 9; });
  EXPECT_EQ(wpd::kEOutOfMemory, SendGetCamFileOperationCommand());
  EXPECT_EQ(9, CopyRetrievalProgress().m_CamFileOperationCommandType);  // no callback ran
}

TEST_F(CameraOperationsTest, FileOperationCommandBlock) {
  struct Case {
    std::vector<uint8_t> block;
    uint8_t type;
    uint32_t param;
  } cases[] = {
      {{3, 0x00, 0x10, 0x00, 0x00}, 3, 0x1000},
      {{4, 0x78, 0x56, 0x34, 0x12}, 4, 0x12345678},
      {{1, 0, 0, 0, 0, 0xEE}, 1, 0},  // longer: the first five bytes count
      {{3, 0x00, 0x10, 0x00}, 0, 0},  // short: an unknown command
      {{}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block.size());
    EditRetrieval([](RetrievalProgress* p) { p->m_CamFileOperationCommandType = 0xAA; });
    camera_->Script(0x900C, Reply(0x2001, c.block));
    EXPECT_EQ(0, SendGetCamFileOperationCommand());
    EXPECT_EQ(c.type, CopyRetrievalProgress().m_CamFileOperationCommandType);
    EXPECT_EQ(c.param, CopyRetrievalProgress().m_CamFileOperationCommandParam);
  }
}

TEST_F(CameraOperationsTest, TransferFileBlockCountsRequestsAndHandsOverWhatArrives) {
  std::string written;
  uint32_t received = 0;
  EditRetrieval([](RetrievalProgress* p) { p->m_CamFileOperationCommandParam = 5; });
  camera_->Script(0x900D, Reply(0x2001, {'h', 'e', 'l'}));
  EXPECT_EQ(0, SendGetTransferFileDataBlockStreamed(PieceSink{&written}, &received));
  EXPECT_EQ(5u, CopyRetrievalProgress().m_ObjectSize);
  EXPECT_EQ("hel", written);
  EXPECT_EQ(3u, received);

  // A failed transaction still counts the request; nothing is handed over.
  env_.faults().FailWhen(FaultPoint::kSendCommand, wpd::kEFail);
  EXPECT_EQ(wpd::kEFail, SendGetTransferFileDataBlockStreamed(PieceSink{&written}, &received));
  EXPECT_EQ(10u, CopyRetrievalProgress().m_ObjectSize);
  EXPECT_EQ("hel", written);
  EXPECT_EQ(0u, received);
  env_.faults().Reset();

  // A size of 0 is still sent.
  EditRetrieval([](RetrievalProgress* p) { p->m_CamFileOperationCommandParam = 0; });
  camera_->ClearCommands();
  EXPECT_EQ(0, SendGetTransferFileDataBlockStreamed(PieceSink{&written}, &received));
  EXPECT_EQ(10u, CopyRetrievalProgress().m_ObjectSize);
  EXPECT_EQ(1u, camera_->commands().size());
}

TEST_F(CameraOperationsTest, DeviceInfoFillsTheGivenRecordOnly) {
  std::vector<uint8_t> d = {100, 0, 6, 0, 0, 0, 100, 0, 0, 0, 0};
  for (int i = 0; i < 5; ++i) d.insert(d.end(), {0, 0, 0, 0});
  d.insert(d.end(), {0, 0});  // manufacturer, model empty
  d.insert(d.end(), {5, '1', 0, '.', 0, '2', 0, '0', 0, 0, 0});
  camera_->Script(0x1001, Reply(0x2001, d));
  DeviceDiscoveryState discovery;
  discovery.m_CurrentDeviceInfoIndex = 2;
  ReplaceDeviceDiscoveryStateForTesting(discovery);
  ZCS_DEVICE_INFO info{};
  EXPECT_EQ(0, SendGetDeviceInfo(&info));
  EXPECT_STREQ("1.20", info.FirmwareVersion);
  // The scan's table is the discovery unit's: the read leaves it alone.
  EXPECT_STREQ("", CopyDeviceDiscoveryState().m_DeviceInfo[2].FirmwareVersion);
  EXPECT_STREQ("", CopyDeviceDiscoveryState().m_DeviceInfo[0].FirmwareVersion);
}

TEST_F(CameraOperationsTest, ShortConditionBlockLeavesTheStatus) {
  ZCS_CAMERA_STATUS status = ZcsCopyCameraStatus();
  status.CreatedObjectHandle = 0x1234;
  ReplaceCameraStatus(status);
  camera_->Script(0x900F, Reply(0x2001, std::vector<uint8_t>(100, 0xFF)));
  EXPECT_EQ(0, SendGetAllCondition());
  EXPECT_EQ(0x1234u, ZcsCopyCameraStatus().CreatedObjectHandle);
}

// A status block too short to decode is logged when it starts and when its
// length changes, and the first whole block after it once: never on every
// 200 ms poll.
TEST(StatusBlockLogTest, ShortBlocksAreLoggedOncePerChange) {
  platform::FakeEnv env;
  platform::Env::SetCurrent(&env);
  std::vector<uint8_t> whole(kZcsAllConditionBlockMinBytes, 0);
  std::vector<uint8_t> short_100(100, 0xFF);
  std::vector<uint8_t> short_7(7, 0);
  ReceivedGetAllConditionDataBlockCallback(whole.data(), static_cast<uint32_t>(whole.size()));
  const size_t first = env.log_lines().size();
  const struct {
    std::vector<uint8_t>* block;
    int polls;
  } polls[] = {{&short_100, 50}, {&short_7, 50}, {&whole, 50}, {&short_100, 3}, {&whole, 1}};
  for (const auto& p : polls) {
    for (int i = 0; i < p.polls; ++i) {
      ReceivedGetAllConditionDataBlockCallback(p.block->data(), static_cast<uint32_t>(p.block->size()));
    }
  }
  const std::vector<std::string> lines = env.log_lines();
  const std::vector<std::string> expected = {
      "camera status: a block of 100 bytes, shorter than the 508 it needs, is ignored",
      "camera status: a block of 7 bytes, shorter than the 508 it needs, is ignored",
      "camera status: whole again (508 bytes)",
      "camera status: a block of 100 bytes, shorter than the 508 it needs, is ignored",
      "camera status: whole again (508 bytes)",
  };
  ASSERT_EQ(first + expected.size(), lines.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NE(std::string::npos, lines[first + i].find(expected[i])) << lines[first + i];
  }
  tz_test::ResetCameraLayer();
  platform::Env::SetCurrent(nullptr);
}

}  // namespace
