// How the process's memory allocator hands freed memory back to the system.
#pragma once

namespace tavrel::platform {

// Makes the allocator give memory back to the system soon after it is freed,
// rather than keeping it for reuse. A daemon's load comes in bursts (a flood
// of output, a large snapshot) and it then idles for hours; what a burst
// freed should not stay resident all that time. Call once at start, before
// any thread starts.
void return_freed_memory_promptly();

// Hands the free memory inside every arena back to the system, not only what
// lies at an arena's top: what a closed session or a gone client freed in the
// middle of a thread's arena stays resident otherwise. Costs a walk of each
// arena's free lists under its lock, so it is for after a burst, not for
// every free.
void give_back_freed_memory();

}  // namespace tavrel::platform
