// Device descriptions as 8-bit text on Linux: UTF-8.
#include <cstring>

#include "platform/portable_device.h"

namespace platform {
namespace wpd {
namespace {

// Appends the UTF-8 form of one code point if it fits in `room` bytes.
bool AppendUtf8(uint32_t code_point, char* out, size_t* len, size_t room) {
  char bytes[4];
  size_t n;
  if (code_point < 0x80) {
    bytes[0] = static_cast<char>(code_point);
    n = 1;
  } else if (code_point < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (code_point >> 6));
    bytes[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    n = 2;
  } else if (code_point < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (code_point >> 12));
    bytes[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (code_point >> 18));
    bytes[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (code_point & 0x3F));
    n = 4;
  }
  if (room - *len < n) return false;
  std::memcpy(out + *len, bytes, n);
  *len += n;
  return true;
}

}  // namespace

void DescriptionTo8Bit(const char16_t* description, char out[32]) {
  constexpr size_t kRoom = 31;
  std::memset(out, 0, 32);
  if (description == nullptr) return;
  size_t len = 0;
  for (size_t i = 0; description[i] != 0; ++i) {
    uint32_t unit = description[i];
    uint32_t code = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      uint32_t next = description[i + 1];
      if (next >= 0xDC00 && next <= 0xDFFF) {
        code = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      } else {
        code = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (!AppendUtf8(code, out, &len, kRoom)) break;
  }
}

}  // namespace wpd
}  // namespace platform
