// Kernel wait objects: manual-reset events, counting semaphores and a wait
// for any of several objects (the stand-ins for CreateEventW,
// CreateSemaphoreW and WaitForMultipleObjects).
//
// Every object is waitable through a native handle so that events, the
// semaphore and the plug-in's input pipe can be waited on together in one
// blocking call: no polling loop and no time slicing.
#ifndef TZ_PLATFORM_SYNC_H_
#define TZ_PLATFORM_SYNC_H_

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

// An operating-system handle that a wait can block on. On Linux it is a file
// descriptor that polls readable while the object is signalled.
using NativeHandle = intptr_t;

// Something WaitForAny can wait on. Thread-safe.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // The handle to block on. Valid for the object's lifetime.
  virtual NativeHandle handle() const = 0;
  // Called by WaitForAny when this object is the one it returns: a
  // semaphore takes one count here, a manual-reset event nothing. Returns
  // false when the object turned out not to be signalled after all (another
  // waiter took the count); WaitForAny then goes on waiting.
  virtual bool ConsumeSignal() = 0;
};

// A manual-reset event: stays signalled from Set until Reset, so any number
// of Set calls before the waiter runs collapse into one wake. Thread-safe.
class Event : public Waitable {
 public:
  // Returns a new, unsignalled event, or null when the system refused one.
  static std::unique_ptr<Event> Create();
  virtual void Set() = 0;
  virtual void Reset() = 0;
  virtual bool IsSet() const = 0;
};

// A counting semaphore with a maximum count. Thread-safe.
class Semaphore : public Waitable {
 public:
  // Returns a new semaphore holding `initial` counts, or null on failure.
  static std::unique_ptr<Semaphore> Create(uint32_t initial, uint32_t maximum);
  // Adds one count. Returns false, and adds nothing, when the count is
  // already at its maximum or the system call failed.
  virtual bool Release() = 0;
};

// What WaitForAny returns besides an index into its list.
enum : int {
  kWaitTimeout = -1,
  kWaitFailed = -2,
};

// Blocks until one of `objects` is signalled or `timeout_ms` has passed
// (negative: no time-out). Returns the index of the first signalled object in
// list order, after calling its ConsumeSignal(); kWaitTimeout on time-out;
// kWaitFailed when the wait itself failed. Retries on EINTR. Any thread.
int WaitForAny(const std::vector<Waitable*>& objects, int timeout_ms);

}  // namespace platform

#endif  // TZ_PLATFORM_SYNC_H_
