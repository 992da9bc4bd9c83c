/*
 * Maps Win32 error codes and HRESULTs to the coarser answers callers act on, and to text for
 * people. The classifiers are plain switches in which an unlisted code falls to kOther, so a new
 * special case has to be added explicitly.
 */
#include "platform/windows/errors_windows.h"

#include <windows.h>

#include <cstdio>

namespace platform {

wpd::HRESULT HresultFromWin32(uint32_t error) {
  if (error == 0) return wpd::kSOk;
  // Keeps the low 16 bits and adds the failure bit and the Win32 facility: 5 (access denied)
  // becomes 0x80070005.
  return static_cast<wpd::HRESULT>((error & 0x0000FFFFu) | 0x80070000u);
}

PipeErrorKind ClassifyPipeError(uint32_t error) {
  switch (error) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return PipeErrorKind::kGone;
    case ERROR_OPERATION_ABORTED:
      return PipeErrorKind::kAborted;
    default:
      return PipeErrorKind::kOther;
  }
}

FileErrorKind ClassifyFileError(uint32_t error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:       // read-only file, or a directory
    case ERROR_SHARING_VIOLATION:   // open in another program
    case ERROR_LOCK_VIOLATION:
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_CANT_ACCESS_FILE:    // a reparse point we refuse to follow
      return FileErrorKind::kNameTaken;
    default:
      return FileErrorKind::kOther;
  }
}

const char* WpdOpenRefusalText(wpd::HRESULT hr) {
  // WPD's own code (facility 42): the device is open already.
  constexpr wpd::HRESULT kAlreadyOpened = static_cast<wpd::HRESULT>(0x802A0001u);
  // The same value HresultFromWin32 gives for ERROR_ACCESS_DENIED.
  if (hr == static_cast<wpd::HRESULT>(E_ACCESSDENIED)) {
    return "access denied: the system's policy does not let this program open the camera for writing";
  }
  if (hr == kAlreadyOpened) return "another program holds the camera open";
  return nullptr;
}

std::string Win32ErrorText(uint32_t error) {
  char buffer[512];
  // Inserts are ignored because no arguments are passed to fill placeholders such as %1.
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, buffer, sizeof buffer, nullptr);
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' ')) --n;
  // Reached when the lookup failed or trimming left nothing; the number still identifies the
  // error.
  if (n == 0) {
    std::snprintf(buffer, sizeof buffer, "error %lu", static_cast<unsigned long>(error));
    return buffer;
  }
  return std::string(buffer, n);
}

}  // namespace platform
