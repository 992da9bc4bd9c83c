// Whether a named pipe exists, for the Windows test harness and the Wine
// bridge (tests/windows/e2e_wine_bridge.cc), which both look at the
// helper's pipes from outside.
#ifndef TZ_TESTS_WINDOWS_PIPE_EXISTS_H_
#define TZ_TESTS_WINDOWS_PIPE_EXISTS_H_

#include <windows.h>

#include <string>

namespace e2e {

// True when a named pipe of that name exists (some server created it).
inline bool PipeExists(const std::string& name) {
  if (::WaitNamedPipeA(name.c_str(), 1)) return true;
  return ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

}  // namespace e2e

#endif  // TZ_TESTS_WINDOWS_PIPE_EXISTS_H_
