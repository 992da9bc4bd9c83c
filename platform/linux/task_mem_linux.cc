// The task allocator on Linux: the C heap. The device bus relies on this to
// grow a data-phase block with realloc.
#include <malloc.h>

#include <cstdlib>
#include <mutex>

#include "platform/portable_device.h"

namespace platform {
namespace wpd {

namespace {

// A picture's data phase passes through blocks of up to 1 MiB (one piece,
// read, written to the file and freed), hundreds of them per picture.
// Left to itself glibc gives such blocks back to the system as soon as they
// are freed (a block above its mapping threshold is unmapped; a large free
// area at the top of a heap is trimmed), and every new block then faults in
// fresh, cleared pages, which cost more than receiving and writing the
// bytes. Fixed thresholds above the piece size keep the pieces in the heap
// for reuse; at most kKeptFreeBytes of freed memory stays with the process.
constexpr int kMapAboveBytes = 4 << 20;
constexpr int kKeptFreeBytes = 8 << 20;

void KeepPiecesInTheHeap() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, kMapAboveBytes);
    ::mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
  });
}

}  // namespace

void* TaskMemAlloc(size_t bytes) {
  KeepPiecesInTheHeap();
  // malloc(0) may answer null; the task allocator hands out a valid empty
  // block instead.
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void TaskMemFree(void* block) { std::free(block); }

}  // namespace wpd
}  // namespace platform
