// The task allocator on Linux: the C heap. The device bus relies on this to
// grow a data-phase block with realloc.
#include <cstdlib>

#include "platform/portable_device.h"

namespace platform {
namespace wpd {

void* TaskMemAlloc(size_t bytes) {
  // malloc(0) may answer null; the task allocator hands out a valid empty
  // block instead.
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void TaskMemFree(void* block) { std::free(block); }

}  // namespace wpd
}  // namespace platform
