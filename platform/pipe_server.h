// The plug-in's two message pipes, server side: the input pipe that carries
// requests from the plug-in and the output pipe that carries responses and
// events to it. One message on a pipe is one request, response or event;
// the framing and the naming of the pipes belong to the implementation.
#ifndef TZ_PLATFORM_PIPE_SERVER_H_
#define TZ_PLATFORM_PIPE_SERVER_H_

#include <cstddef>
#include <cstdint>

#include "platform/sync.h"

namespace platform {

// The largest message either pipe carries, in bytes.
constexpr uint32_t kMaxPipeMessageBytes = 2097152;

// How long Close() waits at most for the plug-in to read what was written.
constexpr int kPipeFlushTimeoutMs = 5000;

// Used by one thread only (the pipe thread), apart from construction.
class PipeServer {
 public:
  virtual ~PipeServer() = default;

  // Creates both pipes under their names so that the plug-in can connect.
  // Returns false when either pipe cannot be created (the names are taken by
  // another server, the runtime directory is unusable, a system call
  // failed); nothing is left behind then.
  virtual bool Create() = 0;

  // Blocks without time-out until the plug-in has connected to both pipes,
  // in either order. Connections made before the call count at once.
  // Returns false when accepting failed for good.
  virtual bool WaitForConnection() = 0;

  // Signalled while the input pipe has something to take: part of a
  // message, a whole message, end of file or an error. Valid after a
  // successful WaitForConnection.
  virtual Waitable* input_ready() = 0;

  enum class ReadStatus {
    kMessage,   // a whole message is in the buffer; *n holds its length
    kPending,   // no whole message yet; wait on input_ready() again
    kSkipped,   // a message longer than the limit was discarded whole
    kBroken,    // the plug-in closed its end, or the connection failed
  };
  // Takes what has arrived on the input pipe without blocking, and delivers
  // at most one whole message into `buffer` (`capacity` bytes, at least
  // kMaxPipeMessageBytes). Zero-length messages are delivered as kMessage
  // with *n == 0.
  virtual ReadStatus ReadMessage(char* buffer, size_t capacity, size_t* n) = 0;

  // Reports whether the input pipe is broken, without taking any message.
  virtual bool IsInputBroken() = 0;

  // Writes `size` bytes as one message on the output pipe and waits until
  // it has been handed over. Returns the number of bytes written: `size` on
  // success, less (0 when nothing) on failure. Never raises a signal.
  virtual size_t WriteMessage(const char* data, size_t size) = 0;

  // Waits until the plug-in has read what was written (as far as the
  // platform can tell), then disconnects and closes both pipes.
  virtual void Close() = 0;
};

}  // namespace platform

#endif  // TZ_PLATFORM_PIPE_SERVER_H_
