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
// The longest name of one file: NTFS and FAT allow 255 UTF-16 units, and an
// 8-bit name never has fewer bytes than units, so 255 bytes always fit.
constexpr size_t kMaxWindowsFileNameBytes = 255;

// The user's temporary directory as an 8-bit path in the ANSI code page,
// ending in "\\", that the 8-bit file API can open. When the long form
// (GetTempPathW) holds characters the ANSI code page cannot represent (a
// user name in another script), its short 8.3 form is used instead; when
// that does not convert either, GetTempPathA's own answer. Any thread.
std::string WindowsTempPath();

// The camera's file name made safe for a Windows file system: control
// bytes and <>:"/\|?* become "_"; trailing dots and spaces become "_"; a
// reserved device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, and
// COM or LPT followed by a superscript 1, 2 or 3, as the ANSI code page
// reads the byte; with or without an extension, any case) gets a leading
// "_"; bytes that are not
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

// CreatePictureFile of the Windows Env. kNew: `path` is created with
// CREATE_NEW, kNameTaken when anything is at the name (compared as the file
// system compares names: "case.jpg" meets "CASE.JPG"). kRewrite: `path` is
// opened as OpenWindowsWritableFile does. Either way kNameTaken for what
// the picture must not replace: a reparse point, a directory, a read-only
// file, a file another program holds (sharing violation), one the user may
// not write (access denied); kError for the rest (the directory is gone,
// the disk is full, ...). On kOk *file holds the open, empty file;
// otherwise it is null and *error (when not null) holds the system's text
// for the reason. Any thread.
PictureFileStatus CreateWindowsPictureFile(const std::string& path, PictureFileOpening opening,
                                           std::unique_ptr<WritableFile>* file, std::string* error);

// The most bytes a picture's name may have in `directory` (as
// WindowsTempPath gives it): the smaller of kMaxWindowsFileNameBytes and
// what kMaxWindowsPicturePathBytes leaves after the directory. A name that
// fits it is never shortened again by WindowsPicturePath, so the "(n)"
// FitPicturePath places before the extension survives. Any thread.
size_t WindowsMaxPictureNameBytes(const std::string& directory);

// The ANSI string `text` as UTF-16 (CP_ACP). Any thread.
std::wstring AnsiToWide(const std::string& text);

// The UTF-16 `text` in the ANSI code page, for text meant to be read (a
// character the code page cannot hold becomes its default character);
// never for a path to be opened. Any thread.
std::string WideToAnsi(const std::wstring& text);

// The final path of the open file or directory `handle` (a HANDLE), links
// resolved ("\\?\C:\..."); empty on failure. Any thread.
std::wstring WindowsFinalPath(void* handle);

}  // namespace platform

#endif  // TZ_PLATFORM_WINDOWS_FILES_WINDOWS_H_
