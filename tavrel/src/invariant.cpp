/*
 * Formats the message on the stack and hands it straight to write, since abort need not flush
 * stdio buffers.
 */
#include "invariant.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace tavrel {

void invariant_broken(const char* invariant, std::source_location where) {
    char message[1024];
    const int length = std::snprintf(message, sizeof message, "%s: broken invariant: %s (%s:%u)\n",
                                     program_invocation_short_name, invariant, where.file_name(),
                                     static_cast<unsigned>(where.line()));
    // snprintf returns the uncut length, or a negative value on failure: 1500 becomes 1023, which
    // leaves out the NUL.
    if (length > 0) {
        // A message cut to the buffer still names the invariant first.
        const auto size = std::min(static_cast<std::size_t>(length), sizeof message - 1);
        // A short or failed write is ignored, as the abort follows either way.
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message, size);
    }
    std::abort();
}

}  // namespace tavrel
