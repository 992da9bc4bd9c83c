// wpd_download_bench: picture download by the Windows helper through its
// portable-device path, next to a plain TCP-to-file copy of the same bytes
// in the same run. Meant to run under Wine with the portable-device
// stand-in registered in the prefix, so that the helper's WPD commands
// reach a camera stand-in over TCP (scripts/bench-windows.sh sets that up).
//
//   download:  tether_zelvan.exe is started as a child with its %TEMP% in
//              TMPDIR; after listDevices and connectDevice, each shot is a
//              doCapture, timed from objectWasAdded to fileDownloadComplete
//              as the plug-in receives them. Right after each shot, under
//              the same load, the baseline: connect to 127.0.0.1:COPY_PORT
//              (a server that sends the picture the camera just made),
//              read 256 KiB at a time and write it to a new file in
//              TMPDIR, timed from the connect to the file's close. The
//              first shot warms both up and is not counted. (The
//              helper's processor time is not shown: Wine's
//              GetProcessTimes reports 0 for another process.)
//   handles:   the same session, PICTURES doCapture requests one after the
//              other, every file removed once announced; every EVERY
//              pictures the helper's handle count (its entries in the
//              system's handle table), thread count and working set are
//              sampled.
//   drain:     the same session; per round the program creates the file
//              READY.<round> in TMPDIR and waits for GO.<round>, which the
//              script creates once the camera holds its PICTURES new
//              pictures (its button pressed, its "wait" answered); the
//              figure is the time from seeing GO to the PICTURES-th
//              fileDownloadComplete, as burst_bench takes it on Linux.
//
//   wpd_download_bench.exe download HELPER TMPDIR COPY_PORT SHOTS
//   wpd_download_bench.exe handles  HELPER TMPDIR PICTURES [EVERY]
//   wpd_download_bench.exe drain    HELPER TMPDIR PICTURES ROUNDS
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/windows/drain_round.h"
#include "lua_table/ag_lua_te.h"
#include "tools/plugin_client/child_process.h"
#include "tools/plugin_client/plugin_connection.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "wpd_download_bench: %s\n", what.c_str());
  std::fflush(stdout);
  std::exit(1);
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A string field of a table value; empty when missing.
std::string StringField(const AgLuaTE* table, const char* key) {
  if (table == nullptr || table->GetType() != kLuaTable) return std::string();
  const AgLuaTE* v = static_cast<const AgLuaTETable*>(table)->ElementForKey(key);
  if (v == nullptr || v->GetType() != kLuaString) return std::string();
  return static_cast<std::string>(*v);
}

// The helper started as a child and the plug-in's connection to it.
class Session {
 public:
  Session(const std::string& helper_path, const std::string& tmp_dir) {
    std::string error;
    plugin_client::ChildProcess::Options options;
    options.path = helper_path;
    options.env["TMP"] = tmp_dir;
    options.env["TEMP"] = tmp_dir;
    options.stdout_path = tmp_dir + "\\helper-output.txt";
    options.stderr_path = options.stdout_path;
    helper_ = plugin_client::ChildProcess::Start(options, &error);
    if (helper_ == nullptr) Fail("cannot start the helper: " + error);
    plugin_client::ChildProcess* child = helper_.get();
    conn_ = plugin_client::PluginConnection::Connect("\\\\.\\pipe", 30000, [child] { return child->Running(); },
                                                      &error);
    if (conn_ == nullptr) Fail("cannot connect to the helper: " + error);
    Send(1, "listDevices");
    plugin_client::Message list = WaitFor(1, "");
    if (list.bytes.find("device_id") == std::string::npos) {
      Fail("the helper lists no camera: is the portable-device stand-in registered and its devices file set?");
    }
    Send(2, "connectDevice");
    WaitFor(2, "");
  }

  ~Session() {
    std::string error;
    conn_->Send(9999, "shutdown", nullptr, &error);
    plugin_client::ExitStatus status;
    if (!helper_->WaitForExit(30000, &status)) helper_->Kill(9);
  }

  int64_t helper_pid() const { return helper_->pid(); }

  void Send(int32_t id, const std::string& type) {
    std::string error;
    if (!conn_->Send(id, type, nullptr, &error)) Fail("send " + type + ": " + error);
  }

  // Receives until the response `id`, or with id 0 the event `name`.
  plugin_client::Message WaitFor(int32_t id, const std::string& name, int timeout_ms = 120000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      plugin_client::Message m;
      std::string error;
      const plugin_client::ReceiveStatus s = conn_->Receive(static_cast<int>(std::max<int64_t>(left, 0)), &m, &error);
      if (s != plugin_client::ReceiveStatus::kMessage) {
        Fail("waiting for " + (id != 0 ? "response " + std::to_string(id) : name) + ": " +
             (s == plugin_client::ReceiveStatus::kTimeout ? std::string("time-out") : error));
      }
      if (m.id == id && (id != 0 || m.TypeName() == name)) return m;
    }
  }

 private:
  std::unique_ptr<plugin_client::ChildProcess> helper_;
  std::unique_ptr<plugin_client::PluginConnection> conn_;
};

uint64_t FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) Fail("no file " + path);
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The baseline: everything the server on 127.0.0.1:`port` sends, read
// 256 KiB at a time into a new file in `dir`. Returns the seconds from the
// connect to the file's close; *bytes is the number copied.
double PlainCopySeconds(const std::string& dir, int port, uint64_t* bytes) {
  const std::string path = dir + "\\plain_copy.bin";
  std::vector<char> buf(256 * 1024);
  *bytes = 0;
  const auto start = Clock::now();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) Fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Fail("cannot connect to the copy server on port " + std::to_string(port));
  }
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) Fail("cannot create " + path);
  for (;;) {
    const int n = ::recv(s, buf.data(), static_cast<int>(buf.size()), 0);
    if (n < 0) Fail("recv failed: " + std::to_string(::WSAGetLastError()));
    if (n == 0) break;
    DWORD written = 0;
    if (!::WriteFile(file, buf.data(), static_cast<DWORD>(n), &written, nullptr) ||
        written != static_cast<DWORD>(n)) {
      Fail("cannot write " + path);
    }
    *bytes += static_cast<uint64_t>(n);
  }
  ::CloseHandle(file);
  const double seconds = SecondsSince(start);
  ::closesocket(s);
  ::DeleteFileA(path.c_str());
  return seconds;
}

int Download(const std::string& helper, const std::string& tmp_dir, int port, int shots) {
  Session session(helper, tmp_dir);
  std::vector<double> helper_s, copy_s, ratios;
  uint64_t size = 0;
  std::printf("%-6s %12s %12s %10s %10s %8s\n", "shot", "bytes", "helper ms", "copy ms", "helper MB/s", "ratio");
  for (int shot = 0; shot <= shots; ++shot) {
    session.Send(100 + shot, "doCapture");
    session.WaitFor(0, "objectWasAdded");
    const auto start = Clock::now();
    plugin_client::Message done = session.WaitFor(0, "fileDownloadComplete", 600000);
    const double seconds = SecondsSince(start);
    const std::string path = StringField(done.data.get(), "file_path");
    size = FileSize(path);
    ::DeleteFileA(path.c_str());
    uint64_t copied = 0;
    const double plain = PlainCopySeconds(tmp_dir, port, &copied);
    if (copied != size) {
      Fail("the copy server sent " + std::to_string(copied) + " bytes, the helper saved " + std::to_string(size));
    }
    std::printf("%-6s %12llu %12.1f %10.1f %10.1f %8.2f\n", shot == 0 ? "warm" : std::to_string(shot).c_str(),
                static_cast<unsigned long long>(size), seconds * 1000, plain * 1000, size / kMiB / seconds,
                plain / seconds);
    std::fflush(stdout);
    if (shot == 0) continue;
    helper_s.push_back(seconds);
    copy_s.push_back(plain);
    ratios.push_back(plain / seconds);
  }
  const double h = Median(helper_s), c = Median(copy_s);
  std::printf("median of %d: helper %.1f ms (%.1f MB/s), plain copy %.1f ms (%.1f MB/s), ratio %.2f "
              "(median of the shots' ratios %.2f, worst %.2f)\n",
              shots, h * 1000, size / kMiB / h, c * 1000, size / kMiB / c, c / h, Median(ratios),
              *std::min_element(ratios.begin(), ratios.end()));
  return 0;
}

struct Sample {
  int picture = 0;
  uint64_t handles = 0;
  DWORD threads = 0;
  SIZE_T working_set_kib = 0;
};

// One entry of the system's handle table (SystemHandleInformation).
struct SystemHandleEntry {
  ULONG owner_pid;
  UCHAR object_type;
  UCHAR flags;
  USHORT value;
  PVOID object;
  ULONG access;
};
struct SystemHandleTable {
  ULONG count;
  SystemHandleEntry entries[1];
};
using NtQuerySystemInformationFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// The handles `pid` holds, counted in the system's handle table.
// GetProcessHandleCount is not used: Wine answers 0 for every process.
uint64_t HandleCount(DWORD pid) {
  static const auto query = reinterpret_cast<NtQuerySystemInformationFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) Fail("no NtQuerySystemInformation");
  constexpr ULONG kSystemHandleInformation = 16;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ULONG needed = 0;
    const LONG status = query(kSystemHandleInformation, buf.data(), static_cast<ULONG>(buf.size()), &needed);
    if (status == kInfoLengthMismatch) {
      buf.resize(std::max<size_t>(buf.size() * 2, needed + 4096));
      continue;
    }
    if (status < 0) Fail("NtQuerySystemInformation failed");
    break;
  }
  const auto* table = reinterpret_cast<const SystemHandleTable*>(buf.data());
  uint64_t n = 0;
  for (ULONG i = 0; i < table->count; ++i) {
    if (table->entries[i].owner_pid == pid) ++n;
  }
  return n;
}

DWORD ThreadCount(DWORD pid) {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  DWORD threads = 0;
  for (BOOL ok = ::Process32FirstW(snap, &entry); ok; ok = ::Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == pid) threads = entry.cntThreads;
  }
  ::CloseHandle(snap);
  return threads;
}

Sample Take(HANDLE process, DWORD pid, int picture) {
  Sample s;
  s.picture = picture;
  s.handles = HandleCount(pid);
  s.threads = ThreadCount(pid);
  PROCESS_MEMORY_COUNTERS mem{};
  if (::GetProcessMemoryInfo(process, &mem, sizeof mem)) s.working_set_kib = mem.WorkingSetSize / 1024;
  std::printf("%8d %8llu %8lu %12llu\n", s.picture, static_cast<unsigned long long>(s.handles),
              static_cast<unsigned long>(s.threads), static_cast<unsigned long long>(s.working_set_kib));
  std::fflush(stdout);
  return s;
}

int Handles(const std::string& helper, const std::string& tmp_dir, int pictures, int every) {
  Session session(helper, tmp_dir);
  const DWORD pid = static_cast<DWORD>(session.helper_pid());
  HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (process == nullptr) Fail("cannot open the helper's process");
  std::printf("%8s %8s %8s %12s\n", "picture", "handles", "threads", "working KiB");
  std::vector<Sample> samples{Take(process, pid, 0)};
  const auto start = Clock::now();
  for (int i = 1; i <= pictures; ++i) {
    session.Send(100 + i, "doCapture");
    plugin_client::Message done = session.WaitFor(0, "fileDownloadComplete", 120000);
    ::DeleteFileA(StringField(done.data.get(), "file_path").c_str());
    if (i % every == 0 || i == pictures) samples.push_back(Take(process, pid, i));
  }
  const double seconds = SecondsSince(start);
  // After the warm-up (the first tenth of the pictures) against the largest
  // value after it and the last.
  const int warm = std::max(1, pictures / 10);
  const Sample* after = nullptr;
  uint64_t max_handles = 0;
  DWORD max_threads = 0;
  SIZE_T max_ws = 0;
  for (const Sample& s : samples) {
    if (s.picture < warm) continue;
    if (after == nullptr) after = &s;
    max_handles = std::max(max_handles, s.handles);
    max_threads = std::max(max_threads, s.threads);
    max_ws = std::max(max_ws, s.working_set_kib);
  }
  const Sample& last = samples.back();
  std::printf("%d pictures in %.1f s; after the first %d -> largest after -> end:\n", pictures, seconds, warm);
  std::printf("  handles %llu -> %llu -> %llu; threads %lu -> %lu -> %lu; working set KiB %llu -> %llu -> %llu\n",
              static_cast<unsigned long long>(after->handles), static_cast<unsigned long long>(max_handles),
              static_cast<unsigned long long>(last.handles), static_cast<unsigned long>(after->threads),
              static_cast<unsigned long>(max_threads), static_cast<unsigned long>(last.threads),
              static_cast<unsigned long long>(after->working_set_kib), static_cast<unsigned long long>(max_ws),
              static_cast<unsigned long long>(last.working_set_kib));
  ::CloseHandle(process);
  return 0;
}

int Drain(const std::string& helper, const std::string& tmp_dir, int pictures, int rounds) {
  Session session(helper, tmp_dir);
  std::vector<double> emptied_ms;
  for (int round = 1; round <= rounds; ++round) {
    const std::string refused = bench::AwaitDrainRound(tmp_dir, round);
    if (!refused.empty()) Fail(refused);
    const auto start = Clock::now();
    for (int i = 0; i < pictures; ++i) {
      plugin_client::Message done = session.WaitFor(0, "fileDownloadComplete", 120000);
      ::DeleteFileA(StringField(done.data.get(), "file_path").c_str());
    }
    emptied_ms.push_back(SecondsSince(start) * 1000);
    std::printf("round %d: %d waiting pictures emptied in %.0f ms\n", round, pictures, emptied_ms.back());
    std::fflush(stdout);
  }
  std::printf("median of %d rounds: %d waiting pictures emptied in %.0f ms (%.0f pictures/s)\n", rounds, pictures,
              Median(emptied_ms), pictures / (Median(emptied_ms) / 1000));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage =
      "usage: wpd_download_bench download HELPER TMPDIR COPY_PORT SHOTS\n"
      "       wpd_download_bench handles HELPER TMPDIR PICTURES [EVERY]\n"
      "       wpd_download_bench drain HELPER TMPDIR PICTURES ROUNDS";
  if (argc < 5) Fail(usage);
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) Fail("WSAStartup failed");
  const std::string mode = argv[1], helper = argv[2], tmp_dir = argv[3];
  const int a = std::atoi(argv[4]);
  if (mode == "download") {
    const int shots = argc > 5 ? std::atoi(argv[5]) : 0;
    if (a <= 0 || shots <= 0) Fail(usage);
    return Download(helper, tmp_dir, a, shots);
  }
  if (mode == "handles") {
    const int every = argc > 5 ? std::atoi(argv[5]) : 10;
    if (a <= 0 || every <= 0) Fail(usage);
    return Handles(helper, tmp_dir, a, every);
  }
  if (mode == "drain") {
    const int rounds = argc > 5 ? std::atoi(argv[5]) : 0;
    if (a <= 0 || rounds <= 0) Fail(usage);
    return Drain(helper, tmp_dir, a, rounds);
  }
  Fail(usage);
}
