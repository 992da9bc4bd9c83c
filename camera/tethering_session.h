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
// new), and every kZcsShutterPollPeriodMs after a press or release until a
// new picture shows. Only the timer's polls, presses and releases raise the
// status callback, so its pace stays the timer's. Session bookkeeping (the
// timer and the thread) is guarded by the session lock; m_Connected and the
// shutter latch are atomics.
#ifndef TZ_CAMERA_TETHERING_SESSION_H_
#define TZ_CAMERA_TETHERING_SESSION_H_

#include <cstdint>

// Poll period of the session timer and the two pauses of session end.
constexpr uint32_t kZcsPollPeriodMs = 200;
constexpr uint32_t kZcsEndPauseMs = 1000;

// After a press or release the watch thread polls every
// kZcsShutterPollPeriodMs, at most kZcsShutterPollCount times, until the
// camera shows a picture (see docs/performance.md for the choice).
constexpr uint32_t kZcsShutterPollPeriodMs = 20;
constexpr uint32_t kZcsShutterPollCount = 50;

// Creates the request events and the watch thread unless they exist.
// Returns whether the thread exists afterwards. Pipe thread.
bool CreateThreadForCameraWatch();

// Starts the periodic poll timer and records its identifier in m_uTimerID.
// Returns false when the platform refused the timer. Pipe thread.
bool StartCameraWatchTimer();

// The timer's callback: sets the poll event and nothing else. Timer thread.
void CameraWatchTimerCallbackFunc();

// Sets the picture-received event of the watch thread (no-op while the
// thread does not exist). Any thread.
void RequestSendReceivedZelvanCreatedObject();

// Stops the timer and the watch thread and forgets both, waiting for the
// thread to end. For tests only; the callbacks should be unregistered first.
void ResetTetheringSessionForTesting();

#endif  // TZ_CAMERA_TETHERING_SESSION_H_
