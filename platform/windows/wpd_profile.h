// Per-step timing of the Windows camera path (the WPD client, its call
// guard, the values objects, the portable-device stand-in and the picture
// files), for telling apart where a transaction's time goes under Wine or
// on Windows.
//
// Off unless the environment variable TZ_WPD_PROFILE names a file when the
// first step is timed; off, a step costs one test of a flag read once. On,
// each module that links this file (the helper, the stand-in DLL) keeps its
// totals in the file named by the variable with "." and the module's file
// name appended, rewritten at most once a second while steps come and when
// the module is unloaded (the last second is lost when the process is
// terminated): one line per step that ran, with the module, the step, the
// count, the total and mean times and the median (of the first million
// runs of the step).
#ifndef TZ_PLATFORM_WINDOWS_WPD_PROFILE_H_
#define TZ_PLATFORM_WINDOWS_WPD_PROFILE_H_

#include <cstdint>

namespace platform {

enum class WpdStep : int {
  kValuesCreate,    // a values object or collection made by the client
  kValuesSet,       // one Set* on a client values object
  kHandOff,         // from the guard's Run to its task starting on the worker
  kOnWorker,        // the task itself, on the worker
  kHandBack,        // from the task's end to Run returning to the caller
  kCommand,         // the client's SendCommand, whole, other than READ_DATA
  kReadData,        // the client's SendCommand, whole, for READ_DATA
  kChunkCall,       // one READ_DATA chunk's SendCommand into WPD
  kChunkBuffers,    // a chunk's buffer set into its parameters and taken
                    // from its results (WPD copies both ways)
  kChunkCopy,       // copying a chunk's bytes into the caller's block
  kStandInCommand,  // the stand-in's SendCommand, whole
  kStandInSocket,   // the stand-in's reads and writes on its TCP link
  kStandInPeriod,   // from one command sent to the camera to the next on
                    // the same link: one transaction as the camera sees
                    // it, the client's own work between them included
  kStandInGap,      // from a transaction's last byte read from the camera
                    // to the next command sent: the client's own time
                    // between two transactions
  kFileOpen,        // a picture file opened or made, its checks included
  kFileWrite,       // one write into a picture file
  kFileClose,       // a picture file closed
  kCount
};

// Whether steps are timed in this process.
bool WpdProfileOn();

// A monotonic tick count (QueryPerformanceCounter).
int64_t WpdProfileTicks();

// Adds one run of `step` lasting `ticks`.
void WpdProfileAdd(WpdStep step, int64_t ticks);

// Times its own scope as one run of a step.
class WpdStepTimer {
 public:
  explicit WpdStepTimer(WpdStep step) : step_(step), start_(WpdProfileOn() ? WpdProfileTicks() : 0) {}
  ~WpdStepTimer() {
    if (start_ != 0) WpdProfileAdd(step_, WpdProfileTicks() - start_);
  }
  WpdStepTimer(const WpdStepTimer&) = delete;
  WpdStepTimer& operator=(const WpdStepTimer&) = delete;

 private:
  const WpdStep step_;
  const int64_t start_;
};

}  // namespace platform

#endif  // TZ_PLATFORM_WINDOWS_WPD_PROFILE_H_
