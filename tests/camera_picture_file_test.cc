#include "camera/picture_file.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "files_os.h"
#include "platform/fake/fake_env.h"
#include "tests/test_files.h"

namespace {

namespace fs = std::filesystem;

using tz_test::ReadFile;

class PictureFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Env::SetCurrent(&env_);  // the log lines land in the fake
    dir_ = env_.TempDirectory();
  }
  void TearDown() override { platform::Env::SetCurrent(nullptr); }
  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  platform::PictureFileStatus Open(const std::string& name, const std::string& previous, OpenedPictureFile* opened,
                                   size_t max_path = 511) {
    return OpenNewPictureFile(&env_, dir_, name, previous, max_path, opened);
  }
  // Puts a link at `path` where the system makes links its file API sees,
  // otherwise a directory: either way a name the helper must not write.
  void TakeName(const std::string& path) {
    std::string why;
    if (!tz_test::MakeSymlink(dir_ + "elsewhere", path, &why)) {
      ASSERT_TRUE(fs::create_directory(path));
    }
  }
  platform::FakeEnv env_;
  std::string dir_;
};

TEST_F(PictureFileTest, TakenNamesAreSkippedAndLeftAlone) {
  const std::string target = dir_ + "target";
  { std::ofstream(target) << "keep"; }
  std::string why;
  if (!tz_test::MakeSymlink(target, Path("ZLV_0001.JPG"), &why)) GTEST_SKIP() << why;
  fs::create_directory(Path("ZLV_0001(1).JPG"));
  OpenedPictureFile opened;
  ASSERT_EQ(platform::PictureFileStatus::kOk, Open("ZLV_0001.JPG", "", &opened));
  EXPECT_EQ(Path("ZLV_0001(2).JPG"), opened.path);
  ASSERT_TRUE(opened.file->Write("new", 3));
  ASSERT_TRUE(opened.file->Close());
  EXPECT_EQ("new", ReadFile(opened.path));
  EXPECT_EQ("keep", ReadFile(target));
  EXPECT_TRUE(tz_test::IsSymlink(Path("ZLV_0001.JPG")));
  EXPECT_TRUE(env_.WaitForLogLine(Path("ZLV_0001.JPG") + " is taken", 0));
}

TEST_F(PictureFileTest, TheDuplicateRuleSkipsThePreviousPictureOnly) {
  { std::ofstream(Path("ZLV_0001.JPG")) << "user's own file"; }
  struct Case {
    std::string previous;
    std::string expected;
  } cases[] = {
      {"", Path("ZLV_0001.JPG")},                                   // own file: replaced
      {Path("ZLV_0001.JPG"), Path("ZLV_0001(1).JPG")},              // same name twice in a row
      {Path("ZLV_0001(1).JPG"), Path("ZLV_0001.JPG")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.previous);
    OpenedPictureFile opened;
    ASSERT_EQ(platform::PictureFileStatus::kOk, Open("ZLV_0001.JPG", c.previous, &opened));
    EXPECT_EQ(c.expected, opened.path);
  }
  // The plain name taken and "(1)" the previous picture: "(2)".
  fs::remove(Path("ZLV_0001.JPG"));
  TakeName(Path("ZLV_0001.JPG"));
  OpenedPictureFile opened;
  ASSERT_EQ(platform::PictureFileStatus::kOk, Open("ZLV_0001.JPG", Path("ZLV_0001(1).JPG"), &opened));
  EXPECT_EQ(Path("ZLV_0001(2).JPG"), opened.path);
}

TEST_F(PictureFileTest, LongNamesFitAndEveryNameTakenIsReported) {
  std::string why;
  if (!tz_test::LongPathsWork(&why)) GTEST_SKIP() << why;
  const std::string long_name = std::string(296, 'L') + ".JPG";
  OpenedPictureFile first, second;
  ASSERT_EQ(platform::PictureFileStatus::kOk, Open(long_name, "", &first));
  ASSERT_EQ(platform::PictureFileStatus::kOk, Open(long_name, first.path, &second));
  EXPECT_NE(first.path, second.path);
  EXPECT_EQ(".JPG", first.path.substr(first.path.size() - 4));
  EXPECT_EQ("(1).JPG", second.path.substr(second.path.size() - 7));
  EXPECT_EQ(255u, fs::path(second.path).filename().string().size());

  for (uint32_t n = 0; n <= kMaxDuplicateNumber; ++n) {
    const std::string name = n == 0 ? "A.JPG" : "A(" + std::to_string(n) + ").JPG";
    fs::create_directory(Path(name));
  }
  OpenedPictureFile none;
  EXPECT_EQ(platform::PictureFileStatus::kNameTaken, Open("A.JPG", "", &none));
  EXPECT_EQ(nullptr, none.file);
  // No room for a name at all, or no directory: an error.
  EXPECT_EQ(platform::PictureFileStatus::kError, Open("B.JPG", "", &none, dir_.size() + 2));
  EXPECT_EQ(platform::PictureFileStatus::kError,
            OpenNewPictureFile(&env_, dir_ + "missing/", "B.JPG", "", 511, &none));
}

TEST_F(PictureFileTest, ReopeningEmptiesThePartlyWrittenFileUnlessTakenSince) {
  { std::ofstream(Path("P.JPG")) << "partly written"; }
  std::unique_ptr<platform::WritableFile> file;
  ASSERT_EQ(platform::PictureFileStatus::kOk, ReopenPictureFile(&env_, Path("P.JPG"), &file));
  ASSERT_TRUE(file->Close());
  EXPECT_EQ("", ReadFile(Path("P.JPG")));
  fs::remove(Path("P.JPG"));
  TakeName(Path("P.JPG"));
  EXPECT_EQ(platform::PictureFileStatus::kNameTaken, ReopenPictureFile(&env_, Path("P.JPG"), &file));
}

}  // namespace
