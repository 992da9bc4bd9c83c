// Length-prefixed messages (platform/frame_reader.h) over a pair of
// connected stream sockets: the plug-in link's pipes once both are
// connected, in either direction.
#ifndef TZ_PLATFORM_LINUX_FRAMED_SOCKET_H_
#define TZ_PLATFORM_LINUX_FRAMED_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/frame_reader.h"
#include "platform/linux/unique_fd.h"
#include "platform/pipe_server.h"
#include "platform/sync.h"

namespace platform {

// Writes one frame (length prefix and `size` bytes) to the stream socket
// `fd`, blocking until all of it is handed to the kernel. Never raises
// SIGPIPE. Returns the number of payload bytes written: `size` on success,
// fewer (0 when not even the length went out) when the connection failed.
// Sizes above kMaxPipeMessageBytes are refused with 0. Any thread, one
// writer per socket at a time.
size_t WriteFrame(int fd, const char* data, size_t size);

// Both connections of the plug-in link: reads framed requests from the
// input socket and writes framed messages to the output socket. Used by the
// pipe thread alone (the input-ready waitable may be waited on from it).
class FramedConnection {
 public:
  FramedConnection(UniqueFd input, UniqueFd output);
  ~FramedConnection();

  // Signalled (polls readable) while the input socket has bytes, end of file
  // or an error to take.
  Waitable* input_ready() { return &input_ready_; }
  PipeServer::ReadStatus ReadMessage(char* buffer, size_t capacity, size_t* n);
  // Looks for end of file or an error on the input socket without taking a
  // byte.
  bool IsInputBroken();
  size_t WriteMessage(const char* data, size_t size);
  // Waits up to `flush_timeout_ms` until the plug-in has read everything
  // written to the output socket (or has gone), then shuts both sockets down
  // and closes them. Data already queued for the plug-in stays readable by
  // it after the close. Idempotent.
  void Close(int flush_timeout_ms);

 private:
  class InputReady : public Waitable {
   public:
    explicit InputReady(const FramedConnection* c) : c_(c) {}
    NativeHandle handle() const override { return c_->input_.get(); }
    bool ConsumeSignal() override { return true; }  // level-triggered

   private:
    const FramedConnection* c_;
  };

  UniqueFd input_;
  UniqueFd output_;
  InputReady input_ready_{this};
  FrameReader reader_;
};

// The connected phase of the socket pipe server: once both connections are accepted they are one
// FramedConnection, and reading, writing and the broken-input check forward
// to it (before that, reads report a broken pipe and writes write nothing).
// Derived servers create and connect, and set connection_. Used by the pipe
// thread alone.
class FramedPipeServer : public PipeServer {
 public:
  Waitable* input_ready() override {
    return connection_ != nullptr ? connection_->input_ready() : nullptr;
  }
  ReadStatus ReadMessage(char* buffer, size_t capacity, size_t* n) override {
    if (connection_ == nullptr) {
      *n = 0;
      return ReadStatus::kBroken;
    }
    return connection_->ReadMessage(buffer, capacity, n);
  }
  bool IsInputBroken() override { return connection_ == nullptr || connection_->IsInputBroken(); }
  size_t WriteMessage(const char* data, size_t size) override {
    return connection_ != nullptr ? connection_->WriteMessage(data, size) : 0;
  }

 protected:
  std::unique_ptr<FramedConnection> connection_;
};

// Waits up to `timeout_ms` until the peer of the stream socket `fd` has read
// everything written to it, or the connection is gone. True when drained.
bool WaitForSendQueueDrained(int fd, int timeout_ms);

}  // namespace platform

#endif  // TZ_PLATFORM_LINUX_FRAMED_SOCKET_H_
