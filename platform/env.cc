#include <atomic>
#include <cstdio>
#include <string>

#include "platform/env.h"

namespace platform {
namespace {
std::atomic<Env*> g_current{nullptr};
}  // namespace

Env* Env::Current() {
  Env* env = g_current.load(std::memory_order_acquire);
  return env != nullptr ? env : Default();
}

void Env::SetCurrent(Env* env) { g_current.store(env, std::memory_order_release); }

void Env::WriteLogLine(const std::string& line) {
  // One write of the whole line: a stream write of a single buffer is not
  // split by other writers of the same stream.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace platform
