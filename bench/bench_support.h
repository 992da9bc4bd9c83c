// Shared pieces of the whole-process benchmarks (round trip, download,
// shutter to file, idle cost): a private world (runtime and temporary
// directory) in which the real helper and the camera stand-in run, the
// plug-in's connection to the helper, readings of /proc, statistics, and
// the results table and JSON.
//
// Every figure a benchmark prints is paired with a baseline measured in the
// same run, because the machines are shared and noisy: ratios, not
// absolute times, are what can be compared between runs.
//
// Threads: the benchmark's main thread, except where a function says so.
#ifndef TZ_BENCH_BENCH_SUPPORT_H_
#define TZ_BENCH_BENCH_SUPPORT_H_

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lua_table/ag_lua_te.h"
#include "tools/camera_sim/device_bus_server.h"
#include "tools/plugin_client/child_process.h"
#include "tools/plugin_client/plugin_connection.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
  std::exit(1);
}

// TZ_BENCH_QUICK=1 asks for a smoke run: small files, few repetitions.
inline bool QuickMode() {
  const char* q = getenv("TZ_BENCH_QUICK");
  return q != nullptr && q[0] != '\0' && q[0] != '0';
}

// --- Statistics ------------------------------------------------------------

// The q-quantile (0..1) of `v` by nearest rank; 0 for an empty list.
inline double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(q * static_cast<double>(v.size()) + 0.999999);
  if (rank == 0) rank = 1;
  if (rank > v.size()) rank = v.size();
  return v[rank - 1];
}
inline double Median(const std::vector<double>& v) { return Quantile(v, 0.5); }

// --- /proc -----------------------------------------------------------------

// A "Vm..." line of /proc/<pid>/status in KiB; -1 when unreadable.
inline long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Open descriptors of `pid` (entries of /proc/<pid>/fd); -1 when unreadable.
inline long OpenDescriptors(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return -1;
  long n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return -1;
    ++n;
  }
  return n;
}

// Resets the peak resident size (VmHWM) of `pid` to its current size.
inline bool ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// utime + stime of `pid` in seconds; -1 when unreadable.
inline double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: fields are counted after its ")".
  size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3.. follow; utime is field 14, stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Context switches (voluntary and not) of every thread of `pid` so far:
// each is a wake-up, so their rate over a quiet time shows busy waiting.
inline long long ContextSwitches(pid_t pid) {
  long long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::strtoll(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
  }
  return total;
}

// --- The machine -----------------------------------------------------------

inline nlohmann::json MachineJson() {
  nlohmann::json m;
  m["nproc"] = std::thread::hardware_concurrency();
  std::ifstream cpu("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpu, line)) {
    if (line.rfind("model name", 0) == 0) {
      m["cpu"] = line.substr(line.find(':') + 2);
      break;
    }
  }
  std::ifstream mem("/proc/meminfo");
  while (std::getline(mem, line)) {
    if (line.rfind("MemTotal:", 0) == 0) {
      m["mem_total_mib"] = std::strtol(line.c_str() + 9, nullptr, 10) / 1024;
      break;
    }
  }
  return m;
}

// --- The binaries ----------------------------------------------------------

// The helper and the camera stand-in of this build, unless TZ_BENCH_HELPER /
// TZ_BENCH_CAMERA_SIM name others (e.g. copies kept from an earlier build,
// to compare two versions on the same machine at the same time).
inline std::string BinaryOr(const char* variable, const char* built) {
  const char* v = getenv(variable);
  return v != nullptr && v[0] != '\0' ? std::string(v) : std::string(built);
}
inline std::string HelperBinary() { return BinaryOr("TZ_BENCH_HELPER", TZ_HELPER_BINARY); }
inline std::string CameraSimBinary() { return BinaryOr("TZ_BENCH_CAMERA_SIM", TZ_CAMERA_SIM_BINARY); }

// --- The world of one run --------------------------------------------------

// A private runtime directory and temporary directory under $TMPDIR (or
// /tmp), removed with everything in them; the processes started here get
// them as XDG_RUNTIME_DIR and TMPDIR, and their output goes to one log.
class World {
 public:
  World() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/tz_bench_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) Fail("mkdtemp " + pattern);
    root_ = buf.data();
    runtime_dir_ = root_ + "/run";
    tmp_dir_ = root_ + "/tmp";
    log_path_ = root_ + "/processes.log";
    if (mkdir(runtime_dir_.c_str(), 0700) != 0 || mkdir(tmp_dir_.c_str(), 0700) != 0) Fail("mkdir in " + root_);
  }
  ~World() {
    processes_.clear();  // the processes end before their files go
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const std::string& runtime_dir() const { return runtime_dir_; }
  const std::string& tmp_dir() const { return tmp_dir_; }
  std::string device_path(const std::string& id) const { return runtime_dir_ + "/ptp-devices/" + id; }

  // Starts `path` in this world; the process is ended (SIGTERM, then
  // SIGKILL) when the world goes. Exits the benchmark on failure.
  plugin_client::ChildProcess* Start(const std::string& path, const std::vector<std::string>& args = {}) {
    plugin_client::ChildProcess::Options options;
    options.path = path;
    options.args = args;
    options.env["XDG_RUNTIME_DIR"] = runtime_dir_;
    options.env["TMPDIR"] = tmp_dir_;
    options.stdout_path = log_path_;
    options.stderr_path = log_path_;
    std::string error;
    auto child = plugin_client::ChildProcess::Start(options, &error);
    if (!child) Fail("cannot start " + path + ": " + error);
    processes_.push_back(Owned(child.release()));
    return processes_.back().get();
  }

  // Starts the camera stand-in with `args` and the identifier `id`, and
  // waits until its device socket is on the bus.
  plugin_client::ChildProcess* StartCamera(const std::string& id, std::vector<std::string> args) {
    args.insert(args.end(), {"--id", id, "--quiet"});
    plugin_client::ChildProcess* cam = Start(CameraSimBinary(), args);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    struct stat st;
    while (lstat(device_path(id).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      if (!cam->Running() || Clock::now() > deadline) Fail("the camera stand-in did not attach:\n" + Log());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cam;
  }

  // Sends one request to the control channel of the camera stand-in `id`
  // and returns its reply; ends the benchmark when the request fails or the
  // reply is not "ok" (e.g. a "wait" that timed out).
  nlohmann::json CameraControl(const std::string& id, const nlohmann::json& request, int timeout_ms = 60000) {
    std::string reply, error;
    if (!camera_sim::ControlRequest(runtime_dir_ + "/ptp-devices/.control-" + id, request.dump(), &reply, &error,
                                    timeout_ms)) {
      Fail("camera control " + request.dump() + ": " + error + "\n" + Log());
    }
    nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
    if (j.is_discarded() || !j.value("ok", false)) Fail("camera control " + request.dump() + ": " + reply);
    return j;
  }

  // Ends one process of this world now (SIGTERM, then SIGKILL after 10 s).
  void Stop(plugin_client::ChildProcess* p) {
    for (auto it = processes_.begin(); it != processes_.end(); ++it) {
      if (it->get() == p) {
        processes_.erase(it);
        return;
      }
    }
  }

  std::string Log() const {
    std::ifstream in(log_path_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  struct Ender {
    void operator()(plugin_client::ChildProcess* p) const {
      p->Kill(SIGTERM);
      plugin_client::ExitStatus status;
      if (!p->WaitForExit(10000, &status)) p->Kill(SIGKILL);
      delete p;
    }
  };
  using Owned = std::unique_ptr<plugin_client::ChildProcess, Ender>;

  std::string root_, runtime_dir_, tmp_dir_, log_path_;
  std::vector<Owned> processes_;
};

// --- The plug-in's side ----------------------------------------------------

// The connection to a helper started in `world`, with waits that end the
// benchmark (with the processes' log) when the expected message is missing.
class Plugin {
 public:
  Plugin(World* world, plugin_client::ChildProcess* helper) : world_(world) {
    std::string error;
    conn_ = plugin_client::PluginConnection::Connect(
        world->runtime_dir(), 30000, [helper] { return helper->Running(); }, &error);
    if (!conn_) Fail("cannot connect to the helper: " + error + "\n" + world->Log());
  }

  plugin_client::PluginConnection* connection() { return conn_.get(); }

  void Send(int32_t id, const std::string& type) {
    std::string error;
    if (!conn_->Send(id, type, nullptr, &error)) Fail("send " + type + ": " + error);
  }

  // Receives until the message with identifier `id` (a response) or, with
  // id 0, the event `name`. Returns the message.
  plugin_client::Message WaitFor(int32_t id, const std::string& name, int timeout_ms = 60000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      plugin_client::Message m;
      std::string error;
      plugin_client::ReceiveStatus s = conn_->Receive(static_cast<int>(std::max<int64_t>(left, 0)), &m, &error);
      if (s != plugin_client::ReceiveStatus::kMessage) {
        Fail("waiting for " + (id != 0 ? "response " + std::to_string(id) : name) + ": " +
             (s == plugin_client::ReceiveStatus::kTimeout ? std::string("time-out") : error) + "\n" +
             world_->Log());
      }
      if (m.id == 0) ++events_seen_[m.TypeName()];
      if (m.id == id && (id != 0 || m.TypeName() == name)) return m;
    }
  }

  // Events of each name received so far by the waits above.
  int EventsSeen(const std::string& name) const {
    auto it = events_seen_.find(name);
    return it == events_seen_.end() ? 0 : it->second;
  }
  plugin_client::Message WaitForEvent(const std::string& name, int timeout_ms = 60000) {
    return WaitFor(0, name, timeout_ms);
  }

  // listDevices, then connectDevice: a tethering session with the camera.
  void StartSession() {
    Send(1, "listDevices");
    WaitFor(1, "");
    Send(2, "connectDevice");
    WaitFor(2, "");
  }

 private:
  World* world_;
  std::unique_ptr<plugin_client::PluginConnection> conn_;
  std::map<std::string, int> events_seen_;
};

// A string field of a table value; empty when missing.
inline std::string StringField(const AgLuaTE* table, const char* key) {
  if (table == nullptr || table->GetType() != kLuaTable) return std::string();
  const AgLuaTE* v = static_cast<const AgLuaTETable*>(table)->ElementForKey(key);
  if (v == nullptr || v->GetType() != kLuaString) return std::string();
  return static_cast<std::string>(*v);
}

// --- Results ---------------------------------------------------------------

// Writes the benchmark's JSON to $TZ_BENCH_JSON_DIR/<name>.json when that
// variable is set, otherwise to standard output after the table.
inline void EmitJson(const std::string& name, const nlohmann::json& j) {
  const std::string text = j.dump(2);
  const char* dir = getenv("TZ_BENCH_JSON_DIR");
  if (dir != nullptr && dir[0] != '\0') {
    std::ofstream out(std::string(dir) + "/" + name + ".json");
    out << text << "\n";
    if (!out) Fail("cannot write " + std::string(dir) + "/" + name + ".json");
  } else {
    std::printf("JSON %s\n%s\n", name.c_str(), text.c_str());
  }
}

}  // namespace bench

#endif  // TZ_BENCH_BENCH_SUPPORT_H_
