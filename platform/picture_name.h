// Picture file names that fit: the camera's name made safe by the platform,
// the duplicate rule's "(n)", and the file system's limits.
#ifndef TZ_PLATFORM_PICTURE_NAME_H_
#define TZ_PLATFORM_PICTURE_NAME_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/env.h"

namespace platform {

// How many bytes at the end of a name count as its extension ("ZLV_0001.JPG"
// keeps ".JPG"): the duplicate rule inserts its "(n)" just before them.
constexpr size_t kPictureExtensionBytes = 4;

// The picture path of the camera's `file_name` in `directory`, as
// env->PicturePath makes it, with "(n)" (n = `duplicate`) inserted before
// the name's last four bytes when `duplicate` > 0 (appended to a name of
// fewer than four bytes). The name is shortened until it fits both
// env->MaxFileNameBytes() and a whole path of `max_path_bytes`: bytes are
// removed from the stem just before the "(n)" and the extension, which both
// always survive, so two long names that differ only in what is cut still
// get different paths through their "(n)". Empty when not even one byte of
// the stem fits. Any thread.
std::string FitPicturePath(Env* env, const std::string& directory, const std::string& file_name, uint32_t duplicate,
                           size_t max_path_bytes);

}  // namespace platform

#endif  // TZ_PLATFORM_PICTURE_NAME_H_
