// The temporary directory, picture paths and picture files on Linux.
#ifndef TZ_PLATFORM_LINUX_FILES_LINUX_H_
#define TZ_PLATFORM_LINUX_FILES_LINUX_H_

#include <cstddef>
#include <memory>
#include <string>

#include "platform/linux_picture_path.h"
#include "platform/writable_file.h"

namespace platform {

// $TMPDIR when it is an absolute path, otherwise "/tmp"; always ending in
// "/". Any thread.
std::string LinuxTempPath();

// Opens `path` for writing: created with mode 0600 when missing, emptied
// when present. Refuses a symbolic link, anything but a regular file (a
// FIFO there cannot block the caller) and a file of another user. Null on
// failure. Any thread.
std::unique_ptr<WritableFile> OpenLinuxWritableFile(const std::string& path);

// CreatePictureFile of the Linux Env. kNew: `path` is created (mode 0600)
// with O_EXCL, kNameTaken when anything is at it (EEXIST). kRewrite:
// `path` is opened as OpenLinuxWritableFile does. Either way kNameTaken
// for a symbolic link, a directory, a FIFO, socket or device, a file of
// another user, a file with more than one link, a file without write
// permission for its owner, and any open refused for lack of permission
// (EACCES, EPERM, ETXTBSY, ELOOP, EISDIR, ENXIO); kError for anything else.
// Nothing at `path` is changed unless the result is kOk; then *error (when
// not null) holds the reason (the strerror text of a failed call). Any
// thread.
PictureFileStatus CreateLinuxPictureFile(const std::string& path, PictureFileOpening opening,
                                         std::unique_ptr<WritableFile>* file, std::string* error);

}  // namespace platform

#endif  // TZ_PLATFORM_LINUX_FILES_LINUX_H_
