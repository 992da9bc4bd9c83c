// The guarded worker of wpd_call_guard.h.
#include "platform/windows/wpd_call_guard.h"

#include <windows.h>
#include <objbase.h>

#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "platform/windows/wpd_profile.h"

namespace platform {

// Shared by the guard, its worker thread and any cancel thread; whoever
// holds the last reference frees it.
struct WpdCallGuard::Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::function<wpd::HRESULT()> task;  // the call waiting for the worker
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
      std::lock_guard<std::mutex> lock(self->mu);
      self->thread = me;
    }
    for (;;) {
      std::function<wpd::HRESULT()> task;
      {
        std::unique_lock<std::mutex> lock(self->mu);
        self->cv.wait(lock, [&] { return self->has_task || self->quit; });
        if (!self->has_task) break;
        task = std::move(self->task);
        self->has_task = false;
        if (WpdProfileOn()) self->began = WpdProfileTicks();
      }
      wpd::HRESULT hr = task();
      task = nullptr;  // the task's references go before anyone is told
      {
        std::lock_guard<std::mutex> lock(self->mu);
        self->result = hr;
        if (WpdProfileOn()) self->ended = WpdProfileTicks();
        ++self->serial;
        if (self->lost) self->quit = true;  // nobody waits for a lost worker's calls
      }
      self->cv.notify_all();
      std::lock_guard<std::mutex> lock(self->mu);
      if (self->quit) break;
    }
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
    std::lock_guard<std::mutex> lock(worker_->mu);
    worker_->quit = true;
  }
  worker_->cv.notify_all();
}

bool WpdCallGuard::lost() const {
  std::lock_guard<std::mutex> lock(worker_->mu);
  return worker_->lost;
}

wpd::HRESULT WpdCallGuard::Run(std::function<wpd::HRESULT()> call, std::function<void()> cancel) {
  const int64_t asked = WpdProfileOn() ? WpdProfileTicks() : 0;
  std::lock_guard<std::mutex> turn(turn_mu_);
  std::shared_ptr<Worker> w = worker_;
  std::unique_lock<std::mutex> lock(w->mu);
  if (!w->started || w->lost) return wpd::kEDeviceNotConnected;
  w->task = std::move(call);
  w->has_task = true;
  const uint64_t mine = w->serial + 1;
  w->cv.notify_all();
  auto finished = [&] { return w->serial >= mine; };
  if (w->cv.wait_for(lock, std::chrono::milliseconds(limits_.call_ms), finished)) {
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
  lock.unlock();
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
  lock.lock();
  w->cv.wait_for(lock, std::chrono::milliseconds(limits_.cancel_grace_ms), finished);
  return wpd::kETimeout;
}

}  // namespace platform
