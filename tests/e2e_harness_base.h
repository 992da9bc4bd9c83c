// The part of the whole-process test harness that every system shares: the
// private world's directories inside one TempDir, the log file collecting
// the output of every process started there, starting a process with its
// output in that log, connecting to the helper's link names and reading
// back everything the processes wrote. Each system's Harness
// (e2e_harness_os.h under tests/linux/, tests/windows/ and tests/wine/,
// chosen by CMake) derives from it and adds what differs: the environment a
// process gets, how the helper is started and reached, the link's names.
// Included by those headers only, after their TempDir and
// MakePrivateDirectory.
#ifndef TZ_TESTS_E2E_HARNESS_BASE_H_
#define TZ_TESTS_E2E_HARNESS_BASE_H_

#include <initializer_list>
#include <memory>
#include <string>

namespace e2e {

class HarnessBase {
 public:
  HarnessBase(const HarnessBase&) = delete;
  HarnessBase& operator=(const HarnessBase&) = delete;

  bool ok() const { return !runtime_dir_.empty(); }
  // Where the helper's link names are (a directory of this world, or the
  // system's pipe namespace).
  const std::string& runtime_dir() const { return runtime_dir_; }
  const std::string& tmp_dir() const { return tmp_dir_; }
  // Everything the started processes printed so far, then the helper's
  // diagnostic log when it keeps one in a file.
  std::string ProcessLog() const {
    std::string log = ReadFile(log_path_);
    if (!helper_log_file_.empty()) log += ReadFile(helper_log_file_ + ".1") + ReadFile(helper_log_file_);
    return log;
  }
  // The helper's diagnostic log file; empty when the helper writes its log
  // to standard error (the process log).
  const std::string& helper_log_file() const { return helper_log_file_; }

 protected:
  // `separator` joins the names of this world's files to its root.
  explicit HarnessBase(char separator) {
    if (!root_.ok()) return;
    separator_ = separator;
    tmp_dir_ = Path("tmp");
    log_path_ = Path("processes.log");
  }
  ~HarnessBase() = default;

  // The file or directory `name` in this world's root.
  std::string Path(const std::string& name) const { return root_.path() + separator_ + name; }

  // Makes the private temporary directory and `others`; true when all
  // were made. The derived constructor sets runtime_dir_ only then, so that
  // ok() tells a usable world.
  bool MakeDirectories(std::initializer_list<const std::string*> others) {
    if (!root_.ok() || !MakePrivateDirectory(tmp_dir_)) return false;
    for (const std::string* dir : others) {
      if (!MakePrivateDirectory(*dir)) return false;
    }
    return true;
  }

  // Starts the process `options` describes with its output appended to
  // the log. Null with a test failure when it cannot be started.
  std::unique_ptr<plugin_client::ChildProcess> StartLogged(plugin_client::ChildProcess::Options options) const {
    options.stdout_path = log_path_;
    options.stderr_path = log_path_;
    return Start(options);
  }
  // Starts the process `options` describes, output where they say. Null
  // with a test failure when it cannot be started.
  static std::unique_ptr<plugin_client::ChildProcess> Start(const plugin_client::ChildProcess::Options& options) {
    std::string error;
    auto child = plugin_client::ChildProcess::Start(options, &error);
    EXPECT_NE(child, nullptr) << "cannot start " << options.path << ": " << error;
    return child;
  }

  // Connects to the helper's two link names in runtime_dir_, giving up
  // early when `helper` (may be null) has ended. Null with a test failure
  // on failure.
  std::unique_ptr<plugin_client::PluginConnection> ConnectToLinkNames(plugin_client::ChildProcess* helper) const {
    std::string error;
    auto c = plugin_client::PluginConnection::Connect(
        runtime_dir_, kWaitMs, [helper]() { return helper == nullptr || helper->Running(); }, &error);
    EXPECT_NE(c, nullptr) << error << "\nprocess log:\n" << ProcessLog();
    return c;
  }

  std::string runtime_dir_;
  std::string tmp_dir_;
  std::string log_path_;
  std::string helper_log_file_;

 private:
  TempDir root_;
  char separator_ = '/';
};

}  // namespace e2e

#endif  // TZ_TESTS_E2E_HARNESS_BASE_H_
