#include "lua_table/bytestreambuf.h"

#include <cstring>

bytestreambuf::bytestreambuf(char* buffer, int64_t bufferSize)
    : buffer(buffer), bufferSize(bufferSize > 0 && buffer != nullptr ? bufferSize : 0) {}

std::streamsize bytestreambuf::xsgetn(char* s, std::streamsize n) {
  if (n <= 0) return 0;
  int64_t left = bufferSize - position;
  int64_t count = n < left ? static_cast<int64_t>(n) : left;
  if (count <= 0) return 0;
  std::memcpy(s, buffer + position, static_cast<size_t>(count));
  position += count;
  return static_cast<std::streamsize>(count);
}

std::streambuf::pos_type bytestreambuf::seekoff(off_type off, std::ios_base::seekdir way,
                                                std::ios_base::openmode /*which*/) {
  int64_t base = 0;
  if (way == std::ios_base::cur) {
    base = position;
  } else if (way == std::ios_base::end) {
    base = bufferSize;
  }
  // Clamp without overflowing: base is within [0, bufferSize].
  int64_t offset = static_cast<int64_t>(off);
  int64_t target;
  if (offset < -base) {
    target = 0;
  } else if (offset > bufferSize - base) {
    target = bufferSize;
  } else {
    target = base + offset;
  }
  position = target;
  return pos_type(off_type(position));
}

std::streambuf::pos_type bytestreambuf::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

std::streambuf* bytestreambuf::setbuf(char* newBuffer, std::streamsize newSize) {
  buffer = newBuffer;
  bufferSize = newSize > 0 && newBuffer != nullptr ? static_cast<int64_t>(newSize) : 0;
  position = 0;
  return this;
}
