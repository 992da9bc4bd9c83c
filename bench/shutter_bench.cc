// Shutter to file: from sending "doCapture" to receiving
// "fileDownloadComplete" for a 1 MiB picture (standard retrieval, RX70),
// over many shots. The helper learns of a new picture only from its status
// poll: every 200 ms on the timer, and every 20 ms for a short time after a
// press or release. The "excess over the poll floor" line is the time
// against the 200 ms timer alone.
//
// Each shot waits a random 0-199 ms first, so that shots do not lock onto
// the timer's phase. Baseline of the same run: the camera stand-in's own time
// to take the picture is not the helper's; the download of the same 1 MiB
// alone (objectWasAdded -> fileDownloadComplete) is shown next to it.
//
//   shutter_bench [SHOTS]       (default 50; TZ_BENCH_QUICK=1: 10)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

int main(int argc, char** argv) {
  int shots = bench::QuickMode() ? 10 : 50;
  if (argc > 1) shots = std::max(1, std::atoi(argv[1]));
  constexpr double kPollMs = 200.0;

  bench::World world;
  world.StartCamera("cam", {"--model", "rx70", "--size", "1M", "--max-pending", "1000"});
  plugin_client::ChildProcess* helper = world.Start(bench::HelperBinary());
  bench::Plugin plugin(&world, helper);
  plugin.StartSession();

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pause_ms(0, 199);
  std::vector<double> total_ms, announce_ms, download_ms;
  const double cpu_before = bench::CpuSeconds(helper->pid());
  const auto loop_start = bench::Clock::now();
  for (int i = 0; i < shots; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    const auto start = bench::Clock::now();
    plugin.Send(100 + i, "doCapture");
    plugin.WaitForEvent("objectWasAdded");
    const double added = bench::MsSince(start);
    plugin_client::Message done = plugin.WaitForEvent("fileDownloadComplete");
    const double total = bench::MsSince(start);
    total_ms.push_back(total);
    announce_ms.push_back(added);
    download_ms.push_back(total - added);
    const std::string path = bench::StringField(done.data.get(), "file_path");
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size != (1 << 20)) bench::Fail("picture " + path + " is wrong");
    ::unlink(path.c_str());
  }
  const double cpu_per_shot_ms = (bench::CpuSeconds(helper->pid()) - cpu_before) * 1000.0 / shots;
  const double loop_s = bench::MsSince(loop_start) / 1000.0;
  plugin.Send(9, "shutdown");

  const double med = bench::Median(total_ms), p99 = bench::Quantile(total_ms, 0.99);
  std::printf("Shutter to file, %d shots of 1 MiB (standard retrieval), poll period %.0f ms\n", shots, kPollMs);
  std::printf("%-40s %10s %10s\n", "", "median ms", "p99 ms");
  std::printf("%-40s %10.1f %10.1f\n", "doCapture -> fileDownloadComplete", med, p99);
  std::printf("%-40s %10.1f %10.1f\n", "excess over the 200 ms poll floor", med - kPollMs, p99 - kPollMs);
  std::printf("%-40s %10.1f %10.1f\n", "doCapture -> objectWasAdded", bench::Median(announce_ms),
              bench::Quantile(announce_ms, 0.99));
  std::printf("%-40s %10.1f %10.1f\n", "objectWasAdded -> fileDownloadComplete", bench::Median(download_ms),
              bench::Quantile(download_ms, 0.99));

  std::printf("helper CPU per shot %.2f ms (%.2f %% of a core over the %.1f s of shooting)\n", cpu_per_shot_ms,
              100.0 * cpu_per_shot_ms * shots / 1000.0 / loop_s, loop_s);

  nlohmann::json j;
  j["machine"] = bench::MachineJson();
  j["shots"] = shots;
  j["helper_cpu_ms_per_shot"] = cpu_per_shot_ms;
  j["poll_ms"] = kPollMs;
  j["total_ms"] = {{"median", med}, {"p99", p99}};
  j["excess_over_poll_ms"] = {{"median", med - kPollMs}, {"p99", p99 - kPollMs}};
  j["announce_ms"] = {{"median", bench::Median(announce_ms)}, {"p99", bench::Quantile(announce_ms, 0.99)}};
  j["download_ms"] = {{"median", bench::Median(download_ms)}, {"p99", bench::Quantile(download_ms, 0.99)}};
  bench::EmitJson("shutter", j);
  return 0;
}
