// The hand-shake of a drain round between a Windows benchmark program and
// scripts/bench-windows.sh: the program says it is ready for round N with
// the file READY.<N> in its directory; the script presses the camera's
// button, waits until the camera holds the pictures and answers with
// GO.<N>.
#ifndef TZ_BENCH_WINDOWS_DRAIN_ROUND_H_
#define TZ_BENCH_WINDOWS_DRAIN_ROUND_H_

#include <windows.h>

#include <chrono>
#include <string>

namespace bench {

// Creates READY.<round> in `dir` and waits for GO.<round>. An empty
// string once GO is there; otherwise what went wrong (READY could not be
// made, or no GO within two minutes).
inline std::string AwaitDrainRound(const std::string& dir, int round) {
  const std::string ready = dir + "\\READY." + std::to_string(round);
  const std::string go = dir + "\\GO." + std::to_string(round);
  HANDLE marker =
      ::CreateFileA(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker == INVALID_HANDLE_VALUE) return "cannot create " + ready;
  ::CloseHandle(marker);
  const auto asked = std::chrono::steady_clock::now();
  while (::GetFileAttributesA(go.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (std::chrono::steady_clock::now() - asked > std::chrono::minutes(2)) return "no " + go + " from the script";
    ::Sleep(1);
  }
  return std::string();
}

}  // namespace bench

#endif  // TZ_BENCH_WINDOWS_DRAIN_ROUND_H_
