// The DeviceInfo walk and decoder over arbitrary datasets.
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
  // The whole decoder: never more codes than the data could hold.
  const ptp::DeviceInfo info = ptp::ParseDeviceInfo(size == 0 ? nullptr : copy, static_cast<uint32_t>(size));
  const size_t codes = info.operations.size() + info.events.size() + info.properties.size() +
                       info.capture_formats.size() + info.image_formats.size();
  if (codes * 2 > size) __builtin_trap();
  delete[] copy;
  return 0;
}
