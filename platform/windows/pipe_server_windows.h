// The plug-in's two named pipes, server side, on Windows:
// "\\.\pipe\tether_zelvan-plugin-input" (requests) and
// "\\.\pipe\tether_zelvan-plugin-output" (responses and events), message
// mode, one instance each, messages of at most kMaxPipeMessageBytes, all
// I/O overlapped.
#ifndef TZ_PLATFORM_WINDOWS_PIPE_SERVER_WINDOWS_H_
#define TZ_PLATFORM_WINDOWS_PIPE_SERVER_WINDOWS_H_

#include <memory>
#include <string>

#include "platform/pipe_server.h"

namespace platform {

// The pipes' full names.
extern const wchar_t kInputPipeName[];
extern const wchar_t kOutputPipeName[];
// The named mutex, in the session's namespace, that one helper holds from
// creating the pipes until the plug-in has connected to both.
extern const wchar_t kPipeMutexName[];

// A new server for the pipes named `input_name` and `output_name` (the
// product's names when empty), with `mutex_name` as the one-helper lock.
// Tests use other names so that they never meet a running helper. Any
// thread; the server then belongs to one thread.
std::unique_ptr<PipeServer> NewNamedPipeServer(const std::wstring& input_name = std::wstring(),
                                               const std::wstring& output_name = std::wstring(),
                                               const std::wstring& mutex_name = std::wstring());

}  // namespace platform

#endif  // TZ_PLATFORM_WINDOWS_PIPE_SERVER_WINDOWS_H_
