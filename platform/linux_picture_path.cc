/*
 * Joins a directory and a file name into one path, replacing unsafe bytes one for one and then
 * shortening the name to fit.
 */
#include "platform/linux_picture_path.h"

#include <algorithm>

namespace platform {
namespace {

bool IsUnsafeByte(unsigned char c) { return c == '/' || c == '\\' || c < 0x20 || c == 0x7F; }

}  // namespace

std::string LinuxPicturePath(const std::string& directory, const std::string& file_name) {
  std::string name = file_name;
  for (char& c : name) {
    if (IsUnsafeByte(static_cast<unsigned char>(c))) c = '_';
  }
  const size_t fixed = directory.size() + 1;  // the directory and "/"
  const size_t room = kMaxPicturePathBytes > fixed ? kMaxPicturePathBytes - fixed : 0;
  if (name.size() > room) {
    const size_t keep = std::max<size_t>(room, 1);
    const size_t cut = name.size() - keep;
    if (name.size() > 4 && keep > 4) {
      // With room for 10 bytes, "ABCDEFGH.JPG" loses 2 at offset 6 and becomes "ABCDEF.JPG".
      name.erase(name.size() - 4 - cut, cut);  // keep the extension
    } else {
      name.resize(keep);
    }
  }
  // Tested after the cut, which can itself leave a dot: ".JPG" cut to one byte is ".".
  if (name.empty() || name == "." || name == "..") name = "_";
  return directory + "/" + name;
}

}  // namespace platform
