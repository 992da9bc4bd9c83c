/*
 * Runs the Linux message box against a controlled environment. ScopedEnv changes DISPLAY,
 * WAYLAND_DISPLAY and PATH and restores them when the test body ends. One group checks the line on
 * standard error and the argument lists directly. The other puts a shell script in a temporary
 * directory, makes that directory the whole PATH, and reads back the files the script wrote about
 * its call.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/message_box_linux.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts them back.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, because setenv and unsetenv may
  // invalidate the pointer from getenv. A null value means unset.
  void Set(const char* name, const char* value) {
    const char* old = ::getenv(name);
    saved_.push_back({name, old != nullptr, old ? old : ""});
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Undone newest first, so a name set twice ends with the value it had before the first Set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        ::setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        ::unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    // Tells an unset variable from one set to an empty string.
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

TEST(MessageBoxTest, WithoutAGraphicalSessionWritesOneLineToStandardError) {
  ScopedEnv env;
  env.Set("DISPLAY", nullptr);
  env.Set("WAYLAND_DISPLAY", nullptr);
  ::testing::internal::CaptureStderr();
  ShowLinuxMessageBox("Zelvan Tether", "The camera is in the wrong USB mode.");
  EXPECT_EQ("Zelvan Tether: The camera is in the wrong USB mode.\n",
            ::testing::internal::GetCapturedStderr());
}

TEST(MessageBoxTest, DialogArgumentsCarryCaptionAndTextAsSingleArguments) {
  struct Case {
    const char* tool;
    std::vector<std::string> expected;
  } cases[] = {
      {"zenity", {"zenity", "--error", "--no-markup", "--title=Cap $(x)", "--text=-t; rm *"}},
      {"kdialog", {"kdialog", "--title", "Cap $(x)", "--error", "-t; rm *"}},
      {"xmessage", {"xmessage", "-center", "-title", "Cap $(x)", "-buttons", "OK:0", "-file", "-"}},
      {"sh", {}},
  };
  // The text starts with a dash and holds shell characters, yet stays in one argument: behind
  // "--text=" for zenity, on its own for kdialog. For xmessage it is absent, since "-file -" makes
  // the tool read standard input. A tool name that is not known gives an empty list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(c.expected, DialogArguments(c.tool, "Cap $(x)", "-t; rm *"));
  }
}

// A stand-in dialog tool on PATH that records its arguments (one per line)
// and its standard input.
class DialogToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path().string() + "/tz-dialog-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    ASSERT_NE(nullptr, ::mkdtemp(&pattern[0]));
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The script sets its own PATH because the test's PATH holds only dir_, where cat would not be
  // found. It writes "finished" last, after cat has seen the end of standard input, so that file
  // proves the tool ran to its end.
  void InstallTool(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    std::ofstream script(path);
    script << "#!/bin/sh\nPATH=/usr/bin:/bin\n"
           << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << dir_ << "/args'\n"
           << "cat > '" << dir_ << "/stdin'\n"
           << "echo done > '" << dir_ << "/finished'\n";
    // Closed first so the script is written out; Linux also refuses to execute a file that is open
    // for writing.
    script.close();
    ASSERT_EQ(0, ::chmod(path.c_str(), 0755));
  }

  // A file that does not exist reads as an empty string, so a tool that never ran shows up as a
  // failed comparison.
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::string dir_;
};

TEST_F(DialogToolTest, ShowsTheDialogWithoutAShellAndWaitsForIt) {
  if (::access("/bin/sh", X_OK) != 0) GTEST_SKIP() << "no /bin/sh for the stand-in tool";
  InstallTool("zenity");
  ScopedEnv env;
  env.Set("DISPLAY", ":99");
  env.Set("PATH", dir_.c_str());
  ::testing::internal::CaptureStderr();
  ShowLinuxMessageBox("Caption `id`", "Text; $(touch " + dir_ + "/pwned)");
  ::testing::internal::GetCapturedStderr();
  // Returned only after the tool ended.
  EXPECT_EQ("done\n", Read("finished"));
  EXPECT_EQ("--error\n--no-markup\n--title=Caption `id`\n--text=Text; $(touch " + dir_ + "/pwned)\n",
            Read("args"));
  // A shell would have run the $(touch ...) part of the text and created this file.
  EXPECT_FALSE(fs::exists(dir_ + "/pwned"));
}

TEST_F(DialogToolTest, XmessageGetsTheTextOnStandardInput) {
  if (::access("/bin/sh", X_OK) != 0) GTEST_SKIP() << "no /bin/sh for the stand-in tool";
  InstallTool("xmessage");
  ScopedEnv env;
  env.Set("DISPLAY", nullptr);
  // Wayland alone, without DISPLAY, has to count as a graphical session.
  env.Set("WAYLAND_DISPLAY", "wayland-0");
  env.Set("PATH", dir_.c_str());
  ::testing::internal::CaptureStderr();
  ShowLinuxMessageBox("Caption", "-the text-");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ("done\n", Read("finished"));
  EXPECT_EQ("-the text-", Read("stdin"));
}

TEST_F(DialogToolTest, NoToolMeansOnlyTheLine) {
  ScopedEnv env;
  env.Set("DISPLAY", ":99");
  env.Set("PATH", dir_.c_str());  // empty directory
  ::testing::internal::CaptureStderr();
  ShowLinuxMessageBox("A", "B");
  EXPECT_EQ("A: B\n", ::testing::internal::GetCapturedStderr());
}

}  // namespace
}  // namespace platform
