// The guarded worker of wpd_call_guard.h.
#include "platform/windows/wpd_call_guard.h"

#include <windows.h>
#include <objbase.h>

#include <system_error>
#include <thread>

#include "platform/windows/wpd_profile.h"

namespace platform {

namespace {

// The worker's lock held for a scope, and the waits on its condition. The
// lock and condition are Win32's slim ones: under Wine they wait on a futex
// within the process, where the mingw-w64 runtime's std::mutex and
// std::condition_variable cost a round trip to the Wine server at every
// hand-off to the worker and back.
class WorkerLock {
 public:
  explicit WorkerLock(SRWLOCK* mu) : mu_(mu) { ::AcquireSRWLockExclusive(mu_); }
  ~WorkerLock() {
    if (held_) ::ReleaseSRWLockExclusive(mu_);
  }
  WorkerLock(const WorkerLock&) = delete;
  WorkerLock& operator=(const WorkerLock&) = delete;

  void Unlock() {
    ::ReleaseSRWLockExclusive(mu_);
    held_ = false;
  }
  void Lock() {
    ::AcquireSRWLockExclusive(mu_);
    held_ = true;
  }

  // Waits on `cv` until `done()`.
  template <typename Done>
  void Wait(CONDITION_VARIABLE* cv, Done done) {
    while (!done()) ::SleepConditionVariableSRW(cv, mu_, INFINITE, 0);
  }

  // Waits on `cv` until `done()` or until `ms` have passed; true when done.
  template <typename Done>
  bool WaitFor(CONDITION_VARIABLE* cv, uint32_t ms, Done done) {
    const ULONGLONG deadline = ::GetTickCount64() + ms;
    while (!done()) {
      const ULONGLONG now = ::GetTickCount64();
      if (now >= deadline) return false;
      ::SleepConditionVariableSRW(cv, mu_, static_cast<DWORD>(deadline - now), 0);
    }
    return true;
  }

 private:
  SRWLOCK* const mu_;
  bool held_ = true;
};

}  // namespace

// Shared by the guard, its worker thread and any cancel thread; whoever
// holds the last reference frees it.
struct WpdCallGuard::Worker {
  SRWLOCK mu = SRWLOCK_INIT;
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  std::function<wpd::HRESULT()> task;  // the call waiting for the worker
  std::function<void()> farewell;      // run by a lost worker before it ends
  bool has_task = false;
  wpd::HRESULT result = wpd::kSOk;
  uint64_t serial = 0;  // counts finished calls, so a waiter knows its own
  bool quit = false;
  bool lost = false;
  bool started = false;
  // When the last task began and ended on the worker (profiling only).
  int64_t began = 0;
  int64_t ended = 0;
  HANDLE thread = nullptr;  // the worker's own handle, for CancelSynchronousIo

  ~Worker() {
    if (thread != nullptr) ::CloseHandle(thread);
  }

  static void Main(std::shared_ptr<Worker> self) {
    HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HANDLE me = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &me, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    {
      WorkerLock lock(&self->mu);
      self->thread = me;
    }
    for (;;) {
      std::function<wpd::HRESULT()> task;
      {
        WorkerLock lock(&self->mu);
        lock.Wait(&self->cv, [&] { return self->has_task || self->quit; });
        if (!self->has_task) break;
        task = std::move(self->task);
        self->has_task = false;
        if (WpdProfileOn()) self->began = WpdProfileTicks();
      }
      wpd::HRESULT hr = task();
      task = nullptr;  // the task's references go before anyone is told
      {
        WorkerLock lock(&self->mu);
        self->result = hr;
        if (WpdProfileOn()) self->ended = WpdProfileTicks();
        ++self->serial;
        if (self->lost) self->quit = true;  // nobody waits for a lost worker's calls
      }
      ::WakeAllConditionVariable(&self->cv);
      WorkerLock lock(&self->mu);
      if (self->quit) break;
    }
    // Run (when lost) and dropped here, in the worker's apartment, like every
    // other use of the objects it holds.
    std::function<void()> farewell;
    bool lost = false;
    {
      WorkerLock lock(&self->mu);
      farewell = std::move(self->farewell);
      self->farewell = nullptr;
      lost = self->lost;
    }
    if (lost && farewell) farewell();
    farewell = nullptr;
    if (SUCCEEDED(com)) ::CoUninitialize();
  }
};

WpdCallGuard::WpdCallGuard(const WpdCallLimits& limits) : limits_(limits), worker_(std::make_shared<Worker>()) {
  try {
    std::thread(&Worker::Main, worker_).detach();
    worker_->started = true;
  } catch (const std::system_error&) {
    worker_->started = false;
  }
}

WpdCallGuard::~WpdCallGuard() {
  {
    WorkerLock lock(&worker_->mu);
    worker_->quit = true;
  }
  ::WakeAllConditionVariable(&worker_->cv);
}

void WpdCallGuard::SetFarewell(std::function<void()> farewell) {
  WorkerLock lock(&worker_->mu);
  worker_->farewell = std::move(farewell);
}

bool WpdCallGuard::lost() const {
  WorkerLock lock(&worker_->mu);
  return worker_->lost;
}

wpd::HRESULT WpdCallGuard::Run(std::function<wpd::HRESULT()> call, std::function<void()> cancel) {
  const int64_t asked = WpdProfileOn() ? WpdProfileTicks() : 0;
  std::lock_guard<std::mutex> turn(turn_mu_);
  std::shared_ptr<Worker> w = worker_;
  WorkerLock lock(&w->mu);
  if (!w->started || w->lost) return wpd::kEDeviceNotConnected;
  w->task = std::move(call);
  w->has_task = true;
  const uint64_t mine = w->serial + 1;
  ::WakeAllConditionVariable(&w->cv);
  auto finished = [&] { return w->serial >= mine; };
  if (lock.WaitFor(&w->cv, limits_.call_ms, finished)) {
    if (asked != 0) {
      WpdProfileAdd(WpdStep::kHandOff, w->began - asked);
      WpdProfileAdd(WpdStep::kOnWorker, w->ended - w->began);
      WpdProfileAdd(WpdStep::kHandBack, WpdProfileTicks() - w->ended);
    }
    return w->result;
  }

  // Overrun: the object is lost whatever happens next.
  w->lost = true;
  HANDLE thread = nullptr;
  if (w->thread != nullptr) {
    ::DuplicateHandle(::GetCurrentProcess(), w->thread, ::GetCurrentProcess(), &thread, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
  }
  lock.Unlock();
  // The cancel request may itself block; it gets a thread of its own.
  try {
    std::thread([cancel = std::move(cancel), thread] {
      if (cancel) cancel();
      if (thread != nullptr) {
        ::CancelSynchronousIo(thread);
        ::CloseHandle(thread);
      }
    }).detach();
  } catch (const std::system_error&) {
    if (thread != nullptr) ::CloseHandle(thread);
  }
  lock.Lock();
  lock.WaitFor(&w->cv, limits_.cancel_grace_ms, finished);
  return wpd::kETimeout;
}

}  // namespace platform
