// The plug-in link over an in-memory pipe server: the order in which queued
// messages and requests are handled, the shutdown reply, the end of the link,
// write failures and the size limit, concurrent producers, and the command
// table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lua_table/ag_lua_te.h"
#include "lua_table/message_codec.h"
#include "platform/env.h"
#include "platform/pipe_server.h"
#include "platform/sync.h"
#include "plugin_link/crc_message.h"
#include "plugin_link/outgoing_queue.h"
#include "plugin_link/queued_messages.h"
#include "plugin_link/request_dispatcher.h"
#include "plugin_link/tether_link.h"
#include "tether_service/message_sink.h"
#include "tether_service/zelvan_tether_service.h"

using tether_service::SetTetherMessageSink;
using tether_service::ZelvanTetherService;
using plugin_link::CRCMessage;
using plugin_link::SendMessageToClient;
using plugin_link::DeliverMessageToClient;
using plugin_link::OutgoingQueueSink;
using plugin_link::CreateMessageWaitingSignal;
using plugin_link::QueuedMessagesEmpty;
using plugin_link::TakeQueuedMessage;
using plugin_link::DiscardQueuedMessages;
using plugin_link::SendMessageToClientImp;
using plugin_link::g_tether_service;
using plugin_link::EServerMessageResult;
using plugin_link::kServerMessageContinue;
using plugin_link::kServerMessageShutdown;
using plugin_link::HandleRemoteCommunicationMessage;
using plugin_link::PipeWatchThread;
using plugin_link::RunPipeLink;
using plugin_link::ServeConnectedLink;

namespace {

using platform::PipeServer;
using ReadStatus = platform::PipeServer::ReadStatus;

constexpr int kDeadlineMs = 20000;

// A connected pipe server in memory. The test thread (or the serving loop
// itself, through the hooks) adds requests; the serving loop reads them and
// writes messages, which the test collects. Thread-safe.
class MemoryPipe : public PipeServer {
 public:
  MemoryPipe() : ready_(platform::Event::Create()) {}

  // --- The plug-in's side ---

  void PushRequest(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    inbox_.push_back({bytes, false});
    ready_->Set();
  }
  // A message the server skipped for its size.
  void PushOversize() {
    std::lock_guard<std::mutex> lock(mu_);
    inbox_.push_back({std::string(), true});
    ready_->Set();
  }
  // The plug-in closes its end of the input pipe. `signal`: whether the
  // input's readiness shows it (false: only IsInputBroken tells).
  void BreakInput(bool signal = true) {
    std::lock_guard<std::mutex> lock(mu_);
    broken_ = true;
    if (signal) ready_->Set();
  }
  // The next `count` writes fail, writing `partial` bytes each.
  void FailWrites(int count, size_t partial) {
    std::lock_guard<std::mutex> lock(mu_);
    failing_writes_ = count;
    partial_ = partial;
  }
  // Called on the serving thread after each successful write, with the
  // number of messages written so far.
  void OnWrite(std::function<void(size_t)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    on_write_ = std::move(hook);
  }
  // Called on the serving thread when a request is handed out.
  void OnRead(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    on_read_ = std::move(hook);
  }

  bool WaitForWritten(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return written_.size() >= count; });
  }
  std::vector<std::string> written() {
    std::lock_guard<std::mutex> lock(mu_);
    return written_;
  }
  int write_calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return write_calls_;
  }
  bool closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  // --- PipeServer ---

  bool Create() override { return create_ok; }
  bool WaitForConnection() override { return connect_ok; }
  platform::Waitable* input_ready() override { return ready_.get(); }

  ReadStatus ReadMessage(char* buffer, size_t capacity, size_t* n) override {
    *n = 0;
    std::function<void(const std::string&)> hook;
    std::string bytes;
    {
      std::lock_guard<std::mutex> lock(mu_);
      EXPECT_GE(capacity, platform::kMaxPipeMessageBytes);
      if (inbox_.empty()) {
        if (broken_) return ReadStatus::kBroken;
        ready_->Reset();
        return ReadStatus::kPending;
      }
      Item item = inbox_.front();
      inbox_.pop_front();
      if (inbox_.empty() && !broken_) ready_->Reset();
      if (item.oversize) return ReadStatus::kSkipped;
      bytes = item.bytes;
      std::memcpy(buffer, bytes.data(), bytes.size());
      *n = bytes.size();
      hook = on_read_;
    }
    if (hook) hook(bytes);
    return ReadStatus::kMessage;
  }

  bool IsInputBroken() override {
    std::lock_guard<std::mutex> lock(mu_);
    return broken_ && (inbox_.empty() || break_shows_first);
  }

  size_t WriteMessage(const char* data, size_t size) override {
    std::function<void(size_t)> hook;
    size_t count;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++write_calls_;
      EXPECT_FALSE(closed_) << "write after close";
      if (failing_writes_ > 0) {
        --failing_writes_;
        return partial_ < size ? partial_ : 0;
      }
      written_.emplace_back(data, size);
      count = written_.size();
      hook = on_write_;
    }
    cv_.notify_all();
    if (hook) hook(count);
    return size;
  }

  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }

  bool create_ok = true;
  bool connect_ok = true;
  // As a Windows pipe whose read in flight already holds the last requests:
  // IsInputBroken reports the break while requests are still to be read.
  bool break_shows_first = false;

 private:
  struct Item {
    std::string bytes;
    bool oversize;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<platform::Event> ready_;
  std::deque<Item> inbox_;
  bool broken_ = false;
  int failing_writes_ = 0;
  size_t partial_ = 0;
  int write_calls_ = 0;
  bool closed_ = false;
  std::vector<std::string> written_;
  std::function<void(size_t)> on_write_;
  std::function<void(const std::string&)> on_read_;
};

std::string Request(int32_t id, const char* type, const AgLuaTE* data = nullptr) {
  return lua_table::EncodeMessage(id, type, data);
}

struct Decoded {
  int32_t id = 0;
  std::string type;
  std::unique_ptr<AgLuaTE> data;
};

Decoded DecodeWritten(const std::string& bytes) {
  lua_table::DecodedMessage m;
  Decoded d;
  EXPECT_TRUE(lua_table::DecodeMessage(bytes.data(), bytes.size(), &m));
  if (m.message_type) {
    d.id = m.message_id;
    d.type = static_cast<std::string>(*m.message_type);
    d.data = std::move(m.message_data);
  }
  return d;
}

// Queues an event whose data names it: {"n" = n}.
void QueueEvent(const char* name, int n) {
  AgLuaTETable data;
  data.Set("n", new AgLuaTENumber(n));
  SendMessageToClient(0, name, &data);
}

int EventNumber(const Decoded& d) {
  auto* table = static_cast<AgLuaTETable*>(d.data.get());
  if (table == nullptr || table->GetType() != kLuaTable || table->ElementForKey("n") == nullptr) return -1;
  return static_cast<int>(static_cast<double>(*table->ElementForKey("n")));
}

// Runs the serving loop on a thread of its own.
class Server {
 public:
  explicit Server(MemoryPipe* pipe) {
    thread_ = std::thread([this, pipe] {
      status_ = ServeConnectedLink(pipe);
      done_ = true;
    });
  }
  ~Server() {
    if (thread_.joinable()) thread_.join();
  }
  // Joins; the loop must end by itself.
  int Join() {
    thread_.join();
    return status_;
  }

 private:
  std::thread thread_;
  std::atomic<int> status_{-1};
  std::atomic<bool> done_{false};
};

// The pipe thread ends the process with exit() while camera threads may
// still queue events and update the service state. This handler stands in
// for such a late camera callback: it is registered while this file's
// statics are initialised, before the product libraries' (linked after this
// file), so at exit it runs after their static destructors have run.
std::atomic<bool> g_lateCallbackArmed{false};

void LateCameraCallbackAtExit() {
  if (!g_lateCallbackArmed.load()) return;
  // A camera thread's picture announcement after exit() has started.
  std::string longPath(300, 'p');
  ZelvanTetherService::CreatedImageDataCallback(&longPath[0], false, 7);
  bool ok = true;
  CRCMessage* early = TakeQueuedMessage();
  ok = ok && early != nullptr && static_cast<std::string>(*early->message_type) == "earlyEvent";
  delete early;
  CRCMessage* late = TakeQueuedMessage();
  ok = ok && late != nullptr && static_cast<std::string>(*late->message_type) == "objectWasAdded" &&
       late->message_data != nullptr &&
       static_cast<std::string>(
           *static_cast<AgLuaTETable*>(late->message_data)->ElementForKey("file_name")) == longPath;
  delete late;
  ok = ok && TakeQueuedMessage() == nullptr;
  std::fflush(nullptr);
  std::_Exit(ok ? 1 : 3);
}

const int kLateCallbackRegistered = std::atexit(LateCameraCallbackAtExit);

class ScopedEnv {
 public:
  explicit ScopedEnv(platform::Env* env) : previous_(platform::Env::Current()) { platform::Env::SetCurrent(env); }
  ~ScopedEnv() { platform::Env::SetCurrent(previous_); }

 private:
  platform::Env* previous_;
};

// Keeps the texts of the diagnostic log's lines (what follows the thread's
// "] "), from any thread; everything else goes to the default Env.
class LogRecordingEnv : public platform::EnvWrapper {
 public:
  LogRecordingEnv() : EnvWrapper(platform::Env::Default()) {}
  void WriteLogLine(const std::string& line) override {
    const size_t text = line.find("] ");
    std::lock_guard<std::mutex> lock(mu_);
    texts_.push_back(text == std::string::npos ? line : line.substr(text + 2));
  }
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

class PluginLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateMessageWaitingSignal());
    DiscardQueuedMessages();
    SetTetherMessageSink(OutgoingQueueSink());
    if (g_tether_service == nullptr) g_tether_service = new ZelvanTetherService();
  }
  void TearDown() override { DiscardQueuedMessages(); }

  MemoryPipe pipe_;
};

// --- The outgoing queue and the writer ---

TEST_F(PluginLinkTest, NullDataIsWrittenAsNilAndCallerKeepsItsTable) {
  SendMessageToClient(4, "ok", nullptr);
  auto* table = new AgLuaTETable();
  table->Set("path", new AgLuaTEString("/tmp//a.jpg"));
  auto* inner = new AgLuaTETable();
  inner->Set(new AgLuaTENumber(1), AgLuaTEData::Create("xyz", 3));
  table->Set("inner", inner);
  std::string expected = Request(0, "fileDownloadComplete", table);
  SendMessageToClient(0, "fileDownloadComplete", table);
  delete table;  // the queued copy is the message's own

  CRCMessage* first = TakeQueuedMessage();
  CRCMessage* second = TakeQueuedMessage();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(TakeQueuedMessage(), nullptr);
  EXPECT_NE(SendMessageToClientImp(first, &pipe_), 0u);
  EXPECT_NE(SendMessageToClientImp(second, &pipe_), 0u);
  delete first;
  delete second;
  auto written = pipe_.written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], Request(4, "ok", nullptr));
  EXPECT_EQ(written[0].substr(written[0].size() - 4), std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(written[1], expected);
}

// 4 (id) + 11 (type "ok") + 8 (data tag and length) bytes around the data.
std::unique_ptr<CRCMessage> MessageOfSize(size_t total) {
  std::string payload(total - 23, '\xAB');
  AgLuaTEString type("ok");
  std::unique_ptr<AgLuaTEData> data(AgLuaTEData::Create(payload.data(), static_cast<int32_t>(payload.size())));
  return std::unique_ptr<CRCMessage>(new CRCMessage(1, &type, data.get()));
}

TEST_F(PluginLinkTest, SizeLimitIsTwoMebibytes) {
  LogRecordingEnv env;
  ScopedEnv scoped(&env);
  auto fits = MessageOfSize(2097152);
  testing::internal::CaptureStdout();
  EXPECT_NE(SendMessageToClientImp(fits.get(), &pipe_), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(env.texts().empty());
  ASSERT_EQ(pipe_.written().size(), 1u);
  EXPECT_EQ(pipe_.written()[0].size(), 2097152u);

  auto tooLarge = MessageOfSize(2097153);
  testing::internal::CaptureStdout();
  EXPECT_EQ(SendMessageToClientImp(tooLarge.get(), &pipe_), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(env.texts(), std::vector<std::string>{
                             "Message (ok) to server was too large at 2097153 bytes. Max size is 2097152 bytes."});
  EXPECT_EQ(pipe_.write_calls(), 1);
}

TEST_F(PluginLinkTest, NullTypeWritesNothing) {
  CRCMessage message(1, nullptr, nullptr);
  EXPECT_EQ(SendMessageToClientImp(&message, &pipe_), 0u);
  EXPECT_EQ(pipe_.write_calls(), 0);
}

// --- The serving loop ---

TEST_F(PluginLinkTest, ShutdownReplyIsThirtyThreeBytesAndEndsTheLink) {
  pipe_.PushRequest(Request(3, "shutdown"));
  EXPECT_EQ(ServeConnectedLink(&pipe_), 1);
  auto written = pipe_.written();
  ASSERT_EQ(written.size(), 1u);
  std::string expected("\x03\x00\x00\x00\x03\x00\x00\x00\x11\x00\x00\x00shutdownComplete\x00\x01\x00\x00\x00", 33);
  EXPECT_EQ(written[0], expected);
  EXPECT_TRUE(pipe_.closed());
}

TEST_F(PluginLinkTest, EventsQueuedBeforeConnectComeFirstInOrder) {
  for (int i = 1; i <= 5; ++i) QueueEvent("deviceAdded", i);
  pipe_.PushRequest(Request(-7, "shutdown"));  // a negative identifier is echoed
  EXPECT_EQ(ServeConnectedLink(&pipe_), 1);
  auto written = pipe_.written();
  ASSERT_EQ(written.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    Decoded d = DecodeWritten(written[i]);
    EXPECT_EQ(d.id, 0);
    EXPECT_EQ(d.type, "deviceAdded");
    EXPECT_EQ(EventNumber(d), i + 1);
  }
  Decoded reply = DecodeWritten(written[5]);
  EXPECT_EQ(reply.id, -7);
  EXPECT_EQ(reply.type, "shutdownComplete");
  EXPECT_EQ(reply.data->GetType(), kLuaNil);
}

// A message queued while another is being written (as from a camera thread)
// is written before the request that is already waiting is decoded.
TEST_F(PluginLinkTest, QueuedMessagesAreWrittenBeforeTheNextRequest) {
  QueueEvent("objectWasAdded", 1);
  pipe_.PushRequest(Request(9, "shutdown"));
  pipe_.OnWrite([](size_t count) {
    if (count == 1) QueueEvent("fileDownloadComplete", 2);
  });
  EXPECT_EQ(ServeConnectedLink(&pipe_), 1);
  auto written = pipe_.written();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(EventNumber(DecodeWritten(written[0])), 1);
  EXPECT_EQ(EventNumber(DecodeWritten(written[1])), 2);
  EXPECT_EQ(DecodeWritten(written[2]).type, "shutdownComplete");
}

// Two requests back to back: each response carries its own identifier, and
// each comes before the next request is handled.
TEST_F(PluginLinkTest, ResponsesCarryTheirRequestsIdentifiers) {
  std::vector<std::string> seenAtRead;
  pipe_.OnRead([&](const std::string&) { seenAtRead.push_back(std::to_string(pipe_.written().size())); });
  pipe_.PushRequest(Request(11, "getCaptureInfo"));
  pipe_.PushRequest(Request(-12, "getCameraSettings"));
  pipe_.PushRequest(Request(13, "shutdown"));
  EXPECT_EQ(ServeConnectedLink(&pipe_), 1);
  auto written = pipe_.written();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(DecodeWritten(written[0]).id, 11);
  EXPECT_EQ(DecodeWritten(written[0]).type, "ok");
  EXPECT_EQ(DecodeWritten(written[1]).id, -12);
  EXPECT_EQ(DecodeWritten(written[2]).id, 13);
  EXPECT_EQ(seenAtRead, (std::vector<std::string>{"0", "1", "2"}));
}

// A message queued after the shutdown request has been read is never
// written: the reply is the last message.
TEST_F(PluginLinkTest, NothingQueuedIsWrittenAfterShutdown) {
  pipe_.OnRead([](const std::string&) { QueueEvent("cameraSettingsChanged", 1); });
  pipe_.PushRequest(Request(5, "shutdown"));
  EXPECT_EQ(ServeConnectedLink(&pipe_), 1);
  auto written = pipe_.written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(DecodeWritten(written[0]).type, "shutdownComplete");
  EXPECT_FALSE(QueuedMessagesEmpty());
}

// A sender that waits for its message (a picture announced complete, to be
// taken off the camera only once the plug-in has it) learns whether the
// plug-in got it: yes once the loop wrote it; no when the write failed, when
// it was queued as "shutdown" was read, or when the plug-in had gone; and a
// sender after the closing is answered at once.
TEST_F(PluginLinkTest, WaitingSendersLearnWhetherThePluginGotTheirMessage) {
  // Delivers one message on a thread of its own; the result once it returns.
  struct Sender {
    std::atomic<int> result{-1};
    std::thread thread;
    void Start() {
      thread = std::thread([this] {
        AgLuaTETable data;
        data.Set("file_path", new AgLuaTEString("/tmp//P.JPG"));
        result = DeliverMessageToClient(0, "fileDownloadComplete", &data) ? 1 : 0;
      });
    }
    // Starts, and returns once the message is queued.
    void StartAndWaitQueued() {
      Start();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
      while (QueuedMessagesEmpty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    int Join() {
      thread.join();
      return result;
    }
  };
  auto types = [](const std::vector<std::string>& written) {
    std::vector<std::string> out;
    for (const std::string& w : written) out.push_back(DecodeWritten(w).type);
    return out;
  };
  {
    SCOPED_TRACE("written");
    MemoryPipe pipe;
    Server server(&pipe);
    Sender sender;
    sender.Start();
    EXPECT_EQ(1, sender.Join());
    EXPECT_EQ(types(pipe.written()), std::vector<std::string>{"fileDownloadComplete"});
    pipe.PushRequest(Request(1, "shutdown"));
    EXPECT_EQ(1, server.Join());
  }
  {
    SCOPED_TRACE("the write failed");
    DiscardQueuedMessages();
    MemoryPipe pipe;
    pipe.FailWrites(1, 3);
    Server server(&pipe);
    Sender sender;
    sender.Start();
    EXPECT_EQ(0, sender.Join());
    pipe.PushRequest(Request(2, "shutdown"));
    EXPECT_EQ(1, server.Join());
  }
  {
    SCOPED_TRACE("queued as shutdown is read");
    DiscardQueuedMessages();
    MemoryPipe pipe;
    Sender sender;
    pipe.OnRead([&](const std::string&) { sender.StartAndWaitQueued(); });
    pipe.PushRequest(Request(3, "shutdown"));
    EXPECT_EQ(1, ServeConnectedLink(&pipe));
    EXPECT_EQ(0, sender.Join());
    EXPECT_EQ(types(pipe.written()), std::vector<std::string>{"shutdownComplete"});
    AgLuaTENil nil;
    EXPECT_FALSE(DeliverMessageToClient(0, "fileDownloadComplete", &nil)) << "after the closing";
  }
  {
    SCOPED_TRACE("the plug-in has gone");
    DiscardQueuedMessages();
    MemoryPipe pipe;
    pipe.BreakInput();
    Sender sender;
    sender.StartAndWaitQueued();
    EXPECT_EQ(1, ServeConnectedLink(&pipe));
    EXPECT_EQ(0, sender.Join());
    EXPECT_TRUE(pipe.written().empty());
  }
}

TEST_F(PluginLinkTest, BrokenInputEndsTheLinkWithStatusOne) {
  pipe_.BreakInput();
  EXPECT_EQ(ServeConnectedLink(&pipe_), 1);
  EXPECT_TRUE(pipe_.closed());
  EXPECT_TRUE(pipe_.written().empty());
}

// The plug-in sends a request and closes its end at once, and the pipe
// reports the break before the request is read (a Windows read in flight
// holds it): the request is still served, then the link ends. The waiting
// signal holds a count with nothing queued (a message queued and taken
// already), so the loop looks at the break before it reads.
TEST_F(PluginLinkTest, RequestSentJustBeforeTheInputBreaksIsServed) {
  pipe_.break_shows_first = true;
  QueueEvent("objectWasAdded", 1);
  delete TakeQueuedMessage();
  pipe_.PushRequest(Request(21, "getCaptureInfo"));
  pipe_.BreakInput(/*signal=*/false);
  EXPECT_EQ(ServeConnectedLink(&pipe_), 1);
  EXPECT_TRUE(pipe_.closed());
  auto written = pipe_.written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(DecodeWritten(written[0]).id, 21);
}

// When the input's readiness never shows the break, the check after the
// wait's time-out finds it.
TEST_F(PluginLinkTest, SilentlyBrokenInputIsFoundAfterTheTimeout) {
  pipe_.BreakInput(/*signal=*/false);
  EXPECT_EQ(ServeConnectedLink(&pipe_), 1);
  EXPECT_TRUE(pipe_.closed());
}

// Requests that cannot be served are dropped without an answer; serving goes
// on with the next request.
TEST_F(PluginLinkTest, UnservableRequestsAreDroppedAndServingGoesOn) {
  AgLuaTENumber one(1);
  std::string numberType = lua_table::EncodeMessage(20, one, nullptr);
  std::string badTag("\x15\x00\x00\x00\x09\x00\x00\x00\x01\x00\x00\x00", 12);
  std::string truncated = Request(22, "getCaptureInfo").substr(0, 10);
  pipe_.PushRequest(std::string());  // zero-length
  pipe_.PushOversize();
  pipe_.PushRequest(badTag);
  pipe_.PushRequest(truncated);
  pipe_.PushRequest(numberType);
  pipe_.PushRequest(Request(23, "GetCaptureInfo"));
  pipe_.PushRequest(Request(24, "getCaptureInfo "));
  pipe_.PushRequest(Request(25, "downloadThumbnail"));  // a command that answers nothing
  pipe_.PushRequest(Request(26, "getCaptureInfo") + std::string(10, '\x07'));  // extra bytes
  pipe_.PushRequest(Request(27, "shutdown"));
  EXPECT_EQ(ServeConnectedLink(&pipe_), 1);
  auto written = pipe_.written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(DecodeWritten(written[0]).id, 26);
  EXPECT_EQ(DecodeWritten(written[1]).id, 27);
}

TEST_F(PluginLinkTest, RequestOfExactlyTheLimitIsReadWhole) {
  std::string request = Request(31, "shutdown");
  request.resize(platform::kMaxPipeMessageBytes, '\x5A');
  pipe_.PushRequest(request);
  EXPECT_EQ(ServeConnectedLink(&pipe_), 1);
  ASSERT_EQ(pipe_.written().size(), 1u);
  EXPECT_EQ(DecodeWritten(pipe_.written()[0]).id, 31);
}

TEST_F(PluginLinkTest, FailedWritesAreLoggedAndServingGoesOn) {
  LogRecordingEnv env;
  ScopedEnv scoped(&env);
  QueueEvent("deviceAdded", 1);
  QueueEvent("deviceAdded", 2);
  QueueEvent("deviceAdded", 3);
  pipe_.FailWrites(2, 5);  // two short writes of 5 bytes
  pipe_.PushRequest(Request(8, "shutdown"));
  AgLuaTETable data;
  data.Set("n", new AgLuaTENumber(1));
  size_t eventLength = lua_table::EncodeMessage(0, "deviceAdded", &data).size();

  int status = ServeConnectedLink(&pipe_);
  EXPECT_EQ(status, 1);
  std::string line = "Writing to server failed. Wrote 5 bytes out of " + std::to_string(eventLength) + ".";
  std::vector<std::string> failures;
  for (const std::string& text : env.texts()) {
    if (text.find("Writing to server") != std::string::npos) failures.push_back(text);
  }
  EXPECT_EQ(failures, std::vector<std::string>({line, line}));
  auto written = pipe_.written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(EventNumber(DecodeWritten(written[0])), 3);
  EXPECT_EQ(DecodeWritten(written[1]).type, "shutdownComplete");
}

TEST_F(PluginLinkTest, OutputGoneInputAliveKeepsServing) {
  LogRecordingEnv env;
  ScopedEnv scoped(&env);
  QueueEvent("deviceAdded", 1);
  pipe_.FailWrites(1, 0);
  Server server(&pipe_);
  // The failed write is followed by a response that goes through.
  pipe_.PushRequest(Request(40, "getCaptureInfo"));
  ASSERT_TRUE(pipe_.WaitForWritten(1, kDeadlineMs));
  pipe_.BreakInput();
  EXPECT_EQ(server.Join(), 1);
  const std::vector<std::string> texts = env.texts();
  EXPECT_EQ(1, std::count_if(texts.begin(), texts.end(), [](const std::string& text) {
              return text.rfind("Writing to server failed. Wrote 0 bytes out of ", 0) == 0;
            }));
  EXPECT_EQ(DecodeWritten(pipe_.written()[0]).id, 40);
}

// Two threads queue at the same moment while the loop serves: every message
// is written whole, and each thread's messages keep their order.
TEST_F(PluginLinkTest, ConcurrentProducersAreWrittenWhole) {
  constexpr int kPerThread = 400;
  Server server(&pipe_);
  auto produce = [](const char* name) {
    for (int i = 0; i < kPerThread; ++i) {
      AgLuaTETable data;
      data.Set("n", new AgLuaTENumber(i));
      data.Set("blob", AgLuaTEData::Create(std::string(100 + i, 'q').data(), 100 + i));
      SendMessageToClient(0, name, &data);
    }
  };
  std::thread a(produce, "objectWasAdded");
  std::thread b(produce, "fileDownloadComplete");
  a.join();
  b.join();
  ASSERT_TRUE(pipe_.WaitForWritten(2 * kPerThread, kDeadlineMs));
  pipe_.PushRequest(Request(50, "shutdown"));
  EXPECT_EQ(server.Join(), 1);

  auto written = pipe_.written();
  ASSERT_EQ(written.size(), 2u * kPerThread + 1);
  int nextA = 0, nextB = 0;
  for (size_t i = 0; i + 1 < written.size(); ++i) {
    Decoded d = DecodeWritten(written[i]);
    int n = EventNumber(d);
    auto* blob = static_cast<AgLuaTEData*>(static_cast<AgLuaTETable*>(d.data.get())->ElementForKey("blob"));
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->GetLength(), 100 + n);
    if (d.type == "objectWasAdded") {
      EXPECT_EQ(n, nextA++);
    } else {
      EXPECT_EQ(d.type, "fileDownloadComplete");
      EXPECT_EQ(n, nextB++);
    }
  }
  EXPECT_EQ(nextA, kPerThread);
  EXPECT_EQ(nextB, kPerThread);
  EXPECT_EQ(DecodeWritten(written.back()).id, 50);
}

// --- Starting the link ---

TEST_F(PluginLinkTest, RunPipeLinkResults) {
  MemoryPipe cannotCreate;
  cannotCreate.create_ok = false;
  EXPECT_EQ(RunPipeLink(&cannotCreate), 0);

  MemoryPipe cannotConnect;
  cannotConnect.connect_ok = false;
  EXPECT_EQ(RunPipeLink(&cannotConnect), 1);
  EXPECT_FALSE(cannotConnect.closed());  // no clean-up after a failed connect

  pipe_.PushRequest(Request(1, "shutdown"));
  EXPECT_EQ(RunPipeLink(&pipe_), 1);
  EXPECT_TRUE(pipe_.closed());
}

struct ExitCalled {
  int status;
};

// Hands out one prepared pipe server and turns ExitProcess into an
// exception, so that the pipe thread's entry can run on the test thread.
class LinkEnv : public platform::EnvWrapper {
 public:
  explicit LinkEnv(std::unique_ptr<PipeServer> server)
      : EnvWrapper(platform::Env::Default()), server_(std::move(server)) {}
  std::unique_ptr<PipeServer> NewPipeServer() override { return std::move(server_); }
  [[noreturn]] void ExitProcess(int status) override { throw ExitCalled{status}; }

 private:
  std::unique_ptr<PipeServer> server_;
};

TEST_F(PluginLinkTest, PipeWatchThreadEndsQuietlyWhenPipesCannotBeCreated) {
  auto server = std::make_unique<MemoryPipe>();
  server->create_ok = false;
  LinkEnv env(std::move(server));
  ScopedEnv scoped(&env);
  EXPECT_EQ(PipeWatchThread(nullptr), 0u);
}

TEST_F(PluginLinkTest, PipeWatchThreadEndsTheProcessAfterShutdown) {
  auto server = std::make_unique<MemoryPipe>();
  MemoryPipe* pipe = server.get();
  pipe->PushRequest(Request(2, "shutdown"));
  LinkEnv env(std::move(server));
  ScopedEnv scoped(&env);
  try {
    PipeWatchThread(nullptr);
    FAIL() << "the pipe thread returned";
  } catch (const ExitCalled& exit) {
    EXPECT_EQ(exit.status, 1);
  }
}

TEST_F(PluginLinkTest, PipeWatchThreadEndsTheProcessWhenConnectFails) {
  auto server = std::make_unique<MemoryPipe>();
  server->connect_ok = false;
  LinkEnv env(std::move(server));
  ScopedEnv scoped(&env);
  try {
    PipeWatchThread(nullptr);
    FAIL() << "the pipe thread returned";
  } catch (const ExitCalled& exit) {
    EXPECT_EQ(exit.status, 1);
  }
}

TEST_F(PluginLinkTest, QueueAndServiceStateOutliveTheProcessExit) {
  ASSERT_EQ(kLateCallbackRegistered, 0);
  EXPECT_EXIT(
      {
        // A path longer than any short-string buffer, so that the service
        // keeps it on the heap.
        std::string firstPath(200, 'f');
        ZelvanTetherService::CreatedImageDataCallback(&firstPath[0], false, 3);
        DiscardQueuedMessages();
        AgLuaTETable data;
        data.Set("k", new AgLuaTEString(std::string(100, 'v')));
        SendMessageToClient(0, "earlyEvent", &data);
        g_lateCallbackArmed.store(true);
        std::exit(1);
      },
      ::testing::ExitedWithCode(1), "");
}

// --- The command table ---

TEST_F(PluginLinkTest, DispatcherResults) {
  struct Case {
    AgLuaTE* type;
    EServerMessageResult result;
    bool answers;  // whether the handler queues a response
  };
  const Case cases[] = {
      {new AgLuaTEString("getDeviceInfo"), kServerMessageContinue, true},
      {new AgLuaTEString("getCaptureInfo"), kServerMessageContinue, true},
      {new AgLuaTEString("getCameraSettings"), kServerMessageContinue, true},
      {new AgLuaTEString("downloadThumbnail"), kServerMessageContinue, false},
      {new AgLuaTEString("startDownload"), kServerMessageContinue, false},
      {new AgLuaTEString("shutdown"), kServerMessageShutdown, false},
      {new AgLuaTEString("Shutdown"), kServerMessageContinue, false},
      {new AgLuaTEString("ListDevices"), kServerMessageContinue, false},
      {new AgLuaTEString("listDevices "), kServerMessageContinue, false},
      {new AgLuaTEString(""), kServerMessageContinue, false},
      {new AgLuaTENumber(1), kServerMessageContinue, false},
      {new AgLuaTENil(), kServerMessageContinue, false},
      {new AgLuaTETable(), kServerMessageContinue, false},
      {AgLuaTEData::Create("shutdown", 8), kServerMessageContinue, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<AgLuaTE> type(c.type);
    AgLuaTENil data;
    EXPECT_EQ(HandleRemoteCommunicationMessage(-3, type.get(), &data), c.result)
        << lua_table::DebugString(type.get());
    CRCMessage* response = TakeQueuedMessage();
    EXPECT_EQ(response != nullptr, c.answers) << lua_table::DebugString(type.get());
    if (response != nullptr) {
      EXPECT_EQ(response->message_id, -3);
      EXPECT_EQ(static_cast<std::string>(*response->message_type), "ok");
      delete response;
    }
    EXPECT_TRUE(QueuedMessagesEmpty());
  }
}

}  // namespace
