// The diagnostic log's sink on Windows: a size-capped file in a directory
// of its own.
//
// The log is kWindowsLogFileName in the first usable directory of a list
// (the process's log: %LOCALAPPDATA%\tether_zelvan, then
// %TEMP%\tether_zelvan), made when missing; never directly in the
// directory pictures are saved to, so no picture's name can meet it.
// Lines are appended to the file (each followed by "\r\n"). When an append
// brings the file past `cap_bytes`, the file becomes its name + ".1"
// (replacing an older one) and the next line starts a new file, so the two
// files together always hold at least the newest `cap_bytes` of lines and
// never much more than twice that. Each line is one append of the whole
// line to a file opened for appending only, so lines from several threads
// or from a second helper process never interleave, and the file is held
// open only while a line is written (a user can read, copy or delete it at
// any time).
//
// When no line can be written (no directory can be made, the file cannot
// be opened or written), the helper carries on and says so once, on the
// debugger's output (OutputDebugStringA): one line naming each path tried
// and the system's error text. Every later line tries again (the cost of
// one failed open, and lines are few), without a second report.
#ifndef TZ_PLATFORM_WINDOWS_LOG_FILE_WINDOWS_H_
#define TZ_PLATFORM_WINDOWS_LOG_FILE_WINDOWS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace platform {

// The log's own directory, made inside %LOCALAPPDATA% (or %TEMP%).
constexpr wchar_t kWindowsLogDirectoryName[] = L"tether_zelvan";
// The log file's name in that directory.
constexpr wchar_t kWindowsLogFileName[] = L"tether_zelvan.log";
// The size past which the log file is moved to its ".1" file.
constexpr uint64_t kWindowsLogCapBytes = 1024 * 1024;

class WindowsLogFile {
 public:
  // `directories`: full paths, tried in order; the log goes to the first
  // that is, or can be made as, a plain directory (not a link: a reparse
  // point is never followed, neither for the directory nor for the file)
  // and where the line can be written. Nothing is made or opened yet.
  WindowsLogFile(std::vector<std::wstring> directories, uint64_t cap_bytes);
  WindowsLogFile(const WindowsLogFile&) = delete;
  WindowsLogFile& operator=(const WindowsLogFile&) = delete;

  // Appends `line` and a line end, then moves the file aside when it has
  // passed the cap. Returns false when the line could not be written in
  // any of the directories; the log is best effort and the caller carries
  // on (the first such failure is reported on the debugger's output). Any
  // thread.
  bool Append(const std::string& line);

  // The log file's path the last line went to; empty while no line could
  // be written. Any thread.
  std::wstring path() const;

 private:
  // The line in the file of `directory`, the directory made when missing;
  // ERROR_SUCCESS or the reason. Sets final_directory_ on success.
  uint32_t AppendIn(const std::wstring& directory, const std::string& text) REQUIRES(mu_);

  const std::vector<std::wstring> directories_;
  const uint64_t cap_bytes_;
  // Keeps this process's appends and moves in order: a line is never
  // written to the file that another thread is moving aside.
  mutable Mutex mu_;
  // The directory of the last line written, tried first for the next
  // line, and its resolved path when it was looked at.
  std::wstring directory_ GUARDED_BY(mu_);
  std::wstring final_directory_ GUARDED_BY(mu_);
  std::wstring path_ GUARDED_BY(mu_);
  bool reported_ GUARDED_BY(mu_) = false;  // the failure was said on the debugger's output
};

// The directories of the Windows Env's log, in order:
// %LOCALAPPDATA%\tether_zelvan when LOCALAPPDATA names a full path, then
// the temporary directory's (GetTempPathW) tether_zelvan. Any thread.
std::vector<std::wstring> WindowsLogDirectories();

// The Windows Env's log: in WindowsLogDirectories(), capped at
// kWindowsLogCapBytes. Made on first use, never destroyed (threads may
// still log while the process exits). Any thread.
WindowsLogFile* WindowsProcessLog();

}  // namespace platform

#endif  // TZ_PLATFORM_WINDOWS_LOG_FILE_WINDOWS_H_
