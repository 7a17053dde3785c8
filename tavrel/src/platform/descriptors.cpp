/*
 * Sets close-on-exec on the open descriptors from a given number upwards, closing none of them
 * itself.
 */
#include "descriptors.hpp"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tavrel::platform {

int close_on_exec_from(int first) noexcept {
    return static_cast<int>(::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, CLOSE_RANGE_CLOEXEC));
}

}  // namespace tavrel::platform
