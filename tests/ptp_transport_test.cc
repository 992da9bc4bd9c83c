// The MTP-extension transport against the scriptable fake device: command
// sequences, every step failing with a table of HRESULTs, response codes,
// data phases and serialisation across threads.
#include "tests/ptp_sends.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/fake/fake_portable_device.h"

namespace {

using platform::fake::FakeCamera;
using platform::fake::FakeDeviceEnv;
using platform::fake::FaultPoint;
using platform::fake::Reply;
namespace wpd = platform::wpd;

std::vector<uint8_t> g_received;
int g_calls = 0;
void Capture(uint8_t* data, uint32_t data_n_bytes) {
  ++g_calls;
  g_received.assign(data, data + data_n_bytes);
}

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() : env_(platform::Env::Default()) {
    platform::Env::SetCurrent(&env_);
    camera_ = std::make_shared<FakeCamera>();
    device_ = platform::fake::NewFakePortableDevice(camera_, env_.shared_faults());
    g_received.clear();
    g_calls = 0;
  }
  ~TransportTest() override { platform::Env::SetCurrent(nullptr); }

  int CountCommands(const wpd::PropertyKey& command) {
    int n = 0;
    for (const FaultPoint& p : env_.faults().trace()) {
      if (p.kind == FaultPoint::kSendCommand && p.key == command) ++n;
    }
    return n;
  }

  FakeDeviceEnv env_;
  std::shared_ptr<FakeCamera> camera_;
  std::shared_ptr<wpd::PortableDevice> device_;
};

TEST_F(TransportTest, WithoutDataPhaseSendsCodeAndParameters) {
  camera_->Script(0x9001, Reply(0x2001));
  uint32_t params[5] = {13, 77, 1, 1, 0};
  EXPECT_EQ(0, tz_test::SendWithout(device_.get(), 0x9001, params, 5));
  EXPECT_EQ(0x2001u, tz_test::LastResponse());
  ASSERT_EQ(1u, camera_->commands().size());
  EXPECT_EQ(0x9001u, camera_->commands()[0].op_code);
  EXPECT_EQ(std::vector<uint32_t>(params, params + 5), camera_->commands()[0].params);
  EXPECT_FALSE(camera_->commands()[0].with_data_phase);
}

TEST_F(TransportTest, NoParametersStillSendsAnEmptyCollection) {
  EXPECT_EQ(0, tz_test::SendWithout(device_.get(), 0x900E, nullptr, 0));
  ASSERT_EQ(1u, camera_->commands().size());
  EXPECT_TRUE(camera_->commands()[0].params.empty());
}

// The device's one values object and parameter collection are emptied for
// each transaction: a transaction carries its own parameters, never those
// left by the one before.
TEST_F(TransportTest, EachTransactionSendsItsOwnParametersThroughTheDevicesObjects) {
  const std::vector<std::vector<uint32_t>> sent = {{13, 77, 1, 1, 0}, {}, {5}, {5}, {}};
  for (const std::vector<uint32_t>& params : sent) {
    EXPECT_EQ(0, tz_test::SendWithout(device_.get(), 0x9001, params.data(), static_cast<uint8_t>(params.size())));
  }
  ASSERT_EQ(sent.size(), camera_->commands().size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], camera_->commands()[i].params) << i;
  int made = 0;
  for (const FaultPoint& p : env_.faults().trace()) {
    if (p.kind == FaultPoint::kCreateValues || p.kind == FaultPoint::kCreateCollection) ++made;
  }
  EXPECT_EQ(2, made);
}

TEST_F(TransportTest, ErrorResponseKeepsResultZero) {
  camera_->Script(0x9011, Reply(0x2019));
  EXPECT_EQ(0, tz_test::SendWithout(device_.get(), 0x9011, nullptr, 0));
  EXPECT_EQ(0x2019u, tz_test::LastResponse());
}

TEST_F(TransportTest, DataPhaseReachesTheCallbackAfterAllThreeCommands) {
  camera_->Script(0x1001, Reply(0x2001, {1, 2, 3, 4, 5}));
  uint32_t p = 9;
  EXPECT_EQ(0, tz_test::SendWithData(device_.get(), 0x1001, &p, 1, Capture));
  EXPECT_EQ(1, g_calls);
  EXPECT_EQ(std::vector<uint8_t>({1, 2, 3, 4, 5}), g_received);
  EXPECT_EQ(0x2001u, tz_test::LastResponse());
  EXPECT_EQ(1, CountCommands(wpd::WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ));
  EXPECT_EQ(1, CountCommands(wpd::WPD_COMMAND_MTP_EXT_READ_DATA));
  EXPECT_EQ(1, CountCommands(wpd::WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER));
  ASSERT_EQ(1u, camera_->commands().size());
  EXPECT_TRUE(camera_->commands()[0].with_data_phase);
}

// A data phase that ends before its announced size fails the send, whole or
// streamed, and still ends the transfer, whose response code is read.
TEST_F(TransportTest, DataPhaseCutShortFailsButEndsTheTransfer) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    env_.faults().Reset();
    g_calls = 0;
    Reply cut(0x2001, {1, 2, 3, 4});
    cut.announced_size = 10;
    camera_->Script(0x1009, cut);
    uint32_t received = 0;
    const wpd::HRESULT hr =
        streamed ? tz_test::SendStream(device_.get(), 0x1009, nullptr, 0,
                                                       [](const uint8_t*, uint32_t) { return true; }, nullptr,
                                                       &received)
                 : tz_test::SendWithData(device_.get(), 0x1009, nullptr, 0, Capture);
    EXPECT_EQ(wpd::kEInvalidData, hr);
    EXPECT_EQ(0, g_calls);
    EXPECT_EQ(streamed ? 4u : 0u, received);
    EXPECT_EQ(1, CountCommands(wpd::WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER));
    EXPECT_EQ(0x2001u, tz_test::LastResponse());
  }
}

// A device that serves small reads best is asked for no more than its read
// size at once; the data phase still arrives whole, in order, whether its
// size is a multiple of the read size or not. A device naming 0 is read a
// byte at a time rather than never.
TEST_F(TransportTest, ReadsAskForNoMoreThanTheDevicesReadPiece) {
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Case {
    uint32_t read_piece;
    int reads;
  };
  for (const Case& c : {Case{3, 4}, Case{5, 2}, Case{10, 1}, Case{64, 1}, Case{0, 10}}) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(testing::Message() << "read piece " << c.read_piece << (streamed ? ", streamed" : ", whole"));
      env_.faults().Reset();
      device_ = platform::fake::NewFakePortableDevice(camera_, env_.shared_faults(), c.read_piece);
      camera_->Script(0x1009, Reply(0x2001, bytes));
      std::vector<uint8_t> received;
      uint32_t largest = 0;
      const wpd::HRESULT hr =
          streamed ? tz_test::SendStream(
                         device_.get(), 0x1009, nullptr, 0,
                         [&](const uint8_t* data, uint32_t n) {
                           received.insert(received.end(), data, data + n);
                           largest = std::max(largest, n);
                           return true;
                         },
                         nullptr, nullptr)
                   : tz_test::SendWithData(device_.get(), 0x1009, nullptr, 0, Capture);
      ASSERT_EQ(0, hr);
      if (!streamed) received = g_received;
      EXPECT_EQ(bytes, received);
      if (streamed) {
        EXPECT_LE(largest, std::max<uint32_t>(c.read_piece, 1));
      }
      EXPECT_EQ(c.reads, CountCommands(wpd::WPD_COMMAND_MTP_EXT_READ_DATA));
      EXPECT_EQ(1, CountCommands(wpd::WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER));
    }
  }
}

TEST_F(TransportTest, ErrorResponseStillDeliversData) {
  camera_->Script(0x9008, Reply(0x2009, {7, 7}));
  EXPECT_EQ(0, tz_test::SendWithData(device_.get(), 0x9008, nullptr, 0, Capture));
  EXPECT_EQ(1, g_calls);
  EXPECT_EQ(std::vector<uint8_t>({7, 7}), g_received);
  EXPECT_EQ(0x2009u, tz_test::LastResponse());
}

TEST_F(TransportTest, EmptyDataPhaseIsNotSpecial) {
  camera_->Script(0x900C, Reply(0x2001));
  EXPECT_EQ(0, tz_test::SendWithData(device_.get(), 0x900C, nullptr, 0, Capture));
  EXPECT_EQ(1, g_calls);
  EXPECT_TRUE(g_received.empty());
  EXPECT_EQ(1, CountCommands(wpd::WPD_COMMAND_MTP_EXT_READ_DATA));
  EXPECT_EQ(1, CountCommands(wpd::WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER));
}

TEST_F(TransportTest, NullCallbackStillEndsTheTransfer) {
  camera_->Script(0x9009, Reply(0x2001, {1}));
  EXPECT_EQ(0, tz_test::SendWithData(device_.get(), 0x9009, nullptr, 0, nullptr));
  EXPECT_EQ(1, CountCommands(wpd::WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER));
  EXPECT_EQ(0x2001u, tz_test::LastResponse());
}

TEST_F(TransportTest, ResponseCodeIsZeroAfterAFailedTransaction) {
  EXPECT_EQ(0, tz_test::SendWithout(device_.get(), 0x9001, nullptr, 0));
  EXPECT_EQ(0x2001u, tz_test::LastResponse());
  env_.faults().FailWhen(FaultPoint::kSendCommand, wpd::kEFail);
  EXPECT_EQ(wpd::kEFail, tz_test::SendWithout(device_.get(), 0x9001, nullptr, 0));
  EXPECT_EQ(0u, tz_test::LastResponse());
}

TEST_F(TransportTest, FirstCommandResultStopsBeforeReading) {
  env_.faults().FailWhenKey(FaultPoint::kCommandHresult,
                            wpd::WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ, wpd::kENotFound);
  camera_->Script(0x1008, Reply(0x2001, {1, 2}));
  EXPECT_EQ(wpd::kENotFound, tz_test::SendWithData(device_.get(), 0x1008, nullptr, 0, Capture));
  EXPECT_EQ(0, g_calls);
  EXPECT_EQ(0, CountCommands(wpd::WPD_COMMAND_MTP_EXT_READ_DATA));
  EXPECT_EQ(0u, tz_test::LastResponse());
}

// Every fault point a transaction reaches, failed in turn with each
// HRESULT of the table: the transaction ends there with that value and the
// callback is not called. A step of the command phase or of the
// end-of-transfer command is the last one run and leaves no response code;
// a step of the data phase's read, or the reading of its size once the
// device has opened it, is followed by the whole end-of-transfer command,
// whose response code is read, the step's failure staying the result.
void RunEveryStepFailing(TransportTest* test, FakeDeviceEnv* env, bool with_data,
                         std::shared_ptr<FakeCamera> camera, wpd::PortableDevice* device) {
  uint32_t params[3] = {1, 2, 3};
  auto run = [&] {
    return with_data ? tz_test::SendWithData(device, 0x900F, params, 3, Capture)
                     : tz_test::SendWithout(device, 0x9004, params, 3);
  };
  camera->Script(0x900F, Reply(0x2001, std::vector<uint8_t>(600, 0xAB)));
  env->faults().Reset();
  ASSERT_EQ(0, run());
  const std::vector<FaultPoint> steps = env->faults().trace();
  ASSERT_GT(steps.size(), 8u);
  // The read spans from its values object's Clear to the Clear that starts
  // the end-of-transfer command (none without a data phase).
  size_t read_begin = steps.size();
  size_t end_begin = steps.size();
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind != FaultPoint::kClear) continue;
    if (read_begin == steps.size()) read_begin = i;
    end_begin = i;
  }
  // Where the end-of-transfer command is sent, counted from its Clear.
  size_t end_send = 0;
  if (with_data) {
    ASSERT_LT(read_begin, end_begin);
    while (end_begin + end_send < steps.size() &&
           !(steps[end_begin + end_send].kind == FaultPoint::kSendCommand &&
             steps[end_begin + end_send].key == wpd::WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER)) {
      ++end_send;
    }
    ASSERT_LT(end_begin + end_send, steps.size());
  }
  const size_t end_steps = steps.size() - end_begin;
  // Reading the size of a data phase the device has opened: the transfer
  // is still ended.
  size_t size_read = steps.size();
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind == FaultPoint::kGetValue && steps[i].key == wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE) {
      size_read = i;
    }
  }
  ASSERT_EQ(with_data, size_read < steps.size());
  const wpd::HRESULT table[] = {wpd::kSFalse, 2, wpd::kEFail, wpd::kEOutOfMemory, wpd::kEDeviceNotConnected,
                                static_cast<wpd::HRESULT>(0x80042001)};
  for (size_t i = 0; i < steps.size(); ++i) {
    for (wpd::HRESULT hr : table) {
      SCOPED_TRACE(std::string(platform::fake::FaultPointKindName(steps[i].kind)) + " #" + std::to_string(i) +
                   " hr " + std::to_string(hr));
      g_calls = 0;
      env->faults().Reset();
      env->faults().FailNth(static_cast<uint32_t>(i), hr);
      EXPECT_EQ(hr, run());
      // Nothing of its own command runs after the failing step (a
      // command's own result is still read once by the transport, which is
      // where it fails).
      size_t reached = i + 1 + (steps[i].kind == FaultPoint::kCommandHresult ? 1 : 0);
      const bool ends_transfer = (i >= read_begin && i < end_begin) || i == size_read;
      if (ends_transfer) {
        ASSERT_EQ(reached + end_steps, env->faults().trace().size());
        EXPECT_EQ(FaultPoint::kSendCommand, env->faults().trace()[reached + end_send].kind);
        EXPECT_TRUE(env->faults().trace()[reached + end_send].key == wpd::WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER);
        EXPECT_EQ(0x2001u, tz_test::LastResponse());
      } else {
        EXPECT_EQ(reached, env->faults().trace().size());
        EXPECT_EQ(0u, tz_test::LastResponse());
      }
      EXPECT_EQ(0, g_calls);
    }
  }
}

TEST_F(TransportTest, EveryStepFailsWithoutDataPhase) {
  RunEveryStepFailing(this, &env_, false, camera_, device_.get());
}

TEST_F(TransportTest, EveryStepFailsWithDataPhase) {
  RunEveryStepFailing(this, &env_, true, camera_, device_.get());
}

TEST_F(TransportTest, TwoThreadsNeverOverlapAndReadTheirOwnResponseCode) {
  // Thread A's operation is answered OK, thread B's with an error.
  camera_->Script(0x9001, Reply(0x2001));
  camera_->Script(0x900F, Reply(0x2019, std::vector<uint8_t>(64, 1)));
  std::mutex mu;
  struct Point {
    FaultPoint::Kind kind;
    wpd::PropertyKey key;
    std::thread::id thread;
  };
  std::vector<Point> order;
  env_.faults().SetRule([&](const FaultPoint& p) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back({p.kind, p.key, std::this_thread::get_id()});
    return wpd::kSOk;
  });
  std::atomic<int> wrong{0};
  constexpr int kRounds = 200;
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (tz_test::SendWithout(device_.get(), 0x9001, nullptr, 0) != 0) ++wrong;
      if (tz_test::LastResponse() != 0x2001u) ++wrong;
    }
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (tz_test::SendWithData(device_.get(), 0x900F, nullptr, 0, nullptr) != 0) ++wrong;
      if (tz_test::LastResponse() != 0x2019u) ++wrong;
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(0, wrong.load());
  // A transaction begins by making or clearing the values object of its
  // command, three points before it sets the operation code (the command's
  // category and identifier come between); every point until the next
  // transaction begins belongs to the same thread.
  auto begins_transaction = [&](size_t i) {
    return (order[i].kind == FaultPoint::kCreateValues || order[i].kind == FaultPoint::kClear) &&
           i + 3 < order.size() && order[i + 3].kind == FaultPoint::kSetValue &&
           order[i + 3].key == wpd::WPD_PROPERTY_MTP_EXT_OPERATION_CODE;
  };
  int starts = 0;
  std::thread::id owner;
  int interleaved = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (begins_transaction(i)) {
      ++starts;
      owner = order[i].thread;
    } else if (order[i].thread != owner) {
      ++interleaved;
    }
  }
  EXPECT_EQ(2 * kRounds, starts);
  EXPECT_EQ(0, interleaved);
  EXPECT_EQ(kRounds * 2u, camera_->commands().size());
}

}  // namespace
