/*
 * Stands in for the platform by keeping clock, timers, pipes, device changes, message boxes and
 * log in one State, which a test steers and inspects while product threads run for real. FakeEnv
 * and the servers, watchers and camera locks it hands out share that State; they change it under
 * its mutex, and the blocking calls sleep on its one condition variable until their own condition
 * holds. A pipe link starts when a server's Create queues a PipeSlot; ConnectPlugin takes the
 * oldest slot and gives its far ends to a FakePluginEnd, which releases WaitForConnection. From
 * then on bytes travel through the two in-memory streams without the State lock. Files are real
 * ones, wrapped so that chosen calls fail.
 */
#include "platform/fake/fake_env.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "platform/byte_order.h"
#include "platform/fake/fake_files.h"
#include "platform/fake/fake_pipes.h"
#include "platform/frame_reader.h"
#include "platform/linux_picture_path.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Turns a wait in milliseconds into a point on the real clock, not the manual one, so a test's
// wait ends even if nobody advances the fake time. A negative timeout counts as 0; the condition
// waits built on this still test their condition once before giving up.
Clock::time_point DeadlineIn(int timeout_ms) {
  return Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
}

// What one direction of a fake pipe buffers: as much as a pair of socket
// buffers of a pipe message each, so that a test can send a whole message
// before the helper reads it.
constexpr size_t kFakePipeBufferBytes = 8 * 1024 * 1024;

// Blocks the calling thread for good, on objects that are never destroyed.
[[noreturn]] void BlockForever() {
  // Allocated and never deleted, because destroying a condition variable or mutex that a thread
  // still uses at process exit is undefined behaviour.
  static std::mutex* mu = new std::mutex;
  static std::condition_variable* cv = new std::condition_variable;
  std::unique_lock<std::mutex> lock(*mu);
  // The loop takes care of spurious wake-ups: nothing notifies this variable, yet wait() may still
  // return.
  for (;;) cv->wait(lock);
}

}  // namespace

// ---------------------------------------------------------------------------
// FakePluginEnd

FakePluginEnd::FakePluginEnd(std::shared_ptr<FakeByteStream> input, std::shared_ptr<FakeByteStream> output)
    : input_(std::move(input)), output_(std::move(output)) {}

FakePluginEnd::~FakePluginEnd() {
  CloseInput();
  CloseOutput();
}

// Builds header and payload in one string so that they go out in a single SendRaw. The length is
// written lowest byte first: a payload of 258 bytes (0x0102) gets the header 02 01 00 00.
bool FakePluginEnd::Send(const std::string& payload) {
  std::string frame;
  frame.reserve(4 + payload.size());
  const uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  frame += payload;
  return SendRaw(frame);
}

bool FakePluginEnd::SendRaw(const std::string& bytes) {
  std::shared_ptr<FakeByteStream> input;
  {
    // Only the pointer is fetched under mu_. The write runs without the lock, so CloseInput or a
    // Receive on another thread need not wait for it, and the local shared_ptr keeps the stream
    // alive if input_ is reset meanwhile.
    std::lock_guard<std::mutex> lock(mu_);
    input = input_;
  }
  // A short write counts as failure, although part of the bytes may already be in the stream.
  return input != nullptr && input->Write(bytes.data(), bytes.size()) == bytes.size();
}

bool FakePluginEnd::Receive(std::string* payload, int timeout_ms) {
  std::shared_ptr<FakeByteStream> output;
  {
    std::lock_guard<std::mutex> lock(mu_);
    output = output_;
  }
  if (output == nullptr) return false;
  // One deadline covers header and body together, so a slow sender cannot stretch the wait to
  // twice timeout_ms.
  const auto deadline = DeadlineIn(timeout_ms);
  unsigned char header[4];
  if (!output->ReadExact(reinterpret_cast<char*>(header), 4, deadline)) return false;
  const uint32_t n = GetLe32(header);
  // Checked before the buffer is sized, so a bad length never causes a huge allocation. *payload
  // is still unchanged at this point.
  if (n > kMaxPipeMessageBytes) return false;
  payload->assign(n, '\0');
  // An empty message is complete after its header. If the body read fails, the header has already
  // been consumed and *payload holds n bytes that are not a message, so the caller must not use
  // them.
  return n == 0 || output->ReadExact(&(*payload)[0], n, deadline);
}

bool FakePluginEnd::WaitForOutputClosed(int timeout_ms) {
  std::shared_ptr<FakeByteStream> output;
  {
    std::lock_guard<std::mutex> lock(mu_);
    output = output_;
  }
  return output != nullptr && output->WaitForEnd(DeadlineIn(timeout_ms));
}

// Ends the stream before dropping the pointer; the null pointer then makes a second call do
// nothing and later sends return false.
void FakePluginEnd::CloseInput() {
  std::lock_guard<std::mutex> lock(mu_);
  if (input_ != nullptr) input_->CloseWriter();
  input_.reset();
}

void FakePluginEnd::CloseOutput() {
  std::lock_guard<std::mutex> lock(mu_);
  if (output_ != nullptr) output_->CloseReader();
  output_.reset();
}

// ---------------------------------------------------------------------------
// Shared state

struct FakeEnv::PipeSlot {
  // The input pipe carries requests from the plug-in, the output pipe
  // messages to it. Until the plug-in connects, nobody else holds them.
  std::shared_ptr<FakeByteStream> input;
  std::shared_ptr<FakeByteStream> output;
  // Decides who closes the plug-in's ends: ~PipeSlot while false, the FakePluginEnd once true.
  bool handed_out = false;  // the plug-in's ends belong to a FakePluginEnd
  // This flag and `failed` are guarded by State::mu and end the wait in WaitForConnection. They
  // are never both set, since ConnectPlugin and FailConnection each take a slot out of
  // `unconnected` when they mark it.
  bool connected = false;
  bool failed = false;
  ~PipeSlot() {
    if (!handed_out) {  // a plug-in that never came: its ends close
      if (input != nullptr) input->CloseWriter();
      if (output != nullptr) output->CloseReader();
    }
  }
};

// Everything here is guarded by mu, and so are the flags of the slots. Waiters with quite
// different conditions share cv, so a change must use notify_all: notify_one could wake a thread
// that is waiting for something else and leave the right one asleep.
struct FakeEnv::State {
  std::mutex mu;
  std::condition_variable cv;  // notified on every change

  bool start_thread_fails = false;
  int threads_started = 0;
  uint64_t now_ms = 0;
  uint64_t slept_ms = 0;
  int sleep_calls = 0;

  struct Timer {
    uint32_t period_ms;
    void (*callback)();
  };
  std::map<uint32_t, Timer> timers;
  uint32_t next_timer_id = 1;
  int timers_started = 0;
  int timers_killed = 0;
  bool timer_start_fails = false;

  bool exited = false;
  int exit_status = -1;

  bool pipe_create_fails = false;
  // Remembers a FailConnection that found no server waiting; the next successful Create uses it
  // up.
  bool fail_next_connection = false;
  int flush_timeout_ms = kPipeFlushTimeoutMs;
  // Created servers still waiting for a plug-in, oldest first.
  std::deque<std::shared_ptr<PipeSlot>> unconnected;
  int pipes_created = 0;
  int pipes_closed = 0;

  DeviceManagerFactory manager_factory;
  DeviceFactory device_factory;
  // Broadcast changes that no watcher has taken yet.
  int pending_changes = 0;
  int changes_taken = 0;
  bool watch_stopped = false;
  bool watch_fails = false;
  std::set<std::u16string> locked_cameras;

  std::string temp_path;
  bool own_temp_dir = false;
  FileFaults file_faults;
  std::vector<std::string> opened_files;
  size_t max_file_name_bytes = kMaxFileNameBytes;
  std::vector<std::string> log_lines;

  std::vector<MessageBoxRecord> boxes;
  bool block_boxes = false;
  // Counts ReleaseMessageBoxes calls; a blocked box returns once the number differs from the one
  // it saw on entry.
  uint64_t release_generation = 0;
  int blocked_boxes = 0;
};

// ---------------------------------------------------------------------------
// Pipe server over in-memory streams, framed as the Linux server frames its
// sockets. Used by the pipe thread alone.

class FakeEnv::FakePipeServer : public PipeServer {
 public:
  explicit FakePipeServer(std::shared_ptr<State> s) : s_(std::move(s)) {}

  ~FakePipeServer() override {
    // No flush wait here: unlike Close, destruction does not give the plug-in time to read, and it
    // does not count in pipes_closed.
    CloseStreams(0);
    if (slot_ != nullptr) {
      std::lock_guard<std::mutex> lock(s_->mu);
      // A slot that is still queued must go, or ConnectPlugin would hand a test the far ends of a
      // server that no longer exists.
      for (auto it = s_->unconnected.begin(); it != s_->unconnected.end(); ++it) {
        if (*it == slot_) {
          s_->unconnected.erase(it);
          break;
        }
      }
    }
  }

  bool Create() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    // A server makes one pair of pipes in its life: slot_ is never cleared, so a second Create
    // fails even after Close.
    if (s_->pipe_create_fails || slot_ != nullptr) return false;
    auto slot = std::make_shared<PipeSlot>();
    slot->input = FakeByteStream::Create(kFakePipeBufferBytes);
    slot->output = FakeByteStream::Create(kFakePipeBufferBytes);
    if (slot->input == nullptr || slot->output == nullptr) return false;
    if (s_->fail_next_connection) {
      // A doomed slot stays out of the queue so that ConnectPlugin cannot pick it. Create itself
      // still succeeds and is counted; the failure shows in WaitForConnection.
      slot->failed = true;
      s_->fail_next_connection = false;
    } else {
      s_->unconnected.push_back(slot);
    }
    slot_ = slot;
    ++s_->pipes_created;
    // Wakes a ConnectPlugin that was called before any server existed.
    s_->cv.notify_all();
    return true;
  }

  bool WaitForConnection() override {
    // After the first success the answer stays true without waiting.
    if (input_ != nullptr) return true;
    if (slot_ == nullptr) return false;
    std::unique_lock<std::mutex> lock(s_->mu);
    // The condition looks at the slot's flags rather than at the wake-up, so a plug-in that
    // connected before this call is not missed.
    s_->cv.wait(lock, [this] { return slot_->connected || slot_->failed; });
    if (slot_->failed) return false;
    // input_ and output_ are set only here, so a null input_ means "not connected" in the other
    // methods.
    input_ = slot_->input;
    output_ = slot_->output;
    return true;
  }

  Waitable* input_ready() override { return input_ != nullptr ? input_->readable() : nullptr; }

  ReadStatus ReadMessage(char* buffer, size_t capacity, size_t* n) override {
    if (input_ == nullptr || closed_) {
      *n = 0;
      return ReadStatus::kBroken;
    }
    return reader_.Read(input_.get(), buffer, capacity, n);
  }

  // True before a connection, after Close, after the reader has met a broken frame, or when the
  // stream itself is at its end.
  bool IsInputBroken() override { return input_ == nullptr || closed_ || reader_.broken() || input_->AtEnd(); }

  // Returns the payload bytes written, without the header. A 300-byte message puts 2C 01 00 00 and
  // then the data in the stream and returns 300; an empty one writes its header alone and returns
  // 0.
  size_t WriteMessage(const char* data, size_t size) override {
    if (output_ == nullptr || closed_) return 0;
    // Refused before the header is written, so a rejected message leaves nothing in the stream and
    // the framing stays intact.
    if (size > kMaxPipeMessageBytes || (size > 0 && data == nullptr)) return 0;
    char header[kFrameHeaderBytes];
    PutLe32(reinterpret_cast<uint8_t*>(header), static_cast<uint32_t>(size));
    if (output_->Write(header, sizeof header) != sizeof header) return 0;
    return size == 0 ? 0 : output_->Write(data, size);
  }

  void Close() override {
    int flush_ms;
    {
      // Copies the timeout and lets go of the lock before CloseStreams, which may wait for the
      // plug-in; with the lock held, the test's other calls on the env would stall for that long.
      std::lock_guard<std::mutex> lock(s_->mu);
      flush_ms = s_->flush_timeout_ms;
    }
    CloseStreams(flush_ms);
    std::lock_guard<std::mutex> lock(s_->mu);
    // Counted after the streams have ended, so a test woken by WaitForPipeClose finds them closed.
    // Each call counts, a repeated one too.
    ++s_->pipes_closed;
    s_->cv.notify_all();
  }

 private:
  // Waits up to `flush_ms` until the plug-in has read everything written,
  // then ends both pipes: what it has not read stays readable before the
  // end of the stream, and its further writes fail. Idempotent.
  void CloseStreams(int flush_ms) {
    if (closed_ || input_ == nullptr) return;
    closed_ = true;
    // The drain comes first, while both pipes are still open, so the plug-in can go on reading and
    // writing normally during the wait.
    output_->WaitUntilDrained(flush_ms);
    output_->CloseWriter();
    input_->CloseReader();
    // Makes the reader report a broken stream as well.
    reader_.set_broken();
  }

  const std::shared_ptr<State> s_;
  std::shared_ptr<PipeSlot> slot_;
  std::shared_ptr<FakeByteStream> input_;   // set once connected
  std::shared_ptr<FakeByteStream> output_;
  FrameReader reader_;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------
// Device-change watcher. Used by one thread.

class FakeEnv::FakeWatcher : public DeviceChangeWatcher {
 public:
  explicit FakeWatcher(std::shared_ptr<State> s) : s_(std::move(s)) {}
  bool WaitForChange() override {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cv.wait(lock, [this] { return s_->watch_stopped || s_->pending_changes > 0; });
    // Stop wins over changes still pending, so those are left untaken.
    if (s_->watch_stopped) return false;
    // Taking and counting happen under the same lock, so one broadcast serves one watcher: with 2
    // pending changes and 3 waiting watchers, two return and the third keeps waiting.
    --s_->pending_changes;
    ++s_->changes_taken;
    // For WaitForDeviceChangesTaken.
    s_->cv.notify_all();
    return true;
  }

 private:
  const std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------
// A real file with injected faults. Used by one thread at a time.

class FakeEnv::FaultyFile : public WritableFile {
 public:
  FaultyFile(std::unique_ptr<WritableFile> file, const FileFaults& faults)
      : file_(std::move(file)), faults_(faults) {}

  bool Write(const void* data, size_t size) override {
    // Counts every attempt, failed ones included. With fail_write_number 3, writes 1 and 2 reach
    // the file, 3 fails without touching it, and 4 succeeds again unless
    // fail_all_writes_from_that_number is set.
    ++writes_;
    if (faults_.fail_write_number > 0 &&
        (writes_ == faults_.fail_write_number ||
         (faults_.fail_all_writes_from_that_number && writes_ > faults_.fail_write_number))) {
      return Failed();
    }
    // Real() runs only when the real write failed: it saves the file's own reason and supplies the
    // false.
    return file_->Write(data, size) || Real();
  }
  bool Seek(Origin origin, uint64_t offset) override {
    if (faults_.fail_seek) return Failed();
    return file_->Seek(origin, offset) || Real();
  }
  bool Close() override {
    // The real file is closed first even when a failure is to be injected, so the fault does not
    // keep it open. If the real close fails, its reason is kept and the injected text is not used.
    bool ok = file_->Close() || Real();
    return ok && (!faults_.fail_close || Failed());
  }
  std::string ErrorText() const override { return error_; }

 private:
  // An injected failure, or one of the real file: its reason is kept;
  // false, the answer of the call.
  bool Failed() {
    error_ = faults_.error_text;
    return false;
  }
  bool Real() {
    error_ = file_->ErrorText();
    return false;
  }

  std::unique_ptr<WritableFile> file_;
  // A copy made at opening: a later SetFileFaults does not change files that are already open.
  const FileFaults faults_;
  int writes_ = 0;
  std::string error_;  // why the last failed call failed
};

// ---------------------------------------------------------------------------
// FakeEnv

FakeEnv::FakeEnv() : s_(std::make_shared<State>()) {}

// Takes the path under the lock and deletes outside it. The error_code form of remove_all reports
// failure through ec, which is ignored, because a leftover directory must not throw from a
// destructor.
FakeEnv::~FakeEnv() {
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->own_temp_dir) dir = s_->temp_path;
  }
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

bool FakeEnv::StartThread(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->start_thread_fails) return false;
    // Counted before the thread starts, so a body that reads threads_started() finds itself
    // included.
    ++s_->threads_started;
  }
  try {
    // The catch covers only the creation of the thread. An exception that leaves `body` on the new
    // thread terminates the process, as with any std::thread.
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void FakeEnv::SetStartThreadFails(bool fail) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->start_thread_fails = fail;
}

int FakeEnv::threads_started() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->threads_started;
}

// Moves both totals, where AdvanceClock moves only the clock: after a sleep of 200 and an advance
// of 300, NowMs gives 500 and TotalSleptMs 200.
void FakeEnv::SleepForMilliseconds(uint32_t ms) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->now_ms += ms;
  s_->slept_ms += ms;
  ++s_->sleep_calls;
  s_->cv.notify_all();
}

uint64_t FakeEnv::NowMilliseconds() { return NowMs(); }

uint64_t FakeEnv::NowMs() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->now_ms;
}

void FakeEnv::AdvanceClock(uint64_t ms) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->now_ms += ms;
}

uint64_t FakeEnv::TotalSleptMs() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->slept_ms;
}

// The count runs from the creation of the env, so sleeps made before this call count too.
bool FakeEnv::WaitForSleepCalls(int count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(s_->mu);
  return s_->cv.wait_until(lock, DeadlineIn(timeout_ms), [&] { return s_->sleep_calls >= count; });
}

void FakeEnv::EnterMultithreadedApartment() {}
void FakeEnv::LeaveApartment() {}

uint32_t FakeEnv::StartPeriodicTimer(uint32_t period_ms, void (*callback)()) {
  std::lock_guard<std::mutex> lock(s_->mu);
  // 0 is the failure answer, which is why ids start at 1.
  if (s_->timer_start_fails || callback == nullptr) return 0;
  const uint32_t id = s_->next_timer_id++;
  s_->timers[id] = State::Timer{period_ms, callback};
  ++s_->timers_started;
  s_->cv.notify_all();
  return id;
}

void FakeEnv::KillPeriodicTimer(uint32_t timer_id) {
  std::lock_guard<std::mutex> lock(s_->mu);
  // Only a live timer counts as killed; an unknown id or a second kill changes nothing.
  if (s_->timers.erase(timer_id) > 0) ++s_->timers_killed;
  s_->cv.notify_all();
}

// Works from a snapshot of the ids and looks each one up again just before its call. With timers
// 1, 2 and 3, if the callback of 1 kills 2 and starts 4, this round runs 1 and 3; 4 waits for the
// next FireTimers.
void FakeEnv::FireTimers() {
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    for (const auto& t : s_->timers) ids.push_back(t.first);
  }
  for (uint32_t id : ids) {
    void (*callback)() = nullptr;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      auto it = s_->timers.find(id);
      if (it == s_->timers.end()) continue;  // killed by an earlier callback
      callback = it->second.callback;
    }
    // Called without the lock, because a callback may start or kill timers and the mutex is not
    // recursive.
    callback();
  }
}

int FakeEnv::ActiveTimerCount() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return static_cast<int>(s_->timers.size());
}

uint32_t FakeEnv::TimerPeriod(uint32_t timer_id) const {
  std::lock_guard<std::mutex> lock(s_->mu);
  auto it = s_->timers.find(timer_id);
  return it == s_->timers.end() ? 0 : it->second.period_ms;
}

int FakeEnv::timers_started() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->timers_started;
}

int FakeEnv::timers_killed() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->timers_killed;
}

void FakeEnv::SetTimerStartFails(bool fail) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->timer_start_fails = fail;
}

void FakeEnv::ExitProcess(int status) {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    // The first caller decides: if one thread exits with 1 and another later with 0, exit_status
    // stays 1. Both block.
    if (!s_->exited) {
      s_->exited = true;
      s_->exit_status = status;
    }
    s_->cv.notify_all();
  }
  // Outside the scope of the lock; blocking with it held would hang WaitForExit and the rest of
  // the env.
  BlockForever();
}

bool FakeEnv::WaitForExit(int timeout_ms) {
  std::unique_lock<std::mutex> lock(s_->mu);
  return s_->cv.wait_until(lock, DeadlineIn(timeout_ms), [&] { return s_->exited; });
}

bool FakeEnv::exited() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->exited;
}

int FakeEnv::exit_status() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->exit_status;
}

std::unique_ptr<PipeServer> FakeEnv::NewPipeServer() { return std::make_unique<FakePipeServer>(s_); }

void FakeEnv::SetPipeCreateFails(bool fail) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->pipe_create_fails = fail;
}

std::shared_ptr<FakePluginEnd> FakeEnv::ConnectPlugin(int timeout_ms) {
  std::unique_lock<std::mutex> lock(s_->mu);
  if (!s_->cv.wait_until(lock, DeadlineIn(timeout_ms), [&] { return !s_->unconnected.empty(); })) {
    return nullptr;
  }
  std::shared_ptr<PipeSlot> slot = s_->unconnected.front();
  // Leaves the queue at once, so two plug-ins can never get the same server.
  s_->unconnected.pop_front();
  auto end = std::make_shared<FakePluginEnd>(slot->input, slot->output);
  // From here the FakePluginEnd closes these ends, so ~PipeSlot must leave them alone.
  slot->handed_out = true;
  slot->connected = true;
  s_->cv.notify_all();
  return end;
}

// With servers waiting, all of them fail and later ones are unaffected; with none, the failure is
// kept for the next Create only.
void FakeEnv::FailConnection() {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->unconnected.empty()) {
    s_->fail_next_connection = true;
  }
  for (auto& slot : s_->unconnected) slot->failed = true;
  s_->unconnected.clear();
  s_->cv.notify_all();
}

void FakeEnv::SetPipeFlushTimeoutMs(int ms) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->flush_timeout_ms = ms;
}

int FakeEnv::pipe_servers_created() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->pipes_created;
}

int FakeEnv::pipe_servers_closed() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->pipes_closed;
}

bool FakeEnv::WaitForPipeClose(int count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(s_->mu);
  return s_->cv.wait_until(lock, DeadlineIn(timeout_ms), [&] { return s_->pipes_closed >= count; });
}

void FakeEnv::SetPortableDeviceManagerFactory(DeviceManagerFactory factory) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->manager_factory = std::move(factory);
}

void FakeEnv::SetPortableDeviceFactory(DeviceFactory factory) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->device_factory = std::move(factory);
}

wpd::HRESULT FakeEnv::CreatePortableDeviceManager(std::unique_ptr<wpd::PortableDeviceManager>* result) {
  DeviceManagerFactory factory;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    // Calls a copy of the factory, so it may itself use the env without deadlock, and a test may
    // install another one while it runs.
    factory = s_->manager_factory;
  }
  // A null result is reported first, even when no factory is installed.
  if (result == nullptr) return wpd::kEPointer;
  if (!factory) return wpd::kEFail;
  return factory(result);
}

wpd::HRESULT FakeEnv::CreatePortableDevice(std::shared_ptr<wpd::PortableDevice>* result) {
  DeviceFactory factory;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    factory = s_->device_factory;
  }
  if (result == nullptr) return wpd::kEPointer;
  if (!factory) return wpd::kEFail;
  return factory(result);
}

std::unique_ptr<DeviceChangeWatcher> FakeEnv::NewDeviceChangeWatcher() {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->watch_fails) return nullptr;
  return std::make_unique<FakeWatcher>(s_);
}

CameraLockStatus FakeEnv::LockCamera(const std::u16string& id, std::unique_ptr<CameraLock>* lock) {
  class FakeCameraLock : public CameraLock {
   public:
    FakeCameraLock(std::shared_ptr<State> s, std::u16string id) : s_(std::move(s)), id_(std::move(id)) {}
    // Destroying the object is the unlock. It holds the State rather than the env, so it may
    // outlive the env.
    ~FakeCameraLock() override {
      std::lock_guard<std::mutex> lock(s_->mu);
      s_->locked_cameras.erase(id_);
    }

   private:
    const std::shared_ptr<State> s_;
    const std::u16string id_;
  };
  std::lock_guard<std::mutex> guard(s_->mu);
  // insert tests and takes the camera in one step: `second` is false when the id was already in
  // the set, and then *lock is left as it was.
  if (!s_->locked_cameras.insert(id).second) return CameraLockStatus::kHeldElsewhere;
  *lock = std::make_unique<FakeCameraLock>(s_, id);
  return CameraLockStatus::kLocked;
}

// The change stays pending until a watcher takes it, so a broadcast made before WaitForChange is
// not lost.
void FakeEnv::BroadcastDeviceChange() {
  std::lock_guard<std::mutex> lock(s_->mu);
  ++s_->pending_changes;
  s_->cv.notify_all();
}

// Lasts for the life of the env, as nothing clears the flag; watchers made later stop at once too.
void FakeEnv::StopDeviceWatch() {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->watch_stopped = true;
  s_->cv.notify_all();
}

void FakeEnv::SetDeviceWatchFails(bool fail) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->watch_fails = fail;
}

int FakeEnv::device_changes_taken() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->changes_taken;
}

bool FakeEnv::WaitForDeviceChangesTaken(int count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(s_->mu);
  return s_->cv.wait_until(lock, DeadlineIn(timeout_ms), [&] { return s_->changes_taken >= count; });
}

void FakeEnv::SetTempPath(const std::string& directory) {
  std::lock_guard<std::mutex> lock(s_->mu);
  std::string dir = directory;
  // The empty test comes first because back() on an empty string is undefined. "/tmp/x" becomes
  // "/tmp/x/", and a path that already ends in "/" is kept.
  if (dir.empty() || dir.back() != '/') dir += '/';
  s_->temp_path = dir;
}

std::string FakeEnv::TempDirectory() {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->temp_path.empty()) {
    bool made = false;
    std::string dir = MakeFakeTempDirectory(&made);
    // The failed result is returned but not stored, so the next call tries again.
    if (!made) return dir;
    s_->temp_path = dir;
    s_->own_temp_dir = true;
  }
  return s_->temp_path;
}

std::string FakeEnv::PicturePath(const std::string& directory, const std::string& file_name) {
  return LinuxPicturePath(directory, file_name);
}

void FakeEnv::SetFileFaults(const FileFaults& faults) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->file_faults = faults;
}

std::unique_ptr<WritableFile> FakeEnv::OpenWritableFile(const std::string& path) {
  FileFaults faults;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    // Recorded before the fault is looked at, so that failed opens are listed as well. The faults
    // are copied under the same lock.
    s_->opened_files.push_back(path);
    faults = s_->file_faults;
  }
  // An injected open failure returns before the real file system is touched.
  if (faults.fail_open) return nullptr;
  std::unique_ptr<WritableFile> file = OpenRealWritableFile(path);
  if (file == nullptr) return nullptr;
  return std::make_unique<FaultyFile>(std::move(file), faults);
}

PictureFileStatus FakeEnv::CreatePictureFile(const std::string& path, PictureFileOpening opening,
                                             std::unique_ptr<WritableFile>* file, std::string* error) {
  // Drops whatever the caller's pointer held, so after a failure it is null and not a file from an
  // earlier call.
  file->reset();
  FileFaults faults;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->opened_files.push_back(path);
    faults = s_->file_faults;
  }
  if (faults.fail_open) {
    if (error != nullptr) *error = faults.error_text;
    return PictureFileStatus::kError;
  }
  std::unique_ptr<WritableFile> real;
  PictureFileStatus status = CreateRealPictureFile(path, opening, &real, error);
  // Only a successful creation is wrapped; otherwise the real status and its error text pass
  // through unchanged.
  if (status == PictureFileStatus::kOk) *file = std::make_unique<FaultyFile>(std::move(real), faults);
  return status;
}

size_t FakeEnv::MaxFileNameBytes() {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->max_file_name_bytes;
}

// Changes only the answer of MaxFileNameBytes; PicturePath and the opening calls here do not
// consult it.
void FakeEnv::SetMaxFileNameBytes(size_t bytes) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->max_file_name_bytes = bytes;
}

void FakeEnv::WriteLogLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->log_lines.push_back(line);
  s_->cv.notify_all();
}

std::vector<std::string> FakeEnv::log_lines() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->log_lines;
}

bool FakeEnv::WaitForLogLine(const std::string& text, int timeout_ms) {
  std::unique_lock<std::mutex> lock(s_->mu);
  // Each wake-up searches all lines recorded so far, so a line logged before the call counts. The
  // match is a case-sensitive substring.
  return s_->cv.wait_until(lock, DeadlineIn(timeout_ms), [&] {
    for (const std::string& line : s_->log_lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::vector<std::string> FakeEnv::opened_files() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->opened_files;
}

void FakeEnv::ShowMessageBox(const std::string& caption, const std::string& text) {
  std::shared_ptr<State> s = s_;  // stays alive while blocked
  std::unique_lock<std::mutex> lock(s->mu);
  // Recorded before any blocking, so a test can wait for the box with WaitForMessageBoxes while
  // its thread is still held.
  s->boxes.push_back({caption, text});
  s->cv.notify_all();
  if (!s->block_boxes) return;
  // The number read here ties the box to the next release: one that blocks at generation 4 returns
  // when a release makes it 5, while a box shown after that release waits for 6.
  const uint64_t generation = s->release_generation;
  ++s->blocked_boxes;
  s->cv.notify_all();
  s->cv.wait(lock, [&] { return !s->block_boxes || s->release_generation != generation; });
  --s->blocked_boxes;
  s->cv.notify_all();
}

std::vector<FakeEnv::MessageBoxRecord> FakeEnv::message_boxes() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->boxes;
}

bool FakeEnv::WaitForMessageBoxes(size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(s_->mu);
  return s_->cv.wait_until(lock, DeadlineIn(timeout_ms), [&] { return s_->boxes.size() >= count; });
}

void FakeEnv::SetBlockMessageBoxes(bool block) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->block_boxes = block;
  s_->cv.notify_all();
}

void FakeEnv::ReleaseMessageBoxes() {
  std::lock_guard<std::mutex> lock(s_->mu);
  ++s_->release_generation;
  s_->cv.notify_all();
}

// A released box lowers the count only when its own thread wakes, so the number may still include
// it just after ReleaseMessageBoxes returns.
int FakeEnv::blocked_message_boxes() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->blocked_boxes;
}

}  // namespace platform
