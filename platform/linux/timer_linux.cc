#include "platform/linux/timer_linux.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// One timer. Its thread and the killer share `stop` under `mu`.
struct Timer {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;  // guarded by mu
  std::thread thread;
};

void RunTimer(Timer* timer, uint32_t period_ms, void (*callback)()) {
  const auto period = std::chrono::milliseconds(period_ms);
  Clock::time_point next = Clock::now() + period;
  std::unique_lock<std::mutex> lock(timer->mu);
  for (;;) {
    if (timer->cv.wait_until(lock, next, [timer] { return timer->stop; })) return;
    lock.unlock();
    callback();
    lock.lock();
    // Fixed rate; ticks missed while the callback ran are skipped.
    next += period;
    const Clock::time_point now = Clock::now();
    if (next <= now) next = now + period - (now - next) % period;
  }
}

// The registry of live timers. A leaked singleton so that timers killed
// during exit never meet a destroyed map.
struct Registry {
  std::mutex mu;
  std::map<uint32_t, std::shared_ptr<Timer>> timers;  // guarded by mu
  uint32_t next_id = 1;                               // guarded by mu
};

Registry& GetRegistry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

uint32_t StartLinuxPeriodicTimer(uint32_t period_ms, void (*callback)()) {
  if (callback == nullptr) return 0;
  if (period_ms == 0) period_ms = 1;
  auto timer = std::make_shared<Timer>();
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.next_id == 0) return 0;  // identifiers exhausted
  try {
    // The thread keeps the timer alive through the shared_ptr it holds.
    timer->thread = std::thread([timer, period_ms, callback] { RunTimer(timer.get(), period_ms, callback); });
  } catch (const std::system_error&) {
    return 0;
  }
  const uint32_t id = r.next_id++;
  r.timers[id] = std::move(timer);
  return id;
}

void KillLinuxPeriodicTimer(uint32_t timer_id) {
  std::shared_ptr<Timer> timer;
  {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.timers.find(timer_id);
    if (it == r.timers.end()) return;
    timer = std::move(it->second);
    r.timers.erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(timer->mu);
    timer->stop = true;
  }
  timer->cv.notify_all();
  if (timer->thread.get_id() == std::this_thread::get_id()) {
    timer->thread.detach();  // killed from its own callback
  } else {
    timer->thread.join();
  }
}

}  // namespace platform
