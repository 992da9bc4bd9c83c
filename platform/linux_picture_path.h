// The Linux picture naming rule: plain string work, with no system call,
// so that it is the same in every build. The Linux Env names its picture
// files with it, and the fake platform applies it in the Windows build too,
// so that tests of the layers above expect one rule wherever they run.
#ifndef TZ_PLATFORM_LINUX_PICTURE_PATH_H_
#define TZ_PLATFORM_LINUX_PICTURE_PATH_H_

#include <cstddef>
#include <string>

namespace platform {

// The longest picture path, in bytes, without the terminating NUL: the
// camera layer keeps paths in buffers of 512 characters.
constexpr size_t kMaxPicturePathBytes = 511;

// The longest name one directory entry may have (NAME_MAX, 255 bytes).
constexpr size_t kMaxFileNameBytes = 255;

// `directory` + "/" + the file name made safe: "/", "\\" and control bytes
// (0x00-0x1F, 0x7F) become "_"; an empty name, "." or ".." becomes "_". When
// the path would be longer than kMaxPicturePathBytes, bytes are removed from
// the name just before its last four bytes (its extension, as in
// "ABC_0001.JPG"), or from its end when it is shorter than that, keeping at
// least one byte. The result names an entry directly inside `directory`.
// Any thread.
std::string LinuxPicturePath(const std::string& directory, const std::string& file_name);

}  // namespace platform

#endif  // TZ_PLATFORM_LINUX_PICTURE_PATH_H_
