// Watching a camera that a session lost because it stopped answering while
// it stayed attached.
//
// A camera that falls silent ends its session (the status poll fails and
// "deviceRemoved" goes out), but it never leaves the device list, so no
// device change follows when it answers again and the plug-in would never
// hear of it. While such a camera is "lost but still listed", a thread of
// this unit probes it every kLostCameraProbePeriodMs: it opens the camera on
// a device object of its own and closes it again. The first probe that
// opens it ends the watch and announces the camera the way a newly plugged
// one is announced (the `on_answers` function given with the camera: the
// device-change reaction of camera/zcs_sdk.h). The watch also ends,
// without a word, when the camera leaves the device list or a session
// starts.
//
// Cheap and bounded: one probe at a time, one camera at a time, none while
// a session runs. A probe of a silent camera waits at most the device
// layer's silence limit, on this unit's thread alone: it takes no lock that
// a session, a scan or a plug-in command needs. Session start waits for a
// probe in flight at most kLostCameraProbeWaitMs, so that an answering
// camera has let the probe's session go before the plug-in's session asks
// for one.
//
// Threads: WatchLostCamera runs on the watch thread (at the loss), the
// probes on this unit's thread (created at the first watched loss and kept
// for the life of the process), StopWatchingLostCamera on any thread.
#ifndef TZ_CAMERA_LOST_CAMERA_WATCH_H_
#define TZ_CAMERA_LOST_CAMERA_WATCH_H_

#include <cstdint>
#include <string>

namespace camera {

// The pace of the probes, and how long session start waits for a probe in
// flight.
constexpr uint32_t kLostCameraProbePeriodMs = 1500;
constexpr uint32_t kLostCameraProbeWaitMs = 2000;

// Starts watching the camera `id` that a session has just lost, when the
// device list still holds it; replaces any camera watched before. Logs one
// line when the watch starts; `on_answers` is called (on the probe thread)
// when the camera answers again. Watch thread.
void WatchLostCamera(const std::u16string& id, void (*on_answers)());

// Ends the watch, if any; a probe in flight finishes but announces nothing.
// With `wait_for_probe`, waits (at most kLostCameraProbeWaitMs) until such
// a probe has closed its device. Not from the probe's own thread.
void StopWatchingLostCamera(bool wait_for_probe);

// The camera watched, empty when none. Any thread.
std::u16string WatchedLostCamera();

// Ends the watch and this unit's thread (waiting for it), then puts the
// unit back to its process-start state. For tests.
void ResetLostCameraWatchForTesting();

}  // namespace camera

#endif  // TZ_CAMERA_LOST_CAMERA_WATCH_H_
