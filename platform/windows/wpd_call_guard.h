// Runs the calls into one portable-device object on a worker thread of the
// object's own, so that a call that never returns costs the object, not the
// caller. A call that has not returned within the limit is asked to give up
// (the object's cancel and CancelSynchronousIo on the worker), the object is
// lost for good, and the caller gets kETimeout at once; the worker is left to
// finish on its own whenever the call returns, and then runs the guard's
// farewell (a device's Close) as its last task, so that an object given up
// is still let go of in order, never beside a call of its own.
//
// The worker lives in the multithreaded COM apartment, and the COM objects
// the guard serves are created and called there. A call's task owns (holds
// references to) everything it touches, so that a task left running after a
// time-out still touches only live memory.
#ifndef TZ_PLATFORM_WINDOWS_WPD_CALL_GUARD_H_
#define TZ_PLATFORM_WINDOWS_WPD_CALL_GUARD_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/portable_device.h"

namespace platform {

// The limits of a guarded call. The defaults are the device bus's: a device
// silent for ten seconds is lost.
struct WpdCallLimits {
  // How long one call may run.
  uint32_t call_ms = 10000;
  // After the cancel request, how long the call has to return before it is
  // left behind.
  uint32_t cancel_grace_ms = 1000;
};

class WpdCallGuard {
 public:
  explicit WpdCallGuard(const WpdCallLimits& limits);
  // Ends the worker once its call (if any) has returned; does not wait.
  ~WpdCallGuard();
  WpdCallGuard(const WpdCallGuard&) = delete;
  WpdCallGuard& operator=(const WpdCallGuard&) = delete;

  // Runs `call` on the worker and returns its result. When it overruns the
  // limit, `cancel` (may be empty) runs on a thread of its own, the guard
  // is lost and kETimeout is returned. A lost guard (or one whose worker
  // could not start) fails every call at once with kEDeviceNotConnected.
  // Calls are served one at a time, in turn. Any thread.
  wpd::HRESULT Run(std::function<wpd::HRESULT()> call, std::function<void()> cancel = nullptr);

  // Sets what the worker runs once the call that overran has returned,
  // whenever that is: its last task before it ends (nothing when no call
  // ever overruns; it is then dropped on the worker). Set before the first
  // Run. Any thread.
  void SetFarewell(std::function<void()> farewell);

  // True once a call has overrun. Any thread.
  bool lost() const;

 private:
  struct Worker;

  const WpdCallLimits limits_;
  std::mutex turn_mu_;  // held for one Run at a time
  std::shared_ptr<Worker> worker_;
};

}  // namespace platform

#endif  // TZ_PLATFORM_WINDOWS_WPD_CALL_GUARD_H_
