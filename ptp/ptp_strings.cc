// PTP strings: counted UTF-16 inside datasets, made 8-bit. Every read is
// checked against the number of bytes received where the caller gives it.
#include "ptp/ptp_strings.h"

#include "platform/byte_order.h"

namespace ptp {

namespace {

// The two bytes of a 16-bit value, for exchanging them.
union ChangeWordEndian {
  uint16_t word;
  uint8_t bytes[2];
};

uint16_t ReadUnit(const uint8_t* p) { return platform::GetLe16(p); }

}  // namespace

void ChangeEndian(uint16_t* word) {
  ChangeWordEndian u;
  u.word = *word;
  uint8_t b = u.bytes[0];
  u.bytes[0] = u.bytes[1];
  u.bytes[1] = b;
  *word = u.word;
}

uint8_t CountUtf16(const uint8_t* units) {
  uint8_t count = 0;
  for (const uint8_t* p = units; ReadUnit(p) != 0; p += 2) ++count;  // wraps modulo 256
  return count;
}

uint8_t Utf16ToAscii(char* destination, const uint8_t* source, uint8_t count, bool big_endian) {
  if (count == 0) count = CountUtf16(source);
  for (uint8_t i = 0; i < count; ++i) {
    uint16_t unit = ReadUnit(source + 2 * i);
    if (!big_endian) ChangeEndian(&unit);
    destination[i] = static_cast<char>(unit & 0xFF);
  }
  return count;
}

std::string ReadUtf16LowBytes(const uint8_t* data, uint32_t data_n_bytes, uint32_t offset, size_t max_chars) {
  std::string text;
  if (data == nullptr || offset > data_n_bytes) return text;
  for (uint32_t off = offset; data_n_bytes - off >= 2 && text.size() < max_chars; off += 2) {
    const uint16_t unit = ReadUnit(data + off);
    if (unit == 0) break;
    text.push_back(static_cast<char>(unit & 0xFF));
  }
  return text;
}

}  // namespace ptp
