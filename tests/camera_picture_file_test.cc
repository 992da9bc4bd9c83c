#include "camera/picture_file.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "files_os.h"
#include "platform/fake/fake_env.h"
#include "tests/test_files.h"

using camera::OpenNewPictureFile;
using camera::OpenedPictureFile;
using camera::ReopenPictureFile;
using camera::kMaxDuplicateNumber;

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
    return OpenNewPictureFile(&env_, dir_, name, previous, max_path, opened, &error_);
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
  std::string error_;  // why the last Open failed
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
  EXPECT_TRUE(env_.WaitForLogLine(Path("ZLV_0001.JPG") + " is taken (as are the next 1); the picture goes to " +
                                      Path("ZLV_0001(2).JPG"),
                                  0));
}

// No file at a candidate is ever replaced, whoever made it: the user's own
// file and the pictures saved before are skipped; the previous picture's
// name is skipped even when its file is gone.
TEST_F(PictureFileTest, AnExistingFileIsNeverReplaced) {
  { std::ofstream(Path("ZLV_0001.JPG")) << "user's own file"; }
  struct Case {
    std::string previous;
    std::string expected;
  } cases[] = {
      {"", Path("ZLV_0001(1).JPG")},                      // own file kept
      {Path("ZLV_0001(1).JPG"), Path("ZLV_0001(2).JPG")},  // the same name a third time
      {"", Path("ZLV_0001(3).JPG")},                      // pictures of long ago kept
      {Path("ZLV_0001(9).JPG"), Path("ZLV_0001(4).JPG")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    OpenedPictureFile opened;
    ASSERT_EQ(platform::PictureFileStatus::kOk, Open("ZLV_0001.JPG", c.previous, &opened));
    EXPECT_EQ(c.expected, opened.path);
    ASSERT_TRUE(opened.file->Write(c.expected.data(), c.expected.size()));
    ASSERT_TRUE(opened.file->Close());
  }
  EXPECT_EQ("user's own file", ReadFile(Path("ZLV_0001.JPG")));
  for (const Case& c : cases) EXPECT_EQ(c.expected, ReadFile(c.expected));
  EXPECT_TRUE(env_.WaitForLogLine(Path("ZLV_0001.JPG") + " is taken (as are the next 3); the picture goes to " +
                                      Path("ZLV_0001(4).JPG"),
                                  0));
  // The previous picture's name is skipped even when its file is gone.
  fs::remove(Path("ZLV_0001(4).JPG"));
  OpenedPictureFile opened;
  ASSERT_EQ(platform::PictureFileStatus::kOk, Open("ZLV_0001.JPG", Path("ZLV_0001(4).JPG"), &opened));
  EXPECT_EQ(Path("ZLV_0001(5).JPG"), opened.path);
}

// Camera names that meet once made safe, or that the file system takes for
// one name (on Windows, names alike but for case): the second picture gets
// a file of its own and the first keeps its bytes.
TEST_F(PictureFileTest, NamesThatMeetInTheFileSystemGetFilesOfTheirOwn) {
  const std::string stem(300, 'N');
  const struct {
    std::string first, second;
  } cases[] = {
      {"..", "."},
      {".", ""},
      {"a/b.JPG", "a\\b.JPG"},
      {"x\x01y.JPG", "x\x1Fy.JPG"},
      {stem + "_A.JPG", stem + "_B.JPG"},  // alike up to where they are cut
      {"CASE.JPG", "case.jpg"},            // one name where case is ignored
  };
  std::string why;
  const bool long_paths = tz_test::LongPathsWork(&why);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    if (c.first.size() > 255 && !long_paths) continue;
    OpenedPictureFile first, second;
    ASSERT_EQ(platform::PictureFileStatus::kOk, Open(c.first, "", &first));
    ASSERT_TRUE(first.file->Write("first", 5));
    ASSERT_TRUE(first.file->Close());
    ASSERT_EQ(platform::PictureFileStatus::kOk, Open(c.second, "", &second));
    ASSERT_TRUE(second.file->Write("second", 6));
    ASSERT_TRUE(second.file->Close());
    EXPECT_NE(first.path, second.path);
    EXPECT_EQ("first", ReadFile(first.path));
    EXPECT_EQ("second", ReadFile(second.path));
    fs::remove(first.path);
    fs::remove(second.path);
  }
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
  EXPECT_EQ("every name up to \"(99)\" is taken, from " + Path("A.JPG") + " on", error_);
  // No room for a name at all, or no directory: an error, with the
  // system's reason.
  EXPECT_EQ(platform::PictureFileStatus::kError, Open("B.JPG", "", &none, dir_.size() + 2));
  EXPECT_EQ("no file name fits the path limit of " + std::to_string(dir_.size() + 2) + " bytes", error_);
  platform::FakeEnv::FileFaults faults;
  faults.fail_open = true;
  faults.error_text = "No space left on device";
  env_.SetFileFaults(faults);
  EXPECT_EQ(platform::PictureFileStatus::kError, Open("B.JPG", "", &none));
  EXPECT_EQ(Path("B.JPG") + " could not be created: No space left on device", error_);
  env_.SetFileFaults(platform::FakeEnv::FileFaults());
  std::string error;
  EXPECT_EQ(platform::PictureFileStatus::kError,
            OpenNewPictureFile(&env_, dir_ + "missing/", "B.JPG", "", 511, &none, &error));
  EXPECT_NE(std::string::npos, error.find("missing")) << error;
}

TEST_F(PictureFileTest, ReopeningEmptiesThePartlyWrittenFileUnlessTakenSince) {
  { std::ofstream(Path("P.JPG")) << "partly written"; }
  std::unique_ptr<platform::WritableFile> file;
  std::string error;
  ASSERT_EQ(platform::PictureFileStatus::kOk, ReopenPictureFile(&env_, Path("P.JPG"), &file, &error));
  ASSERT_TRUE(file->Close());
  EXPECT_EQ("", ReadFile(Path("P.JPG")));
  fs::remove(Path("P.JPG"));
  TakeName(Path("P.JPG"));
  EXPECT_EQ(platform::PictureFileStatus::kNameTaken, ReopenPictureFile(&env_, Path("P.JPG"), &file, &error));
  EXPECT_EQ(0u, error.find(Path("P.JPG") + " was taken by something the helper must not write")) << error;
}

}  // namespace
