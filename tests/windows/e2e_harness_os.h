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

// Makes the directory `path` (the temporary directory it is in is already
// this user's own).
inline bool MakePrivateDirectory(const std::string& path) { return ::CreateDirectoryA(path.c_str(), nullptr) != 0; }

}  // namespace e2e

#include "tests/e2e_harness_base.h"

namespace e2e {

// One private world for whole-process tests: a temporary directory
// (pictures), a LOCALAPPDATA of its own (where the helper keeps its
// diagnostic log), and a log file collecting the output of every process
// started here. The pipes are the helper's own, in the machine's pipe
// namespace.
class Harness : public HarnessBase {
 public:
  Harness() : HarnessBase('\\') {
    local_app_data_dir_ = Path("local");
    helper_log_file_ = local_app_data_dir_ + "\\tether_zelvan\\tether_zelvan.log";
    if (MakeDirectories({&local_app_data_dir_})) runtime_dir_ = "\\\\.\\pipe";
  }

  std::string input_socket() const { return runtime_dir_ + "\\" + plugin_client::kInputSocketName; }
  std::string output_socket() const { return runtime_dir_ + "\\" + plugin_client::kOutputSocketName; }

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
    return StartLogged(std::move(options));
  }

#ifdef TZ_HELPER_BINARY
  std::unique_ptr<plugin_client::ChildProcess> StartHelper() { return StartProcess(HelperBinary()); }
#endif

  // Connects to the helper's two pipes, giving up early when `helper` (may
  // be null) has ended. Null with a test failure on failure.
  std::unique_ptr<plugin_client::PluginConnection> Connect(plugin_client::ChildProcess* helper) {
    return ConnectToLinkNames(helper);
  }

  // True when no helper holds the link's names any more: neither pipe
  // exists.
  bool LinkNamesReleased() const { return !PipeExists(input_socket()) && !PipeExists(output_socket()); }

  // Waits until both pipes of a helper exist.
  bool WaitForSockets() {
    return WaitUntil([this]() { return PipeExists(input_socket()) && PipeExists(output_socket()); });
  }

 private:
  std::string local_app_data_dir_;
};

}  // namespace e2e

#endif  // TZ_TESTS_WINDOWS_E2E_HARNESS_OS_H_
