// Descriptor-table facilities a forked child uses before exec. On Linux
// close_range; a port uses closefrom or a loop over its descriptor table.
#pragma once

namespace tavrel::platform {

// Marks every descriptor from first upwards close-on-exec, so that a program
// about to be executed inherits none of them. Async-signal-safe: one system
// call, no allocation. Returns 0, or -1 with errno set.
int close_on_exec_from(int first) noexcept;

}  // namespace tavrel::platform
