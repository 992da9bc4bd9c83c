// A camera's description as the platform writes it in 8-bit text (Linux:
// UTF-8), for the tests of the camera layer that rely on it.
#ifndef TZ_TESTS_LINUX_DESCRIPTION_OS_H_
#define TZ_TESTS_LINUX_DESCRIPTION_OS_H_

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
      {"30 ASCII then a two-byte character that does not fit whole", std::u16string(30, u'B') + u"\u00e9",
       std::string(30, 'B')},
      {"ten three-byte characters, then the eleventh does not fit", std::u16string(11, u'\u30ab'),
       [] {
         std::string s;
         for (int i = 0; i < 10; ++i) s += "\xe3\x82\xab";
         return s;
       }()},
      {"a surrogate pair is one four-byte character; a lone surrogate U+FFFD", pair,
       "X\xF0\x9F\x98\x80\xEF\xBF\xBD"},
  };
}

}  // namespace tz_test

#endif  // TZ_TESTS_LINUX_DESCRIPTION_OS_H_
