#include "platform/windows/log_file_windows.h"

#include <windows.h>

#include <utility>

#include "platform/windows/files_windows.h"
#include "platform/windows/unique_handle.h"

namespace platform {

WindowsLogFile::WindowsLogFile(std::string path, uint64_t cap_bytes)
    : path_(std::move(path)), cap_bytes_(cap_bytes) {}

bool WindowsLogFile::Append(const std::string& line) {
  const std::wstring wide = AnsiToWide(path_);
  if (wide.empty()) return false;
  const std::string text = line + "\r\n";

  MutexLock lock(&mu_);
  bool moved_aside = false;
  {
    // FILE_APPEND_DATA alone: every write goes to the end of the file as
    // one piece, also against another process appending to the same log.
    // The file is shared for deletion so that a move aside by another
    // helper, or a user deleting the log, is never refused.
    UniqueHandle h(::CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return false;
    BY_HANDLE_FILE_INFORMATION info;
    // Never write through a link or into something that is not a file.
    if (!::GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
      return false;
    }
    DWORD written = 0;
    if (!::WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size()) {
      return false;
    }
    LARGE_INTEGER size;
    moved_aside = ::GetFileSizeEx(h.get(), &size) && static_cast<uint64_t>(size.QuadPart) > cap_bytes_;
  }
  if (moved_aside) {
    // The handle is closed: the file moves to ".1", replacing the older
    // lines there, and the next line starts a new file. When the move
    // fails (another program holds the ".1" file) the file grows until a
    // later move succeeds; no line is lost.
    const std::wstring old_path = wide + L".1";
    ::MoveFileExW(wide.c_str(), old_path.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  return true;
}

WindowsLogFile* WindowsProcessLog() {
  static WindowsLogFile* log = new WindowsLogFile(WindowsTempPath() + kWindowsLogFileName, kWindowsLogCapBytes);
  return log;
}

}  // namespace platform
