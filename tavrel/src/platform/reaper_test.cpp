#include "reaper.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pty_harness.hpp"

namespace tavrel::platform {
namespace {

using namespace test_support;

// Only system calls in the child of a threaded process.
pid_t fork_child(bool wait_for_a_signal, int status) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        while (wait_for_a_signal) ::pause();
        ::_exit(status);
    }
    return pid;
}

bool reaper_running() { return thread_names().count("reaper") > 0; }

// Children handed over are collected whenever they end, in any order, also
// one that has ended already; a child that was not handed over is left to
// whoever waits for it. With nothing left to wait for, the reaper's thread
// and descriptors go, and the next child brings them back.
TEST(Reaper, ReapsEachChildHandedOverWhenItEndsAndNoOther) {
    const auto descriptors = open_descriptors();
    const pid_t first = fork_child(true, 0);
    const pid_t second = fork_child(true, 0);
    const pid_t own = fork_child(false, 3);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    ASSERT_GT(own, 0);

    reap_when_ended(first);
    reap_when_ended(second);
    EXPECT_EQ(thread_names().count("reaper"), 1u);
    ::kill(second, SIGKILL);
    EXPECT_TRUE(reaped(second));
    EXPECT_TRUE(children().contains(first));
    ::kill(first, SIGKILL);
    EXPECT_TRUE(reaped(first));

    int status = 0;
    ASSERT_EQ(::waitpid(own, &status, 0), own) << "the reaper took a child it was not given";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    EXPECT_TRUE(test_support::eventually([] { return !reaper_running(); }, 30s));
    EXPECT_TRUE(no_descriptor_added(descriptors));

    const pid_t ended = fork_child(false, 0);
    ASSERT_GT(ended, 0);
    while (::waitid(P_PID, static_cast<id_t>(ended), nullptr, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
    }
    reap_when_ended(ended);
    EXPECT_TRUE(reaped(ended));
    EXPECT_TRUE(test_support::eventually([] { return !reaper_running(); }, 30s));
    EXPECT_TRUE(no_descriptor_added(descriptors));
}

}  // namespace
}  // namespace tavrel::platform
