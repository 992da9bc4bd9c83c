// The plug-in stand-in's library: values as JSON both ways, script steps,
// the runtime directory, child processes, and the framing against a
// listening pair of sockets made here.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lua_table/message_codec.h"
#include "tests/e2e_harness.h"
#include "tools/plugin_client/session.h"
#include "tools/plugin_client/value_json.h"

namespace plugin_client {
namespace {

std::unique_ptr<AgLuaTE> FromJsonText(const std::string& text, std::string* error) {
  return JsonToValue(Json::parse(text), error);
}

// A refused text fails the expectation without ending the test, so the null check is still needed
// before the value is used.
std::string RoundTrip(const std::string& text) {
  std::string error;
  auto v = FromJsonText(text, &error);
  EXPECT_NE(v, nullptr) << text << ": " << error;
  return v == nullptr ? std::string() : ValueToJson(v.get()).dump();
}

TEST(ValueJsonTest, FormsRoundTrip) {
  const char* cases[] = {
      "null",
      "0",
      "-7",
      "0.5",
      "\"text\"",
      "\"\"",
      "{}",
      R"({"a":1,"b":"x"})",
      R"({"data_hex":"00ff10"})",
      R"({"data_hex":""})",
      R"({"string_hex":"ff00"})",
      R"({"number":"nan"})",
      R"({"number":"-inf"})",
      R"([[1,"one"],["a",null]])",
      R"([["data_hex","not data"]])",
      R"({"outer":{"inner":[[2,{"data_hex":"01"}]]}})",
  };
  // The comparison is textual, so each case is spelled just as dump() prints it, without spaces.
  // The pair list holding "data_hex" is a table with that key; written as an object it would be
  // read as data bytes.
  for (const char* c : cases) EXPECT_EQ(RoundTrip(c), c);
}

TEST(ValueJsonTest, TablesFollowTheirKeyOrder) {
  // Numbers before strings, strings byte-wise: the object prints in that
  // order whatever order the JSON had.
  EXPECT_EQ(RoundTrip(R"({"b":1,"a":2,"B":3})"), R"({"B":3,"a":2,"b":1})");
  // JSON object keys are strings, so a table with number keys is written as a list of pairs. Here
  // 1 and 2 come out ahead of "k".
  EXPECT_EQ(RoundTrip(R"([["k",1],[2,2],[1,3]])"), R"([[1,3],[2,2],["k",1]])");
}

TEST(ValueJsonTest, ValuesOfEveryKindPrint) {
  AgLuaTETable t;
  // The byte ff cannot occur in UTF-8, so this string has to print in its hex form.
  t.Set(new AgLuaTENumber(1), new AgLuaTEString(std::string("\xff\x01", 2)));
  // The length is passed because the first byte is zero and would end a C string.
  t.Set("d", AgLuaTEData::Create("\x00\x7f", 2));
  t.Set("n", new AgLuaTENumber(1.5));
  t.Set("z", new AgLuaTENil());
  EXPECT_EQ(ValueToJson(&t).dump(),
            R"([[1,{"string_hex":"ff01"}],["d",{"data_hex":"007f"}],["n",1.5],["z",null]])");
  AgLuaTENumber big(1e300);
  EXPECT_EQ(ValueToJson(&big).dump(), "1e+300");
  EXPECT_EQ(ValueToJson(nullptr).dump(), "null");
}

TEST(ValueJsonTest, FormsWithoutAValueAreRefused) {
  // All of these parse as JSON, so the refusal comes from JsonToValue: "abc" has an odd number of
  // digits, [[1,2,3]] is no pair, and the last case has its bad value inside a table.
  for (const char* c : {"true", "[1]", "[[1,2,3]]", R"({"data_hex":"abc"})", R"({"data_hex":"zz"})",
                        R"({"data_hex":5})", R"({"number":"big"})", R"({"a":[false]})"}) {
    // Declared inside the loop so that an earlier case's message cannot satisfy the check below.
    std::string error;
    EXPECT_EQ(FromJsonText(c, &error), nullptr) << c;
    EXPECT_FALSE(error.empty()) << c;
  }
}

TEST(ValueJsonTest, HexAndUtf8) {
  std::string bytes;
  // Spaces and colons may separate bytes, and both letter cases count: this gives the three bytes
  // 0a, 0b and ff.
  EXPECT_TRUE(FromHex("0a 0B:ff", &bytes));
  EXPECT_EQ(bytes, std::string("\x0a\x0b\xff", 3));
  EXPECT_FALSE(FromHex("0", &bytes));
  EXPECT_FALSE(FromHex("0g", &bytes));
  EXPECT_EQ(ToHex(std::string("\x00\xab", 2)), "00ab");
  EXPECT_TRUE(IsValidUtf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  // In order: "/" encoded overlong in two bytes and in three, a surrogate (U+D800), a value past
  // U+10FFFF, a lead byte with nothing after it, and a continuation byte on its own.
  for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "\x80"}) {
    EXPECT_FALSE(IsValidUtf8(bad)) << ToHex(bad);
  }
}

TEST(ValueJsonTest, MessagePrintsAsOneObject) {
  AgLuaTEString type("ok");
  AgLuaTETable data;
  data.Set("camera_name", new AgLuaTEString(""));
  EXPECT_EQ(MessageToJson(7, &type, &data).dump(), R"({"id":7,"type":"ok","data":{"camera_name":""}})");
}

TEST(SessionParseTest, StepsParse) {
  struct Case {
    const char* line;
    const char* verb;
    const char* name;
    int64_t number;
    // Compared for "send" alone, where the number is optional; rows of other verbs leave it false
    // even when they give a number.
    bool has_number;
    // -1 stands for a line that gives no timeout.
    int64_t timeout;
  } cases[] = {
      {"send listDevices", "send", "listDevices", 0, false, -1},
      {"send getDeviceInfo 7", "send", "getDeviceInfo", 7, true, -1},
      {"send getDeviceInfo -3 {\"a\": 1}", "send", "getDeviceInfo", -3, true, -1},
      {"send \"listDevices \" 4", "send", "listDevices ", 4, true, -1},
      {"send \"\" 4", "send", "", 4, true, -1},
      {"wait-response 7", "wait-response", "", 7, false, -1},
      {"wait-response 7 2500", "wait-response", "", 7, false, 2500},
      {"wait-event deviceAdded 100", "wait-event", "deviceAdded", 0, false, 100},
      {"  expect-exit 1  ", "expect-exit", "", 1, false, -1},
      {"junk 2097153", "junk", "", 2097153, false, -1},
      {"# a comment", "", "", 0, false, -1},
      {"", "", "", 0, false, -1},
  };
  for (const Case& c : cases) {
    Step s;
    std::string error;
    ASSERT_TRUE(ParseStep(c.line, &s, &error)) << c.line << ": " << error;
    EXPECT_EQ(s.verb, c.verb) << c.line;
    EXPECT_EQ(s.name, c.name) << c.line;
    // A "send" without a number has nothing to compare; the 0 in its row is a filler.
    if (std::string(c.verb) != "send" || c.has_number) {
      EXPECT_EQ(s.number, c.number) << c.line;
    }
    if (std::string(c.verb) == "send") {
      EXPECT_EQ(s.has_number, c.has_number) << c.line;
    }
    EXPECT_EQ(s.timeout_ms, c.timeout) << c.line;
  }
  Step s;
  std::string error;
  // The second JSON text contains spaces, so the rest of the line cannot simply be split at them.
  // Both texts are kept in dump() form, which is why the expected one has no spaces.
  ASSERT_TRUE(ParseStep("send-value 3 1 {\"k\": [[1, 2]]}", &s, &error)) << error;
  EXPECT_EQ(s.json1, "1");
  EXPECT_EQ(s.json2, R"({"k":[[1,2]]})");
  ASSERT_TRUE(ParseStep("raw-bytes 01 00 00 00", &s, &error)) << error;
  EXPECT_EQ(s.bytes, std::string("\x01\0\0\0", 4));
}

TEST(SessionParseTest, BadStepsAreRefusedWithTheLine) {
  // Among the less obvious ones, 300 is above the largest exit status, 255, "true" is valid JSON
  // that has no value form, and 99999999999 does not fit in 32 bits.
  for (const char* bad : {"bogus", "send", "wait-response", "wait-response x", "wait-event",
                          "expect-exit 300", "sleep -1", "raw-bytes 0", "send a 1 {", "send a 1 true",
                          "close-input now", "send-value 1", "wait-response 99999999999"}) {
    Step s;
    std::string error;
    EXPECT_FALSE(ParseStep(bad, &s, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  std::istringstream script("send a\n\n# note\nbogus step\n");
  std::vector<Step> steps;
  std::string error;
  EXPECT_FALSE(ParseScript(script, &steps, &error));
  EXPECT_NE(error.find("line 4"), std::string::npos) << error;
}

TEST(RuntimeDirectoryTest, FollowsXdgRuntimeDirAndRefusesAnOpenFallback) {
  e2e::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const char* saved = getenv("XDG_RUNTIME_DIR");
  // Copied because the pointer from getenv may no longer hold the old text once setenv has run.
  std::string saved_value = saved ? saved : "";

  // The added slash must be gone from the result, which is compared with the bare path.
  setenv("XDG_RUNTIME_DIR", (dir.path() + "/").c_str(), 1);
  std::string got, error;
  ASSERT_TRUE(ResolveRuntimeDirectory(&got, &error)) << error;
  EXPECT_EQ(got, dir.path());

  // Relative or missing: the fallback, which is refused when open to others.
  for (const char* value : {"relative/dir", "/nonexistent/tz_runtime"}) {
    setenv("XDG_RUNTIME_DIR", value, 1);
    std::string fallback = "/tmp/tether_zelvan-" + std::to_string(getuid());
    struct stat st;
    // Looked up before the call, which may change what is there, and with lstat so that a symbolic
    // link is seen as itself and not as its target.
    bool exists = lstat(fallback.c_str(), &st) == 0;
    bool ok = ResolveRuntimeDirectory(&got, &error);
    // When nothing exists, st is unset and the first test keeps it from being read. Mode 0700
    // passes the mask (0700 & 077 is 0); 0755 leaves 055 and is refused.
    if (!exists || (S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == getuid())) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(got, fallback);
    } else {
      EXPECT_FALSE(ok);
    }
  }
  if (saved) {
    setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
  } else {
    // A variable that was unset is removed again, since setting it to an empty text would be a
    // different state.
    unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST(ChildProcessTest, ReportsExitAndSignalAndPassesTheEnvironment) {
  e2e::TempDir dir;
  ASSERT_TRUE(dir.ok());
  ChildProcess::Options o;
  o.path = "/bin/sh";
  o.args = {"-c", "echo \"$TZ_PROBE\"; exit 3"};
  o.env["TZ_PROBE"] = "probe-value";
  o.stdout_path = dir.path() + "/out";
  std::string error;
  auto child = ChildProcess::Start(o, &error);
  ASSERT_NE(child, nullptr) << error;
  ExitStatus st;
  ASSERT_TRUE(child->WaitForExit(e2e::kWaitMs, &st));
  EXPECT_EQ(st.ToString(), "exit 3");
  EXPECT_EQ(e2e::ReadFile(o.stdout_path), "probe-value\n");

  // With exec the shell becomes the sleep itself, so the signal below reaches it directly.
  o.args = {"-c", "exec sleep 1000"};
  auto sleeper = ChildProcess::Start(o, &error);
  ASSERT_NE(sleeper, nullptr) << error;
  EXPECT_FALSE(sleeper->WaitForExit(10, &st));
  EXPECT_TRUE(sleeper->Running());
  sleeper->Kill(SIGTERM);
  ASSERT_TRUE(sleeper->WaitForExit(e2e::kWaitMs, &st));
  EXPECT_EQ(st.ToString(), "signal 15");

  // A program that cannot be started gives null from Start, not a child that exits with an error.
  o.path = dir.path() + "/missing";
  EXPECT_EQ(ChildProcess::Start(o, &error), nullptr);
}

// A listening pair of sockets standing in for the helper.
class FakeHelper {
 public:
  // Both sockets listen once this returns, so a client can connect before Accept runs. A failed
  // Listen leaves -1, and Accept then returns false.
  explicit FakeHelper(const std::string& dir) {
    in_listen_ = Listen(dir + "/" + kInputSocketName);
    out_listen_ = Listen(dir + "/" + kOutputSocketName);
  }
  ~FakeHelper() {
    for (int fd : {in_listen_, out_listen_, in_, out_}) {
      if (fd >= 0) close(fd);
    }
  }
  bool Accept() {
    in_ = accept(in_listen_, nullptr, nullptr);
    out_ = accept(out_listen_, nullptr, nullptr);
    return in_ >= 0 && out_ >= 0;
  }
  // One read on a stream may return less than asked, hence the loop. At end of input or on an
  // error the result is shorter than n, and the caller's comparison fails.
  std::string ReadExactly(size_t n) {
    std::string s(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(in_, &s[got], n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    s.resize(got);
    return s;
  }
  // ASSERT_EQ returns only from this function, so the calling test runs on after a failed write.
  void Write(const std::string& bytes) { ASSERT_EQ(write(out_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  void CloseOutput() {
    close(out_);
    // Keeps the destructor from closing the same descriptor number a second time.
    out_ = -1;
  }

 private:
  static int Listen(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and its last byte is never written, so the path stays terminated.
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  int in_listen_ = -1, out_listen_ = -1, in_ = -1, out_ = -1;
};

TEST(PluginConnectionTest, FramesBothWaysAndKeepsPartialInput) {
  e2e::TempDir dir;
  ASSERT_TRUE(dir.ok());
  FakeHelper fake(dir.path());
  std::string error;
  auto c = PluginConnection::Connect(dir.path(), e2e::kWaitMs, nullptr, &error);
  ASSERT_NE(c, nullptr) << error;
  ASSERT_TRUE(fake.Accept());

  AgLuaTETable data;
  data.Set("a", new AgLuaTENumber(1));
  ASSERT_TRUE(c->Send(5, "listDevices", &data, &error)) << error;
  std::string expected = lua_table::EncodeMessage(5, "listDevices", &data);
  // The prefix counts the message alone, without its own four bytes.
  EXPECT_EQ(fake.ReadExactly(4), e2e::Le32(static_cast<int32_t>(expected.size())));
  EXPECT_EQ(fake.ReadExactly(expected.size()), expected);

  // A message arriving in two pieces: the first wait times out, nothing is
  // lost, the second returns it whole.
  AgLuaTEString ok("ok");
  std::string reply = lua_table::EncodeMessage(-4, ok, &data);
  std::string frame = e2e::Le32(static_cast<int32_t>(reply.size())) + reply;
  // Ten bytes are the whole prefix and the first six of the message, so the connection must
  // remember both between calls.
  fake.Write(frame.substr(0, 10));
  Message m;
  EXPECT_EQ(c->Receive(50, &m, &error), ReceiveStatus::kTimeout);
  fake.Write(frame.substr(10));
  ASSERT_EQ(c->Receive(e2e::kWaitMs, &m, &error), ReceiveStatus::kMessage) << error;
  EXPECT_EQ(m.id, -4);
  EXPECT_EQ(m.TypeName(), "ok");
  EXPECT_EQ(m.bytes, reply);

  // Undecodable bytes are reported, with the bytes kept.
  fake.Write(e2e::Le32(6) + e2e::Le32(1) + std::string("\x09\x00", 2));
  // The framing is right, 4 + 2 bytes as announced; only the content fails to decode.
  EXPECT_EQ(c->Receive(e2e::kWaitMs, &m, &error), ReceiveStatus::kError);
  EXPECT_EQ(m.bytes.size(), 6u);

  fake.CloseOutput();
  std::string payload;
  EXPECT_EQ(c->ReceiveFrame(e2e::kWaitMs, &payload, &error), ReceiveStatus::kClosed);
}

TEST(PluginConnectionTest, RefusesOverlongFramesAndGivesUpConnecting) {
  e2e::TempDir dir;
  ASSERT_TRUE(dir.ok());
  {
    FakeHelper fake(dir.path());
    std::string error;
    auto c = PluginConnection::Connect(dir.path(), e2e::kWaitMs, nullptr, &error);
    ASSERT_NE(c, nullptr) << error;
    ASSERT_TRUE(fake.Accept());
    // No payload follows, so the error has to come from the length alone; waiting for the bytes
    // would end in a time-out.
    fake.Write(e2e::Le32(static_cast<int32_t>(kMaxMessageBytes + 1)));
    std::string payload;
    EXPECT_EQ(c->ReceiveFrame(e2e::kWaitMs, &payload, &error), ReceiveStatus::kError);
  }
  std::string error;
  EXPECT_EQ(PluginConnection::Connect(dir.path() + "/none", 50, nullptr, &error), nullptr);
  EXPECT_FALSE(error.empty());
  int tries = 0;
  // The callback returns true for tries 1 and 2 and false at 3, which ends the attempts long
  // before the time limit. The count shows it is not asked again.
  EXPECT_EQ(PluginConnection::Connect(dir.path() + "/none", e2e::kWaitMs,
                                      [&tries]() { return ++tries < 3; }, &error),
            nullptr);
  EXPECT_EQ(tries, 3);
}

}  // namespace
}  // namespace plugin_client
