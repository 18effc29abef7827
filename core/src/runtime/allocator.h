#pragma once

namespace lumora::runtime {

// Keeps freed heap memory for reuse instead of handing it back to the kernel after every large
// message: the tunnel and the proxy move bodies of many megabytes, and shrinking the heap after
// each one costs a TLB shootdown across all of the process's threads. Call once, first thing
// in main.
void tuneAllocatorForLargeMessages();

}  // namespace lumora::runtime
