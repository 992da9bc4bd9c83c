// A camera's description as the platform writes it in 8-bit text
// (Windows: code page 932, as the C runtime's "jpn" locale converts), for
// the tests of the camera layer that rely on it.
#ifndef TZ_TESTS_WINDOWS_DESCRIPTION_OS_H_
#define TZ_TESTS_WINDOWS_DESCRIPTION_OS_H_

#include <string>
#include <vector>

namespace tz_test {

struct DescriptionCase {
  const char* what;
  std::u16string description;
  std::string expected;  // at most 31 bytes, whole characters only
};

inline std::vector<DescriptionCase> DescriptionCases() {
  const char16_t pair[] = {u'X', 0xD83D, 0xDE00, 0xDC00, 0};
  return {
      {"plain", u"ZELVAN Q-7", "ZELVAN Q-7"},
      {"31 ASCII characters fit; the 32nd is dropped", std::u16string(40, u'A'), std::string(31, 'A')},
      {"a character the code page lacks ends the text", std::u16string(30, u'B') + u"\u00e9C",
       std::string(30, 'B')},
      {"fifteen two-byte characters, then the sixteenth does not fit", std::u16string(16, u'\u30ab'),
       [] {
         std::string s;
         for (int i = 0; i < 15; ++i) s += "\x83\x4a";
         return s;
       }()},
      {"a character outside the code page (a surrogate pair) ends the text", pair, "X"},
  };
}

}  // namespace tz_test

#endif  // TZ_TESTS_WINDOWS_DESCRIPTION_OS_H_
