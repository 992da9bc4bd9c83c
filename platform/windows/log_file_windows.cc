#include "platform/windows/log_file_windows.h"

#include <windows.h>

#include <utility>

#include "platform/windows/errors_windows.h"
#include "platform/windows/files_windows.h"
#include "platform/windows/unique_handle.h"

namespace platform {
namespace {

std::wstring LogFileIn(const std::wstring& directory) {
  return directory + L"\\" + kWindowsLogFileName;
}

// True for "X:\..." and "\\server\...": a path that does not depend on the
// current directory.
bool IsFullPath(const std::wstring& path) {
  auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (path.size() < 3) return false;
  const wchar_t letter = static_cast<wchar_t>(path[0] | 0x20);
  const bool drive = letter >= L'a' && letter <= L'z' && path[1] == L':' && separator(path[2]);
  const bool unc = separator(path[0]) && separator(path[1]);
  return drive || unc;
}

// `parent` + "\\" + kWindowsLogDirectoryName, without doubling a separator.
std::wstring LogDirectoryIn(std::wstring parent) {
  while (!parent.empty() && (parent.back() == L'\\' || parent.back() == L'/')) parent.pop_back();
  return parent + L"\\" + kWindowsLogDirectoryName;
}

// Opens `directory` itself (never what a link there leads to), making it
// when missing. ERROR_SUCCESS with *final_path its resolved path, or the
// reason: ERROR_DIRECTORY for something that is not a plain directory (a
// file, a link, a junction), the system's error otherwise.
DWORD OpenLogDirectory(const std::wstring& directory, std::wstring* final_path) {
  auto open = [&directory] {
    return UniqueHandle(::CreateFileW(directory.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  };
  UniqueHandle dir = open();
  if (!dir.valid()) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return error;
    // Made with the default security: the user's own, as the parent gives it.
    if (!::CreateDirectoryW(directory.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return ::GetLastError();
    }
    dir = open();
    if (!dir.valid()) return ::GetLastError();
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(dir.get(), &info)) return ::GetLastError();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return ERROR_DIRECTORY;
  }
  *final_path = WindowsFinalPath(dir.get());
  return final_path->empty() ? ERROR_PATH_NOT_FOUND : ERROR_SUCCESS;
}

// Appends `text` to the log file in `directory`, whose resolved path is
// `final_directory`, then moves the file aside when it has passed
// `cap_bytes`. ERROR_SUCCESS or the reason.
DWORD AppendToFile(const std::wstring& directory, const std::wstring& final_directory, const std::string& text,
                   uint64_t cap_bytes) {
  const std::wstring file = LogFileIn(directory);
  bool moved_aside = false;
  {
    // FILE_APPEND_DATA alone: every write goes to the end of the file as
    // one piece, also against another process appending to the same log.
    // The file is shared for deletion so that a move aside by another
    // helper, or a user deleting the log, is never refused.
    UniqueHandle h(::CreateFileW(file.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return ::GetLastError();
    BY_HANDLE_FILE_INFORMATION info;
    // Never write through a link or into something that is not a file; nor
    // into a file reached through a directory that became a link after it
    // was looked at: the file must resolve to the directory's own path.
    if (!::GetFileInformationByHandle(h.get(), &info)) return ::GetLastError();
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
      return ERROR_CANT_ACCESS_FILE;
    }
    const std::wstring expected = LogFileIn(final_directory);
    const std::wstring actual = WindowsFinalPath(h.get());
    if (::CompareStringOrdinal(expected.c_str(), static_cast<int>(expected.size()), actual.c_str(),
                               static_cast<int>(actual.size()), TRUE) != CSTR_EQUAL) {
      return ERROR_CANT_ACCESS_FILE;
    }
    DWORD written = 0;
    if (!::WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
      return ::GetLastError();
    }
    if (written != text.size()) return ERROR_DISK_FULL;
    LARGE_INTEGER size;
    moved_aside = ::GetFileSizeEx(h.get(), &size) && static_cast<uint64_t>(size.QuadPart) > cap_bytes;
  }
  if (moved_aside) {
    // The handle is closed: the file moves to ".1", replacing the older
    // lines there, and the next line starts a new file. When the move
    // fails (another program holds the ".1" file) the file grows until a
    // later move succeeds; no line is lost.
    const std::wstring old_path = file + L".1";
    ::MoveFileExW(file.c_str(), old_path.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  return ERROR_SUCCESS;
}

}  // namespace

WindowsLogFile::WindowsLogFile(std::vector<std::wstring> directories, uint64_t cap_bytes)
    : directories_(std::move(directories)), cap_bytes_(cap_bytes) {}

std::wstring WindowsLogFile::path() const {
  MutexLock lock(&mu_);
  return path_;
}

uint32_t WindowsLogFile::AppendIn(const std::wstring& directory, const std::string& text) {
  // The directory as found for the last line: one open of the file, as
  // long as the file still resolves into it.
  if (directory == directory_ && AppendToFile(directory, final_directory_, text, cap_bytes_) == ERROR_SUCCESS) {
    return ERROR_SUCCESS;
  }
  // Looked at (and made) again: it may have been removed, or replaced.
  std::wstring final_directory;
  DWORD error = OpenLogDirectory(directory, &final_directory);
  if (error == ERROR_SUCCESS) error = AppendToFile(directory, final_directory, text, cap_bytes_);
  if (error == ERROR_SUCCESS) final_directory_ = final_directory;
  return error;
}

bool WindowsLogFile::Append(const std::string& line) {
  const std::string text = line + "\r\n";
  MutexLock lock(&mu_);
  // The directory of the last line first, then the list in order.
  std::vector<const std::wstring*> order;
  if (!directory_.empty()) order.push_back(&directory_);
  for (const std::wstring& d : directories_) {
    if (d != directory_) order.push_back(&d);
  }
  std::string failures;
  for (const std::wstring* d : order) {
    const DWORD error = AppendIn(*d, text);
    if (error == ERROR_SUCCESS) {
      if (d != &directory_) {
        directory_ = *d;
        path_ = LogFileIn(*d);
      }
      return true;
    }
    failures += (failures.empty() ? "" : "; ") + WideToAnsi(LogFileIn(*d)) + ": " + Win32ErrorText(error);
  }
  directory_.clear();
  path_.clear();
  if (!reported_) {
    reported_ = true;
    const std::string report = "tether_zelvan: the diagnostic log cannot be written: " +
                               (failures.empty() ? std::string("no directory for it") : failures) + "\n";
    ::OutputDebugStringA(report.c_str());
  }
  return false;
}

std::vector<std::wstring> WindowsLogDirectories() {
  std::vector<std::wstring> directories;
  const DWORD size = ::GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (size > 1) {
    std::wstring value(size, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", &value[0], size);
    value.resize(n < size ? n : 0);
    if (IsFullPath(value)) directories.push_back(LogDirectoryIn(value));
  }
  wchar_t temp[MAX_PATH + 1];
  const DWORD t = ::GetTempPathW(MAX_PATH + 1, temp);
  if (t > 0 && t <= MAX_PATH) directories.push_back(LogDirectoryIn(std::wstring(temp, t)));
  return directories;
}

WindowsLogFile* WindowsProcessLog() {
  static WindowsLogFile* log = new WindowsLogFile(WindowsLogDirectories(), kWindowsLogCapBytes);
  return log;
}

}  // namespace platform
