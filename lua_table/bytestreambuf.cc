/*
 * Serves block reads and seeks over a borrowed byte range by moving a single position. The
 * constructor and setbuf fix the range, xsgetn advances the position and seekoff clamps it, so 0
 * <= position_ <= buffer_size_ holds between calls.
 */
#include "lua_table/bytestreambuf.h"

#include <cstring>

// A null buffer also counts as size 0, so xsgetn returns before its memcpy could use the pointer.
Bytestreambuf::Bytestreambuf(char* buffer, int64_t buffer_size)
    : buffer_(buffer), buffer_size_(buffer_size > 0 && buffer != nullptr ? buffer_size : 0) {}

std::streamsize Bytestreambuf::xsgetn(char* s, std::streamsize n) {
  if (n <= 0) return 0;
  int64_t left = buffer_size_ - position_;
  int64_t count = n < left ? static_cast<int64_t>(n) : left;
  if (count <= 0) return 0;
  std::memcpy(s, buffer_ + position_, static_cast<size_t>(count));
  position_ += count;
  return static_cast<std::streamsize>(count);
}

std::streambuf::pos_type Bytestreambuf::seekoff(off_type off, std::ios_base::seekdir way,
                                                std::ios_base::openmode /*which*/) {
  int64_t base = 0;
  if (way == std::ios_base::cur) {
    base = position_;
  } else if (way == std::ios_base::end) {
    base = buffer_size_;
  }
  // Clamp without overflowing: base is within [0, buffer_size_].
  int64_t offset = static_cast<int64_t>(off);
  int64_t target;
  // With size 10 and position 4, cur with off 20 exceeds the 6 bytes left and lands on 10; off -5
  // is below -4 and lands on 0.
  if (offset < -base) {
    target = 0;
  } else if (offset > buffer_size_ - base) {
    target = buffer_size_;
  } else {
    target = base + offset;
  }
  position_ = target;
  return pos_type(off_type(position_));
}

std::streambuf::pos_type Bytestreambuf::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

std::streambuf* Bytestreambuf::setbuf(char* new_buffer, std::streamsize new_size) {
  buffer_ = new_buffer;
  buffer_size_ = new_size > 0 && new_buffer != nullptr ? static_cast<int64_t>(new_size) : 0;
  position_ = 0;
  return this;
}
