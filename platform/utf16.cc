/*
 * Converts text both ways between UTF-8 and UTF-16, one code point at a time. Toward UTF-8,
 * DecodeUtf16 feeds EncodeUtf8 in a loop that gives up at the first unpaired surrogate. Toward
 * UTF-16, the bytes are parsed in place, and bad ones are replaced while the conversion goes on.
 */
#include "platform/utf16.h"

namespace platform {

size_t EncodeUtf8(uint32_t cp, char out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

size_t DecodeUtf16(const char16_t* p, uint32_t* cp, bool* valid) {
  const uint32_t unit = p[0];
  *valid = true;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    // Reading p[1] stays inside the text: unit is not the terminator, so at worst p[1] is, and
    // zero fails the range test.
    const uint32_t next = p[1];
    if (next >= 0xDC00 && next <= 0xDFFF) {
      *cp = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
      return 2;
    }
    *cp = kReplacementCharacter;
    *valid = false;
    return 1;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    *cp = kReplacementCharacter;
    *valid = false;
    return 1;
  }
  *cp = unit;
  return 1;
}

bool Utf8ToUtf16(const std::string& in, std::u16string* out) {
  out->clear();
  bool valid = true;
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    uint32_t cp;
    size_t extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      out->push_back(static_cast<char16_t>(kReplacementCharacter));
      valid = false;
      ++i;
      continue;
    }
    bool ok = i + extra < in.size();
    for (size_t k = 1; ok && k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(in[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (d & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // The minimum per length rejects overlong forms: C0 80 decodes to 0, below 0x80.
    if (!ok || cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out->push_back(static_cast<char16_t>(kReplacementCharacter));
      valid = false;
      // Only the lead byte is skipped, so the bytes after it are examined afresh: E2 82 41 gives
      // U+FFFD twice, then 'A'.
      ++i;
      continue;
    }
    // U+1F600 leaves 0xF600 here, which splits into 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return valid;
}

bool Utf16ToUtf8(const char16_t* in, std::string* out) {
  out->clear();
  for (const char16_t* p = in; *p != 0;) {
    uint32_t cp;
    bool valid;
    p += DecodeUtf16(p, &cp, &valid);
    if (!valid) return false;
    char bytes[4];
    // EncodeUtf8 runs before append is entered, so bytes is filled by the time it is copied.
    out->append(bytes, EncodeUtf8(cp, bytes));
  }
  return true;
}

}  // namespace platform
