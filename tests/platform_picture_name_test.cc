/*
 * Checks how FitPicturePath builds a picture's path within two limits, one on the file name and
 * one on the whole path. A table covers the default name limit of the FakeEnv, and a second test
 * lowers that limit to 12 bytes. When space runs out, the stem loses bytes from its end while the
 * duplicate number and the extension stay whole.
 */
#include "platform/picture_name.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/fake/fake_env.h"

namespace platform {
namespace {

TEST(FitPicturePathTest, ShortensBeforeTheDuplicateNumberAndTheExtension) {
  FakeEnv env;  // the Linux naming rule, with a settable name limit
  const std::string dir = "/tmp/pics/";
  // The function adds a slash of its own even though dir ends in one, so the expected paths
  // contain "//".
  const std::string prefix = dir + "/";
  const std::string long_a = std::string(296, 'a') + ".JPG";  // 300 characters
  const std::string long_b = std::string(280, 'a') + std::string(16, 'b') + ".JPG";
  struct Case {
    const char* what;
    std::string name;
    uint32_t duplicate;
    size_t max_path;
    std::string expected_name;  // empty: no path
  } cases[] = {
      {"short name", "ZLV_0001.JPG", 0, 511, "ZLV_0001.JPG"},
      {"duplicate", "ZLV_0001.JPG", 1, 511, "ZLV_0001(1).JPG"},
      {"second duplicate", "ZLV_0001.JPG", 12, 511, "ZLV_0001(12).JPG"},
      {"name shorter than an extension", "AB", 2, 511, "AB(2)"},
      {"unsafe bytes", "a/b\\c.JPG", 0, 511, "a_b_c.JPG"},
      {"300 characters", long_a, 0, 511, std::string(251, 'a') + ".JPG"},
      {"300 characters, duplicate", long_a, 1, 511, std::string(248, 'a') + "(1).JPG"},
      {"the cut takes the end of the stem", long_b, 3, 511, std::string(248, 'a') + "(3).JPG"},
      {"path limit tighter than the name limit", long_a, 1, prefix.size() + 20,
       std::string(13, 'a') + "(1).JPG"},
      {"no room for one stem byte", long_a, 100, prefix.size() + 9, ""},
  };
  // With a 255-byte name limit, "(1)" and ".JPG" take 7 bytes and leave 248 for the stem. With 20
  // bytes of path left, 20 - 7 leaves 13. "(100).JPG" fills all 9 bytes of the last case, so no
  // stem byte fits and the result is empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = FitPicturePath(&env, dir, c.name, c.duplicate, c.max_path);
    if (c.expected_name.empty()) {
      EXPECT_EQ("", path);
      continue;
    }
    EXPECT_EQ(prefix + c.expected_name, path);
    EXPECT_LE(path.size(), c.max_path);
    EXPECT_LE(path.size() - prefix.size(), 255u);
  }
}

TEST(FitPicturePathTest, FollowsThePlatformNameLimit) {
  FakeEnv env;
  env.SetMaxFileNameBytes(12);
  EXPECT_EQ("/d//ZLV_0001.JPG", FitPicturePath(&env, "/d/", "ZLV_0001.JPG", 0, 511));
  // 13 bytes against a limit of 12: the stem loses its last digit. With "(1)" in the next check,
  // 12 - 3 - 4 leaves five stem bytes, "ZLV_0".
  EXPECT_EQ("/d//ZLV_0000.JPG", FitPicturePath(&env, "/d/", "ZLV_00001.JPG", 0, 511));
  EXPECT_EQ("/d//ZLV_0(1).JPG", FitPicturePath(&env, "/d/", "ZLV_0001.JPG", 1, 511));
  // Two long names that differ only where they are cut: the first takes
  // the plain name, the second the duplicate number.
  EXPECT_NE(FitPicturePath(&env, "/d/", "LONGNAME_A.JPG", 0, 511),
            FitPicturePath(&env, "/d/", "LONGNAME_B.JPG", 1, 511));
}

}  // namespace
}  // namespace platform
