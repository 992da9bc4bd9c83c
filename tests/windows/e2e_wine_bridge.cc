// tz_e2e_bridge: the Windows end of the camera scenarios that a Linux test
// drives against tether_zelvan.exe under Wine (tests/wine/e2e_harness_os.h).
// Wine's named pipes live inside the Wine server, where a Linux process
// cannot open them, and Wine has no Unix-domain sockets; so this program,
// started under Wine by the Linux test, does for it what needs Windows:
//
//   - starts the helper with the test's temporary directory (TMP, TEMP),
//     its local application data directory (LOCALAPPDATA, where the
//     helper keeps its diagnostic log) and the portable-device stand-in's
//     device list
//     (TZ_WPD_STAND_IN_DEVICES), in a job object that ends the helper when
//     this program ends, however it ends;
//   - connects to the helper's two named pipes, waits for its hidden host
//     window (the receiver of device-change broadcasts), and relays the
//     pipes over two TCP connections to the test on 127.0.0.1, one pipe
//     message to one frame (a 4-byte little-endian length and the bytes)
//     and back; the test closing its request connection closes the input
//     pipe (the plug-in going away);
//   - on a third connection, the control connection, sends the device-change
//     broadcast (WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, to every top-level
//     window) for each 'B' it reads and answers 'b' once it was delivered;
//     the test closing it ends the helper;
//   - finds each message box the helper opens, writes "caption: text" as one
//     line on standard output (the test's process log, as the Linux helper
//     writes its box lines) and closes it with OK.
//
//   tz_e2e_bridge --port PORT --helper EXE --tmp DIR --local-app-data DIR --devices FILE
//
// Each TCP connection starts with one byte naming it: 'C' control, 'I'
// requests, 'O' responses and events. Exit status: the helper's, or 3 when
// it could not be started or reached.
//
//   tz_e2e_bridge --probe-link
//
// says whether the helper's pipe names are free (no helper holds them):
// exit status 0 when neither pipe exists, 1 when one does.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <dbt.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "tests/windows/pipe_exists.h"

namespace {

constexpr wchar_t kInputPipe[] = L"\\\\.\\pipe\\tether_zelvan-plugin-input";
constexpr wchar_t kOutputPipe[] = L"\\\\.\\pipe\\tether_zelvan-plugin-output";
constexpr DWORD kMaxMessageBytes = 2097152;
constexpr int kExitFailed = 3;

std::wstring Widen(const std::string& s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n > 0 ? n : 0, L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
  return w;
}

std::string Narrow(const std::wstring& w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n : 0, '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
  return s;
}

// One whole line on standard output (the test's log), written at once.
void WriteLine(const std::string& line) {
  std::string out = line + "\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
}

void Fail(const std::string& what) { WriteLine("tz_e2e_bridge: " + what); }

// Every thread of this program has ended before it exits: under Wine a
// process that ends while a thread of it still waits in the system may be
// killed instead (its Linux parent then sees a signal, not the helper's
// exit status). Threads that wait on a socket therefore look at `g_stop`
// every 100 ms.
std::atomic<bool> g_stop{false};

// Waits until `s` has something to read (or its end), or g_stop is set.
bool WaitReadable(SOCKET s) {
  while (!g_stop.load()) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv = {0, 100000};
    int r = ::select(0, &set, nullptr, nullptr, &tv);
    if (r > 0) return true;
    if (r < 0) return false;
  }
  return false;
}

bool SendAll(SOCKET s, const char* data, size_t size) {
  while (size > 0) {
    int n = ::send(s, data, static_cast<int>(size > (1 << 20) ? (1 << 20) : size), 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool RecvAll(SOCKET s, char* data, size_t size) {
  while (size > 0) {
    if (!WaitReadable(s)) return false;
    int n = ::recv(s, data, static_cast<int>(size > (1 << 20) ? (1 << 20) : size), 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A TCP connection to the test on 127.0.0.1:port, named by `tag`.
SOCKET ConnectToTest(int port, char tag) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !SendAll(s, &tag, 1)) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// The environment block of this process with `set` put on top (names
// compared without case, as Windows does).
std::vector<wchar_t> EnvironmentWith(const std::vector<std::pair<std::wstring, std::wstring>>& set) {
  std::vector<wchar_t> block;
  wchar_t* env = ::GetEnvironmentStringsW();
  for (const wchar_t* p = env; p != nullptr && *p != L'\0'; p += std::wcslen(p) + 1) {
    std::wstring entry(p);
    bool replaced = false;
    for (const auto& kv : set) {
      if (entry.size() > kv.first.size() && entry[kv.first.size()] == L'=' &&
          ::_wcsnicmp(entry.c_str(), kv.first.c_str(), kv.first.size()) == 0) {
        replaced = true;
      }
    }
    if (!replaced) block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
  }
  if (env != nullptr) ::FreeEnvironmentStringsW(env);
  for (const auto& kv : set) {
    std::wstring entry = kv.first + L"=" + kv.second;
    block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
  }
  block.push_back(L'\0');
  return block;
}

// The text of a message box: its static controls' texts (the icon has
// none), joined.
std::wstring BoxText(HWND box) {
  std::wstring text;
  ::EnumChildWindows(
      box,
      [](HWND child, LPARAM param) -> BOOL {
        wchar_t cls[32];
        if (::GetClassNameW(child, cls, 32) == 0 || ::_wcsicmp(cls, L"Static") != 0) return TRUE;
        wchar_t buf[1024];
        int n = ::GetWindowTextW(child, buf, 1024);
        auto* out = reinterpret_cast<std::wstring*>(param);
        if (n > 0) {
          if (!out->empty()) out->push_back(L' ');
          out->append(buf, n);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&text));
  return text;
}

// Closes every message box of process `pid` as it appears, logging each
// once, until g_stop is set.
void CloseBoxes(DWORD pid) {
  std::vector<HWND> closed;
  while (!g_stop.load()) {
    for (HWND w = ::FindWindowExW(nullptr, nullptr, L"#32770", nullptr); w != nullptr;
         w = ::FindWindowExW(nullptr, w, L"#32770", nullptr)) {
      DWORD owner = 0;
      ::GetWindowThreadProcessId(w, &owner);
      // A box is read once it is shown: until then its caption and text
      // may not be set yet.
      if (owner != pid || !::IsWindowVisible(w)) continue;
      bool seen = false;
      for (HWND c : closed) seen = seen || c == w;
      if (!seen) {
        wchar_t caption[512];
        int n = ::GetWindowTextW(w, caption, 512);
        const std::wstring text = BoxText(w);
        if (n <= 0 || text.empty()) continue;
        WriteLine(Narrow(std::wstring(caption, n)) + ": " + Narrow(text));
        closed.push_back(w);
      }
      // Posted again while it stays open: a box still being set up may
      // miss the first one.
      ::PostMessageW(w, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
    // Forget boxes that are gone, so a later box with a reused handle counts.
    std::vector<HWND> open;
    for (HWND c : closed) {
      if (::IsWindow(c)) open.push_back(c);
    }
    closed.swap(open);
    ::Sleep(20);
  }
}

// True when process `pid` has created the helper's hidden host window.
bool HasHostWindow(DWORD pid) {
  for (HWND w = ::FindWindowExW(nullptr, nullptr, L"tether_zelvan.MainForm", nullptr); w != nullptr;
       w = ::FindWindowExW(nullptr, w, L"tether_zelvan.MainForm", nullptr)) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(w, &owner);
    if (owner == pid) return true;
  }
  return false;
}

HANDLE OpenPipe(const wchar_t* name, bool for_writing) {
  HANDLE h = ::CreateFileW(name, for_writing ? GENERIC_WRITE : GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE && !for_writing) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) {
      ::CloseHandle(h);
      return INVALID_HANDLE_VALUE;
    }
  }
  return h;
}

// Requests: frames from the test, each written as one pipe message. The
// test closing its connection closes the input pipe.
void RelayRequests(SOCKET from, HANDLE to) {
  std::vector<char> message;
  for (;;) {
    unsigned char head[4];
    if (!RecvAll(from, reinterpret_cast<char*>(head), 4)) break;
    uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<uint32_t>(head[3]) << 24);
    message.resize(n);
    if (n > 0 && !RecvAll(from, message.data(), n)) break;
    DWORD written = 0;
    if (!::WriteFile(to, message.data(), n, &written, nullptr)) break;
  }
  ::CloseHandle(to);
}

// Responses and events: each pipe message sent to the test as one frame,
// until the helper closes its end.
void RelayResponses(HANDLE from, SOCKET to) {
  std::vector<char> buf(kMaxMessageBytes + 4);
  std::vector<char> message;
  for (;;) {
    message.clear();
    DWORD got = 0;
    BOOL ok;
    while (!(ok = ::ReadFile(from, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) &&
           ::GetLastError() == ERROR_MORE_DATA) {
      message.insert(message.end(), buf.data(), buf.data() + got);
    }
    if (!ok) break;
    message.insert(message.end(), buf.data(), buf.data() + got);
    const uint32_t n = static_cast<uint32_t>(message.size());
    const char head[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 24)};
    if (!SendAll(to, head, 4) || !SendAll(to, message.data(), message.size())) break;
  }
  ::CloseHandle(from);
  ::shutdown(to, SD_SEND);
}

// The control connection: 'B' sends the device-change broadcast and is
// answered 'b'. The test closing it ends the helper.
void Control(SOCKET s, HANDLE helper) {
  char c;
  while (RecvAll(s, &c, 1)) {
    if (c != 'B') continue;
    DWORD_PTR result;
    // Windows of threads that do not pump hold a broadcast for the
    // per-window time-out; keep it short.
    ::SendMessageTimeoutW(HWND_BROADCAST, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0, SMTO_ABORTIFHUNG, 2000,
                          &result);
    if (!SendAll(s, "b", 1)) break;
  }
  if (!g_stop.load()) ::TerminateProcess(helper, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--probe-link") == 0) {
    return e2e::PipeExists(Narrow(kInputPipe)) || e2e::PipeExists(Narrow(kOutputPipe)) ? 1 : 0;
  }
  int port = 0;
  std::string helper_path, tmp, local_app_data, devices;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port") port = std::atoi(argv[i + 1]);
    else if (flag == "--helper") helper_path = argv[i + 1];
    else if (flag == "--tmp") tmp = argv[i + 1];
    else if (flag == "--local-app-data") local_app_data = argv[i + 1];
    else if (flag == "--devices") devices = argv[i + 1];
  }
  if (port <= 0 || helper_path.empty() || tmp.empty() || local_app_data.empty() || devices.empty()) {
    Fail("usage: tz_e2e_bridge --port PORT --helper EXE --tmp DIR --local-app-data DIR --devices FILE");
    return 2;
  }
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);

  // The helper, in a job that ends it with this program.
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job != nullptr) ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  std::vector<wchar_t> env = EnvironmentWith({{L"TMP", Widen(tmp)},
                                              {L"TEMP", Widen(tmp)},
                                              {L"LOCALAPPDATA", Widen(local_app_data)},
                                              {L"TZ_WPD_STAND_IN_DEVICES", Widen(devices)}});
  std::wstring command = L"\"" + Widen(helper_path) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, env.data(), nullptr, &si, &pi)) {
    Fail("cannot start " + helper_path + ": Win32 error " + std::to_string(::GetLastError()));
    return kExitFailed;
  }
  if (job != nullptr) ::AssignProcessToJobObject(job, pi.hProcess);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  const HANDLE helper = pi.hProcess;

  std::vector<std::thread> threads;
  // Ends the helper when asked to, then every thread; returns `code`.
  auto finish = [&threads, helper](int code, bool end_helper) {
    if (end_helper) ::TerminateProcess(helper, static_cast<UINT>(code));
    g_stop = true;
    for (std::thread& t : threads) t.join();
    return code;
  };
  threads.emplace_back(CloseBoxes, pi.dwProcessId);

  SOCKET control = ConnectToTest(port, 'C');
  if (control == INVALID_SOCKET) {
    Fail("cannot reach the test on port " + std::to_string(port));
    return finish(kExitFailed, true);
  }
  threads.emplace_back(Control, control, helper);

  // The pipes exist once the helper has created them; retry until then.
  HANDLE input = INVALID_HANDLE_VALUE, output = INVALID_HANDLE_VALUE;
  const ULONGLONG deadline = ::GetTickCount64() + 120000;
  while (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE) {
    if (input == INVALID_HANDLE_VALUE) input = OpenPipe(kInputPipe, true);
    if (output == INVALID_HANDLE_VALUE) output = OpenPipe(kOutputPipe, false);
    if (input != INVALID_HANDLE_VALUE && output != INVALID_HANDLE_VALUE) break;
    if (::WaitForSingleObject(helper, 10) == WAIT_OBJECT_0 || ::GetTickCount64() > deadline) {
      Fail("cannot connect to the helper's pipes: Win32 error " + std::to_string(::GetLastError()));
      return finish(kExitFailed, true);
    }
  }
  // The helper creates its host window after its link: a device-change
  // broadcast sent before then reaches no one. The test counts the helper
  // as started once the window is there.
  while (!HasHostWindow(pi.dwProcessId)) {
    if (::WaitForSingleObject(helper, 10) == WAIT_OBJECT_0 || ::GetTickCount64() > deadline) {
      Fail("the helper shows no host window");
      break;
    }
  }
  SOCKET requests = ConnectToTest(port, 'I');
  SOCKET responses = ConnectToTest(port, 'O');
  if (requests == INVALID_SOCKET || responses == INVALID_SOCKET) {
    Fail("cannot reach the test on port " + std::to_string(port));
    return finish(kExitFailed, true);
  }
  threads.emplace_back(RelayRequests, requests, input);
  // Ends once the helper has closed its end (everything it wrote before it
  // ended has reached the test).
  threads.emplace_back(RelayResponses, output, responses);

  ::WaitForSingleObject(helper, INFINITE);
  DWORD code = kExitFailed;
  ::GetExitCodeProcess(helper, &code);
  threads.back().join();
  threads.pop_back();
  finish(0, false);
  for (SOCKET s : {control, requests, responses}) ::closesocket(s);
  ::CloseHandle(helper);
  if (job != nullptr) ::CloseHandle(job);
  ::WSACleanup();
  return static_cast<int>(code);
}
