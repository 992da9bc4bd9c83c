/*
 * Reports a message as a line on standard error and, when the environment names a graphical
 * session, also in a dialog. The dialog is a child process running the first of three known tools
 * found on PATH, and the caller blocks until it ends. No result comes back: if no tool is found or
 * it can't be started, the standard error line is all there is.
 */
#include "platform/linux/message_box_linux.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/linux/errors.h"
#include "platform/linux/unique_fd.h"

extern char** environ;

namespace platform {
namespace {

// The first executable `tool` in the directories of $PATH; empty if none.
std::string FindOnPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::string();
  std::string dirs(path);
  size_t start = 0;
  // For "/usr/bin:/bin" (13 characters) the first colon is at 8, so the next start is 9; the last
  // entry ends at 13, start becomes 14 and the loop stops.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // Only absolute directories: a relative one would depend on where the
    // helper happens to run.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + tool;
      struct stat st;
      // The regular-file test is needed because access with X_OK also succeeds on a searchable
      // directory.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::string();
}

bool HasGraphicalSession() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no session; no connection to a display is tried.
  return (x != nullptr && x[0] != '\0') || (w != nullptr && w[0] != '\0');
}

void WriteStderrLine(const std::string& caption, const std::string& text) {
  std::string line = caption + ": " + text + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t rc = RetryOnEintr([&] { return ::write(STDERR_FILENO, p, left); });
    if (rc <= 0) break;
    p += rc;
    left -= static_cast<size_t>(rc);
  }
}

// Starts `program` with `args` (and `text` on its standard input when
// `feed_stdin`) and waits for it to end.
void RunDialog(const std::string& program, const std::vector<std::string>& args, bool feed_stdin,
               const std::string& text) {
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay alive and unchanged until the spawn
  // is done.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  UniqueFd read_end, write_end;
  if (feed_stdin) {
    int fds[2];
    // With O_CLOEXEC the child doesn't inherit the write end, which would keep it from ever seeing
    // end of file. The copy that dup2 puts on standard input doesn't carry the flag and stays
    // open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    posix_spawn_file_actions_adddup2(&actions, read_end.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  pid_t pid = -1;
  // posix_spawn doesn't search PATH, so program must be the full path; it returns the error number
  // itself.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Once the parent's read end is closed, the tool holds the last one, so a write after its exit
  // fails instead of blocking on a full pipe.
  read_end.reset();
  if (rc != 0) return;
  if (feed_stdin) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t n = RetryOnEintr([&] { return ::write(write_end.get(), p, left); });
      if (n <= 0) break;  // the tool went away; SIGPIPE is ignored
      p += n;
      left -= static_cast<size_t>(n);
    }
    // Closing must come before the wait: a tool that reads to end of file would otherwise wait for
    // us while we wait for it.
    write_end.reset();
  }
  int status = 0;
  // Reaps the child so that no zombie remains; its exit status is not used.
  RetryOnEintr([&] { return ::waitpid(pid, &status, 0); });
}

}  // namespace

std::vector<std::string> DialogArguments(const std::string& tool, const std::string& caption,
                                         const std::string& text) {
  if (tool == "zenity") {
    // The "=" forms keep a text that begins with "-" from reading as an
    // option; --no-markup shows it as it is.
    return {"zenity", "--error", "--no-markup", "--title=" + caption, "--text=" + text};
  }
  if (tool == "kdialog") {
    return {"kdialog", "--title", caption, "--error", text};
  }
  if (tool == "xmessage") {
    // "-file -" takes the text from standard input, so this form works only when RunDialog is told
    // to feed it.
    return {"xmessage", "-center", "-title", caption, "-buttons", "OK:0", "-file", "-"};
  }
  return {};
}

void ShowLinuxMessageBox(const std::string& caption, const std::string& text) {
  WriteStderrLine(caption, text);
  if (!HasGraphicalSession()) return;
  for (const char* tool : {"zenity", "kdialog", "xmessage"}) {
    std::string program = FindOnPath(tool);
    if (program.empty()) continue;
    RunDialog(program, DialogArguments(tool, caption, text), std::string(tool) == "xmessage", text);
    return;
  }
}

}  // namespace platform
