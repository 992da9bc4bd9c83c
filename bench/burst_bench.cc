// Many pictures at once, both retrieval protocols (standard: RX70,
// extended: Q-7):
//
// - Drain: the camera's own button takes 40 pictures of 6 KB at once, in a
//   tethering session; the figure is the time from the moment the camera
//   holds all 40 (its "wait" reply) to the plug-in's 40th
//   "fileDownloadComplete", as pictures per second.
// - Burst: the camera shoots 300 pictures at 10 frames per second (one every
//   100 ms, the button with a spacing); the figure is the time from the
//   camera's last shot (the moment it holds the 300th file) to the plug-in's
//   300th "fileDownloadComplete". The largest delay of any picture behind
//   its shot (nominal shot time: i x 100 ms after the first) is shown too.
//
// Same-run baselines: the camera stand-in's own time to make the pictures
// (the drain cannot end before the pictures exist), and the 200 ms poll
// period, which bounds a helper that takes one picture per poll (40 take
// 8 s; a burst faster than 5 frames/s is never caught up).
//
//   burst_bench [ROUNDS [SHOTS [BURST_SIZE]]]   drain rounds per protocol
//       (default 3), burst shots (default 300), burst picture size (default
//       1M; the camera's size syntax); TZ_BENCH_QUICK=1: 1 round, 50 shots.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

constexpr int kDrainPictures = 40;
constexpr uint32_t kBurstIntervalMs = 100;
constexpr const char* kCameraId = "cam";

struct Protocol {
  const char* name;
  const char* model;
};

// Waits for the next "fileDownloadComplete", checks that its file exists
// and removes it. Returns the file's size.
long TakeDownloadedFile(bench::Plugin* plugin, bench::World* world, int timeout_ms) {
  plugin_client::Message done = plugin->WaitForEvent("fileDownloadComplete", timeout_ms);
  const std::string path = bench::StringField(done.data.get(), "file_path");
  struct stat st;
  if (stat(path.c_str(), &st) != 0) bench::Fail("downloaded file " + path + " is missing\n" + world->Log());
  ::unlink(path.c_str());
  return static_cast<long>(st.st_size);
}

struct DrainResult {
  std::vector<double> made_ms;     // button -> the camera holds all 40
  std::vector<double> emptied_ms;  // all 40 held -> 40th file announced
};

DrainResult RunDrain(const Protocol& protocol, int rounds) {
  bench::World world;
  world.StartCamera(kCameraId, {"--model", protocol.model, "--width", "120", "--height", "90", "--size", "6K",
                                "--max-pending", "1000"});
  plugin_client::ChildProcess* helper = world.Start(bench::HelperBinary());
  bench::Plugin plugin(&world, helper);
  plugin.StartSession();

  DrainResult r;
  int made_so_far = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto press = bench::Clock::now();
    world.CameraControl(kCameraId, {{"cmd", "shutter"}, {"count", kDrainPictures}});
    made_so_far += kDrainPictures;
    world.CameraControl(kCameraId, {{"cmd", "wait"}, {"files", made_so_far}, {"timeout_ms", 60000}}, 70000);
    const auto all_held = bench::Clock::now();
    r.made_ms.push_back(std::chrono::duration<double, std::milli>(all_held - press).count());
    for (int i = 0; i < kDrainPictures; ++i) TakeDownloadedFile(&plugin, &world, 120000);
    r.emptied_ms.push_back(bench::MsSince(all_held));
  }
  plugin.Send(9, "shutdown");
  return r;
}

struct BurstResult {
  double last_shot_ms = 0;       // from the first shot
  double last_file_ms = 0;       // from the first shot
  double worst_delay_ms = 0;     // the largest file time - nominal shot time
  double settings_per_s = 0;     // cameraSettingsChanged events per second meanwhile
};

BurstResult RunBurst(const Protocol& protocol, int shots, const std::string& size) {
  bench::World world;
  world.StartCamera(kCameraId, {"--model", protocol.model, "--size", size, "--max-pending", "10000"});
  plugin_client::ChildProcess* helper = world.Start(bench::HelperBinary());
  bench::Plugin plugin(&world, helper);
  plugin.StartSession();

  BurstResult r;
  const int settings_before = plugin.EventsSeen("cameraSettingsChanged");
  const auto start = bench::Clock::now();
  world.CameraControl(kCameraId, {{"cmd", "shutter"}, {"count", shots}, {"interval_ms", kBurstIntervalMs}});
  // The camera's "wait" answers when it holds the last file: the end of
  // the burst, on the same clock as the files.
  std::atomic<double> last_shot_ms{-1};
  std::thread waiter([&] {
    world.CameraControl(kCameraId, {{"cmd", "wait"}, {"files", shots}, {"timeout_ms", 600000}}, 610000);
    last_shot_ms.store(bench::MsSince(start));
  });
  for (int i = 0; i < shots; ++i) {
    TakeDownloadedFile(&plugin, &world, 600000);
    const double at = bench::MsSince(start);
    r.last_file_ms = at;
    r.worst_delay_ms = std::max(r.worst_delay_ms, at - static_cast<double>(i) * kBurstIntervalMs);
  }
  waiter.join();
  r.last_shot_ms = last_shot_ms.load();
  r.settings_per_s = (plugin.EventsSeen("cameraSettingsChanged") - settings_before) / (r.last_file_ms / 1000.0);
  plugin.Send(9, "shutdown");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::QuickMode();
  int rounds = quick ? 1 : 3;
  int shots = quick ? 50 : 300;
  std::string burst_size = "1M";
  if (argc > 1) rounds = std::max(1, std::atoi(argv[1]));
  if (argc > 2) shots = std::max(1, std::atoi(argv[2]));
  if (argc > 3) burst_size = argv[3];
  const std::vector<Protocol> protocols = {{"standard (RX70)", "rx70"}, {"extended (Q-7)", "q7"}};

  nlohmann::json j;
  j["machine"] = bench::MachineJson();
  j["drain"] = nlohmann::json::array();
  j["burst"] = nlohmann::json::array();

  std::printf("Drain: %d pictures of 6 KB waiting in the camera, %d rounds (goal: under 2 s, 20/s or more)\n",
              kDrainPictures, rounds);
  std::printf("%-20s %12s %14s %12s %14s %16s\n", "protocol", "made ms", "emptied ms", "pictures/s",
              "worst round ms", "1 per poll: ms");
  for (const Protocol& p : protocols) {
    DrainResult r = RunDrain(p, rounds);
    const double med = bench::Median(r.emptied_ms);
    const double worst = bench::Quantile(r.emptied_ms, 1.0);
    std::printf("%-20s %12.1f %14.1f %12.1f %14.1f %16.0f\n", p.name, bench::Median(r.made_ms), med,
                kDrainPictures / (med / 1000.0), worst, kDrainPictures * 200.0);
    std::fflush(stdout);
    j["drain"].push_back({{"protocol", p.name},
                          {"pictures", kDrainPictures},
                          {"made_ms", r.made_ms},
                          {"emptied_ms", r.emptied_ms},
                          {"median_emptied_ms", med},
                          {"pictures_per_s", kDrainPictures / (med / 1000.0)}});
  }

  std::printf("\nBurst: %d shots of %s at %u ms (goal: last file within 1 s of the last shot)\n", shots,
              burst_size.c_str(), kBurstIntervalMs);
  std::printf("%-20s %14s %14s %16s %16s %12s\n", "protocol", "last shot ms", "last file ms", "last file lag ms",
              "worst delay ms", "settings/s");
  for (const Protocol& p : protocols) {
    BurstResult r = RunBurst(p, shots, burst_size);
    std::printf("%-20s %14.1f %14.1f %16.1f %16.1f %12.2f\n", p.name, r.last_shot_ms, r.last_file_ms,
                r.last_file_ms - r.last_shot_ms, r.worst_delay_ms, r.settings_per_s);
    std::fflush(stdout);
    j["burst"].push_back({{"protocol", p.name},
                          {"shots", shots},
                          {"size", burst_size},
                          {"interval_ms", kBurstIntervalMs},
                          {"last_shot_ms", r.last_shot_ms},
                          {"last_file_ms", r.last_file_ms},
                          {"last_file_lag_ms", r.last_file_ms - r.last_shot_ms},
                          {"worst_delay_ms", r.worst_delay_ms},
                          {"settings_events_per_s", r.settings_per_s}});
  }
  std::printf("made = the camera's own time to hold all the pictures (same run); lag = last file - last shot;\n"
              "settings/s = cameraSettingsChanged events per second during the burst (one per 2 s: 0.5)\n");
  bench::EmitJson("burst", j);
  return 0;
}
