// Child processes on Windows: CreateProcessW with a merged environment
// block and standard output / error appended to files.
#include <windows.h>

#include <cwctype>

#include "tools/plugin_client/child_process.h"

namespace plugin_client {

namespace {

// The first call only measures, the second converts. Empty input returns early because the API
// treats a zero length as an error; a failed measurement yields an empty string.
std::wstring Widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
  return w;
}

// Used for map keys only; the spelling passed to the child stays as given.
std::wstring Upper(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// One argument quoted the way CommandLineToArgvW and the C runtime read it.
std::wstring Quote(const std::wstring& arg) {
  // Backslashes alone need no quoting, since they are special only before a quote, but an empty
  // argument must become a pair of quotes or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // A quote inside the argument needs the backslashes before it doubled, plus one to escape it:
    // one backslash and a quote become three backslashes and a quote.
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// A file opened for appending, inheritable by the child.
HANDLE OpenForAppend(const std::string& path) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  return ::CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const Options& options, std::string* error) {
  // The environment: ours, with the overrides applied (names compare
  // without case, as Windows does).
  std::map<std::wstring, std::pair<std::wstring, std::wstring>> env;  // upper name -> (name, value)
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
      std::wstring entry(e);
      // For "=C:=C:\dir" the search finds the second equals sign at index 3, giving name "=C:" and
      // value "C:\dir".
      size_t eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
      if (eq == std::wstring::npos) continue;
      std::wstring name = entry.substr(0, eq);
      env[Upper(name)] = {name, entry.substr(eq + 1)};
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : options.env) {
    std::wstring wname = Widen(name);
    if (value.has_value()) {
      // Replaces spelling and value together: an override PATH over an inherited Path leaves a
      // single entry, named PATH.
      env[Upper(wname)] = {wname, Widen(*value)};
    } else {
      env.erase(Upper(wname));
    }
  }
  std::wstring env_block;
  for (const auto& [key, entry] : env) env_block += entry.first + L"=" + entry.second + L'\0';
  // Each entry ends in its own null; this extra one ends the block.
  env_block.push_back(L'\0');

  std::wstring command_line = Quote(Widen(options.path));
  for (const std::string& a : options.args) command_line += L" " + Quote(Widen(a));

  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE null_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                 OPEN_EXISTING, 0, nullptr);
  HANDLE out = options.stdout_path.empty() ? ::GetStdHandle(STD_OUTPUT_HANDLE)
                                           : OpenForAppend(options.stdout_path);
  // Equal paths share one handle, which the clean-up below must then close only once.
  HANDLE err = options.stderr_path.empty() ? ::GetStdHandle(STD_ERROR_HANDLE)
               : options.stderr_path == options.stdout_path ? out
                                                            : OpenForAppend(options.stderr_path);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi = {};
  // CreateProcessW may write into the command line, so it gets a modifiable buffer; handle
  // inheritance must be on for the standard handles to reach the child.
  BOOL ok = ::CreateProcessW(Widen(options.path).c_str(), &command_line[0], nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT, &env_block[0], nullptr, &si, &pi);
  // Saved before the CloseHandle calls, which may replace the thread's last error.
  const DWORD create_error = ::GetLastError();
  if (null_in != INVALID_HANDLE_VALUE) ::CloseHandle(null_in);
  if (!options.stdout_path.empty() && out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
  if (!options.stderr_path.empty() && options.stderr_path != options.stdout_path &&
      err != INVALID_HANDLE_VALUE) {
    ::CloseHandle(err);
  }
  if (!ok) {
    *error = "cannot start " + options.path + ": Win32 error " + std::to_string(create_error);
    return nullptr;
  }
  ::CloseHandle(pi.hThread);
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(pi.dwProcessId, reinterpret_cast<intptr_t>(pi.hProcess)));
}

ChildProcess::~ChildProcess() {
  if (!TryReap()) {
    ::TerminateProcess(reinterpret_cast<HANDLE>(handle_), 1);
    ExitStatus ignored;
    // TerminateProcess only starts the ending, so wait for it before closing the handle.
    WaitForExit(-1, &ignored);
  }
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool ChildProcess::TryReap() {
  if (reaped_) return true;
  if (::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  ::GetExitCodeProcess(reinterpret_cast<HANDLE>(handle_), &code);
  reaped_ = true;
  // Kill ends the child with exit code 1, which would look like an ordinary exit; killed_by_ tells
  // the two apart.
  if (killed_by_ != 0) {
    status_.signaled = true;
    status_.signal = killed_by_;
  } else {
    status_.exited = true;
    status_.code = static_cast<int>(code);
  }
  return true;
}

bool ChildProcess::Running() { return !TryReap(); }

bool ChildProcess::WaitForExit(int timeout_ms, ExitStatus* status) {
  if (!reaped_) {
    DWORD wait = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
    if (::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), wait) != WAIT_OBJECT_0) return false;
  }
  if (!TryReap()) return false;
  *status = status_;
  return true;
}

void ChildProcess::Kill(int signal) {
  if (TryReap()) return;
  // Zero in killed_by_ means not killed, so signal 0 is stored as 9. After Kill(15) the TryReap
  // that finds the child ended reports signal 15.
  killed_by_ = signal != 0 ? signal : 9;
  ::TerminateProcess(reinterpret_cast<HANDLE>(handle_), 1);
}

}  // namespace plugin_client
