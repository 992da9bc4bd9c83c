// Idle cost: the helper's processor time (utime + stime from
// /proc/<pid>/stat) over a quiet period, with the plug-in connected and no
// session, and with a session polling the camera every 200 ms. Reported as
// a share of one core; the baseline of the same run is a thread that only
// sleeps in 200 ms steps in this process (what a timer-driven poll costs
// when it does nothing).
//
//   idle_bench [SECONDS]        (default 30; TZ_BENCH_QUICK=1: 5)
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/bench_support.h"

namespace {

double ThreadCpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The share of one core `pid` uses over `seconds` of wall time; also the
// CPU seconds and the wake-ups (context switches of all its threads) per
// second.
double Share(pid_t pid, int seconds, double* cpu_s, double* wakeups_per_s) {
  const double c0 = bench::CpuSeconds(pid);
  const long long w0 = bench::ContextSwitches(pid);
  const auto start = bench::Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = bench::MsSince(start) / 1000.0;
  *cpu_s = bench::CpuSeconds(pid) - c0;
  *wakeups_per_s = static_cast<double>(bench::ContextSwitches(pid) - w0) / wall;
  return *cpu_s / wall;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = bench::QuickMode() ? 5 : 30;
  if (argc > 1) seconds = std::max(1, std::atoi(argv[1]));

  bench::World world;
  world.StartCamera("cam", {"--model", "rx70"});
  plugin_client::ChildProcess* helper = world.Start(bench::HelperBinary());
  bench::Plugin plugin(&world, helper);
  plugin.Send(1, "listDevices");
  plugin.WaitFor(1, "");

  // Baseline: a thread that wakes every 200 ms and does nothing else.
  std::atomic<bool> stop{false};
  std::atomic<double> ticker_cpu{0};
  std::thread ticker([&] {
    const double c0 = ThreadCpuSeconds();
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ticker_cpu.store(ThreadCpuSeconds() - c0);
  });

  double no_session_cpu = 0, session_cpu = 0, no_session_wakeups = 0, session_wakeups = 0;
  const double no_session = Share(helper->pid(), seconds, &no_session_cpu, &no_session_wakeups);

  plugin.Send(2, "connectDevice");
  plugin.WaitFor(2, "");
  const double session = Share(helper->pid(), seconds, &session_cpu, &session_wakeups);
  stop.store(true);
  ticker.join();
  const double ticker_share = ticker_cpu.load() / (2.0 * seconds);

  // Messages that arrived meanwhile (cameraSettingsChanged every ~2 s) are
  // read only now: they wait in the socket and cost the helper nothing more.
  plugin.Send(9, "shutdown");

  std::printf("Idle cost of the helper over %d s each (share of one core; goal < 1 %%)\n", seconds);
  std::printf("%-46s %10s %10s %12s\n", "", "CPU s", "% core", "wake-ups/s");
  std::printf("%-46s %10.3f %10.3f %12.1f\n", "connected, no session", no_session_cpu, 100 * no_session,
              no_session_wakeups);
  std::printf("%-46s %10.3f %10.3f %12.1f\n", "session, polling every 200 ms", session_cpu, 100 * session,
              session_wakeups);
  std::printf("%-46s %10.3f %10.3f %12.1f\n", "baseline: a thread sleeping in 200 ms steps", ticker_cpu.load(),
              100 * ticker_share, 5.0);
  std::printf("CPU time is counted in clock ticks of %.0f ms\n", 1000.0 / sysconf(_SC_CLK_TCK));

  nlohmann::json j;
  j["machine"] = bench::MachineJson();
  j["seconds"] = seconds;
  j["no_session"] = {{"cpu_s", no_session_cpu}, {"core_percent", 100 * no_session},
                     {"wakeups_per_s", no_session_wakeups}};
  j["session"] = {{"cpu_s", session_cpu}, {"core_percent", 100 * session}, {"wakeups_per_s", session_wakeups}};
  j["baseline_sleeper"] = {{"cpu_s", ticker_cpu.load()}, {"core_percent", 100 * ticker_share}};
  bench::EmitJson("idle", j);
  return 0;
}
