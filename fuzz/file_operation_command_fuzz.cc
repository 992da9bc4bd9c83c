// The camera's file-operation command block, of any length.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "camera/camera_operations.h"

using camera::ParseFileOperationCommand;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  uint8_t* copy = new uint8_t[size == 0 ? 1 : size];  // exact size: overreads are caught
  if (size > 0) std::memcpy(copy, data, size);
  const uint8_t type =
      ParseFileOperationCommand(size == 0 ? nullptr : copy, static_cast<uint32_t>(size)).type;
  if (size < 5 && type != 0) __builtin_trap();
  if (size >= 5 && type != copy[0]) __builtin_trap();
  delete[] copy;
  return 0;
}
