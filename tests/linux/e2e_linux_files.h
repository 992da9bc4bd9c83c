// Linux files for the whole-process test harness: private directories,
// socket files and an inotify directory watch. Shared by the Linux build's
// harness (e2e_harness_os.h here) and by the harness that drives the
// Windows build under Wine from Linux (tests/wine/e2e_harness_os.h).
// Included by those headers only, after tests/e2e_harness.h's helpers.
#ifndef TZ_TESTS_LINUX_E2E_LINUX_FILES_H_
#define TZ_TESTS_LINUX_E2E_LINUX_FILES_H_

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

// Makes the directory `path`, mode 0700: for this test's user only.
inline bool MakePrivateDirectory(const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }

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

}  // namespace e2e

#endif  // TZ_TESTS_LINUX_E2E_LINUX_FILES_H_
