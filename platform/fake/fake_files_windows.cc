#include "platform/fake/fake_files.h"

#include <windows.h>

#include <atomic>
#include <cstdio>

#include "platform/windows/files_windows.h"

namespace platform {
namespace {

// The fake names its files by the Linux rule, whose paths may be longer
// than the 8-bit API's MAX_PATH: an absolute path is opened in its "\\?\"
// form, which has no such limit and takes the name as it is (so separators
// are made "\\" and doubled ones merged first). Other paths stay as they
// are.
std::string WithoutPathLimit(const std::string& path) {
  if (path.size() < 3 || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) return path;
  std::string out = "\\\\?\\";
  for (char c : path) {
    if (c == '/') c = '\\';
    if (c == '\\' && out.back() == '\\') continue;
    out += c;
  }
  return out;
}

}  // namespace

std::string MakeFakeTempDirectory(bool* made) {
  static std::atomic<unsigned> counter{0};
  const std::string base = WindowsTempPath();
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, "tz-fake-env-%lx-%llx-%x", ::GetCurrentProcessId(),
                  static_cast<unsigned long long>(now.QuadPart), counter++);
    // The default security of a new directory: the creator's, inherited
    // from the user's own temporary directory.
    if (::CreateDirectoryA((base + suffix).c_str(), nullptr)) {
      *made = true;
      return base + suffix + "/";
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  *made = false;
  return base;
}

std::unique_ptr<WritableFile> OpenRealWritableFile(const std::string& path) {
  return OpenWindowsWritableFile(WithoutPathLimit(path));
}

PictureFileStatus CreateRealPictureFile(const std::string& path, PictureFileOpening opening,
                                        std::unique_ptr<WritableFile>* file, std::string* error) {
  return CreateWindowsPictureFile(WithoutPathLimit(path), opening, file, error);
}

}  // namespace platform
