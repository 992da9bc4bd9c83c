// The temporary directory, picture paths and picture files on Linux.
#ifndef TZ_PLATFORM_LINUX_FILES_LINUX_H_
#define TZ_PLATFORM_LINUX_FILES_LINUX_H_

#include <cstddef>
#include <memory>
#include <string>

#include "platform/writable_file.h"

namespace platform {

// The longest picture path, in bytes, without the terminating NUL: the
// camera layer keeps paths in buffers of 512 characters.
constexpr size_t kMaxPicturePathBytes = 511;

// $TMPDIR when it is an absolute path, otherwise "/tmp"; always ending in
// "/". Any thread.
std::string LinuxTempPath();

// `directory` + "/" + the file name made safe: "/", "\\" and control bytes
// (0x00-0x1F, 0x7F) become "_"; an empty name, "." or ".." becomes "_". When
// the path would be longer than kMaxPicturePathBytes, bytes are removed from
// the name just before its last four bytes (its extension, as in
// "ABC_0001.JPG"), or from its end when it is shorter than that, keeping at
// least one byte. The result names an entry directly inside `directory`.
// Any thread.
std::string LinuxPicturePath(const std::string& directory, const std::string& file_name);

// Opens `path` for writing: created with mode 0600 when missing, emptied
// when present. Refuses a symbolic link, anything but a regular file (a
// FIFO there cannot block the caller) and a file of another user. Null on
// failure. Any thread.
std::unique_ptr<WritableFile> OpenLinuxWritableFile(const std::string& path);

// The longest name one directory entry may have (NAME_MAX, 255 bytes).
constexpr size_t kMaxFileNameBytes = 255;

// Opens `path` as OpenLinuxWritableFile does and says why it could not:
// kNameTaken for a symbolic link, a directory, a FIFO, socket or device, a
// file of another user, a file with more than one link, a file without
// write permission for its owner, and any open refused for lack of
// permission (EACCES, EPERM, ETXTBSY, ELOOP, EISDIR, ENXIO); kError for
// anything else. Nothing at `path` is changed unless the result is kOk.
// Any thread.
PictureFileStatus CreateLinuxPictureFile(const std::string& path, std::unique_ptr<WritableFile>* file);

}  // namespace platform

#endif  // TZ_PLATFORM_LINUX_FILES_LINUX_H_
