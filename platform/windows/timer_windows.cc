#include "platform/windows/timer_windows.h"

// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {
namespace {

// One timer. The system's timer thread and the killer meet under `mu`.
struct Slot {
  void (*callback)() = nullptr;
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;                  // guarded by mu
  std::thread::id callback_thread;  // guarded by mu; valid while running > 0
};

// Live timers by identifier. A tick finds its slot here, so a killed timer
// (already removed) is never entered again. Leaked so that a timer killed
// during exit never meets a destroyed map.
struct Registry {
  std::mutex mu;
  std::map<UINT, std::shared_ptr<Slot>> timers;  // guarded by mu
};

Registry& GetRegistry() {
  static Registry* r = new Registry;
  return *r;
}

void CALLBACK OnTick(UINT id, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
  std::shared_ptr<Slot> slot;
  {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.timers.find(id);
    if (it == r.timers.end()) return;
    slot = it->second;
    // Counted while the registry still lists the timer: a killer that
    // removes it afterwards sees this tick and waits for it.
    std::lock_guard<std::mutex> slot_lock(slot->mu);
    ++slot->running;
    slot->callback_thread = std::this_thread::get_id();
  }
  slot->callback();
  {
    std::lock_guard<std::mutex> lock(slot->mu);
    --slot->running;
  }
  slot->idle.notify_all();
}

}  // namespace

uint32_t StartWindowsPeriodicTimer(uint32_t period_ms, void (*callback)()) {
  if (callback == nullptr) return 0;
  if (period_ms == 0) period_ms = 1;
  auto slot = std::make_shared<Slot>();
  slot->callback = callback;
  // TIME_KILL_SYNCHRONOUS: no tick starts after timeKillEvent has returned.
  // The registry's lock is not held here: the system's timer thread may be
  // waiting for it inside a tick. A tick before the timer is listed is
  // skipped.
  MMRESULT id = ::timeSetEvent(period_ms, 1, &OnTick, 0,
                               TIME_PERIODIC | TIME_CALLBACK_FUNCTION | TIME_KILL_SYNCHRONOUS);
  if (id == 0) return 0;
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.timers[id] = std::move(slot);
  return id;
}

void KillWindowsPeriodicTimer(uint32_t timer_id) {
  std::shared_ptr<Slot> slot;
  {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.timers.find(timer_id);
    if (it == r.timers.end()) return;
    slot = std::move(it->second);
    r.timers.erase(it);
  }
  ::timeKillEvent(timer_id);
  std::unique_lock<std::mutex> lock(slot->mu);
  // Killed from its own callback: it cannot wait for itself (the tick's own
  // reference keeps the slot alive until it returns).
  if (slot->running > 0 && slot->callback_thread == std::this_thread::get_id()) return;
  slot->idle.wait(lock, [&] { return slot->running == 0; });
}

}  // namespace platform
