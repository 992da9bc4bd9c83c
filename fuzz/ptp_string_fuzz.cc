// The PTP string reader as picture retrieval uses it: the ObjectInfo file
// name (count byte at 52, units from 53) and the transfer-candidate name
// (units from byte 4).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ptp/ptp_strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  uint8_t* copy = new uint8_t[size == 0 ? 1 : size];  // exact size: overreads are caught
  if (size > 0) std::memcpy(copy, data, size);
  const int32_t offsets[] = {52, 3};
  for (int32_t off : offsets) {
    char* s = ptp::GetStringsValue(copy, static_cast<uint32_t>(size), off);
    if (std::memchr(s, 0, 512) == nullptr) __builtin_trap();
  }
  delete[] copy;
  return 0;
}
