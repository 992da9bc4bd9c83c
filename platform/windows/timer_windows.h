// The multimedia timer (timeSetEvent / timeKillEvent) with the Env's
// promise that a killed timer's callback is no longer running.
#ifndef TZ_PLATFORM_WINDOWS_TIMER_WINDOWS_H_
#define TZ_PLATFORM_WINDOWS_TIMER_WINDOWS_H_

#include <cstdint>

namespace platform {

// Starts a periodic multimedia timer calling `callback` every `period_ms`
// (at least 1) on the system's timer thread. Returns the timer's
// identifier, 0 on failure (no callback, or the system refused). Any
// thread.
uint32_t StartWindowsPeriodicTimer(uint32_t period_ms, void (*callback)());

// Kills the timer and waits until a callback that was already running has
// returned: afterwards the callback is not running and will not run again.
// Unknown identifiers are ignored. Called from the timer's own callback it
// only stops further ticks. Any thread.
void KillWindowsPeriodicTimer(uint32_t timer_id);

}  // namespace platform

#endif  // TZ_PLATFORM_WINDOWS_TIMER_WINDOWS_H_
