// The diagnostic log's sink on Windows: a size-capped file.
//
// Lines are appended to `path` (each followed by "\r\n"). When an append
// brings the file past `cap_bytes`, the file becomes `path` + ".1"
// (replacing an older one) and the next line starts a new file, so the two
// files together always hold at least the newest `cap_bytes` of lines and
// never much more than twice that. Each line is one append of the whole
// line to a file opened for appending only, so lines from several threads
// or from a second helper process never interleave, and the file is held
// open only while a line is written (a user can read, copy or delete it at
// any time).
#ifndef TZ_PLATFORM_WINDOWS_LOG_FILE_WINDOWS_H_
#define TZ_PLATFORM_WINDOWS_LOG_FILE_WINDOWS_H_

#include <cstdint>
#include <string>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace platform {

// The log file's name in the temporary directory.
constexpr char kWindowsLogFileName[] = "tether_zelvan.log";
// The size past which the log file is moved to its ".1" file.
constexpr uint64_t kWindowsLogCapBytes = 1024 * 1024;

class WindowsLogFile {
 public:
  // `path` is an 8-bit (ANSI) path. Nothing is opened yet.
  WindowsLogFile(std::string path, uint64_t cap_bytes);
  WindowsLogFile(const WindowsLogFile&) = delete;
  WindowsLogFile& operator=(const WindowsLogFile&) = delete;

  // Appends `line` and a line end, then moves the file aside when it has
  // passed the cap. Returns false when the line could not be written (the
  // directory is gone, the disk is full); the log is best effort and the
  // caller carries on. Any thread.
  bool Append(const std::string& line);

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const uint64_t cap_bytes_;
  // Keeps this process's appends and moves in order: a line is never
  // written to the file that another thread is moving aside.
  Mutex mu_;
};

// The Windows Env's log: kWindowsLogFileName in WindowsTempPath(), capped
// at kWindowsLogCapBytes. Made on first use, never destroyed (threads may
// still log while the process exits). Any thread.
WindowsLogFile* WindowsProcessLog();

}  // namespace platform

#endif  // TZ_PLATFORM_WINDOWS_LOG_FILE_WINDOWS_H_
