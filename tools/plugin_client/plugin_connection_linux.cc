/*
 * Talks to a helper over two Unix stream sockets, one for frames sent and one for frames received.
 * ResolveRuntimeDirectory picks the directory, and Connect retries there until both sockets are
 * open or it gives up. A frame is a 4-byte length and then the payload; ReceiveFrame collects
 * bytes in pending_ until a whole frame is there. pending_ outlives the call, so bytes read beyond
 * one frame serve the next.
 */
#include "tools/plugin_client/plugin_connection.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/byte_order.h"


namespace plugin_client {

namespace {

using Clock = std::chrono::steady_clock;

// Not below 0, because poll takes a negative time as no limit. Fractions are cut off, so 0.9 ms
// left counts as 0.
int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::string ErrnoText(const std::string& what, int err) { return what + ": " + strerror(err); }

// One connect attempt. Returns the fd, or -1 with errno set.
int ConnectOnce(const std::string& path) {
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit as well: with the 108 bytes of sun_path on Linux, 107 characters
  // pass and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // SOCK_CLOEXEC keeps the descriptor out of programs started later; a copy held there would keep
  // the connection open after CloseInput.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int r;
  do {
    r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  // A write that cannot make progress for a minute means the helper has
  // stopped reading; fail instead of hanging.
  timeval tv = {60, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool WriteAll(int fd, const char* data, size_t size, std::string* error) {
  if (fd < 0) {
    *error = "the input connection is closed";
    return false;
  }
  // send may take only part: if 6 of 10 bytes go out, the next round sends the other 4. When the
  // send time-out from ConnectOnce runs out, send returns -1 and the write fails, perhaps with
  // some bytes already sent.
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = ErrnoText("write to the helper failed", errno);
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void PutLe32(std::string* out, uint32_t v) {
  uint8_t b[4];
  platform::PutLe32(b, v);
  out->append(reinterpret_cast<const char*>(b), sizeof(b));
}

uint32_t GetLe32(const std::string& s) { return platform::GetLe32(reinterpret_cast<const uint8_t*>(s.data())); }

}  // namespace

bool ResolveRuntimeDirectory(std::string* dir, std::string* error) {
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  struct stat st;
  // Anything but an absolute path to an existing directory is passed over without an error, and
  // the fallback is tried.
  if (xdg != nullptr && xdg[0] == '/' && stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) {
    *dir = xdg;
    while (dir->size() > 1 && dir->back() == '/') dir->pop_back();
    return true;
  }
  std::string fallback = "/tmp/tether_zelvan-" + std::to_string(getuid());
  // lstat looks at the name itself, so a symbolic link is seen as a link and not as its target.
  // /tmp is shared, so another user may own this name.
  if (lstat(fallback.c_str(), &st) != 0) {
    if (errno == ENOENT) {  // the helper creates it
      *dir = fallback;
      return true;
    }
    *error = ErrnoText("cannot look at " + fallback, errno);
    return false;
  }
  // Mode 0700 passes; 0750 is refused, since 0750 & 077 is 050.
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0) {
    *error = fallback + " is not a private directory of this user; refusing it";
    return false;
  }
  *dir = fallback;
  return true;
}

std::unique_ptr<PluginConnection> PluginConnection::Connect(const std::string& runtime_dir,
                                                            int timeout_ms,
                                                            const std::function<bool()>& keep_trying,
                                                            std::string* error) {
  const std::string input_path = runtime_dir + "/" + kInputSocketName;
  const std::string output_path = runtime_dir + "/" + kOutputSocketName;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int input_fd = -1;
  int output_fd = -1;
  int last_errno = 0;
  // Each round tries just the socket still missing and keeps a connected one. The check for giving
  // up follows the attempts, so even a time-out of 0 gives one try.
  for (;;) {
    if (input_fd < 0) {
      input_fd = ConnectOnce(input_path);
      if (input_fd < 0) last_errno = errno;
    }
    if (output_fd < 0) {
      output_fd = ConnectOnce(output_path);
      if (output_fd < 0) last_errno = errno;
    }
    if (input_fd >= 0 && output_fd >= 0) {
      return std::unique_ptr<PluginConnection>(new PluginConnection(input_fd, output_fd));
    }
    bool give_up = MillisecondsLeft(deadline) == 0;
    if (!give_up && keep_trying && !keep_trying()) give_up = true;
    if (give_up) {
      *error = ErrnoText("cannot connect to the helper in " + runtime_dir, last_errno);
      if (input_fd >= 0) close(input_fd);
      if (output_fd >= 0) close(output_fd);
      return nullptr;
    }
    // The helper is not listening yet: try again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

PluginConnection::~PluginConnection() {
  CloseInput();
  CloseOutput();
}

bool PluginConnection::SendFrame(const std::string& payload, std::string* error) {
  // The length field has 32 bits. kMaxMessageBytes is not applied here; it limits received frames.
  if (payload.size() > UINT32_MAX) {
    *error = "message too long to frame";
    return false;
  }
  std::string frame;
  frame.reserve(4 + payload.size());
  PutLe32(&frame, static_cast<uint32_t>(payload.size()));
  frame += payload;
  return WriteAll(static_cast<int>(input_fd_), frame.data(), frame.size(), error);
}

bool PluginConnection::SendRawBytes(const std::string& bytes, std::string* error) {
  return WriteAll(static_cast<int>(input_fd_), bytes.data(), bytes.size(), error);
}

ReceiveStatus PluginConnection::ReceiveFrame(int timeout_ms, std::string* payload,
                                             std::string* error) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    // Buffered frames are served before the socket is looked at, even after CloseOutput. With 11
    // bytes pending and a length of 5, 7 >= 5 holds: bytes 4 to 8 become the payload, 9 bytes are
    // erased and 2 stay for the next frame.
    if (pending_.size() >= 4) {
      uint32_t n = GetLe32(pending_);
      // Checked before the payload is waited for, so pending_ does not fill up toward a huge
      // length. The header stays in pending_, and later calls fail on it again.
      if (n > kMaxMessageBytes) {
        *error = "the helper sent a frame of " + std::to_string(n) + " bytes";
        return ReceiveStatus::kError;
      }
      if (pending_.size() - 4 >= n) {
        payload->assign(pending_, 4, n);
        pending_.erase(0, 4 + static_cast<size_t>(n));
        return ReceiveStatus::kMessage;
      }
    }
    if (output_fd_ < 0) {
      *error = "the output connection is closed";
      return ReceiveStatus::kError;
    }
    struct pollfd p = {static_cast<int>(output_fd_), POLLIN, 0};
    int r = poll(&p, 1, timeout_ms < 0 ? -1 : MillisecondsLeft(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      *error = ErrnoText("poll failed", errno);
      return ReceiveStatus::kError;
    }
    // A time-out keeps a partial frame in pending_, and the next call goes on from there.
    if (r == 0) return ReceiveStatus::kTimeout;
    char buf[65536];
    ssize_t got = read(static_cast<int>(output_fd_), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return ReceiveStatus::kClosed;
      *error = ErrnoText("read from the helper failed", errno);
      return ReceiveStatus::kError;
    }
    if (got == 0) {
      // Whole frames were taken at the top of the loop, so bytes left here are part of one.
      if (!pending_.empty()) {
        *error = "the helper closed the connection inside a message";
        return ReceiveStatus::kError;
      }
      return ReceiveStatus::kClosed;
    }
    pending_.append(buf, static_cast<size_t>(got));
  }
}

void PluginConnection::CloseInput() {
  if (input_fd_ >= 0) {
    close(static_cast<int>(input_fd_));
    // Marks the field closed so that the destructor does not close a number the system may since
    // have given to another file.
    input_fd_ = kClosed;
  }
}

void PluginConnection::CloseOutput() {
  if (output_fd_ >= 0) {
    close(static_cast<int>(output_fd_));
    output_fd_ = kClosed;
  }
}

}  // namespace plugin_client
