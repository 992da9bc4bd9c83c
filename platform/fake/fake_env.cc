#include "platform/fake/fake_env.h"

#include "platform/byte_order.h"
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include "platform/linux/errors.h"
#include "platform/linux/files_linux.h"
#include "platform/linux/framed_socket.h"
#include "platform/linux/pipe_server_linux.h"
#include "platform/linux/unique_fd.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point DeadlineIn(int timeout_ms) {
  return Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
}

// Reads exactly `size` bytes from `fd` before `deadline`. False on time-out,
// end of file or error.
bool ReadExact(int fd, char* buf, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    pollfd p = {fd, POLLIN, 0};
    int rc = RetryOnEintr([&] { return ::poll(&p, 1, static_cast<int>(left) + 1); });
    if (rc < 0) return false;
    if (rc == 0) continue;  // the deadline check above ends the loop
    ssize_t n = RetryOnEintr([&] { return ::recv(fd, buf, size, MSG_DONTWAIT); });
    if (n < 0 && IsWouldBlock(errno)) continue;
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = RetryOnEintr([&] { return ::send(fd, data, size, MSG_NOSIGNAL); });
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Socket buffers as large as a pipe message, so that a test can send a
// whole message before the helper reads it.
void EnlargeBuffers(int fd) {
  int size = 4 * 1024 * 1024;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

// Blocks the calling thread for good, on objects that are never destroyed.
[[noreturn]] void BlockForever() {
  static std::mutex* mu = new std::mutex;
  static std::condition_variable* cv = new std::condition_variable;
  std::unique_lock<std::mutex> lock(*mu);
  for (;;) cv->wait(lock);
}

}  // namespace

// ---------------------------------------------------------------------------
// FakePluginEnd

FakePluginEnd::FakePluginEnd(int input_fd, int output_fd) : input_fd_(input_fd), output_fd_(output_fd) {}

FakePluginEnd::~FakePluginEnd() {
  CloseInput();
  CloseOutput();
}

bool FakePluginEnd::Send(const std::string& payload) {
  std::string frame;
  frame.reserve(4 + payload.size());
  const uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  frame += payload;
  return SendRaw(frame);
}

bool FakePluginEnd::SendRaw(const std::string& bytes) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd = input_fd_;
  }
  return fd >= 0 && WriteAll(fd, bytes.data(), bytes.size());
}

bool FakePluginEnd::Receive(std::string* payload, int timeout_ms) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd = output_fd_;
  }
  if (fd < 0) return false;
  const auto deadline = DeadlineIn(timeout_ms);
  unsigned char header[4];
  if (!ReadExact(fd, reinterpret_cast<char*>(header), 4, deadline)) return false;
  const uint32_t n = GetLe32(header);
  if (n > kMaxPipeMessageBytes) return false;
  payload->assign(n, '\0');
  return n == 0 || ReadExact(fd, &(*payload)[0], n, deadline);
}

bool FakePluginEnd::WaitForOutputClosed(int timeout_ms) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd = output_fd_;
  }
  if (fd < 0) return false;
  const auto deadline = DeadlineIn(timeout_ms);
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    pollfd p = {fd, POLLIN, 0};
    if (RetryOnEintr([&] { return ::poll(&p, 1, static_cast<int>(left) + 1); }) < 0) return false;
    ssize_t n = RetryOnEintr([&] { return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT); });
    if (n == 0) return true;
    if (n < 0 && !IsWouldBlock(errno)) return true;  // reset: gone as well
  }
}

void FakePluginEnd::CloseInput() {
  std::lock_guard<std::mutex> lock(mu_);
  if (input_fd_ >= 0) ::close(input_fd_);
  input_fd_ = -1;
}

void FakePluginEnd::CloseOutput() {
  std::lock_guard<std::mutex> lock(mu_);
  if (output_fd_ >= 0) ::close(output_fd_);
  output_fd_ = -1;
}

// ---------------------------------------------------------------------------
// Shared state

struct FakeEnv::PipeSlot {
  UniqueFd server_input;   // the helper's ends
  UniqueFd server_output;
  int plugin_input = -1;   // the plug-in's ends until handed to the test
  int plugin_output = -1;
  bool connected = false;
  bool failed = false;
  ~PipeSlot() {
    if (plugin_input >= 0) ::close(plugin_input);
    if (plugin_output >= 0) ::close(plugin_output);
  }
};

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
  bool fail_next_connection = false;
  int flush_timeout_ms = kPipeFlushTimeoutMs;
  std::deque<std::shared_ptr<PipeSlot>> unconnected;
  int pipes_created = 0;
  int pipes_closed = 0;

  DeviceManagerFactory manager_factory;
  DeviceFactory device_factory;
  int pending_changes = 0;
  int changes_taken = 0;
  bool watch_stopped = false;
  bool watch_fails = false;

  std::string temp_path;
  bool own_temp_dir = false;
  FileFaults file_faults;
  std::vector<std::string> opened_files;

  std::vector<MessageBoxRecord> boxes;
  bool block_boxes = false;
  uint64_t release_generation = 0;
  int blocked_boxes = 0;
};

// ---------------------------------------------------------------------------
// Pipe server over socket pairs. Used by the pipe thread alone.

class FakeEnv::FakePipeServer : public FramedPipeServer {
 public:
  explicit FakePipeServer(std::shared_ptr<State> s) : s_(std::move(s)) {}

  ~FakePipeServer() override {
    if (connection_ != nullptr) connection_->Close(0);
    if (slot_ != nullptr) {
      std::lock_guard<std::mutex> lock(s_->mu);
      for (auto it = s_->unconnected.begin(); it != s_->unconnected.end(); ++it) {
        if (*it == slot_) {
          s_->unconnected.erase(it);
          break;
        }
      }
    }
  }

  bool Create() override {
    IgnoreSigpipe();
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->pipe_create_fails || slot_ != nullptr) return false;
    int in[2], out[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return false;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    for (int fd : {in[0], in[1], out[0], out[1]}) EnlargeBuffers(fd);
    auto slot = std::make_shared<PipeSlot>();
    slot->server_input.reset(in[0]);
    slot->plugin_input = in[1];
    slot->server_output.reset(out[0]);
    slot->plugin_output = out[1];
    if (s_->fail_next_connection) {
      slot->failed = true;
      s_->fail_next_connection = false;
    } else {
      s_->unconnected.push_back(slot);
    }
    slot_ = slot;
    ++s_->pipes_created;
    s_->cv.notify_all();
    return true;
  }

  bool WaitForConnection() override {
    if (connection_ != nullptr) return true;
    if (slot_ == nullptr) return false;
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cv.wait(lock, [this] { return slot_->connected || slot_->failed; });
    if (slot_->failed) return false;
    connection_ = std::make_unique<FramedConnection>(std::move(slot_->server_input),
                                                     std::move(slot_->server_output));
    return true;
  }

  void Close() override {
    int flush_ms;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      flush_ms = s_->flush_timeout_ms;
    }
    if (connection_ != nullptr) connection_->Close(flush_ms);
    std::lock_guard<std::mutex> lock(s_->mu);
    ++s_->pipes_closed;
    s_->cv.notify_all();
  }

 private:
  const std::shared_ptr<State> s_;
  std::shared_ptr<PipeSlot> slot_;
};

// ---------------------------------------------------------------------------
// Device-change watcher. Used by one thread.

class FakeEnv::FakeWatcher : public DeviceChangeWatcher {
 public:
  explicit FakeWatcher(std::shared_ptr<State> s) : s_(std::move(s)) {}
  bool WaitForChange() override {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cv.wait(lock, [this] { return s_->watch_stopped || s_->pending_changes > 0; });
    if (s_->watch_stopped) return false;
    --s_->pending_changes;
    ++s_->changes_taken;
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
    ++writes_;
    if (faults_.fail_write_number > 0 &&
        (writes_ == faults_.fail_write_number ||
         (faults_.fail_all_writes_from_that_number && writes_ > faults_.fail_write_number))) {
      return false;
    }
    return file_->Write(data, size);
  }
  bool Seek(Origin origin, uint64_t offset) override {
    if (faults_.fail_seek) return false;
    return file_->Seek(origin, offset);
  }
  bool Close() override {
    bool ok = file_->Close();
    return ok && !faults_.fail_close;
  }

 private:
  std::unique_ptr<WritableFile> file_;
  const FileFaults faults_;
  int writes_ = 0;
};

// ---------------------------------------------------------------------------
// FakeEnv

FakeEnv::FakeEnv() : s_(std::make_shared<State>()) {}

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
    ++s_->threads_started;
  }
  try {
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

void FakeEnv::SleepForMilliseconds(uint32_t ms) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->now_ms += ms;
  s_->slept_ms += ms;
  ++s_->sleep_calls;
  s_->cv.notify_all();
}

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

bool FakeEnv::WaitForSleepCalls(int count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(s_->mu);
  return s_->cv.wait_until(lock, DeadlineIn(timeout_ms), [&] { return s_->sleep_calls >= count; });
}

void FakeEnv::EnterMultithreadedApartment() {}
void FakeEnv::LeaveApartment() {}

uint32_t FakeEnv::StartPeriodicTimer(uint32_t period_ms, void (*callback)()) {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->timer_start_fails || callback == nullptr) return 0;
  const uint32_t id = s_->next_timer_id++;
  s_->timers[id] = State::Timer{period_ms, callback};
  ++s_->timers_started;
  s_->cv.notify_all();
  return id;
}

void FakeEnv::KillPeriodicTimer(uint32_t timer_id) {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->timers.erase(timer_id) > 0) ++s_->timers_killed;
  s_->cv.notify_all();
}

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
    if (!s_->exited) {
      s_->exited = true;
      s_->exit_status = status;
    }
    s_->cv.notify_all();
  }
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
  s_->unconnected.pop_front();
  auto end = std::make_shared<FakePluginEnd>(slot->plugin_input, slot->plugin_output);
  slot->plugin_input = -1;
  slot->plugin_output = -1;
  slot->connected = true;
  s_->cv.notify_all();
  return end;
}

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
    factory = s_->manager_factory;
  }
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

void FakeEnv::BroadcastDeviceChange() {
  std::lock_guard<std::mutex> lock(s_->mu);
  ++s_->pending_changes;
  s_->cv.notify_all();
}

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
  if (dir.empty() || dir.back() != '/') dir += '/';
  s_->temp_path = dir;
}

std::string FakeEnv::TempDirectory() {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->temp_path.empty()) {
    std::string pattern = LinuxTempPath() + "tz-fake-env-XXXXXX";
    if (::mkdtemp(&pattern[0]) != nullptr) {
      s_->temp_path = pattern + "/";
      s_->own_temp_dir = true;
    } else {
      return LinuxTempPath();
    }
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
    s_->opened_files.push_back(path);
    faults = s_->file_faults;
  }
  if (faults.fail_open) return nullptr;
  std::unique_ptr<WritableFile> file = OpenLinuxWritableFile(path);
  if (file == nullptr) return nullptr;
  return std::make_unique<FaultyFile>(std::move(file), faults);
}

std::vector<std::string> FakeEnv::opened_files() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->opened_files;
}

void FakeEnv::ShowMessageBox(const std::string& caption, const std::string& text) {
  std::shared_ptr<State> s = s_;  // stays alive while blocked
  std::unique_lock<std::mutex> lock(s->mu);
  s->boxes.push_back({caption, text});
  s->cv.notify_all();
  if (!s->block_boxes) return;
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

int FakeEnv::blocked_message_boxes() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->blocked_boxes;
}

}  // namespace platform
