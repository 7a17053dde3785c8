/*
 * Turns epoll's reports into Event entries, so that descriptors and the end of a process arrive
 * through one wait. Sources are added by the watch calls, and set_interest only changes a
 * descriptor added before. wait tells the process from a descriptor by comparing with the stored
 * pidfd, so it recognizes only the process watched last.
 */
#include "event_queue.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tavrel::platform {

namespace {

constexpr std::size_t max_batch = 64;

// glibc 2.36 has no wrapper everywhere; the system call is the same.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

Result<EventQueue> EventQueue::create() {
    Fd queue(::epoll_create1(EPOLL_CLOEXEC));
    if (!queue) return Error::last_os();
    return EventQueue(std::move(queue));
}

Result<void> EventQueue::watch_read(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(queue_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return Error::last_os();
    return {};
}

Result<void> EventQueue::set_interest(int fd, bool read, bool write) {
    epoll_event event{};
    event.events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
    event.data.fd = fd;
    if (::epoll_ctl(queue_.get(), EPOLL_CTL_MOD, fd, &event) != 0) return Error::last_os();
    return {};
}

Result<void> EventQueue::watch_exit(pid_t pid) {
    // A pidfd is always close-on-exec; it turns readable when the process
    // has ended, also when it had ended before this call.
    Fd process(pidfd_open(pid));
    if (!process) return Error::last_os();
    if (auto watched = watch_read(process.get()); !watched) return watched;
    // Stored only once the queue has accepted it, so a failure leaves the earlier state alone. The
    // pidfd must stay open, since closing it would end the watch.
    process_ = std::move(process);
    pid_ = pid;
    return {};
}

Result<std::size_t> EventQueue::wait(std::span<Event> events) {
    epoll_event raw[max_batch];
    // Room for 5 events asks for 5, room for 200 asks for 64. An empty span asks for 0, which
    // epoll_wait refuses with EINVAL.
    const int capacity = static_cast<int>(std::min(events.size(), max_batch));
    const int count = ::epoll_wait(queue_.get(), raw, capacity, -1);
    if (count < 0) return Error::last_os();
    for (int i = 0; i < count; ++i) {
        const std::uint32_t flags = raw[i].events;
        Event& event = events[static_cast<std::size_t>(i)];
        // Clears what an earlier wait left in the caller's entry.
        event = Event{};
        if (process_ && raw[i].data.fd == process_.get()) {
            event.source = Event::Source::ProcessExit;
            event.ident = pid_;
        } else {
            event.ident = raw[i].data.fd;
        }
        event.readable = (flags & (EPOLLIN | EPOLLPRI)) != 0;
        event.writable = (flags & EPOLLOUT) != 0;
        event.hang_up = (flags & (EPOLLHUP | EPOLLRDHUP)) != 0;
        event.error = (flags & EPOLLERR) != 0;
    }
    return static_cast<std::size_t>(count);
}

}  // namespace tavrel::platform
