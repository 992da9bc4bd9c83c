#include "platform/linux/pipe_server_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/linux/errors.h"
#include "platform/log.h"
#include "platform/linux/framed_socket.h"
#include "platform/linux/runtime_dir.h"
#include "platform/linux/unique_fd.h"

namespace platform {

const char kInputSocketName[] = "tether_zelvan-plugin-input";
const char kOutputSocketName[] = "tether_zelvan-plugin-output";
const char kPipeLockName[] = "tether_zelvan-plugin.lock";

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

namespace {

// Removes a socket file left behind by a helper that died. Anything else
// under that name is left alone and makes creation fail.
bool RemoveStaleSocket(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISSOCK(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// A listening socket bound to `path`, reachable only by the user.
UniqueFd Listen(const std::string& path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return UniqueFd();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fd;
  // The mode of an unbound socket becomes the mode of the file bind creates.
  ::fchmod(fd.get(), 0600);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  if (::listen(fd.get(), 16) != 0) {
    ::unlink(path.c_str());
    return UniqueFd();
  }
  return fd;
}

// Used by the pipe thread alone.
class SocketPipeServer : public FramedPipeServer {
 public:
  explicit SocketPipeServer(std::string runtime_dir) : runtime_dir_(std::move(runtime_dir)) {}

  ~SocketPipeServer() override {
    if (connection_ != nullptr) connection_->Close(0);
    StopListening();
  }

  bool Create() override {
    if (lock_.valid() || connection_ != nullptr) return false;
    IgnoreSigpipe();
    std::string dir = runtime_dir_;
    if (dir.empty() && !RuntimeDirectory(&dir)) return false;
    input_path_ = dir + "/" + kInputSocketName;
    output_path_ = dir + "/" + kOutputSocketName;

    const std::string lock_path = dir + "/" + kPipeLockName;
    UniqueFd lock(RetryOnEintr([&] {
      return ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }));
    if (!lock.valid()) return false;
    // Another helper holds the names: give up at once.
    if (RetryOnEintr([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); }) != 0) return false;

    if (!RemoveStaleSocket(input_path_) || !RemoveStaleSocket(output_path_)) return false;
    UniqueFd input = Listen(input_path_);
    if (!input.valid()) return false;
    UniqueFd output = Listen(output_path_);
    if (!output.valid()) {
      ::unlink(input_path_.c_str());
      return false;
    }
    lock_ = std::move(lock);
    listen_[0] = std::move(input);
    listen_[1] = std::move(output);
    return true;
  }

  bool WaitForConnection() override {
    if (connection_ != nullptr) return true;
    if (!lock_.valid()) return false;
    UniqueFd accepted[2];
    while (!accepted[0].valid() || !accepted[1].valid()) {
      pollfd fds[2];
      int map[2];
      nfds_t count = 0;
      for (int i = 0; i < 2; ++i) {
        if (accepted[i].valid()) continue;
        fds[count] = {listen_[i].get(), POLLIN, 0};
        map[count++] = i;
      }
      if (RetryOnEintr([&] { return ::poll(fds, count, -1); }) < 0) return false;
      for (nfds_t k = 0; k < count; ++k) {
        if (fds[k].revents == 0) continue;
        if ((fds[k].revents & (POLLERR | POLLNVAL)) != 0) return false;
        const int i = map[k];
        UniqueFd conn;
        if (!AcceptOne(listen_[i].get(), &conn)) return false;
        if (conn.valid()) accepted[i] = std::move(conn);
      }
    }
    StopListening();
    connection_ = std::make_unique<FramedConnection>(std::move(accepted[0]), std::move(accepted[1]));
    return true;
  }

  void Close() override {
    if (connection_ != nullptr) connection_->Close(kPipeFlushTimeoutMs);
    StopListening();
  }

 private:
  // Accepts one pending connection. *conn stays empty when there was none
  // after all, or when it came from another user (closed at once). False
  // when accepting failed for good.
  static bool AcceptOne(int listener, UniqueFd* conn) {
    UniqueFd fd(RetryOnEintr([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }));
    if (!fd.valid()) {
      // The connection went away before we took it: keep waiting. Anything
      // else (out of descriptors or memory) would leave the connection
      // pending and the wait spinning, so it ends the wait.
      return IsWouldBlock(errno) || errno == ECONNABORTED || errno == EPROTO;
    }
    ucred cred = {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
        cred.uid != ::geteuid()) {
      Log("pipe: a connection from user %u was refused: not the helper's user", static_cast<unsigned>(cred.uid));
      return true;  // not our user's plug-in: dropped by the destructor
    }
    *conn = std::move(fd);
    return true;
  }

  // Closes the listening sockets, removes their files and releases the
  // names for the next helper.
  void StopListening() {
    for (UniqueFd& fd : listen_) {
      if (fd.valid()) {
        fd.reset();
      }
    }
    if (lock_.valid()) {
      ::unlink(input_path_.c_str());
      ::unlink(output_path_.c_str());
      lock_.reset();  // the lock goes with the descriptor
    }
  }

  const std::string runtime_dir_;
  std::string input_path_;
  std::string output_path_;
  UniqueFd lock_;
  UniqueFd listen_[2];  // input, output
};

}  // namespace

std::unique_ptr<PipeServer> NewSocketPipeServer(const std::string& runtime_dir) {
  return std::make_unique<SocketPipeServer>(runtime_dir);
}

}  // namespace platform
