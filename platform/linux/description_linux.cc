// Device descriptions as 8-bit text on Linux: UTF-8.
#include <cstring>

#include "platform/portable_device.h"
#include "platform/utf16.h"

namespace platform {
namespace wpd {

void DescriptionTo8Bit(const char16_t* description, char out[32]) {
  constexpr size_t kRoom = 31;
  std::memset(out, 0, 32);
  if (description == nullptr) return;
  // Whole code points only: one that does not fit in the room left ends
  // the text.
  size_t len = 0;
  for (const char16_t* p = description; *p != 0;) {
    uint32_t code;
    bool valid;
    p += DecodeUtf16(p, &code, &valid);
    char bytes[4];
    const size_t n = EncodeUtf8(code, bytes);
    if (kRoom - len < n) break;
    std::memcpy(out + len, bytes, n);
    len += n;
  }
}

}  // namespace wpd
}  // namespace platform
