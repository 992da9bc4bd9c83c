/*
 * Checks where the runtime directory is placed and which directories are accepted as private. Each
 * test gets a temporary root, and the fixture saves XDG_RUNTIME_DIR before the test and restores
 * it afterwards, so tests may set it freely. RuntimeDirectory is tested through that variable,
 * PreparePrivateDirectory through directories prepared under the root.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/runtime_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class RuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path().string() + "/tz-rundir-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(&pattern[0]));
    root_ = pattern;
    const char* xdg = ::getenv("XDG_RUNTIME_DIR");
    // Remembers whether the variable was set at all, so TearDown can unset it again instead of
    // leaving an empty value.
    had_xdg_ = xdg != nullptr;
    if (had_xdg_) saved_xdg_ = xdg;
  }
  void TearDown() override {
    if (had_xdg_) {
      ::setenv("XDG_RUNTIME_DIR", saved_xdg_.c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    fs::remove_all(root_);
  }
  std::string root_;
  bool had_xdg_ = false;
  std::string saved_xdg_;
};

TEST_F(RuntimeDirTest, UsesXdgRuntimeDirWhenAbsoluteAndExisting) {
  ::setenv("XDG_RUNTIME_DIR", (root_ + "/").c_str(), 1);
  std::string dir;
  ASSERT_TRUE(RuntimeDirectory(&dir));
  EXPECT_EQ(root_, dir);  // no trailing slash
}

TEST_F(RuntimeDirTest, FallsBackForRelativeOrMissingXdgRuntimeDir) {
  // The effective user id in the name keeps the fallback directories of different users apart
  // under the shared /tmp.
  const std::string fallback = "/tmp/tether_zelvan-" + std::to_string(::geteuid());
  for (const std::string& value : {std::string("relative/dir"), root_ + "/missing", std::string("")}) {
    SCOPED_TRACE(value);
    ::setenv("XDG_RUNTIME_DIR", value.c_str(), 1);
    std::string dir;
    ASSERT_TRUE(RuntimeDirectory(&dir));
    EXPECT_EQ(fallback, dir);
    struct stat st;
    // lstat does not follow links, so a symbolic link in this place would fail the directory
    // check.
    ASSERT_EQ(0, ::lstat(dir.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Mask 077 covers the group and other bits; none may be set.
    EXPECT_EQ(0u, st.st_mode & 077);
  }
}

TEST_F(RuntimeDirTest, PrivateDirectoryIsCreatedWithMode0700) {
  const std::string path = root_ + "/fresh";
  ASSERT_TRUE(PreparePrivateDirectory(path));
  struct stat st;
  ASSERT_EQ(0, ::lstat(path.c_str(), &st));
  // Mask 07777 also takes in the set-id and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_TRUE(PreparePrivateDirectory(path));  // existing and fine
}

TEST_F(RuntimeDirTest, RefusesUnsafeDirectories) {
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so the root is passed as an
    // argument.
    void (*make)(const std::string& path, const std::string& root);
  };
  // Each case breaks one rule only. The link's target is itself a 0700 directory, so the link is
  // the sole reason to refuse. The last two cases call chmod after mkdir because the umask can
  // remove bits from mkdir's mode but not from chmod's.
  const Case cases[] = {
      {"symbolic link to a private directory",
       [](const std::string& path, const std::string& root) {
         fs::create_directory(root + "/target");
         ::chmod((root + "/target").c_str(), 0700);
         fs::create_directory_symlink(root + "/target", path);
       }},
      {"regular file",
       [](const std::string& path, const std::string&) {
         FILE* f = ::fopen(path.c_str(), "w");
         ::fclose(f);
       }},
      {"group bits", [](const std::string& path, const std::string&) {
         ::mkdir(path.c_str(), 0700);
         ::chmod(path.c_str(), 0750);
       }},
      {"other bits", [](const std::string& path, const std::string&) {
         ::mkdir(path.c_str(), 0700);
         ::chmod(path.c_str(), 0701);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root_ + "/case";
    // All cases share one path, so it is cleared before each; remove_all deletes a link itself and
    // not its target.
    fs::remove_all(path);
    c.make(path, root_);
    EXPECT_FALSE(PreparePrivateDirectory(path));
    fs::remove_all(path);
  }
}

TEST_F(RuntimeDirTest, RefusesDirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  const std::string path = root_ + "/theirs";
  ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
  // The mode stays 0700, so the owner is the only thing wrong. Root could use the directory
  // anyway, so the refusal must come from comparing owners.
  ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
  EXPECT_FALSE(PreparePrivateDirectory(path));
}

}  // namespace
}  // namespace platform
