// Device descriptions as 8-bit text on Windows: code page 932, the
// Japanese code page that the C runtime's "jpn" locale converts to. The
// conversion is done here with WideCharToMultiByte rather than by setting
// the process-wide C locale, which would change every later conversion of
// the process as well; the result is the same as wcstombs under that
// locale into 31 bytes: whole characters only, and the text ends before
// a character the code page lacks (where wcstombs fails).
#include <windows.h>

#include <cstring>

#include "platform/portable_device.h"

namespace platform {
namespace wpd {
namespace {
constexpr UINT kJapaneseCodePage = 932;
}  // namespace

void DescriptionTo8Bit(const char16_t* description, char out[32]) {
  constexpr size_t kRoom = 31;
  std::memset(out, 0, 32);
  if (description == nullptr) return;
  size_t len = 0;
  for (size_t i = 0; description[i] != 0;) {
    // One character: a surrogate pair is converted (and refused) whole.
    int units = 1;
    if (description[i] >= 0xD800 && description[i] <= 0xDBFF && description[i + 1] >= 0xDC00 &&
        description[i + 1] <= 0xDFFF) {
      units = 2;
    }
    char bytes[8];
    BOOL used_default = FALSE;
    int n = ::WideCharToMultiByte(kJapaneseCodePage, WC_NO_BEST_FIT_CHARS,
                                  reinterpret_cast<const wchar_t*>(description + i), units, bytes,
                                  sizeof(bytes), nullptr, &used_default);
    if (n <= 0 || used_default || len + static_cast<size_t>(n) > kRoom) break;
    std::memcpy(out + len, bytes, n);
    len += n;
    i += units;
  }
}

}  // namespace wpd
}  // namespace platform
