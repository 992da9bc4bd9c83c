// Whole-process test harness: runs the real tether_zelvan binary (and any
// stand-in process, such as a camera) in a private runtime directory and
// temporary directory, and talks to it over the real sockets through the
// plug-in stand-in's client library.
//
// Also: builders of the exact bytes of encoded values and messages, written
// independently of the lua_table library so that tests check the wire
// format itself; a directory watch (inotify) to wait for files to appear,
// change or close without fixed sleeps.
//
// Every wait has a generous deadline (kWaitMs); no test sleeps to
// synchronise. Threads: the test's thread.
#ifndef TZ_TESTS_E2E_HARNESS_H_
#define TZ_TESTS_E2E_HARNESS_H_

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/plugin_client/child_process.h"
#include "tools/plugin_client/plugin_connection.h"

namespace e2e {

// Deadline for every wait on the helper: long enough for a loaded machine
// running sanitizers, short enough that a hang fails the test.
constexpr int kWaitMs = 30000;

#ifdef TZ_HELPER_BINARY
inline const char* HelperBinary() { return TZ_HELPER_BINARY; }
#endif

// --- Exact bytes of the wire format --------------------------------------

inline std::string Le32(int32_t v) {
  std::string s(4, '\0');
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return s;
}
inline std::string NilBytes() { return Le32(1); }
inline std::string NumberBytes(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  std::string s = Le32(2);
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  return s;
}
// A string as the helper writes it: n = length + 1, the text, one zero.
inline std::string StringBytes(const std::string& text) {
  return Le32(3) + Le32(static_cast<int32_t>(text.size() + 1)) + text + std::string(1, '\0');
}
inline std::string DataBytes(const std::string& bytes) {
  return Le32(4) + Le32(static_cast<int32_t>(bytes.size())) + bytes;
}
// The head of a table of `count` entries; the entries follow.
inline std::string TableHead(int32_t count) { return Le32(5) + Le32(count); }
// A whole message: identifier, type, data.
inline std::string MessageBytes(int32_t id, const std::string& type_bytes, const std::string& data_bytes) {
  return Le32(id) + type_bytes + data_bytes;
}
// A request with a string type.
inline std::string RequestBytes(int32_t id, const std::string& type, const std::string& data_bytes = NilBytes()) {
  return MessageBytes(id, StringBytes(type), data_bytes);
}

inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
    out.push_back(' ');
  }
  return out;
}

// --- Files ---------------------------------------------------------------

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

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `condition` until it holds or `timeout_ms` passes; for conditions
// that no event announces (a file appearing on a path).
template <typename Condition>
bool WaitUntil(Condition condition, int timeout_ms = kWaitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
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

// Receives the next message within kWaitMs and returns its bytes; a test
// failure (and empty bytes) when none arrives.
inline std::string ReceiveBytes(plugin_client::PluginConnection* c) {
  std::string payload, error;
  plugin_client::ReceiveStatus s = c->ReceiveFrame(kWaitMs, &payload, &error);
  EXPECT_EQ(s, plugin_client::ReceiveStatus::kMessage) << error;
  return s == plugin_client::ReceiveStatus::kMessage ? payload : std::string();
}

// Sends a request with the string type `type` and data `data_bytes`.
inline void SendRequest(plugin_client::PluginConnection* c, int32_t id, const std::string& type,
                        const std::string& data_bytes = NilBytes()) {
  std::string error;
  ASSERT_TRUE(c->SendFrame(RequestBytes(id, type, data_bytes), &error)) << error;
}

// Receives messages until one satisfies `match` (within kWaitMs in all).
// Every message received on the way, the matching one last, is appended to
// *seen when given. Returns whether a match arrived; a test failure when
// not.
template <typename Match>
bool ReceiveUntil(plugin_client::PluginConnection* c, Match match,
                  std::vector<plugin_client::Message>* seen = nullptr, int timeout_ms = kWaitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    plugin_client::Message m;
    std::string error;
    plugin_client::ReceiveStatus s = c->Receive(static_cast<int>(left < 0 ? 0 : left), &m, &error);
    if (s != plugin_client::ReceiveStatus::kMessage) {
      ADD_FAILURE() << "no matching message: " << (s == plugin_client::ReceiveStatus::kTimeout ? "time-out" : error);
      return false;
    }
    bool hit = match(m);
    if (seen != nullptr) seen->push_back(std::move(m));
    if (hit) return true;
  }
}

// Receives until the event `name` (identifier 0) arrives.
inline bool WaitForEvent(plugin_client::PluginConnection* c, const std::string& name,
                         std::vector<plugin_client::Message>* seen = nullptr, int timeout_ms = kWaitMs) {
  return ReceiveUntil(
      c, [&name](const plugin_client::Message& m) { return m.id == 0 && m.TypeName() == name; }, seen,
      timeout_ms);
}

// Receives until the message with identifier `id` arrives.
inline bool WaitForResponse(plugin_client::PluginConnection* c, int32_t id,
                            std::vector<plugin_client::Message>* seen = nullptr, int timeout_ms = kWaitMs) {
  return ReceiveUntil(c, [id](const plugin_client::Message& m) { return m.id == id; }, seen, timeout_ms);
}

// Waits for the helper to end and returns its status; a test failure when
// it does not end in time.
inline plugin_client::ExitStatus WaitForExit(plugin_client::ChildProcess* child) {
  plugin_client::ExitStatus status;
  EXPECT_TRUE(child->WaitForExit(kWaitMs, &status)) << "the process did not end";
  return status;
}

}  // namespace e2e

#endif  // TZ_TESTS_E2E_HARNESS_H_
