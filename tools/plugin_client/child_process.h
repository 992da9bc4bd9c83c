// A child process started with an argument list and a chosen environment,
// owned by this object: destroying it kills and reaps a child that is still
// running, so no test or tool leaves a helper behind. One implementation
// per system (child_process_linux.cc, child_process_windows.cc), chosen by
// CMake; ExitStatus::ToString is shared (child_process.cc).
//
// Threads: one thread at a time.
#ifndef TZ_TOOLS_PLUGIN_CLIENT_CHILD_PROCESS_H_
#define TZ_TOOLS_PLUGIN_CLIENT_CHILD_PROCESS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plugin_client {

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended through exit(); `code` holds the status
  int code = 0;
  bool signaled = false;  // ended by a signal; `signal` holds its number
  int signal = 0;

  // "exit 1", "signal 9".
  std::string ToString() const;
};

class ChildProcess {
 public:
  struct Options {
    std::string path;               // executable to run (no PATH search)
    std::vector<std::string> args;  // arguments after argv[0]
    // Variables to set (a value) or remove (nullopt) on top of this
    // process's own environment.
    std::map<std::string, std::optional<std::string>> env;
    // Files that the child's standard output / error are appended to; empty
    // keeps this process's own.
    std::string stdout_path;
    std::string stderr_path;
  };

  // Starts the child. On failure returns null and sets *error.
  static std::unique_ptr<ChildProcess> Start(const Options& options, std::string* error);

  // Kills (SIGKILL; TerminateProcess on Windows) and reaps the child if it
  // is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int64_t pid() const { return pid_; }

  // True while the child has not ended (reaps it when it has).
  bool Running();

  // Waits up to `timeout_ms` (negative: no limit) for the child to end.
  // Returns true and fills *status once it has ended; false on time-out.
  bool WaitForExit(int timeout_ms, ExitStatus* status);

  // Sends `signal` to the child if it is still running. On Windows any
  // signal terminates it, and its status then reads as that signal.
  void Kill(int signal);

 private:
  // `handle`: a process descriptor (Linux, -1 when the kernel offers none)
  // or the process handle (Windows).
  explicit ChildProcess(int64_t pid, intptr_t handle) : pid_(pid), handle_(handle) {}
  // Non-blocking reap; true once the child has been reaped.
  bool TryReap();

  const int64_t pid_;
  intptr_t handle_;
  int killed_by_ = 0;  // the signal Kill() ended it with (Windows)
  bool reaped_ = false;
  ExitStatus status_;
};

}  // namespace plugin_client

#endif  // TZ_TOOLS_PLUGIN_CLIENT_CHILD_PROCESS_H_
