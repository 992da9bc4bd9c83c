// The tethering session and the watch thread (see tethering_session.h).
//
// Decisions beyond the basic design, all aimed at never reporting one event
// twice and never leaving a timer behind:
// - A poll is served only while the session polls (m_Connected set and a
//   timer recorded). A poll request left pending after the camera was lost,
//   or after session end began, is dropped without a camera transaction and
//   without a status callback, so one loss is reported exactly once.
// - Session end takes the timer away first, so the loss of the camera during
//   the end's pauses is not reported; m_Connected is cleared at its end.
// - A session start while a session runs stops the running timer first.
// - A session start fails when the platform refuses the watch thread or the
//   timer: without them the session could never poll.
// - A wait that fails pauses one poll period and waits again.
// - An extra poll is served like the timer's (dropped when the session no
//   longer polls; a failed one loses the camera) but raises no status
//   callback. A tick that comes while an extra poll is pending serves both.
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

namespace {

// The watch thread's request events, in wait (priority) order, and the
// signal the thread gives when it ends.
struct WatchThreadEvents {
  std::unique_ptr<platform::Event> m_RequestSendInitiateZelvanCaptureEvent;
  std::unique_ptr<platform::Event> m_RequestSendTerminateZelvanCaptureEvent;
  std::unique_ptr<platform::Event> m_RequestSendReceivedZelvanCreatedObjectEvent;
  std::unique_ptr<platform::Event> m_RequestSendGetAllConditionEvent;
  std::unique_ptr<platform::Event> m_RequestEndEvent;
  // An extra poll, set by the watch thread itself after a picture was saved
  // whole or acknowledged, to drain the camera without waiting for a tick.
  std::unique_ptr<platform::Event> m_RequestPollAgainEvent;
  std::unique_ptr<platform::Event> m_ThreadEndedEvent;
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
};

// The session's bookkeeping; all empty, zero or false at process start.
struct SessionState {
  // Whether the watch thread exists; its events live as long.
  bool m_WatchThreadExists = false;
  // Shared with the thread, which keeps its events alive until it has ended.
  std::shared_ptr<WatchThreadEvents> pOwnedEvents;
  // The poll timer of the running session; 0 when none runs.
  uint32_t m_uTimerID = 0;
  // The client information the camera was opened with.
  std::unique_ptr<platform::wpd::PortableDeviceValues> m_pClientInformation;
  // The opened camera. Replaced by session start while the watch thread may
  // still send: a wake takes its own reference (CopySessionDevice).
  std::shared_ptr<platform::wpd::PortableDevice> m_pOpenedDevice;
  // Whether a session is active: set at a successful start, cleared at its
  // end or when the camera is lost.
  bool m_Connected = false;
  // The product of the camera the session started with: the selection of a
  // later rescan may name another.
  EZcsProductNameID product = ZCS_PRODUCT_RX70;
  // The identifier of the camera the session opened: the one watched when
  // it stops answering.
  std::u16string camera_id;
  // Called when a lost camera that stayed attached answers again.
  void (*on_lost_camera_answers)() = nullptr;
};

platform::Mutex g_SessionLock;
SessionState g_Session GUARDED_BY(g_SessionLock);
// The watch thread's events, published for the timer callback and the
// request functions. An atomic rather than a field of the session state:
// the timer is stopped by KillPeriodicTimer, which waits for a tick in
// progress, so a tick must never wait for the session lock; and a capture
// request never waits for a session start that holds it.
std::atomic<WatchThreadEvents*> g_pWatchEvents{nullptr};

// Whether an initiate left the shutter held (continuous drive, or bulb
// without the bulb timer) until a terminate: written by the watch thread's
// press and release, read by the pipe thread's capture request. A lock of
// its own, so that a capture request never waits for the session lock.
platform::Mutex g_ShutterLock;
bool g_ShutterHeld GUARDED_BY(g_ShutterLock) = false;

void SetShutterHeld(bool held) {
  platform::MutexLock lock(&g_ShutterLock);
  g_ShutterHeld = held;
}

EZcsProductNameID SessionProduct() {
  platform::MutexLock lock(&g_SessionLock);
  return g_Session.product;
}

void SetConnected(bool connected) {
  platform::MutexLock lock(&g_SessionLock);
  g_Session.m_Connected = connected;
}

std::shared_ptr<WatchThreadEvents> CreateWatchThreadEvents() {
  auto pEvents = std::make_shared<WatchThreadEvents>();
  pEvents->m_RequestSendInitiateZelvanCaptureEvent = platform::Event::Create();
  pEvents->m_RequestSendTerminateZelvanCaptureEvent = platform::Event::Create();
  pEvents->m_RequestSendReceivedZelvanCreatedObjectEvent = platform::Event::Create();
  pEvents->m_RequestSendGetAllConditionEvent = platform::Event::Create();
  pEvents->m_RequestEndEvent = platform::Event::Create();
  pEvents->m_RequestPollAgainEvent = platform::Event::Create();
  pEvents->m_ThreadEndedEvent = platform::Event::Create();
  if (!pEvents->m_RequestSendInitiateZelvanCaptureEvent || !pEvents->m_RequestSendTerminateZelvanCaptureEvent ||
      !pEvents->m_RequestSendReceivedZelvanCreatedObjectEvent || !pEvents->m_RequestSendGetAllConditionEvent ||
      !pEvents->m_RequestEndEvent || !pEvents->m_RequestPollAgainEvent || !pEvents->m_ThreadEndedEvent) {
    return nullptr;
  }
  return pEvents;
}

// True when a poll should reach the camera: a session is active and its
// timer has not been taken away by session end or a loss.
bool IsSessionPolling() {
  platform::MutexLock lock(&g_SessionLock);
  return g_Session.m_Connected && g_Session.m_uTimerID != 0;
}

// Takes the timer away from the session (under the lock) and returns its
// identifier, 0 when there was none.
uint32_t TakeTimer() REQUIRES(g_SessionLock) {
  uint32_t uTimerID = g_Session.m_uTimerID;
  g_Session.m_uTimerID = 0;
  return uTimerID;
}

// A failed poll: the camera is taken as gone. Reported only by the poll
// that ends a polling session. A camera that is still attached has only
// stopped answering: it is watched from then on, and announced again once
// it answers (lost_camera_watch.h), after its removal was reported.
void OnCameraLost() {
  uint32_t uTimerID;
  std::u16string id;
  void (*on_answers)();
  {
    platform::MutexLock lock(&g_SessionLock);
    if (!g_Session.m_Connected || g_Session.m_uTimerID == 0) return;
    g_Session.m_Connected = false;
    uTimerID = TakeTimer();
    id = g_Session.camera_id;
    on_answers = g_Session.on_lost_camera_answers;
  }
  platform::Env::Current()->KillPeriodicTimer(uTimerID);
  ZcsConnectedCameraRemovedCallbackFunc pRemoved = CopyCallbacks().m_pConnectedCameraRemovedCallbackFunc;
  if (pRemoved != nullptr) pRemoved();
  WatchLostCamera(id, on_answers);
}

// Polls the camera; a failed poll means the camera is gone. False when the
// session no longer polls (the poll is dropped).
// The status is read from the block whenever the transaction succeeded,
// whatever the camera's response code.
bool Poll(platform::wpd::PortableDevice* pDevice) {
  if (!IsSessionPolling()) return false;
  std::vector<uint8_t> block;
  const PtpResult r = SendGetAllCondition(pDevice, &block);
  if (r.hr != 0) {
    platform::Log("session: the status poll failed (HRESULT %s); the camera is taken as removed",
                  platform::HexCode(static_cast<uint32_t>(r.hr)).c_str());
    OnCameraLost();
  } else {
    TakeCameraStatusBlock(block.data(), static_cast<uint32_t>(block.size()));
  }
  return true;
}

// Serves one wake's request. The timer's polls, presses and releases raise
// the status callback; the extra polls and the acknowledgements do not, so
// that its pace (and that of the settings events counted from it) stays the
// timer's however many extra polls run.
// A press sends the initiate for the polled status, and one answered OK
// holds the shutter when the release kind latches; a release answered OK
// lets it go.
WakeResult ServeRequest(WatchThreadEvents* pEvents, platform::wpd::PortableDevice* pDevice, int request) {
  WakeResult r;
  r.served = true;
  switch (request) {
    case kRequestPress: {
      pEvents->m_RequestSendInitiateZelvanCaptureEvent->Reset();
      const ZCS_CAMERA_STATUS status = CopyCameraStatus();
      const PtpResult sent = SendInitiateZelvanCapture(pDevice, status);
      if (sent.response == platform::ptp::kResponseOk && JudgeReleaseKind(status).latch) SetShutterHeld(true);
      r.counts = true;
      return r;
    }
    case kRequestRelease: {
      pEvents->m_RequestSendTerminateZelvanCaptureEvent->Reset();
      const PtpResult sent = SendTerminateZelvanCapture(pDevice, CopyCameraStatus());
      if (sent.response == platform::ptp::kResponseOk) SetShutterHeld(false);
      r.counts = true;
      return r;
    }
    case kRequestPictureReceived:
      pEvents->m_RequestSendReceivedZelvanCreatedObjectEvent->Reset();
      r.acknowledged = AcknowledgeOfferedPicture(pDevice);
      return r;
    case kRequestPoll:
      // A tick serves a pending extra poll too.
      pEvents->m_RequestSendGetAllConditionEvent->Reset();
      pEvents->m_RequestPollAgainEvent->Reset();
      r.served = Poll(pDevice);
      r.counts = true;
      return r;
    case kRequestPollAgain:
      pEvents->m_RequestPollAgainEvent->Reset();
      r.served = Poll(pDevice);
      return r;
    default:
      return r;
  }
}

void CameraWatchThread(WatchThreadEvents* pEvents) {
  platform::Env* env = platform::Env::Current();
  env->EnterMultithreadedApartment();
  platform::SetLogThreadName("watch");
  StartRetrievalOnWatchThread();
  const std::vector<platform::Waitable*> requests = {
      pEvents->m_RequestSendInitiateZelvanCaptureEvent.get(),
      pEvents->m_RequestSendTerminateZelvanCaptureEvent.get(),
      pEvents->m_RequestSendReceivedZelvanCreatedObjectEvent.get(),
      pEvents->m_RequestSendGetAllConditionEvent.get(),
      pEvents->m_RequestEndEvent.get(),
      pEvents->m_RequestPollAgainEvent.get(),
  };
  // The status the callback is given: the watch thread's own copy, taken
  // after each wake, at the same address on every call. A copy because a
  // session start on the pipe thread may poll (and rewrite the status)
  // while this thread still reports.
  ZCS_CAMERA_STATUS status = {};
  // Quick polls left after a press or release; the wait times out after
  // kShutterPollPeriodMs while some are left.
  uint32_t shutterPollsLeft = 0;
  for (;;) {
    int request = platform::WaitForAny(requests, shutterPollsLeft > 0 ? static_cast<int>(kShutterPollPeriodMs) : -1);
    if (request == platform::kWaitTimeout && shutterPollsLeft > 0) {
      --shutterPollsLeft;
      request = kRequestPollAgain;
    } else if (request < 0 || request > kRequestPollAgain) {
      env->SleepForMilliseconds(kPollPeriodMs);
      continue;
    }
    // The wake's transactions all run on the device opened when it began,
    // which this reference keeps alive even when a session start replaces
    // it meanwhile.
    const std::shared_ptr<platform::wpd::PortableDevice> pDevice = CopySessionDevice();
    const WakeResult wake = ServeRequest(pEvents, pDevice.get(), request);
    if (wake.served) {
      status = CopyCameraStatus();
      ZcsWatchCameraStatusCallbackFunc pStatus = CopyCallbacks().m_pWatchCameraStatusCallbackFunc;
      if (wake.counts && pStatus != nullptr) pStatus(&status);
      RetrievalResult result = RetrievalResult::kNothingNew;
      if (CopyCallbacks().m_pCapturedImageCallbackFunc != nullptr && status.HasCreatedObject) {
        // A failed picture is tried again only on the timer's wakes, so
        // that other requests (the extra polls among them) do not hasten
        // its retries.
        const bool timer_wake = request == kRequestPoll;
        if (SessionProduct() == ZCS_PRODUCT_RX70) {
          result = ReceiveCapturedImageFile(pDevice.get(), timer_wake);
        } else {
          result = ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(pDevice.get(), timer_wake);
        }
      }
      // A picture has appeared: no more quick polls for it, whether it was
      // saved or failed.
      if (result != RetrievalResult::kNothingNew) shutterPollsLeft = 0;
      // Something was taken off the camera: look for the next picture at
      // once, until a poll finds nothing new.
      const bool taken = result == RetrievalResult::kSavedWhole || result == RetrievalResult::kAcknowledged;
      if (taken || wake.acknowledged) pEvents->m_RequestPollAgainEvent->Set();
      if (request == kRequestPress || request == kRequestRelease) shutterPollsLeft = kShutterPollCount;
    }
    if (request == kRequestEnd) break;
  }
  env->LeaveApartment();
  pEvents->m_ThreadEndedEvent->Set();
}

}  // namespace

bool CreateThreadForCameraWatch() {
  platform::MutexLock lock(&g_SessionLock);
  if (g_Session.m_WatchThreadExists) return true;
  std::shared_ptr<WatchThreadEvents> pEvents = CreateWatchThreadEvents();
  if (!pEvents) return false;
  // The events exist before the thread waits and before any request can
  // set them.
  g_Session.pOwnedEvents = pEvents;
  g_pWatchEvents.store(pEvents.get());
  if (!platform::Env::Current()->StartThread([pEvents] { CameraWatchThread(pEvents.get()); })) {
    g_pWatchEvents.store(nullptr);
    g_Session.pOwnedEvents.reset();
    return false;
  }
  g_Session.m_WatchThreadExists = true;
  return true;
}

bool StartCameraWatchTimer() {
  uint32_t uTimerID = platform::Env::Current()->StartPeriodicTimer(kPollPeriodMs, CameraWatchTimerCallbackFunc);
  if (uTimerID == 0) return false;
  platform::MutexLock lock(&g_SessionLock);
  g_Session.m_uTimerID = uTimerID;
  return true;
}

void CameraWatchTimerCallbackFunc() {
  WatchThreadEvents* pEvents = g_pWatchEvents.load();
  if (pEvents != nullptr) pEvents->m_RequestSendGetAllConditionEvent->Set();
}

void RequestSendReceivedZelvanCreatedObject() {
  WatchThreadEvents* pEvents = g_pWatchEvents.load();
  if (pEvents != nullptr) pEvents->m_RequestSendReceivedZelvanCreatedObjectEvent->Set();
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
  uint32_t uRunningTimerID;
  {
    platform::MutexLock lock(&g_SessionLock);
    uRunningTimerID = TakeTimer();
    g_Session.m_Connected = false;
  }
  if (uRunningTimerID != 0) env->KillPeriodicTimer(uRunningTimerID);

  std::unique_ptr<platform::wpd::PortableDeviceValues> pClientInformation;
  if (GetClientInformation(&pClientInformation) != 0) return false;

  std::shared_ptr<platform::wpd::PortableDevice> pDevice;
  if (env->CreatePortableDevice(&pDevice) != 0 || !pDevice) return false;
  // The device of the previous session is closed, so that the camera (one
  // session at a time) takes the new one. A transaction the watch thread
  // began on it (a late capture request) holds its own reference (see
  // camera_operations.cc): the device outlives it, and the close waits for
  // it or makes it fail.
  std::shared_ptr<platform::wpd::PortableDevice> pPrevious = ExchangeSessionDevice(pDevice);
  if (pPrevious) pPrevious->Close();
  auto failed = [](const char* step, const PtpResult& r) {
    platform::Log("session start failed at %s (HRESULT %s, response %s)", step,
                  platform::HexCode(static_cast<uint32_t>(r.hr)).c_str(), platform::HexCode(r.response).c_str());
    return false;
  };
  const platform::wpd::HRESULT opened = pDevice->Open(camera.id.c_str(), pClientInformation.get());
  {
    // Kept by the session with the device it opened.
    platform::MutexLock lock(&g_SessionLock);
    g_Session.m_pClientInformation = std::move(pClientInformation);
    g_Session.camera_id = camera.id;
    g_Session.on_lost_camera_answers = on_lost_camera_answers;
  }
  if (opened != 0) return failed("opening the device", {opened, 0});

  if (!IsTargetCamera(pDevice.get(), &camera)) return false;
  {
    platform::MutexLock lock(&g_SessionLock);
    g_Session.product = camera.product;
  }
  // The vendor mode must be answered OK; the other steps fail on their
  // HRESULT alone.
  PtpResult r = SendSetZelvanVendorMode(pDevice.get(), true, camera.product);
  if (!r.ok()) return failed("SetZelvanVendorMode", r);
  if ((r = SendSetCardWritingMode(pDevice.get(), true, true)).hr != 0) return failed("SetCardWritingMode", r);
  std::vector<uint8_t> block;
  if ((r = SendGetAllCondition(pDevice.get(), &block)).hr != 0) return failed("GetAllCondition", r);
  TakeCameraStatusBlock(block.data(), static_cast<uint32_t>(block.size()));
  const ZCS_CAMERA_STATUS status = CopyCameraStatus();
  if ((r = SendSetCardWritingMode(pDevice.get(), status.SD1WritingFlag != 0, status.SD2WritingFlag != 0)).hr != 0) {
    return failed("SetCardWritingMode (auto)", r);
  }

  // A picture that failed in an earlier session is announced again in
  // this one, under the same path.
  StartPictureRetriesForNewSession();
  if (!CreateThreadForCameraWatch()) return false;
  SetConnected(true);
  if (!StartCameraWatchTimer()) {
    SetConnected(false);
    return false;
  }
  return true;
}

bool EndTethering() {
  uint32_t uTimerID;
  bool blPolling;
  {
    platform::MutexLock lock(&g_SessionLock);
    blPolling = g_Session.m_Connected && g_Session.m_uTimerID != 0;
    uTimerID = TakeTimer();
  }
  if (blPolling) {
    platform::Env* env = platform::Env::Current();
    env->KillPeriodicTimer(uTimerID);
    env->SleepForMilliseconds(kEndPauseMs);
    // Session end goes on whatever the camera answers.
    SendSetZelvanVendorMode(CopySessionDevice().get(), false, SessionProduct());
    env->SleepForMilliseconds(kEndPauseMs);
  }
  SetConnected(false);
  return true;
}

bool RequestCapture() {
  WatchThreadEvents* pEvents = g_pWatchEvents.load();
  if (pEvents == nullptr) return true;  // no session has ever started
  if (IsShutterHeld()) {
    pEvents->m_RequestSendTerminateZelvanCaptureEvent->Set();
  } else {
    pEvents->m_RequestSendInitiateZelvanCaptureEvent->Set();
  }
  return true;
}

bool ClearCurrentCapturedImageFile() {
  if (SessionProduct() == ZCS_PRODUCT_RX70) RequestSendReceivedZelvanCreatedObject();
  return true;
}

void ResetTetheringSessionForTesting() {
  platform::Env* env = platform::Env::Current();
  uint32_t uTimerID;
  std::shared_ptr<WatchThreadEvents> pEvents;
  {
    platform::MutexLock lock(&g_SessionLock);
    uTimerID = TakeTimer();
    g_Session.m_Connected = false;
    pEvents = std::move(g_Session.pOwnedEvents);
    g_pWatchEvents.store(nullptr);
    g_Session.m_WatchThreadExists = false;
  }
  if (uTimerID != 0) env->KillPeriodicTimer(uTimerID);
  if (pEvents) {
    pEvents->m_RequestEndEvent->Set();
    platform::WaitForAny({pEvents->m_ThreadEndedEvent.get()}, 30000);
  }
  // The thread has ended: a fresh state, with no device and no product.
  platform::MutexLock lock(&g_SessionLock);
  g_Session = SessionState();
}

std::shared_ptr<platform::wpd::PortableDevice> CopySessionDevice() {
  platform::MutexLock lock(&g_SessionLock);
  return g_Session.m_pOpenedDevice;
}

std::shared_ptr<platform::wpd::PortableDevice> ExchangeSessionDevice(
    std::shared_ptr<platform::wpd::PortableDevice> pDevice) {
  platform::MutexLock lock(&g_SessionLock);
  std::swap(pDevice, g_Session.m_pOpenedDevice);
  return pDevice;
}

bool IsSessionConnected() {
  platform::MutexLock lock(&g_SessionLock);
  return g_Session.m_Connected;
}

uint32_t SessionTimerId() {
  platform::MutexLock lock(&g_SessionLock);
  return g_Session.m_uTimerID;
}

void SetSessionConnectedForTesting(bool connected) { SetConnected(connected); }

bool IsShutterHeld() {
  platform::MutexLock lock(&g_ShutterLock);
  return g_ShutterHeld;
}

void SetShutterHeldForTesting(bool held) { SetShutterHeld(held); }
