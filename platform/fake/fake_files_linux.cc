/*
 * Makes the fake's temporary directory with mkdtemp and passes the two file calls straight on to
 * the Linux file functions.
 */
#include "platform/fake/fake_files.h"

#include <stdlib.h>

#include "platform/linux/files_linux.h"

namespace platform {

std::string MakeFakeTempDirectory(bool* made) {
  // mkdtemp writes the chosen name over the six X's, so the pattern must be a writable string.
  std::string pattern = LinuxTempPath() + "tz-fake-env-XXXXXX";
  *made = ::mkdtemp(&pattern[0]) != nullptr;  // mode 0700
  return *made ? pattern + "/" : LinuxTempPath();
}

std::unique_ptr<WritableFile> OpenRealWritableFile(const std::string& path) { return OpenLinuxWritableFile(path); }

PictureFileStatus CreateRealPictureFile(const std::string& path, PictureFileOpening opening,
                                        std::unique_ptr<WritableFile>* file, std::string* error) {
  return CreateLinuxPictureFile(path, opening, file, error);
}

}  // namespace platform
