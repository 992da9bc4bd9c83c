/*
 * Checks how picture names become paths and how picture files are opened on Linux, using real
 * files. LinuxTempPath gives the directory, LinuxPicturePath turns a name into one entry below it,
 * and two functions open the result. OpenLinuxWritableFile returns null when it refuses, while
 * CreateLinuxPictureFile tells a taken name from an error and gives the reason. A refusal must
 * leave what is at the path as it was, so the tests read it again afterwards.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/files_linux.h"
#include "tests/test_files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

using tz_test::ReadFile;

// Gives each test an empty directory of its own and removes it with its contents afterwards, also
// when the test has failed.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path().string() + "/tz-files-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(&pattern[0]));
    // Set only once mkdtemp has succeeded. Otherwise dir_ stays empty and TearDown has nothing to
    // remove.
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// A relative or empty TMPDIR counts as unset and gives /tmp/. The result ends in exactly one
// slash, whether or not the variable had one.
TEST(TempPathTest, FollowsTmpdirWhenAbsolute) {
  const char* saved = ::getenv("TMPDIR");
  // Copied before the loop changes the variable, since setenv may make the pointer from getenv
  // invalid.
  std::string saved_value = saved ? saved : "";
  struct Case {
    const char* tmpdir;  // null: unset
    const char* expected;
  } cases[] = {
      {nullptr, "/tmp/"},           {"/var/tmp", "/var/tmp/"}, {"/var/tmp/", "/var/tmp/"},
      {"relative", "/tmp/"},        {"", "/tmp/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir ? c.tmpdir : "(unset)");
    if (c.tmpdir) {
      ::setenv("TMPDIR", c.tmpdir, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(c.expected, LinuxTempPath());
  }
  if (saved) {
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// Slashes, backslashes and control bytes, zero and 0x7f included, each become an underscore. An
// empty name, "." and ".." would not name a file in the directory and become "_" as a whole, while
// "..." is an ordinary name and stays. The directory's own slash is kept and another is added,
// hence the double one.
TEST(PicturePathTest, KeepsEveryNameInsideTheDirectory) {
  const std::string dir = "/tmp/";
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"ABC_0001.JPG", "/tmp//ABC_0001.JPG"},
      {"../x", "/tmp//.._x"},
      {"a/b", "/tmp//a_b"},
      {"a\\b", "/tmp//a_b"},
      {"/etc/passwd", "/tmp//_etc_passwd"},
      {std::string("c\x01t\x1f\x7f.jpg"), "/tmp//c_t__.jpg"},
      {std::string("nul\0x", 5), "/tmp//nul_x"},
      {"", "/tmp//_"},
      {".", "/tmp//_"},
      {"..", "/tmp//_"},
      {"...", "/tmp//..."},
      {"\xE9t\xE9.jpg", "/tmp//\xE9t\xE9.jpg"},  // 8-bit bytes stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, LinuxPicturePath(dir, c.name));
  }
}

// The limit holds for the whole path, directory included. The cut is made in the 600 letters, so
// the extension survives.
TEST(PicturePathTest, LongNamesAreShortenedBeforeTheExtension) {
  const std::string dir = "/tmp/";
  const std::string name = std::string(600, 'n') + ".JPG";
  const std::string path = LinuxPicturePath(dir, name);
  EXPECT_EQ(kMaxPicturePathBytes, path.size());
  EXPECT_EQ("/tmp//nnn", path.substr(0, 9));
  EXPECT_EQ("n.JPG", path.substr(path.size() - 5));

  // A directory that leaves room for very little still yields one entry in
  // it, never "." or "..".
  const std::string long_dir = "/" + std::string(508, 'd') + "/";
  for (const std::string& n : {std::string("....."), std::string("abc.JPG"), std::string("..")}) {
    SCOPED_TRACE(n);
    std::string p = LinuxPicturePath(long_dir, n);
    ASSERT_GT(p.size(), long_dir.size() + 1);
    // The extra 1 steps over the slash that joins the directory and the name.
    std::string entry = p.substr(long_dir.size() + 1);
    EXPECT_FALSE(entry.empty());
    EXPECT_NE(".", entry);
    EXPECT_NE("..", entry);
    EXPECT_EQ(std::string::npos, entry.find('/'));
  }
}

// Opening drops the old contents. Then X replaces the b at 1, and a step of 2 from position 2 puts
// Y at 4, giving "aXcdYf". Two bytes past the end at 6 is position 8, where Z lands, so bytes 6
// and 7 are zeros and the length is 9.
TEST_F(FilesTest, WritesSeeksAndTruncates) {
  const std::string path = dir_ + "/pic.jpg";
  { std::ofstream(path) << "old contents that are longer"; }
  auto file = OpenLinuxWritableFile(path);
  ASSERT_NE(nullptr, file);
  EXPECT_TRUE(file->Write("abcdef", 6));
  EXPECT_TRUE(file->Seek(WritableFile::Origin::kBegin, 1));
  EXPECT_TRUE(file->Write("X", 1));
  EXPECT_TRUE(file->Seek(WritableFile::Origin::kCurrent, 2));
  EXPECT_TRUE(file->Write("Y", 1));
  EXPECT_TRUE(file->Seek(WritableFile::Origin::kEnd, 2));  // a gap of zeros
  EXPECT_TRUE(file->Write("Z", 1));
  EXPECT_TRUE(file->Write("", 0));
  EXPECT_TRUE(file->Close());
  EXPECT_FALSE(file->Close());  // already closed
  EXPECT_FALSE(file->Write("a", 1));
  EXPECT_EQ(std::string("aXcdYf\0\0Z", 9), ReadFile(path));
}

// Small writes may wait in a buffer while large ones may go straight out, so a large one must not
// overtake the small ones before it. Each block has its own letter, which makes a swap visible.
TEST_F(FilesTest, MixedSmallAndLargeWritesLandInOrder) {
  const std::string path = dir_ + "/big.raw";
  auto file = OpenLinuxWritableFile(path);
  ASSERT_NE(nullptr, file);
  std::string expected;
  const size_t sizes[] = {1, 4096, 3 << 20, 7, 900000, 200000, 2 << 20, 5};
  char fill = 'a';
  for (size_t size : sizes) {
    std::string block(size, fill++);
    ASSERT_TRUE(file->Write(block.data(), block.size()));
    expected += block;
  }
  ASSERT_TRUE(file->Close());
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(ReadFile(path) == expected);
}

TEST_F(FilesTest, SeekBackIntoBufferedDataRewritesIt) {
  const std::string path = dir_ + "/seek.bin";
  auto file = OpenLinuxWritableFile(path);
  ASSERT_NE(nullptr, file);
  ASSERT_TRUE(file->Write("0123456789", 10));
  // The ten bytes may still be in the buffer, and the end must count them all the same: the "!"
  // belongs at position 10, not at the start of an empty file.
  ASSERT_TRUE(file->Seek(WritableFile::Origin::kEnd, 0));
  ASSERT_TRUE(file->Write("!", 1));
  ASSERT_TRUE(file->Seek(WritableFile::Origin::kBegin, 0));
  ASSERT_TRUE(file->Write("AB", 2));
  file.reset();  // the destructor closes and flushes
  EXPECT_EQ("AB23456789!", ReadFile(path));
}

TEST_F(FilesTest, RefusesSymbolicLinksFifosAndDirectories) {
  const std::string target = dir_ + "/target";
  { std::ofstream(target) << "keep"; }
  const std::string link = dir_ + "/link.jpg";
  fs::create_symlink(target, link);
  EXPECT_EQ(nullptr, OpenLinuxWritableFile(link));
  EXPECT_EQ("keep", ReadFile(target));

  const std::string fifo = dir_ + "/fifo.jpg";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  // Opening a FIFO for writing normally waits for a reader, and there is none here, so a plain
  // blocking open would hang the test.
  EXPECT_EQ(nullptr, OpenLinuxWritableFile(fifo));  // and does not block

  EXPECT_EQ(nullptr, OpenLinuxWritableFile(dir_));
  EXPECT_EQ(nullptr, OpenLinuxWritableFile(dir_ + "/missing/x.jpg"));
}

// The file is writable for everyone, so its owner alone is the ground for refusing it. The owner
// must be checked before the file is emptied, or the contents would be lost although the open
// fails.
TEST_F(FilesTest, RefusesAFileOfAnotherUserWithoutTruncatingIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const std::string path = dir_ + "/planted.jpg";
  { std::ofstream(path) << "theirs"; }
  ASSERT_EQ(0, ::chmod(path.c_str(), 0666));
  ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
  EXPECT_EQ(nullptr, OpenLinuxWritableFile(path));
  EXPECT_EQ("theirs", ReadFile(path));
}

TEST_F(FilesTest, NewFilesArePrivate) {
  const std::string path = dir_ + "/new.jpg";
  auto file = OpenLinuxWritableFile(path);
  ASSERT_NE(nullptr, file);
  ASSERT_TRUE(file->Close());
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  // 077 selects the permission bits of the group and of others, and none of them may be set.
  EXPECT_EQ(0u, st.st_mode & 077);
}

// What a picture file at a taken name comes to, for a new picture's file
// and for the file of a picture's earlier try: the name is reported taken
// and whatever holds it is left exactly as it was. A new picture's file
// replaces nothing at all.
TEST_F(FilesTest, PictureFileReportsNamesItMustNotWriteAsTaken) {
  const std::string target = dir_ + "/target";
  { std::ofstream(target) << "keep"; }
  // A rewrite accepts just two kinds of existing entry, the caller's own writable regular file,
  // full or empty. A file with a second name is refused because writing to it would also change
  // what the other name shows.
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;  // puts something at the path
    PictureFileStatus new_file;                         // PictureFileOpening::kNew
    PictureFileStatus rewrite;                          // PictureFileOpening::kRewrite
  } cases[] = {
      {"nothing there", [](const std::string&) {}, PictureFileStatus::kOk, PictureFileStatus::kOk},
      {"own regular file", [](const std::string& p) { std::ofstream(p) << "old"; }, PictureFileStatus::kNameTaken,
       PictureFileStatus::kOk},
      {"own empty file", [](const std::string& p) { std::ofstream{p}; }, PictureFileStatus::kNameTaken,
       PictureFileStatus::kOk},
      {"symbolic link", [&](const std::string& p) { fs::create_symlink(target, p); }, PictureFileStatus::kNameTaken,
       PictureFileStatus::kNameTaken},
      {"dangling link", [&](const std::string& p) { fs::create_symlink(dir_ + "/nowhere", p); },
       PictureFileStatus::kNameTaken, PictureFileStatus::kNameTaken},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, PictureFileStatus::kNameTaken,
       PictureFileStatus::kNameTaken},
      {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, PictureFileStatus::kNameTaken,
       PictureFileStatus::kNameTaken},
      {"read-only file",
       [](const std::string& p) {
         std::ofstream(p) << "ro";
         ::chmod(p.c_str(), 0400);
       },
       PictureFileStatus::kNameTaken, PictureFileStatus::kNameTaken},
      {"second name of another file", [&](const std::string& p) { fs::create_hard_link(target, p); },
       PictureFileStatus::kNameTaken, PictureFileStatus::kNameTaken},
  };
  int n = 0;
  for (const PictureFileOpening opening : {PictureFileOpening::kNew, PictureFileOpening::kRewrite}) {
    for (const Case& c : cases) {
      const PictureFileStatus expected = opening == PictureFileOpening::kNew ? c.new_file : c.rewrite;
      SCOPED_TRACE(std::string(c.name) + (opening == PictureFileOpening::kNew ? ", new file" : ", rewrite"));
      // The number keeps growing over both rounds, so no case meets an entry left by an earlier
      // one.
      const std::string path = dir_ + "/pic" + std::to_string(n++) + ".JPG";
      c.make(path);
      struct stat before {};
      // lstat looks at a symbolic link itself. stat would follow it and compare the target, or
      // find nothing behind the dangling one.
      const bool existed = ::lstat(path.c_str(), &before) == 0;
      // Only a regular file is read here, since reading a FIFO without a writer would block.
      std::string old_bytes = existed && S_ISREG(before.st_mode) ? ReadFile(path) : "";
      std::unique_ptr<WritableFile> file;
      std::string error;
      EXPECT_EQ(expected, CreateLinuxPictureFile(path, opening, &file, &error));
      if (expected == PictureFileStatus::kOk) {
        ASSERT_NE(nullptr, file);
        ASSERT_TRUE(file->Write("new", 3));
        ASSERT_TRUE(file->Close());
        EXPECT_EQ("new", ReadFile(path));
        continue;
      }
      EXPECT_EQ(nullptr, file);
      EXPECT_FALSE(error.empty()) << "a refusal says why";
      struct stat after {};
      ASSERT_EQ(existed, ::lstat(path.c_str(), &after) == 0);
      // The same inode shows that the entry was not removed and made anew, which equal contents
      // alone would not show.
      EXPECT_EQ(before.st_ino, after.st_ino);
      EXPECT_EQ(before.st_size, after.st_size);
      if (S_ISREG(after.st_mode)) EXPECT_EQ(old_bytes, ReadFile(path));
    }
  }
  // Both the symbolic and the hard link lead to this file, so one look at the end covers them in
  // both rounds.
  EXPECT_EQ("keep", ReadFile(target));
}

// A path that cannot be used at all is an error and not a taken name, whichever opening is asked
// for. The 300-letter name is over the usual Linux limit of 255 bytes for one entry. These checks
// need no special rights and so come before the skip.
TEST_F(FilesTest, PictureFileOfAnotherUserIsTakenAndAMissingDirectoryAnError) {
  std::unique_ptr<WritableFile> file;
  for (const PictureFileOpening opening : {PictureFileOpening::kNew, PictureFileOpening::kRewrite}) {
    std::string error;
    EXPECT_EQ(PictureFileStatus::kError, CreateLinuxPictureFile(dir_ + "/missing/x.JPG", opening, &file, &error));
    EXPECT_EQ("No such file or directory", error);
    EXPECT_EQ(PictureFileStatus::kError,
              CreateLinuxPictureFile(dir_ + "/" + std::string(300, 'n'), opening, &file, &error));
    EXPECT_EQ("File name too long", error);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const std::string path = dir_ + "/planted.JPG";
  { std::ofstream(path) << "theirs"; }
  ASSERT_EQ(0, ::chmod(path.c_str(), 0666));
  ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
  // The caller may pass a null error pointer when it does not want the reason.
  EXPECT_EQ(PictureFileStatus::kNameTaken, CreateLinuxPictureFile(path, PictureFileOpening::kNew, &file, nullptr));
  EXPECT_EQ(PictureFileStatus::kNameTaken, CreateLinuxPictureFile(path, PictureFileOpening::kRewrite, &file, nullptr));
  EXPECT_EQ("theirs", ReadFile(path));
}

}  // namespace
}  // namespace platform
