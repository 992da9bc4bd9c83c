// Events and semaphores over eventfd, and a wait for any of them over poll.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/linux/errors.h"
#include "platform/linux/unique_fd.h"
#include "platform/mutex.h"
#include "platform/sync.h"

namespace platform {
namespace {

bool WriteCount(int fd, uint64_t value) {
  return RetryOnEintr([&] { return ::write(fd, &value, sizeof value); }) ==
         static_cast<ssize_t>(sizeof value);
}

bool ReadCount(int fd) {
  uint64_t value;
  return RetryOnEintr([&] { return ::read(fd, &value, sizeof value); }) ==
         static_cast<ssize_t>(sizeof value);
}

// The eventfd counter is non-zero exactly while the event is set; the flag
// mirrors it under the lock so that Set and Reset stay idempotent.
class EventfdEvent : public Event {
 public:
  explicit EventfdEvent(UniqueFd fd) : fd_(std::move(fd)) {}

  NativeHandle handle() const override { return fd_.get(); }

  bool ConsumeSignal() override {
    MutexLock lock(&mu_);
    return set_;  // manual reset: waking takes nothing
  }

  void Set() override {
    MutexLock lock(&mu_);
    if (set_) return;
    if (WriteCount(fd_.get(), 1)) set_ = true;
  }

  void Reset() override {
    MutexLock lock(&mu_);
    if (!set_) return;
    ReadCount(fd_.get());  // non-blocking; drains the counter
    set_ = false;
  }

  bool IsSet() const override {
    MutexLock lock(&mu_);
    return set_;
  }

 private:
  const UniqueFd fd_;
  mutable Mutex mu_;
  bool set_ GUARDED_BY(mu_) = false;
};

// An EFD_SEMAPHORE eventfd holds the count; reading takes one. The maximum
// is enforced here, under the lock, since eventfd knows none.
class EventfdSemaphore : public Semaphore {
 public:
  EventfdSemaphore(UniqueFd fd, uint32_t count, uint32_t maximum)
      : fd_(std::move(fd)), maximum_(maximum), count_(count) {}

  NativeHandle handle() const override { return fd_.get(); }

  bool ConsumeSignal() override {
    MutexLock lock(&mu_);
    if (count_ == 0) return false;
    if (!ReadCount(fd_.get())) return false;
    --count_;
    return true;
  }

  bool Release() override {
    MutexLock lock(&mu_);
    if (count_ >= maximum_) return false;
    if (!WriteCount(fd_.get(), 1)) return false;
    ++count_;
    return true;
  }

 private:
  const UniqueFd fd_;
  const uint32_t maximum_;
  Mutex mu_;
  uint32_t count_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Event> Event::Create() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid()) return nullptr;
  return std::make_unique<EventfdEvent>(std::move(fd));
}

std::unique_ptr<Semaphore> Semaphore::Create(uint32_t initial, uint32_t maximum) {
  if (maximum == 0 || initial > maximum) return nullptr;
  UniqueFd fd(::eventfd(initial, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
  if (!fd.valid()) return nullptr;
  return std::make_unique<EventfdSemaphore>(std::move(fd), initial, maximum);
}

int WaitForAny(const std::vector<Waitable*>& objects, int timeout_ms) {
  if (objects.empty()) return kWaitFailed;
  std::vector<pollfd> fds(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i] == nullptr) return kWaitFailed;
    fds[i].fd = static_cast<int>(objects[i]->handle());
    fds[i].events = POLLIN;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      timeout_ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Round up so that a wait never ends before its deadline.
      wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
      if (wait_ms == 0 && Clock::now() < deadline) wait_ms = 1;
    }
    for (pollfd& p : fds) p.revents = 0;
    int rc = ::poll(fds.data(), fds.size(), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    if (rc == 0) {
      if (timeout_ms >= 0 && Clock::now() >= deadline) return kWaitTimeout;
      continue;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents & POLLNVAL) return kWaitFailed;
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && objects[i]->ConsumeSignal()) {
        return static_cast<int>(i);
      }
    }
    // Every readable object was taken by someone else; wait again.
    if (timeout_ms >= 0 && Clock::now() >= deadline) return kWaitTimeout;
  }
}

}  // namespace platform
