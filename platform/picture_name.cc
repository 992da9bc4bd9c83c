#include "platform/picture_name.h"

#include <algorithm>

namespace platform {

std::string FitPicturePath(Env* env, const std::string& directory, const std::string& file_name, uint32_t duplicate,
                           size_t max_path_bytes) {
  // What the platform puts before the name: measured with a one-byte name.
  const size_t prefix = env->PicturePath(directory, "x").size() - 1;
  // The name made safe; the platform may already have cut an over-long
  // one, keeping its last bytes.
  std::string name = env->PicturePath(directory, file_name).substr(prefix);

  std::string stem = name;
  std::string extension;
  if (name.size() >= kPictureExtensionBytes) {
    stem = name.substr(0, name.size() - kPictureExtensionBytes);
    extension = name.substr(name.size() - kPictureExtensionBytes);
  }
  const std::string inserted = duplicate > 0 ? "(" + std::to_string(duplicate) + ")" : std::string();

  size_t room = env->MaxFileNameBytes();
  if (max_path_bytes <= prefix) return std::string();
  room = std::min(room, max_path_bytes - prefix);
  const size_t fixed = inserted.size() + extension.size();
  if (stem.size() + fixed > room) {
    if (room < fixed + (stem.empty() ? 0 : 1)) return std::string();
    stem.resize(room - fixed);
  }
  const std::string path = env->PicturePath(directory, stem + inserted + extension);
  if (path.size() > max_path_bytes || path.size() - prefix > env->MaxFileNameBytes()) return std::string();
  return path;
}

}  // namespace platform
