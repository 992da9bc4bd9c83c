/*
 * Carries length-prefixed messages over two stream sockets, one for input and one for output.
 * WriteFrame puts the length before an outgoing payload and sends both; incoming bytes pass
 * through a SocketSource into the connection's FrameReader. Close lets the output drain, then
 * shuts both sockets down; from then on reads report a broken pipe and writes return 0.
 */
#include "platform/linux/framed_socket.h"

#include "platform/byte_order.h"
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/linux/errors.h"
#include "platform/log.h"

namespace platform {
namespace {

// The input socket as a FrameReader's source: non-blocking receives.
class SocketSource : public ByteSource {
 public:
  explicit SocketSource(int fd) : fd_(fd) {}
  // End of file is recv's 0 and falls through to -1 without a log line, because 0 here means that
  // nothing has arrived yet.
  long Receive(char* buffer, size_t size) override {
    ssize_t rc = RetryOnEintr([&] { return ::recv(fd_, buffer, size, MSG_DONTWAIT); });
    if (rc > 0) return static_cast<long>(rc);
    if (rc < 0 && IsWouldBlock(errno)) return 0;
    if (rc < 0) Log("pipe: reading the input pipe failed: %s", ErrnoText(errno).c_str());
    return -1;
  }

 private:
  const int fd_;
};

}  // namespace

size_t WriteFrame(int fd, const char* data, size_t size) {
  // Null data is accepted only with size 0, which sends a bare header.
  if (size > kMaxPipeMessageBytes || (size > 0 && data == nullptr)) return 0;
  uint8_t header[kFrameHeaderBytes];
  const uint32_t n = static_cast<uint32_t>(size);
  PutLe32(header, n);

  const size_t total = kFrameHeaderBytes + size;
  size_t sent = 0;
  while (sent < total) {
    iovec iov[2];
    int count = 0;
    if (sent < kFrameHeaderBytes) {
      iov[count++] = {header + sent, kFrameHeaderBytes - sent};
      if (size > 0) iov[count++] = {const_cast<char*>(data), size};
    } else {
      // After a partial send the rest starts inside the payload. With a 4-byte header and 10
      // payload bytes, a first send of 6 leaves 8 bytes from payload offset 2.
      iov[count++] = {const_cast<char*>(data) + (sent - kFrameHeaderBytes), total - sent};
    }
    msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t rc = RetryOnEintr([&] { return ::sendmsg(fd, &msg, MSG_NOSIGNAL); });
    if (rc < 0) {
      if (IsWouldBlock(errno)) {
        // A non-blocking socket: wait until it takes more.
        pollfd p = {fd, POLLOUT, 0};
        if (RetryOnEintr([&] { return ::poll(&p, 1, -1); }) < 0) break;
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0) break;
        continue;
      }
      break;
    }
    sent += static_cast<size_t>(rc);
  }
  return sent <= kFrameHeaderBytes ? 0 : sent - kFrameHeaderBytes;
}

bool WaitForSendQueueDrained(int fd, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return false;
    // Looking at the queue before the hang-up makes a peer that read everything and then closed
    // count as drained.
    if (queued <= 0) return true;
    // No events are requested because poll reports POLLHUP, POLLERR and POLLNVAL regardless.
    pollfd p = {fd, 0, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      return false;  // the plug-in has gone; nobody will read the rest
    }
    if (Clock::now() >= deadline) return false;
    // No event tells that the peer has read; look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// input_ready_ points back to this object, so a connection has to stay at the address where it was
// built.
FramedConnection::FramedConnection(UniqueFd input, UniqueFd output)
    : input_(std::move(input)), output_(std::move(output)) {}

FramedConnection::~FramedConnection() = default;

PipeServer::ReadStatus FramedConnection::ReadMessage(char* buffer, size_t capacity, size_t* n) {
  if (!input_.valid()) {
    *n = 0;
    return PipeServer::ReadStatus::kBroken;
  }
  // The source holds just the descriptor and is made anew for each call; what must last between
  // calls lives in reader_.
  SocketSource source(input_.get());
  return reader_.Read(&source, buffer, capacity, n);
}

bool FramedConnection::IsInputBroken() {
  if (reader_.broken() || !input_.valid()) return true;
  char c;
  ssize_t rc = RetryOnEintr([&] { return ::recv(input_.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT); });
  // Waiting bytes count as not broken even if the peer has already closed, so requests still
  // queued can be read first.
  if (rc > 0) return false;
  if (rc < 0 && IsWouldBlock(errno)) return false;
  return true;
}

size_t FramedConnection::WriteMessage(const char* data, size_t size) {
  if (!output_.valid()) return 0;
  return WriteFrame(output_.get(), data, size);
}

void FramedConnection::Close(int flush_timeout_ms) {
  if (output_.valid()) {
    // Draining comes before the shutdown, and its result is ignored: after the timeout the sockets
    // are closed anyway.
    WaitForSendQueueDrained(output_.get(), flush_timeout_ms);
    // Shutting down only ends our sending; what the plug-in has not read
    // yet stays in its receive queue and is read before end of file.
    ::shutdown(output_.get(), SHUT_WR);
    output_.reset();
  }
  if (input_.valid()) {
    ::shutdown(input_.get(), SHUT_RDWR);
    input_.reset();
  }
  reader_.set_broken();
}

}  // namespace platform
