// Checks of what the code itself guarantees, never of what comes from
// outside: a broken invariant is a bug, while bad input stays an Error value
// that becomes a response or a message.
//
// Checked in every build, the optimised one that ships included (an assert
// would vanish with NDEBUG and leave undefined behaviour in its place). A
// broken invariant ends the process at once with a message that names it and
// where it was checked: the state it guards is already wrong, and going on
// would send clients bytes that are not the session's, or fail later far
// from the cause. The sessions' shells see their terminals hang up, as they
// do whenever the daemon ends.
#pragma once

#include <source_location>

namespace tavrel {

// Writes the message to standard error and aborts; allocates nothing, so it
// may run anywhere, a memory hook included.
[[noreturn]] void invariant_broken(const char* invariant, std::source_location where);

// Ends the process unless `holds`. `invariant` says what always holds, as a
// sentence: "a session's state holds its engine from the spawn on".
inline void check_invariant(bool holds, const char* invariant,
                            std::source_location where = std::source_location::current()) {
    if (!holds) [[unlikely]]
        invariant_broken(invariant, where);
}

}  // namespace tavrel
