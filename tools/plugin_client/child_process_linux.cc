/*
 * Starts a child with posix_spawn and follows it until it is reaped. Start builds the environment,
 * arguments and file actions, then hands the pid and, where available, a process descriptor to the
 * new object. Running, WaitForExit, Kill and the destructor go through TryReap, the one place that
 * calls waitpid and sets reaped_ and status_. The descriptor serves only to wait for the end
 * without repeated sleeping; the status itself still comes from waitpid.
 */
#include "tools/plugin_client/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace plugin_client {

namespace {

// Gives -1 when the headers lack the call or the kernel refuses it; WaitForExit then sleeps in 5
// ms steps instead of polling a descriptor.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

ExitStatus DecodeWaitStatus(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) {
    s.exited = true;
    s.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    s.signaled = true;
    s.signal = WTERMSIG(wstatus);
  }
  return s;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const Options& options, std::string* error) {
  // The environment: ours, with the overrides applied.
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = strchr(*e, '=');
    if (eq == nullptr) continue;
    // Splits at the first equals sign, so "A=b=c" gives name A and value "b=c"; when a name occurs
    // twice the later entry wins.
    env[std::string(*e, eq - *e)] = std::string(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value.has_value()) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers refer into env_strings, which is complete by now and must not grow or go away
  // before posix_spawn has run.
  for (std::string& s : env_strings) envp.push_back(&s[0]);
  envp.push_back(nullptr);

  std::vector<std::string> arg_strings;
  arg_strings.push_back(options.path);
  for (const std::string& a : options.args) arg_strings.push_back(a);
  std::vector<char*> argv;
  for (std::string& s : arg_strings) argv.push_back(&s[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!options.stdout_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  if (!options.stderr_path.empty()) {
    // With the same path for both streams the file is opened twice; O_APPEND sends each write to
    // its current end, so neither overwrites the other.
    posix_spawn_file_actions_addopen(&actions, 2, options.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  // The child starts with default signal handling and nothing blocked,
  // whatever this process has set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, options.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so strerror needs rc and not errno.
  if (rc != 0) {
    *error = "cannot start " + options.path + ": " + strerror(rc);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, OpenPidFd(pid)));
}

ChildProcess::~ChildProcess() {
  if (!TryReap()) {
    kill(static_cast<pid_t>(pid_), SIGKILL);
    ExitStatus ignored;
    WaitForExit(-1, &ignored);
  }
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool ChildProcess::TryReap() {
  if (reaped_) return true;
  int wstatus = 0;
  pid_t r;
  do {
    r = waitpid(static_cast<pid_t>(pid_), &wstatus, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == static_cast<pid_t>(pid_)) {
    reaped_ = true;
    status_ = DecodeWaitStatus(wstatus);
    return true;
  }
  if (r < 0 && errno == ECHILD) {
    // Someone else reaped it; it has ended, its status is unknown.
    reaped_ = true;
    // status_ keeps its defaults, so WaitForExit returns true with neither exited nor signaled
    // set.
    return true;
  }
  return false;
}

bool ChildProcess::Running() { return !TryReap(); }

bool ChildProcess::WaitForExit(int timeout_ms, ExitStatus* status) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    if (TryReap()) {
      *status = status_;
      return true;
    }
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The time left is cut to whole milliseconds, so less than 1 ms counts as timed out; a
      // time-out of 0 makes one reap attempt and returns.
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(left.count());
    }
    if (handle_ >= 0) {
      // The process descriptor polls readable once the child has ended.
      struct pollfd p = {static_cast<int>(handle_), POLLIN, 0};
      int r = poll(&p, 1, wait_ms);
      // An interrupted poll goes round again with the time left recomputed.
      if (r < 0 && errno != EINTR) return false;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

void ChildProcess::Kill(int signal) {
  // Trying to reap first matters: a reaped pid may already belong to another process, which the
  // signal would then hit.
  if (!TryReap()) kill(static_cast<pid_t>(pid_), signal);
}

}  // namespace plugin_client
