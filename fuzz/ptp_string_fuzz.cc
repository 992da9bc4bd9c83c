// The PTP string reader as picture retrieval uses it: the ObjectInfo file
// name (units from byte 53) and the transfer-candidate name
// (units from byte 4).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ptp/ptp_strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  uint8_t* copy = new uint8_t[size == 0 ? 1 : size];  // exact size: overreads are caught
  if (size > 0) std::memcpy(copy, data, size);
  const uint32_t offsets[] = {53, 4};
  for (uint32_t off : offsets) {
    const std::string name = ptp::ReadUtf16LowBytes(copy, static_cast<uint32_t>(size), off, 511);
    if (name.size() > 511 || name.size() * 2 > size) __builtin_trap();
  }
  delete[] copy;
  return 0;
}
