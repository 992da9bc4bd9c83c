// pipe_roundtrip_bench: the plug-in link's round trip on Windows (under
// Wine on the build machine), next to a plain named-pipe echo in the same
// run, so that the helper's own share can be told from the pipes' cost.
//
//   helper: tether_zelvan.exe started as a child, one getDeviceInfo request
//           at a time over its real pipes, each answer awaited;
//   echo:   the same client against an echo server on a thread of this
//           process, built on the helper's own pipe layer
//           (platform::NewNamedPipeServer) with other pipe names: read one
//           message, write it back.
// Both use the plug-in stand-in's client (PluginConnection). Rounds
// alternate helper and echo batches; the figures are the medians and 99th
// percentiles over all requests of each kind.
//
//   pipe_roundtrip_bench.exe [requests per batch, default 2000] [rounds, default 3]
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe_server.h"
#include "platform/sync.h"
#include "platform/windows/pipe_server_windows.h"
#include "tools/plugin_client/child_process.h"
#include "tools/plugin_client/plugin_connection.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "pipe_roundtrip_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Le32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
  return s;
}

// getDeviceInfo with identifier `id` and nil data.
std::string Request(int32_t id) {
  const std::string type = "getDeviceInfo";
  return Le32(id) + Le32(3) + Le32(static_cast<int32_t>(type.size() + 1)) + type + std::string(1, '\0') +
         Le32(1);
}

// Sends `n` requests one at a time; appends each round trip in microseconds.
void RunBatch(plugin_client::PluginConnection* c, int n, std::vector<double>* micros) {
  std::string error, payload;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    if (!c->SendFrame(Request(i + 1), &error)) Fail(error);
    if (c->ReceiveFrame(30000, &payload, &error) != plugin_client::ReceiveStatus::kMessage) {
      Fail("no answer: " + error);
    }
    micros->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The echo server: the helper's pipe layer, no decoding.
void Echo(platform::PipeServer* server, std::atomic<bool>* ready) {
  if (!server->Create()) Fail("echo: cannot create its pipes");
  ready->store(true);
  if (!server->WaitForConnection()) Fail("echo: no connection");
  std::vector<char> buffer(platform::kMaxPipeMessageBytes);
  for (;;) {
    if (platform::WaitForAny({server->input_ready()}, -1) != 0) return;
    size_t n = 0;
    switch (server->ReadMessage(buffer.data(), buffer.size(), &n)) {
      case platform::PipeServer::ReadStatus::kMessage:
        server->WriteMessage(buffer.data(), n);
        break;
      case platform::PipeServer::ReadStatus::kBroken:
        server->Close();
        return;
      default:
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int per_batch = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (per_batch <= 0 || rounds <= 0) Fail("usage: pipe_roundtrip_bench [requests] [rounds]");

  std::string error;
  plugin_client::ChildProcess::Options options;
  options.path = TZ_HELPER_BINARY;
  auto helper = plugin_client::ChildProcess::Start(options, &error);
  if (helper == nullptr) Fail(error);
  auto to_helper = plugin_client::PluginConnection::Connect(
      "\\\\.\\pipe", 30000, [&] { return helper->Running(); }, &error);
  if (to_helper == nullptr) Fail(error);

  // The echo's pipes: the same leaf names in a directory of their own.
  const std::string echo_dir = "\\\\.\\pipe\\tz_bench_echo_" + std::to_string(::GetCurrentProcessId());
  const std::wstring wdir(echo_dir.begin(), echo_dir.end());
  auto server = platform::NewNamedPipeServer(wdir + L"\\tether_zelvan-plugin-input",
                                             wdir + L"\\tether_zelvan-plugin-output",
                                             L"Local\\tz_bench_echo_" + std::to_wstring(::GetCurrentProcessId()));
  std::atomic<bool> ready{false};
  std::thread echo(Echo, server.get(), &ready);
  while (!ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto to_echo = plugin_client::PluginConnection::Connect(echo_dir, 30000, nullptr, &error);
  if (to_echo == nullptr) Fail(error);

  std::vector<double> helper_us, echo_us, warm;
  RunBatch(to_helper.get(), 100, &warm);
  RunBatch(to_echo.get(), 100, &warm);
  for (int r = 0; r < rounds; ++r) {
    RunBatch(to_helper.get(), per_batch, &helper_us);
    RunBatch(to_echo.get(), per_batch, &echo_us);
  }
  std::printf("requests per kind: %zu (%d rounds of %d)\n", helper_us.size(), rounds, per_batch);
  std::printf("helper round trip: median %.1f us, p99 %.1f us\n", Percentile(helper_us, 0.5),
              Percentile(helper_us, 0.99));
  std::printf("echo round trip:   median %.1f us, p99 %.1f us\n", Percentile(echo_us, 0.5),
              Percentile(echo_us, 0.99));
  std::printf("helper minus echo (medians): %.1f us\n", Percentile(helper_us, 0.5) - Percentile(echo_us, 0.5));

  to_echo.reset();  // the echo sees its input broken and ends
  echo.join();
  to_helper->Send(9999, "shutdown", nullptr, &error);
  plugin_client::ExitStatus status;
  helper->WaitForExit(30000, &status);
  return 0;
}
