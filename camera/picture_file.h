// The file a picture is saved to: chosen and opened before the picture is
// announced, so that the announced path is the one written; reopened when a
// failed picture is fetched again.
//
// Threads: the watch thread (retrieval); nothing here keeps state.
#ifndef TZ_CAMERA_PICTURE_FILE_H_
#define TZ_CAMERA_PICTURE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/env.h"
#include "platform/writable_file.h"

namespace camera {

// The last "(n)" the duplicate rule tries when names are taken.
constexpr uint32_t kMaxDuplicateNumber = 99;

struct OpenedPictureFile {
  std::string path;
  std::unique_ptr<platform::WritableFile> file;
};

// Chooses the file of a new picture the camera calls `camera_name` (8-bit)
// and creates it, empty. The candidates are the picture paths of
// platform::FitPicturePath for "(n)" = none, 1, 2, ... kMaxDuplicateNumber,
// each fitted to the file system's name limit and to `max_path_bytes`. A
// candidate equal to `previous_path` (the picture saved last) is skipped,
// whether or not its file is still there: the duplicate rule, so that the
// same name twice in a row gives "(1)" the second time. A candidate whose
// name is taken by anything (a picture saved before, a file of the user or
// of another program, a link, a directory; compared as the file system
// compares names, so after the safe-name mapping and, on Windows, without
// regard to case) is left untouched and skipped: the file is created only
// where nothing is (PictureFileOpening::kNew), so no existing file is ever
// replaced. One log line names the taken names when any were skipped.
//
// Returns kOk with *opened filled; kNameTaken when every candidate was
// taken; kError when a file could not be made for another reason (no room
// for the name, no space, the directory gone), which another name would
// not mend. On failure *error says why, with the system's text (the caller
// logs it: a picture tried again and again fails the same way each time).
platform::PictureFileStatus OpenNewPictureFile(platform::Env* env, const std::string& directory,
                                               const std::string& camera_name, const std::string& previous_path,
                                               size_t max_path_bytes, OpenedPictureFile* opened, std::string* error);

// Opens the file of a picture announced before, at `path`, for another try
// (PictureFileOpening::kRewrite): the partly written file of the same
// picture's failed try (the helper's own, never announced complete) is
// emptied, so that the announced path gets the whole picture. kNameTaken
// when something the helper must not write took the path since. On failure
// *error says why, with the system's text.
platform::PictureFileStatus ReopenPictureFile(platform::Env* env, const std::string& path,
                                              std::unique_ptr<platform::WritableFile>* file, std::string* error);

}  // namespace camera

#endif  // TZ_CAMERA_PICTURE_FILE_H_
