// The whole-process test harness for the Windows build, driven from Linux:
// the scenarios of the Linux build (tests/e2e_*_test.cc, the same source
// files) run as Linux programs against tether_zelvan.exe under Wine. The
// camera stand-ins (tz_camera_sim) run natively on the device bus of the
// private runtime directory, exactly as in the Linux run; what the Windows
// helper needs is supplied as its system would:
//
//   - the cameras: the portable-device stand-in (wpd_stand_in.dll,
//     registered in the Wine prefix) lists the devices of a devices file,
//     each a camera stand-in that it reaches over TCP on 127.0.0.1. This
//     harness keeps the file equal to the device bus: every camera gets a
//     TCP port of its own (CameraArgs), and a watch on the bus rewrites the
//     file whenever an entry comes or goes. The stand-in runs strict, as
//     the WPD service and the MTP class driver behave, unless the scenario
//     is one of kLenientScenarios; each camera's description, friendly
//     name and manufacturer are written beside it, as a driver stores them
//     when the device is installed;
//   - the device-change broadcast that Windows sends when a device comes
//     or goes: sent after each such change, through the bridge;
//   - the link: Wine's named pipes cannot be opened from Linux, so the
//     helper is started by tz_e2e_bridge.exe (tests/windows/
//     e2e_wine_bridge.cc) under Wine, which relays the two pipes over TCP;
//     the link's framing is the same as on the Linux sockets;
//   - message boxes: the bridge closes each box the helper opens and writes
//     "caption: text" into the process log, the line the Linux helper
//     writes for a box; the helper's own diagnostic log
//     (%LOCALAPPDATA%\tether_zelvan\tether_zelvan.log, LOCALAPPDATA being
//     a directory of this world) is read as part of the process log.
//   - whether the link's names are free: the bridge's probe
//     (tz_e2e_bridge --probe-link) looks for the helper's named pipes.
//
// The Windows build directory is taken from TZ_WINE_BUILD_DIR, the Wine
// prefix from WINEPREFIX, the Wine loader from TZ_WINE64 (default
// /usr/lib/wine/wine64). Included by tests/e2e_harness.h only (this
// directory comes first on the include path of the Wine drivers).
#ifndef TZ_TESTS_WINE_E2E_HARNESS_OS_H_
#define TZ_TESTS_WINE_E2E_HARNESS_OS_H_

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "tests/linux/e2e_linux_files.h"
#include "tests/e2e_harness_base.h"
#include "tools/camera_sim/device_bus_server.h"

namespace e2e {

// The scenarios that run the portable-device stand-in lenient, each with
// why (every other one runs it strict).
struct LenientScenario {
  const char* name;  // suite.test
  const char* why;
};
constexpr LenientScenario kLenientScenarios[] = {
    {"SessionTest.SecondCameraPluggedInIsNotAnnounced",
     "it waits until a scan has read each camera's description over a connection of its own; WPD gives the "
     "texts stored when the device was installed and does not reach the camera for them"},
};

// True when the running scenario is not one of kLenientScenarios.
inline bool StrictScenario() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return true;
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  for (const LenientScenario& s : kLenientScenarios) {
    if (name == s.name) return false;
  }
  return true;
}

// The description a camera stand-in's model gives, asked on its control
// channel (the device bus would count the question as a connection of the
// camera's, which some scenarios count). False when it does not answer.
inline bool CameraDescription(const std::string& control_path, std::string* description) {
  std::string reply, error;
  if (!camera_sim::ControlRequest(control_path, R"({"cmd":"status"})", &reply, &error, kWaitMs / 10)) return false;
  const nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
  if (!j.is_object() || !j.contains("settings") || !j["settings"].is_object()) return false;
  const nlohmann::json& text = j["settings"]["effective_description"];
  if (!text.is_string()) return false;
  *description = text.get<std::string>();
  return true;
}

// The Windows build directory the helper and the bridge come from
// (HelperBinary() is the helper's path inside it).
inline std::string WineBuildDir() {
  const char* dir = getenv("TZ_WINE_BUILD_DIR");
  return dir != nullptr ? dir : "";
}

inline std::string WineLoader() {
  const char* wine = getenv("TZ_WINE64");
  if (wine != nullptr && wine[0] != '\0') return wine;
  return "/usr/lib/wine/wine64";
}

// A Linux path as the Windows programs spell it: Wine's drive Z: is the
// root directory.
inline std::string WindowsPath(const std::string& path) {
  std::string out = "Z:";
  for (char c : path) out.push_back(c == '/' ? '\\' : c);
  return out;
}

// A TCP socket listening on 127.0.0.1 (any free port); -1 on failure.
inline int ListenOnLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Reads one byte within `timeout_ms`; -1 on time-out, end or error.
inline int ReadByte(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return -1;
  unsigned char c;
  return read(fd, &c, 1) == 1 ? c : -1;
}

class Harness : public HarnessBase {
 public:
  Harness() : HarnessBase('/') {
    if (WineBuildDir().empty()) {
      ADD_FAILURE() << "TZ_WINE_BUILD_DIR names no Windows build directory";
      return;
    }
    const std::string run = Path("run");
    local_app_data_dir_ = Path("local");
    // The helper's diagnostic log: in a directory of its own inside its
    // LOCALAPPDATA, never in the temporary directory with the pictures.
    helper_log_file_ = local_app_data_dir_ + "/tether_zelvan/tether_zelvan.log";
    devices_path_ = Path("wpd-devices.txt");
    if (!MakeDirectories({&run, &local_app_data_dir_})) return;
    runtime_dir_ = run;
    strict_ = StrictScenario();
    WriteDevicesFile(StandInHead());
    watch_ = std::thread([this]() {
      while (!stop_.load()) {
        DevicesChanged();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Harness() {
    stop_ = true;
    if (watch_.joinable()) watch_.join();
    // The bridge ends the helper when its control connection closes.
    if (control_fd_ >= 0) close(control_fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  std::string device_bus_dir() const { return runtime_dir_ + "/ptp-devices"; }

  // Starts a Linux program in this world (output appended to the log).
  std::unique_ptr<plugin_client::ChildProcess> StartProcess(const std::string& path,
                                                            const std::vector<std::string>& args = {}) {
    plugin_client::ChildProcess::Options options;
    options.path = path;
    options.args = args;
    options.env["XDG_RUNTIME_DIR"] = runtime_dir_;
    options.env["TMPDIR"] = tmp_dir_;
    return StartLogged(std::move(options));
  }

  // Starts tether_zelvan.exe under Wine through the bridge, which waits for
  // Connect(). The returned process is the bridge: it ends with the
  // helper's exit status.
  std::unique_ptr<plugin_client::ChildProcess> StartHelper() {
    if (listen_fd_ >= 0) close(listen_fd_);
    int port = 0;
    listen_fd_ = ListenOnLoopback(&port);
    if (listen_fd_ < 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1: " << strerror(errno);
      return nullptr;
    }
    plugin_client::ChildProcess::Options options;
    options.path = WineLoader();
    options.args = {WineBuildDir() + "/tests/tz_e2e_bridge.exe",
                    "--port", std::to_string(port),
                    "--helper", WindowsPath(WineBuildDir() + "/" + HelperBinary()),
                    "--tmp", WindowsPath(tmp_dir_),
                    "--local-app-data", WindowsPath(local_app_data_dir_),
                    "--devices", WindowsPath(devices_path_)};
    options.env["WINEDEBUG"] = "-all";
    return StartLogged(std::move(options));
  }

  // Starts `program`, another program of the Windows build (its path in
  // the build directory, as HelperBinary()), with `args` under Wine in this
  // world: like the helper it sees the cameras of the devices file through
  // the portable-device stand-in, in the stand-in's mode for this scenario.
  // Its paths are spelled with ProgramPath(). Standard output and error go
  // to `stdout_path` and `stderr_path`. Null with a test failure when it
  // cannot be started.
  std::unique_ptr<plugin_client::ChildProcess> StartProgram(const std::string& program,
                                                             const std::vector<std::string>& args,
                                                             const std::string& stdout_path,
                                                             const std::string& stderr_path) const {
    plugin_client::ChildProcess::Options options;
    options.path = WineLoader();
    options.args = {WineBuildDir() + "/" + program};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env["WINEDEBUG"] = "-all";
    // Such a program is given its files by argument (spelled with
    // ProgramPath()): the helper's TMP, TEMP and LOCALAPPDATA are not set.
    // Wine hands it this variable of its Unix environment.
    options.env["TZ_WPD_STAND_IN_DEVICES"] = WindowsPath(devices_path_);
    options.stdout_path = stdout_path;
    options.stderr_path = stderr_path;
    return Start(options);
  }
  // A path of this world as a program started here spells it.
  static std::string ProgramPath(const std::string& path) { return WindowsPath(path); }

  // Takes the bridge's three connections (control, requests, responses),
  // giving up early when `helper` (the bridge) has ended. Null with a test
  // failure on failure.
  std::unique_ptr<plugin_client::PluginConnection> Connect(plugin_client::ChildProcess* helper) {
    int fds[3] = {-1, -1, -1};  // 'C', 'I', 'O'
    // A Wine program's start can take many seconds on a loaded machine (the
    // Wine server starting its service processes first): wait longer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * kWaitMs);
    while (listen_fd_ >= 0 && (fds[0] < 0 || fds[1] < 0 || fds[2] < 0)) {
      if (std::chrono::steady_clock::now() >= deadline || (helper != nullptr && !helper->Running())) break;
      struct pollfd p = {listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int tag = ReadByte(fd, kWaitMs);
      const int slot = tag == 'C' ? 0 : tag == 'I' ? 1 : tag == 'O' ? 2 : -1;
      if (slot < 0 || fds[slot] >= 0) {
        close(fd);
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fds[slot] = fd;
    }
    if (fds[0] < 0 || fds[1] < 0 || fds[2] < 0) {
      for (int fd : fds) {
        if (fd >= 0) close(fd);
      }
      ADD_FAILURE() << "the helper under Wine was not reached\nprocess log:\n" << ProcessLog();
      return nullptr;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (control_fd_ >= 0) close(control_fd_);
      control_fd_ = fds[0];
    }
    return plugin_client::PluginConnection::Adopt(fds[1], fds[2]);
  }

  // --- What differs from the Linux helper ---

  // The Windows helper announces Windows paths ("Z:\...\NAME.JPG").
  static constexpr const char* kPathSeparators = "/\\";
  // Wine takes a Unix symbolic link for the file it points to: it neither
  // reports it as a reparse point nor refuses to open through it.
  static constexpr bool kRefusesSymbolicLinks = false;
  // The system's text for a directory that is not there, as the helper's
  // log gives it: Wine's wording of ERROR_PATH_NOT_FOUND (Windows says
  // "The system cannot find the path specified.").
  static constexpr const char* kMissingDirectoryText = "Path not found.";
  // Windows file names are compared without regard to case (Wine does so
  // too): "CASE.JPG" and "case.jpg" name one file.
  static constexpr bool kNamesIgnoreCase = true;
  // Connections a scan makes to each camera: none, WPD answers with the
  // texts stored when the device was installed.
  static constexpr int kConnectionsPerScan = 0;

  // The camera `id` also serves TCP on a port of its own, listed in the
  // devices file while its entry is on the bus.
  std::vector<std::string> CameraArgs(const std::string& id) {
    int port = 0;
    int fd = ListenOnLoopback(&port);
    if (fd < 0) {
      ADD_FAILURE() << "no free TCP port for camera " << id;
      return {};
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    ports_[id] = port;
    return {"--tcp-port", std::to_string(port)};
  }

  // Lines of the stand-in's settings for this scenario (such as
  // "deny-write" or a busy schedule), written into the devices file after
  // the mode; the file is rewritten at once. Any thread.
  void SetStandInSettings(const std::string& lines) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      settings_ = lines;
      devices_text_.clear();  // rewritten, with the broadcast
    }
    DevicesChanged();
  }

  // Brings the devices file up to the device bus; when it changed and a
  // helper runs, sends the device-change broadcast and waits until it was
  // delivered. Called by the bus watch and by the camera harness after
  // each change it makes. Any thread.
  void DevicesChanged() {
    std::lock_guard<std::mutex> lock(mu_);
    std::set<std::string> entries;
    if (DIR* d = opendir(device_bus_dir().c_str())) {
      while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (!name.empty() && name[0] != '.' && IsSocket(device_bus_dir() + "/" + name)) entries.insert(name);
      }
      closedir(d);
    }
    // A device that left is installed afresh when it comes back (in another
    // USB mode it is another device).
    for (auto it = descriptions_.begin(); it != descriptions_.end();) {
      it = entries.count(it->first) != 0 ? std::next(it) : descriptions_.erase(it);
    }
    std::string text = StandInHead();
    for (const std::string& id : entries) {
      auto it = ports_.find(id);
      if (it == ports_.end()) continue;
      const std::string* description = InstalledDescription(id);
      // Listed once installed: the watch tries again.
      if (description == nullptr) continue;
      text += "device " + id + " 127.0.0.1:" + std::to_string(it->second) + "\n";
      text += "description " + *description + "\nfriendly-name " + *description + "\nmanufacturer ZELVAN\n";
    }
    if (text == devices_text_) return;
    WriteDevicesFile(text);
    devices_text_ = text;
    if (control_fd_ < 0) return;
    if (send(control_fd_, "B", 1, MSG_NOSIGNAL) != 1 || ReadByte(control_fd_, kWaitMs) != 'b') {
      // The bridge has ended (with the helper): no one to tell.
      close(control_fd_);
      control_fd_ = -1;
    }
  }

  // The helper's temporary directory as it spells it, separator included.
  std::string picture_prefix() const { return WindowsPath(tmp_dir_) + "\\"; }
  // A path the helper announced, as this process opens it.
  std::string HostPath(const std::string& announced) const {
    if (announced.size() < 2 || (announced[0] != 'Z' && announced[0] != 'z') || announced[1] != ':') {
      return announced;
    }
    std::string out = announced.substr(2);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
  }
  // The longest picture name: 255, less what the 259-byte path limit of
  // the 8-bit API leaves after the temporary directory.
  size_t MaxPictureNameBytes() const {
    const size_t dir = picture_prefix().size();
    return std::min<size_t>(255, dir < 259 ? 259 - dir : 0);
  }
  // The strict portable-device stand-in reads a camera's data phase as the
  // helper's READ_DATA commands ask for it: a camera can leave mid-transfer.
  static constexpr const char* kNoCameraLeavesMidTransfer = nullptr;
  // The friendly name and manufacturer the helper's scan logs for a camera
  // that describes itself as `description`: those stored when its device was
  // installed (see DevicesChanged()).
  static std::string ScannedNames(const std::string& description) {
    return "friendly name \"" + description + "\", manufacturer \"ZELVAN\"";
  }
  // A Linux signal to the Wine loader is not the console's Ctrl+C: the
  // program under Wine is not interrupted as a user interrupts it.
  static constexpr const char* kNoConsoleInterrupt =
      "a signal to the Wine loader is not a Ctrl+C in the program's console";
  // True for a file of the world that the harness itself writes: the log
  // and the devices file (with its copy being renamed into place).
  bool IsHarnessFile(const std::string& path) const {
    return path == log_path_ || path == devices_path_ || path == devices_path_ + ".new";
  }
  // True when no process holds the link's names any more: neither named
  // pipe exists, as a Windows program (the bridge's probe) sees them.
  bool LinkNamesReleased() const {
    plugin_client::ChildProcess::Options options;
    options.path = WineLoader();
    options.args = {WineBuildDir() + "/tests/tz_e2e_bridge.exe", "--probe-link"};
    options.env["WINEDEBUG"] = "-all";
    auto probe = StartLogged(std::move(options));
    if (probe == nullptr) return false;
    plugin_client::ExitStatus status;
    // A Wine program's start can take many seconds on a loaded machine.
    if (!probe->WaitForExit(4 * kWaitMs, &status)) {
      ADD_FAILURE() << "the bridge's probe did not end";
      return false;
    }
    return status.exited && status.code == 0;
  }

 private:
  // The first lines of the devices file: the mode and the scenario's
  // settings.
  std::string StandInHead() const {
    std::string head = strict_ ? "strict\n" : "# lenient\n";
    return head + settings_;
  }

  // The description stored for the camera `id` when its device was
  // installed: its model's, read once when it appears on the bus (its
  // control channel comes up just after its bus entry, so that is waited
  // for). Null when the camera does not tell it.
  const std::string* InstalledDescription(const std::string& id) {
    auto it = descriptions_.find(id);
    if (it != descriptions_.end()) return &it->second;
    const std::string control = device_bus_dir() + "/.control-" + id;
    WaitUntil([&] { return IsSocket(control); }, kWaitMs / 6);
    std::string description;
    if (!CameraDescription(control, &description)) return nullptr;
    return &descriptions_.emplace(id, description).first->second;
  }

  void WriteDevicesFile(const std::string& text) {
    // Renamed into place: the stand-in never reads half a file.
    const std::string tmp = devices_path_ + ".new";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
    }
    if (rename(tmp.c_str(), devices_path_.c_str()) != 0) ADD_FAILURE() << "cannot write " << devices_path_;
  }

  std::string local_app_data_dir_;
  std::string devices_path_;
  int listen_fd_ = -1;  // the test's thread only

  std::mutex mu_;
  std::map<std::string, int> ports_;  // GUARDED_BY(mu_): camera id -> TCP port
  std::string devices_text_;          // GUARDED_BY(mu_): the devices file as written
  std::map<std::string, std::string> descriptions_;  // GUARDED_BY(mu_): installed camera id -> description
  std::string settings_;                             // GUARDED_BY(mu_): the scenario's stand-in settings
  bool strict_ = true;                               // the stand-in's mode, set at construction
  int control_fd_ = -1;               // GUARDED_BY(mu_): the bridge's control connection

  std::atomic<bool> stop_{false};
  std::thread watch_;  // keeps the devices file equal to the bus
};

}  // namespace e2e

#endif  // TZ_TESTS_WINE_E2E_HARNESS_OS_H_
