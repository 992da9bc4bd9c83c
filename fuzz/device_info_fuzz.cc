// The DeviceInfo walk over arbitrary datasets.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ptp/ptp_dataset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  uint8_t* copy = new uint8_t[size == 0 ? 1 : size];  // exact size: overreads are caught
  if (size > 0) std::memcpy(copy, data, size);
  char version[32];
  std::memset(version, 0x5A, sizeof(version));
  ptp::ReadDeviceVersion(size == 0 ? nullptr : copy, static_cast<uint32_t>(size), version, sizeof(version));
  if (std::memchr(version, 0, sizeof(version)) == nullptr) __builtin_trap();
  delete[] copy;
  return 0;
}
