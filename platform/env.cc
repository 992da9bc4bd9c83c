#include <atomic>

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

}  // namespace platform
