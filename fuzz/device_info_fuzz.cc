// The DeviceInfo walk over arbitrary datasets.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ptp/ptp_dataset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  uint8_t* copy = new uint8_t[size == 0 ? 1 : size];  // exact size: overreads are caught
  if (size > 0) std::memcpy(copy, data, size);
  ZCS_DEVICE_INFO info;
  std::memset(&info, 0x5A, sizeof(info));
  SetDeviceInfoFromDeviceInfoDataset(&info, size == 0 ? nullptr : copy, static_cast<uint32_t>(size));
  if (std::memchr(info.FirmwareVersion, 0, sizeof(info.FirmwareVersion)) == nullptr) __builtin_trap();
  delete[] copy;
  return 0;
}
