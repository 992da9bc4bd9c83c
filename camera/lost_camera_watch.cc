// Watching a camera that stopped answering (see lost_camera_watch.h).
//
// The probe opens the camera on a new device object with the session's
// client information and closes it at once: opening runs the camera's
// OpenSession, so a camera that opens answers again, and closing ends that
// session before the camera is announced, leaving the camera free for the
// plug-in's own session. The probe sends nothing through the transport, so
// it never holds the transaction lock.
#include "camera/lost_camera_watch.h"

#include <memory>
#include <vector>

#include "camera/device_discovery.h"
#include "platform/env.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/sync.h"
#include "platform/utf16.h"

namespace wpd = platform::wpd;

namespace {

// The probe thread's events: end and wake are its requests, ended its
// signal that it has ended, idle is set while no probe has a device open.
struct ProbeThreadEvents {
  std::unique_ptr<platform::Event> end;
  std::unique_ptr<platform::Event> wake;
  std::unique_ptr<platform::Event> ended;
  std::unique_ptr<platform::Event> idle;
};

// The watch; all empty, false or null at process start.
struct LostCameraWatchState {
  // The camera watched; empty when none.
  std::u16string id;
  // Whether a probe of `id` has a device object open right now.
  bool probing = false;
  // Called when `id` answers again.
  void (*on_answers)() = nullptr;
  // The probe thread's events, shared with the thread, which keeps them
  // alive until it has ended; null until the thread exists.
  std::shared_ptr<ProbeThreadEvents> events;
};

platform::Mutex g_WatchLock;
LostCameraWatchState g_Watch GUARDED_BY(g_WatchLock);

std::string CameraName(const std::u16string& id) {
  std::string name;
  platform::Utf16ToUtf8(id.c_str(), &name);
  return name;
}

std::shared_ptr<ProbeThreadEvents> CreateProbeThreadEvents() {
  auto pEvents = std::make_shared<ProbeThreadEvents>();
  pEvents->end = platform::Event::Create();
  pEvents->wake = platform::Event::Create();
  pEvents->ended = platform::Event::Create();
  pEvents->idle = platform::Event::Create();
  if (!pEvents->end || !pEvents->wake || !pEvents->ended || !pEvents->idle) return nullptr;
  pEvents->idle->Set();
  return pEvents;
}

// Whether the camera `id` opens: a device object of its own, opened with
// the session's client information and closed again.
bool CameraAnswers(const std::u16string& id) {
  std::unique_ptr<wpd::PortableDeviceValues> pClientInformation;
  if (GetClientInformation(&pClientInformation) != wpd::kSOk) return false;
  std::shared_ptr<wpd::PortableDevice> pDevice;
  if (platform::Env::Current()->CreatePortableDevice(&pDevice) != wpd::kSOk || !pDevice) return false;
  const wpd::HRESULT hr = pDevice->Open(id.c_str(), pClientInformation.get());
  pDevice->Close();
  return hr == wpd::kSOk;
}

// One probe of the watched camera, on the probe thread.
void ProbeLostCamera(ProbeThreadEvents* pEvents) {
  std::u16string id = WatchedLostCamera();
  if (id.empty()) return;
  if (!IsDeviceAttached(id)) {
    {
      platform::MutexLock lock(&g_WatchLock);
      if (g_Watch.id != id) return;
      g_Watch.id.clear();
    }
    platform::Log("camera %s has left the device list: no longer probed", CameraName(id).c_str());
    return;
  }
  {
    platform::MutexLock lock(&g_WatchLock);
    if (g_Watch.id != id) return;
    g_Watch.probing = true;
    pEvents->idle->Reset();
  }
  const bool answers = CameraAnswers(id);
  void (*on_answers)() = nullptr;
  {
    platform::MutexLock lock(&g_WatchLock);
    g_Watch.probing = false;
    pEvents->idle->Set();
    // A watch ended meanwhile (a session started) announces nothing.
    if (!answers || g_Watch.id != id) return;
    g_Watch.id.clear();
    on_answers = g_Watch.on_answers;
  }
  platform::Log("camera %s answers again: announced as attached", CameraName(id).c_str());
  if (on_answers != nullptr) on_answers();
}

void ProbeThread(ProbeThreadEvents* pEvents) {
  platform::Env* env = platform::Env::Current();
  env->EnterMultithreadedApartment();
  platform::SetLogThreadName("probe");
  const std::vector<platform::Waitable*> requests = {pEvents->end.get(), pEvents->wake.get()};
  for (;;) {
    // Reset before the watch is read: a change made after the read sets
    // the event again and is seen at the next turn.
    pEvents->wake->Reset();
    const bool watching = !WatchedLostCamera().empty();
    const int request = platform::WaitForAny(requests, watching ? static_cast<int>(kLostCameraProbePeriodMs) : -1);
    if (request == 0) break;
    if (request == platform::kWaitTimeout) {
      ProbeLostCamera(pEvents);
    } else if (request != 1) {
      env->SleepForMilliseconds(kLostCameraProbePeriodMs);
    }
  }
  env->LeaveApartment();
  pEvents->ended->Set();
}

}  // namespace

void WatchLostCamera(const std::u16string& id, void (*on_answers)()) {
  if (id.empty() || !IsDeviceAttached(id)) return;
  std::shared_ptr<ProbeThreadEvents> pEvents;
  {
    platform::MutexLock lock(&g_WatchLock);
    if (!g_Watch.events) {
      pEvents = CreateProbeThreadEvents();
      if (!pEvents) return;
      if (!platform::Env::Current()->StartThread([pEvents] { ProbeThread(pEvents.get()); })) return;
      g_Watch.events = pEvents;
    }
    pEvents = g_Watch.events;
    g_Watch.id = id;
    g_Watch.on_answers = on_answers;
  }
  platform::Log("camera %s stopped answering but is still attached: probed every %u ms until it answers or leaves",
                CameraName(id).c_str(), kLostCameraProbePeriodMs);
  pEvents->wake->Set();
}

void StopWatchingLostCamera(bool wait_for_probe) {
  std::shared_ptr<ProbeThreadEvents> pEvents;
  bool probing;
  {
    platform::MutexLock lock(&g_WatchLock);
    if (!g_Watch.events) return;
    g_Watch.id.clear();
    probing = g_Watch.probing;
    pEvents = g_Watch.events;
  }
  pEvents->wake->Set();
  if (probing && wait_for_probe) {
    platform::WaitForAny({pEvents->idle.get()}, static_cast<int>(kLostCameraProbeWaitMs));
  }
}

std::u16string WatchedLostCamera() {
  platform::MutexLock lock(&g_WatchLock);
  return g_Watch.id;
}

void ResetLostCameraWatchForTesting() {
  std::shared_ptr<ProbeThreadEvents> pEvents;
  {
    platform::MutexLock lock(&g_WatchLock);
    pEvents = std::move(g_Watch.events);
    g_Watch = LostCameraWatchState();
  }
  if (pEvents) {
    pEvents->end->Set();
    platform::WaitForAny({pEvents->ended.get()}, 30000);
  }
}
