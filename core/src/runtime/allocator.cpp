#include "runtime/allocator.h"

#include <malloc.h>

namespace lumora::runtime {

void tuneAllocatorForLargeMessages() {
  // Buffers up to 32 MiB (glibc's ceiling) come from the heap, and the heap is trimmed only
  // once 64 MiB lie free at its top, so an idle app still gives a burst's memory back.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

}  // namespace lumora::runtime
