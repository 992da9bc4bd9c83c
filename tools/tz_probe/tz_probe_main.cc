// tz_probe: shows what the system and the helper see of the attached
// cameras, built from the helper's own layers.
//
//   tz_probe                 every portable device with discovery's verdict
//   tz_probe --device N      opens device N as a session does: DeviceInfo,
//                            the operations the helper needs, the status,
//                            the transfer protocol
//   tz_probe --device N --shoot DIR
//                            and one shot downloaded into DIR
//   --trace                  every transaction; --json FILE the report as JSON
//
// The readable report goes to standard output, the product's log lines and
// the trace as they happen to standard error. Exit status: 0 when a camera
// is ready for tethering (list: exactly one supported camera; --device: it
// opened, its firmware is supported, it has every operation the helper
// needs and the session started; --shoot: and the picture was stored
// whole), 1 when not, 2 on a usage error, 130 when interrupted. The probe
// never uses the helper's pipes, refuses a camera the helper has in a
// session, and ends its own session on every way out, an interrupt
// included.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tools/tz_probe/probe.h"

namespace {

// The first interrupt asks the probe to end its session and stop; a
// second one ends the process at once (the camera may then stay in
// tethering mode until it is unplugged).
extern "C" void OnInterrupt(int /*signal*/) {
  if (tz_probe::g_interrupted != 0) std::_Exit(130);
  tz_probe::g_interrupted = 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Shows what the tether_zelvan helper sees of the attached cameras"};
  tz_probe::ProbeOptions options;
  std::string json_path;
  app.add_option("--device", options.device, "Open device N of the list (1-based) as a session does")
      ->check(CLI::Range(1, 1000));
  app.add_option("--shoot", options.shoot_dir, "Take one picture into this directory (with --device; default 1)")
      ->check(CLI::ExistingDirectory);
  app.add_flag("--trace", options.trace, "Record every transaction");
  app.add_option("--json", json_path, "Also write the report as JSON to this file");
  app.add_option("--shot-timeout", options.shot_timeout_ms, "How long to wait for the picture, in ms")
      ->check(CLI::Range(1000, 600000));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (!options.shoot_dir.empty() && options.device == 0) options.device = 1;

  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  nlohmann::json report;
  const bool ready = tz_probe::RunProbe(options, &report);
  std::cout << tz_probe::ReportText(report) << std::flush;
  if (!json_path.empty()) {
    std::ofstream out(json_path, std::ios::binary | std::ios::trunc);
    out << report.dump(2) << "\n";
    if (!out) {
      std::cerr << "tz_probe: cannot write " << json_path << "\n";
      return 1;
    }
  }
  if (report.value("interrupted", false)) return 130;
  return ready ? 0 : 1;
}
