#include "platform/windows/pipe_server_windows.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/windows/errors_windows.h"
#include "platform/windows/pipe_security_windows.h"
#include "platform/windows/unique_handle.h"

namespace platform {

const wchar_t kInputPipeName[] = L"\\\\.\\pipe\\tether_zelvan-plugin-input";
const wchar_t kOutputPipeName[] = L"\\\\.\\pipe\\tether_zelvan-plugin-output";
// "Local\": the namespace of the user's logon session.
const wchar_t kPipeMutexName[] = L"Local\\tether_zelvan-plugin-link";

namespace {

// Message pipes, up to 255 instances, 2 MiB buffers each way, the system's
// default time-out. Connections from other machines are refused by the
// pipe itself as well as by the security descriptor.
constexpr DWORD kPipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                            PIPE_REJECT_REMOTE_CLIENTS;
constexpr DWORD kMaxInstances = PIPE_UNLIMITED_INSTANCES;
// How long Close() lets the plug-in take what was written before it
// disconnects anyway.
constexpr DWORD kFlushTimeoutMs = 5000;

// The input pipe's completion event as a Waitable.
class HandleWaitable : public Waitable {
 public:
  explicit HandleWaitable(HANDLE h) : h_(h) {}
  NativeHandle handle() const override { return reinterpret_cast<NativeHandle>(h_); }
  bool ConsumeSignal() override { return true; }

 private:
  const HANDLE h_;
};

// FlushFileBuffers on both pipes (input first), on a thread of its own so
// that a plug-in that never reads cannot hold the helper for ever.
struct FlushJob {
  HANDLE input;
  HANDLE output;
  static DWORD WINAPI Run(void* arg) {
    auto* job = static_cast<FlushJob*>(arg);
    ::FlushFileBuffers(job->input);
    ::FlushFileBuffers(job->output);
    return 0;
  }
};

// Used by the pipe thread alone.
class NamedPipeServer : public PipeServer {
 public:
  NamedPipeServer(std::wstring input_name, std::wstring output_name, std::wstring mutex_name)
      : input_name_(std::move(input_name)),
        output_name_(std::move(output_name)),
        mutex_name_(std::move(mutex_name)) {}

  ~NamedPipeServer() override {
    CancelPending();
    ReleaseLock();
  }

  bool Create() override {
    if (input_.valid() || output_.valid()) return false;
    // One helper at a time: the lock is held until both pipes are
    // connected, so two helpers never both listen and split the plug-in's
    // two connections between them.
    UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, mutex_name_.c_str()));
    if (!mutex.valid()) return false;
    const DWORD taken = ::WaitForSingleObject(mutex.get(), 0);
    if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) return false;
    lock_ = std::move(mutex);

    PipeSecurity security;
    if (!security.Init()) {
      ReleaseLock();
      return false;
    }
    UniqueHandle input(::CreateNamedPipeW(input_name_.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                          kPipeMode, kMaxInstances, kMaxPipeMessageBytes,
                                          kMaxPipeMessageBytes, 0, security.attributes()));
    UniqueHandle output(::CreateNamedPipeW(output_name_.c_str(),
                                           PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED, kPipeMode,
                                           kMaxInstances, kMaxPipeMessageBytes,
                                           kMaxPipeMessageBytes, 0, security.attributes()));
    UniqueHandle read_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandle connect_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandle write_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!input.valid() || !output.valid() || !read_event.valid() || !connect_event.valid() ||
        !write_event.valid()) {
      ReleaseLock();
      return false;
    }
    input_ = std::move(input);
    output_ = std::move(output);
    read_event_ = std::move(read_event);
    connect_event_ = std::move(connect_event);
    write_event_ = std::move(write_event);
    input_ready_ = std::make_unique<HandleWaitable>(read_event_.get());
    return true;
  }

  bool WaitForConnection() override {
    if (connected_) return true;
    if (!input_.valid() || !output_.valid()) return false;
    // The input pipe uses the read event for its connect, the output pipe
    // the connect event: one record per pipe, as the reads will.
    HANDLE pipes[2] = {input_.get(), output_.get()};
    HANDLE events[2] = {read_event_.get(), connect_event_.get()};
    OVERLAPPED ov[2] = {};
    bool connected[2] = {false, false};
    bool pending[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
      ov[i].hEvent = events[i];
      if (!StartConnect(pipes[i], &ov[i], &connected[i], &pending[i])) {
        CancelConnects(pipes, ov, pending);
        return false;
      }
    }
    while (!connected[0] || !connected[1]) {
      HANDLE wait[2];
      int map[2];
      DWORD count = 0;
      for (int i = 0; i < 2; ++i) {
        if (!connected[i]) {
          wait[count] = events[i];
          map[count++] = i;
        }
      }
      DWORD rc = ::WaitForMultipleObjects(count, wait, FALSE, INFINITE);
      if (rc >= WAIT_OBJECT_0 + count) continue;  // a failed wait: again
      const int i = map[rc - WAIT_OBJECT_0];
      DWORD unused = 0;
      pending[i] = false;
      if (::GetOverlappedResult(pipes[i], &ov[i], &unused, TRUE)) {
        connected[i] = true;
        continue;
      }
      const DWORD err = ::GetLastError();
      if (err == ERROR_PIPE_CONNECTED) {
        connected[i] = true;
      } else if (err == ERROR_PIPE_LISTENING) {
        if (!StartConnect(pipes[i], &ov[i], &connected[i], &pending[i])) {
          CancelConnects(pipes, ov, pending);
          return false;
        }
      } else {
        CancelConnects(pipes, ov, pending);
        return false;
      }
    }
    connected_ = true;
    ReleaseLock();
    ::ResetEvent(read_event_.get());
    StartRead();
    return true;
  }

  Waitable* input_ready() override { return input_ready_.get(); }

  ReadStatus ReadMessage(char* buffer, size_t capacity, size_t* n) override {
    *n = 0;
    if (!connected_ || broken_) return ReadStatus::kBroken;
    if (!read_pending_) StartRead();
    for (;;) {
      if (!read_pending_) return broken_ ? ReadStatus::kBroken : ReadStatus::kPending;
      DWORD got = 0;
      if (::GetOverlappedResult(input_.get(), &read_ov_, &got, FALSE)) {
        read_pending_ = false;
        if (skipping_) {
          // The last part of a message over the limit: it is gone whole.
          skipping_ = false;
          StartRead();
          return ReadStatus::kSkipped;
        }
        if (got > capacity) {
          StartRead();
          return ReadStatus::kSkipped;
        }
        std::memcpy(buffer, read_buffer_.data(), got);
        *n = got;
        StartRead();
        return ReadStatus::kMessage;
      }
      const DWORD err = ::GetLastError();
      if (err == ERROR_IO_INCOMPLETE) return ReadStatus::kPending;
      read_pending_ = false;
      if (err == ERROR_MORE_DATA) {
        // Longer than the limit: read on to the end of this message and
        // throw it away; the read after that is a new message.
        skipping_ = true;
        StartRead();
        continue;
      }
      broken_ = true;  // gone, or failed for good
      return ReadStatus::kBroken;
    }
  }

  bool IsInputBroken() override {
    if (!connected_) return false;
    if (broken_) return true;
    if (::PeekNamedPipe(input_.get(), nullptr, 0, nullptr, nullptr, nullptr)) return false;
    return ClassifyPipeError(::GetLastError()) == PipeErrorKind::kGone;
  }

  size_t WriteMessage(const char* data, size_t size) override {
    if (!connected_ || size > kMaxPipeMessageBytes) return 0;
    OVERLAPPED ov = {};
    ov.hEvent = write_event_.get();
    ::ResetEvent(write_event_.get());
    DWORD written = 0;
    if (!::WriteFile(output_.get(), data, static_cast<DWORD>(size), &written, &ov)) {
      if (::GetLastError() != ERROR_IO_PENDING) return 0;
      if (!::GetOverlappedResult(output_.get(), &ov, &written, TRUE)) return 0;
    } else if (!::GetOverlappedResult(output_.get(), &ov, &written, FALSE)) {
      return 0;
    }
    return written;
  }

  void Close() override {
    if (connected_) {
      // Waits (bounded) until the plug-in has read what was written.
      FlushJob job{input_.get(), output_.get()};
      UniqueHandle flusher(::CreateThread(nullptr, 0, &FlushJob::Run, &job, 0, nullptr));
      if (flusher.valid() && ::WaitForSingleObject(flusher.get(), kFlushTimeoutMs) != WAIT_OBJECT_0) {
        // The plug-in is not reading: disconnecting ends the flush.
        ::DisconnectNamedPipe(output_.get());
        if (::WaitForSingleObject(flusher.get(), kFlushTimeoutMs) != WAIT_OBJECT_0) {
          // Still inside the system: leave the handles to the process's end.
          input_.release();
          output_.release();
          flusher.release();
          connected_ = false;
          return;
        }
      }
      CancelPending();
      ::DisconnectNamedPipe(input_.get());
      input_.reset();
      ::DisconnectNamedPipe(output_.get());
      output_.reset();
      connected_ = false;
    } else {
      CancelPending();
      input_.reset();
      output_.reset();
    }
    ReleaseLock();
  }

 private:
  // Starts an overlapped connect. False when it failed for good.
  static bool StartConnect(HANDLE pipe, OVERLAPPED* ov, bool* connected, bool* pending) {
    ::ResetEvent(ov->hEvent);
    if (::ConnectNamedPipe(pipe, ov)) {
      *connected = true;
      return true;
    }
    switch (::GetLastError()) {
      case ERROR_PIPE_CONNECTED:
        *connected = true;
        return true;
      case ERROR_IO_PENDING:
        *pending = true;
        return true;
      default:
        return false;
    }
  }

  static void CancelConnects(HANDLE* pipes, OVERLAPPED* ov, bool* pending) {
    for (int i = 0; i < 2; ++i) {
      if (!pending[i]) continue;
      ::CancelIoEx(pipes[i], &ov[i]);
      DWORD unused;
      ::GetOverlappedResult(pipes[i], &ov[i], &unused, TRUE);
    }
  }

  // Starts the next overlapped read into the receive buffer. Completion,
  // at once or later, signals the read event.
  void StartRead() {
    if (read_pending_ || broken_) return;
    if (read_buffer_.empty()) read_buffer_.resize(kMaxPipeMessageBytes);
    read_ov_ = OVERLAPPED{};
    read_ov_.hEvent = read_event_.get();
    ::ResetEvent(read_event_.get());
    DWORD got = 0;
    if (::ReadFile(input_.get(), read_buffer_.data(), static_cast<DWORD>(read_buffer_.size()), &got,
                   &read_ov_)) {
      read_pending_ = true;  // done already; its result is fetched as usual
      return;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_IO_PENDING || err == ERROR_MORE_DATA) {
      read_pending_ = true;
      return;
    }
    // Failed at once: leave the event set so that the loop looks and finds
    // the pipe broken.
    broken_ = true;
    ::SetEvent(read_event_.get());
  }

  void CancelPending() {
    if (!read_pending_) return;
    ::CancelIoEx(input_.get(), &read_ov_);
    DWORD unused;
    ::GetOverlappedResult(input_.get(), &read_ov_, &unused, TRUE);
    read_pending_ = false;
  }

  void ReleaseLock() {
    if (!lock_.valid()) return;
    ::ReleaseMutex(lock_.get());
    lock_.reset();
  }

  const std::wstring input_name_;
  const std::wstring output_name_;
  const std::wstring mutex_name_;
  UniqueHandle lock_;
  UniqueHandle input_;
  UniqueHandle output_;
  UniqueHandle read_event_;
  UniqueHandle connect_event_;
  UniqueHandle write_event_;
  std::unique_ptr<HandleWaitable> input_ready_;
  bool connected_ = false;
  bool broken_ = false;
  bool read_pending_ = false;
  bool skipping_ = false;
  OVERLAPPED read_ov_ = {};
  std::vector<char> read_buffer_;
};

}  // namespace

std::unique_ptr<PipeServer> NewNamedPipeServer(const std::wstring& input_name,
                                               const std::wstring& output_name,
                                               const std::wstring& mutex_name) {
  return std::make_unique<NamedPipeServer>(input_name.empty() ? kInputPipeName : input_name,
                                           output_name.empty() ? kOutputPipeName : output_name,
                                           mutex_name.empty() ? kPipeMutexName : mutex_name);
}

}  // namespace platform
