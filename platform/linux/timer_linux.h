// Periodic timers (the stand-in for timeSetEvent / timeKillEvent): each
// timer runs its callback on a thread of its own, at a fixed rate on the
// monotonic clock.
#ifndef TZ_PLATFORM_LINUX_TIMER_LINUX_H_
#define TZ_PLATFORM_LINUX_TIMER_LINUX_H_

#include <cstdint>

namespace platform {

// Starts a timer calling `callback` every `period_ms` (at least 1) on a new
// thread. Ticks that fall due while the callback still runs are dropped, not
// bunched. Returns the timer's identifier (never 0, never reused), 0 on
// failure. Any thread.
uint32_t StartLinuxPeriodicTimer(uint32_t period_ms, void (*callback)());

// Stops the timer and joins its thread: when this returns the callback is
// not running and will not run again. Unknown identifiers are ignored.
// Called from the timer's own callback it only stops further ticks (it
// cannot wait for itself). Any thread.
void KillLinuxPeriodicTimer(uint32_t timer_id);

}  // namespace platform

#endif  // TZ_PLATFORM_LINUX_TIMER_LINUX_H_
