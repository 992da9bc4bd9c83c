/*
 * Drives the socket pipe server from both ends in one process. The fixture makes a temporary
 * directory, the server creates two named sockets in it, and the test connects to them as the
 * plug-in would. Framed messages then go in through plugin_in_ and replies come out of
 * plugin_out_. The order is Create, connect both sockets, WaitForConnection, then read and write.
 * The tests cover the life of the socket files, message limits, partial input, lost peers and
 * closing.
 */
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/framed_socket.h"
#include "platform/linux/pipe_server_linux.h"
#include "platform/linux/unique_fd.h"
#include "platform/pipe_server.h"
#include "tests/plugin_side_socket.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using RS = PipeServer::ReadStatus;
// Upper bound for one wait, so a message that never comes fails the test instead of hanging it.
constexpr int kLongWaitMs = 20000;

using plugin_side::ConnectTo;
using plugin_side::Frame;
using plugin_side::ReceiveFrame;
using plugin_side::SeesEndOfFile;
using plugin_side::SendAll;

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path().string() + "/tz-pipes-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(&pattern[0]));
    dir_ = pattern;
    // As large as the biggest message allowed, so a read is never short of room.
    buffer_.resize(kMaxPipeMessageBytes);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Input and output are named from the server's side: the plug-in writes to the first and reads
  // from the second.
  std::string InputPath() const { return dir_ + "/tether_zelvan-plugin-input"; }
  std::string OutputPath() const { return dir_ + "/tether_zelvan-plugin-output"; }

  // Creates a server and connects a plug-in to both pipes.
  void Connect() {
    server_ = NewSocketPipeServer(dir_);
    ASSERT_TRUE(server_->Create());
    // Create leaves both sockets listening, so these connects succeed before anything accepts them
    // and one thread is enough. WaitForConnection then finds both peers already there.
    plugin_in_ = ConnectTo(InputPath());
    plugin_out_ = ConnectTo(OutputPath());
    ASSERT_TRUE(plugin_in_.valid() && plugin_out_.valid());
    ASSERT_TRUE(server_->WaitForConnection());
  }

  // Waits for input and reads until something other than kPending.
  RS ReadNext(size_t* n) {
    for (;;) {
      // A timeout is reported as kPending, which the loop otherwise never returns, so callers
      // expecting another status fail.
      if (WaitForAny({server_->input_ready()}, kLongWaitMs) != 0) return RS::kPending;
      // Readiness only says that some bytes arrived. If they do not complete a message, the read
      // gives kPending and the loop waits for more.
      RS rs = server_->ReadMessage(buffer_.data(), buffer_.size(), n);
      if (rs != RS::kPending) return rs;
    }
  }

  std::string dir_;
  std::unique_ptr<PipeServer> server_;
  // The plug-in's ends of the two connections; resetting one closes it and plays a plug-in that
  // has gone.
  UniqueFd plugin_in_, plugin_out_;
  std::vector<char> buffer_;
};

TEST_F(PipeServerTest, CarriesFramedMessagesBothWays) {
  Connect();
  // Both frames go out in one send, so the server has to split them by their framing and not by
  // what one read happens to return.
  ASSERT_TRUE(SendAll(plugin_in_.get(), Frame("first") + Frame("second")));
  size_t n = 0;
  ASSERT_EQ(RS::kMessage, ReadNext(&n));
  EXPECT_EQ("first", std::string(buffer_.data(), n));
  ASSERT_EQ(RS::kMessage, ReadNext(&n));
  EXPECT_EQ("second", std::string(buffer_.data(), n));
  // With both messages taken, a further read must return at once, and an idle link must not be
  // taken for a broken one.
  EXPECT_EQ(RS::kPending, server_->ReadMessage(buffer_.data(), buffer_.size(), &n));
  EXPECT_FALSE(server_->IsInputBroken());

  // The explicit length of 14 keeps the nul and the eight characters after it; without it the
  // string would end after "reply".
  const std::string reply("reply\0with nul", 14);
  EXPECT_EQ(reply.size(), server_->WriteMessage(reply.data(), reply.size()));
  // Zero is also what a refused write returns, so only the empty frame received below proves that
  // this message was sent.
  EXPECT_EQ(0u, server_->WriteMessage("", 0));
  std::string got;
  ASSERT_TRUE(ReceiveFrame(plugin_out_.get(), &got));
  EXPECT_EQ(reply, got);
  ASSERT_TRUE(ReceiveFrame(plugin_out_.get(), &got));
  EXPECT_EQ("", got);
}

TEST_F(PipeServerTest, AfterConnectingSocketFilesAreGoneAndTheNamesFree) {
  Connect();
  // symlink_status looks at the name itself, so even a dangling link left there would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(InputPath())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(OutputPath())));
  // server_ is still connected here, so the names must be free while the first session goes on.
  auto next = NewSocketPipeServer(dir_);
  EXPECT_TRUE(next->Create());
}

TEST_F(PipeServerTest, SecondServerCannotCreateWhileTheFirstHoldsTheNames) {
  auto first = NewSocketPipeServer(dir_);
  ASSERT_TRUE(first->Create());
  auto second = NewSocketPipeServer(dir_);
  EXPECT_FALSE(second->Create());
  // The failed attempt left the first one's sockets in place.
  EXPECT_TRUE(fs::is_socket(InputPath()));
  EXPECT_TRUE(fs::is_socket(OutputPath()));
  // Destroying the first server releases the names, and the same second object can then try again.
  first.reset();
  EXPECT_TRUE(second->Create());
}

TEST_F(PipeServerTest, ConnectionsInAnyOrderWhileWaiting) {
  server_ = NewSocketPipeServer(dir_);
  ASSERT_TRUE(server_->Create());
  // WaitForConnection blocks until both pipes have a peer, so it runs on its own thread while the
  // connections are made here.
  auto waiting = std::async(std::launch::async, [&] { return server_->WaitForConnection(); });
  plugin_out_ = ConnectTo(OutputPath());
  ASSERT_TRUE(plugin_out_.valid());
  // Still waiting after the output pipe alone has connected.
  EXPECT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::milliseconds(50)));
  plugin_in_ = ConnectTo(InputPath());
  ASSERT_TRUE(plugin_in_.valid());
  ASSERT_TRUE(waiting.get());
  ASSERT_TRUE(SendAll(plugin_in_.get(), Frame("x")));
  size_t n = 0;
  ASSERT_EQ(RS::kMessage, ReadNext(&n));
  EXPECT_EQ(1u, n);
}

TEST_F(PipeServerTest, ReplacesStaleSocketFiles) {
  for (const std::string& path : {InputPath(), OutputPath()}) {
    // bind creates the socket file and closing the descriptor does not remove it, which gives a
    // leftover name that nobody listens on.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(0, ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  }  // closed: the files stay behind as a dead helper leaves them
  ASSERT_TRUE(fs::is_socket(InputPath()));
  Connect();
}

TEST_F(PipeServerTest, RefusesToReplaceSomethingThatIsNotASocket) {
  { FILE* f = ::fopen(InputPath().c_str(), "w"); ::fclose(f); }
  server_ = NewSocketPipeServer(dir_);
  EXPECT_FALSE(server_->Create());
  EXPECT_TRUE(fs::is_regular_file(InputPath()));
  // The output name must not have been created either, so a failed Create leaves no half-made
  // pair.
  EXPECT_FALSE(fs::exists(OutputPath()));
  // Nothing left behind: the lock is free again.
  fs::remove(InputPath());
  EXPECT_TRUE(NewSocketPipeServer(dir_)->Create());
}

TEST_F(PipeServerTest, CreateFailsWithoutAUsableDirectory) {
  auto server = NewSocketPipeServer(dir_ + "/missing");
  EXPECT_FALSE(server->Create());
}

TEST_F(PipeServerTest, DeliversZeroLengthAndMaximumSizeMessages) {
  Connect();
  std::string big(kMaxPipeMessageBytes, '\0');
  // Since 7 is odd, i * 7 runs through all 256 byte values before repeating, so a lost or shifted
  // byte shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // Sent from another thread because a frame this large may not fit in the socket's buffer; send
  // would then block until the reads below make room.
  std::thread sender([&] { SendAll(plugin_in_.get(), Frame("") + Frame(big) + Frame("after")); });
  // Starts at 99 so that the zero checked below must come from ReadMessage.
  size_t n = 99;
  ASSERT_EQ(RS::kMessage, ReadNext(&n));
  EXPECT_EQ(0u, n);
  ASSERT_EQ(RS::kMessage, ReadNext(&n));
  ASSERT_EQ(big.size(), n);
  EXPECT_EQ(0, std::memcmp(big.data(), buffer_.data(), n));
  ASSERT_EQ(RS::kMessage, ReadNext(&n));
  EXPECT_EQ("after", std::string(buffer_.data(), n));
  sender.join();
}

TEST_F(PipeServerTest, SkipsAnOversizeMessageWholeAndReadsTheNext) {
  Connect();
  // One byte over the limit. The whole message has to be consumed, or its remaining bytes would be
  // taken for the start of the next frame.
  const std::string oversize(kMaxPipeMessageBytes + 1, 'o');
  std::thread sender([&] { SendAll(plugin_in_.get(), Frame(oversize) + Frame("next")); });
  size_t n = 0;
  EXPECT_EQ(RS::kSkipped, ReadNext(&n));
  ASSERT_EQ(RS::kMessage, ReadNext(&n));
  EXPECT_EQ("next", std::string(buffer_.data(), n));
  sender.join();
}

TEST_F(PipeServerTest, HalfAMessageDoesNotBlockAndCompletesLater) {
  Connect();
  const std::string frame = Frame("0123456789");
  // Each round stops after 1, 3, 4 or 9 bytes of the frame and sends the rest later, on the same
  // connection.
  for (size_t cut : {size_t{1}, size_t{3}, size_t{4}, size_t{9}}) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(SendAll(plugin_in_.get(), frame.substr(0, cut)));
    // Waits until the first part has arrived, so the reads below really meet an incomplete frame.
    ASSERT_EQ(0, WaitForAny({server_->input_ready()}, kLongWaitMs));
    size_t n = 0;
    EXPECT_EQ(RS::kPending, server_->ReadMessage(buffer_.data(), buffer_.size(), &n));
    // A second read with nothing new must neither fail nor drop the bytes already taken in.
    EXPECT_EQ(RS::kPending, server_->ReadMessage(buffer_.data(), buffer_.size(), &n));
    ASSERT_TRUE(SendAll(plugin_in_.get(), frame.substr(cut)));
    ASSERT_EQ(RS::kMessage, ReadNext(&n));
    EXPECT_EQ("0123456789", std::string(buffer_.data(), n));
  }
}

TEST_F(PipeServerTest, EndOfFileOnInputIsBroken) {
  Connect();
  // One whole frame and the first six bytes of another are in the socket before it closes. The
  // whole one must still be delivered before the break is reported.
  ASSERT_TRUE(SendAll(plugin_in_.get(), Frame("last") + Frame("12345").substr(0, 6)));
  plugin_in_.reset();
  size_t n = 0;
  ASSERT_EQ(RS::kMessage, ReadNext(&n));
  EXPECT_EQ("last", std::string(buffer_.data(), n));
  EXPECT_EQ(RS::kBroken, ReadNext(&n));  // the half message dies with the link
  EXPECT_TRUE(server_->IsInputBroken());
  // Broken is a lasting state: later reads report it again.
  EXPECT_EQ(RS::kBroken, server_->ReadMessage(buffer_.data(), buffer_.size(), &n));
}

TEST_F(PipeServerTest, IsInputBrokenSeesEndOfFileWithoutReading) {
  Connect();
  EXPECT_FALSE(server_->IsInputBroken());
  plugin_in_.reset();
  EXPECT_TRUE(server_->IsInputBroken());
}

TEST_F(PipeServerTest, WritingToAClosedPlugInFailsWithoutKillingTheProcess) {
  Connect();
  plugin_out_.reset();
  const std::string message(1000, 'm');
  // SIGPIPE would end this test process; the write reports the failure.
  EXPECT_LT(server_->WriteMessage(message.data(), message.size()), message.size());
  // The first write only has to report less than the full size; once the peer is known to be gone,
  // nothing is accepted.
  EXPECT_EQ(0u, server_->WriteMessage(message.data(), message.size()));
}

TEST_F(PipeServerTest, OversizeWriteIsRefusedWhole) {
  Connect();
  const std::string message(kMaxPipeMessageBytes + 1, 'x');
  EXPECT_EQ(0u, server_->WriteMessage(message.data(), message.size()));
  // The refused message must leave no bytes on the connection, so the first frame the plug-in
  // receives is "ok".
  EXPECT_EQ(2u, server_->WriteMessage("ok", 2));
  std::string got;
  ASSERT_TRUE(ReceiveFrame(plugin_out_.get(), &got));
  EXPECT_EQ("ok", got);
}

// Close runs on a second thread, so a Close that waits for the plug-in to read cannot keep this
// thread from reading.
TEST_F(PipeServerTest, CloseKeepsTheLastMessageReadableByThePlugIn) {
  Connect();
  const std::string last = "shutdownComplete";
  ASSERT_EQ(last.size(), server_->WriteMessage(last.data(), last.size()));
  // The plug-in reads only after the server closed.
  auto closing = std::async(std::launch::async, [&] { server_->Close(); });
  std::string got;
  ASSERT_TRUE(ReceiveFrame(plugin_out_.get(), &got));
  EXPECT_EQ(last, got);
  closing.get();
  EXPECT_TRUE(SeesEndOfFile(plugin_out_.get()));
}

// The plug-in leaves 100000 bytes unread and closes both ends. Close must then return, as nobody
// will ever take that data.
TEST_F(PipeServerTest, CloseReturnsWhenThePlugInHasGone) {
  Connect();
  const std::string message(100000, 'z');
  ASSERT_EQ(message.size(), server_->WriteMessage(message.data(), message.size()));
  plugin_out_.reset();
  plugin_in_.reset();
  server_->Close();
}

TEST_F(PipeServerTest, RejectsAPeerOfAnotherUserAndKeepsWaiting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // mkdtemp makes the directory accessible to its owner only, and connecting to a socket file
  // needs write permission on it. Both are opened up here so that the refusal has to come from the
  // server and not from the file system.
  ASSERT_EQ(0, ::chmod(dir_.c_str(), 0755));
  server_ = NewSocketPipeServer(dir_);
  ASSERT_TRUE(server_->Create());
  ASSERT_EQ(0, ::chmod(InputPath().c_str(), 0666));
  auto waiting = std::async(std::launch::async, [&] { return server_->WaitForConnection(); });

  const std::string path = InputPath();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The exit code tells the parent what happened: 0 rejected, 1 not closed by the server, 2 user
  // change failed, 3 no connection. _exit skips destructors and the fixture's TearDown, which
  // belong to the parent.
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    UniqueFd fd = ConnectTo(path);
    if (!fd.valid()) ::_exit(3);
    // Rejected: the server closes the connection at once.
    ::_exit(SeesEndOfFile(fd.get()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  // The rejected peer must not count as the input connection, and it must not end the wait.
  EXPECT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::milliseconds(50)));

  plugin_in_ = ConnectTo(InputPath());
  plugin_out_ = ConnectTo(OutputPath());
  ASSERT_TRUE(waiting.get());
  ASSERT_TRUE(SendAll(plugin_in_.get(), Frame("mine")));
  size_t n = 0;
  ASSERT_EQ(RS::kMessage, ReadNext(&n));
  EXPECT_EQ("mine", std::string(buffer_.data(), n));
}

}  // namespace
}  // namespace platform
