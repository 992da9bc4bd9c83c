// The temporary directory, picture paths and picture files on Windows.
#ifndef TZ_PLATFORM_WINDOWS_FILES_WINDOWS_H_
#define TZ_PLATFORM_WINDOWS_FILES_WINDOWS_H_

#include <cstddef>
#include <memory>
#include <string>

#include "platform/writable_file.h"

namespace platform {

// The longest picture path, in bytes, without the terminating NUL: the
// 8-bit file API takes paths of at most MAX_PATH (260) characters with the
// NUL, and the camera layer keeps paths in buffers of 512 characters.
constexpr size_t kMaxWindowsPicturePathBytes = 259;

// The user's temporary directory as an 8-bit path in the ANSI code page,
// ending in "\\", that the 8-bit file API can open. When the long form
// (GetTempPathW) holds characters the ANSI code page cannot represent (a
// user name in another script), its short 8.3 form is used instead; when
// that does not convert either, GetTempPathA's own answer. Any thread.
std::string WindowsTempPath();

// The camera's file name made safe for a Windows file system: control
// bytes and <>:"/\|?* become "_"; trailing dots and spaces become "_"; a
// reserved device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, with or
// without an extension, any case) gets a leading "_"; bytes that are not
// valid text in the ANSI code page become "_"; an empty name becomes "_".
// Any thread.
std::string WindowsSafeFileName(const std::string& file_name);

// `directory` (ending in a separator, as WindowsTempPath gives it; one is
// added otherwise) + WindowsSafeFileName(file_name), shortened to
// kMaxWindowsPicturePathBytes by removing bytes from the name just before
// its last four bytes (its extension, as in "ABC_0001.JPG"), or from its
// end when it is shorter than that, keeping at least one byte. The result
// names an entry directly inside `directory`. Any thread.
std::string WindowsPicturePath(const std::string& directory, const std::string& file_name);

// Opens the 8-bit (ANSI) `path` for writing: created when missing, emptied
// when present. Refuses, without following or changing it, a reparse point
// (symbolic link, junction) and a directory under that name; refuses a
// read-only file and one that another program holds open for writing. Null
// on failure. Any thread.
std::unique_ptr<WritableFile> OpenWindowsWritableFile(const std::string& path);

// The ANSI string `text` as UTF-16 (CP_ACP). Any thread.
std::wstring AnsiToWide(const std::string& text);

}  // namespace platform

#endif  // TZ_PLATFORM_WINDOWS_FILES_WINDOWS_H_
