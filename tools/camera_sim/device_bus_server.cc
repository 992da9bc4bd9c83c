/*
 * Serves a simulated camera to clients over a Unix socket in a bus directory and, on request, a
 * loopback TCP port, and takes JSON control lines on another Unix socket. Each listener has an
 * accept thread that starts one worker per connection; device workers send the camera's
 * description, then pass PTP commands to the camera object and write its replies, while control
 * workers can unplug, replug or reconfigure it. Attaching and detaching run one at a time under
 * `plug_mu_`; `workers_mu_` guards the worker lists, their descriptors and the attached flag. A
 * listener is stopped by waking and joining its accept thread first and only then ending its
 * workers, so that no worker can join the list unseen.
 */
#include "tools/camera_sim/device_bus_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/ptp_container.h"

namespace camera_sim {
namespace {

using nlohmann::json;
namespace ptp = platform::ptp;

// ServeDevice cuts a longer description to this many bytes before it writes the length prefix, so
// prefix and text agree.
constexpr uint32_t kMaxDescription = 1024;
// Compared with what is left in the buffer once the complete lines have been taken out, so it
// bounds a line whose newline has not arrived yet (1048576 bytes).
constexpr size_t kMaxControlLine = 1 << 20;

// Reads errno at the moment of the call, so it must come before clean-up calls such as close or
// unlink, which may overwrite errno.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The path must leave room for its terminating zero, hence `>=`: with the 108-byte `sun_path` of
// Linux, 107 bytes fit and 108 are refused rather than cut, as a cut path would name another
// socket.
bool FillAddress(const std::string& path, sockaddr_un* addr, std::string* error) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) {
    *error = "socket path too long (" + std::to_string(path.size()) + " bytes): " + path;
    return false;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Sends every byte of the iovecs. False when the connection failed.
bool SendAll(int fd, iovec* iov, int count) {
  // The kernel may take only part of the data, so the array is advanced in place and the caller
  // cannot reuse it. With parts of 4 and 100 bytes and 30 sent, the first part is dropped, `left`
  // becomes 26, and the second goes on at byte 26 with 74 to send.
  while (count > 0) {
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    // With MSG_NOSIGNAL a peer that has closed shows up as an error here; otherwise SIGPIPE would
    // by default end the whole process.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(n);
    // `>=` also steps over empty parts, so a data phase of zero bytes at the end does not keep the
    // loop going.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool SendBytes(int fd, const void* p, size_t n) {
  iovec iov{const_cast<void*>(p), n};
  return SendAll(fd, &iov, 1);
}

// Reads exactly n bytes. Returns 1 when done, 0 on end of stream before the
// first byte, -1 on an error or a stream that ends part way.
int ReadFull(int fd, void* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, static_cast<char*>(p) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return got == 0 ? 0 : -1;
    got += static_cast<size_t>(r);
  }
  return 1;
}

// Sends a header alone. `length` is whatever the caller claims and is not checked against what
// follows, which the malformed replies depend on.
bool SendHeader(int fd, uint32_t length, uint16_t type, uint16_t code, uint32_t tid) {
  uint8_t h[ptp::kContainerHeaderSize];
  ptp::ContainerHeader header;
  header.length = length;
  header.type = type;
  header.code = code;
  header.transaction_id = tid;
  ptp::EncodeContainerHeader(header, h);
  return SendBytes(fd, h, sizeof h);
}

// Writes the answer to one command. False when the connection must close.
bool SendReply(int fd, const Command& cmd, const Reply& r) {
  const uint32_t tid = cmd.transaction_id;
  // Returning true keeps the connection open: the client gets no answer, but its next command is
  // still read.
  if (r.kind == Reply::kSilence) return true;
  // Holds up only this connection, since each one has its own worker thread.
  if (r.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
  const uint8_t* data =
      r.has_data ? reinterpret_cast<const uint8_t*>(r.data->data()) + r.data_offset : nullptr;
  // The header announces the full length but only half the data follows: of 1001 bytes, 500 are
  // sent. Returning false then makes ServeDevice close the connection in the middle of the data
  // phase.
  if (r.kind == Reply::kDropMidData) {
    uint8_t h[ptp::kContainerHeaderSize];
    ptp::ContainerHeader header;
    header.length = static_cast<uint32_t>(ptp::kContainerHeaderSize + r.data_length);
    header.type = ptp::kDataContainer;
    header.code = cmd.code;
    header.transaction_id = tid;
    ptp::EncodeContainerHeader(header, h);
    iovec iov[2] = {{h, sizeof h}, {const_cast<uint8_t*>(data), r.data_length / 2}};
    SendAll(fd, iov, 2);
    return false;
  }
  // Variants that return true leave the connection usable after the bad header; those that return
  // false end it, because the client would still be waiting for the bytes that were announced.
  if (r.kind == Reply::kMalformed) {
    const std::string& v = r.malformed_variant;
    if (v == "short_length") {
      SendHeader(fd, 8, ptp::kResponseContainer, r.code, tid);
      return true;
    }
    if (v == "bad_type") {
      SendHeader(fd, 12, 7, r.code, tid);
      return true;
    }
    if (v == "huge_length") {
      SendHeader(fd, 0xFFFFFFF0u, ptp::kDataContainer, cmd.code, tid);
      std::vector<uint8_t> some(64, 0xEE);
      SendBytes(fd, some.data(), some.size());
      return false;
    }
    if (v == "truncated") {
      // Announces 32 bytes but sends the 12-byte PTP header and 4 more, so the reader is 16 bytes
      // short when the connection closes.
      SendHeader(fd, 32, ptp::kResponseContainer, r.code, tid);
      const uint8_t part[4] = {1, 0, 0, 0};
      SendBytes(fd, part, sizeof part);
      return false;
    }
    // wrong_tid: a whole, well-formed answer under another transaction id.
    Reply copy = r;
    // Without this change the recursive call would take the malformed branch again and never end.
    copy.kind = Reply::kNormal;
    Command other = cmd;
    other.transaction_id = tid + 1;
    return SendReply(fd, other, copy);
  }
  std::vector<uint8_t> response;
  ptp::EncodeParamsContainer(ptp::kResponseContainer, r.code, tid, r.params.data(),
                             std::min<size_t>(r.params.size(), ptp::kMaxContainerParams),
                             &response);
  if (!r.has_data) return SendBytes(fd, response.data(), response.size());
  uint8_t h[ptp::kContainerHeaderSize];
  ptp::ContainerHeader header;
  // The length field of a container counts its own header: 1000 bytes of data give 1012.
  header.length = static_cast<uint32_t>(ptp::kContainerHeaderSize + r.data_length);
  header.type = ptp::kDataContainer;
  header.code = cmd.code;
  header.transaction_id = tid;
  ptp::EncodeContainerHeader(header, h);
  // Data container and response go out in one gathered write, straight from the reply's buffer, so
  // a large picture is not copied into a joined message first.
  iovec iov[3] = {{h, sizeof h},
                  {const_cast<uint8_t*>(data), r.data_length},
                  {response.data(), response.size()}};
  return SendAll(fd, iov, 3);
}

// Leaves -1 behind, so a second call on the same variable does nothing and cannot close a number
// that has since been reused.
void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// AcceptLoop never reads the byte, so the pipe stays readable and the wake-up is not lost even if
// the loop is not yet in poll.
void Wake(int fd) {
  const char c = 1;
  while (::write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

// Returns a listening descriptor that the caller must close. The path must be free beforehand,
// because bind creates the socket file and fails if the name exists; a failure after bind removes
// the file again.
int ListenAt(const std::string& path, std::string* error) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr, error)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno("socket");
    return -1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = Errno(("bind " + path).c_str());
    ::close(fd);
    return -1;
  }
  if (::listen(fd, 16) != 0) {
    *error = Errno("listen");
    ::close(fd);
    ::unlink(path.c_str());
    return -1;
  }
  return fd;
}

// True when something accepts connections at `path`.
bool SomeoneListens(const std::string& path) {
  sockaddr_un addr;
  std::string ignored;
  if (!FillAddress(path, &addr, &ignored)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A socket file left behind by a process that has ended refuses the connection, which is how it
  // is told from a live one. A live server sees this probe as a connection that closes at once.
  const bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return live;
}

}  // namespace

// Takes XDG_RUNTIME_DIR only if it is an absolute path to an existing directory, and otherwise
// falls back to a per-user directory under /tmp. `*dir` is set only on success.
bool RuntimeDirectory(std::string* dir, std::string* error) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (xdg != nullptr && xdg[0] == '/' && ::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode)) {
    *dir = xdg;
    while (dir->size() > 1 && dir->back() == '/') dir->pop_back();
    return true;
  }
  const uid_t uid = ::getuid();
  const std::string fallback = "/tmp/tether_zelvan-" + std::to_string(uid);
  // An existing entry is no error yet; the checks below decide whether it can be used.
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = Errno(("mkdir " + fallback).c_str());
    return false;
  }
  // lstat looks at the entry itself, so a symbolic link is recognised instead of followed. Anyone
  // may create names in /tmp, therefore the entry must be a real directory of this user with no
  // group or other permissions: 0700 passes, 0750 fails because 0750 & 077 is 050.
  if (::lstat(fallback.c_str(), &st) != 0) {
    *error = Errno(("lstat " + fallback).c_str());
    return false;
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
      (st.st_mode & 077) != 0) {
    *error = fallback + " is not a private directory of this user";
    return false;
  }
  *dir = fallback;
  return true;
}

// Creates the bus directory if needed. A directory that is already there is fine, since several
// devices may share it; any other kind of file under that name is an error.
bool DeviceBusDirectory(std::string* dir, std::string* error) {
  std::string runtime;
  if (!RuntimeDirectory(&runtime, error)) return false;
  const std::string bus = runtime + "/ptp-devices";
  if (::mkdir(bus.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = Errno(("mkdir " + bus).c_str());
    return false;
  }
  struct stat st;
  if (::stat(bus.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = bus + " is not a directory";
    return false;
  }
  *dir = bus;
  return true;
}

// The identifier becomes part of file names in the bus directory, so it must not add a path
// component. A leading dot is kept for names such as Attach's temporary socket.
bool ValidDeviceId(const std::string& id, std::string* error) {
  if (id.empty() || id.size() > 100 || id[0] == '.') {
    *error = "device identifier must be 1 to 100 bytes and not start with '.'";
    return false;
  }
  // Read as unsigned char so that UTF-8 bytes pass: 0xC3 is 195 here, but would be -61 as a signed
  // char and be refused as a control byte.
  for (unsigned char c : id) {
    if (c == '/' || c < 0x20 || c == 0x7F) {
      *error = "device identifier must not hold '/' or control bytes";
      return false;
    }
  }
  return true;
}

// Only stores its arguments; Attach and StartControl open the sockets. The camera is not owned and
// must outlive the server, as even the destructor reports an event to it.
DeviceBusServer::DeviceBusServer(SimCamera* camera, std::string bus_dir, std::string id,
                                 std::function<void()> on_quit)
    : camera_(camera), bus_dir_(std::move(bus_dir)), id_(std::move(id)),
      on_quit_(std::move(on_quit)) {}

// Control goes first: once its workers are joined, no "replug" can attach the device again behind
// Detach.
DeviceBusServer::~DeviceBusServer() {
  StopControl();
  Detach();
}

// Uses `workers_mu_` and not `plug_mu_`, so the query need not wait for a Detach that is still
// joining connection threads.
bool DeviceBusServer::attached() const {
  platform::MutexLock l(&workers_mu_);
  return attached_;
}

// Takes effect at the next Attach; a running listener is left alone. A negative port means no TCP,
// and 0 lets the system choose a port, which tcp_port() then reports.
void DeviceBusServer::SetTcpPort(int port) {
  platform::MutexLock plug(&plug_mu_);
  tcp_request_ = port;
}

int DeviceBusServer::tcp_port() const { return tcp_port_.load(); }

namespace {

// A listening TCP socket on 127.0.0.1:port; -1 and *error on failure.
int ListenTcp(int port, int* bound_port, std::string* error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno("socket");
    return -1;
  }
  // Lets a replug bind the same port again while connections of the previous listener are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  // getsockname fills in the port really bound, which differs from `port` when that is 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = Errno(("TCP port " + std::to_string(port)).c_str());
    ::close(fd);
    return -1;
  }
  *bound_port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// Does nothing when already attached. The socket starts listening under a temporary name and is
// then renamed, so whoever sees the final name can connect at once. Threads start only after every
// step that can fail, so a failure has just descriptors and files to undo.
bool DeviceBusServer::Attach(std::string* error) {
  platform::MutexLock plug(&plug_mu_);
  if (listen_fd_ >= 0) return true;
  const std::string path = device_path();
  const std::string tmp = bus_dir_ + "/." + id_ + "." + std::to_string(::getpid()) + ".tmp";
  struct stat st;
  // A socket nobody listens on is a leftover, which the rename below replaces. A live device or
  // another kind of file is left untouched and makes the attach fail.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return false;
    }
    if (SomeoneListens(path)) {
      *error = "a live device already uses the identifier " + id_;
      return false;
    }
  }
  ::unlink(tmp.c_str());
  const int fd = ListenAt(tmp, error);
  if (fd < 0) return false;
  // The stat comes before the rename, while the temporary name is sure to be this socket; a rename
  // keeps device and inode numbers, so they still identify the file afterwards.
  if (::stat(tmp.c_str(), &st) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = Errno(("rename to " + path).c_str());
    ::unlink(tmp.c_str());
    ::close(fd);
    return false;
  }
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    *error = Errno("pipe2");
    ::unlink(path.c_str());
    ::close(fd);
    return false;
  }
  int tcp_fd = -1;
  int bound_port = -1;
  if (tcp_request_ >= 0) {
    tcp_fd = ListenTcp(tcp_request_, &bound_port, error);
    if (tcp_fd < 0 || ::pipe2(tcp_wake_, O_CLOEXEC) != 0) {
      // A valid `tcp_fd` here means that pipe2 failed; otherwise ListenTcp has already filled in
      // `*error`, and that message must not be overwritten.
      if (tcp_fd >= 0) *error = Errno("pipe2");
      if (tcp_fd >= 0) ::close(tcp_fd);
      CloseFd(&wake_pipe_[0]);
      CloseFd(&wake_pipe_[1]);
      ::unlink(path.c_str());
      ::close(fd);
      return false;
    }
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  listen_fd_ = fd;
  {
    platform::MutexLock l(&workers_mu_);
    attached_ = true;
  }
  // The thread gets copies of the descriptors, so it never reads the members that `plug_mu_`
  // guards.
  const int wake = wake_pipe_[0];
  accept_thread_ = std::thread([this, fd, wake] { AcceptLoop(fd, wake, Kind::kDevice); });
  json attached = {{"event", "attached"}, {"path", path}, {"description", camera_->Description()}};
  if (tcp_fd >= 0) {
    tcp_fd_ = tcp_fd;
    tcp_port_ = bound_port;
    const int tcp_wake = tcp_wake_[0];
    tcp_thread_ = std::thread([this, tcp_fd, tcp_wake] { AcceptLoop(tcp_fd, tcp_wake, Kind::kDevice); });
    attached["tcp_port"] = bound_port;
  }
  camera_->Event(attached);
  return true;
}

// Removes the name first so that new clients stop finding the device, then ends the listeners and
// the open connections. Returns only after their threads have finished, so it must not be called
// from a device worker.
void DeviceBusServer::Detach() {
  platform::MutexLock plug(&plug_mu_);
  if (listen_fd_ < 0) return;
  const std::string path = device_path();
  struct stat st;
  // Unlinks the file only if it is still the socket that Attach made; another process may have put
  // its own socket under the same name since.
  if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path.c_str());
  }
  {
    platform::MutexLock l(&workers_mu_);
    attached_ = false;
  }
  // Both device listeners share one worker list, so this first stop also ends connections that
  // came in over the Unix socket. The second stop collects those accepted in between.
  if (tcp_fd_ >= 0) {
    StopListener(Kind::kDevice, &tcp_fd_, tcp_wake_, &tcp_thread_);
    tcp_port_ = -1;
  }
  StopListener(Kind::kDevice, &listen_fd_, wake_pipe_, &accept_thread_);
  camera_->Event({{"event", "detached"}, {"path", path}});
}

// Joining the accept thread first guarantees that the worker list no longer grows when it is
// emptied below.
void DeviceBusServer::StopListener(Kind kind, int* listen_fd, int wake[2], std::thread* accept_thread) {
  Wake(wake[1]);
  if (accept_thread->joinable()) accept_thread->join();
  CloseFd(listen_fd);
  CloseFd(&wake[0]);
  CloseFd(&wake[1]);
  std::list<std::unique_ptr<Worker>> workers;
  {
    platform::MutexLock l(&workers_mu_);
    std::list<std::unique_ptr<Worker>>& accepted = kind == Kind::kDevice ? device_workers_ : control_workers_;
    for (auto& w : accepted) {
      // shutdown wakes a worker blocked in read but leaves the closing to the worker, which owns
      // the descriptor. A worker that is finishing has already set `fd` to -1 under this lock, so
      // a reused number is never hit.
      if (w->fd >= 0) ::shutdown(w->fd, SHUT_RDWR);
    }
    workers.swap(accepted);
  }
  // Joined without the lock, because each worker takes `workers_mu_` once more before it ends;
  // holding it here would deadlock.
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

// The caller holds `workers_mu_`. Joining a finished worker under the lock cannot deadlock,
// because `done` is set after the worker's last use of that mutex.
void DeviceBusServer::ReapWorkers(bool all) {
  for (auto* list : {&device_workers_, &control_workers_}) {
    for (auto it = list->begin(); it != list->end();) {
      if ((*it)->done.load() || all) {
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = list->erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Waits without a timeout, so only the wake pipe ends it. The pipe is checked before the listener,
// so a stop wins over a connection that is waiting to be accepted.
void DeviceBusServer::AcceptLoop(int listen_fd, int wake_fd, Kind kind) {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (kind == Kind::kDevice) {
      // Large pictures go out in big writes.
      int sndbuf = 4 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      // Over TCP every container goes out at once: with Nagle's rule a
      // small response behind a data phase would wait for the reader's
      // delayed acknowledgement (tens of milliseconds per transaction).
      // A Unix socket refuses the option, which changes nothing there.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // Held until the thread is stored in the worker: the new thread needs this lock first, so it
    // cannot finish and be reaped before then. Reaping at each accept keeps ended connections from
    // piling up.
    platform::MutexLock l(&workers_mu_);
    ReapWorkers(false);
    auto w = std::make_unique<Worker>();
    w->fd = fd;
    Worker* raw = w.get();
    if (kind == Kind::kDevice) {
      device_workers_.push_back(std::move(w));
      raw->thread = std::thread([this, raw] { ServeDevice(raw); });
    } else {
      control_workers_.push_back(std::move(w));
      raw->thread = std::thread([this, raw] { ServeControl(raw); });
    }
  }
}

// Runs one device connection from start to end: description first, then one command at a time,
// each answered before the next is read. The USB mode is read once, so a change of mode affects
// only later connections.
void DeviceBusServer::ServeDevice(Worker* w) {
  int fd;
  {
    platform::MutexLock l(&workers_mu_);
    fd = w->fd;
  }
  ConnectionState conn;
  conn.id = camera_->NewConnectionId();
  // Valid while the session is open: ConnectionClosed ends it before the
  // descriptor is closed.
  conn.peer_gone = [fd] {
    char c;
    // MSG_PEEK leaves the byte queued for the command loop. A result of 0 means the peer has ended
    // the stream, while EAGAIN only means that it is quiet.
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  };
  const bool mass_storage = camera_->MassStorage();
  std::string description = camera_->Description();
  if (description.size() > kMaxDescription) description.resize(kMaxDescription);
  camera_->Event({{"event", "connection"}, {"connection", conn.id}});
  const uint32_t delay = camera_->DescriptionDelayMs();
  bool alive = true;
  if (delay > 0) {
    // Waits, but notices a peer that goes away or an unplug meanwhile.
    pollfd p{fd, POLLIN, 0};
    // A fixed deadline, so a wait interrupted by a signal resumes with the time that is left and
    // does not start afresh.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      const int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      // A client that sends something early also ends the wait, and the description then goes out
      // before the delay is over. Only a hang-up or an error drops the connection.
      if (n != 0) {
        if (p.revents & (POLLHUP | POLLERR)) alive = false;
        break;
      }
    }
  }
  if (alive) {
    // The description goes out as a 4-byte little-endian length and then the text without a
    // terminator; 300 bytes are announced as 2C 01 00 00.
    uint8_t len[4];
    platform::PutLe32(len, static_cast<uint32_t>(description.size()));
    iovec iov[2] = {{len, 4}, {const_cast<char*>(description.data()), description.size()}};
    alive = SendAll(fd, iov, 2);
  }
  if (alive && mass_storage) {
    // In mass-storage mode the camera speaks no PTP: the first command
    // closes the connection unanswered.
    // The command is read whole first: closing with unread bytes would
    // reset the connection instead of ending it.
    uint8_t h[ptp::kContainerHeaderSize];
    ptp::ContainerHeader header;
    if (ReadFull(fd, h, sizeof h) == 1 && ptp::DecodeContainerHeader(h, sizeof h, &header) &&
        header.length <= ptp::kContainerHeaderSize + 4 * ptp::kMaxContainerParams) {
      uint8_t rest[4 * ptp::kMaxContainerParams];
      ReadFull(fd, rest, header.length - ptp::kContainerHeaderSize);
    }
    camera_->Event({{"event", "mass_storage_refused"}, {"connection", conn.id}});
    alive = false;
  }
  while (alive) {
    uint8_t h[ptp::kContainerHeaderSize];
    const int got = ReadFull(fd, h, sizeof h);
    if (got <= 0) break;
    ptp::ContainerHeader header;
    uint32_t params[ptp::kMaxContainerParams];
    size_t nparams = 0;
    uint8_t payload[4 * ptp::kMaxContainerParams];
    // The length is checked before anything is read into `payload`, whose size it must not exceed.
    // After a bad header the start of the next container is unknown, so the connection ends.
    if (!ptp::DecodeContainerHeader(h, sizeof h, &header) ||
        header.type != ptp::kCommandContainer ||
        header.length > ptp::kContainerHeaderSize + sizeof payload) {
      camera_->Event({{"event", "protocol_error"}, {"connection", conn.id},
                      {"error", "not a command container"}, {"length", header.length},
                      {"type", header.type}});
      break;
    }
    const size_t payload_size = header.length - ptp::kContainerHeaderSize;
    if (payload_size > 0 && ReadFull(fd, payload, payload_size) != 1) break;
    if (!ptp::DecodeParams(payload, payload_size, params, &nparams)) {
      camera_->Event({{"event", "protocol_error"}, {"connection", conn.id},
                      {"error", "parameters are not whole 4-byte words"}});
      break;
    }
    Command cmd;
    cmd.code = header.code;
    cmd.transaction_id = header.transaction_id;
    cmd.params.assign(params, params + nparams);
    const Reply reply = camera_->Handle(&conn, cmd);
    if (!SendReply(fd, cmd, reply)) break;
  }
  camera_->ConnectionClosed(&conn);
  camera_->Event({{"event", "disconnection"}, {"connection", conn.id}});
  {
    // Cleared before the close: afterwards the number may belong to a new connection, which
    // StopListener would then shut down by mistake.
    platform::MutexLock l(&workers_mu_);
    w->fd = -1;
  }
  ::close(fd);
  // Must stay the last step, since from here on the worker may be joined and deleted.
  w->done.store(true);
}

// Works on the control members without a lock, so it must not overlap with StopControl. Unlike
// Attach, it removes a leftover socket and binds directly at the final path.
bool DeviceBusServer::StartControl(std::string* error) {
  if (control_fd_ >= 0) return true;
  const std::string path = control_path();
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || SomeoneListens(path)) {
      *error = path + " is in use";
      return false;
    }
    ::unlink(path.c_str());
  }
  const int fd = ListenAt(path, error);
  if (fd < 0) return false;
  if (::pipe2(control_wake_, O_CLOEXEC) != 0) {
    *error = Errno("pipe2");
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  control_fd_ = fd;
  const int wake = control_wake_[0];
  control_thread_ = std::thread([this, fd, wake] { AcceptLoop(fd, wake, Kind::kControl); });
  return true;
}

// Joins the control workers, so it must not be called from a control command: the worker would
// wait for itself.
void DeviceBusServer::StopControl() {
  if (control_fd_ < 0) return;
  ::unlink(control_path().c_str());
  StopListener(Kind::kControl, &control_fd_, control_wake_, &control_thread_);
}

// Requests are separated by newlines, whatever the read boundaries: if one read brings a whole
// line and half of the next, the first is answered and the rest stays in `buffer`. Replies go out
// in the order of the requests.
void DeviceBusServer::ServeControl(Worker* w) {
  int fd;
  {
    platform::MutexLock l(&workers_mu_);
    fd = w->fd;
  }
  std::string buffer;
  char chunk[4096];
  bool open = true;
  while (open) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      json reply;
      // The `false` turns exceptions off: bad JSON yields a discarded value, which is answered
      // with an error while the connection stays open.
      json request = json::parse(line, nullptr, false);
      if (request.is_discarded() || !request.is_object()) {
        reply = {{"ok", false}, {"error", "request is not a JSON object"}};
      } else {
        reply = HandleControl(request);
      }
      // Invalid UTF-8, which a file path may contain, is replaced here; by default dump would
      // throw. Without indentation, and with newlines in strings escaped, a reply always fits on
      // one line.
      const std::string out = reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
      if (!SendBytes(fd, out.data(), out.size())) {
        open = false;
        break;
      }
    }
    if (buffer.size() > kMaxControlLine) {
      const std::string out = "{\"ok\":false,\"error\":\"request line too long\"}\n";
      SendBytes(fd, out.data(), out.size());
      break;
    }
  }
  {
    platform::MutexLock l(&workers_mu_);
    w->fd = -1;
  }
  ::close(fd);
  w->done.store(true);
}

// Runs on a control worker. Commands that concern the sockets are handled here, and the rest go to
// the camera; "set" and "status" go there too but need work on this side as well.
json DeviceBusServer::HandleControl(const json& request) {
  const std::string cmd = request.value("cmd", "");
  std::string error;
  if (cmd == "unplug") {
    Detach();
    return {{"ok", true}};
  }
  if (cmd == "replug") {
    if (!Attach(&error)) return {{"ok", false}, {"error", error}};
    return {{"ok", true}};
  }
  if (cmd == "quit") {
    // Called on this worker before the reply is written, so the callback must not wait for the
    // control workers to end, as StopControl does.
    if (on_quit_) on_quit_();
    return {{"ok", true}};
  }
  if (cmd == "recreate_bus") {
    const std::string how = request.value("how", "remove");
    const int gap_ms = request.value("gap_ms", 300);
    if ((how != "remove" && how != "replace") || gap_ms < 0 || gap_ms > 60000) {
      return {{"ok", false}, {"error", "how: \"remove\" or \"replace\"; gap_ms: 0 to 60000"}};
    }
    return RecreateBus(how, gap_ms);
  }
  if (cmd == "set") {
    // Read before the request is applied, to notice a change. An unplugged camera stays unplugged;
    // for an attached one the replug ends the open connections, so clients meet the new mode when
    // they connect again.
    const bool was_mass_storage = camera_->MassStorage();
    json reply = camera_->Control(request);
    // A changed USB mode re-enumerates the device, as a camera does.
    if (reply.value("ok", false) && camera_->MassStorage() != was_mass_storage && attached()) {
      Detach();
      if (!Attach(&error)) return {{"ok", false}, {"error", error}};
    }
    return reply;
  }
  json reply = camera_->Control(request);
  if (cmd == "status") {
    reply["attached"] = attached();
    reply["device_path"] = device_path();
  }
  return reply;
}

// Makes the bus directory vanish or be swapped for a new one, then restores the sockets. After an
// error the remaining steps still run, to bring back as much as possible, and the first error is
// the one reported.
json DeviceBusServer::RecreateBus(const std::string& how, int gap_ms) {
  const bool was_attached = attached();
  Detach();
  // The control socket lives in the bus directory: it waits outside while
  // the directory is gone (a renamed socket keeps its listener).
  const std::string runtime = bus_dir_.substr(0, bus_dir_.rfind('/'));
  const std::string parked = runtime + "/.tz-sim-control-" + std::to_string(::getpid()) + "-" + id_;
  const bool control_parked = ::rename(control_path().c_str(), parked.c_str()) == 0;
  std::string error;
  // rmdir needs an empty directory. This device's sockets have left it by now, but another
  // device's socket makes the removal fail.
  if (how == "remove") {
    if (::rmdir(bus_dir_.c_str()) != 0) error = Errno(("rmdir " + bus_dir_).c_str());
  } else {
    // The old directory is moved aside and a new one made at once, so the path is missing only
    // briefly but then leads to a different directory.
    const std::string old = runtime + "/.tz-sim-old-bus-" + std::to_string(::getpid());
    if (::rename(bus_dir_.c_str(), old.c_str()) != 0) {
      error = Errno(("rename " + bus_dir_).c_str());
    } else {
      if (::mkdir(bus_dir_.c_str(), 0700) != 0 && errno != EEXIST) error = Errno(("mkdir " + bus_dir_).c_str());
      ::rmdir(old.c_str());  // empty unless someone else left something there
    }
  }
  camera_->Event({{"event", "bus_recreate"}, {"how", how}, {"gap_ms", gap_ms}, {"error", error}});
  std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
  // Whoever comes first makes the directory again (the helper may have).
  bool made_by_other = true;
  if (::mkdir(bus_dir_.c_str(), 0700) == 0) {
    made_by_other = false;
  } else if (errno != EEXIST && error.empty()) {
    error = Errno(("mkdir " + bus_dir_).c_str());
  }
  // Done before Attach, and only if the socket was parked; its listener kept running throughout,
  // so open control connections are not affected.
  if (control_parked && ::rename(parked.c_str(), control_path().c_str()) != 0 && error.empty()) {
    error = Errno("rename control socket back");
  }
  std::string attach_error;
  // The order of the conditions matters: Attach runs whenever the device was attached before, even
  // after an earlier error, and only its message gives way to that error.
  if (was_attached && !Attach(&attach_error) && error.empty()) error = attach_error;
  if (!error.empty()) return {{"ok", false}, {"error", error}};
  return {{"ok", true}, {"made_by_other", made_by_other}};
}

// Client side of the control channel: one connection, one request, one reply line. The request
// must hold no newline inside, since the server would take it as two requests while only the first
// reply is read.
bool ControlRequest(const std::string& control_path, const std::string& request,
                    std::string* reply, std::string* error, int timeout_ms) {
  sockaddr_un addr;
  if (!FillAddress(control_path, &addr, error)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno("socket");
    return false;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = Errno(("connect " + control_path).c_str());
    ::close(fd);
    return false;
  }
  std::string line = request;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  line.push_back('\n');
  if (!SendBytes(fd, line.data(), line.size())) {
    *error = Errno("send");
    ::close(fd);
    return false;
  }
  std::string got;
  // The time limit starts once the request has been sent, so it covers the wait for the reply but
  // not connecting or sending.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const size_t nl = got.find('\n');
    if (nl != std::string::npos) {
      *reply = got.substr(0, nl);
      ::close(fd);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      *error = "no reply from " + control_path;
      ::close(fd);
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // A timeout returns to the top of the loop, where the time left is found to be used up and the
    // error is set.
    if (n <= 0) continue;
    char chunk[4096];
    const ssize_t r = ::read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *error = "control channel closed without a reply";
      ::close(fd);
      return false;
    }
    got.append(chunk, static_cast<size_t>(r));
  }
}

}  // namespace camera_sim
