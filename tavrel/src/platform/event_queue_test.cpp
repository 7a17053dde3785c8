/*
 * Runs the event queue against real pipes and forked children, bringing about one condition at a
 * time and checking what the next wait returns. Where a descriptor must stay silent, a second
 * pipe, the marker, is made readable first: the wait then has something to report, and a stray
 * event shows up as a second entry. Descriptors enter through watch_read and are changed by
 * set_interest, whose two flags ask for reading and writing, in that order.
 */
#include "event_queue.hpp"

#include <array>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrel::platform {
namespace {

struct Pipe {
    Fd read, write;
    Pipe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        read = Fd(ends[0]);
        write = Fd(ends[1]);
    }
};

// A failed wait yields an empty vector instead of reading the missing count, so the caller's size
// check stops the test.
std::vector<Event> wait_once(EventQueue& queue) {
    std::array<Event, 8> events;
    auto count = queue.wait(events);
    EXPECT_TRUE(count.ok());
    return {events.begin(), events.begin() + static_cast<std::ptrdiff_t>(count.ok() ? *count : 0)};
}

// The I/O loop reads at most one chunk per event and relies on being told
// again about what it left unread.
TEST(EventQueue, ReportsUnreadBytesOnEveryWait) {
    auto queue = EventQueue::create();
    ASSERT_TRUE(queue.ok());
    Pipe pipe;
    ASSERT_TRUE(queue->watch_read(pipe.read.get()).ok());
    ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
    // Nothing reads the byte between the rounds, so a queue that reported only the change to
    // readable would have nothing for the second wait.
    for (int round = 0; round < 2; ++round) {
        const auto events = wait_once(*queue);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].source, Event::Source::Descriptor);
        EXPECT_EQ(events[0].ident, pipe.read.get());
        EXPECT_TRUE(events[0].readable);
        EXPECT_FALSE(events[0].writable);
    }
}

TEST(EventQueue, ReportsWritabilityExactlyWhileAskedFor) {
    auto queue = EventQueue::create();
    ASSERT_TRUE(queue.ok());
    Pipe watched, marker;
    ASSERT_TRUE(queue->watch_read(watched.write.get()).ok());
    ASSERT_TRUE(queue->watch_read(marker.read.get()).ok());

    ASSERT_TRUE(queue->set_interest(watched.write.get(), true, true).ok());
    auto events = wait_once(*queue);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ident, watched.write.get());
    EXPECT_TRUE(events[0].writable);

    ASSERT_TRUE(queue->set_interest(watched.write.get(), true, false).ok());
    ASSERT_EQ(::write(marker.write.get(), "x", 1), 1);
    events = wait_once(*queue);
    ASSERT_EQ(events.size(), 1u) << "a writable descriptor without write interest woke the wait";
    EXPECT_EQ(events[0].ident, marker.read.get());
}

// The I/O loop stops reading a terminal for a while; its hang-up must still
// wake the loop, which would otherwise never learn of the end.
TEST(EventQueue, WithoutReadInterestOnlyTheHangUpIsReported) {
    auto queue = EventQueue::create();
    ASSERT_TRUE(queue.ok());
    Pipe watched, marker;
    ASSERT_TRUE(queue->watch_read(watched.read.get()).ok());
    ASSERT_TRUE(queue->watch_read(marker.read.get()).ok());
    ASSERT_EQ(::write(watched.write.get(), "x", 1), 1);

    ASSERT_TRUE(queue->set_interest(watched.read.get(), false, false).ok());
    ASSERT_EQ(::write(marker.write.get(), "x", 1), 1);
    auto events = wait_once(*queue);
    ASSERT_EQ(events.size(), 1u) << "unread bytes were reported without read interest";
    EXPECT_EQ(events[0].ident, marker.read.get());

    // The marker's byte is still unread and would be reported beside the hang-up.
    ASSERT_TRUE(queue->set_interest(marker.read.get(), false, false).ok());
    watched.write.reset();
    events = wait_once(*queue);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ident, watched.read.get());
    EXPECT_TRUE(events[0].hang_up);
    // The first byte is still in the pipe here; it goes unreported for lack of read interest, not
    // for lack of data.
    EXPECT_FALSE(events[0].readable);

    ASSERT_TRUE(queue->set_interest(watched.read.get(), true, false).ok());
    events = wait_once(*queue);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].readable) << "the unread byte is reported again";
}

TEST(EventQueue, ReportsTheEndOfAChildAlsoWhenItEndedBeforeTheWatch) {
    for (const bool ended_first : {false, true}) {
        auto queue = EventQueue::create();
        ASSERT_TRUE(queue.ok());
        Pipe go;
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The read end is non-blocking: an empty pipe gives EAGAIN, and the child sleeps a
            // millisecond before it tries again, until the parent's byte lets it exit.
            char byte;
            while (::read(go.read.get(), &byte, 1) == -1 && errno == EAGAIN) ::usleep(1000);
            ::_exit(0);
        }
        if (ended_first) {
            ASSERT_EQ(::write(go.write.get(), "x", 1), 1);
            // WNOWAIT leaves the child unreaped, so its pid still names it for watch_exit and for
            // the waitpid below.
            siginfo_t info{};
            ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // a zombie now
        }
        ASSERT_TRUE(queue->watch_exit(pid).ok());
        if (!ended_first) {
            ASSERT_EQ(::write(go.write.get(), "x", 1), 1);
        }
        const auto events = wait_once(*queue);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].source, Event::Source::ProcessExit);
        EXPECT_EQ(events[0].ident, pid);
        int status = 0;
        // Returns the pid only if the queue reported the exit without reaping the child.
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    }
}

}  // namespace
}  // namespace tavrel::platform
