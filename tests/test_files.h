// Whole-file reading for tests that compare what was written.
#ifndef TZ_TESTS_TEST_FILES_H_
#define TZ_TESTS_TEST_FILES_H_

#include <fstream>
#include <sstream>
#include <string>

namespace tz_test {

// The bytes of the file at `path`; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace tz_test

#endif  // TZ_TESTS_TEST_FILES_H_
