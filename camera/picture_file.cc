#include "camera/picture_file.h"

#include "platform/log.h"
#include "platform/picture_name.h"

platform::PictureFileStatus OpenNewPictureFile(platform::Env* env, const std::string& directory,
                                               const std::string& camera_name, const std::string& previous_path,
                                               size_t max_path_bytes, OpenedPictureFile* opened) {
  for (uint32_t n = 0; n <= kMaxDuplicateNumber; ++n) {
    std::string path = platform::FitPicturePath(env, directory, camera_name, n, max_path_bytes);
    if (path.empty()) {
      platform::Log("picture %s: no file name fits the path limit of %s bytes", camera_name.c_str(),
                    std::to_string(max_path_bytes).c_str());
      return platform::PictureFileStatus::kError;
    }
    if (path == previous_path) continue;  // the duplicate rule
    std::unique_ptr<platform::WritableFile> file;
    const platform::PictureFileStatus status = env->CreatePictureFile(path, &file);
    if (status == platform::PictureFileStatus::kOk) {
      opened->path = path;
      opened->file = std::move(file);
      return status;
    }
    if (status == platform::PictureFileStatus::kError) {
      platform::Log("picture %s: the file %s could not be created", camera_name.c_str(), path.c_str());
      return status;
    }
    platform::Log("picture %s: %s is taken by something the helper must not write; trying the next name",
                  camera_name.c_str(), path.c_str());
  }
  platform::Log("picture %s: every name up to \"(%u)\" is taken", camera_name.c_str(), kMaxDuplicateNumber);
  return platform::PictureFileStatus::kNameTaken;
}

platform::PictureFileStatus ReopenPictureFile(platform::Env* env, const std::string& path,
                                              std::unique_ptr<platform::WritableFile>* file) {
  const platform::PictureFileStatus status = env->CreatePictureFile(path, file);
  if (status == platform::PictureFileStatus::kNameTaken) {
    platform::Log("picture file %s was taken by something the helper must not write since it was announced",
                  path.c_str());
  } else if (status == platform::PictureFileStatus::kError) {
    platform::Log("picture file %s could not be opened again", path.c_str());
  }
  return status;
}
