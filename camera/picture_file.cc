#include "camera/picture_file.h"

#include "platform/log.h"
#include "platform/picture_name.h"

platform::PictureFileStatus OpenNewPictureFile(platform::Env* env, const std::string& directory,
                                               const std::string& camera_name, const std::string& previous_path,
                                               size_t max_path_bytes, OpenedPictureFile* opened) {
  std::string first_taken;
  uint32_t taken = 0;
  for (uint32_t n = 0; n <= kMaxDuplicateNumber; ++n) {
    std::string path = platform::FitPicturePath(env, directory, camera_name, n, max_path_bytes);
    if (path.empty()) {
      platform::Log("picture %s: no file name fits the path limit of %s bytes", camera_name.c_str(),
                    std::to_string(max_path_bytes).c_str());
      return platform::PictureFileStatus::kError;
    }
    if (path == previous_path) continue;  // the duplicate rule, even when that file is gone
    std::unique_ptr<platform::WritableFile> file;
    const platform::PictureFileStatus status =
        env->CreatePictureFile(path, platform::PictureFileOpening::kNew, &file);
    if (status == platform::PictureFileStatus::kOk) {
      if (taken > 0) {
        const std::string more = taken > 1 ? " (as are the next " + std::to_string(taken - 1) + ")" : "";
        platform::Log("picture %s: %s is taken%s; the picture goes to %s", camera_name.c_str(), first_taken.c_str(),
                      more.c_str(), path.c_str());
      }
      opened->path = path;
      opened->file = std::move(file);
      return status;
    }
    if (status == platform::PictureFileStatus::kError) {
      platform::Log("picture %s: the file %s could not be created", camera_name.c_str(), path.c_str());
      return status;
    }
    if (taken++ == 0) first_taken = path;
  }
  platform::Log("picture %s: every name up to \"(%u)\" is taken, from %s on", camera_name.c_str(),
                kMaxDuplicateNumber, first_taken.c_str());
  return platform::PictureFileStatus::kNameTaken;
}

platform::PictureFileStatus ReopenPictureFile(platform::Env* env, const std::string& path,
                                              std::unique_ptr<platform::WritableFile>* file) {
  const platform::PictureFileStatus status = env->CreatePictureFile(path, platform::PictureFileOpening::kRewrite, file);
  if (status == platform::PictureFileStatus::kNameTaken) {
    platform::Log("picture file %s was taken by something the helper must not write since it was announced",
                  path.c_str());
  } else if (status == platform::PictureFileStatus::kError) {
    platform::Log("picture file %s could not be opened again", path.c_str());
  }
  return status;
}
