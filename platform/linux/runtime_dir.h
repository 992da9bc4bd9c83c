// The runtime directory where the plug-in's pipes and the device bus live:
// $XDG_RUNTIME_DIR when it names an existing directory by an absolute path,
// otherwise /tmp/tether_zelvan-<uid>, created 0700 and refused when it is a
// symbolic link, not a directory, not the user's, or open to others.
#ifndef TZ_PLATFORM_LINUX_RUNTIME_DIR_H_
#define TZ_PLATFORM_LINUX_RUNTIME_DIR_H_

#include <string>

namespace platform {

// On success stores the directory (no trailing slash) in *dir and returns
// true; false when no usable directory can be had. Any thread.
bool RuntimeDirectory(std::string* dir);

// Creates `path` with mode 0700 when it is missing, then checks that it is a
// directory (not a symbolic link to one) owned by the effective user with no
// group or other permission bits. True when it is usable. Any thread.
bool PreparePrivateDirectory(const std::string& path);

}  // namespace platform

#endif  // TZ_PLATFORM_LINUX_RUNTIME_DIR_H_
