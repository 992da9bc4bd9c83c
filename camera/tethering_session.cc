// The tethering session and the watch thread (see tethering_session.h).
//
// Decisions beyond the basic design, all aimed at never reporting one event
// twice and never leaving a timer behind:
// - A poll is served only while the session polls (connected set and a
//   timer recorded). A poll request left pending after the camera was lost,
//   or after session end began, is dropped without a camera transaction and
//   without a status callback, so one loss is reported exactly once.
// - Session end takes the timer away first, so the loss of the camera during
//   the end's pauses is not reported; connected is cleared at its end.
// - A session start while a session runs stops the running timer first.
// - A session start fails when the platform refuses the watch thread or the
//   timer: without them the session could never poll.
// - A wait that fails pauses one poll period and waits again.
// - An extra poll is served like the timer's (dropped when the session no
//   longer polls) but raises no status callback. A tick that comes while an
//   extra poll is pending serves both.
// - A failed poll (a busy answer included) loses the camera only once it
//   has left the device list or the failures in a row have lasted
//   kBusyRetryMs (busy_answers.h); until then the next ticks poll again and
//   the wake fetches no picture. Session start rides busy answers out in
//   place, for at most kBusyStartWaitMs.
// - A picture that fails sets no extra poll, so its next try waits for the
//   timer as before.
// - A camera lost while it is still attached has only stopped answering:
//   it is watched until it answers again and is then announced like a newly
//   plugged one (lost_camera_watch.h). A session start ends the watch.
#include "camera/tethering_session.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "camera/busy_answers.h"
#include "camera/camera_callbacks.h"
#include "camera/camera_operations.h"
#include "camera/camera_status.h"
#include "camera/device_discovery.h"
#include "camera/image_retrieval.h"
#include "camera/lost_camera_watch.h"
#include "camera/zcs_types.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/ptp_codes.h"

namespace camera {

namespace {

// The watch thread's request events, in wait (priority) order, and the
// signal the thread gives when it ends.
struct WatchThreadEvents {
  std::unique_ptr<platform::Event> request_send_initiate_zelvan_capture_event;
  std::unique_ptr<platform::Event> request_send_terminate_zelvan_capture_event;
  std::unique_ptr<platform::Event> request_send_received_zelvan_created_object_event;
  std::unique_ptr<platform::Event> request_send_get_all_condition_event;
  std::unique_ptr<platform::Event> request_end_event;
  // An extra poll, set by the watch thread itself after a picture was saved
  // whole or acknowledged, to drain the camera without waiting for a tick.
  std::unique_ptr<platform::Event> request_poll_again_event;
  std::unique_ptr<platform::Event> thread_ended_event;
};

enum WatchRequest : int {
  kRequestPress = 0,
  kRequestRelease = 1,
  kRequestPictureReceived = 2,
  kRequestPoll = 3,
  kRequestEnd = 4,
  kRequestPollAgain = 5,
};

// What serving one wake did.
struct WakeResult {
  bool served = false;        // false: a stale poll, dropped whole
  bool counts = false;        // raises the status callback
  bool acknowledged = false;  // a picture was acknowledged to the camera
  bool poll_failed = false;   // the wake's poll failed: its status is not new
};

// The session's bookkeeping; all empty, zero or false at process start.
struct SessionState {
  // Whether the watch thread exists; its events live as long.
  bool watch_thread_exists = false;
  // Shared with the thread, which keeps its events alive until it has ended.
  std::shared_ptr<WatchThreadEvents> owned_events;
  // The poll timer of the running session; 0 when none runs.
  uint32_t timer_id = 0;
  // The client information the camera was opened with.
  std::unique_ptr<platform::wpd::PortableDeviceValues> client_information;
  // The opened camera. Replaced by session start while the watch thread may
  // still send: a wake takes its own reference (CopySessionDevice).
  std::shared_ptr<platform::wpd::PortableDevice> opened_device;
  // Whether a session is active: set at a successful start, cleared at its
  // end or when the camera is lost.
  bool connected = false;
  // The product of the camera the session started with: the selection of a
  // later rescan may name another.
  EZcsProductNameID product = kZcsProductRx70;
  // The identifier of the camera the session opened: the one watched when
  // it stops answering.
  std::u16string camera_id;
  // Called when a lost camera that stayed attached answers again.
  void (*on_lost_camera_answers)() = nullptr;
  // The status polls failing in a row (busy answers among them), ridden
  // out on later ticks for a bounded time.
  BusyEpisode poll_failures;
  // The camera's lock, held from a successful start to the session's end
  // or the camera's loss: tz_probe never opens a camera in a session.
  std::unique_ptr<platform::CameraLock> camera_lock;
};

platform::Mutex g_session_lock;
SessionState g_session GUARDED_BY(g_session_lock);
// The watch thread's events, published for the timer callback and the
// request functions. An atomic rather than a field of the session state:
// the timer is stopped by KillPeriodicTimer, which waits for a tick in
// progress, so a tick must never wait for the session lock; and a capture
// request never waits for a session start that holds it.
std::atomic<WatchThreadEvents*> g_watch_events{nullptr};

// Whether an initiate left the shutter held (continuous drive, or bulb
// without the bulb timer) until a terminate: written by the watch thread's
// press and release, read by the pipe thread's capture request (which of
// the two requests it sets) and by the watch thread when it serves one
// (which of the two it sends). A lock of its own, so that a capture
// request never waits for the session lock.
platform::Mutex g_shutter_lock;
bool g_shutter_held GUARDED_BY(g_shutter_lock) = false;

void SetShutterHeld(bool held) {
  platform::MutexLock lock(&g_shutter_lock);
  g_shutter_held = held;
}

EZcsProductNameID SessionProduct() {
  platform::MutexLock lock(&g_session_lock);
  return g_session.product;
}

void SetConnected(bool connected) {
  platform::MutexLock lock(&g_session_lock);
  g_session.connected = connected;
}

std::shared_ptr<WatchThreadEvents> CreateWatchThreadEvents() {
  auto events = std::make_shared<WatchThreadEvents>();
  events->request_send_initiate_zelvan_capture_event = platform::Event::Create();
  events->request_send_terminate_zelvan_capture_event = platform::Event::Create();
  events->request_send_received_zelvan_created_object_event = platform::Event::Create();
  events->request_send_get_all_condition_event = platform::Event::Create();
  events->request_end_event = platform::Event::Create();
  events->request_poll_again_event = platform::Event::Create();
  events->thread_ended_event = platform::Event::Create();
  if (!events->request_send_initiate_zelvan_capture_event || !events->request_send_terminate_zelvan_capture_event ||
      !events->request_send_received_zelvan_created_object_event || !events->request_send_get_all_condition_event ||
      !events->request_end_event || !events->request_poll_again_event || !events->thread_ended_event) {
    return nullptr;
  }
  return events;
}

// True when a poll should reach the camera: a session is active and its
// timer has not been taken away by session end or a loss.
bool IsSessionPolling() {
  platform::MutexLock lock(&g_session_lock);
  return g_session.connected && g_session.timer_id != 0;
}

// Takes the timer away from the session (under the lock) and returns its
// identifier, 0 when there was none.
uint32_t TakeTimer() REQUIRES(g_session_lock) {
  uint32_t timer_id = g_session.timer_id;
  g_session.timer_id = 0;
  return timer_id;
}

// A failed poll: the camera is taken as gone. Reported only by the poll
// that ends a polling session. A camera that is still attached has only
// stopped answering: it is watched from then on, and announced again once
// it answers (lost_camera_watch.h), after its removal was reported.
void OnCameraLost() {
  uint32_t timer_id;
  std::u16string id;
  void (*on_answers)();
  // The session's device, taken with the timer: a session start after this
  // point has a device of its own.
  std::shared_ptr<platform::wpd::PortableDevice> device;
  std::unique_ptr<platform::CameraLock> camera_lock;
  {
    platform::MutexLock lock(&g_session_lock);
    if (!g_session.connected || g_session.timer_id == 0) return;
    g_session.connected = false;
    timer_id = TakeTimer();
    camera_lock = std::move(g_session.camera_lock);
    id = g_session.camera_id;
    on_answers = g_session.on_lost_camera_answers;
    device = g_session.opened_device;
  }
  platform::Env::Current()->KillPeriodicTimer(timer_id);
  // A camera that kept failing polls may still hold its session on the
  // device the session opened (busy too long): that device is closed, so
  // that the camera lets the session go and the watch's probes, and the
  // next session, can open it.
  if (device) device->Close();
  // The session's mark on the camera goes before the removal is reported:
  // a plug-in that connects again at once (the camera plugged back in)
  // must find the camera free, not held as if by another program.
  camera_lock.reset();
  ZcsConnectedCameraRemovedCallbackFunc removed = CopyCallbacks().connected_camera_removed_callback_func;
  if (removed != nullptr) removed();
  WatchLostCamera(id, on_answers);
}

// What a wake's poll came to.
enum class PollOutcome {
  kDropped,  // the session no longer polls: nothing was sent
  kTaken,    // the status was read
  kFailed,   // the poll failed (ridden out, or the camera was lost)
};

constexpr char kPollOperation[] = "the status poll (GetAllCondition)";

// Whether a failed poll is ridden out: while the camera is still listed
// and the failures (counted from the sending of the first failed poll, so
// that a poll that waited out the device layer's silence limit is past the
// bound at once) have lasted less than kBusyRetryMs. The next tick polls
// again. False: the camera is taken as removed.
bool RideOutFailedPoll(const PtpResult& r, uint64_t sent_ms, const char** why) {
  std::u16string id;
  {
    platform::MutexLock lock(&g_session_lock);
    id = g_session.camera_id;
  }
  if (!IsDeviceAttached(id)) {
    *why = "the camera has left the device list";
    return false;
  }
  const uint64_t now = platform::Env::Current()->NowMilliseconds();
  platform::MutexLock lock(&g_session_lock);
  *why = "the failures outlasted the retries";
  return g_session.poll_failures.Note("session", kPollOperation, r, sent_ms, now, kBusyRetryMs);
}

// Polls the camera. A failed poll (a busy answer included) is sent again
// on the next ticks while RideOutFailedPoll allows; after that the camera
// is taken as gone. The status is read from the block whenever the
// transaction succeeded and the camera was not busy, whatever its response
// code.
PollOutcome Poll(platform::wpd::PortableDevice* device) {
  if (!IsSessionPolling()) return PollOutcome::kDropped;
  platform::Env* env = platform::Env::Current();
  const uint64_t sent_ms = env->NowMilliseconds();
  std::vector<uint8_t> block;
  const PtpResult r = SendGetAllCondition(device, &block);
  if (r.hr == 0 && !IsBusyAnswer(r)) {
    {
      platform::MutexLock lock(&g_session_lock);
      g_session.poll_failures.End("session", env->NowMilliseconds());
    }
    TakeCameraStatusBlock(block.data(), static_cast<uint32_t>(block.size()));
    return PollOutcome::kTaken;
  }
  const char* why = "";
  if (!RideOutFailedPoll(r, sent_ms, &why)) {
    platform::Log("session: the status poll failed (HRESULT %s, response %s) and %s; the camera is taken as removed",
                  platform::HexCode(static_cast<uint32_t>(r.hr)).c_str(), platform::HexCode(r.response).c_str(), why);
    OnCameraLost();
  }
  return PollOutcome::kFailed;
}

// Session start's steps, each sent again while the camera answers busy:
// in place, kBusyStartPauseMs apart, for at most kBusyStartWaitMs counted
// from the start's beginning (the plug-in's requests queue meanwhile). One
// log line when a step is answered busy and one when it is answered again
// or the wait is over. After the wait the step's last answer stands.
class StartSteps {
 public:
  explicit StartSteps(platform::Env* env) : env_(env), start_ms_(env->NowMilliseconds()) {}

  template <typename Operation>
  PtpResult Send(const char* step, Operation operation) {
    for (;;) {
      const PtpResult r = operation();
      const uint64_t now = env_->NowMilliseconds();
      if (!IsBusyAnswer(r)) {
        episode_.End("session start", now);
        return r;
      }
      if (!episode_.Note("session start", step, r, start_ms_, now, kBusyStartWaitMs)) {
        episode_ = BusyEpisode();
        return r;
      }
      env_->SleepForMilliseconds(kBusyStartPauseMs);
    }
  }

 private:
  platform::Env* env_;
  uint64_t start_ms_;
  BusyEpisode episode_;
};

// Serves one wake's request. The timer's polls, presses and releases raise
// the status callback; the extra polls and the acknowledgements do not, so
// that its pace (and that of the settings events counted from it) stays the
// timer's however many extra polls run.
// A press sends the initiate for the polled status, and one answered OK
// holds the shutter when the release kind latches; a release answered OK
// lets it go. Whether a capture request is a press or a release is decided
// again here, in order with the presses and releases served before it: a
// request made while a press was on its way (the camera already holding
// the shutter, its answer not yet read) releases, and one made while a
// release was on its way presses, as the photographer meant.
WakeResult ServeRequest(WatchThreadEvents* events, platform::wpd::PortableDevice* device, int request) {
  WakeResult r;
  r.served = true;
  switch (request) {
    case kRequestPress:
    case kRequestRelease: {
      (request == kRequestPress ? events->request_send_initiate_zelvan_capture_event
                                : events->request_send_terminate_zelvan_capture_event)
          ->Reset();
      const ZcsCameraStatus status = CopyCameraStatus();
      if (IsShutterHeld()) {
        const PtpResult sent = SendTerminateZelvanCapture(device, status);
        if (sent.response == platform::ptp::kResponseOk) SetShutterHeld(false);
      } else {
        const PtpResult sent = SendInitiateZelvanCapture(device, status);
        if (sent.response == platform::ptp::kResponseOk && JudgeReleaseKind(status).latch) SetShutterHeld(true);
      }
      r.counts = true;
      return r;
    }
    case kRequestPictureReceived:
      events->request_send_received_zelvan_created_object_event->Reset();
      r.acknowledged = AcknowledgeOfferedPicture(device);
      return r;
    case kRequestPoll:
    case kRequestPollAgain: {
      // A tick serves a pending extra poll too.
      if (request == kRequestPoll) events->request_send_get_all_condition_event->Reset();
      events->request_poll_again_event->Reset();
      const PollOutcome polled = Poll(device);
      r.served = polled != PollOutcome::kDropped;
      r.poll_failed = polled == PollOutcome::kFailed;
      r.counts = request == kRequestPoll;
      return r;
    }
    default:
      return r;
  }
}

void CameraWatchThread(WatchThreadEvents* events) {
  platform::Env* env = platform::Env::Current();
  env->EnterMultithreadedApartment();
  platform::SetLogThreadName("watch");
  StartRetrievalOnWatchThread();
  const std::vector<platform::Waitable*> requests = {
      events->request_send_initiate_zelvan_capture_event.get(),
      events->request_send_terminate_zelvan_capture_event.get(),
      events->request_send_received_zelvan_created_object_event.get(),
      events->request_send_get_all_condition_event.get(),
      events->request_end_event.get(),
      events->request_poll_again_event.get(),
  };
  // The status the callback is given: the watch thread's own copy, taken
  // after each wake, at the same address on every call. A copy because a
  // session start on the pipe thread may poll (and rewrite the status)
  // while this thread still reports.
  ZcsCameraStatus status = {};
  // Quick polls left after a press or release; the wait times out after
  // kShutterPollPeriodMs while some are left.
  uint32_t shutter_polls_left = 0;
  for (;;) {
    int request = platform::WaitForAny(requests, shutter_polls_left > 0 ? static_cast<int>(kShutterPollPeriodMs) : -1);
    if (request == platform::kWaitTimeout && shutter_polls_left > 0) {
      --shutter_polls_left;
      request = kRequestPollAgain;
    } else if (request < 0 || request > kRequestPollAgain) {
      env->SleepForMilliseconds(kPollPeriodMs);
      continue;
    }
    // The wake's transactions all run on the device opened when it began,
    // which this reference keeps alive even when a session start replaces
    // it meanwhile.
    const std::shared_ptr<platform::wpd::PortableDevice> device = CopySessionDevice();
    const WakeResult wake = ServeRequest(events, device.get(), request);
    if (wake.served) {
      status = CopyCameraStatus();
      ZcsWatchCameraStatusCallbackFunc status_callback = CopyCallbacks().watch_camera_status_callback_func;
      if (wake.counts && status_callback != nullptr) status_callback(&status);
      RetrievalResult result = RetrievalResult::kNothingNew;
      // After a failed poll the status is the last one read: pictures wait
      // for a poll that succeeds.
      if (CopyCallbacks().captured_image_callback_func != nullptr && status.has_created_object && !wake.poll_failed) {
        // A failed picture is tried again only on the timer's wakes, so
        // that other requests (the extra polls among them) do not hasten
        // its retries.
        const bool timer_wake = request == kRequestPoll;
        if (SessionProduct() == kZcsProductRx70) {
          result = ReceiveCapturedImageFile(device.get(), timer_wake);
        } else {
          result = ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(device.get(), timer_wake);
        }
      }
      // A picture has appeared: no more quick polls for it, whether it was
      // saved or failed.
      if (result != RetrievalResult::kNothingNew) shutter_polls_left = 0;
      // Something was taken off the camera: look for the next picture at
      // once, until a poll finds nothing new.
      const bool taken = result == RetrievalResult::kSavedWhole || result == RetrievalResult::kAcknowledged;
      if (taken || wake.acknowledged) events->request_poll_again_event->Set();
      if (request == kRequestPress || request == kRequestRelease) shutter_polls_left = kShutterPollCount;
    }
    if (request == kRequestEnd) break;
  }
  env->LeaveApartment();
  events->thread_ended_event->Set();
}

}  // namespace

bool CreateThreadForCameraWatch() {
  platform::MutexLock lock(&g_session_lock);
  if (g_session.watch_thread_exists) return true;
  std::shared_ptr<WatchThreadEvents> events = CreateWatchThreadEvents();
  if (!events) return false;
  // The events exist before the thread waits and before any request can
  // set them.
  g_session.owned_events = events;
  g_watch_events.store(events.get());
  if (!platform::Env::Current()->StartThread([events] { CameraWatchThread(events.get()); })) {
    g_watch_events.store(nullptr);
    g_session.owned_events.reset();
    return false;
  }
  g_session.watch_thread_exists = true;
  return true;
}

bool StartCameraWatchTimer() {
  uint32_t timer_id = platform::Env::Current()->StartPeriodicTimer(kPollPeriodMs, CameraWatchTimerCallbackFunc);
  if (timer_id == 0) return false;
  platform::MutexLock lock(&g_session_lock);
  g_session.timer_id = timer_id;
  return true;
}

void CameraWatchTimerCallbackFunc() {
  WatchThreadEvents* events = g_watch_events.load();
  if (events != nullptr) events->request_send_get_all_condition_event->Set();
}

void RequestSendReceivedZelvanCreatedObject() {
  WatchThreadEvents* events = g_watch_events.load();
  if (events != nullptr) events->request_send_received_zelvan_created_object_event->Set();
}

bool StartTethering(void (*on_lost_camera_answers)()) {
  platform::Env* env = platform::Env::Current();
  // One copy of the selection; a rescan from now on changes nothing here.
  SelectedCamera camera;
  if (!CopyCurrentSelection(&camera)) return false;
  // A camera watched since it stopped answering is no longer probed, and a
  // probe that has it open lets it go before this session asks for it.
  StopWatchingLostCamera(/*wait_for_probe=*/true);

  // A session that is still polling is stopped first, so that its timer
  // does not outlive it.
  uint32_t running_timer_id;
  std::unique_ptr<platform::CameraLock> previous_lock;
  {
    platform::MutexLock lock(&g_session_lock);
    running_timer_id = TakeTimer();
    g_session.connected = false;
    g_session.poll_failures = BusyEpisode();
    previous_lock = std::move(g_session.camera_lock);
  }
  if (running_timer_id != 0) env->KillPeriodicTimer(running_timer_id);
  // The camera is marked as in a session before it is opened; the
  // previous session's mark goes first (it may name the same camera).
  previous_lock.reset();
  std::unique_ptr<platform::CameraLock> camera_lock;
  const platform::CameraLockStatus locked = env->LockCamera(camera.id, &camera_lock);
  if (locked == platform::CameraLockStatus::kHeldElsewhere) {
    platform::Log("session start: the camera is in another program's session (tz_probe); it is not opened");
    return false;
  }
  if (locked == platform::CameraLockStatus::kError) {
    platform::Log("session start: the camera's session lock could not be taken; going on without it");
  }

  std::unique_ptr<platform::wpd::PortableDeviceValues> client_information;
  if (GetClientInformation(&client_information) != 0) return false;

  std::shared_ptr<platform::wpd::PortableDevice> device;
  if (env->CreatePortableDevice(&device) != 0 || !device) return false;
  // The device of the previous session is closed, so that the camera (one
  // session at a time) takes the new one. A transaction the watch thread
  // began on it (a late capture request) holds its own reference (see
  // camera_operations.cc): the device outlives it, and the close waits for
  // it or makes it fail.
  std::shared_ptr<platform::wpd::PortableDevice> previous = ExchangeSessionDevice(device);
  if (previous) previous->Close();
  auto failed = [](const char* step, const PtpResult& r) {
    platform::Log("session start failed at %s (HRESULT %s, response %s)", step,
                  platform::HexCode(static_cast<uint32_t>(r.hr)).c_str(), platform::HexCode(r.response).c_str());
    return false;
  };
  StartSteps steps(env);
  PtpResult r = steps.Send("opening the device", [&] {
    return PtpResult{device->Open(camera.id.c_str(), client_information.get()), 0};
  });
  {
    // Kept by the session with the device it opened.
    platform::MutexLock lock(&g_session_lock);
    g_session.client_information = std::move(client_information);
    g_session.camera_id = camera.id;
    g_session.on_lost_camera_answers = on_lost_camera_answers;
  }
  if (r.hr != 0) return failed("opening the device", r);

  // The DeviceInfo: a firmware version is judged only when the camera sent
  // one (a busy or failed read is never taken for an old version); other
  // products read it for the log alone.
  ptp::DeviceInfoSummary summary;
  r = steps.Send("GetDeviceInfo", [&] { return SendGetDeviceInfo(device.get(), &camera.info, &summary); });
  if (r.ok()) {
    platform::Log("session start: camera %s: model \"%s\", firmware \"%s\", vendor extension %s \"%s\"",
                  camera.info.device_name, summary.model.c_str(), summary.device_version.c_str(),
                  platform::HexCode(summary.vendor_extension_id).c_str(), summary.vendor_extension_desc.c_str());
  } else if (NeedsFirmwareCheck(camera.product)) {
    return failed("GetDeviceInfo", r);
  } else {
    platform::Log("session start: camera %s: no DeviceInfo (HRESULT %s, response %s); its firmware is not checked",
                  camera.info.device_name, platform::HexCode(static_cast<uint32_t>(r.hr)).c_str(),
                  platform::HexCode(r.response).c_str());
  }
  if (!IsTargetCamera(&camera)) return false;
  {
    platform::MutexLock lock(&g_session_lock);
    g_session.product = camera.product;
  }
  // The vendor mode must be answered OK; the other steps fail on their
  // HRESULT alone, as they do when still busy after the wait.
  r = steps.Send("SetZelvanVendorMode", [&] { return SendSetZelvanVendorMode(device.get(), true, camera.product); });
  if (!r.ok()) return failed("SetZelvanVendorMode", r);
  r = steps.Send("SetCardWritingMode", [&] { return SendSetCardWritingMode(device.get(), true, true); });
  if (r.hr != 0) return failed("SetCardWritingMode", r);
  std::vector<uint8_t> block;
  r = steps.Send("GetAllCondition", [&] { return SendGetAllCondition(device.get(), &block); });
  if (r.hr != 0) return failed("GetAllCondition", r);
  TakeCameraStatusBlock(block.data(), static_cast<uint32_t>(block.size()));
  const ZcsCameraStatus status = CopyCameraStatus();
  r = steps.Send("SetCardWritingMode (auto)", [&] {
    return SendSetCardWritingMode(device.get(), status.sd1_writing_flag != 0, status.sd2_writing_flag != 0);
  });
  if (r.hr != 0) return failed("SetCardWritingMode (auto)", r);

  // A picture that failed in an earlier session is announced again in
  // this one, under the same path.
  StartPictureRetriesForNewSession();
  if (!CreateThreadForCameraWatch()) return false;
  {
    platform::MutexLock lock(&g_session_lock);
    g_session.connected = true;
    g_session.camera_lock = std::move(camera_lock);
  }
  if (!StartCameraWatchTimer()) {
    SetConnected(false);
    return false;
  }
  return true;
}

bool EndTethering() {
  uint32_t timer_id;
  bool polling;
  {
    platform::MutexLock lock(&g_session_lock);
    polling = g_session.connected && g_session.timer_id != 0;
    timer_id = TakeTimer();
  }
  if (polling) {
    platform::Env* env = platform::Env::Current();
    env->KillPeriodicTimer(timer_id);
    env->SleepForMilliseconds(kEndPauseMs);
    // Session end goes on whatever the camera answers.
    SendSetZelvanVendorMode(CopySessionDevice().get(), false, SessionProduct());
    env->SleepForMilliseconds(kEndPauseMs);
  }
  std::unique_ptr<platform::CameraLock> camera_lock;
  {
    platform::MutexLock lock(&g_session_lock);
    g_session.connected = false;
    camera_lock = std::move(g_session.camera_lock);
  }
  return true;
}

bool RequestCapture() {
  WatchThreadEvents* events = g_watch_events.load();
  if (events == nullptr) return true;  // no session has ever started
  if (IsShutterHeld()) {
    events->request_send_terminate_zelvan_capture_event->Set();
  } else {
    events->request_send_initiate_zelvan_capture_event->Set();
  }
  return true;
}

bool ClearCurrentCapturedImageFile() {
  if (SessionProduct() == kZcsProductRx70) RequestSendReceivedZelvanCreatedObject();
  return true;
}

void ResetTetheringSessionForTesting() {
  platform::Env* env = platform::Env::Current();
  uint32_t timer_id;
  std::shared_ptr<WatchThreadEvents> events;
  {
    platform::MutexLock lock(&g_session_lock);
    timer_id = TakeTimer();
    g_session.connected = false;
    events = std::move(g_session.owned_events);
    g_watch_events.store(nullptr);
    g_session.watch_thread_exists = false;
  }
  if (timer_id != 0) env->KillPeriodicTimer(timer_id);
  if (events) {
    events->request_end_event->Set();
    platform::WaitForAny({events->thread_ended_event.get()}, 30000);
  }
  // The thread has ended: a fresh state, with no device and no product.
  platform::MutexLock lock(&g_session_lock);
  g_session = SessionState();
}

std::shared_ptr<platform::wpd::PortableDevice> CopySessionDevice() {
  platform::MutexLock lock(&g_session_lock);
  return g_session.opened_device;
}

std::shared_ptr<platform::wpd::PortableDevice> ExchangeSessionDevice(
    std::shared_ptr<platform::wpd::PortableDevice> device) {
  platform::MutexLock lock(&g_session_lock);
  std::swap(device, g_session.opened_device);
  return device;
}

bool IsSessionConnected() {
  platform::MutexLock lock(&g_session_lock);
  return g_session.connected;
}

uint32_t SessionTimerId() {
  platform::MutexLock lock(&g_session_lock);
  return g_session.timer_id;
}

void SetSessionConnectedForTesting(bool connected) { SetConnected(connected); }

bool IsShutterHeld() {
  platform::MutexLock lock(&g_shutter_lock);
  return g_shutter_held;
}

void SetShutterHeldForTesting(bool held) { SetShutterHeld(held); }

}  // namespace camera
