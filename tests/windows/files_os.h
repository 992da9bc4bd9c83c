// What tests of files need from the system they run on (Windows): symbolic
// links (reparse points made with CreateSymbolicLinkW), and whether paths
// longer than MAX_PATH can be opened.
#ifndef TZ_TESTS_WINDOWS_FILES_OS_H_
#define TZ_TESTS_WINDOWS_FILES_OS_H_

#include <windows.h>

#include <string>
#include <vector>

namespace tz_test {

inline std::wstring WidenPath(const std::string& path) {
  int n = ::MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &wide[0], n);
  wide.resize(static_cast<size_t>(n - 1));
  return wide;
}

// True when `path` is a reparse point itself (not followed).
inline bool IsSymlink(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(WidenPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Makes `link` a symbolic link to the file `target` (which need not exist).
// False, with the reason in *why, when this system cannot make one that its
// file API sees as a reparse point: without the privilege or developer
// mode, and under Wine, whose links are Unix links that the file API
// neither reports as reparse points nor refuses to open through (the link
// is removed again then).
inline bool MakeSymlink(const std::string& target, const std::string& link, std::string* why) {
  const std::wstring wide_link = WidenPath(link);
  constexpr DWORD kAllowUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!::CreateSymbolicLinkW(wide_link.c_str(), WidenPath(target).c_str(), kAllowUnprivileged)) {
    *why = "CreateSymbolicLinkW failed with error " + std::to_string(::GetLastError());
    return false;
  }
  if (IsSymlink(link)) return true;
  ::DeleteFileW(wide_link.c_str());
  *why = "a link made here is not a reparse point to the file API (Wine's links are Unix links)";
  return false;
}

// True when files at paths longer than MAX_PATH can be made and opened as
// the fake platform does (in their "\\?\" form, with the Windows Env's
// check that the open file is the named entry, which resolves the handle's
// path); otherwise false, with the reason in *why. Wine's
// GetFinalPathNameByHandleW fails with ERROR_MORE_DATA for paths of more
// than about 260 characters.
inline bool LongPathsWork(std::string* why) {
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) {
    *why = "no temporary directory";
    return false;
  }
  const std::wstring path = std::wstring(L"\\\\?\\") + temp + std::wstring(250, L'L') + L".tmp";
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *why = "a file at a path over MAX_PATH cannot be made: error " + std::to_string(::GetLastError());
    return false;
  }
  std::vector<wchar_t> final_path(32768);
  const DWORD got =
      ::GetFinalPathNameByHandleW(h, final_path.data(), 32768, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  const DWORD error = ::GetLastError();
  ::CloseHandle(h);
  if (got == 0 || got >= 32768) {
    *why = "GetFinalPathNameByHandleW fails for a path over MAX_PATH (error " + std::to_string(error) +
           "; Wine), so the file API's check that an open file is the named entry refuses such paths";
    return false;
  }
  return true;
}

}  // namespace tz_test

#endif  // TZ_TESTS_WINDOWS_FILES_OS_H_
