// The device bus on Linux against device servers run inside the test: a
// thread per device serving the bus protocol on a socket in a private
// runtime directory.
#include "platform/linux/device_bus.h"

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/log.h"
#include "platform/ptp_container.h"
#include "tests/ptp_sends.h"

namespace platform {
namespace {

namespace wpd = platform::wpd;
using ptp::ContainerHeader;

// --- Device side helpers (blocking sockets) ---

bool WriteBytes(int fd, const void* data, size_t size) {
  // send may take only part of the bytes, so it is repeated until the rest is gone. MSG_NOSIGNAL
  // turns a connection closed by the bus into a false return; without it SIGPIPE would end the
  // whole test process.
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    // Interrupted by a signal before anything was sent: simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadBytes(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 means that the other side closed. Bytes already read are then of no use, since callers
    // need the full size.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Length first, then the text without a terminator. An empty text is valid: WriteBytes with size 0
// sends nothing and returns true.
bool SendDescription(int fd, const std::string& text) {
  uint8_t len[4];
  platform::PutLe32(len, static_cast<uint32_t>(text.size()));
  return WriteBytes(fd, len, 4) && WriteBytes(fd, text.data(), text.size());
}

// Reads one container of the bus side. The header is read first because only it tells how much
// payload follows. Containers above 4096 bytes end the session, which is ample for commands: five
// parameters need 32.
bool ReadContainer(int fd, ContainerHeader* h, std::vector<uint8_t>* payload) {
  uint8_t hb[12];
  if (!ReadBytes(fd, hb, 12) || !ptp::DecodeContainerHeader(hb, 12, h) || h->length > 4096) return false;
  payload->resize(h->length - 12);
  return ReadBytes(fd, payload->data(), payload->size());
}

// Returns false once the connection is gone, which the scripts pass on to end their session.
bool SendResponse(int fd, uint16_t code, uint32_t tid, std::vector<uint32_t> params = {}) {
  std::vector<uint8_t> c;
  ptp::EncodeParamsContainer(ptp::kResponseContainer, code, tid, params.data(), params.size(), &c);
  return WriteBytes(fd, c.data(), c.size());
}

// Header and payload go out from one buffer, with a length that fits the data. Broken lengths are
// made with SendHeader.
bool SendData(int fd, uint16_t code, uint32_t tid, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> c;
  ptp::EncodeDataContainer(ptp::kDataContainer, code, tid, data.data(), data.size(), &c);
  return WriteBytes(fd, c.data(), c.size());
}

// Sends a header whose length isn't checked against what follows, so that a device can lie about
// its size.
bool SendHeader(int fd, uint32_t length, uint16_t type, uint16_t code, uint32_t tid) {
  uint8_t h[12];
  ptp::EncodeContainerHeader({length, type, code, tid}, h);
  return WriteBytes(fd, h, 12);
}

// One received command as the log keeps it, compared later for operation, transaction number and
// parameters.
struct Command {
  uint16_t op;
  uint32_t tid;
  std::vector<uint32_t> params;
};

// A device listening on <bus>/<name>. Each connection is served by
// `session` on the device's thread, one after the other.
class TestDevice {
 public:
  using Session = std::function<void(int fd)>;

  // With `listen` false the socket is bound but has no queue and no thread: its entry stands in
  // the directory while a connection to it is refused. The path must be new within a test, as the
  // destructor leaves the entry behind and a second bind to it would fail.
  TestDevice(const std::string& dir, const std::string& name, Session session, bool listen = true)
      : session_(std::move(session)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    path_ = dir + "/" + name;
    // The structure was zeroed and the last byte is left out of the copy, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr))) << path_;
    if (!listen) return;  // a socket nobody accepts on: connections are refused
    EXPECT_EQ(0, ::listen(fd_, 8));
    thread_ = std::thread([this] {
      for (;;) {
        // Connections wait in the listen queue while a session runs. It follows that a bus which
        // doesn't let go of one connection is not served on the next.
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Shutting the socket down makes accept4 fail, which is how the destructor ends this
        // thread.
        if (c < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // The connection is closed right after the session returns, so returning early from a
        // session is how a test lets the camera hang up.
        session_(c);
        ::close(c);
      }
    });
  }
  // The shutdown wakes accept4 but doesn't touch a session already running: join waits until that
  // session returns by itself, as it does when the bus closes its end. The descriptor is closed
  // after the join, so that its number can't be given to something else while the thread still
  // uses it.
  ~TestDevice() {
    ::shutdown(fd_, SHUT_RDWR);
    // No thread was started for a device that refuses connections.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }

 private:
  // Runs on the device's thread. What it captures by reference or pointer has to outlive this
  // object.
  Session session_;
  int fd_ = -1;
  std::string path_;
  std::thread thread_;
};

// A camera: sends its description, opens the session, then answers every
// command with `answer` (default: OK), logging what it received.
class CameraScript {
 public:
  using Answer = std::function<bool(int fd, const Command&)>;
  // One script may serve several devices at a time; they then share its answer and its log, which
  // the mutex protects.
  explicit CameraScript(std::string description = "Zelvan Q7") : description_(std::move(description)) {}

  void SetAnswer(Answer a) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(a);
  }

  // The function captures `this`, so the script must be declared before the device that runs it.
  // Each connection starts with the description, sent unasked, and then alternates between one
  // command read and one answer.
  TestDevice::Session session() {
    return [this](int fd) {
      if (!SendDescription(fd, description_)) return;
      for (;;) {
        ContainerHeader h;
        std::vector<uint8_t> payload;
        // The usual end of a session: the bus has closed its side.
        if (!ReadContainer(fd, &h, &payload)) return;
        Command c{h.code, h.transaction_id, {}};
        uint32_t p[5];
        size_t n = 0;
        // Anything other than a command with readable parameters drops the connection instead of
        // being answered.
        if (h.type != ptp::kCommandContainer || !ptp::DecodeParams(payload.data(), payload.size(), p, &n)) return;
        c.params.assign(p, p + n);
        // Copied under the lock and called without it. An answer may block for long, and log(),
        // SetAnswer and WaitForOp must not wait for it.
        Answer answer;
        {
          std::lock_guard<std::mutex> lock(mu_);
          log_.push_back(c);
          answer = answer_;
        }
        cv_.notify_all();
        bool go_on;
        // Opening and closing the session get OK here and don't reach the answer function, so a
        // test with a broken answer can still open the device and breaks only the transactions in
        // between.
        if (c.op == ptp::kOperationOpenSession || c.op == ptp::kOperationCloseSession || !answer) {
          go_on = SendResponse(fd, ptp::kResponseOk, c.tid);
        } else {
          go_on = answer(fd, c);
        }
        // An answer returns false to make the camera hang up.
        if (!go_on) return;
      }
    };
  }

  std::vector<Command> log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  // Looks through the whole log at each wake-up, so an operation that arrived before the call is
  // found too. False after 20 seconds keeps a missing command from hanging the test.
  bool WaitForOp(uint16_t op) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const Command& c : log_) {
        if (c.op == op) return true;
      }
      return false;
    });
  }

 private:
  std::string description_;
  std::mutex mu_;
  std::condition_variable cv_;
  Answer answer_;
  std::vector<Command> log_;
};

// Globals because CaptureData is a plain function and has no object to write to. SetUp resets them
// for each test.
std::vector<uint8_t> g_data;
int g_data_calls = 0;
// Counts the call even when no bytes come, which tells an empty data phase from a callback that
// was not called.
void CaptureData(uint8_t* data, uint32_t data_n_bytes) {
  ++g_data_calls;
  g_data.assign(data, data + data_n_bytes);
}

// Keeps the diagnostic log's lines while it is the current Env.
class LogCapture : public EnvWrapper {
 public:
  // Becomes the current Env when constructed and steps down when destroyed, so its lifetime is the
  // span of log lines it sees.
  LogCapture() : EnvWrapper(Env::Default()) { Env::SetCurrent(this); }
  ~LogCapture() override { Env::SetCurrent(nullptr); }
  void WriteLogLine(const std::string& line) override {
    // Lines may come from another thread than the test's, such as the one a watcher runs on.
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  // The lines holding `text`.
  std::vector<std::string> Find(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> found;
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) found.push_back(l);
    }
    return found;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class DeviceBusTest : public ::testing::Test {
 protected:
  // The environment variable has to be set before DeviceBusDirectory is asked, since the bus path
  // is derived from it. A directory of its own for each test keeps real devices and other tests
  // out.
  void SetUp() override {
    // An array and not a pointer to the literal: mkdtemp writes the chosen name over the X's.
    char tmpl[] = "/tmp/tz-bus-test-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    runtime_ = tmpl;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    // The call also makes the directory: stat finds it straight afterwards, open to its owner
    // alone.
    ASSERT_TRUE(DeviceBusDirectory(&bus_));
    EXPECT_EQ(runtime_ + "/ptp-devices", bus_);
    struct stat st;
    ASSERT_EQ(0, ::stat(bus_.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    // Short, so that the tests with silent devices stay quick. The 300 also appears in expected
    // log lines, and the slow devices below choose their delays to stay under it.
    timeouts_.description_ms = 300;
    timeouts_.silence_ms = 300;
    timeouts_.close_ms = 300;
    g_data.clear();
    g_data_calls = 0;
  }
  void TearDown() override {
    // Also clears the socket entries that the devices leave behind.
    std::string cmd = "rm -rf '" + runtime_ + "'";
    (void)::system(cmd.c_str());
  }

  // Asks twice, as a caller does: without an array for the number of devices, then with one for
  // their ids.
  std::vector<std::u16string> List() {
    auto m = NewDeviceBusManager(timeouts_);
    uint32_t n = 0;
    EXPECT_EQ(wpd::kSOk, m->GetDevices(nullptr, &n));
    // One slot more than the count announced, so a second call that finds more than the first did
    // can show it.
    std::vector<char16_t*> ids(n + 1, nullptr);
    uint32_t filled = n + 1;
    EXPECT_EQ(wpd::kSOk, m->GetDevices(ids.data(), &filled));
    std::vector<std::u16string> out;
    for (uint32_t i = 0; i < filled; ++i) {
      out.emplace_back(ids[i]);
      // The ids belong to the caller, who frees each one after copying it.
      wpd::TaskMemFree(ids[i]);
    }
    return out;
  }

  // Hands back the device even when opening failed; `hr` tells which it was. Ignoring the returned
  // pointer lets go of the device at once.
  std::shared_ptr<wpd::PortableDevice> OpenDevice(const char16_t* id, wpd::HRESULT* hr) {
    auto d = NewDeviceBusDevice(timeouts_);
    *hr = d->Open(id, nullptr);
    return d;
  }

  std::string runtime_;
  std::string bus_;
  DeviceBusTimeouts timeouts_;
};

// Created out of order on purpose. The order is by character value, so "Z-cam" (0x5A) stands
// before "a-cam" (0x61).
TEST_F(DeviceBusTest, EnumerationIsSortedAndSkipsDotNamesAndNonSockets) {
  CameraScript cam;
  TestDevice b(bus_, "b-cam", cam.session());
  TestDevice a(bus_, "a-cam", cam.session());
  TestDevice upper(bus_, "Z-cam", cam.session());
  TestDevice hidden(bus_, ".hidden", cam.session());
  ::close(::open((bus_ + "/c-file").c_str(), O_CREAT | O_WRONLY, 0600));
  ::mkdir((bus_ + "/d-dir").c_str(), 0700);
  EXPECT_EQ(std::vector<std::u16string>({u"Z-cam", u"a-cam", u"b-cam"}), List());

  // Asking for fewer fills fewer.
  auto m = NewDeviceBusManager(timeouts_);
  char16_t* one[1] = {nullptr};
  // Room for one id while three exist. The call still succeeds and fills the first in sorted
  // order.
  uint32_t n = 1;
  ASSERT_EQ(wpd::kSOk, m->GetDevices(one, &n));
  EXPECT_EQ(1u, n);
  EXPECT_EQ(std::u16string(u"Z-cam"), one[0]);
  wpd::TaskMemFree(one[0]);
}

TEST_F(DeviceBusTest, DescriptionIsConvertedFromUtf8) {
  // Ten plain characters, then one of two bytes and one of three: 15 bytes of UTF-8 but only 12
  // UTF-16 units.
  CameraScript cam("Zelvan Q7 \xC3\xBC\xE3\x81\x82");
  TestDevice d(bus_, "cam", cam.session());
  auto m = NewDeviceBusManager(timeouts_);
  uint32_t n = 0;
  ASSERT_EQ(wpd::kSOk, m->GetDeviceDescription(u"cam", nullptr, &n));
  EXPECT_EQ(13u, n);  // 12 units and the terminator
  // Filled with a visible character, so a missing terminator would show in the comparison.
  std::vector<char16_t> text(n, u'#');
  ASSERT_EQ(wpd::kSOk, m->GetDeviceDescription(u"cam", text.data(), &n));
  EXPECT_EQ(std::u16string(u"Zelvan Q7 \u00FC\u3042"), std::u16string(text.data()));
  char16_t small[5];
  // Five units hold four characters and the terminator. A text cut short is a success and not an
  // error.
  n = 5;
  ASSERT_EQ(wpd::kSOk, m->GetDeviceDescription(u"cam", small, &n));
  EXPECT_EQ(std::u16string(u"Zelv"), std::u16string(small));
  // A scan connects and disconnects without opening a session.
  EXPECT_TRUE(cam.log().empty());
}

// Cameras whose description is missing, cut off or too long. Both ways to it must fail: the
// manager asking for the text and a device being opened.
TEST_F(DeviceBusTest, UnreadableDescriptions) {
  struct Case {
    const char* name;
    // Where a session ends in recv, it holds the connection open, so the failure has to come from
    // the bus's own time limit or length check and not from a hang-up. "too-long" announces
    // 0x0401, which is 1025 bytes.
    TestDevice::Session session;
    bool listen;
  } cases[] = {
      {"silent", [](int fd) { char b; ::recv(fd, &b, 1, 0); }, true},
      {"too-long", [](int fd) { uint8_t l[4] = {0x01, 0x04, 0, 0}; WriteBytes(fd, l, 4); char b; ::recv(fd, &b, 1, 0); },
       true},
      {"partial", [](int fd) { uint8_t l[7] = {10, 0, 0, 0, 'a', 'b', 'c'}; WriteBytes(fd, l, 7); char b; ::recv(fd, &b, 1, 0); },
       true},
      {"half-length", [](int fd) { uint8_t l[2] = {4, 0}; WriteBytes(fd, l, 2); }, true},
      {"closes", [](int) {}, true},
      {"refuses", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDevice d(bus_, c.name, c.session, c.listen);
    auto m = NewDeviceBusManager(timeouts_);
    // The names are plain ASCII, so widening them character by character gives valid UTF-16.
    std::u16string id(c.name, c.name + std::strlen(c.name));
    uint32_t n = 0;
    EXPECT_NE(wpd::kSOk, m->GetDeviceDescription(id.c_str(), nullptr, &n));
    wpd::HRESULT hr;
    // The returned device is dropped at once; only the result matters.
    OpenDevice(id.c_str(), &hr);
    EXPECT_NE(wpd::kSOk, hr);
  }
  auto m = NewDeviceBusManager(timeouts_);
  uint32_t n = 0;
  EXPECT_NE(wpd::kSOk, m->GetDeviceDescription(u"missing", nullptr, &n));
  EXPECT_NE(wpd::kSOk, m->GetDeviceDescription(u"../escape", nullptr, &n));
  EXPECT_NE(wpd::kSOk, m->GetDeviceDescription(u".hidden", nullptr, &n));
}

// Checks both sides of a transaction: what the caller gets back, and in what order and with which
// numbers the commands reached the device.
TEST_F(DeviceBusTest, SessionAndBothTransactionKinds) {
  CameraScript cam;
  std::vector<uint8_t> block(600);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  cam.SetAnswer([&](int fd, const Command& c) {
    switch (c.op) {
      case 0x900F: return SendData(fd, c.op, c.tid, block) && SendResponse(fd, 0x2001, c.tid, {1, 2});
      // No data container is sent at all, although the caller asked for data. That is a success
      // with zero bytes, not a failure.
      case 0x900C: return SendResponse(fd, 0x2001, c.tid);  // empty data phase
      // 0x2019 is a refusal by the camera. The send still returns 0 for it, because the
      // transaction itself went through; the code is found through LastResponse.
      case 0x9011: return SendResponse(fd, 0x2019, c.tid);
      // The conditional guards params[0] for commands that came without parameters.
      default: return SendResponse(fd, 0x2001, c.tid, {c.params.empty() ? 0 : c.params[0]});
    }
  });
  TestDevice d(bus_, "cam", cam.session());
  wpd::HRESULT hr;
  auto dev = OpenDevice(u"cam", &hr);
  ASSERT_EQ(wpd::kSOk, hr);

  uint32_t params[5] = {13, 7, 1, 1, 0};
  EXPECT_EQ(0, tz_test::SendWithout(dev.get(), 0x9001, params, 5));
  EXPECT_EQ(0x2001u, tz_test::LastResponse());
  EXPECT_EQ(0, tz_test::SendWithData(dev.get(), 0x900F, params, 5, CaptureData));
  EXPECT_EQ(block, g_data);
  EXPECT_EQ(0x2001u, tz_test::LastResponse());
  EXPECT_EQ(0, tz_test::SendWithData(dev.get(), 0x900C, nullptr, 0, CaptureData));
  // The second call is the empty data phase: the callback runs for it too, with no bytes.
  EXPECT_EQ(2, g_data_calls);
  EXPECT_TRUE(g_data.empty());
  EXPECT_EQ(0, tz_test::SendWithout(dev.get(), 0x9011, nullptr, 0));
  EXPECT_EQ(0x2019u, tz_test::LastResponse());
  EXPECT_EQ(wpd::kSOk, dev->Close());
  // The log is filled on the device's thread, so the last entry is waited for before the log is
  // copied.
  ASSERT_TRUE(cam.WaitForOp(ptp::kOperationCloseSession));

  std::vector<Command> log = cam.log();
  // Opening, four operations and closing.
  ASSERT_EQ(6u, log.size());
  EXPECT_EQ(ptp::kOperationOpenSession, log[0].op);
  // Opening takes number 0, and the count goes on from there by one for each command.
  EXPECT_EQ(0u, log[0].tid);
  EXPECT_EQ(std::vector<uint32_t>({1}), log[0].params);
  uint16_t ops[] = {0x9001, 0x900F, 0x900C, 0x9011, ptp::kOperationCloseSession};
  // log[0] is the opening, so log[i] pairs with ops[i - 1]: 0x900F is ops[1], stands at log[2] and
  // carries number 2.
  for (size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(ops[i - 1], log[i].op);
    EXPECT_EQ(i, log[i].tid);
  }
  EXPECT_EQ(std::vector<uint32_t>(params, params + 5), log[1].params);
  EXPECT_TRUE(log[3].params.empty());
  // Closed: later transactions fail.
  EXPECT_NE(0, tz_test::SendWithout(dev.get(), 0x9001, nullptr, 0));
}

// A session refused fails the open; refused as Device Busy, with the
// busy answer a driver gives (ERROR_BUSY), which session start tries again.
TEST_F(DeviceBusTest, OpenNeedsAnOkSessionResponse) {
  struct Case {
    const char* name;
    const char16_t* id;
    uint16_t response;
    // The busy answer is kept apart from the general failure so that a caller can tell a camera
    // worth trying again from one that refused.
    wpd::HRESULT hr;
  } cases[] = {{"open", u"open", 0x201E, wpd::kEFail}, {"busy", u"busy", 0x2019, wpd::kEBusy}};  // session already open, device busy
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    // Answers a single container and returns, so the connection ends right after the refusal.
    TestDevice d(bus_, c.name, [&](int fd) {
      SendDescription(fd, "Zelvan Q7");
      ContainerHeader h;
      std::vector<uint8_t> p;
      // Repeats the transaction number of the request, so the open fails for its response code and
      // not for a wrong identifier.
      if (ReadContainer(fd, &h, &p)) SendResponse(fd, c.response, h.transaction_id);
    });
    wpd::HRESULT hr;
    OpenDevice(c.id, &hr);
    EXPECT_EQ(c.hr, hr);
  }
}

TEST_F(DeviceBusTest, LargeDataPhaseArrivesWhole) {
  CameraScript cam;
  // The odd 13 bytes leave a partial piece at the end for any buffer whose size is a power of two.
  std::vector<uint8_t> big(5 * 1024 * 1024 + 13);
  // Mixing in the higher bits makes neighbouring stretches of 512 bytes differ, so a block lost,
  // doubled or swapped with its neighbour changes the result. A plain count would look the same
  // again after 256 bytes.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i ^ (i >> 9));
  cam.SetAnswer([&](int fd, const Command& c) {
    return SendData(fd, c.op, c.tid, big) && SendResponse(fd, 0x2001, c.tid);
  });
  TestDevice d(bus_, "cam", cam.session());
  wpd::HRESULT hr;
  auto dev = OpenDevice(u"cam", &hr);
  ASSERT_EQ(wpd::kSOk, hr);
  EXPECT_EQ(0, tz_test::SendWithData(dev.get(), 0x1009, nullptr, 0, CaptureData));
  EXPECT_TRUE(big == g_data);
}

// Device misbehaviour after the command: the transaction fails with a
// non-zero HRESULT and the device is lost for every later transaction.
TEST_F(DeviceBusTest, BrokenAnswersLoseTheDevice) {
  struct Case {
    // Serves three times: as the entry in the bus directory, as the id to open and as the camera's
    // name in the log line. It must therefore be different for each case.
    const char* name;
    std::function<bool(int fd, const Command& c)> answer;
    // Part of the line only; the words before it vary with the step at which the answer broke.
    const char* why;  // what the log line says
  } cases[] = {
      {"length-below-header", [](int fd, const Command& c) { return SendHeader(fd, 8, 3, 0x2001, c.tid); },
       "malformed container header"},
      {"event", [](int fd, const Command& c) { return SendHeader(fd, 12, 4, 0x4002, c.tid); },
       "container of type 4 instead of a response"},
      {"command", [](int fd, const Command& c) { return SendHeader(fd, 12, 1, 0x1001, c.tid); },
       "container of type 1 instead of a response"},
      {"type-zero", [](int fd, const Command& c) { return SendHeader(fd, 12, 0, 0x2001, c.tid); },
       "container of type 0 instead of a response"},
      {"response-wrong-tid", [](int fd, const Command& c) { return SendResponse(fd, 0x2001, c.tid + 1); },
       "wrong transaction identifier"},
      {"data-wrong-tid",
       [](int fd, const Command& c) { return SendData(fd, c.op, c.tid + 5, {1, 2}) && SendResponse(fd, 0x2001, c.tid); },
       "wrong transaction identifier"},
      {"two-data",
       [](int fd, const Command& c) { return SendData(fd, c.op, c.tid, {1}) && SendData(fd, c.op, c.tid, {2}); },
       "container of type 2 instead of a response"},
      {"odd-parameters",
       [](int fd, const Command& c) { uint8_t x[3] = {}; return SendHeader(fd, 15, 3, 0x2001, c.tid) && WriteBytes(fd, x, 3); },
       "response of 15 bytes"},
      {"too-many-parameters",
       [](int fd, const Command& c) { uint8_t x[24] = {}; return SendHeader(fd, 36, 3, 0x2001, c.tid) && WriteBytes(fd, x, 24); },
       "response of 36 bytes"},
      {"silence", [](int fd, const Command&) { char b; ::recv(fd, &b, 1, 0); return false; },
       "waiting for the answer: no byte for 300 ms"},
      {"half-header-then-silence", [](int fd, const Command& c) { uint8_t x[5] = {12}; WriteBytes(fd, x, 5); char b; ::recv(fd, &b, 1, 0); return false; },
       "no byte for 300 ms"},
      {"closes", [](int, const Command&) { return false; }, "the camera closed the connection"},
      {"drops-mid-data",
       [](int fd, const Command& c) {
         // Half of what the header announces. The return value is false in any case, so the camera
         // hangs up at byte 500 of 1000, the position the log line must name.
         std::vector<uint8_t> half(500, 9);
         return SendHeader(fd, 12 + 1000, 2, c.op, c.tid) && WriteBytes(fd, half.data(), half.size()) && false;
       },
       "reading the data phase at byte 500 of 1000: the camera closed the connection"},
  };
  // Stands for the whole loop. The search further down includes the case's name, so lines of
  // earlier cases are not counted.
  LogCapture log;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CameraScript cam;
    cam.SetAnswer(k.answer);
    TestDevice d(bus_, k.name, cam.session());
    std::u16string id(k.name, k.name + std::strlen(k.name));
    wpd::HRESULT hr;
    auto dev = OpenDevice(id.c_str(), &hr);
    // Opening works even for these cameras, because the script answers it itself before the broken
    // answer comes into play.
    ASSERT_EQ(wpd::kSOk, hr);
    g_data_calls = 0;
    EXPECT_NE(0, tz_test::SendWithData(dev.get(), 0x900F, nullptr, 0, CaptureData));
    // The callback must not run even when part of the data arrived: a caller sees the whole
    // payload or nothing.
    EXPECT_EQ(0, g_data_calls);
    // 0 stands for no response, so the code of an earlier transaction can't be mistaken for an
    // answer to this one.
    EXPECT_EQ(0u, tz_test::LastResponse());
    // The connection may hold leftovers of the broken answer, so the device stays lost and isn't
    // used again.
    EXPECT_NE(0, tz_test::SendWithout(dev.get(), 0x9001, nullptr, 0));
    dev->Close();
    // One line names the camera, the operation and why; later failures of
    // the lost device add none.
    std::vector<std::string> lines = log.Find(std::string("camera ") + k.name + " lost");
    // One line although two transactions failed.
    ASSERT_EQ(1u, lines.size());
    // The operation is printed with eight hex digits, so 0x900F is padded with zeros.
    EXPECT_NE(std::string::npos, lines[0].find("in operation 0x0000900F: ")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(k.why)) << lines[0];
    EXPECT_EQ(0u, lines[0].find(kLogPrefix));
  }
}

TEST_F(DeviceBusTest, FiveResponseParametersAreValid) {
  // Five parameters is the most a response may carry; that one is fine.
  CameraScript cam;
  // 12 + 5 * 4 = 32 bytes. The next size, 36, is among the broken answers above.
  cam.SetAnswer([](int fd, const Command& c) { return SendResponse(fd, 0x2001, c.tid, {1, 2, 3, 4, 5}); });
  TestDevice d(bus_, "cam", cam.session());
  wpd::HRESULT hr;
  auto dev = OpenDevice(u"cam", &hr);
  ASSERT_EQ(wpd::kSOk, hr);
  EXPECT_EQ(0, tz_test::SendWithout(dev.get(), 0x9001, nullptr, 0));
  EXPECT_EQ(0x2001u, tz_test::LastResponse());
}

TEST_F(DeviceBusTest, HugeLengthClaimAllocatesOnlyWhatArrives) {
  CameraScript cam;
  // Written on the device's thread and read on the test's, hence atomic.
  std::atomic<size_t> heap_during{0};
  cam.SetAnswer([&](int fd, const Command& c) {
    uint8_t few[10] = {};
    // Announces nearly 4 GiB and is followed by ten bytes. The size alone must not lead to a
    // buffer of that size.
    SendHeader(fd, 0xFFFFFFF0u, 2, c.op, c.tid);
    WriteBytes(fd, few, sizeof(few));
    // While the helper waits for the rest, look at how much it holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Taken 100 ms after sending, well within the 300 ms of silence the bus allows, so it still
    // holds what it allocated for the answer. Large blocks are mapped outside the heap and appear
    // in hblkhd, so both figures are needed.
    struct mallinfo2 mi = ::mallinfo2();
    heap_during = mi.arena + mi.hblkhd;
    char b;
    ::recv(fd, &b, 1, 0);
    return false;
  });
  TestDevice d(bus_, "cam", cam.session());
  wpd::HRESULT hr;
  auto dev = OpenDevice(u"cam", &hr);
  ASSERT_EQ(wpd::kSOk, hr);
  EXPECT_NE(0, tz_test::SendWithData(dev.get(), 0x1009, nullptr, 0, CaptureData));
  // The figure covers the whole test process and not just the bus, so the bound is generous; it
  // still lies far below the size announced.
  EXPECT_LT(heap_during.load(), 256u * 1024 * 1024);
}

// A bad request is a mistake of the caller and not of the camera: it is turned down without
// costing the connection.
TEST_F(DeviceBusTest, SendCommandRejectsUnknownCommandsAndContexts) {
  CameraScript cam;
  TestDevice d(bus_, "cam", cam.session());
  wpd::HRESULT hr;
  auto dev = OpenDevice(u"cam", &hr);
  ASSERT_EQ(wpd::kSOk, hr);
  auto params = wpd::NewMemoryValues();
  params->SetGuidValue(wpd::WPD_PROPERTY_COMMON_COMMAND_CATEGORY, wpd::WPD_COMMAND_MTP_EXT_READ_DATA.fmtid);
  params->SetUnsignedIntegerValue(wpd::WPD_PROPERTY_COMMON_COMMAND_ID, wpd::WPD_COMMAND_MTP_EXT_READ_DATA.pid);
  // A context that was not handed out by any command, as no data transfer has been started.
  params->SetStringValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, u"nope");
  params->SetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ, 4);
  std::unique_ptr<wpd::PortableDeviceValues> results;
  // Two results are involved: the return value says that the command was delivered, the value
  // stored in `results` how it went. Looking at the first alone would hide the refusal.
  ASSERT_EQ(wpd::kSOk, dev->SendCommand(0, params.get(), &results));
  wpd::HRESULT command_hr = 0;
  ASSERT_EQ(wpd::kSOk, results->GetErrorValue(wpd::WPD_PROPERTY_COMMON_HRESULT, &command_hr));
  EXPECT_NE(0, command_hr);
  // The category stays valid and only the number is unknown, so it is the number that must be
  // turned down.
  params->SetUnsignedIntegerValue(wpd::WPD_PROPERTY_COMMON_COMMAND_ID, 99);
  ASSERT_EQ(wpd::kSOk, dev->SendCommand(0, params.get(), &results));
  ASSERT_EQ(wpd::kSOk, results->GetErrorValue(wpd::WPD_PROPERTY_COMMON_HRESULT, &command_hr));
  EXPECT_EQ(wpd::kENotSupported, command_hr);
  // The device is still usable.
  EXPECT_EQ(0, tz_test::SendWithout(dev.get(), 0x9001, nullptr, 0));
}

// A device whose end of session takes a while, or never comes: it answers
// CloseSession after `close_delay_ms`, or not at all when negative, and
// serves connections one after the other like a camera with one pipe.
TestDevice::Session SlowToCloseSession(int close_delay_ms, std::atomic<int>* sessions_ended) {
  // Both values are copied into the function, but the second is a pointer: the counter has to
  // outlive the device.
  return [close_delay_ms, sessions_ended](int fd) {
    if (!SendDescription(fd, "Zelvan Q7")) return;
    ContainerHeader h;
    std::vector<uint8_t> payload;
    while (ReadContainer(fd, &h, &payload)) {
      if (h.code == ptp::kOperationCloseSession) {
        // Goes back to reading, which blocks until the bus closes the connection and so ends the
        // loop.
        if (close_delay_ms < 0) continue;  // silent: the connection's end is all it sees
        std::this_thread::sleep_for(std::chrono::milliseconds(close_delay_ms));
        // Counted before the response goes out, so whoever has received that response also finds
        // the new count.
        ++*sessions_ended;
      }
      if (!SendResponse(fd, ptp::kResponseOk, h.transaction_id)) return;
    }
  };
}

// Closing waits for the device to answer CloseSession, so a device that
// keeps one session at a time has let it go before the next open.
TEST_F(DeviceBusTest, CloseWaitsUntilTheDeviceHasEndedTheSession) {
  std::atomic<int> ended{0};
  // The 100 ms stay below the 300 ms that closing waits, so the answer comes in time.
  TestDevice d(bus_, "cam", SlowToCloseSession(100, &ended));
  for (int i = 1; i <= 3; ++i) {
    wpd::HRESULT hr;
    auto dev = OpenDevice(u"cam", &hr);
    ASSERT_EQ(wpd::kSOk, hr);
    EXPECT_EQ(wpd::kSOk, dev->Close());
    // Read straight after Close, with no wait in between: a Close that didn't wait for the answer
    // would find i - 1 here.
    EXPECT_EQ(i, ended.load());
  }
}

TEST_F(DeviceBusTest, CloseGivesUpOnADeviceThatNeverAnswers) {
  std::atomic<int> ended{0};
  TestDevice d(bus_, "cam", SlowToCloseSession(-1, &ended));
  wpd::HRESULT hr;
  auto dev = OpenDevice(u"cam", &hr);
  ASSERT_EQ(wpd::kSOk, hr);
  // Still a success, once the close limit has run out: the caller is done with the device either
  // way.
  EXPECT_EQ(wpd::kSOk, dev->Close());
  // The connection is gone, so the device serves the next one.
  auto again = OpenDevice(u"cam", &hr);
  // The device serves one connection at a time, so a second open can succeed only if the first
  // connection was really closed.
  EXPECT_EQ(wpd::kSOk, hr);
  EXPECT_EQ(0, tz_test::SendWithout(again.get(), 0x9001, nullptr, 0));
}

// --- The change watcher ---

// Runs WaitForChange on a thread of its own and counts its returns. The
// bus watcher never stops by itself (it outlives even its directory), so
// the destructor asks the thread to stop and wakes it with one more device
// entry in `bus`.
class WatchCounter {
 public:
  // Takes over the watcher, which is used from the new thread alone.
  WatchCounter(std::unique_ptr<DeviceChangeWatcher> w, std::string bus)
      : watcher_(std::move(w)), bus_(std::move(bus)) {
    // Started in the body, when the mutex, the counters and the watcher already exist.
    thread_ = std::thread([this] {
      // Waits without holding the mutex, so count() and the destructor aren't blocked while
      // nothing happens.
      while (watcher_->WaitForChange()) {
        std::lock_guard<std::mutex> lock(mu_);
        // Looked at before counting, so the entry made to wake the thread doesn't count as a
        // change.
        if (stop_) break;
        ++count_;
        cv_.notify_all();
      }
    });
  }
  ~WatchCounter() {
    {
      // The flag has to be set before the entry is made. The other way round, the thread could
      // count the entry, wait again and find nothing more to wake it, and join would hang.
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    // No dot in front: the watcher ignores dot names, and such an entry would not wake it.
    const std::string wake = bus_ + "/zz-stop-watching";
    ::close(::open(wake.c_str(), O_CREAT | O_WRONLY, 0600));
    thread_.join();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // At least n, because further changes may arrive before this thread looks. Exact totals are
    // checked separately, through count() after a pause.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  std::unique_ptr<DeviceChangeWatcher> watcher_;
  const std::string bus_;
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  bool stop_ = false;
  // Declared last, behind the members the thread uses.
  std::thread thread_;
};

// The number behind each step is what it adds. Steps that add 0 can't be waited for; a wrong count
// from one of them shows in the exact total at the end.
TEST_F(DeviceBusTest, WatcherCountsDeviceEntriesAndIgnoresDotNames) {
  auto w = NewDeviceBusWatcher();
  ASSERT_NE(nullptr, w);
  {
    WatchCounter counter(std::move(w), bus_);
    // Makes ordinary files. The watcher goes by names alone and counts them, although the
    // enumeration would skip them.
    auto touch = [&](const std::string& name) {
      ::close(::open((bus_ + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600));
    };
    touch(".partial");                                                      // not a device: 0
    ASSERT_EQ(0, ::rename((bus_ + "/.partial").c_str(), (bus_ + "/.other").c_str()));  // 0
    ASSERT_EQ(0, ::unlink((bus_ + "/.other").c_str()));                    // 0
    touch("cam-1");                                                         // 1
    ASSERT_TRUE(counter.WaitFor(1));
    touch(".binding");                                                      // 0
    // The old name is ignored and the new one is not, so this counts as one arrival. It lets an
    // entry be prepared under a dot name and appear complete.
    ASSERT_EQ(0, ::rename((bus_ + "/.binding").c_str(), (bus_ + "/cam-2").c_str()));  // 1: into place
    ASSERT_TRUE(counter.WaitFor(2));
    // Both names are device entries, yet the rename is a single change.
    ASSERT_EQ(0, ::rename((bus_ + "/cam-2").c_str(), (bus_ + "/cam-3").c_str()));  // 1
    ASSERT_TRUE(counter.WaitFor(3));
    // Only the leaving half is seen in the bus directory; the step after it shows only the
    // arriving half.
    ASSERT_EQ(0, ::rename((bus_ + "/cam-3").c_str(), (runtime_ + "/away").c_str()));  // 1: out of the dir
    ASSERT_TRUE(counter.WaitFor(4));
    ASSERT_EQ(0, ::rename((runtime_ + "/away").c_str(), (bus_ + "/back").c_str()));  // 1: into the dir
    ASSERT_TRUE(counter.WaitFor(5));
    ASSERT_EQ(0, ::unlink((bus_ + "/cam-1").c_str()));                     // 1
    ASSERT_TRUE(counter.WaitFor(6));
    touch("last");                                                          // 1
    ASSERT_TRUE(counter.WaitFor(7));
    // Everything before was counted exactly once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // cam-1 made, cam-2 in place, cam-3 renamed, moved out, moved back in, cam-1 removed, last
    // made.
    EXPECT_EQ(7, counter.count());
  }
}

// The two halves of a rename reach the watcher in separate reads whenever
// the reader wakes between them; each rename must still count once.
TEST_F(DeviceBusTest, WatcherCountsEveryRenameOnceWhileReading) {
  auto w = NewDeviceBusWatcher();
  ASSERT_NE(nullptr, w);
  // Enough renames, without waiting in between, for the reader to wake between the two halves of
  // some of them.
  constexpr int kRenames = 2000;
  {
    WatchCounter counter(std::move(w), bus_);
    const std::string a = bus_ + "/cam-a", b = bus_ + "/cam-b";
    ::close(::open(a.c_str(), O_CREAT | O_WRONLY, 0600));  // 1
    ASSERT_TRUE(counter.WaitFor(1));
    for (int i = 0; i < kRenames; ++i) {
      // Even rounds move a to b and odd rounds move it back, so each rename starts from the name
      // the one before left.
      ASSERT_EQ(0, ::rename(i % 2 == 0 ? a.c_str() : b.c_str(), i % 2 == 0 ? b.c_str() : a.c_str()));
      if (i % 64 == 0) std::this_thread::yield();  // let the reader in between renames
    }
    ASSERT_TRUE(counter.WaitFor(1 + kRenames));
    ::close(::open((bus_ + "/cam-last").c_str(), O_CREAT | O_WRONLY, 0600));  // 1
    // One more change behind the renames: 1 + 2000 + 1 = 2002. Reaching it shows that the watcher
    // still reports after the long run.
    ASSERT_TRUE(counter.WaitFor(1 + kRenames + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Equality is the real check: a rename counted as two changes would satisfy both waits above
    // but exceed 2002.
    EXPECT_EQ(1 + kRenames + 1, counter.count());
  }
}

// The bus directory removed, or renamed away and replaced: the watcher
// counts the loss, makes the directory again when nobody has, watches the
// new one and goes on counting its devices.
TEST_F(DeviceBusTest, WatcherSurvivesTheDirectoryRemovedOrReplaced) {
  // Declared before the counter and so destroyed after it, when the watcher's thread, which writes
  // to this log, has been joined.
  LogCapture log;
  auto w = NewDeviceBusWatcher();
  ASSERT_NE(nullptr, w);
  WatchCounter counter(std::move(w), bus_);
  // True only if the file could be made: a failed open gives -1, and closing that fails as well.
  // This also shows that the directory is there again.
  auto touch = [&](const std::string& name) {
    return ::close(::open((bus_ + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600)) == 0;
  };
  ASSERT_TRUE(touch("cam-1"));  // 1
  ASSERT_TRUE(counter.WaitFor(1));

  // Removed: the entry (1), the directory (1), watching again (1).
  std::string cmd = "rm -rf '" + bus_ + "'";
  ASSERT_EQ(0, ::system(cmd.c_str()));
  // Waiting for the fourth change matters for the next check: the last of the three is the new
  // watch, and by then the directory exists again.
  ASSERT_TRUE(counter.WaitFor(4));
  struct stat st;
  ASSERT_EQ(0, ::stat(bus_.c_str(), &st));  // made again by the watcher
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The directory made anew has to be as private as the first.
  EXPECT_EQ(0700u, st.st_mode & 0777);
  ASSERT_TRUE(touch("cam-2"));  // 1
  ASSERT_TRUE(counter.WaitFor(5));

  // Replaced: renamed away (1; its entries go with it unseen), watching the
  // one now at the path (1).
  const std::string old = runtime_ + "/old-bus";
  ASSERT_EQ(0, ::rename(bus_.c_str(), old.c_str()));
  // cam-2 leaves along with its directory and adds nothing: 5 + 2 = 7.
  ASSERT_TRUE(counter.WaitFor(7));
  ASSERT_TRUE(touch("cam-3"));  // 1
  ASSERT_TRUE(counter.WaitFor(8));
  // Changes in the old directory are no changes of the bus.
  ASSERT_EQ(0, ::unlink((old + "/cam-2").c_str()));
  // Waited for in place of the removal before it, which must not count. If the old directory were
  // still watched, the total would be 10 and not 9.
  ASSERT_TRUE(touch("cam-4"));  // 1
  ASSERT_TRUE(counter.WaitFor(9));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(9, counter.count());
  // One removal and one move, each followed by one new watch, so the last message appears twice.
  EXPECT_EQ(1u, log.Find("device directory was removed").size());
  EXPECT_EQ(1u, log.Find("device directory was moved away").size());
  EXPECT_EQ(2u, log.Find("watching the device directory again").size());
}

// A scan asks for each description twice (its size, then its text); the
// device sees one connection per scan.
TEST_F(DeviceBusTest, ScanReadsEachDescriptionOverOneConnection) {
  // Raised on the device's thread once for each connection, which makes hidden extra reads
  // visible.
  std::atomic<int> connections{0};
  TestDevice d(bus_, "cam", [&](int fd) {
    ++connections;
    SendDescription(fd, "Zelvan Q7");
  });
  // One scan as a caller does it: list the devices, ask for the size, then fetch the text into a
  // buffer of that size. It takes a plain pointer because the manager, and what it remembers, has
  // to last from one scan to the next.
  auto scan = [&](wpd::PortableDeviceManager* m) {
    uint32_t n = 0;
    ASSERT_EQ(wpd::kSOk, m->GetDevices(nullptr, &n));
    ASSERT_EQ(1u, n);
    uint32_t units = 0;
    ASSERT_EQ(wpd::kSOk, m->GetDeviceDescription(u"cam", nullptr, &units));
    std::vector<char16_t> text(units);
    ASSERT_EQ(wpd::kSOk, m->GetDeviceDescription(u"cam", text.data(), &units));
    EXPECT_EQ(std::u16string(u"Zelvan Q7"), std::u16string(text.data()));
  };
  auto m = NewDeviceBusManager(timeouts_);
  scan(m.get());
  EXPECT_EQ(1, connections.load());
  scan(m.get());
  // Listing the devices starts afresh, so the second scan reads the description again instead of
  // using the first one's.
  EXPECT_EQ(2, connections.load());
  // A text asked for without a size query first is read afresh, and a
  // size query is not carried over into the next scan.
  uint32_t units = 0;
  ASSERT_EQ(wpd::kSOk, m->GetDeviceDescription(u"cam", nullptr, &units));
  // A size query by itself costs a connection, the third.
  EXPECT_EQ(3, connections.load());
  scan(m.get());
  // The listing at the start of the scan dropped the description read just before; otherwise the
  // count would still be 3.
  EXPECT_EQ(4, connections.load());
  std::vector<char16_t> text(4);
  units = 4;
  ASSERT_EQ(wpd::kSOk, m->GetDeviceDescription(u"cam", text.data(), &units));
  EXPECT_EQ(std::u16string(u"Zel"), std::u16string(text.data()));
  // The last scan's text request used up what its size query had read, so this request needs a
  // connection of its own.
  EXPECT_EQ(5, connections.load());
}

// The MTP-extension commands, one at a time: a data phase read in pieces,
// one ended early, and the connection in step afterwards.
TEST_F(DeviceBusTest, DataPhaseIsHandedOutInPiecesAndEndingEarlySkipsTheRest) {
  CameraScript cam;
  std::vector<uint8_t> object(10000);
  // Adding the higher bits keeps one stretch of 256 bytes from looking like the next, so a piece
  // handed out twice or left out is noticed.
  for (size_t i = 0; i < object.size(); ++i) object[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
  cam.SetAnswer([&](int fd, const Command& c) {
    if (c.op == 0x1009) return SendData(fd, c.op, c.tid, object) && SendResponse(fd, 0x2001, c.tid);
    // Other operations get a response without data, with their own transaction number as the
    // parameter.
    return SendResponse(fd, 0x2001, c.tid, {c.tid});
  });
  TestDevice d(bus_, "cam", cam.session());
  wpd::HRESULT hr;
  auto dev = OpenDevice(u"cam", &hr);
  ASSERT_EQ(wpd::kSOk, hr);

  // Builds one command from its key, lets `fill` add what that command needs, and checks both
  // results, the delivery and the outcome stored in the values.
  auto send = [&](const wpd::PropertyKey& command, std::function<void(wpd::PortableDeviceValues*)> fill) {
    auto params = wpd::NewMemoryValues();
    params->SetGuidValue(wpd::WPD_PROPERTY_COMMON_COMMAND_CATEGORY, command.fmtid);
    params->SetUnsignedIntegerValue(wpd::WPD_PROPERTY_COMMON_COMMAND_ID, command.pid);
    if (fill) fill(params.get());
    std::unique_ptr<wpd::PortableDeviceValues> results;
    EXPECT_EQ(wpd::kSOk, dev->SendCommand(0, params.get(), &results));
    // Starts as a failure, so a result that was not written can't pass for success.
    wpd::HRESULT command_hr = 1;
    EXPECT_EQ(wpd::kSOk, results->GetErrorValue(wpd::WPD_PROPERTY_COMMON_HRESULT, &command_hr));
    EXPECT_EQ(wpd::kSOk, command_hr);
    return results;
  };
  // Starts a transaction and does no more. With data, the payload stays pending and is fetched
  // with `read` and finished with `end`.
  auto execute = [&](uint32_t op, bool with_data) {
    return send(with_data ? wpd::WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ
                          : wpd::WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITHOUT_DATA_PHASE,
                [op](wpd::PortableDeviceValues* v) {
                  v->SetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_CODE, op);
                  v->SetPropVariantCollectionValue(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS,
                                                   wpd::NewMemoryPropVariantCollection());
                });
  };
  auto context_of = [](wpd::PortableDeviceValues* results) {
    char16_t* text = nullptr;
    EXPECT_EQ(wpd::kSOk, results->GetStringValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, &text));
    // Copied before the original, which belongs to the caller, is freed.
    std::u16string context = text != nullptr ? text : u"";
    wpd::TaskMemFree(text);
    return context;
  };
  // Fetches the next piece of the pending data. The buffer's own size and the separately reported
  // count have to agree, as a caller may rely on either.
  auto read = [&](const std::u16string& context, uint32_t want) {
    auto results = send(wpd::WPD_COMMAND_MTP_EXT_READ_DATA, [&](wpd::PortableDeviceValues* v) {
      v->SetStringValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, context.c_str());
      v->SetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ, want);
    });
    uint8_t* data = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(wpd::kSOk, results->GetBufferValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, &data, &count));
    // Copied so that the returned buffer can be freed at once.
    std::vector<uint8_t> piece(data, data + count);
    wpd::TaskMemFree(data);
    uint32_t got = 0;
    EXPECT_EQ(wpd::kSOk, results->GetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_READ, &got));
    EXPECT_EQ(count, got);
    return piece;
  };
  // The response comes behind the data on the connection, so its code is asked for here and not
  // when the command is started.
  auto end = [&](const std::u16string& context) {
    auto results = send(wpd::WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER, [&](wpd::PortableDeviceValues* v) {
      v->SetStringValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, context.c_str());
    });
    uint32_t code = 0;
    EXPECT_EQ(wpd::kSOk, results->GetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, &code));
    return code;
  };

  auto started = execute(0x1009, true);
  uint32_t total = 0;
  ASSERT_EQ(wpd::kSOk, started->GetUnsignedIntegerValue(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE, &total));
  // The payload alone, without the 12 header bytes.
  EXPECT_EQ(object.size(), total);
  std::u16string context = context_of(started.get());
  std::vector<uint8_t> whole;
  // Four requests of 4096 cover 16384 bytes, more than the 10000 there are. If each is filled as
  // far as possible, the pieces are 4096, 4096, 1808 and 0, so reading past the end is a success
  // with no bytes.
  for (uint32_t want : {4096u, 4096u, 4096u, 4096u}) {
    std::vector<uint8_t> piece = read(context, want);
    EXPECT_LE(piece.size(), want);
    whole.insert(whole.end(), piece.begin(), piece.end());
  }
  EXPECT_TRUE(object == whole);
  EXPECT_EQ(0x2001u, end(context));

  // Ended after 100 bytes: the rest is skipped and the next transaction is
  // answered in step.
  started = execute(0x1009, true);
  context = context_of(started.get());
  // Leaves up to 9900 bytes or more on their way. They have to be consumed before the response can
  // be read.
  std::vector<uint8_t> first = read(context, 100);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), object.begin()));
  EXPECT_EQ(0x2001u, end(context));
  // Would fail if bytes of the object were left over, since they would be taken for the header of
  // this answer.
  EXPECT_EQ(0, tz_test::SendWithout(dev.get(), 0x9001, nullptr, 0));
  EXPECT_EQ(0x2001u, tz_test::LastResponse());

  // Never ended: the next transaction ends it first.
  execute(0x1009, true);
  g_data_calls = 0;
  EXPECT_EQ(0, tz_test::SendWithData(dev.get(), 0x1009, nullptr, 0, CaptureData));
  // One call, for the new transaction: the abandoned data is thrown away and not handed to this
  // callback.
  EXPECT_EQ(1, g_data_calls);
  EXPECT_TRUE(object == g_data);
  EXPECT_EQ(wpd::kSOk, dev->Close());
}

}  // namespace
}  // namespace platform
