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

namespace camera {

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

platform::Mutex g_watch_lock;
LostCameraWatchState g_watch GUARDED_BY(g_watch_lock);

std::string CameraName(const std::u16string& id) {
  std::string name;
  platform::Utf16ToUtf8(id.c_str(), &name);
  return name;
}

std::shared_ptr<ProbeThreadEvents> CreateProbeThreadEvents() {
  auto events = std::make_shared<ProbeThreadEvents>();
  events->end = platform::Event::Create();
  events->wake = platform::Event::Create();
  events->ended = platform::Event::Create();
  events->idle = platform::Event::Create();
  if (!events->end || !events->wake || !events->ended || !events->idle) return nullptr;
  events->idle->Set();
  return events;
}

// Whether the camera `id` opens: a device object of its own, opened with
// the session's client information and closed again.
bool CameraAnswers(const std::u16string& id) {
  std::unique_ptr<wpd::PortableDeviceValues> client_information;
  if (GetClientInformation(&client_information) != wpd::kSOk) return false;
  std::shared_ptr<wpd::PortableDevice> device;
  if (platform::Env::Current()->CreatePortableDevice(&device) != wpd::kSOk || !device) return false;
  const wpd::HRESULT hr = device->Open(id.c_str(), client_information.get());
  device->Close();
  return hr == wpd::kSOk;
}

// One probe of the watched camera, on the probe thread.
void ProbeLostCamera(ProbeThreadEvents* events) {
  std::u16string id = WatchedLostCamera();
  if (id.empty()) return;
  if (!IsDeviceAttached(id)) {
    {
      platform::MutexLock lock(&g_watch_lock);
      if (g_watch.id != id) return;
      g_watch.id.clear();
    }
    platform::Log("camera %s has left the device list: no longer probed", CameraName(id).c_str());
    return;
  }
  {
    platform::MutexLock lock(&g_watch_lock);
    if (g_watch.id != id) return;
    g_watch.probing = true;
    events->idle->Reset();
  }
  const bool answers = CameraAnswers(id);
  void (*on_answers)() = nullptr;
  {
    platform::MutexLock lock(&g_watch_lock);
    g_watch.probing = false;
    events->idle->Set();
    // A watch ended meanwhile (a session started) announces nothing.
    if (!answers || g_watch.id != id) return;
    g_watch.id.clear();
    on_answers = g_watch.on_answers;
  }
  platform::Log("camera %s answers again: announced as attached", CameraName(id).c_str());
  if (on_answers != nullptr) on_answers();
}

void ProbeThread(ProbeThreadEvents* events) {
  platform::Env* env = platform::Env::Current();
  env->EnterMultithreadedApartment();
  platform::SetLogThreadName("probe");
  const std::vector<platform::Waitable*> requests = {events->end.get(), events->wake.get()};
  for (;;) {
    // Reset before the watch is read: a change made after the read sets
    // the event again and is seen at the next turn.
    events->wake->Reset();
    const bool watching = !WatchedLostCamera().empty();
    const int request = platform::WaitForAny(requests, watching ? static_cast<int>(kLostCameraProbePeriodMs) : -1);
    if (request == 0) break;
    if (request == platform::kWaitTimeout) {
      ProbeLostCamera(events);
    } else if (request != 1) {
      env->SleepForMilliseconds(kLostCameraProbePeriodMs);
    }
  }
  env->LeaveApartment();
  events->ended->Set();
}

}  // namespace

void WatchLostCamera(const std::u16string& id, void (*on_answers)()) {
  if (id.empty() || !IsDeviceAttached(id)) return;
  std::shared_ptr<ProbeThreadEvents> events;
  {
    platform::MutexLock lock(&g_watch_lock);
    if (!g_watch.events) {
      events = CreateProbeThreadEvents();
      if (!events) return;
      if (!platform::Env::Current()->StartThread([events] { ProbeThread(events.get()); })) return;
      g_watch.events = events;
    }
    events = g_watch.events;
    g_watch.id = id;
    g_watch.on_answers = on_answers;
  }
  platform::Log("camera %s stopped answering but is still attached: probed every %u ms until it answers or leaves",
                CameraName(id).c_str(), kLostCameraProbePeriodMs);
  events->wake->Set();
}

void StopWatchingLostCamera(bool wait_for_probe) {
  std::shared_ptr<ProbeThreadEvents> events;
  bool probing;
  {
    platform::MutexLock lock(&g_watch_lock);
    if (!g_watch.events) return;
    g_watch.id.clear();
    probing = g_watch.probing;
    events = g_watch.events;
  }
  events->wake->Set();
  if (probing && wait_for_probe) {
    platform::WaitForAny({events->idle.get()}, static_cast<int>(kLostCameraProbeWaitMs));
  }
}

std::u16string WatchedLostCamera() {
  platform::MutexLock lock(&g_watch_lock);
  return g_watch.id;
}

void ResetLostCameraWatchForTesting() {
  std::shared_ptr<ProbeThreadEvents> events;
  {
    platform::MutexLock lock(&g_watch_lock);
    events = std::move(g_watch.events);
    g_watch = LostCameraWatchState();
  }
  if (events) {
    events->end->Set();
    platform::WaitForAny({events->ended.get()}, 30000);
  }
}

}  // namespace camera
