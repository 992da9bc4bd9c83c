// The Windows part of the whole-process test harness (see
// tests/e2e_harness.h): private temporary directories and the Harness that
// starts processes with their own TMP and TEMP. The helper's named pipes
// have fixed names that every process shares, so tests that start helpers
// never run at the same time (SERIAL in tests/windows.cmake). Included by
// tests/e2e_harness.h only.
#ifndef TZ_TESTS_WINDOWS_E2E_HARNESS_OS_H_
#define TZ_TESTS_WINDOWS_E2E_HARNESS_OS_H_

#include <windows.h>

#include <atomic>

#include "tests/windows/pipe_exists.h"

namespace e2e {

// A fresh directory in this process's temporary directory, removed with
// everything in it.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    char base[MAX_PATH + 1];
    DWORD n = ::GetTempPathA(sizeof base, base);
    if (n == 0 || n > MAX_PATH) return;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string path = std::string(base, n) + "tz_e2e_" + std::to_string(::GetCurrentProcessId()) +
                         "_" + std::to_string(counter++);
      if (::CreateDirectoryA(path.c_str(), nullptr)) {
        path_ = path;
        return;
      }
    }
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline bool PathExists(const std::string& path) {
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// One private world for whole-process tests: a temporary directory
// (pictures), a LOCALAPPDATA of its own (where the helper keeps its
// diagnostic log), and a log file collecting the output of every process
// started here. The pipes are the helper's own, in the machine's pipe
// namespace.
class Harness {
 public:
  Harness() {
    if (!root_.ok()) return;
    tmp_dir_ = root_.path() + "\\tmp";
    local_app_data_dir_ = root_.path() + "\\local";
    log_path_ = root_.path() + "\\processes.log";
    if (::CreateDirectoryA(tmp_dir_.c_str(), nullptr) && ::CreateDirectoryA(local_app_data_dir_.c_str(), nullptr)) {
      runtime_dir_ = "\\\\.\\pipe";
    }
  }

  bool ok() const { return !runtime_dir_.empty(); }
  const std::string& runtime_dir() const { return runtime_dir_; }
  const std::string& tmp_dir() const { return tmp_dir_; }
  std::string input_socket() const { return runtime_dir_ + "\\" + plugin_client::kInputSocketName; }
  std::string output_socket() const { return runtime_dir_ + "\\" + plugin_client::kOutputSocketName; }
  // Everything the started processes printed so far, then the helper's
  // diagnostic log.
  std::string ProcessLog() const {
    return ReadFile(log_path_) + ReadFile(helper_log_file() + ".1") + ReadFile(helper_log_file());
  }
  // The helper's diagnostic log file, in the private LOCALAPPDATA.
  std::string helper_log_file() const { return local_app_data_dir_ + "\\tether_zelvan\\tether_zelvan.log"; }

  // Starts `path` with `args` in this world: TMP and TEMP set to the
  // private temporary directory, output appended to the log. Null with a
  // test failure when it cannot be started.
  std::unique_ptr<plugin_client::ChildProcess> StartProcess(const std::string& path,
                                                            const std::vector<std::string>& args = {},
                                                            const std::string& tmp = std::string()) {
    plugin_client::ChildProcess::Options options;
    options.path = path;
    options.args = args;
    options.env["TMP"] = tmp.empty() ? tmp_dir_ : tmp;
    options.env["TEMP"] = tmp.empty() ? tmp_dir_ : tmp;
    options.env["LOCALAPPDATA"] = local_app_data_dir_;
    options.stdout_path = log_path_;
    options.stderr_path = log_path_;
    std::string error;
    auto child = plugin_client::ChildProcess::Start(options, &error);
    EXPECT_NE(child, nullptr) << error;
    return child;
  }

#ifdef TZ_HELPER_BINARY
  std::unique_ptr<plugin_client::ChildProcess> StartHelper() { return StartProcess(HelperBinary()); }
#endif

  // Connects to the helper's two pipes, giving up early when `helper` (may
  // be null) has ended. Null with a test failure on failure.
  std::unique_ptr<plugin_client::PluginConnection> Connect(plugin_client::ChildProcess* helper) {
    std::string error;
    auto c = plugin_client::PluginConnection::Connect(
        runtime_dir_, kWaitMs, [helper]() { return helper == nullptr || helper->Running(); }, &error);
    EXPECT_NE(c, nullptr) << error << "\nprocess log:\n" << ProcessLog();
    return c;
  }

  // True when no helper holds the link's names any more: neither pipe
  // exists.
  bool LinkNamesReleased() const { return !PipeExists(input_socket()) && !PipeExists(output_socket()); }

  // Waits until both pipes of a helper exist.
  bool WaitForSockets() {
    return WaitUntil([this]() { return PipeExists(input_socket()) && PipeExists(output_socket()); });
  }

 private:
  TempDir root_;
  std::string runtime_dir_;
  std::string tmp_dir_;
  std::string local_app_data_dir_;
  std::string log_path_;
};

}  // namespace e2e

#endif  // TZ_TESTS_WINDOWS_E2E_HARNESS_OS_H_
