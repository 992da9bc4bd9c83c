// The plug-in's end of the two named message pipes on Windows.
#include <windows.h>

#include <chrono>
#include <thread>

#include "platform/byte_order.h"
#include "tools/plugin_client/plugin_connection.h"

namespace plugin_client {

namespace {

using Clock = std::chrono::steady_clock;

// Cut off at 0: as a DWORD wait, -1 would mean INFINITE.
int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::string Win32Text(const std::string& what, DWORD err) {
  return what + ": Win32 error " + std::to_string(err);
}

std::wstring Widen(const std::string& s) {
  std::wstring w;
  // Goes through unsigned char so that byte 0xE9 becomes 0x00E9 and is not sign-extended. Each
  // byte gives one character; UTF-8 is not decoded.
  for (unsigned char c : s) w.push_back(static_cast<wchar_t>(c));
  return w;
}

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// One open attempt, for writing or reading. The output pipe is switched to
// message reading. INVALID_HANDLE_VALUE with the error in *err.
HANDLE OpenOnce(const std::wstring& name, bool for_writing, DWORD* err) {
  // The bar binds tighter than ?:, so FILE_WRITE_ATTRIBUTES goes with reading only;
  // SetNamedPipeHandleState below needs it on a handle without GENERIC_WRITE. FILE_FLAG_OVERLAPPED
  // lets later reads and writes be waited for with a limit and cancelled.
  HANDLE h = ::CreateFileW(name.c_str(), for_writing ? GENERIC_WRITE : GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                           0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *err = ::GetLastError();
    return h;
  }
  // A client handle starts in byte mode, which would run messages together; in message mode one
  // read stops at the end of a message.
  if (!for_writing) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) {
      *err = ::GetLastError();
      ::CloseHandle(h);
      return INVALID_HANDLE_VALUE;
    }
  }
  return h;
}

// Writes one message, waiting at most a minute: a helper that does not
// read for that long has stopped.
bool WriteMessage(HANDLE h, const char* data, size_t size, std::string* error) {
  if (h == INVALID_HANDLE_VALUE) {
    *error = "the input connection is closed";
    return false;
  }
  OVERLAPPED ov = {};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) {
    *error = Win32Text("CreateEvent failed", ::GetLastError());
    return false;
  }
  DWORD written = 0;
  bool ok = ::WriteFile(h, data, static_cast<DWORD>(size), &written, &ov) != FALSE;
  if (!ok && ::GetLastError() == ERROR_IO_PENDING) {
    // After a minute the write is cancelled, but ov and data must stay valid until the system has
    // let go of them. GetOverlappedResult with TRUE waits for that, and a write that finished just
    // before the cancel still counts as done.
    if (::WaitForSingleObject(ov.hEvent, 60000) != WAIT_OBJECT_0) {
      ::CancelIoEx(h, &ov);
    }
    ok = ::GetOverlappedResult(h, &ov, &written, TRUE) != FALSE;
  } else if (ok) {
    ok = ::GetOverlappedResult(h, &ov, &written, TRUE) != FALSE;
  }
  // Read before CloseHandle, which could replace it.
  const DWORD err = ::GetLastError();
  ::CloseHandle(ov.hEvent);
  if (!ok || written != size) {
    *error = Win32Text("write to the helper failed", err);
    return false;
  }
  return true;
}

uint32_t GetLe32(const std::string& s, size_t at) {
  return platform::GetLe32(reinterpret_cast<const uint8_t*>(s.data()) + at);
}

}  // namespace

// The pipe namespace is fixed, so there is nothing to look up and error is left alone.
bool ResolveRuntimeDirectory(std::string* dir, std::string* error) {
  *dir = "\\\\.\\pipe";
  return true;
}

std::unique_ptr<PluginConnection> PluginConnection::Connect(const std::string& runtime_dir,
                                                            int timeout_ms,
                                                            const std::function<bool()>& keep_trying,
                                                            std::string* error) {
  const std::wstring input_name = Widen(runtime_dir + "\\" + kInputSocketName);
  const std::wstring output_name = Widen(runtime_dir + "\\" + kOutputSocketName);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE output = INVALID_HANDLE_VALUE;
  DWORD last_error = 0;
  // A pipe already opened is kept between rounds. Any open error is retried, and last_error holds
  // the latest one for the final message. One round runs even with a time-out of 0.
  for (;;) {
    if (input == INVALID_HANDLE_VALUE) input = OpenOnce(input_name, true, &last_error);
    if (output == INVALID_HANDLE_VALUE) output = OpenOnce(output_name, false, &last_error);
    if (input != INVALID_HANDLE_VALUE && output != INVALID_HANDLE_VALUE) {
      return std::unique_ptr<PluginConnection>(new PluginConnection(
          reinterpret_cast<intptr_t>(input), reinterpret_cast<intptr_t>(output)));
    }
    bool give_up = MillisecondsLeft(deadline) == 0;
    if (!give_up && keep_trying && !keep_trying()) give_up = true;
    if (give_up) {
      *error = Win32Text("cannot connect to the helper's pipes in " + runtime_dir, last_error);
      if (input != INVALID_HANDLE_VALUE) ::CloseHandle(input);
      if (output != INVALID_HANDLE_VALUE) ::CloseHandle(output);
      return nullptr;
    }
    // The helper has not created the pipes yet: try again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

PluginConnection::~PluginConnection() {
  CloseInput();
  CloseOutput();
}

// The pipe keeps message boundaries itself, so no length prefix is written.
bool PluginConnection::SendFrame(const std::string& payload, std::string* error) {
  return WriteMessage(AsHandle(input_fd_), payload.data(), payload.size(), error);
}

// Cuts a stream of length-prefixed frames into pipe messages. Take 7 bytes whose prefix says 2:
// bytes 4 and 5 go out as one message, at becomes 6, and the last byte goes out alone. Empty input
// sends nothing and succeeds.
bool PluginConnection::SendRawBytes(const std::string& bytes, std::string* error) {
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at >= 4) {
      const uint32_t n = GetLe32(bytes, at);
      if (bytes.size() - at - 4 >= n) {
        if (!WriteMessage(AsHandle(input_fd_), bytes.data() + at + 4, n, error)) return false;
        at += 4 + static_cast<size_t>(n);
        continue;
      }
    }
    // What is left is not a whole frame; it goes out as one message, any length bytes included.
    return WriteMessage(AsHandle(input_fd_), bytes.data() + at, bytes.size() - at, error);
  }
  return true;
}

// Puts one pipe message together from reads of up to 65536 bytes. A message of 150000 bytes takes
// three: 65536, 65536 and 18928, the first two ending in ERROR_MORE_DATA.
ReceiveStatus PluginConnection::ReceiveFrame(int timeout_ms, std::string* payload,
                                             std::string* error) {
  HANDLE h = AsHandle(output_fd_);
  if (h == INVALID_HANDLE_VALUE) {
    *error = "the output connection is closed";
    return ReceiveStatus::kError;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  std::string message;
  OVERLAPPED ov = {};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) {
    *error = Win32Text("CreateEvent failed", ::GetLastError());
    return ReceiveStatus::kError;
  }
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    ::ResetEvent(ov.hEvent);
    BOOL ok = ::ReadFile(h, buf, sizeof buf, &got, &ov);
    DWORD err = ok ? 0 : ::GetLastError();
    // All three results go on to GetOverlappedResult, which gives the byte count and the final
    // error.
    if (ok || err == ERROR_IO_PENDING || err == ERROR_MORE_DATA) {
      if (err == ERROR_IO_PENDING && message.empty()) {
        // Only the first part of a message is waited for with the time-out;
        // the rest of a message is already in the pipe.
        const DWORD wait = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(MillisecondsLeft(deadline));
        if (::WaitForSingleObject(ov.hEvent, wait) != WAIT_OBJECT_0) {
          // A read cancelled before anything arrived takes nothing; one that
          // completed meanwhile is kept.
          ::CancelIoEx(h, &ov);
        }
      }
      // TRUE waits until the read has ended, cancelled or not; buf and ov are on this stack, and
      // the system may write to them until then.
      ok = ::GetOverlappedResult(h, &ov, &got, TRUE);
      err = ok ? 0 : ::GetLastError();
    }
    if (ok || err == ERROR_MORE_DATA) message.append(buf, got);
    // A zero-length message also ends here and gives an empty payload.
    if (ok) break;
    if (err == ERROR_MORE_DATA) continue;
    ::CloseHandle(ov.hEvent);
    // With nothing gathered yet, an aborted read is the one cancelled above when the time ran out.
    if (err == ERROR_OPERATION_ABORTED && message.empty()) return ReceiveStatus::kTimeout;
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) {
      if (!message.empty()) {
        *error = "the helper closed the pipe inside a message";
        return ReceiveStatus::kError;
      }
      return ReceiveStatus::kClosed;
    }
    *error = Win32Text("read from the helper failed", err);
    return ReceiveStatus::kError;
  }
  ::CloseHandle(ov.hEvent);
  // The whole message has been taken out of the pipe by now, so the next call starts at the
  // message after it.
  if (message.size() > kMaxMessageBytes) {
    *error = "the helper sent a message of " + std::to_string(message.size()) + " bytes";
    return ReceiveStatus::kError;
  }
  *payload = std::move(message);
  return ReceiveStatus::kMessage;
}

void PluginConnection::CloseInput() {
  // kClosed makes a second call, such as the one from the destructor, do nothing.
  if (input_fd_ != kClosed) {
    ::CloseHandle(AsHandle(input_fd_));
    input_fd_ = kClosed;
  }
}

void PluginConnection::CloseOutput() {
  if (output_fd_ != kClosed) {
    ::CloseHandle(AsHandle(output_fd_));
    output_fd_ = kClosed;
  }
}

}  // namespace plugin_client
