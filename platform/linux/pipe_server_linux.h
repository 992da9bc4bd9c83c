// The plug-in link's pipes on Linux: two Unix-domain stream sockets in the
// runtime directory, named after the Windows pipes, taken under a lock file.
#ifndef TZ_PLATFORM_LINUX_PIPE_SERVER_LINUX_H_
#define TZ_PLATFORM_LINUX_PIPE_SERVER_LINUX_H_

#include <memory>
#include <string>

#include "platform/pipe_server.h"

namespace platform {

// File names inside the runtime directory.
extern const char kInputSocketName[];   // "tether_zelvan-plugin-input"
extern const char kOutputSocketName[];  // "tether_zelvan-plugin-output"
extern const char kPipeLockName[];      // "tether_zelvan-plugin.lock"

// A server in `runtime_dir`, or in RuntimeDirectory() when it is empty.
// Create() takes the lock and creates both sockets; WaitForConnection()
// accepts one connection per socket from a process of the same user id,
// then stops listening, removes both socket files and releases the lock.
std::unique_ptr<PipeServer> NewSocketPipeServer(const std::string& runtime_dir = std::string());

// Makes writes to closed sockets and pipes fail with EPIPE instead of
// killing the process. Idempotent; any thread.
void IgnoreSigpipe();

}  // namespace platform

#endif  // TZ_PLATFORM_LINUX_PIPE_SERVER_LINUX_H_
