// The serving loop over the real socket pipes in a private runtime
// directory, with the plug-in's side written here from the framing rules:
// every message a 4-byte little-endian length and then the bytes.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "lua_table/message_codec.h"
#include "platform/linux/pipe_server_linux.h"
#include "plugin_link/queued_messages.h"
#include "plugin_link/request_dispatcher.h"
#include "plugin_link/tether_link.h"
#include "tether_service/zelvan_tether_service.h"

namespace {

constexpr int kDeadlineMs = 20000;

int ConnectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string Frame(const std::string& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::string f = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                   static_cast<char>(n >> 24)};
  return f + payload;
}

// Reads exactly `n` bytes, waiting up to the deadline. False on end of file.
bool ReadExact(int fd, size_t n, std::string* out) {
  out->clear();
  while (out->size() < n) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, kDeadlineMs) <= 0) return false;
    char buf[65536];
    size_t want = std::min(sizeof(buf), n - out->size());
    ssize_t got = ::recv(fd, buf, want, 0);
    if (got <= 0) return false;
    out->append(buf, static_cast<size_t>(got));
  }
  return true;
}

bool ReadFrame(int fd, std::string* payload) {
  std::string header;
  if (!ReadExact(fd, 4, &header)) return false;
  uint32_t n = static_cast<uint8_t>(header[0]) | static_cast<uint8_t>(header[1]) << 8 |
               static_cast<uint8_t>(header[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(header[3])) << 24;
  return ReadExact(fd, n, payload);
}

class SocketLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tz_link_test_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_TRUE(CreateMessageWaitingSignal());
    DiscardQueuedMessages();
    if (_tetherService == nullptr) _tetherService = new ZelvanTetherService();
    server_ = platform::NewSocketPipeServer(dir_);
    ASSERT_TRUE(server_->Create());
    // The plug-in connects before the server waits: counts at once.
    input_ = ConnectTo(dir_ + "/tether_zelvan-plugin-input");
    output_ = ConnectTo(dir_ + "/tether_zelvan-plugin-output");
    ASSERT_GE(input_, 0);
    ASSERT_GE(output_, 0);
    serving_ = std::thread([this] { status_ = RunPipeLinkAfterCreate(); });
  }

  void TearDown() override {
    if (input_ >= 0) ::close(input_);
    if (serving_.joinable()) serving_.join();
    if (output_ >= 0) ::close(output_);
    DiscardQueuedMessages();
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!::system(cmd.c_str());
  }

  int RunPipeLinkAfterCreate() {
    if (!server_->WaitForConnection()) return -1;
    return ServeConnectedLink(server_.get());
  }

  std::string dir_;
  std::unique_ptr<platform::PipeServer> server_;
  int input_ = -1;
  int output_ = -1;
  std::thread serving_;
  std::atomic<int> status_{-2};
};

TEST_F(SocketLinkTest, RequestsOversizeSkipAndShutdown) {
  ASSERT_TRUE(WriteAll(input_, Frame(lua_table::EncodeMessage(5, "getCaptureInfo", nullptr))));
  // Longer than the limit: skipped whole, reading goes on.
  std::string oversize(platform::kMaxPipeMessageBytes + 1, '\x03');
  std::thread writer([&] { WriteAll(input_, Frame(oversize)); });
  std::string reply;
  ASSERT_TRUE(ReadFrame(output_, &reply));
  lua_table::DecodedMessage m;
  ASSERT_TRUE(lua_table::DecodeMessage(reply.data(), reply.size(), &m));
  EXPECT_EQ(m.messageId, 5);
  EXPECT_EQ(std::string(*m.messageType), "ok");
  writer.join();

  ASSERT_TRUE(WriteAll(input_, Frame(lua_table::EncodeMessage(-6, "shutdown", nullptr))));
  ASSERT_TRUE(ReadFrame(output_, &reply));
  EXPECT_EQ(reply, lua_table::EncodeMessage(-6, "shutdownComplete", nullptr));
  std::string rest;
  EXPECT_FALSE(ReadExact(output_, 1, &rest));  // closed after the reply
  serving_.join();
  EXPECT_EQ(status_, 1);
}

TEST_F(SocketLinkTest, ClosingTheInputEndsServing) {
  ::close(input_);
  input_ = -1;
  serving_.join();
  EXPECT_EQ(status_, 1);
}

}  // namespace
