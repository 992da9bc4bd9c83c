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
#include "platform/env.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "ptp/mtp_transport.h"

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
  // The name suggests a thread handle: it holds whether the watch thread
  // exists; its events live as long.
  bool m_hThread = false;
  // Shared with the thread, which keeps its events alive until it has ended.
  std::shared_ptr<WatchThreadEvents> pOwnedEvents;
  // The poll timer of the running session; 0 when none runs.
  uint32_t m_uTimerID = 0;
  // The client information the camera was opened with.
  std::unique_ptr<platform::wpd::PortableDeviceValues> m_pClientInformation;
  // The opened camera. Replaced by session start while the watch thread may
  // still send: a transaction takes its own reference (CopySessionDevice).
  std::shared_ptr<platform::wpd::PortableDevice> m_pDevice;
  // Whether a session is active: set at a successful start, cleared at its
  // end or when the camera is lost.
  bool m_Connected = false;
  // The product of the camera the session started with: the selection of a
  // later rescan may name another.
  EZcsProductNameID product = ZCS_PRODUCT_RX70;
  // The identifier of the camera the session opened: the one watched when
  // it stops answering.
  std::u16string camera_id;
};

platform::Mutex g_SessionLock;
SessionState g_Session GUARDED_BY(g_SessionLock);
// The watch thread's events, published for the timer callback and the
// request functions. An atomic rather than a field of the session state:
// the timer is stopped by KillPeriodicTimer, which waits for a tick in
// progress, so a tick must never wait for the session lock; and a capture
// request never waits for a session start that holds it.
std::atomic<WatchThreadEvents*> g_pWatchEvents{nullptr};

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
  {
    platform::MutexLock lock(&g_SessionLock);
    if (!g_Session.m_Connected || g_Session.m_uTimerID == 0) return;
    g_Session.m_Connected = false;
    uTimerID = TakeTimer();
    id = g_Session.camera_id;
  }
  platform::Env::Current()->KillPeriodicTimer(uTimerID);
  ZcsConnectedCameraRemovedCallbackFunc pRemoved = CopyCallbacks().m_pConnectedCameraRemovedCallbackFunc;
  if (pRemoved != nullptr) pRemoved();
  WatchLostCamera(id);
}

// Polls the camera; a failed poll means the camera is gone. False when the
// session no longer polls (the poll is dropped).
bool Poll() {
  if (!IsSessionPolling()) return false;
  if (platform::wpd::HRESULT hr = SendGetAllCondition()) {
    platform::Log("session: the status poll failed (HRESULT %s); the camera is taken as removed",
                  platform::HexCode(static_cast<uint32_t>(hr)).c_str());
    OnCameraLost();
  }
  return true;
}

// Serves one wake's request. The timer's polls, presses and releases raise
// the status callback; the extra polls and the acknowledgements do not, so
// that its pace (and that of the settings events counted from it) stays the
// timer's however many extra polls run.
WakeResult ServeRequest(WatchThreadEvents* pEvents, int request) {
  WakeResult r;
  r.served = true;
  switch (request) {
    case kRequestPress:
      pEvents->m_RequestSendInitiateZelvanCaptureEvent->Reset();
      SendInitiateZelvanCapture();
      r.counts = true;
      return r;
    case kRequestRelease:
      pEvents->m_RequestSendTerminateZelvanCaptureEvent->Reset();
      SendTerminateZelvanCapture();
      r.counts = true;
      return r;
    case kRequestPictureReceived:
      pEvents->m_RequestSendReceivedZelvanCreatedObjectEvent->Reset();
      r.acknowledged = AcknowledgeOfferedPicture();
      return r;
    case kRequestPoll:
      // A tick serves a pending extra poll too.
      pEvents->m_RequestSendGetAllConditionEvent->Reset();
      pEvents->m_RequestPollAgainEvent->Reset();
      r.served = Poll();
      r.counts = true;
      return r;
    case kRequestPollAgain:
      pEvents->m_RequestPollAgainEvent->Reset();
      r.served = Poll();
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
  // kZcsShutterPollPeriodMs while some are left.
  uint32_t shutterPollsLeft = 0;
  for (;;) {
    int request = platform::WaitForAny(requests, shutterPollsLeft > 0 ? static_cast<int>(kZcsShutterPollPeriodMs) : -1);
    if (request == platform::kWaitTimeout && shutterPollsLeft > 0) {
      --shutterPollsLeft;
      request = kRequestPollAgain;
    } else if (request < 0 || request > kRequestPollAgain) {
      env->SleepForMilliseconds(kZcsPollPeriodMs);
      continue;
    }
    const WakeResult wake = ServeRequest(pEvents, request);
    if (wake.served) {
      status = ZcsCopyCameraStatus();
      ZcsWatchCameraStatusCallbackFunc pStatus = CopyCallbacks().m_pWatchCameraStatusCallbackFunc;
      if (wake.counts && pStatus != nullptr) pStatus(&status);
      RetrievalResult result = RetrievalResult::kNothingNew;
      if (CopyCallbacks().m_pCapturedImageCallbackFunc != nullptr && status.HasCreatedObject) {
        // A failed picture is tried again only on the timer's wakes, so
        // that other requests (the extra polls among them) do not hasten
        // its retries.
        const bool timer_wake = request == kRequestPoll;
        if (SessionProduct() == ZCS_PRODUCT_RX70) {
          result = ReceiveCapturedImageFile(timer_wake);
        } else {
          result = ReceiveCapturedImageFileByZelvanExtendedFileTransferCommand(timer_wake);
        }
      }
      // A picture has appeared: no more quick polls for it, whether it was
      // saved or failed.
      if (result != RetrievalResult::kNothingNew) shutterPollsLeft = 0;
      // Something was taken off the camera: look for the next picture at
      // once, until a poll finds nothing new.
      const bool taken = result == RetrievalResult::kSavedWhole || result == RetrievalResult::kAcknowledged;
      if (taken || wake.acknowledged) pEvents->m_RequestPollAgainEvent->Set();
      if (request == kRequestPress || request == kRequestRelease) shutterPollsLeft = kZcsShutterPollCount;
    }
    if (request == kRequestEnd) break;
  }
  env->LeaveApartment();
  pEvents->m_ThreadEndedEvent->Set();
}

}  // namespace

bool CreateThreadForCameraWatch() {
  platform::MutexLock lock(&g_SessionLock);
  if (g_Session.m_hThread) return true;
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
  g_Session.m_hThread = true;
  return true;
}

bool StartCameraWatchTimer() {
  uint32_t uTimerID = platform::Env::Current()->StartPeriodicTimer(kZcsPollPeriodMs, CameraWatchTimerCallbackFunc);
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

bool ZcsStartTethering() {
  platform::Env* env = platform::Env::Current();
  // One copy of the selection; a rescan from now on changes nothing here.
  ZcsSelectedCamera camera;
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
  auto failed = [](const char* step, platform::wpd::HRESULT hr) {
    platform::Log("session start failed at %s (HRESULT %s, response %s)", step,
                  platform::HexCode(static_cast<uint32_t>(hr)).c_str(), platform::HexCode(MtcQueryResponseCode()).c_str());
    return false;
  };
  platform::wpd::HRESULT hr = pDevice->Open(camera.id.c_str(), pClientInformation.get());
  {
    // Kept by the session with the device it opened.
    platform::MutexLock lock(&g_SessionLock);
    g_Session.m_pClientInformation = std::move(pClientInformation);
    g_Session.camera_id = camera.id;
  }
  if (hr != 0) return failed("opening the device", hr);

  if (!IsTargetCamera(&camera)) return false;
  {
    platform::MutexLock lock(&g_SessionLock);
    g_Session.product = camera.product;
  }
  if ((hr = SendSetZelvanVendorModeFor(true, camera.product)) != 0) return failed("SetZelvanVendorMode", hr);
  if ((hr = SendSetCardWritingMode(true, true)) != 0) return failed("SetCardWritingMode", hr);
  if ((hr = SendGetAllCondition()) != 0) return failed("GetAllCondition", hr);
  if ((hr = SendSetCardWritingModeAuto()) != 0) return failed("SetCardWritingMode (auto)", hr);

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

bool ZcsEndTethering() {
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
    env->SleepForMilliseconds(kZcsEndPauseMs);
    SendSetZelvanVendorModeFor(false, SessionProduct());
    env->SleepForMilliseconds(kZcsEndPauseMs);
  }
  SetConnected(false);
  return true;
}

bool ZcsDoCapture() {
  WatchThreadEvents* pEvents = g_pWatchEvents.load();
  if (pEvents == nullptr) return true;  // no session has ever started
  if (IsContinuesReleasingNow()) {
    pEvents->m_RequestSendTerminateZelvanCaptureEvent->Set();
  } else {
    pEvents->m_RequestSendInitiateZelvanCaptureEvent->Set();
  }
  return true;
}

bool ZcsClearCurrentCapturedImageFile() {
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
    g_Session.m_hThread = false;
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
  return g_Session.m_pDevice;
}

std::shared_ptr<platform::wpd::PortableDevice> ExchangeSessionDevice(
    std::shared_ptr<platform::wpd::PortableDevice> pDevice) {
  platform::MutexLock lock(&g_SessionLock);
  std::swap(pDevice, g_Session.m_pDevice);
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
