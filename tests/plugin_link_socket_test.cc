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
#include "plugin_link/outgoing_queue.h"
#include "plugin_link/queued_messages.h"
#include "plugin_link/request_dispatcher.h"
#include "plugin_link/tether_link.h"
#include "tether_service/message_sink.h"
#include "tether_service/zelvan_tether_service.h"
#include "tests/plugin_side_socket.h"

using tether_service::SetTetherMessageSink;
using tether_service::ZelvanTetherService;
using plugin_link::OutgoingQueueSink;
using plugin_link::CreateMessageWaitingSignal;
using plugin_link::DiscardQueuedMessages;
using plugin_link::g_tether_service;
using plugin_link::ServeConnectedLink;

namespace {

using plugin_side::ConnectTo;
using plugin_side::Frame;
using plugin_side::ReadExact;
using plugin_side::ReceiveFrame;
using plugin_side::SendAll;

// Each test gets a fresh directory, a socket server and a thread that runs the serving loop, while
// the test thread acts as the plug-in through input_ and output_. SetUp readies the signal, the
// queue, the sink and the service before that thread starts. The loop ends on a shutdown request
// or when the input closes, and status_ then holds its result, to be read after the join.
class SocketLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/tz_link_test_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_TRUE(CreateMessageWaitingSignal());
    DiscardQueuedMessages();
    SetTetherMessageSink(OutgoingQueueSink());
    // Made once and then kept for the later tests in the process.
    if (g_tether_service == nullptr) g_tether_service = new ZelvanTetherService();
    server_ = platform::NewSocketPipeServer(dir_);
    ASSERT_TRUE(server_->Create());
    // The plug-in connects before the server waits: counts at once.
    input_ = ConnectTo(dir_ + "/tether_zelvan-plugin-input");
    output_ = ConnectTo(dir_ + "/tether_zelvan-plugin-output");
    ASSERT_TRUE(input_.valid());
    ASSERT_TRUE(output_.valid());
    serving_ = std::thread([this] { status_ = RunPipeLinkAfterCreate(); });
  }

  void TearDown() override {
    // Comes before the join: a loop still serving ends only when its input closes, so the other
    // order would wait forever.
    input_.reset();
    if (serving_.joinable()) serving_.join();
    output_.reset();
    DiscardQueuedMessages();
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!::system(cmd.c_str());
  }

  // Create has already run in SetUp, since the sockets must exist before the test can connect. -1
  // means that no connection came.
  int RunPipeLinkAfterCreate() {
    if (!server_->WaitForConnection()) return -1;
    return ServeConnectedLink(server_.get());
  }

  std::string dir_;
  std::unique_ptr<platform::PipeServer> server_;
  platform::UniqueFd input_;
  platform::UniqueFd output_;
  std::thread serving_;
  // -2 means that the serving thread has not finished.
  std::atomic<int> status_{-2};
};

TEST_F(SocketLinkTest, RequestsOversizeSkipAndShutdown) {
  ASSERT_TRUE(SendAll(input_.get(), Frame(lua_table::EncodeMessage(5, "getCaptureInfo", nullptr))));
  // Longer than the limit: skipped whole, reading goes on.
  std::string oversize(platform::kMaxPipeMessageBytes + 1, '\x03');
  // Sent from its own thread because a frame this large can block until the server drains it,
  // while this thread has to read the reply.
  std::thread writer([&] { SendAll(input_.get(), Frame(oversize)); });
  std::string reply;
  ASSERT_TRUE(ReceiveFrame(output_.get(), &reply));
  lua_table::DecodedMessage m;
  ASSERT_TRUE(lua_table::DecodeMessage(reply.data(), reply.size(), &m));
  EXPECT_EQ(m.message_id, 5);
  EXPECT_EQ(std::string(*m.message_type), "ok");
  writer.join();

  // The next reply being the one for -6 shows that the oversized frame got no answer and that
  // reading resumed exactly at the following frame.
  ASSERT_TRUE(SendAll(input_.get(), Frame(lua_table::EncodeMessage(-6, "shutdown", nullptr))));
  ASSERT_TRUE(ReceiveFrame(output_.get(), &reply));
  EXPECT_EQ(reply, lua_table::EncodeMessage(-6, "shutdownComplete", nullptr));
  std::string rest;
  EXPECT_FALSE(ReadExact(output_.get(), 1, &rest));  // closed after the reply
  serving_.join();
  EXPECT_EQ(status_, 1);
}

TEST_F(SocketLinkTest, ClosingTheInputEndsServing) {
  input_.reset();
  // Returns only if the loop notices the closed input by itself; the status is the same as after a
  // shutdown.
  serving_.join();
  EXPECT_EQ(status_, 1);
}

}  // namespace
