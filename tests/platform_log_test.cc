/*
 * Checks log lines at two levels. The formatter gets fixed times, thread names and texts and must
 * return exact strings. Then real threads log through a FakeEnv installed as the current Env, are
 * joined, and the lines it collected are compared.
 */
#include "platform/log.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fake/fake_env.h"

namespace platform {
namespace {

TEST(LogTest, LineHasPrefixUtcTimeThreadAndText) {
  struct Case {
    int64_t unix_ms;
    std::string thread;
    std::string text;
    std::string expected;
  } cases[] = {
      {0, "main", "start", "tz-log: 1970-01-01T00:00:00.000Z [main] start"},
      {951782400123, "watch", "leap day", "tz-log: 2000-02-29T00:00:00.123Z [watch] leap day"},
      {1797123723456, "pipe", "x", "tz-log: 2026-12-13T01:02:03.456Z [pipe] x"},
      {-1, "t", "before 1970", "tz-log: 1969-12-31T23:59:59.999Z [t] before 1970"},
      {0, "t", "two\nlines\r\x7f", "tz-log: 1970-01-01T00:00:00.000Z [t] two?lines??"},
  };
  // At -1 ms the time must round down to 23:59:59.999 of the day before 1970, not towards zero.
  // Control bytes each turn into one '?', so a text cannot break the line in two.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.expected, FormatLogLine(c.unix_ms, c.thread, c.text));
  }
  const std::string line = FormatLogLine(0, "t", std::string(5000, 'x'));
  EXPECT_EQ(std::string("tz-log: 1970-01-01T00:00:00.000Z [t] ").size() + kMaxLogTextBytes, line.size());
}

TEST(LogTest, LinesGoToTheEnvSinkWithTheThreadName) {
  FakeEnv env;
  Env::SetCurrent(&env);
  std::thread([] {
    SetLogThreadName("watch");
    Log("picture %s failed: step %s (response %s)", "ZLV_0001.JPG", "GetObject", HexCode(0x2002).c_str());
  }).join();
  std::thread([] { Log("%s", std::string(600, 'y').c_str()); }).join();  // longer than the first buffer
  // FakeEnv is a local, so it is uninstalled before it goes out of scope.
  Env::SetCurrent(nullptr);
  std::vector<std::string> lines = env.log_lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(0u, lines[0].find(kLogPrefix));
  EXPECT_NE(std::string::npos,
            lines[0].find("Z [watch] picture ZLV_0001.JPG failed: step GetObject (response 0x00002002)"));
  EXPECT_NE(std::string::npos, lines[1].find("] " + std::string(600, 'y')));
  // The name set on the first thread does not carry over.
  EXPECT_NE(std::string::npos, lines[1].find(" [thread-"));
}

}  // namespace
}  // namespace platform
