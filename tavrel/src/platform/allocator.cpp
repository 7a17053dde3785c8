// glibc: a fixed trim threshold.
#include "platform/allocator.hpp"

#include <malloc.h>

namespace tavrel::platform {

namespace {

// glibc's own starting value.
constexpr int trim_threshold = 128 * 1024;

}  // namespace

void return_freed_memory_promptly() {
    // glibc raises its trim threshold each time a large block (a snapshot's
    // buffer, say) is freed, up to 64 MiB, and every thread's arena may then
    // keep that much free memory at its top for good; malloc_trim does not
    // shrink those tops either. Setting the threshold fixes it at glibc's
    // starting value, so a free that leaves more than 128 KiB at an arena's
    // top returns it at once. Under a sanitizer's allocator the call changes
    // nothing.
    ::mallopt(M_TRIM_THRESHOLD, trim_threshold);
}

// malloc_trim answers only whether any memory went back.
void give_back_freed_memory() { (void)::malloc_trim(0); }

}  // namespace tavrel::platform
