// The tethering session and its watch thread.
//
// Threads: session start, end and capture requests run on the caller's
// thread (the pipe thread). One watch thread, created at the first
// successful session start and kept for the life of the process, serves
// six manual-reset request events in priority order: press, release,
// picture received, poll, end, and its own extra poll. A periodic 200 ms
// timer on a timer thread of its own only sets the poll event. The watch
// thread polls beyond the timer in two cases: at once after a wake that
// saved a picture whole or acknowledged one (until a poll shows nothing
// new), and every kShutterPollPeriodMs after a press or release until a
// new picture shows. Only the timer's polls, presses and releases raise the
// status callback, so its pace stays the timer's.
//
// State: this unit owns the session's bookkeeping (the watch thread and its
// events, the timer, the opened device and its client information, whether
// a session is active, the session's product), defined in
// tethering_session.cc under the session lock, which is never held across a
// camera transaction or a callback. Other units reach it only through the
// functions below.
#ifndef TZ_CAMERA_TETHERING_SESSION_H_
#define TZ_CAMERA_TETHERING_SESSION_H_

#include <cstdint>
#include <memory>

#include "camera/camera_status.h"
#include "platform/portable_device.h"

namespace camera {

// The two pauses of session end. The poll period is in camera_status.h.
constexpr uint32_t kEndPauseMs = 1000;

// After a press or release the watch thread polls every
// kShutterPollPeriodMs, at most kShutterPollCount times, until the
// camera shows a picture (see docs/performance.md for the choice).
constexpr uint32_t kShutterPollPeriodMs = 20;
constexpr uint32_t kShutterPollCount = 50;

// Session start (camera/zcs_sdk.h's ZcsStartTethering): opens the current
// device, switches it to tethering and starts polling. A camera the session
// loses while it stays attached is watched, and `on_lost_camera_answers`
// called when it answers again. Pipe thread.
bool StartTethering(void (*on_lost_camera_answers)());
// Session end (ZcsEndTethering): stops polling and switches the camera back
// (about two seconds with a session); always true. Pipe thread.
bool EndTethering();
// Asks the watch thread to press the shutter, or to release it while held
// (ZcsDoCapture); returns at once; always true. Pipe thread.
bool RequestCapture();
// Asks the watch thread to acknowledge the current picture, product 0 only
// (ZcsClearCurrentCapturedImageFile); always true. Any thread.
bool ClearCurrentCapturedImageFile();

// Whether an initiate answered OK left the shutter held (continuous drive,
// or bulb without the bulb timer) and no terminate answered OK since; the
// next capture request then releases it. Any thread.
bool IsShutterHeld();
// Sets the shutter latch. For tests.
void SetShutterHeldForTesting(bool held);

// Creates the request events and the watch thread unless they exist.
// Returns whether the thread exists afterwards. Pipe thread.
bool CreateThreadForCameraWatch();

// Starts the periodic poll timer and records its identifier in timer_id.
// Returns false when the platform refused the timer. Pipe thread.
bool StartCameraWatchTimer();

// The timer's callback: sets the poll event and nothing else. Timer thread.
void CameraWatchTimerCallbackFunc();

// Sets the picture-received event of the watch thread (no-op while the
// thread does not exist). Any thread.
void RequestSendReceivedZelvanCreatedObject();

// The session's opened device (null before the first session start). The
// caller's reference keeps it alive for a whole transaction, even when a
// session start replaces it meanwhile. Any thread.
std::shared_ptr<platform::wpd::PortableDevice> CopySessionDevice();

// Makes `device` the session's device and returns the one it replaces.
// Session start's step; tests give the layer a device with it. Any thread.
std::shared_ptr<platform::wpd::PortableDevice> ExchangeSessionDevice(
    std::shared_ptr<platform::wpd::PortableDevice> device);

// Whether a session is active (connected): set by a successful start,
// cleared by its end or the loss of the camera. Any thread.
bool IsSessionConnected();

// The running session's poll timer, 0 when none runs. Any thread.
uint32_t SessionTimerId();

// Stops the timer and the watch thread, waiting for the thread to end, then
// puts the unit's state back to its process-start value (a fresh state
// object: no device, no session). For tests only, on one of the layer's
// request threads; the callbacks should be unregistered first.
void ResetTetheringSessionForTesting();

// Marks a session active or not without starting one. For tests only.
void SetSessionConnectedForTesting(bool connected);

}  // namespace camera

#endif  // TZ_CAMERA_TETHERING_SESSION_H_
