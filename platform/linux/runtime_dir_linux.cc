// The runtime directory: $XDG_RUNTIME_DIR, or a private directory in /tmp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/linux/errors.h"
#include "platform/linux/runtime_dir.h"

namespace platform {
namespace {

bool IsExistingDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The fallback directory must be a real directory (not a link to one), owned
// by the user and closed to everybody else; otherwise another user could
// have prepared it to catch or redirect our sockets.
bool IsPrivateDirectory(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;  // symbolic links and files
  if (st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return false;
  return true;
}

}  // namespace

bool RuntimeDirectory(std::string* dir) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/' && IsExistingDirectory(xdg)) {
    std::string d(xdg);
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    *dir = d;
    return true;
  }
  std::string fallback = "/tmp/tether_zelvan-" + std::to_string(::geteuid());
  if (!PreparePrivateDirectory(fallback)) return false;
  *dir = fallback;
  return true;
}

bool PreparePrivateDirectory(const std::string& path) {
  if (RetryOnEintr([&] { return ::mkdir(path.c_str(), 0700); }) != 0 && errno != EEXIST) {
    return false;
  }
  return IsPrivateDirectory(path);
}

}  // namespace platform
