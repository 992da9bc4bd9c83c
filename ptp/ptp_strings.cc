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

constexpr size_t kStringBufferSize = 512;

}  // namespace

void ChangeEndian(uint16_t* word) {
  ChangeWordEndian u;
  u.word = *word;
  uint8_t b = u.bytes[0];
  u.bytes[0] = u.bytes[1];
  u.bytes[1] = b;
  *word = u.word;
}

uint8_t CountUtf16(const uint8_t* pcnus_header) {
  uint8_t count = 0;
  for (const uint8_t* p = pcnus_header; ReadUnit(p) != 0; p += 2) ++count;  // wraps modulo 256
  return count;
}

uint8_t Utf16ToAscii(char* pch_destination, const uint8_t* pcnus_source, uint8_t uc_number, bool big_endian) {
  if (uc_number == 0) uc_number = CountUtf16(pcnus_source);
  for (uint8_t i = 0; i < uc_number; ++i) {
    uint16_t unit = ReadUnit(pcnus_source + 2 * i);
    if (!big_endian) ChangeEndian(&unit);
    pch_destination[i] = static_cast<char>(unit & 0xFF);
  }
  return uc_number;
}

char* GetStringsValue(const uint8_t* data, uint32_t data_n_bytes, int32_t offset_bytes) {
  thread_local char buffer[kStringBufferSize];
  buffer[0] = 0;
  if (data == nullptr || offset_bytes < 0 || static_cast<uint32_t>(offset_bytes) >= data_n_bytes) {
    return buffer;
  }
  const uint8_t* units = data + offset_bytes + 1;
  uint64_t available = (static_cast<uint64_t>(data_n_bytes) - offset_bytes - 1) / 2;
  // Units up to the first null unit or the end of the data, counted in 8
  // bits as the conversion counts them.
  uint64_t count = 0;
  while (count < available && ReadUnit(units + 2 * count) != 0) ++count;
  uint8_t n = static_cast<uint8_t>(count);
  if (n > 0) Utf16ToAscii(buffer, units, n, true);
  buffer[n] = 0;
  return buffer;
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
