// UTF-16 text (char16_t, as the portable-device interfaces use it) to and
// from UTF-8. The one home for UTF-16 conversions; PTP strings, which are
// counted UTF-16 inside datasets, have their own reader in
// ptp/ptp_strings.h. Pure functions; any thread.
#ifndef TZ_PLATFORM_UTF16_H_
#define TZ_PLATFORM_UTF16_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

constexpr uint32_t kReplacementCharacter = 0xFFFD;

// Writes the UTF-8 form of code point cp (at most 0x10FFFF) to out[0..3]
// and returns its length in bytes (1 to 4).
size_t EncodeUtf8(uint32_t cp, char out[4]);

// Reads one code point from the null-terminated UTF-16 text at p (which
// must not point at the terminator): a surrogate pair is one code point.
// Returns the units used (1 or 2). An unpaired surrogate gives
// kReplacementCharacter with *valid false; otherwise *valid is true.
size_t DecodeUtf16(const char16_t* p, uint32_t* cp, bool* valid);

// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD. Returns false when
// the text is not valid UTF-8 (the converted text is still stored).
bool Utf8ToUtf16(const std::string& in, std::u16string* out);

// Null-terminated UTF-16 to UTF-8. False on an unpaired surrogate (*out
// then holds the text before it).
bool Utf16ToUtf8(const char16_t* in, std::string* out);

}  // namespace platform

#endif  // TZ_PLATFORM_UTF16_H_
