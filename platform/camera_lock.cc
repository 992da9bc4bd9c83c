#include "platform/camera_lock.h"

#include <cstdint>
#include <cstdio>

namespace platform {

std::string CameraLockName(const std::string& scope, const std::u16string& id) {
  // 64-bit FNV-1a over the scope, a separator and the identifier's units.
  uint64_t hash = 0xcbf29ce484222325ull;
  auto add = [&hash](uint32_t byte) {
    hash ^= byte & 0xFFu;
    hash *= 0x100000001b3ull;
  };
  for (char c : scope) add(static_cast<unsigned char>(c));
  add(0);
  for (char16_t unit : id) {
    add(unit);
    add(static_cast<uint32_t>(unit) >> 8);
  }
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(hash));
  return std::string("tether_zelvan-camera-") + hex;
}

}  // namespace platform
