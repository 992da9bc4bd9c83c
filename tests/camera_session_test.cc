// The tethering session and its watch thread: start and end, polling on the
// timer, the shutter latch, loss of the camera, and the picture-received
// request. The watch thread is real; time and the timer are the fake
// platform's, so the tests wait only on the layer's own callbacks.
#define TZ_FAKE_ZELVAN_CAMERA_WITH_FIXTURE
#include "camera/tethering_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera/busy_answers.h"
#include "camera/camera_operations.h"
#include "camera/zcs_sdk.h"
#include "camera/camera_status.h"
#include "camera/lost_camera_watch.h"
#include "tests/fake_zelvan_camera.h"

using camera::CopyCameraStatus;
using camera::EZcsNotificationCode;
using camera::IsSessionConnected;
using camera::IsShutterHeld;
using camera::ResetLostCameraWatchForTesting;
using camera::ResetTetheringSessionForTesting;
using camera::SessionTimerId;
using camera::WatchedLostCamera;
using camera::ZcsCameraStatus;
using camera::ZcsClearCurrentCapturedImageFile;
using camera::ZcsDoCapture;
using camera::ZcsEndTethering;
using camera::ZcsGetZelvanTetheringDeviceList;
using camera::ZcsSavedImageFileCallbackFunc;
using camera::ZcsSetCapturedImageCallbackFunc;
using camera::ZcsSetConnectedCameraRemovedCallbackFunc;
using camera::ZcsSetNotificationCallbackFunc;
using camera::ZcsSetRequestStartConnectCameraCallbackFunc;
using camera::ZcsSetSavedImageFileCallbackFunc;
using camera::ZcsSetWatchCameraStatusCallbackFunc;
using camera::ZcsStartTethering;
using camera::ZelvanModelCode;
using camera::kBusyRetryMs;
using camera::kBusyStartPauseMs;
using camera::kBusyStartWaitMs;
using camera::kPollPeriodMs;
using camera::kShutterPollCount;
using camera::kZcsProductRx70;

namespace {

namespace wpd = platform::wpd;
using tz_test::CameraLayerTest;
using tz_test::StatusFields;

constexpr auto kDeadline = std::chrono::seconds(30);

// What the layer reported, and waits for it.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  int status_calls = 0;
  int removed_calls = 0;
  int arrived_calls = 0;
  int saved_calls = 0;
  std::vector<EZcsNotificationCode> notifications;
  // When set, the removal callback tries to take this camera's session lock,
  // as a session started right away would, and records whether it could.
  std::u16string lock_at_removal;
  int lock_free_at_removal = -1;
  // A copy of the last status reported (the callback's record lives only
  // for the call).
  ZcsCameraStatus last_status = {};

  bool WaitStatus(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, kDeadline, [&] { return status_calls >= n; });
  }
  bool WaitSaved(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, kDeadline, [&] { return saved_calls >= n; });
  }
  bool WaitRemoved(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, kDeadline, [&] { return removed_calls >= n; });
  }
  bool WaitArrived(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, kDeadline, [&] { return arrived_calls >= n; });
  }
  int arrived() {
    std::lock_guard<std::mutex> l(mu);
    return arrived_calls;
  }
  int status() {
    std::lock_guard<std::mutex> l(mu);
    return status_calls;
  }
  int removed() {
    std::lock_guard<std::mutex> l(mu);
    return removed_calls;
  }
};
Recorder* g_recorder = nullptr;

void OnStatus(ZcsCameraStatus* p) {
  std::lock_guard<std::mutex> l(g_recorder->mu);
  ++g_recorder->status_calls;
  g_recorder->last_status = *p;
  g_recorder->cv.notify_all();
}
void OnRemoved() {
  std::lock_guard<std::mutex> l(g_recorder->mu);
  if (!g_recorder->lock_at_removal.empty()) {
    std::unique_ptr<platform::CameraLock> lock;
    g_recorder->lock_free_at_removal =
        platform::Env::Current()->LockCamera(g_recorder->lock_at_removal, &lock) == platform::CameraLockStatus::kLocked;
  }
  ++g_recorder->removed_calls;
  g_recorder->cv.notify_all();
}
void OnArrived() {
  std::lock_guard<std::mutex> l(g_recorder->mu);
  ++g_recorder->arrived_calls;
  g_recorder->cv.notify_all();
}
bool OnSaved(char*, bool, uint32_t, bool) {
  std::lock_guard<std::mutex> l(g_recorder->mu);
  ++g_recorder->saved_calls;
  g_recorder->cv.notify_all();
  return true;
}
// As the tether service does: a saved standard picture is acknowledged.
bool OnSavedAcknowledge(char* p, bool raw, uint32_t n, bool error) {
  OnSaved(p, raw, n, error);
  ZcsClearCurrentCapturedImageFile();
  return true;
}
void OnNotification(EZcsNotificationCode c) {
  std::lock_guard<std::mutex> l(g_recorder->mu);
  g_recorder->notifications.push_back(c);
}

class SessionTest : public CameraLayerTest {
 protected:
  void SetUp() override {
    CameraLayerTest::SetUp();
    g_recorder = &recorder_;
    ZcsSetWatchCameraStatusCallbackFunc(OnStatus);
    ZcsSetConnectedCameraRemovedCallbackFunc(OnRemoved);
    ZcsSetNotificationCallbackFunc(OnNotification);
  }
  void TearDown() override {
    CameraLayerTest::TearDown();
    g_recorder = nullptr;
  }

  // Attaches one camera, scans, and starts the session.
  std::shared_ptr<tz_test::ZelvanCameraModel> StartWith(const std::u16string& description,
                                                        const StatusFields& status = StatusFields()) {
    auto model = AddCamera("cam", description);
    model->SetStatus(status);
    EXPECT_EQ(1u, ZcsGetZelvanTetheringDeviceList());
    EXPECT_TRUE(ZcsStartTethering());
    return model;
  }

  // Fires the timer once and waits for the wake it causes.
  void Poll() {
    int before = recorder_.status();
    env_.FireTimers();
    ASSERT_TRUE(recorder_.WaitStatus(before + 1));
  }
  // Asks for a capture and waits for the wake it causes.
  void Capture() {
    int before = recorder_.status();
    ZcsDoCapture();
    ASSERT_TRUE(recorder_.WaitStatus(before + 1));
  }

  // Turns on picture retrieval on the watch thread, with `saved` as the
  // saved-file callback.
  void RetrievePictures(ZcsSavedImageFileCallbackFunc saved = OnSaved) {
    ZcsSetCapturedImageCallbackFunc([](uint32_t) {});
    ZcsSetSavedImageFileCallbackFunc(saved);
  }
  // Waits until the camera has received `n` commands `op` in all.
  bool WaitForOp(uint32_t op, int n) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (CountOp("cam", op) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Gives the watch thread time for a wake that must not come, then
  // returns the number of polls so far.
  int PollsAfterAPause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return CountOp("cam", tz_test::kOpGetAllCondition);
  }

  // The tries to open a device made so far (by sessions and probes alike).
  int OpenTries() {
    int n = 0;
    for (const platform::fake::FaultPoint& p : devices_.faults().trace()) n += p.kind == platform::fake::FaultPoint::kOpen;
    return n;
  }
  // Waits until `condition` holds; false after the deadline.
  template <typename Condition>
  bool WaitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Starts a session with "cam", then makes the camera stop answering while
  // it stays listed (or leaves the list with it, `leaves`), and waits for
  // the loss the next tick finds.
  void LoseTheCamera(bool leaves) {
    ZcsSetRequestStartConnectCameraCallbackFunc(OnArrived);
    StartWith(u"ZELVAN QS");
    Poll();
    fake_camera("cam")->SetUnplugged(true);
    if (leaves) {
      devices_.RemoveDevice("cam");
      const int before = recorder_.status();
      env_.FireTimers();
      ASSERT_TRUE(recorder_.WaitRemoved(1));
      // The wake's status callback follows the loss and what it started.
      ASSERT_TRUE(recorder_.WaitStatus(before + 1));
    } else {
      TickUntilRemoved();
    }
  }
  // Ticks while every poll fails and the camera stays listed: the first
  // failed poll is ridden out, the one kBusyRetryMs after it loses the
  // camera; each tick still raises its status callback.
  void TickUntilRemoved() {
    const int before = recorder_.status();
    env_.FireTimers();
    ASSERT_TRUE(recorder_.WaitStatus(before + 1));
    EXPECT_EQ(0, recorder_.removed()) << "a failed poll of a listed camera is sent again first";
    EXPECT_TRUE(IsSessionConnected());
    env_.AdvanceClock(kBusyRetryMs);
    env_.FireTimers();
    ASSERT_TRUE(recorder_.WaitRemoved(1));
    ASSERT_TRUE(recorder_.WaitStatus(before + 2));
  }
  // The log lines written since line `from` that contain `text`.
  int CountLogLines(const std::string& text, size_t from = 0) {
    const std::vector<std::string> lines = env_.log_lines();
    int n = 0;
    for (size_t i = from; i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos;
    return n;
  }

  std::vector<platform::fake::RecordedCommand> Commands(uint32_t op) {
    std::vector<platform::fake::RecordedCommand> out;
    for (const auto& c : fake_camera("cam")->commands()) {
      if (c.op_code == op) out.push_back(c);
    }
    return out;
  }

  Recorder recorder_;
};

// A rescan (a device change on the main thread) while a session starts:
// the start keeps to the camera it took at its beginning. Here the change
// arrives inside the start's GetDeviceInfo and moves the selection to
// another camera of another product; the camera opened must still be
// switched into tethering with its own model code.
TEST_F(SessionTest, RescanDuringStartDoesNotChangeTheCameraItChecks) {
  auto a = AddCamera("a", u"ZELVAN RX70");
  a->SetFirmwareVersion("2.00");
  ASSERT_EQ(1u, ZcsGetZelvanTetheringDeviceList());
  bool rescanned = false;
  a->SetHook(tz_test::kOpGetDeviceInfo, [&](const platform::fake::RecordedCommand&) {
    if (rescanned) return;
    rescanned = true;
    AddCamera("b", u"ZELVAN QS");
    ZcsGetZelvanTetheringDeviceList();
  });
  ASSERT_TRUE(ZcsStartTethering());
  ASSERT_TRUE(rescanned);
  EXPECT_EQ(0, fake_camera("b")->open_count());
  std::vector<uint32_t> codes;
  for (const auto& c : fake_camera("a")->commands()) {
    if (c.op_code == tz_test::kOpSetVendorMode) codes.push_back(c.params[1]);
  }
  ASSERT_EQ(1u, codes.size());
  EXPECT_EQ(ZelvanModelCode(kZcsProductRx70), codes[0]);
  a->SetHook(tz_test::kOpGetDeviceInfo, nullptr);
  ZcsEndTethering();
}

// The same race without any ordering between the two threads, for
// ThreadSanitizer: session starts on one thread while another rescans.
TEST_F(SessionTest, RescansWhileSessionsStartAreNoDataRace) {
  auto model = AddCamera("cam", u"ZELVAN RX70");
  model->SetFirmwareVersion("2.00");
  ASSERT_EQ(1u, ZcsGetZelvanTetheringDeviceList());
  std::atomic<bool> stop{false};
  std::thread rescans([&] {
    while (!stop.load()) ZcsGetZelvanTetheringDeviceList();
  });
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(ZcsStartTethering());
    ZcsEndTethering();
  }
  stop.store(true);
  rescans.join();
}

TEST_F(SessionTest, StartBeforeAnyScanOpensNothing) {
  AddCamera("cam", u"ZELVAN Q-7");
  EXPECT_FALSE(ZcsStartTethering());
  EXPECT_TRUE(devices_.created_devices().empty());
  EXPECT_FALSE(IsSessionConnected());
}

TEST_F(SessionTest, StartRunsTheSequenceAndStartsPolling) {
  StatusFields s;
  s.sd1 = 0;
  s.sd2 = 1;
  s.iso_speed = 1600;
  auto model = StartWith(u"ZELVAN Q-7", s);
  EXPECT_TRUE(IsSessionConnected());
  EXPECT_EQ(1, fake_camera("cam")->open_count());
  std::vector<uint32_t> expected = {tz_test::kOpGetDeviceInfo, tz_test::kOpSetVendorMode,
                                    tz_test::kOpSetCardWritingMode, tz_test::kOpGetAllCondition,
                                    tz_test::kOpSetCardWritingMode};
  EXPECT_EQ(expected, OpCodes("cam"));
  auto modes = Commands(tz_test::kOpSetCardWritingMode);
  ASSERT_EQ(2u, modes.size());
  EXPECT_EQ(3u, modes[0].params[0]);
  EXPECT_EQ(2u, modes[1].params[0]);  // from the status: slot 2 only
  auto vendor = Commands(tz_test::kOpSetVendorMode);
  ASSERT_EQ(5u, vendor[0].params.size());
  EXPECT_EQ(13u, vendor[0].params[0]);
  EXPECT_EQ(1u, vendor[0].params[2]);
  EXPECT_EQ(1600u, CopyCameraStatus().iso_speed);
  EXPECT_EQ(1, env_.ActiveTimerCount());
  EXPECT_EQ(200u, env_.TimerPeriod(SessionTimerId()));
  EXPECT_EQ(1, env_.threads_started());
}

TEST_F(SessionTest, EveryTickPollsAndRaisesTheStatusCallback) {
  auto model = StartWith(u"ZELVAN QS");
  Poll();
  {
    std::lock_guard<std::mutex> l(recorder_.mu);
    const ZcsCameraStatus polled = CopyCameraStatus();
    EXPECT_EQ(polled.iso_speed, recorder_.last_status.iso_speed);
    EXPECT_EQ(polled.drive_mode, recorder_.last_status.drive_mode);
    EXPECT_STREQ(polled.white_balance, recorder_.last_status.white_balance);
  }
  model->EditStatus([](StatusFields* s) { s->iso_speed = 3200; });
  Poll();
  EXPECT_EQ(3200u, CopyCameraStatus().iso_speed);
  {
    std::lock_guard<std::mutex> l(recorder_.mu);
    EXPECT_EQ(3200u, recorder_.last_status.iso_speed);
  }
  Poll();  // unchanged status: still a callback
  EXPECT_EQ(3, recorder_.status());
  EXPECT_EQ(4, CountOp("cam", tz_test::kOpGetAllCondition));  // start + three ticks
}

TEST_F(SessionTest, EndStopsTimerPausesAndLeavesVendorMode) {
  StartWith(u"ZELVAN QS");
  uint64_t slept = env_.TotalSleptMs();
  EXPECT_TRUE(ZcsEndTethering());
  EXPECT_EQ(2000u, env_.TotalSleptMs() - slept);
  EXPECT_EQ(0, env_.ActiveTimerCount());
  EXPECT_FALSE(IsSessionConnected());
  auto vendor = Commands(tz_test::kOpSetVendorMode);
  ASSERT_EQ(2u, vendor.size());
  EXPECT_EQ(0u, vendor[1].params[2]);
}

TEST_F(SessionTest, EndWithoutSessionSendsNothing) {
  AddCamera("cam", u"ZELVAN QS");
  EXPECT_TRUE(ZcsEndTethering());
  EXPECT_EQ(0u, env_.TotalSleptMs());
  EXPECT_TRUE(fake_camera("cam")->commands().empty());
}

TEST_F(SessionTest, SecondSessionReusesTheWatchThread) {
  StartWith(u"ZELVAN QS");
  ZcsEndTethering();
  ASSERT_TRUE(ZcsStartTethering());
  EXPECT_EQ(1, env_.threads_started());
  EXPECT_EQ(2, env_.timers_started());
  EXPECT_EQ(1, env_.ActiveTimerCount());
  Poll();
}

TEST_F(SessionTest, StartWhileRunningDoesNotLeaveTheOldTimerBehind) {
  StartWith(u"ZELVAN QS");
  ASSERT_TRUE(ZcsStartTethering());
  EXPECT_EQ(1, env_.ActiveTimerCount());
}

TEST_F(SessionTest, FailedStepsFailTheStart) {
  auto model = AddCamera("cam", u"ZELVAN QS");
  ASSERT_EQ(1u, ZcsGetZelvanTetheringDeviceList());
  for (uint32_t op : {tz_test::kOpSetVendorMode, tz_test::kOpSetCardWritingMode}) {
    model->ForceResponse(op, tz_test::kResponseGeneralError);
    if (op == tz_test::kOpSetVendorMode) {
      EXPECT_FALSE(ZcsStartTethering()) << std::hex << op;
    }
    model->ForceResponse(op, 0);
  }
  fake_camera("cam")->SetUnplugged(true);
  EXPECT_FALSE(ZcsStartTethering());
  fake_camera("cam")->SetUnplugged(false);
  EXPECT_FALSE(IsSessionConnected());
  EXPECT_EQ(0, env_.ActiveTimerCount());
  EXPECT_TRUE(recorder_.notifications.empty());
}

TEST_F(SessionTest, FailedPollDuringStartFailsIt) {
  auto model = AddCamera("cam", u"ZELVAN QS");
  ASSERT_EQ(1u, ZcsGetZelvanTetheringDeviceList());
  devices_.faults().FailWhen(platform::fake::FaultPoint::kCommandHresult, wpd::kEFail, 3, 1);
  EXPECT_FALSE(ZcsStartTethering());  // vendor mode, card mode, then the poll fails
  EXPECT_EQ(0, env_.ActiveTimerCount());
}

TEST_F(SessionTest, NoThreadOrNoTimerMeansNoSession) {
  AddCamera("cam", u"ZELVAN QS");
  ASSERT_EQ(1u, ZcsGetZelvanTetheringDeviceList());
  env_.SetStartThreadFails(true);
  EXPECT_FALSE(ZcsStartTethering());
  EXPECT_FALSE(IsSessionConnected());
  EXPECT_EQ(0, env_.ActiveTimerCount());
  env_.SetStartThreadFails(false);
  env_.SetTimerStartFails(true);
  EXPECT_FALSE(ZcsStartTethering());
  EXPECT_FALSE(IsSessionConnected());
  env_.SetTimerStartFails(false);
  EXPECT_TRUE(ZcsStartTethering());
}

TEST_F(SessionTest, CaptureBeforeAnySessionIsHarmless) {
  EXPECT_TRUE(ZcsDoCapture());
  EXPECT_EQ(0, env_.threads_started());
}

struct LatchCase {
  const char* name;
  uint32_t drive_mode;
  uint32_t exposure_mode;
  uint32_t bulb_timer_word;
  uint32_t release_kind;
  bool holds;
};

class LatchTest : public SessionTest, public ::testing::WithParamInterface<LatchCase> {};

TEST_P(LatchTest, PressHoldsOnlyForContinuousAndBulb) {
  const LatchCase& c = GetParam();
  StatusFields s;
  s.drive_mode = c.drive_mode;
  s.exposure_mode = c.exposure_mode;
  s.bulb_timer_word = c.bulb_timer_word;
  StartWith(u"ZELVAN QS", s);

  Capture();
  ASSERT_EQ(1u, Commands(tz_test::kOpInitiateCapture).size());
  EXPECT_EQ(c.release_kind, Commands(tz_test::kOpInitiateCapture)[0].params[0]);
  EXPECT_EQ(c.holds, IsShutterHeld());

  Capture();
  if (c.holds) {
    EXPECT_EQ(1u, Commands(tz_test::kOpInitiateCapture).size());
    ASSERT_EQ(1u, Commands(tz_test::kOpTerminateCapture).size());
    EXPECT_EQ(c.release_kind, Commands(tz_test::kOpTerminateCapture)[0].params[0]);
  } else {
    EXPECT_EQ(2u, Commands(tz_test::kOpInitiateCapture).size());
    EXPECT_TRUE(Commands(tz_test::kOpTerminateCapture).empty());
  }
  EXPECT_FALSE(IsShutterHeld());
}

INSTANTIATE_TEST_SUITE_P(Modes, LatchTest,
                         ::testing::Values(LatchCase{"single", 0, 0, 0, 0, false},
                                           LatchCase{"continuous4", 4, 0, 0, 1, true},
                                           LatchCase{"continuous6", 6, 9, 0, 1, true},
                                           LatchCase{"bulb12", 0, 12, 0, 2, true},
                                           LatchCase{"bulb20", 0, 20, 0, 2, true},
                                           LatchCase{"bulbTimer", 0, 9, 0x40, 2, false}),
                         [](const ::testing::TestParamInfo<LatchCase>& i) { return i.param.name; });

TEST_F(SessionTest, RefusedPressOrReleaseKeepsTheLatch) {
  StatusFields s;
  s.drive_mode = 5;
  auto model = StartWith(u"ZELVAN QS", s);
  model->ForceResponse(tz_test::kOpInitiateCapture, tz_test::kResponseDeviceBusy);
  Capture();
  EXPECT_FALSE(IsShutterHeld());
  model->ForceResponse(tz_test::kOpInitiateCapture, 0);
  Capture();
  EXPECT_TRUE(IsShutterHeld());
  model->ForceResponse(tz_test::kOpTerminateCapture, tz_test::kResponseDeviceBusy);
  Capture();
  EXPECT_TRUE(IsShutterHeld());
  model->ForceResponse(tz_test::kOpTerminateCapture, 0);
  Capture();  // the release is tried again
  EXPECT_FALSE(IsShutterHeld());
  EXPECT_EQ(2u, Commands(tz_test::kOpTerminateCapture).size());
}

// A second capture request that comes while the press is still on its way
// (the camera already holds the shutter, its answer not yet read) is the
// release, not a second press that the held camera would refuse, leaving
// the exposure open and its picture never made. The same the other way: a
// request that comes while the release is on its way presses again.
TEST_F(SessionTest, RequestDuringAPressOrReleaseInFlightIsTheOtherOne) {
  StatusFields s;
  s.exposure_mode = 12;  // bulb
  auto model = StartWith(u"ZELVAN QS", s);
  for (uint32_t op : {tz_test::kOpInitiateCapture, tz_test::kOpTerminateCapture}) {
    SCOPED_TRACE(op == tz_test::kOpInitiateCapture ? "press in flight" : "release in flight");
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    model->SetHook(op, [&](const platform::fake::RecordedCommand&) {
      std::unique_lock<std::mutex> l(mu);
      entered = true;
      cv.notify_all();
      cv.wait_for(l, kDeadline, [&] { return release; });
    });
    const int presses = CountOp("cam", tz_test::kOpInitiateCapture);
    const int releases = CountOp("cam", tz_test::kOpTerminateCapture);
    const bool held_before = IsShutterHeld();
    const int before = recorder_.status();
    ZcsDoCapture();
    {
      std::unique_lock<std::mutex> l(mu);
      ASSERT_TRUE(cv.wait_for(l, kDeadline, [&] { return entered; }));
    }
    ZcsDoCapture();  // while the first is in flight
    {
      std::lock_guard<std::mutex> l(mu);
      release = true;
    }
    cv.notify_all();
    model->SetHook(op, nullptr);
    ASSERT_TRUE(recorder_.WaitStatus(before + 2));
    EXPECT_EQ(presses + 1, CountOp("cam", tz_test::kOpInitiateCapture));
    EXPECT_EQ(releases + 1, CountOp("cam", tz_test::kOpTerminateCapture));
    EXPECT_EQ(held_before, IsShutterHeld());
    if (op == tz_test::kOpInitiateCapture) Capture();  // held again for the release case
    ASSERT_TRUE(IsShutterHeld());
  }
}

TEST_F(SessionTest, LatchSurvivesSessionEnd) {
  StatusFields s;
  s.drive_mode = 4;
  StartWith(u"ZELVAN QS", s);
  Capture();
  ASSERT_TRUE(IsShutterHeld());
  ZcsEndTethering();
  ASSERT_TRUE(ZcsStartTethering());
  Capture();
  EXPECT_EQ(1u, Commands(tz_test::kOpTerminateCapture).size());
}

TEST_F(SessionTest, LossIsReportedOnceAndEndsPolling) {
  StartWith(u"ZELVAN QS");
  Poll();
  fake_camera("cam")->SetUnplugged(true);
  TickUntilRemoved();  // the wakes still report the last status
  EXPECT_FALSE(IsSessionConnected());
  EXPECT_EQ(0, env_.ActiveTimerCount());
  env_.FireTimers();  // no timer left
  size_t commands = fake_camera("cam")->commands().size();
  uint64_t slept = env_.TotalSleptMs();
  EXPECT_TRUE(ZcsEndTethering());
  EXPECT_EQ(slept, env_.TotalSleptMs());
  EXPECT_EQ(commands, fake_camera("cam")->commands().size());
  ResetTetheringSessionForTesting();  // serves anything pending, then ends
  EXPECT_EQ(1, recorder_.removed());
}

// By the time the plug-in hears of the removal, the lost session has let
// the camera go: a camera plugged in again at once, and connected at once,
// is not refused as if another program held it.
TEST_F(SessionTest, ALostCameraIsFreeForTheNextSessionWhenItsRemovalIsReported) {
  StartWith(u"ZELVAN QS");
  Poll();
  {
    std::lock_guard<std::mutex> l(recorder_.mu);
    recorder_.lock_at_removal = u"cam";
  }
  fake_camera("cam")->SetUnplugged(true);
  TickUntilRemoved();
  std::lock_guard<std::mutex> l(recorder_.mu);
  EXPECT_EQ(1, recorder_.lock_free_at_removal);
}

TEST_F(SessionTest, PollPendingWhenTheCameraIsLostDoesNotReportTheLossAgain) {
  auto model = StartWith(u"ZELVAN QS");
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  model->SetHook(tz_test::kOpGetAllCondition, [&](const platform::fake::RecordedCommand&) {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(l, kDeadline, [&] { return release; });
  });
  env_.FireTimers();
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, kDeadline, [&] { return entered; }));
  }
  env_.FireTimers();                       // a second tick while the first poll is in flight
  fake_camera("cam")->SetUnplugged(true);  // the rest of the poll fails,
  env_.AdvanceClock(kBusyRetryMs);         // past the time failed polls are sent again
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(recorder_.WaitRemoved(1));
  ResetTetheringSessionForTesting();  // the pending poll is served before the end
  EXPECT_EQ(1, recorder_.removed());
  model->SetHook(tz_test::kOpGetAllCondition, nullptr);
}

// A camera that stops answering but stays listed is watched: while it
// does not answer it is tried again and again without an announcement; the
// first try it answers ends the watch and announces it once, as a newly
// plugged camera is announced; a session with it then starts and polls.
TEST_F(SessionTest, SilentCameraStillListedIsAnnouncedOnceWhenItAnswersAgain) {
  LoseTheCamera(/*leaves=*/false);
  EXPECT_EQ(u"cam", WatchedLostCamera());
  const int tries = OpenTries();
  ASSERT_TRUE(WaitUntil([&] { return OpenTries() >= tries + 2; })) << "the silent camera is not tried";
  EXPECT_EQ(0, recorder_.arrived());
  EXPECT_EQ(u"cam", WatchedLostCamera());

  const int opens = fake_camera("cam")->open_count();
  const int closes = fake_camera("cam")->close_count();
  fake_camera("cam")->SetUnplugged(false);
  ASSERT_TRUE(recorder_.WaitArrived(1));
  EXPECT_EQ(u"", WatchedLostCamera());
  // The try that found it answering opened it once and let it go again.
  EXPECT_EQ(opens + 1, fake_camera("cam")->open_count());
  EXPECT_EQ(closes + 1, fake_camera("cam")->close_count());

  ASSERT_EQ(1u, ZcsGetZelvanTetheringDeviceList());
  ASSERT_TRUE(ZcsStartTethering());
  Poll();
  EXPECT_TRUE(IsSessionConnected());
  EXPECT_EQ(1, recorder_.arrived());
}

// A camera that leaves the device list is not watched: neither when it was
// gone at the loss (true), nor when it leaves while watched (false). Its
// return comes as a device change.
class LeftTheListTest : public SessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LeftTheListTest, CameraThatLeavesTheListIsNotWatched) {
  const bool gone_at_the_loss = GetParam();
  LoseTheCamera(gone_at_the_loss);
  if (gone_at_the_loss) {
    EXPECT_EQ(u"", WatchedLostCamera());
  } else {
    EXPECT_EQ(u"cam", WatchedLostCamera());
    devices_.RemoveDevice("cam");
    ASSERT_TRUE(WaitUntil([] { return WatchedLostCamera().empty(); }));
  }
  const int tries = OpenTries();
  fake_camera("cam")->SetUnplugged(false);  // answering, but not listed
  ResetLostCameraWatchForTesting();         // ends the probe thread: no try is left to come
  EXPECT_EQ(tries, OpenTries());
  EXPECT_EQ(0, recorder_.arrived());
}

INSTANTIATE_TEST_SUITE_P(WhenItLeaves, LeftTheListTest, ::testing::Bool());

// A session start ends the watch: its camera is no longer tried.
TEST_F(SessionTest, SessionStartEndsTheWatch) {
  LoseTheCamera(/*leaves=*/false);
  ASSERT_EQ(u"cam", WatchedLostCamera());
  fake_camera("cam")->SetUnplugged(false);
  ASSERT_TRUE(ZcsStartTethering());
  EXPECT_EQ(u"", WatchedLostCamera());
  Poll();
  EXPECT_TRUE(IsSessionConnected());
}

TEST_F(SessionTest, PictureReceivedIsSentForProductZeroOnly) {
  StatusFields s;
  s.created_object_handle = 0x77;
  StartWith(u"ZELVAN RX70", s);
  EXPECT_TRUE(ZcsClearCurrentCapturedImageFile());
  ASSERT_TRUE(WaitForOp(tz_test::kOpReceivedCreatedObject, 1));
  auto acks = Commands(tz_test::kOpReceivedCreatedObject);
  ASSERT_EQ(1u, acks.size());
  EXPECT_EQ(0x77u, acks[0].params[0]);
}

TEST_F(SessionTest, PictureReceivedIsNotSentForExtendedTransferCameras) {
  StartWith(u"ZELVAN Q-7");
  EXPECT_TRUE(ZcsClearCurrentCapturedImageFile());
  Poll();  // any later wake
  EXPECT_TRUE(Commands(tz_test::kOpReceivedCreatedObject).empty());
}

// --- Polling beyond the timer ------------------------------------------------

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST_F(SessionTest, OneTickDrainsEveryWaitingPictureByExtendedTransfer) {
  auto model = StartWith(u"ZELVAN Q-7");
  RetrievePictures();
  for (int i = 0; i < 4; ++i) {
    model->AddTransferFile(tz_test::PlainTransferFile("P" + std::to_string(i) + ".JPG", Bytes(100, i), 64));
  }
  const int polls = CountOp("cam", tz_test::kOpGetAllCondition);
  env_.FireTimers();
  ASSERT_TRUE(recorder_.WaitSaved(4));
  // The tick's poll, then one after each picture; the last finds nothing
  // and the extra polls stop.
  ASSERT_TRUE(WaitForOp(tz_test::kOpGetAllCondition, polls + 5));
  EXPECT_EQ(polls + 5, PollsAfterAPause());
  ASSERT_TRUE(model->WaitDeletedCandidates(4));
  EXPECT_EQ(4, model->deleted_candidates());
  EXPECT_EQ(4, recorder_.saved_calls);
  // Only the tick raised the status callback.
  EXPECT_EQ(1, recorder_.status());
}

TEST_F(SessionTest, OneTickDrainsStandardPicturesThroughTheirAcknowledgements) {
  auto model = StartWith(u"ZELVAN RX70");
  RetrievePictures(OnSavedAcknowledge);
  // The camera holds three pictures: each acknowledgement shows the next.
  tz_test::ZelvanCameraModel* camera = model.get();
  model->SetHook(tz_test::kOpReceivedCreatedObject, [camera](const platform::fake::RecordedCommand& c) {
    const uint32_t handle = c.params.empty() ? 0 : c.params[0];
    if (handle < 3) camera->AddObject(handle + 1, "S" + std::to_string(handle + 1) + ".JPG", Bytes(50, 1));
  });
  model->AddObject(1, "S1.JPG", Bytes(50, 1));
  const int polls = CountOp("cam", tz_test::kOpGetAllCondition);
  env_.FireTimers();
  ASSERT_TRUE(recorder_.WaitSaved(3));
  ASSERT_TRUE(model->WaitAcknowledged(3));
  EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), model->acknowledged());
  // The tick's poll, then one after each acknowledgement.
  ASSERT_TRUE(WaitForOp(tz_test::kOpGetAllCondition, polls + 4));
  EXPECT_EQ(polls + 4, PollsAfterAPause());
  EXPECT_EQ(1, recorder_.status());
  model->SetHook(tz_test::kOpReceivedCreatedObject, nullptr);
}

// The plug-in's acknowledgement refused once: the next tick sends it again
// (never fetching the picture again), and the picture after it comes.
TEST_F(SessionTest, RefusedAcknowledgementIsSentAgainOnTheNextTick) {
  auto model = StartWith(u"ZELVAN RX70");
  RetrievePictures(OnSavedAcknowledge);
  model->Refuse(tz_test::kOpReceivedCreatedObject, tz_test::kResponseDeviceBusy, 1);
  model->AddObject(1, "R1.JPG", Bytes(50, 1));
  env_.FireTimers();
  ASSERT_TRUE(recorder_.WaitSaved(1));
  // The refusal is in before the next tick.
  ASSERT_TRUE(WaitForOp(tz_test::kOpReceivedCreatedObject, 1));
  EXPECT_TRUE(model->acknowledged().empty());
  env_.FireTimers();
  ASSERT_TRUE(model->WaitAcknowledged(1));
  model->AddObject(2, "R2.JPG", Bytes(50, 2));
  env_.FireTimers();
  ASSERT_TRUE(recorder_.WaitSaved(2));
  ASSERT_TRUE(model->WaitAcknowledged(2));
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), model->acknowledged());
  EXPECT_EQ(2, CountOp("cam", tz_test::kOpGetObject)) << "each picture fetched once";
  EXPECT_EQ(2, recorder_.saved_calls);
}

TEST_F(SessionTest, FailedPictureIsTriedAgainOnlyOnTheNextTick) {
  auto model = StartWith(u"ZELVAN Q-7");
  RetrievePictures();
  model->AddTransferFile(tz_test::PlainTransferFile("F.JPG", Bytes(100, 3), 64));
  model->ForceResponse(tz_test::kOpGetTransferCandidate, tz_test::kResponseGeneralError);
  const int polls = CountOp("cam", tz_test::kOpGetAllCondition);
  env_.FireTimers();
  ASSERT_TRUE(WaitForOp(tz_test::kOpGetTransferCandidate, 1));
  EXPECT_EQ(polls + 1, PollsAfterAPause());
  EXPECT_EQ(1, CountOp("cam", tz_test::kOpGetTransferCandidate));
  env_.FireTimers();
  ASSERT_TRUE(WaitForOp(tz_test::kOpGetTransferCandidate, 2));
  EXPECT_EQ(polls + 2, PollsAfterAPause());
  // Once it succeeds, the drain goes on at once.
  model->ForceResponse(tz_test::kOpGetTransferCandidate, 0);
  env_.FireTimers();
  ASSERT_TRUE(recorder_.WaitSaved(1));
  ASSERT_TRUE(WaitForOp(tz_test::kOpGetAllCondition, polls + 4));
  EXPECT_EQ(polls + 4, PollsAfterAPause());
  ASSERT_TRUE(model->WaitDeletedCandidates(1));
  EXPECT_EQ(1, model->deleted_candidates());
}

TEST_F(SessionTest, PressPollsQuicklyUntilThePictureAppears) {
  auto model = StartWith(u"ZELVAN Q-7");
  RetrievePictures();
  // Between ticks nothing polls.
  const int polls = PollsAfterAPause();
  // The camera shows the picture at the third poll after the press.
  tz_test::ZelvanCameraModel* camera = model.get();
  auto seen = std::make_shared<int>(0);
  model->SetHook(tz_test::kOpGetAllCondition, [camera, seen](const platform::fake::RecordedCommand&) {
    if (++*seen == 3) camera->AddTransferFile(tz_test::PlainTransferFile("Q.JPG", Bytes(80, 9), 64));
  });
  Capture();
  ASSERT_TRUE(recorder_.WaitSaved(1));  // no tick was fired
  // The third quick poll found it, one more after saving it found nothing,
  // and the quick polls stopped.
  ASSERT_TRUE(WaitForOp(tz_test::kOpGetAllCondition, polls + 4));
  EXPECT_EQ(polls + 4, PollsAfterAPause());
  EXPECT_EQ(1, recorder_.status());  // the press alone
  model->SetHook(tz_test::kOpGetAllCondition, nullptr);
}

TEST_F(SessionTest, QuickPollsAfterAPressEndWithoutAPicture) {
  StartWith(u"ZELVAN QS");
  RetrievePictures();
  const int polls = CountOp("cam", tz_test::kOpGetAllCondition);
  Capture();
  ASSERT_TRUE(WaitForOp(tz_test::kOpGetAllCondition, polls + static_cast<int>(kShutterPollCount)));
  EXPECT_EQ(polls + static_cast<int>(kShutterPollCount), PollsAfterAPause());
  EXPECT_EQ(1, recorder_.status());
  // The timer goes on as before.
  Poll();
  EXPECT_EQ(polls + static_cast<int>(kShutterPollCount) + 1, CountOp("cam", tz_test::kOpGetAllCondition));
}


// --- Busy answers ----------------------------------------------------------

// Each step of session start answered busy three times, with either busy
// answer: the start rides them out in place, kBusyStartPauseMs apart on the
// clock, and succeeds; the camera is never judged by a firmware version it
// did not send (no notification); the log tells the episode once, with the
// step: when it was answered busy and when it was answered again.
TEST_F(SessionTest, BusyAnswersAtEachStartStepAreRiddenOut) {
  using tz_test::BusyKind;
  struct Case {
    const char* step;
    uint32_t op;  // 0: opening the device
    int sent;     // the operation's sends in the start, busy ones included
  } cases[] = {
      {"opening the device", 0, 0},
      {"GetDeviceInfo", tz_test::kOpGetDeviceInfo, 4},
      {"SetZelvanVendorMode", tz_test::kOpSetVendorMode, 4},
      {"SetCardWritingMode", tz_test::kOpSetCardWritingMode, 5},  // the second one follows
      {"GetAllCondition", tz_test::kOpGetAllCondition, 4},
  };
  auto model = AddCamera("cam", u"ZELVAN RX70");
  model->SetFirmwareVersion("2.00");
  ASSERT_EQ(1u, ZcsGetZelvanTetheringDeviceList());
  for (const BusyKind kind : {BusyKind::kDeviceBusy, BusyKind::kErrorBusy}) {
    for (const Case& c : cases) {
      // Opening a device answers an HRESULT only: ERROR_BUSY.
      if (c.op == 0 && kind == BusyKind::kDeviceBusy) continue;
      SCOPED_TRACE(std::string(tz_test::BusyKindName(kind)) + " at " + c.step);
      fake_camera("cam")->ClearCommands();
      devices_.faults().Reset();
      const size_t log_from = env_.log_lines().size();
      if (c.op == 0) {
        devices_.faults().FailWhen(platform::fake::FaultPoint::kOpen, tz_test::kErrorBusy, 0, 3);
      } else {
        model->AnswerBusy(c.op, kind, 3);
      }
      const uint64_t slept = env_.TotalSleptMs();
      ASSERT_TRUE(ZcsStartTethering());
      EXPECT_EQ(3 * kBusyStartPauseMs, env_.TotalSleptMs() - slept);
      if (c.op == 0) {
        EXPECT_EQ(4, OpenTries());
      } else {
        EXPECT_EQ(c.sent, CountOp("cam", c.op));
      }
      EXPECT_TRUE(recorder_.notifications.empty());
      EXPECT_EQ(1, CountLogLines(std::string("session start: ") + c.step + " answered busy", log_from));
      EXPECT_EQ(1, CountLogLines(std::string("session start: ") + c.step + " answered again", log_from));
      EXPECT_EQ(2, CountLogLines("session start: ", log_from) - CountLogLines("model \"", log_from));
      EXPECT_EQ(1, CountLogLines("session start: camera ZELVAN RX70: model \"Q-7\", firmware \"2.00\", vendor "
                                 "extension 0x00000006 \"zelvan.com: 1.0\"",
                                 log_from));
      ZcsEndTethering();
    }
  }
}

// A step still busy after kBusyStartWaitMs (counted from the start's
// beginning) fails the start as any failure of that step does, never with
// the firmware refusal; the log says what was retried, for how long, and
// where the start failed. The products without a firmware check go on
// without their DeviceInfo.
TEST_F(SessionTest, BusyOutlastingTheStartsWaitFailsItWithoutTheFirmwareRefusal) {
  using tz_test::BusyKind;
  struct Case {
    const char16_t* description;
    uint32_t op;
    bool started;
  } cases[] = {
      {u"ZELVAN RX70", tz_test::kOpGetDeviceInfo, false},
      {u"ZELVAN Q-7", tz_test::kOpGetDeviceInfo, false},
      {u"ZELVAN QS", tz_test::kOpGetDeviceInfo, true},
      {u"ZELVAN Q-7", tz_test::kOpSetVendorMode, false},
  };
  int n = 0;
  for (const BusyKind kind : {BusyKind::kDeviceBusy, BusyKind::kErrorBusy}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tz_test::BusyKindName(kind)) + " " + std::to_string(c.op));
      if (n > 0) devices_.RemoveDevice("cam" + std::to_string(n));
      const std::string id = "cam" + std::to_string(++n);
      auto model = AddCamera(id, c.description);
      model->SetFirmwareVersion("2.00");
      ASSERT_EQ(1u, ZcsGetZelvanTetheringDeviceList());
      model->AnswerBusy(c.op, kind, -1);
      const size_t log_from = env_.log_lines().size();
      const uint64_t slept = env_.TotalSleptMs();
      EXPECT_EQ(c.started, ZcsStartTethering());
      EXPECT_EQ(kBusyStartWaitMs, env_.TotalSleptMs() - slept);
      EXPECT_EQ(static_cast<int>(kBusyStartWaitMs / kBusyStartPauseMs) + 1, CountOp(id, c.op));
      EXPECT_TRUE(recorder_.notifications.empty());
      EXPECT_EQ(1, CountLogLines("answered busy", log_from));
      EXPECT_EQ(1, CountLogLines("it counts as a failure", log_from));
      EXPECT_EQ(c.started ? 0 : 1, CountLogLines("session start failed at ", log_from));
      EXPECT_EQ(0, CountLogLines("is refused", log_from));
      ZcsEndTethering();
    }
  }
}

// Status polls answered busy (either kind) are sent again on the next
// ticks: the session goes on, every tick still raises the status callback,
// and the status comes from the first poll answered; one log line opens the
// episode and one ends it.
TEST_F(SessionTest, BusyPollsAreSentAgainOnLaterTicks) {
  using tz_test::BusyKind;
  auto model = AddCamera("cam", u"ZELVAN QS");
  ASSERT_EQ(1u, ZcsGetZelvanTetheringDeviceList());
  uint32_t iso = 100;
  for (const BusyKind kind : {BusyKind::kDeviceBusy, BusyKind::kErrorBusy}) {
    SCOPED_TRACE(tz_test::BusyKindName(kind));
    ASSERT_TRUE(ZcsStartTethering());
    const size_t log_from = env_.log_lines().size();
    model->AnswerBusy(tz_test::kOpGetAllCondition, kind, 10);
    model->EditStatus([&](StatusFields* s) { s->iso_speed = ++iso; });
    const int status_before = recorder_.status();
    for (int tick = 0; tick < 10; ++tick) {
      env_.AdvanceClock(kPollPeriodMs);
      Poll();
      EXPECT_NE(iso, CopyCameraStatus().iso_speed);
    }
    env_.AdvanceClock(kPollPeriodMs);
    Poll();
    EXPECT_EQ(iso, CopyCameraStatus().iso_speed);
    EXPECT_EQ(11, recorder_.status() - status_before);
    EXPECT_EQ(0, recorder_.removed());
    EXPECT_TRUE(IsSessionConnected());
    EXPECT_EQ(1, CountLogLines("the status poll (GetAllCondition) answered busy", log_from));
    EXPECT_EQ(1, CountLogLines("the status poll (GetAllCondition) answered again after 2000 ms and 10 retries",
                               log_from));
    ZcsEndTethering();
  }
}

// Polls failing for kBusyRetryMs lose the camera, once, while it stays
// listed: the last poll before the bound keeps the session, the first at
// it ends it and closes the session's device.
TEST_F(SessionTest, PollsFailingPastTheBoundLoseTheCameraOnce) {
  using tz_test::BusyKind;
  auto model = AddCamera("cam", u"ZELVAN QS");
  ASSERT_EQ(1u, ZcsGetZelvanTetheringDeviceList());
  int removed = 0;
  for (const BusyKind kind : {BusyKind::kDeviceBusy, BusyKind::kErrorBusy}) {
    SCOPED_TRACE(tz_test::BusyKindName(kind));
    ASSERT_TRUE(ZcsStartTethering());
    const size_t log_from = env_.log_lines().size();
    model->AnswerBusy(tz_test::kOpGetAllCondition, kind, -1);
    for (uint64_t t = 0; t < kBusyRetryMs; t += kPollPeriodMs) {
      Poll();
      env_.AdvanceClock(kPollPeriodMs);
    }
    EXPECT_EQ(removed, recorder_.removed());
    EXPECT_TRUE(IsSessionConnected());
    const int closes = fake_camera("cam")->close_count();
    const int before = recorder_.status();
    env_.FireTimers();
    ASSERT_TRUE(recorder_.WaitRemoved(++removed));
    // The wake's status callback follows the loss.
    ASSERT_TRUE(recorder_.WaitStatus(before + 1));
    EXPECT_FALSE(IsSessionConnected());
    // Its device is closed, so that the camera lets the session go.
    EXPECT_LE(closes + 1, fake_camera("cam")->close_count());
    EXPECT_EQ(1, CountLogLines("answered busy", log_from));
    EXPECT_EQ(1, CountLogLines("still failing after 3000 ms and 15 retries", log_from));
    EXPECT_EQ(1, CountLogLines("the failures outlasted the retries; the camera is taken as removed", log_from));
    model->AnswerBusy(tz_test::kOpGetAllCondition, kind, 0);
    ResetLostCameraWatchForTesting();
  }
}

}  // namespace
