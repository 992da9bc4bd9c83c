// What tests of files need from the system they run on (Linux): symbolic
// links, and whether paths longer than 260 bytes can be opened.
#ifndef TZ_TESTS_LINUX_FILES_OS_H_
#define TZ_TESTS_LINUX_FILES_OS_H_

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace tz_test {

// Makes `link` a symbolic link to `target` (which need not exist). False,
// with the reason in *why, when this system cannot make one that its file
// API sees as a link.
inline bool MakeSymlink(const std::string& target, const std::string& link, std::string* why) {
  if (::symlink(target.c_str(), link.c_str()) == 0) return true;
  *why = std::string("symlink failed: ") + strerror(errno);
  return false;
}

// True when `path` is a symbolic link itself (not followed).
inline bool IsSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// True when files at paths longer than the 8-bit Windows API's MAX_PATH
// can be made and opened as the fake platform does; otherwise false, with
// the reason in *why. Always true here.
inline bool LongPathsWork(std::string* /*why*/) { return true; }

}  // namespace tz_test

#endif  // TZ_TESTS_LINUX_FILES_OS_H_
