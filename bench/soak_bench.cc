// Soak: a long tethering session (default an hour) in which the camera
// takes many small pictures (default 5,000, evenly spaced, JPEGs of the
// natural size of a 160x120 image, about 6 KB), with the helper's resident
// memory, open descriptors and threads sampled from /proc all along. The
// plug-in side reads every message and removes every downloaded file.
//
// The figure is flatness: each quantity at the end of the warm-up (the
// first 5 minutes, or the first tenth of a shorter run) against its largest
// value after it and its value at the end. Same-run baseline: the warm-up
// value itself. Also shown: pictures announced against pictures made, and
// the "cameraSettingsChanged" events per second (about one every 2 s).
//
//   soak_bench [SECONDS [PICTURES [MODEL]]]   defaults 3600, 5000, q7
//       (MODEL rx70: standard retrieval); TZ_BENCH_QUICK=1: 60 s, 200.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

constexpr const char* kCameraId = "cam";

struct Sample {
  double t_s;
  long rss_kib;
  long fds;
  long threads;
  double cpu_s;
};

struct Flatness {
  long warm = 0, max_after = 0, end = 0;
};

template <typename Get>
Flatness Measure(const std::vector<Sample>& samples, double warm_s, Get get) {
  Flatness f;
  bool have_warm = false;
  for (const Sample& s : samples) {
    if (!have_warm) {
      f.warm = get(s);
      if (s.t_s >= warm_s) {
        have_warm = true;
        f.max_after = f.warm;
      }
      continue;
    }
    f.max_after = std::max(f.max_after, get(s));
  }
  if (!samples.empty()) f.end = get(samples.back());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::QuickMode();
  int seconds = quick ? 60 : 3600;
  int pictures = quick ? 200 : 5000;
  std::string model = "q7";
  if (argc > 1) seconds = std::max(10, std::atoi(argv[1]));
  if (argc > 2) pictures = std::max(1, std::min(10000, std::atoi(argv[2])));
  if (argc > 3) model = argv[3];
  const double warm_s = std::min(300.0, seconds / 10.0);
  const double sample_every_s = std::max(1.0, seconds / 180.0);
  const int interval_ms = std::max(1, seconds * 1000 / pictures);

  bench::World world;
  world.StartCamera(kCameraId, {"--model", model, "--width", "160", "--height", "120", "--max-pending", "10000"});
  plugin_client::ChildProcess* helper = world.Start(bench::HelperBinary());
  bench::Plugin plugin(&world, helper);
  plugin.StartSession();
  const pid_t pid = helper->pid();

  const auto start = bench::Clock::now();
  world.CameraControl(kCameraId, {{"cmd", "shutter"}, {"count", pictures}, {"interval_ms", interval_ms}});

  std::vector<Sample> samples;
  auto sample = [&] {
    samples.push_back({bench::MsSince(start) / 1000.0, bench::StatusKiB(pid, "VmRSS"),
                       bench::OpenDescriptors(pid), bench::StatusKiB(pid, "Threads"), bench::CpuSeconds(pid)});
  };
  sample();
  double next_sample_s = sample_every_s;
  int downloaded = 0, settings_events = 0, added = 0;
  long bytes = 0;
  // Runs for the whole duration, and then until every picture is in (at
  // most two more minutes).
  const double end_s = seconds, give_up_s = seconds + 120.0;
  for (;;) {
    const double now_s = bench::MsSince(start) / 1000.0;
    if (now_s >= next_sample_s) {
      sample();
      next_sample_s += sample_every_s;
      std::fprintf(stderr, "soak %6.0f s: %d/%d pictures, rss %ld KiB, fds %ld, threads %ld\n", now_s, downloaded,
                   pictures, samples.back().rss_kib, samples.back().fds, samples.back().threads);
    }
    if ((now_s >= end_s && downloaded >= pictures) || now_s >= give_up_s) break;
    if (!helper->Running()) bench::Fail("the helper ended during the soak\n" + world.Log());
    const int wait_ms = static_cast<int>(std::max(1.0, (next_sample_s - now_s) * 1000.0));
    plugin_client::Message m;
    std::string error;
    plugin_client::ReceiveStatus st = plugin.connection()->Receive(std::min(wait_ms, 500), &m, &error);
    if (st == plugin_client::ReceiveStatus::kTimeout) continue;
    if (st != plugin_client::ReceiveStatus::kMessage) bench::Fail("link: " + error + "\n" + world.Log());
    if (m.id != 0) continue;
    const std::string name = m.TypeName();
    if (name == "cameraSettingsChanged") {
      ++settings_events;
    } else if (name == "objectWasAdded") {
      ++added;
    } else if (name == "fileDownloadComplete") {
      const std::string path = bench::StringField(m.data.get(), "file_path");
      struct stat fst;
      if (stat(path.c_str(), &fst) != 0) bench::Fail("downloaded file " + path + " is missing\n" + world.Log());
      bytes += static_cast<long>(fst.st_size);
      ::unlink(path.c_str());
      ++downloaded;
    }
  }
  sample();
  const double wall_s = bench::MsSince(start) / 1000.0;
  const nlohmann::json made = world.CameraControl(kCameraId, {{"cmd", "status"}});
  plugin.Send(9, "shutdown");

  const Flatness rss = Measure(samples, warm_s, [](const Sample& s) { return s.rss_kib; });
  const Flatness fds = Measure(samples, warm_s, [](const Sample& s) { return s.fds; });
  const Flatness threads = Measure(samples, warm_s, [](const Sample& s) { return s.threads; });
  const double cpu_s = samples.back().cpu_s - samples.front().cpu_s;

  std::printf("Soak: %.0f s, %d pictures asked (one every %d ms, %s), samples every %.0f s, warm-up %.0f s\n",
              wall_s, pictures, interval_ms, model.c_str(), sample_every_s, warm_s);
  std::printf("pictures announced %d, downloaded %d (%.1f MiB), cameraSettingsChanged %d (%.2f/s), helper CPU %.1f s "
              "(%.2f %% of a core)\n",
              added, downloaded, bytes / 1048576.0, settings_events, settings_events / wall_s, cpu_s,
              100.0 * cpu_s / wall_s);
  std::printf("%-22s %12s %14s %12s %12s\n", "", "after warm-up", "max after it", "at the end", "growth");
  std::printf("%-22s %12ld %14ld %12ld %12ld\n", "resident memory KiB", rss.warm, rss.max_after, rss.end,
              rss.max_after - rss.warm);
  std::printf("%-22s %12ld %14ld %12ld %12ld\n", "open descriptors", fds.warm, fds.max_after, fds.end,
              fds.max_after - fds.warm);
  std::printf("%-22s %12ld %14ld %12ld %12ld\n", "threads", threads.warm, threads.max_after, threads.end,
              threads.max_after - threads.warm);

  nlohmann::json j;
  j["machine"] = bench::MachineJson();
  j["seconds"] = wall_s;
  j["model"] = model;
  j["pictures_asked"] = pictures;
  j["pictures_announced"] = added;
  j["pictures_downloaded"] = downloaded;
  j["camera_state"] = made.value("state", nlohmann::json());
  j["settings_events"] = settings_events;
  j["helper_cpu_s"] = cpu_s;
  j["warm_up_s"] = warm_s;
  j["rss_kib"] = {{"warm", rss.warm}, {"max_after", rss.max_after}, {"end", rss.end}};
  j["fds"] = {{"warm", fds.warm}, {"max_after", fds.max_after}, {"end", fds.end}};
  j["threads"] = {{"warm", threads.warm}, {"max_after", threads.max_after}, {"end", threads.end}};
  nlohmann::json series = nlohmann::json::array();
  for (const Sample& s : samples) series.push_back({s.t_s, s.rss_kib, s.fds, s.threads, s.cpu_s});
  j["samples_t_rss_fds_threads_cpu"] = series;
  bench::EmitJson("soak", j);
  return 0;
}
