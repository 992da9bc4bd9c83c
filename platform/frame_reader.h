// Length-prefixed messages on a byte stream: every message is a 4-byte
// little-endian length N (at most kMaxPipeMessageBytes) followed by N
// bytes. The Linux pipe server frames its Unix-domain sockets this way, and
// the fake platform its in-memory pipes, so that both assemble, skip and
// fail alike.
#ifndef TZ_PLATFORM_FRAME_READER_H_
#define TZ_PLATFORM_FRAME_READER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/pipe_server.h"

namespace platform {

// The size of the 4-byte length prefix.
constexpr size_t kFrameHeaderBytes = 4;

// Where a FrameReader takes its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Takes up to `size` (> 0) bytes that have already arrived, without
  // blocking. Returns the number taken (> 0), 0 when nothing has arrived
  // yet, or -1 at the end of the stream or on a failure (which the source
  // logs itself).
  virtual long Receive(char* buffer, size_t size) = 0;
};

// Incremental assembly of frames, without blocking: each call takes what
// the source holds, never more than the frame being assembled needs, and
// never allocates more than has arrived. Used by one thread at a time.
class FrameReader {
 public:
  FrameReader() = default;

  // Reads from `source` and delivers at most one message, with
  // PipeServer::ReadMessage's results: kMessage (copied into `buffer`, *n
  // its length), kPending, kSkipped (a frame longer than the limit was
  // discarded whole; also a message that does not fit `capacity`) or
  // kBroken (end of the stream or a failure; it stays broken).
  PipeServer::ReadStatus Read(ByteSource* source, char* buffer, size_t capacity, size_t* n);

  bool broken() const { return broken_; }
  void set_broken() { broken_ = true; }

 private:
  enum class Stage { kHeader, kPayload, kSkip };
  Stage stage_ = Stage::kHeader;
  uint8_t header_[kFrameHeaderBytes] = {};
  size_t header_got_ = 0;
  uint64_t length_ = 0;          // of the frame being read or skipped
  uint64_t got_ = 0;             // payload bytes taken so far
  std::vector<char> payload_;    // grows with what arrives
  bool broken_ = false;
};

}  // namespace platform

#endif  // TZ_PLATFORM_FRAME_READER_H_
