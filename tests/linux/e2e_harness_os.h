// The Linux part of the whole-process test harness (see
// tests/e2e_harness.h): private directories, the socket files, an inotify
// directory watch, and the Harness that starts processes in a private
// world. Included by tests/e2e_harness.h only.
#ifndef TZ_TESTS_LINUX_E2E_HARNESS_OS_H_
#define TZ_TESTS_LINUX_E2E_HARNESS_OS_H_

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {

// A fresh directory made with mkdtemp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/tz_e2e_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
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
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline bool IsSocket(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

inline ino_t InodeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Watches one directory with inotify, to wait for something to happen to a
// named entry (created, deleted, opened and closed, moved).
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const std::string& dir, uint32_t mask) {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(), mask) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~DirectoryWatch() {
    if (fd_ >= 0) close(fd_);
  }
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Waits until an event with a bit of `mask` on the entry `name` arrives.
  bool WaitFor(const std::string& name, uint32_t mask, int timeout_ms = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    alignas(struct inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<struct inotify_event*>(p);
          if ((ev->mask & mask) != 0 && ev->len > 0 && name == ev->name) return true;
          p += sizeof(struct inotify_event) + ev->len;
        }
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      struct pollfd pfd = {fd_, POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(left));
    }
  }

 private:
  int fd_ = -1;
};

// --- Processes -----------------------------------------------------------

// One private world for whole-process tests: a runtime directory (the
// pipes, the device bus) and a temporary directory (pictures), both mode
// 0700, and a log file collecting the output of every process started here.
class Harness {
 public:
  Harness() {
    if (!root_.ok()) return;
    runtime_dir_ = root_.path() + "/run";
    tmp_dir_ = root_.path() + "/tmp";
    log_path_ = root_.path() + "/processes.log";
    if (mkdir(runtime_dir_.c_str(), 0700) != 0 || mkdir(tmp_dir_.c_str(), 0700) != 0) runtime_dir_.clear();
  }

  bool ok() const { return !runtime_dir_.empty(); }
  const std::string& runtime_dir() const { return runtime_dir_; }
  const std::string& tmp_dir() const { return tmp_dir_; }
  std::string input_socket() const { return runtime_dir_ + "/" + plugin_client::kInputSocketName; }
  std::string output_socket() const { return runtime_dir_ + "/" + plugin_client::kOutputSocketName; }
  std::string device_bus_dir() const { return runtime_dir_ + "/ptp-devices"; }
  // Everything the started processes printed so far.
  std::string ProcessLog() const { return ReadFile(log_path_); }

  // Starts `path` with `args` in this world: XDG_RUNTIME_DIR and TMPDIR set
  // to the private directories, output appended to the log. Null with a
  // test failure when it cannot be started.
  std::unique_ptr<plugin_client::ChildProcess> StartProcess(const std::string& path,
                                                            const std::vector<std::string>& args = {}) {
    plugin_client::ChildProcess::Options options;
    options.path = path;
    options.args = args;
    options.env["XDG_RUNTIME_DIR"] = runtime_dir_;
    options.env["TMPDIR"] = tmp_dir_;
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

  // Connects to the helper's two sockets, giving up early when `helper`
  // (may be null) has ended. Null with a test failure on failure.
  std::unique_ptr<plugin_client::PluginConnection> Connect(plugin_client::ChildProcess* helper) {
    std::string error;
    auto c = plugin_client::PluginConnection::Connect(
        runtime_dir_, kWaitMs, [helper]() { return helper == nullptr || helper->Running(); }, &error);
    EXPECT_NE(c, nullptr) << error << "\nprocess log:\n" << ProcessLog();
    return c;
  }

  // True when no helper holds the link's names any more: both socket files
  // are gone.
  bool LinkNamesReleased() const { return !PathExists(input_socket()) && !PathExists(output_socket()); }

  // Waits until both socket files of a helper are in place.
  bool WaitForSockets() {
    return WaitUntil([this]() { return IsSocket(input_socket()) && IsSocket(output_socket()); });
  }

 private:
  TempDir root_;
  std::string runtime_dir_;
  std::string tmp_dir_;
  std::string log_path_;
};

}  // namespace e2e

#endif  // TZ_TESTS_LINUX_E2E_HARNESS_OS_H_
