// The probe's work, built from the product's own layers: the device list
// with discovery's verdicts, a camera opened as a session opens it, its
// DeviceInfo and status, and one shot taken off the camera by the helper's
// own retrieval. Everything found goes into one JSON report that main
// prints as text and, on request, writes as JSON.
//
// Threads: the caller's only; the camera layer's retrieval runs on it.
#ifndef TZ_TOOLS_TZ_PROBE_PROBE_H_
#define TZ_TOOLS_TZ_PROBE_PROBE_H_

#include <csignal>
#include <string>

#include <nlohmann/json.hpp>

namespace tz_probe {

struct ProbeOptions {
  int device = 0;          // 1-based place in the device list; 0: list only
  std::string shoot_dir;   // non-empty: one shot into this directory
  bool trace = false;      // record every transaction
  int shot_timeout_ms = 30000;
};

// Set (to 1) by the interrupt handler; the probe looks at it between
// steps and then ends its session.
extern volatile std::sig_atomic_t g_interrupted;

// Runs the probe and fills *report. Returns whether a camera is ready for
// tethering (see tz_probe_main.cc for what that takes in each mode).
bool RunProbe(const ProbeOptions& options, nlohmann::json* report);

// The report as readable text.
std::string ReportText(const nlohmann::json& report);

}  // namespace tz_probe

#endif  // TZ_TOOLS_TZ_PROBE_PROBE_H_
