// The Linux part of the whole-process test harness (see
// tests/e2e_harness.h): the Harness that starts processes in a private
// world (its files, sockets and directory watch are in e2e_linux_files.h;
// what every system shares is in tests/e2e_harness_base.h).
// Included by tests/e2e_harness.h only.
#ifndef TZ_TESTS_LINUX_E2E_HARNESS_OS_H_
#define TZ_TESTS_LINUX_E2E_HARNESS_OS_H_

#include "e2e_linux_files.h"
#include "tests/e2e_harness_base.h"

namespace e2e {

// --- Processes -----------------------------------------------------------

// One private world for whole-process tests: a runtime directory (the
// pipes, the device bus) and a temporary directory (pictures), both mode
// 0700, and a log file collecting the output of every process started here.
// The Linux helper writes its log to standard error (the process log).
class Harness : public HarnessBase {
 public:
  Harness() : HarnessBase('/') {
    const std::string run = Path("run");
    if (MakeDirectories({&run})) runtime_dir_ = run;
  }

  std::string input_socket() const { return runtime_dir_ + "/" + plugin_client::kInputSocketName; }
  std::string output_socket() const { return runtime_dir_ + "/" + plugin_client::kOutputSocketName; }
  std::string device_bus_dir() const { return runtime_dir_ + "/ptp-devices"; }

  // Starts `path` with `args` in this world: XDG_RUNTIME_DIR and TMPDIR set
  // to the private directories, output appended to the log. Null with a
  // test failure when it cannot be started.
  std::unique_ptr<plugin_client::ChildProcess> StartProcess(const std::string& path,
                                                            const std::vector<std::string>& args = {}) {
    return StartLogged(InWorld(path, args));
  }

  // Starts `program`, another program of the build, with `args` in this
  // world as the helper is started; its standard output and error go to
  // `stdout_path` and `stderr_path`. Null with a test failure when it
  // cannot be started.
  std::unique_ptr<plugin_client::ChildProcess> StartProgram(const std::string& program,
                                                             const std::vector<std::string>& args,
                                                             const std::string& stdout_path,
                                                             const std::string& stderr_path) const {
    plugin_client::ChildProcess::Options options = InWorld(program, args);
    options.stdout_path = stdout_path;
    options.stderr_path = stderr_path;
    return Start(options);
  }
  // A path of this world as a program started here spells it.
  static std::string ProgramPath(const std::string& path) { return path; }

#ifdef TZ_HELPER_BINARY
  std::unique_ptr<plugin_client::ChildProcess> StartHelper() { return StartProcess(HelperBinary()); }
#endif

  // Connects to the helper's two sockets, giving up early when `helper`
  // (may be null) has ended. Null with a test failure on failure.
  std::unique_ptr<plugin_client::PluginConnection> Connect(plugin_client::ChildProcess* helper) {
    return ConnectToLinkNames(helper);
  }

  // --- What differs between the helper's systems (see tests/wine/) ---

  // The Linux helper is the system's own program: it writes to the paths it
  // announces, sees the device bus itself and follows no symbolic link.
  static constexpr const char* kPathSeparators = "/";
  static constexpr bool kRefusesSymbolicLinks = true;
  // The system's text for a directory that is not there, as the helper's
  // log gives it.
  static constexpr const char* kMissingDirectoryText = "No such file or directory";
  // Linux file names are compared byte for byte: "CASE.JPG" and "case.jpg"
  // are two files.
  static constexpr bool kNamesIgnoreCase = false;
  // Connections a scan makes to each camera: one, to read its description.
  static constexpr int kConnectionsPerScan = 1;
  // Extra arguments of the camera stand-in `id` (none: it serves the bus).
  std::vector<std::string> CameraArgs(const std::string& id) { return {}; }
  // The cameras on the device bus changed; the helper watches the bus.
  void DevicesChanged() {}
  // What the helper puts before a picture's name.
  std::string picture_prefix() const { return tmp_dir_ + "//"; }
  // The file the helper announced as `announced`, as this process opens it.
  std::string HostPath(const std::string& announced) const { return announced; }
  // The longest picture name the helper writes into the temporary directory.
  size_t MaxPictureNameBytes() const { return 255; }
  // Why a camera cannot leave in the middle of a transfer the helper reads
  // (null: it can; the helper reads the device bus itself).
  static constexpr const char* kNoCameraLeavesMidTransfer = nullptr;
  // The friendly name and manufacturer the helper's scan logs for a camera
  // that describes itself as `description`: the device bus tells neither.
  static std::string ScannedNames(const std::string& /*description*/) {
    return "friendly name (none), manufacturer (none)";
  }
  // Why a program started here cannot be interrupted as a user does (null:
  // it can, with SIGINT).
  static constexpr const char* kNoConsoleInterrupt = nullptr;
  // True for a file of the world that the harness itself writes.
  bool IsHarnessFile(const std::string& path) const { return path == log_path_; }

  // True when no helper holds the link's names any more: both socket files
  // are gone.
  bool LinkNamesReleased() const { return !PathExists(input_socket()) && !PathExists(output_socket()); }

  // Waits until both socket files of a helper are in place.
  bool WaitForSockets() {
    return WaitUntil([this]() { return IsSocket(input_socket()) && IsSocket(output_socket()); });
  }

 private:
  // How `path` with `args` is started in this world: XDG_RUNTIME_DIR and
  // TMPDIR set to the private directories.
  plugin_client::ChildProcess::Options InWorld(const std::string& path, const std::vector<std::string>& args) const {
    plugin_client::ChildProcess::Options options;
    options.path = path;
    options.args = args;
    options.env["XDG_RUNTIME_DIR"] = runtime_dir_;
    options.env["TMPDIR"] = tmp_dir_;
    return options;
  }
};

}  // namespace e2e

#endif  // TZ_TESTS_LINUX_E2E_HARNESS_OS_H_
