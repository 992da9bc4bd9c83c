// The camera operations: the parameters each one sends, the release kind
// and mirror option, the no-device rule, the results they hand back and
// the decoders of their data phases.
#include "camera/camera_operations.h"

#define TZ_FAKE_ZELVAN_CAMERA_WITH_FIXTURE
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "camera/camera_status.h"
#include "platform/env.h"
#include "platform/fake/fake_portable_device.h"
#include "tests/fake_zelvan_camera.h"

using camera::CopyCameraStatus;
using camera::FileOperationCommand;
using camera::JudgeReleaseKind;
using camera::ObjectInfo;
using camera::ReplaceCameraStatus;
using camera::SendDeleteTransferCandidate;
using camera::SendGetAllCondition;
using camera::SendGetCamFileOperationCommand;
using camera::SendGetDeviceInfo;
using camera::SendGetObjectInfo;
using camera::SendGetObjectStreamed;
using camera::SendGetTransferCandidateFileInfo;
using camera::SendGetTransferFileDataBlockStreamed;
using camera::SendInitiateZelvanCapture;
using camera::SendReceivedZelvanCreatedObject;
using camera::SendSetCardWritingMode;
using camera::SendSetZelvanVendorMode;
using camera::SendTerminateZelvanCapture;
using camera::TakeCameraStatusBlock;
using camera::TransferCandidateInfo;
using camera::ZcsCameraStatus;
using camera::ZcsDeviceInfo;
using camera::ZelvanModelCode;
using camera::kAllConditionBlockMinBytes;
using camera::kZcsProductQ7;
using camera::kZcsProductQ7MarkIi;
using camera::kZcsProductQs;
using camera::kZcsProductRx70;
using ptp::PtpResult;

namespace {

using platform::fake::FakeCamera;
using platform::fake::FakeDeviceEnv;
using platform::fake::FaultPoint;
using platform::fake::Reply;
namespace wpd = platform::wpd;

// A streamed data phase's pieces, appended in the order they arrive.
struct PieceSink {
  // Borrowed, not owned: the string has to outlive the call the sink is passed to.
  std::string* sink;
  // Appends by pointer and length, so zero bytes inside a piece are kept. It returns true for each
  // piece, so no test here covers a sink that refuses data.
  bool operator()(const uint8_t* data, uint32_t data_n_bytes) const {
    sink->append(reinterpret_cast<const char*>(data), data_n_bytes);
    return true;
  }
};

// Joins one fake environment, one fake camera and a device that talks to that camera. Tests script
// replies and read back commands through camera_, pass device_ to the operation under test, and
// arm transport failures through env_.
class CameraOperationsTest : public ::testing::Test {
 protected:
  // The environment is made current before the camera layer is reset, so the reset already runs
  // against the fake. The device is given the environment's own fault set, which is why a fault
  // armed through env_.faults() shows up in calls made on device_.
  CameraOperationsTest() : env_(platform::Env::Default()) {
    platform::Env::SetCurrent(&env_);
    tz_test::ResetCameraLayer();
    camera_ = std::make_shared<FakeCamera>();
    device_ = platform::fake::NewFakePortableDevice(camera_, env_.shared_faults());
  }
  // The reset comes first, while env_ is still the current environment. The current pointer is
  // then cleared, because env_ is destroyed right after this body and the pointer would otherwise
  // dangle.
  ~CameraOperationsTest() override {
    tz_test::ResetCameraLayer();
    platform::Env::SetCurrent(nullptr);
  }

  // Declared first and so destroyed last: the device made from its faults goes away before it
  // does.
  FakeDeviceEnv env_;
  std::shared_ptr<FakeCamera> camera_;
  std::shared_ptr<wpd::PortableDevice> device_;
};

// One row of the table: a call bound to fixed arguments, and the op code, the parameter list and
// the data phase flag that the camera must see for it. The device is left as an argument so that
// the same row can also be run with a null one.
struct OperationCase {
  const char* name;
  std::function<PtpResult(wpd::PortableDevice*)> send;
  uint32_t op;
  std::vector<uint32_t> params;
  bool with_data;
};

// The status the operations derive parameters from: created_object_handle
// 0x55, only the second card slot written.
ZcsCameraStatus TestStatus() {
  // Everything not set below is zero. Drive, exposure and mirror mode 0 therefore give release
  // kind 0 and mirror option 2, which is where the {0, 2, 0, 0} of the Initiate row comes from.
  ZcsCameraStatus status = {};
  status.created_object_handle = 0x55;
  status.sd1_writing_flag = 0;
  // Any nonzero value counts as writing: the CardWritingFromStatus row compares 7 with 0, passes
  // true for the second slot and expects mask 2, not 7.
  status.sd2_writing_flag = 7;
  return status;
}

// Shared by the test of what is sent and the test of the null device, so a new operation added
// here is covered by both. Outputs live inside each lambda and are dropped; what gets decoded is
// checked by the later tests.
std::vector<OperationCase> AllOperations() {
  // The handle is the status's 0x55 and the file block 4096 bytes; the
  // product is the Q7.
  using D = wpd::PortableDevice*;
  return {
      {"VendorModeOn", [](D d) { return SendSetZelvanVendorMode(d, true, kZcsProductQ7); }, 0x9001,
       {13, ZelvanModelCode(kZcsProductQ7), 1, 1, 0}, false},
      {"VendorModeOff", [](D d) { return SendSetZelvanVendorMode(d, false, kZcsProductQ7); }, 0x9001,
       {13, ZelvanModelCode(kZcsProductQ7), 0, 1, 0}, false},
      {"Initiate", [](D d) { return SendInitiateZelvanCapture(d, TestStatus()); }, 0x9011, {0, 2, 0, 0}, false},
      {"Terminate", [](D d) { return SendTerminateZelvanCapture(d, TestStatus()); }, 0x9012, {0}, false},
      {"CreatedObject", [](D d) { return SendReceivedZelvanCreatedObject(d, TestStatus().created_object_handle); },
       0x9003, {0x55}, false},
      {"CardWriting", [](D d) { return SendSetCardWritingMode(d, true, false); }, 0x9004, {1, 0}, false},
      {"CardWritingFromStatus",
       [](D d) {
         return SendSetCardWritingMode(d, TestStatus().sd1_writing_flag != 0, TestStatus().sd2_writing_flag != 0);
       },
       0x9004, {2, 0}, false},
      {"DeleteCandidate", [](D d) { return SendDeleteTransferCandidate(d); }, 0x900E, {}, false},
      {"DeviceInfo", [](D d) { ZcsDeviceInfo info{}; return SendGetDeviceInfo(d, &info); }, 0x1001, {}, true},
      {"AllCondition", [](D d) { std::vector<uint8_t> b; return SendGetAllCondition(d, &b); }, 0x900F,
       {0, 0, 0, 0, 0}, true},
      {"ObjectInfo", [](D d) { ObjectInfo info; return SendGetObjectInfo(d, 0x55, &info); }, 0x1008, {0x55}, true},
      {"Object", [](D d) { std::string b; uint32_t n = 0; return SendGetObjectStreamed(d, 0x55, PieceSink{&b}, &n); },
       0x1009, {0x55}, true},
      {"Candidate", [](D d) { TransferCandidateInfo info; return SendGetTransferCandidateFileInfo(d, 0, &info); },
       0x900B, {0}, true},
      {"FileOperation", [](D d) { FileOperationCommand c; return SendGetCamFileOperationCommand(d, &c); }, 0x900C,
       {}, true},
      {"FileBlock",
       [](D d) {
         std::string b;
         uint32_t n = 0;
         return SendGetTransferFileDataBlockStreamed(d, 4096, PieceSink{&b}, &n);
       },
       0x900D, {4096}, true},
  };
}

// No reply is scripted, so the fake's default answer must count as success for each row, including
// the rows that decode a data phase.
TEST_F(CameraOperationsTest, EveryOperationSendsItsCodeAndParameters) {
  for (const OperationCase& c : AllOperations()) {
    SCOPED_TRACE(c.name);
    // Cleared for each row so that the count of one below speaks for this operation alone.
    camera_->ClearCommands();
    const PtpResult r = c.send(device_.get());
    EXPECT_EQ(0, r.hr);
    EXPECT_EQ(0x2001u, r.response);
    EXPECT_TRUE(r.ok());
    // An ASSERT, since the lines after it index the first command and would read past the end if
    // nothing had been sent.
    ASSERT_EQ(1u, camera_->commands().size());
    EXPECT_EQ(c.op, camera_->commands()[0].op_code);
    EXPECT_EQ(c.params, camera_->commands()[0].params);
    EXPECT_EQ(c.with_data, camera_->commands()[0].with_data_phase);
  }
}

TEST_F(CameraOperationsTest, NoDeviceMeansEFailAndNothingSent) {
  for (const OperationCase& c : AllOperations()) {
    SCOPED_TRACE(c.name);
    const PtpResult r = c.send(nullptr);
    EXPECT_EQ(wpd::kEFail, r.hr);
    EXPECT_EQ(0u, r.response);
    EXPECT_FALSE(r.ok());
  }
  // Looked at once after the loop, so one row that reached the transport is enough to fail it.
  EXPECT_TRUE(env_.faults().trace().empty());
}

TEST_F(CameraOperationsTest, ModelCodesAreDistinct) {
  uint32_t codes[] = {ZelvanModelCode(kZcsProductRx70), ZelvanModelCode(kZcsProductQ7),
                      ZelvanModelCode(kZcsProductQs), ZelvanModelCode(kZcsProductQ7MarkIi)};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(0u, codes[i]);
    // Starting at i + 1 compares each pair once, six in all for the four codes, and never a code
    // with itself.
    for (int j = i + 1; j < 4; ++j) EXPECT_NE(codes[i], codes[j]);
  }
}

// The result carries the HRESULT and the response code together; ok()
// needs both.
TEST_F(CameraOperationsTest, VendorModeResultCarriesHresultAndResponse) {
  // In the last row the scripted 0x2001 must not show up: the send itself fails, so the response
  // stays 0 and the transport's code is what comes back. The two middle rows are the reverse, a
  // clean transport with a refusing camera.
  struct Case {
    uint32_t response;
    bool fail_transport;
    platform::wpd::HRESULT want_hr;
    uint32_t want_response;
    bool want_ok;
  } cases[] = {{0x2001, false, 0, 0x2001, true},
               {0x2002, false, 0, 0x2002, false},
               {0x2019, false, 0, 0x2019, false},
               {0x2001, true, wpd::kSFalse, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    // Faults stay armed until they are reset, so each row starts without those of the row before.
    env_.faults().Reset();
    if (c.fail_transport) env_.faults().FailWhen(FaultPoint::kSendCommand, wpd::kSFalse);
    camera_->Script(0x9001, Reply(c.response));
    const PtpResult r = SendSetZelvanVendorMode(device_.get(), true, kZcsProductQ7);
    EXPECT_EQ(c.want_hr, r.hr);
    EXPECT_EQ(c.want_response, r.response);
    EXPECT_EQ(c.want_ok, r.ok());
  }
}

// The release kind and mirror option sent, whether the kind latches (the
// session holds the shutter after such an initiate answered OK; see
// camera_session_test.cc), and the response handed back.
TEST_F(CameraOperationsTest, ReleaseKindMirrorAndLatch) {
  // Drive modes 4, 5 and 6 give kind 1, and they win over exposure: drive 5 with exposure 9 is 1,
  // not 2. Otherwise exposure 9, 12 or 20 gives 2, and the rest 0. The bulb timer stops the latch
  // for exposure 12 but not for drive 6. Mirror option 3 needs mirror mode 1 with bit 11 of the
  // flags clear; the other rows expect 2.
  struct Case {
    uint32_t drive, exposure;
    bool bulb_timer;
    uint32_t mirror_mode, status_flags;
    uint32_t response;
    uint32_t want_kind, want_mirror;
    bool want_latch;
  } cases[] = {
      {4, 0, false, 0, 0, 0x2001, 1, 2, true},
      {5, 9, false, 0, 0, 0x2001, 1, 2, true},  // drive mode judged first
      {6, 0, true, 0, 0, 0x2001, 1, 2, true},
      {1, 9, false, 0, 0, 0x2001, 2, 2, true},
      {1, 12, true, 0, 0, 0x2001, 2, 2, false},  // bulb timer: no latch
      {1, 20, false, 0, 0, 0x2001, 2, 2, true},
      {0, 3, false, 0, 0, 0x2001, 0, 2, false},
      {4, 0, false, 0, 0, 0x2019, 1, 2, true},  // error response: handed back
      {0, 0, false, 1, 0, 0x2001, 0, 3, false},  // mirror down
      {0, 0, false, 1, 1u << 11, 0x2001, 0, 2, false},  // mirror up
      {0, 0, false, 0, 1u << 11, 0x2001, 0, 2, false},  // no mirror-up mode
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "drive " << c.drive << " exposure " << c.exposure << " mirror "
                                      << c.mirror_mode << " response " << c.response);
    ZcsCameraStatus status = {};
    status.drive_mode = c.drive;
    status.exposure_mode = c.exposure;
    status.is_bulb_timer = c.bulb_timer;
    status.mirror_up_mode = c.mirror_mode;
    status.status_flags = c.status_flags;
    // Both op codes get the row's response, so an error such as 0x2019 is seen to come back from
    // the initiate and from the terminate alike.
    camera_->Script(0x9011, Reply(c.response));
    camera_->Script(0x9012, Reply(c.response));
    camera_->ClearCommands();
    // The judgement is checked on its own first, then the same kind is expected in the parameters
    // of both commands below. A terminate naming another kind than its initiate would fail here.
    EXPECT_EQ(c.want_kind, JudgeReleaseKind(status).kind);
    EXPECT_EQ(c.want_latch, JudgeReleaseKind(status).latch);
    PtpResult r = SendInitiateZelvanCapture(device_.get(), status);
    EXPECT_EQ(0, r.hr);
    EXPECT_EQ(c.response, r.response);
    r = SendTerminateZelvanCapture(device_.get(), status);
    EXPECT_EQ(0, r.hr);
    EXPECT_EQ(c.response, r.response);
    auto cmds = camera_->commands();
    ASSERT_EQ(2u, cmds.size());
    EXPECT_EQ(std::vector<uint32_t>({c.want_kind, c.want_mirror, 0, 0}), cmds[0].params);
    // The terminate carries the kind alone; the mirror option belongs to the initiate.
    EXPECT_EQ(std::vector<uint32_t>({c.want_kind}), cmds[1].params);
  }
}

TEST_F(CameraOperationsTest, CardWritingMasks) {
  // The first slot is worth 1 and the second 2, so both together make 3. The second parameter
  // stays 0 in each row.
  struct Case {
    bool sd1, sd2;
    uint32_t mask;
  } cases[] = {{false, false, 0}, {true, false, 1}, {false, true, 2}, {true, true, 3}};
  for (const Case& c : cases) {
    camera_->ClearCommands();
    EXPECT_EQ(0, SendSetCardWritingMode(device_.get(), c.sd1, c.sd2).hr);
    EXPECT_EQ(std::vector<uint32_t>({c.mask, 0}), camera_->commands().at(0).params);
  }
}

TEST_F(CameraOperationsTest, TransportFailureIsPassedUp) {
  env_.faults().FailWhen(FaultPoint::kAdd, wpd::kSFalse);
  EXPECT_EQ(wpd::kSFalse, SendReceivedZelvanCreatedObject(device_.get(), 0x55).hr);
  // Without this the first fault would still be armed and the next call could fail for the wrong
  // reason.
  env_.faults().Reset();
  env_.faults().FailWhen(FaultPoint::kCreateValues, wpd::kEOutOfMemory);
  FileOperationCommand command;
  // A marker value: still finding 9 afterwards shows that the failed call left the caller's record
  // alone.
  command.type = 9;
  EXPECT_EQ(wpd::kEOutOfMemory, SendGetCamFileOperationCommand(device_.get(), &command).hr);
  EXPECT_EQ(9, command.type);  // nothing decoded
}

TEST_F(CameraOperationsTest, FileOperationCommandBlock) {
  struct Case {
    // The first byte is the type and the next four are the parameter, lowest byte first: 0x00,
    // 0x10, 0x00, 0x00 reads as 0x1000.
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
    FileOperationCommand command;
    // Preset to a value no row expects, so the 0 wanted for short and empty blocks has to be
    // written by the call and cannot be a leftover.
    command.type = 0xAA;
    camera_->Script(0x900C, Reply(0x2001, c.block));
    EXPECT_EQ(0, SendGetCamFileOperationCommand(device_.get(), &command).hr);
    EXPECT_EQ(c.type, command.type);
    EXPECT_EQ(c.param, command.param);
  }
}

// The block size asked for is the parameter given; what arrives is handed
// over. (The running total of requested bytes is retrieval's: see
// camera_retrieval_test.cc.)
TEST_F(CameraOperationsTest, TransferFileBlockHandsOverWhatArrives) {
  std::string written;
  uint32_t received = 0;
  camera_->Script(0x900D, Reply(0x2001, {'h', 'e', 'l'}));
  // Five bytes are asked for and three arrive. That is not an error: the count reports 3, and the
  // caller has to compare it with what it requested.
  EXPECT_EQ(0, SendGetTransferFileDataBlockStreamed(device_.get(), 5, PieceSink{&written}, &received).hr);
  EXPECT_EQ(std::vector<uint32_t>({5}), camera_->commands().back().params);
  EXPECT_EQ("hel", written);
  EXPECT_EQ(3u, received);

  // A failed transaction hands nothing over.
  env_.faults().FailWhen(FaultPoint::kSendCommand, wpd::kEFail);
  EXPECT_EQ(wpd::kEFail, SendGetTransferFileDataBlockStreamed(device_.get(), 5, PieceSink{&written}, &received).hr);
  EXPECT_EQ("hel", written);
  // The count was 3 from the call before, so it has to be set back to 0 on failure; a caller
  // adding it up would otherwise count old bytes again.
  EXPECT_EQ(0u, received);
  env_.faults().Reset();

  // A size of 0 is still sent.
  camera_->ClearCommands();
  EXPECT_EQ(0, SendGetTransferFileDataBlockStreamed(device_.get(), 0, PieceSink{&written}, &received).hr);
  EXPECT_EQ(1u, camera_->commands().size());
  EXPECT_EQ(std::vector<uint32_t>({0}), camera_->commands().back().params);
}

TEST_F(CameraOperationsTest, DeviceInfoFillsTheGivenRecordOnly) {
  std::vector<uint8_t> d = {100, 0, 6, 0, 0, 0, 100, 0, 0, 0, 0};
  for (int i = 0; i < 5; ++i) d.insert(d.end(), {0, 0, 0, 0});
  d.insert(d.end(), {0, 0});  // manufacturer, model empty
  // The length byte counts two-byte characters including the closing zero: four for "1.20" plus
  // one makes 5.
  d.insert(d.end(), {5, '1', 0, '.', 0, '2', 0, '0', 0, 0, 0});
  camera_->Script(0x1001, Reply(0x2001, d));
  ZcsDeviceInfo info{};
  // Filled in beforehand because the reply's model is empty; the name must survive the decoding.
  std::strcpy(info.device_name, "ZELVAN RX70");
  EXPECT_EQ(0, SendGetDeviceInfo(device_.get(), &info).hr);
  EXPECT_STREQ("1.20", info.firmware_version);
  EXPECT_STREQ("ZELVAN RX70", info.device_name);
}

TEST_F(CameraOperationsTest, ShortConditionBlockLeavesTheStatus) {
  ZcsCameraStatus status = CopyCameraStatus();
  status.created_object_handle = 0x1234;
  ReplaceCameraStatus(status);
  // Filled with 0xFF so that decoding the block by mistake would overwrite the 0x1234 stored
  // above.
  camera_->Script(0x900F, Reply(0x2001, std::vector<uint8_t>(100, 0xFF)));
  std::vector<uint8_t> block;
  // Fetching succeeds even for a short block. The length is judged only when the block is handed
  // to TakeCameraStatusBlock, which returns false and keeps the old status.
  EXPECT_EQ(0, SendGetAllCondition(device_.get(), &block).hr);
  EXPECT_EQ(100u, block.size());
  EXPECT_FALSE(TakeCameraStatusBlock(block.data(), static_cast<uint32_t>(block.size())));
  EXPECT_EQ(0x1234u, CopyCameraStatus().created_object_handle);
}

// A status block too short to decode is logged when it starts and when its
// length changes, and the first whole block after it once: never on every
// 200 ms poll.
TEST(StatusBlockLogTest, ShortBlocksAreLoggedOncePerChange) {
  platform::FakeEnv env;
  platform::Env::SetCurrent(&env);
  std::vector<uint8_t> whole(kAllConditionBlockMinBytes, 0);
  std::vector<uint8_t> short_100(100, 0xFF);
  std::vector<uint8_t> short_7(7, 0);
  // Starts from a whole block, whatever state earlier tests left behind. The line count is taken
  // after it, so a line logged by this call is not held against the expected ones.
  TakeCameraStatusBlock(whole.data(), static_cast<uint32_t>(whole.size()));
  const size_t first = env.log_lines().size();
  const struct {
    std::vector<uint8_t>* block;
    // How many times in a row the block is handed over. The 154 calls in total must give just five
    // lines, one for each switch of block; going from 100 to 7 bytes counts as a switch although
    // both are short.
    int polls;
  } polls[] = {{&short_100, 50}, {&short_7, 50}, {&whole, 50}, {&short_100, 3}, {&whole, 1}};
  for (const auto& p : polls) {
    for (int i = 0; i < p.polls; ++i) {
      TakeCameraStatusBlock(p.block->data(), static_cast<uint32_t>(p.block->size()));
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
  // The exact total is what catches repeated lines, and it also keeps the indexing below within
  // bounds.
  ASSERT_EQ(first + expected.size(), lines.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // Searched for as a part of the line, so text the log puts around the message does not matter.
    EXPECT_NE(std::string::npos, lines[first + i].find(expected[i])) << lines[first + i];
  }
  tz_test::ResetCameraLayer();
  platform::Env::SetCurrent(nullptr);
}

}  // namespace
