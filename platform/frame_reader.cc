/*
 * Turns a byte stream into whole messages, at most one per call, without waiting for bytes.
 * Progress lives in the members, so a call that ends as pending is resumed by the next one at the
 * same byte of the header or payload. Each frame passes from header to payload or skip and back to
 * header; a failed receive is remembered and ends all later reads.
 */
#include "platform/frame_reader.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/log.h"

namespace platform {
namespace {

// Bytes taken from the source per call while assembling a payload.
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

PipeServer::ReadStatus FrameReader::Read(ByteSource* source, char* buffer, size_t capacity, size_t* n) {
  using RS = PipeServer::ReadStatus;
  *n = 0;
  if (broken_) return RS::kBroken;
  char scratch[kReadChunk];
  for (;;) {
    if (stage_ == Stage::kHeader) {
      long rc = source->Receive(reinterpret_cast<char*>(header_) + header_got_, kFrameHeaderBytes - header_got_);
      if (rc == 0) return RS::kPending;
      if (rc < 0) {
        broken_ = true;
        return RS::kBroken;
      }
      header_got_ += static_cast<size_t>(rc);
      if (header_got_ < kFrameHeaderBytes) continue;  // the rest may be there already
      length_ = GetLe32(header_);
      header_got_ = 0;
      got_ = 0;
      payload_.clear();
      // Chosen before any payload byte is taken, so an oversized frame is counted through but
      // never stored.
      stage_ = length_ > kMaxPipeMessageBytes ? Stage::kSkip : Stage::kPayload;
    }

    if (got_ < length_) {
      // Capped at this frame's remainder, so the next header stays in the source: 100000 bytes are
      // requested as 65536, then 34464 if the first request is filled.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(length_ - got_, sizeof scratch));
      long rc = source->Receive(scratch, want);
      if (rc == 0) return RS::kPending;
      if (rc < 0) {
        broken_ = true;
        Log("pipe: the input pipe broke in the middle of a message (%llu of %llu bytes)",
            static_cast<unsigned long long>(got_), static_cast<unsigned long long>(length_));
        return RS::kBroken;
      }
      if (stage_ == Stage::kPayload) payload_.insert(payload_.end(), scratch, scratch + rc);
      got_ += static_cast<uint64_t>(rc);
      if (got_ < length_) continue;
    }

    // A whole frame has been taken.
    const bool skipped = stage_ == Stage::kSkip || payload_.size() > capacity;
    stage_ = Stage::kHeader;
    if (skipped) {
      Log("pipe: a message of %llu bytes from the plug-in was dropped: longer than the limit of %u bytes",
          static_cast<unsigned long long>(length_), static_cast<unsigned>(std::min<size_t>(capacity, kMaxPipeMessageBytes)));
      payload_.clear();
      return RS::kSkipped;
    }
    // A zero-length frame is still a message, with *n 0; memcpy must not get the null pointer an
    // empty vector may return.
    if (!payload_.empty()) std::memcpy(buffer, payload_.data(), payload_.size());
    *n = payload_.size();
    payload_.clear();
    return RS::kMessage;
  }
}

}  // namespace platform
