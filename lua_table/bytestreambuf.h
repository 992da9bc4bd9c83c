// A read-only stream buffer over bytes that belong to someone else, so that
// a received message is decoded in place, without a copy.
//
// It sets up no get area and overrides neither underflow nor uflow: single
// character reads see end of stream, and data leaves only through block
// reads (xsgetn), which never go past the end of the bytes. It has no put
// area and writes nothing.
//
// Threads: one thread at a time, like any stream buffer.
#ifndef TZ_LUA_TABLE_BYTESTREAMBUF_H_
#define TZ_LUA_TABLE_BYTESTREAMBUF_H_

#include <cstdint>
#include <streambuf>

class Bytestreambuf : public std::streambuf {
 public:
  // Reads from `buffer`, `buffer_size` bytes (negative counts as 0); position
  // 0. The bytes are not copied and must outlive the stream buffer.
  Bytestreambuf(char* buffer, int64_t buffer_size);

  // Bytes between the position and the end.
  int64_t BytesLeft() const { return buffer_size_ - position_; }

 protected:
  // Copies min(n, bytes left) bytes to `s`, advances the position by that
  // many and returns the count (0 for n <= 0).
  std::streamsize xsgetn(char* s, std::streamsize n) override;
  // Sets the position from the start (beg), the current position (cur) or
  // the end (end: position = buffer_size + off), clamped into [0, buffer_size];
  // returns the new position. `which` is ignored.
  pos_type seekoff(off_type off, std::ios_base::seekdir way,
                   std::ios_base::openmode which = std::ios_base::in | std::ios_base::out) override;
  // seekoff(pos, beg).
  pos_type seekpos(pos_type pos,
                   std::ios_base::openmode which = std::ios_base::in | std::ios_base::out) override;
  // Replaces the bytes and their count; position 0.
  std::streambuf* setbuf(char* buffer, std::streamsize buffer_size) override;

 private:
  char* buffer_;
  int64_t buffer_size_;
  int64_t position_ = 0;
};

#endif  // TZ_LUA_TABLE_BYTESTREAMBUF_H_
