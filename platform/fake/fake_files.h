// The real files behind the fake platform, from the system the tests run
// on: fake_files_linux.cc or fake_files_windows.cc, chosen by
// platform/CMakeLists.txt. The fake adds its faults and records on top.
#ifndef TZ_PLATFORM_FAKE_FAKE_FILES_H_
#define TZ_PLATFORM_FAKE_FAKE_FILES_H_

#include <memory>
#include <string>

#include "platform/writable_file.h"

namespace platform {

// Makes a fresh directory of the current user's inside the system's
// temporary directory and returns its path, ending in "/", with *made set.
// When none can be made: the temporary directory itself, *made false. Any
// thread.
std::string MakeFakeTempDirectory(bool* made);

// The platform's own OpenWritableFile and CreatePictureFile (the Linux or
// the Windows Env's rules for links, directories and files that are not
// the helper's to write). Any thread.
std::unique_ptr<WritableFile> OpenRealWritableFile(const std::string& path);
PictureFileStatus CreateRealPictureFile(const std::string& path, PictureFileOpening opening,
                                        std::unique_ptr<WritableFile>* file, std::string* error);

}  // namespace platform

#endif  // TZ_PLATFORM_FAKE_FAKE_FILES_H_
