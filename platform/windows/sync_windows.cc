// Events, semaphores and the wait for any of them over the kernel's own
// objects and WaitForMultipleObjects.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/sync.h"
#include "platform/windows/unique_handle.h"

namespace platform {
namespace {

// Each object owns one kernel handle and lends it out through handle(). WaitForAny gathers those
// handles in list order, blocks in the kernel, then asks the object that woke it to confirm
// through ConsumeSignal before its index is returned. The Create functions make the kernel object
// first and wrap it only if the handle is valid, so a caller gets a working object or null.
class Win32Event : public Event {
 public:
  explicit Win32Event(UniqueHandle h) : h_(std::move(h)) {}
  NativeHandle handle() const override { return reinterpret_cast<NativeHandle>(h_.get()); }
  bool ConsumeSignal() override { return true; }  // manual reset: waking takes nothing
  void Set() override { ::SetEvent(h_.get()); }
  void Reset() override { ::ResetEvent(h_.get()); }
  // A wait of zero milliseconds only polls, and since the event is manual reset, looking does not
  // clear it.
  bool IsSet() const override { return ::WaitForSingleObject(h_.get(), 0) == WAIT_OBJECT_0; }

 private:
  const UniqueHandle h_;
};

// The wait itself takes the count (WaitForMultipleObjects decrements a
// semaphore it returns), so ConsumeSignal has nothing left to do.
class Win32Semaphore : public Semaphore {
 public:
  explicit Win32Semaphore(UniqueHandle h) : h_(std::move(h)) {}
  NativeHandle handle() const override { return reinterpret_cast<NativeHandle>(h_.get()); }
  bool ConsumeSignal() override { return true; }
  // False when the count already stands at its maximum; the system then leaves it unchanged.
  bool Release() override { return ::ReleaseSemaphore(h_.get(), 1, nullptr) != FALSE; }

 private:
  const UniqueHandle h_;
};

}  // namespace

std::unique_ptr<Event> Event::Create() {
  UniqueHandle h(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!h.valid()) return nullptr;
  return std::make_unique<Win32Event>(std::move(h));
}

std::unique_ptr<Semaphore> Semaphore::Create(uint32_t initial, uint32_t maximum) {
  // 0x7FFFFFFF is the largest LONG, so neither cast below can turn a count negative.
  if (maximum == 0 || initial > maximum || maximum > 0x7FFFFFFFu) return nullptr;
  UniqueHandle h(::CreateSemaphoreW(nullptr, static_cast<LONG>(initial), static_cast<LONG>(maximum),
                                    nullptr));
  if (!h.valid()) return nullptr;
  return std::make_unique<Win32Semaphore>(std::move(h));
}

int WaitForAny(const std::vector<Waitable*>& objects, int timeout_ms) {
  if (objects.empty() || objects.size() > MAXIMUM_WAIT_OBJECTS) return kWaitFailed;
  std::vector<HANDLE> handles(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i] == nullptr) return kWaitFailed;
    handles[i] = reinterpret_cast<HANDLE>(objects[i]->handle());
  }
  using Clock = std::chrono::steady_clock;
  // Fixed once, so that every retry below shares one time-out instead of starting it afresh.
  const Clock::time_point deadline =
      timeout_ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    DWORD wait_ms = INFINITE;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // A passed deadline must become 0, a last poll, because a negative count cast to DWORD would
      // be a huge wait. The cast to milliseconds rounds down: 0.4 ms left also polls, and the loop
      // repeats until the deadline is reached.
      wait_ms = left.count() < 0 ? 0 : static_cast<DWORD>(left.count());
    }
    // WaitForMultipleObjects reports the lowest signalled index: list order.
    DWORD rc = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                        wait_ms);
    if (rc == WAIT_TIMEOUT) {
      if (timeout_ms >= 0 && Clock::now() >= deadline) return kWaitTimeout;
      continue;
    }
    if (rc >= WAIT_OBJECT_0 && rc < WAIT_OBJECT_0 + handles.size()) {
      const size_t i = rc - WAIT_OBJECT_0;
      // An object that declines its signal does not end the wait; the loop goes on with the time
      // left.
      if (objects[i]->ConsumeSignal()) return static_cast<int>(i);
      if (timeout_ms >= 0 && Clock::now() >= deadline) return kWaitTimeout;
      continue;
    }
    return kWaitFailed;  // WAIT_FAILED, or an abandoned mutex we never pass in
  }
}

}  // namespace platform
