// Picture download: the camera stand-in takes a picture of an exact size
// and the real helper fetches it into its temporary directory, through the
// standard retrieval (RX70) and the extended transfer (Q-7, its default
// block size and 64 KiB blocks). Measured from "objectWasAdded" to
// "fileDownloadComplete" as the plug-in receives them; the baseline, taken
// around each shot in the same run (the mean of a copy right before and one
// right after), is a plain copy of the same number of bytes from a Unix
// socket into a file in the same temporary directory. Each run's times go
// to standard error.
//
// Also the helper's peak resident memory during each download (its peak is
// reset through /proc/<pid>/clear_refs before the shot), as a multiple of
// the file size, and the processor time the helper and the camera stand-in
// spent on it (to tell which side bounds the throughput).
//
//   download_bench                  sizes 1, 25, 200 MiB (TZ_BENCH_QUICK=1: 1, 16 MiB)
//   download_bench PROTOCOL MIB     one case: PROTOCOL 0 standard, 1 extended,
//                                   2 extended with 64 KiB blocks
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

struct Protocol {
  const char* name;
  std::vector<std::string> args;
};

// The baseline: one thread sends `size` bytes from memory into a Unix
// socket, this thread reads them in 256 KiB pieces and writes them to a new
// file in `dir`. Returns the seconds from the first send to the close.
double PlainCopySeconds(const std::string& dir, uint64_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) bench::Fail("socketpair");
  const std::string path = dir + "/plain_copy.bin";
  const size_t kChunk = 256 * 1024;
  // The source holds the whole file, as the camera does: the bytes come
  // from memory that is not in the cache, as the camera's do.
  std::vector<char> source(size);
  for (size_t i = 0; i < source.size(); i += 4096) source[i] = static_cast<char>(i >> 12);
  std::vector<char> buf(kChunk);
  const auto start = bench::Clock::now();
  std::thread sender([&] {
    uint64_t left = size;
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, source.size()));
      const char* p = source.data();
      while (n > 0) {
        ssize_t w = ::send(sv[0], p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
        left -= static_cast<uint64_t>(w);
      }
    }
    ::shutdown(sv[0], SHUT_WR);
  });
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) bench::Fail("open " + path);
  uint64_t got = 0;
  for (;;) {
    ssize_t r = ::recv(sv[1], buf.data(), buf.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
    const char* p = buf.data();
    size_t n = static_cast<size_t>(r);
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) bench::Fail("write " + path);
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  ::close(fd);
  const double seconds = bench::MsSince(start) / 1000.0;
  sender.join();
  ::close(sv[0]);
  ::close(sv[1]);
  ::unlink(path.c_str());
  if (got != size) bench::Fail("plain copy moved " + std::to_string(got) + " bytes");
  return seconds;
}

struct CaseResult {
  std::vector<double> helper_s, plain_s;
  double peak_over_size = 0;       // VmHWM during the download / file size
  double peak_growth_over_size = 0;  // (VmHWM - VmRSS before) / file size
  double peak_growth_mib = 0;        // VmHWM - VmRSS before, the largest
  double min_ratio = 0;              // the worst run's plain copy time / helper time
  double helper_cpu_s = 0, camera_cpu_s = 0;  // per download
};

CaseResult RunCase(const Protocol& protocol, uint64_t size, int shots) {
  bench::World world;
  std::vector<std::string> args = protocol.args;
  args.insert(args.end(), {"--size", std::to_string(size), "--max-pending", "64"});
  plugin_client::ChildProcess* camera = world.StartCamera("cam", args);
  plugin_client::ChildProcess* helper = world.Start(bench::HelperBinary());
  bench::Plugin plugin(&world, helper);
  plugin.StartSession();

  // Untimed warm-up first: on a virtual machine the first pass over memory
  // the guest has not used for a while (fresh page cache, socket buffers,
  // the camera stand-in's new picture) is several times slower, and the
  // first shots of a case, not the plain copies between them, would pay
  // for it: two shots, each followed by a plain copy.
  for (int warm = 0; warm < 2; ++warm) {
    plugin.Send(90 + warm, "doCapture");
    plugin_client::Message done = plugin.WaitForEvent("fileDownloadComplete", 300000);
    ::unlink(bench::StringField(done.data.get(), "file_path").c_str());
    PlainCopySeconds(world.tmp_dir(), size);
  }

  CaseResult r;
  double helper_cpu = 0, camera_cpu = 0;
  for (int shot = 0; shot < shots; ++shot) {
    // The baseline is the mean of a plain copy right before the shot and
    // one right after it, so that neither side is always the first to meet
    // what the load on the machine did in between.
    const double plain_before = PlainCopySeconds(world.tmp_dir(), size);
    const long rss_before = bench::StatusKiB(helper->pid(), "VmRSS");
    if (!bench::ResetPeak(helper->pid())) bench::Fail("cannot reset the helper's peak memory");
    plugin.Send(100 + shot, "doCapture");
    plugin.WaitForEvent("objectWasAdded");
    const auto start = bench::Clock::now();
    const double h0 = bench::CpuSeconds(helper->pid()), c0 = bench::CpuSeconds(camera->pid());
    plugin_client::Message done = plugin.WaitForEvent("fileDownloadComplete", 300000);
    const double seconds = bench::MsSince(start) / 1000.0;
    helper_cpu += bench::CpuSeconds(helper->pid()) - h0;
    camera_cpu += bench::CpuSeconds(camera->pid()) - c0;
    const long hwm = bench::StatusKiB(helper->pid(), "VmHWM");
    const std::string path = bench::StringField(done.data.get(), "file_path");
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != size) {
      bench::Fail("downloaded file " + path + " is missing or of the wrong size\n" + world.Log());
    }
    ::unlink(path.c_str());
    r.helper_s.push_back(seconds);
    r.peak_over_size = std::max(r.peak_over_size, hwm * 1024.0 / static_cast<double>(size));
    r.peak_growth_over_size =
        std::max(r.peak_growth_over_size, (hwm - rss_before) * 1024.0 / static_cast<double>(size));
    r.peak_growth_mib = std::max(r.peak_growth_mib, (hwm - rss_before) / 1024.0);
    r.plain_s.push_back((plain_before + PlainCopySeconds(world.tmp_dir(), size)) / 2);
    const double ratio = r.plain_s.back() / seconds;
    std::fprintf(stderr, "%s %llu MiB run %d: helper %.3f s, plain copy %.3f s, ratio %.2f\n", protocol.name,
                 static_cast<unsigned long long>(size >> 20), shot + 1, seconds, r.plain_s.back(), ratio);
    r.min_ratio = shot == 0 ? ratio : std::min(r.min_ratio, ratio);
  }
  r.helper_cpu_s = helper_cpu / shots;
  r.camera_cpu_s = camera_cpu / shots;
  plugin.Send(9, "shutdown");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::QuickMode();
  std::vector<uint64_t> sizes_mib = quick ? std::vector<uint64_t>{1, 16} : std::vector<uint64_t>{1, 25, 200};
  std::vector<Protocol> protocols = {
      {"standard (RX70)", {"--model", "rx70"}},
      {"extended (Q-7, default blocks)", {"--model", "q7"}},
      {"extended (Q-7, 64 KiB blocks)", {"--model", "q7", "--block-size", "64K"}},
  };

  if (argc == 3) {
    const int which = std::atoi(argv[1]);
    if (which < 0 || which >= static_cast<int>(protocols.size())) bench::Fail("protocol: 0, 1 or 2");
    protocols = {protocols[which]};
    sizes_mib = {std::strtoull(argv[2], nullptr, 10)};
  }

  nlohmann::json j;
  j["machine"] = bench::MachineJson();
  j["cases"] = nlohmann::json::array();
  std::printf("Picture download, objectWasAdded -> fileDownloadComplete, vs a plain socket-to-file copy\n");
  std::printf("%-32s %8s %5s %10s %10s %7s %9s %10s %10s %10s %9s %9s\n", "protocol", "MiB", "runs", "MB/s",
              "plain MB/s", "ratio", "min ratio", "peak/size", "growth/sz", "growth MiB", "helperCPU", "cameraCPU");
  for (const Protocol& protocol : protocols) {
    for (uint64_t mib : sizes_mib) {
      const uint64_t size = mib << 20;
      const int shots = mib <= 1 ? 9 : mib <= 32 ? 3 : 2;
      CaseResult r = RunCase(protocol, size, quick ? std::min(shots, 3) : shots);
      const double hs = bench::Median(r.helper_s), ps = bench::Median(r.plain_s);
      const double mbps = size / kMiB / hs, plain_mbps = size / kMiB / ps;
      std::printf("%-32s %8llu %5zu %10.1f %10.1f %7.2f %9.2f %10.2f %10.2f %10.1f %8.3fs %8.3fs\n", protocol.name,
                  static_cast<unsigned long long>(mib), r.helper_s.size(), mbps, plain_mbps, mbps / plain_mbps,
                  r.min_ratio, r.peak_over_size, r.peak_growth_over_size, r.peak_growth_mib, r.helper_cpu_s,
                  r.camera_cpu_s);
      std::fflush(stdout);
      j["cases"].push_back({{"protocol", protocol.name},
                            {"size_mib", mib},
                            {"runs", r.helper_s.size()},
                            {"helper_mib_per_s", mbps},
                            {"plain_copy_mib_per_s", plain_mbps},
                            {"ratio", mbps / plain_mbps},
                            {"min_ratio", r.min_ratio},
                            {"peak_growth_mib", r.peak_growth_mib},
                            {"peak_rss_over_size", r.peak_over_size},
                            {"peak_growth_over_size", r.peak_growth_over_size},
                            {"helper_cpu_s", r.helper_cpu_s},
                            {"camera_cpu_s", r.camera_cpu_s}});
    }
  }
  std::printf("MB/s are MiB/s; min ratio = the worst run; peak/size = helper VmHWM / file size; growth = VmHWM - VmRSS "
              "before (/sz: over the size)\n");
  bench::EmitJson("download", j);
  return 0;
}
