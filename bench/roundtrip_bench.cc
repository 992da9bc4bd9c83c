// Request round trip: "getDeviceInfo" sent to the real helper over its two
// sockets and answered, timed one request at a time, next to a plain echo
// of frames of the same sizes over a Unix socket pair between two threads.
// Reports the median and the 99th percentile of both and their ratio.
//
//   roundtrip_bench [REQUESTS]     (default 2000; TZ_BENCH_QUICK=1: 200)
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "lua_table/message_codec.h"

namespace {

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string Framed(const std::string& payload) {
  std::string f(4, '\0');
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return f + payload;
}

// Reads one framed message (4-byte little-endian length, then the bytes).
bool ReadFrame(int fd, std::string* payload) {
  unsigned char len[4];
  if (!ReadAll(fd, reinterpret_cast<char*>(len), 4)) return false;
  uint32_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<uint32_t>(len[3]) << 24);
  payload->resize(n);
  return ReadAll(fd, &(*payload)[0], n);
}

// The echo baseline: a peer thread answers each frame with a frame of
// `reply_size` bytes, as the helper answers a request with its response.
std::vector<double> EchoRoundTrips(int count, const std::string& request, size_t reply_size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) bench::Fail("socketpair");
  const std::string reply = Framed(std::string(reply_size, 'r'));
  std::thread peer([&] {
    std::string in;
    while (ReadFrame(sv[1], &in)) {
      if (!WriteAll(sv[1], reply.data(), reply.size())) break;
    }
  });
  const std::string framed = Framed(request);
  std::vector<double> times;
  std::string in;
  for (int i = 0; i < count; ++i) {
    auto start = bench::Clock::now();
    if (!WriteAll(sv[0], framed.data(), framed.size()) || !ReadFrame(sv[0], &in)) bench::Fail("echo");
    times.push_back(bench::MsSince(start) * 1000.0);
  }
  ::shutdown(sv[0], SHUT_RDWR);
  peer.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  int count = bench::QuickMode() ? 200 : 2000;
  if (argc > 1) count = std::max(1, std::atoi(argv[1]));
  const int warmup = std::min(100, count / 10 + 1);

  bench::World world;
  plugin_client::ChildProcess* helper = world.Start(bench::HelperBinary());
  bench::Plugin plugin(&world, helper);
  plugin_client::PluginConnection* c = plugin.connection();

  // Requests are encoded beforehand: the figure is the link's, not the
  // plug-in's encoder's.
  std::vector<std::string> requests;
  for (int i = 0; i < warmup + count; ++i) requests.push_back(lua_table::EncodeMessage(i + 1, "getDeviceInfo", nullptr));

  std::vector<double> helper_us;
  size_t reply_size = 0;
  std::string payload, error;
  for (int i = 0; i < warmup + count; ++i) {
    auto start = bench::Clock::now();
    if (!c->SendFrame(requests[i], &error)) bench::Fail("send: " + error);
    if (c->ReceiveFrame(30000, &payload, &error) != plugin_client::ReceiveStatus::kMessage) {
      bench::Fail("no answer to getDeviceInfo: " + error + "\n" + world.Log());
    }
    double us = bench::MsSince(start) * 1000.0;
    reply_size = payload.size();
    if (i >= warmup) helper_us.push_back(us);
  }

  std::vector<double> echo_us = EchoRoundTrips(warmup + count, requests[0], reply_size);
  echo_us.erase(echo_us.begin(), echo_us.begin() + warmup);

  const double hm = bench::Median(helper_us), hp = bench::Quantile(helper_us, 0.99);
  const double em = bench::Median(echo_us), ep = bench::Quantile(echo_us, 0.99);
  std::printf("Request round trip, %d requests (after %d warm-up), request %zu bytes, answer %zu bytes\n", count,
              warmup, requests[0].size(), reply_size);
  std::printf("%-34s %12s %12s\n", "", "median us", "p99 us");
  std::printf("%-34s %12.1f %12.1f\n", "getDeviceInfo via helper", hm, hp);
  std::printf("%-34s %12.1f %12.1f\n", "echo over socketpair (baseline)", em, ep);
  std::printf("%-34s %12.2f %12.2f\n", "ratio helper / echo", hm / em, hp / ep);
  size_t slow = 0;
  for (double us : helper_us) slow += us > 1000.0;
  std::printf("helper p90 %.1f us, p95 %.1f us, p98 %.1f us; %zu of %d above 1 ms\n", bench::Quantile(helper_us, 0.9),
              bench::Quantile(helper_us, 0.95), bench::Quantile(helper_us, 0.98), slow, count);

  nlohmann::json j;
  j["machine"] = bench::MachineJson();
  j["requests"] = count;
  j["helper_us"] = {{"median", hm}, {"p99", hp}};
  j["echo_us"] = {{"median", em}, {"p99", ep}};
  j["helper_above_1ms"] = slow;
  j["ratio"] = {{"median", hm / em}, {"p99", hp / ep}};
  bench::EmitJson("roundtrip", j);
  return 0;
}
