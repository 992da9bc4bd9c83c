// The task allocator on Windows: COM's. Identifiers, transfer contexts and
// data blocks that WPD hands out are CoTaskMemAlloc blocks, so they pass
// through the portable layer without a copy.
#include <objbase.h>

#include "platform/portable_device.h"

namespace platform {
namespace wpd {

void* TaskMemAlloc(size_t bytes) {
  // CoTaskMemAlloc(0) gives a valid empty block already; asking for one
  // byte keeps that true whatever the allocator does.
  return ::CoTaskMemAlloc(bytes == 0 ? 1 : bytes);
}

void TaskMemFree(void* block) { ::CoTaskMemFree(block); }

}  // namespace wpd
}  // namespace platform
