// How the process's memory allocator hands freed memory back to the system.
#pragma once

namespace tavrel::platform {

// Makes the allocator give memory back to the system soon after it is freed,
// rather than keeping it for reuse. A daemon's load comes in bursts (a flood
// of output, a large snapshot) and it then idles for hours; what a burst
// freed should not stay resident all that time. Call once at start, before
// any thread starts.
void return_freed_memory_promptly();

}  // namespace tavrel::platform
