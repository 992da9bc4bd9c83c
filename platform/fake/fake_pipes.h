// The fake platform's pipes: in-memory byte streams, one per direction,
// that behave like a connected stream socket in every build: a bounded
// buffer (writers block while it is full), end of stream once the writer
// has closed and the reader has taken everything, failed writes once the
// reader has closed, and a waitable handle that is signalled while the
// reader has something to take. The fake pipe server frames them with
// platform/frame_reader.h, as the Linux server frames its sockets.
#ifndef TZ_PLATFORM_FAKE_FAKE_PIPES_H_
#define TZ_PLATFORM_FAKE_FAKE_PIPES_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "platform/frame_reader.h"
#include "platform/sync.h"

namespace platform {

// One direction of a fake pipe. Thread-safe: one writer and one reader at a
// time, and any thread may close either end.
class FakeByteStream : public ByteSource {
 public:
  using Clock = std::chrono::steady_clock;

  // A stream buffering at most `capacity` bytes; null when the system
  // refused the event behind readable().
  static std::shared_ptr<FakeByteStream> Create(size_t capacity);
  ~FakeByteStream() override;

  // --- The writing end ---

  // Appends `size` bytes, blocking while the buffer is full. Returns the
  // number of bytes taken: `size`, or fewer once the reading end is closed
  // (0 when it was closed before) or the writing end was closed.
  size_t Write(const char* data, size_t size);
  // After what was written, the reader sees the end of the stream.
  // Idempotent.
  void CloseWriter();

  // --- The reading end ---

  // ByteSource: takes up to `size` buffered bytes without blocking; 0 when
  // none are there yet; -1 at the end of the stream or once the reading end
  // is closed.
  long Receive(char* buffer, size_t size) override;
  // Waits until `size` bytes have been taken into `buffer`. False at the
  // end of the stream, once the reading end is closed, or at `deadline`.
  bool ReadExact(char* buffer, size_t size, Clock::time_point deadline);
  // Throws away whatever arrives until the end of the stream. True at the
  // end, false at `deadline`.
  bool WaitForEnd(Clock::time_point deadline);
  // True when the end of the stream has been reached: the writer has closed
  // and nothing is left to take (or the reading end is closed).
  bool AtEnd();
  // Discards what is buffered; writes fail from now on. Idempotent.
  void CloseReader();
  // Signalled while Receive would return something other than 0.
  Waitable* readable() { return readable_.get(); }

  // Waits up to `timeout_ms` until the reader has taken everything written
  // or has closed its end. True when everything was taken.
  bool WaitUntilDrained(int timeout_ms);

 private:
  FakeByteStream(size_t capacity, std::unique_ptr<Event> readable);
  // Brings readable() in line with the state.
  void UpdateReadable();  // with mu_ held

  const size_t capacity_;
  const std::unique_ptr<Event> readable_;
  // std::mutex, for the condition variable; it guards the members below.
  std::mutex mu_;
  std::condition_variable cv_;  // notified on every change
  std::string buffer_;          // unread bytes from start_ on
  size_t start_ = 0;
  bool writer_closed_ = false;
  bool reader_closed_ = false;
};

}  // namespace platform

#endif  // TZ_PLATFORM_FAKE_FAKE_PIPES_H_
