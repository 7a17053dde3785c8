// Event notification for one I/O thread: level-triggered read and write
// interest on descriptors, each switched on and off, and the end of a child
// process. On Linux this is epoll, with a pidfd standing for the process; a
// port to another system replaces this pair of files (kqueue on the BSDs).
#pragma once

#include <cstddef>
#include <span>
#include <sys/types.h>

#include "../base.hpp"

namespace tavrel::platform {

// What one wait reported about one watched source.
struct Event {
    enum class Source { Descriptor, ProcessExit };
    Source source = Source::Descriptor;
    int ident = -1;         // the descriptor, or the process id for ProcessExit
    bool readable = false;  // bytes to read (or, for a process, its end)
    bool writable = false;
    bool hang_up = false;   // the peer side is gone; a read tells how it ended
    bool error = false;
};

class EventQueue {
public:
    static Result<EventQueue> create();

    EventQueue(EventQueue&&) noexcept = default;
    EventQueue& operator=(EventQueue&&) noexcept = default;

    // Reports the descriptor on every wait while it has something to read.
    Result<void> watch_read(int fd);
    // Sets what a descriptor that is already watched is reported for:
    // reading, writing, both, or neither. Its hang-up and its errors are
    // reported in every case.
    Result<void> set_interest(int fd, bool read, bool write);
    // Reports the end of a child process of this one (once it can be waited
    // for). The child must not be reaped before its event has been seen.
    Result<void> watch_exit(pid_t pid);

    // Sleeps until at least one source is ready and fills at most
    // events.size() entries (at most 64 per call); returns how many. A signal
    // gives Interrupted.
    Result<std::size_t> wait(std::span<Event> events);

private:
    explicit EventQueue(Fd queue) : queue_(std::move(queue)) {}

    Fd queue_;
    Fd process_;  // the pidfd of the watched process
    pid_t pid_ = -1;
};

}  // namespace tavrel::platform
