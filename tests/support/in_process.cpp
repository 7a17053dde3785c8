#include "in_process.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "connection.hpp"

namespace test_support {

std::unique_ptr<Client> connect_in_process(const std::shared_ptr<vornix_daemon::server::Daemon>& daemon) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread(vornix_daemon::server::Connection::run, daemon, tavrel::Fd(fds[0])).detach();
    return std::make_unique<Client>(tavrel::Fd(fds[1]));
}

}  // namespace test_support
