#include "platform/windows/files_windows.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "platform/windows/errors_windows.h"
#include "platform/windows/unique_handle.h"
#include "platform/windows/wpd_profile.h"

namespace platform {
namespace {

// Converts UTF-16 to the ANSI code page. False when a character has no
// exact equivalent there (no best-fit replacement is accepted).
bool WideToAnsiExact(const std::wstring& wide, std::string* out) {
  if (wide.empty()) {
    out->clear();
    return true;
  }
  BOOL used_default = FALSE;
  int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                static_cast<int>(wide.size()), nullptr, 0, nullptr, &used_default);
  if (n <= 0 || used_default) return false;
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                        &s[0], n, nullptr, &used_default);
  if (used_default) return false;
  // Some code pages map without a default character but not back: check.
  if (AnsiToWide(s) != wide) return false;
  *out = std::move(s);
  return true;
}

std::string WithSeparator(std::string dir) {
  if (dir.empty() || (dir.back() != '\\' && dir.back() != '/')) dir += '\\';
  return dir;
}

bool IsReservedDeviceName(const std::string& name) {
  // The base name: up to the first dot, trailing spaces ignored.
  std::string base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  std::string upper;
  for (char c : base) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* n : kNames) {
    if (upper == n) return true;
  }
  if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) return false;
  // The port's digit as the system reads the name: 1 to 9, or the
  // superscript 1, 2 or 3 (U+00B9, U+00B2, U+00B3), which Windows takes
  // for the same ports. The camera's name reaches here as the low bytes of
  // its UTF-16 units, and the file is opened through the ANSI code page,
  // so the byte that matters is the character it becomes there (0xB9,
  // 0xB2, 0xB3 under code page 1252; other characters, or none, under
  // other code pages).
  const std::wstring digit = AnsiToWide(upper.substr(3));
  return digit.size() == 1 && ((digit[0] >= L'1' && digit[0] <= L'9') || digit[0] == L'\u00B9' ||
                               digit[0] == L'\u00B2' || digit[0] == L'\u00B3');
}

// True when the open file `h` is the entry `wide_path` names itself, not
// something a link there leads to: its resolved path is the resolved
// directory plus the name.
bool IsTheNamedEntry(HANDLE h, const std::wstring& wide_path) {
  const size_t slash = wide_path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return true;  // relative name: nothing to compare
  const std::wstring dir_path = wide_path.substr(0, slash + 1);
  const std::wstring name = wide_path.substr(slash + 1);
  UniqueHandle dir(::CreateFileW(dir_path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir.valid()) return false;
  std::wstring expected = WindowsFinalPath(dir.get());
  const std::wstring actual = WindowsFinalPath(h);
  if (expected.empty() || actual.empty()) return false;
  if (expected.back() != L'\\') expected += L'\\';
  expected += name;
  return ::CompareStringOrdinal(expected.c_str(), static_cast<int>(expected.size()), actual.c_str(),
                                static_cast<int>(actual.size()), TRUE) == CSTR_EQUAL;
}

// Positioned writes straight to the file; the system caches them.
class WindowsWritableFile : public WritableFile {
 public:
  explicit WindowsWritableFile(UniqueHandle h) : h_(std::move(h)) {}

  bool Write(const void* data, size_t size) override {
    if (!h_.valid()) return Failed(ERROR_INVALID_HANDLE);
    WpdStepTimer timer(WpdStep::kFileWrite);
    const char* p = static_cast<const char*>(data);
    bool ok = true;
    while (size > 0) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
      DWORD written = 0;
      const BOOL wrote = ::WriteFile(h_.get(), p, chunk, &written, nullptr);
      if (!wrote || written == 0) {
        ok = Failed(wrote ? ERROR_WRITE_FAULT : ::GetLastError());
        // Keep the position where the caller expects it: past this block.
        LARGE_INTEGER move;
        move.QuadPart = static_cast<LONGLONG>(size);
        ::SetFilePointerEx(h_.get(), move, nullptr, FILE_CURRENT);
        break;
      }
      p += written;
      size -= written;
    }
    return ok;
  }

  bool Seek(Origin origin, uint64_t offset) override {
    if (!h_.valid()) return Failed(ERROR_INVALID_HANDLE);
    DWORD method = origin == Origin::kBegin ? FILE_BEGIN
                   : origin == Origin::kCurrent ? FILE_CURRENT
                                                : FILE_END;
    LARGE_INTEGER move;
    move.QuadPart = static_cast<LONGLONG>(offset);
    return ::SetFilePointerEx(h_.get(), move, nullptr, method) != FALSE || Failed(::GetLastError());
  }

  bool Close() override {
    if (!h_.valid()) return Failed(ERROR_INVALID_HANDLE);
    WpdStepTimer timer(WpdStep::kFileClose);
    HANDLE h = h_.release();
    return ::CloseHandle(h) != FALSE || Failed(::GetLastError());
  }

  std::string ErrorText() const override { return error_; }

 private:
  // Keeps the system's text for `error`; false, the answer of the call.
  bool Failed(DWORD error) {
    error_ = Win32ErrorText(error);
    return false;
  }

  UniqueHandle h_;
  std::string error_;  // why the last failed call failed
};

}  // namespace

std::wstring AnsiToWide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &w[0], n);
  return w;
}

std::string WideToAnsi(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &s[0], n, nullptr, nullptr);
  return s;
}

std::wstring WindowsFinalPath(HANDLE h) {
  wchar_t buffer[32768];
  DWORD n = ::GetFinalPathNameByHandleW(h, buffer, 32768, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= 32768) return std::wstring();
  return std::wstring(buffer, n);
}

std::string WindowsTempPath() {
  wchar_t wide[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, wide);
  if (n > 0 && n <= MAX_PATH) {
    std::wstring long_form(wide, n);
    std::string ansi;
    if (WideToAnsiExact(long_form, &ansi)) return WithSeparator(ansi);
    // A name the ANSI code page cannot hold: the short form is plain ASCII
    // wherever the volume keeps 8.3 names.
    wchar_t short_form[MAX_PATH + 1];
    DWORD s = ::GetShortPathNameW(long_form.c_str(), short_form, MAX_PATH + 1);
    if (s > 0 && s <= MAX_PATH && WideToAnsiExact(std::wstring(short_form, s), &ansi)) {
      return WithSeparator(ansi);
    }
  }
  char path[MAX_PATH + 1];
  DWORD a = ::GetTempPathA(MAX_PATH + 1, path);
  if (a == 0 || a > MAX_PATH) return "C:\\Windows\\Temp\\";
  return WithSeparator(std::string(path, a));
}

std::string WindowsSafeFileName(const std::string& file_name) {
  std::string name = file_name;
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || std::strchr("<>:\"/\\|?*", c) != nullptr) c = '_';
  }
  // Bytes that are not text in the ANSI code page (a stray lead byte of a
  // double-byte code page could swallow the next character).
  if (!name.empty() && ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name.data(),
                                             static_cast<int>(name.size()), nullptr, 0) <= 0) {
    for (char& c : name) {
      if (static_cast<unsigned char>(c) >= 0x80) c = '_';
    }
  }
  for (size_t i = name.size(); i > 0 && (name[i - 1] == '.' || name[i - 1] == ' '); --i) {
    name[i - 1] = '_';
  }
  if (name.empty()) name = "_";
  if (IsReservedDeviceName(name)) name = "_" + name;
  return name;
}

std::string WindowsPicturePath(const std::string& directory, const std::string& file_name) {
  const std::string dir = WithSeparator(directory);
  std::string name = WindowsSafeFileName(file_name);
  if (dir.size() + name.size() > kMaxWindowsPicturePathBytes) {
    size_t room = kMaxWindowsPicturePathBytes > dir.size() ? kMaxWindowsPicturePathBytes - dir.size() : 0;
    if (room < 1) room = 1;
    size_t excess = name.size() - std::min(room, name.size());
    if (name.size() > 4 && name.size() - 4 >= excess + 1) {
      name.erase(name.size() - 4 - excess, excess);
    } else {
      name.resize(std::max<size_t>(1, name.size() - excess));
    }
    // Shortening may have left a trailing dot or space, or a device name.
    name = WindowsSafeFileName(name);
  }
  return dir + name;
}

namespace {

// Opens `path` as OpenWindowsWritableFile does: with `disposition`
// OPEN_ALWAYS an existing file is opened and emptied; with CREATE_NEW the
// file is made by this open or not at all (ERROR_FILE_EXISTS when anything
// is at the name, which the file system compares without regard to case,
// short 8.3 names included). ERROR_SUCCESS with *out holding the empty
// file, or the reason it was refused:
// ERROR_CANT_ACCESS_FILE for a reparse point, a directory or anything but a
// disk file, ERROR_ACCESS_DENIED for a read-only file, and the system's
// own error otherwise (ERROR_SHARING_VIOLATION for a file another program
// holds, ERROR_PATH_NOT_FOUND for a missing directory, ...).
DWORD OpenPictureHandle(const std::string& path, DWORD disposition, UniqueHandle* out) {
  WpdStepTimer timer(WpdStep::kFileOpen);
  const std::wstring wide = AnsiToWide(path);
  if (wide.empty()) return ERROR_INVALID_NAME;
  // Looked at before opening as well as after: some file systems (and
  // Wine's symbolic links) show a link only in the name's own attributes.
  const DWORD before = ::GetFileAttributesW(wide.c_str());
  if (before != INVALID_FILE_ATTRIBUTES &&
      (before & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    return (before & FILE_ATTRIBUTE_READONLY) != 0 && (before & FILE_ATTRIBUTE_DIRECTORY) == 0
               ? ERROR_ACCESS_DENIED
               : ERROR_CANT_ACCESS_FILE;
  }
  // Never CREATE_ALWAYS: nothing is truncated before the check below.
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, never its target.
  UniqueHandle h(::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    const DWORD error = ::GetLastError();
    return error != ERROR_SUCCESS ? error : ERROR_CANT_ACCESS_FILE;
  }
  // Only the attributes are needed: the basic information carries them
  // without the volume's serial number, which GetFileInformationByHandle
  // also fetches (under Wine a query to the mount manager, about 0.7 ms,
  // as much as all the rest of this open).
  FILE_BASIC_INFO info;
  if (!::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &info, sizeof info)) return ::GetLastError();
  if ((info.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return ERROR_CANT_ACCESS_FILE;
  }
  // A read-only file is not overwritten, even by a user whom the file
  // system would let (an administrator; root under Wine).
  if ((info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) return ERROR_ACCESS_DENIED;
  if (!IsTheNamedEntry(h.get(), wide)) return ERROR_CANT_ACCESS_FILE;
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return ERROR_CANT_ACCESS_FILE;
  if (!::SetEndOfFile(h.get())) return ::GetLastError();  // empties an existing file
  *out = std::move(h);
  return ERROR_SUCCESS;
}

}  // namespace

std::unique_ptr<WritableFile> OpenWindowsWritableFile(const std::string& path) {
  UniqueHandle h;
  const DWORD error = OpenPictureHandle(path, OPEN_ALWAYS, &h);
  if (error != ERROR_SUCCESS) {
    ::SetLastError(error);
    return nullptr;
  }
  return std::make_unique<WindowsWritableFile>(std::move(h));
}

PictureFileStatus CreateWindowsPictureFile(const std::string& path, PictureFileOpening opening,
                                           std::unique_ptr<WritableFile>* file, std::string* error) {
  file->reset();
  UniqueHandle h;
  const DWORD error_code =
      OpenPictureHandle(path, opening == PictureFileOpening::kNew ? CREATE_NEW : OPEN_ALWAYS, &h);
  if (error_code == ERROR_SUCCESS) {
    *file = std::make_unique<WindowsWritableFile>(std::move(h));
    return PictureFileStatus::kOk;
  }
  if (error != nullptr) *error = Win32ErrorText(error_code);
  return ClassifyFileError(error_code) == FileErrorKind::kNameTaken ? PictureFileStatus::kNameTaken
                                                                     : PictureFileStatus::kError;
}

size_t WindowsMaxPictureNameBytes(const std::string& directory) {
  const size_t dir = WithSeparator(directory).size();
  const size_t room = dir < kMaxWindowsPicturePathBytes ? kMaxWindowsPicturePathBytes - dir : 0;
  return std::min(kMaxWindowsFileNameBytes, room);
}

}  // namespace platform
