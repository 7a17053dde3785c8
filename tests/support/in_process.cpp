/*
 * Joins a test client to a daemon in the same process through a socket pair: a detached thread
 * serves one end, the returned Client owns the other, and connections are counted by that thread's
 * name.
 */
#include "in_process.hpp"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connection.hpp"
#include "daemon_process.hpp"

namespace test_support {

std::unique_ptr<Client> connect_in_process(const std::shared_ptr<vornix_daemon::server::Daemon>& daemon) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Named as the daemon names its connection threads, so tests can count them.
    std::thread([daemon, socket = tavrel::Fd(fds[0])]() mutable {
        ::pthread_setname_np(::pthread_self(), "client");
        // The thread's own copy of the shared pointer keeps the daemon alive until run returns.
        vornix_daemon::server::Connection::run(daemon, std::move(socket));
    }).detach();
    return std::make_unique<Client>(tavrel::Fd(fds[1]));
}

std::size_t connection_threads() {
    const auto names = thread_names(::getpid());
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), "client"));
}

}  // namespace test_support
