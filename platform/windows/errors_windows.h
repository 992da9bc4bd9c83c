// The one place where Win32 error codes of the Windows platform layer are
// turned into the results its callers see.
#ifndef TZ_PLATFORM_WINDOWS_ERRORS_WINDOWS_H_
#define TZ_PLATFORM_WINDOWS_ERRORS_WINDOWS_H_

#include <cstdint>
#include <string>

#include "platform/portable_device.h"

namespace platform {

// HRESULT_FROM_WIN32(`error`): 0 stays 0, every other code becomes
// 0x8007xxxx. Any thread.
wpd::HRESULT HresultFromWin32(uint32_t error);

// What a failed pipe call means for the link.
enum class PipeErrorKind {
  kGone,     // the plug-in closed its end (broken pipe, no data, not connected)
  kAborted,  // the call was cancelled (CancelIoEx)
  kOther,    // anything else: the connection cannot be used any more
};
PipeErrorKind ClassifyPipeError(uint32_t error);

// What a failed file creation means for the picture being saved.
enum class FileErrorKind {
  kNameTaken,  // something that must not be overwritten holds the name
  kOther,      // the directory is unusable, the disk is full, ...
};
FileErrorKind ClassifyFileError(uint32_t error);

// Why a portable device refused to open, in the log's words, for the
// refusals that mean something of their own to the photographer: access
// denied (the system's policy denies the write access WPD opens with by
// default) and a camera another program holds open
// (E_WPD_DEVICE_ALREADY_OPENED). Null for any other result. Any thread.
const char* WpdOpenRefusalText(wpd::HRESULT hr);

// The system's text for `error` (FormatMessageA), without the trailing line
// break; "error N" when the system has none. Any thread.
std::string Win32ErrorText(uint32_t error);

}  // namespace platform

#endif  // TZ_PLATFORM_WINDOWS_ERRORS_WINDOWS_H_
