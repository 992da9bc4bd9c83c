/*
 * Finds a free name for a new picture by trying to create each candidate in turn, so the create
 * call is itself the test and no separate existence check can go stale before it. The caller
 * passes in the path saved last and gets the chosen path and its open file back together.
 * Reopening takes the path as given and tries no other name.
 */
#include "camera/picture_file.h"

#include "platform/log.h"
#include "platform/picture_name.h"

namespace camera {

platform::PictureFileStatus OpenNewPictureFile(platform::Env* env, const std::string& directory,
                                               const std::string& camera_name, const std::string& previous_path,
                                               size_t max_path_bytes, OpenedPictureFile* opened, std::string* error) {
  std::string first_taken;
  uint32_t taken = 0;
  for (uint32_t n = 0; n <= kMaxDuplicateNumber; ++n) {
    std::string path = platform::FitPicturePath(env, directory, camera_name, n, max_path_bytes);
    if (path.empty()) {
      *error = "no file name fits the path limit of " + std::to_string(max_path_bytes) + " bytes";
      return platform::PictureFileStatus::kError;
    }
    // Not counted in `taken`, so when this is the only skip nothing is logged.
    if (path == previous_path) continue;  // the duplicate rule, even when that file is gone
    std::unique_ptr<platform::WritableFile> file;
    std::string why;
    const platform::PictureFileStatus status =
        env->CreatePictureFile(path, platform::PictureFileOpening::kNew, &file, &why);
    if (status == platform::PictureFileStatus::kOk) {
      if (taken > 0) {
        // The first taken name is printed by itself, so the count is one less: with `taken` at 3
        // the text reads "(as are the next 2)".
        const std::string more = taken > 1 ? " (as are the next " + std::to_string(taken - 1) + ")" : "";
        platform::Log("picture %s: %s is taken%s; the picture goes to %s", camera_name.c_str(), first_taken.c_str(),
                      more.c_str(), path.c_str());
      }
      // *opened is written only here, so after a failure it still holds what the caller had in it.
      opened->path = path;
      opened->file = std::move(file);
      return status;
    }
    if (status == platform::PictureFileStatus::kError) {
      *error = path + " could not be created: " + why;
      return status;
    }
    if (taken++ == 0) first_taken = path;
  }
  *error = "every name up to \"(" + std::to_string(kMaxDuplicateNumber) + ")\" is taken, from " + first_taken + " on";
  return platform::PictureFileStatus::kNameTaken;
}

platform::PictureFileStatus ReopenPictureFile(platform::Env* env, const std::string& path,
                                              std::unique_ptr<platform::WritableFile>* file, std::string* error) {
  std::string why;
  const platform::PictureFileStatus status =
      env->CreatePictureFile(path, platform::PictureFileOpening::kRewrite, file, &why);
  if (status == platform::PictureFileStatus::kNameTaken) {
    *error = path + " was taken by something the helper must not write since it was announced (" + why + ")";
  } else if (status == platform::PictureFileStatus::kError) {
    *error = path + " could not be opened again: " + why;
  }
  // On kOk *error is left as it was, so success shows in the status alone.
  return status;
}

}  // namespace camera
