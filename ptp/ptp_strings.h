// PTP strings: a count byte followed by that many UTF-16 units (the null
// unit included), little-endian and unaligned inside a dataset. This helper
// keeps only each unit's low byte (the camera's texts are ASCII). Any
// thread.
#ifndef TZ_PTP_PTP_STRINGS_H_
#define TZ_PTP_PTP_STRINGS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace ptp {

// Converts `count` UTF-16 units (0: up to the first null unit) from
// `source` to 8-bit characters in `destination`; writes exactly that
// many characters and no terminator. Returns the count converted. The
// caller guarantees the units and the destination are that large. PTP data
// is unaligned, so the units are given as bytes and read byte-wise.
// big_endian does not describe the data (PTP strings are little-endian):
// true keeps each unit's low byte, which is what every caller wants; false
// keeps the high byte instead.
uint8_t Utf16ToAscii(char* destination, const uint8_t* source, uint8_t count, bool big_endian);
// Units before the first null unit, modulo 256.
uint8_t CountUtf16(const uint8_t* units);
void ChangeEndian(uint16_t* word);

// The units from `offset` of a data_n_bytes-byte dataset up to the first null
// unit or the end of the data, at most max_chars of them, each kept as its
// low byte. Empty when the offset lies outside the data.
std::string ReadUtf16LowBytes(const uint8_t* data, uint32_t data_n_bytes, uint32_t offset, size_t max_chars);

}  // namespace ptp

#endif  // TZ_PTP_PTP_STRINGS_H_
