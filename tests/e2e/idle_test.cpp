// Idle exit end to end, on the daemon built with a two-second idle limit in
// place of 300 seconds (short_idle_daemon, tests/test_daemon.cpp): everything
// else about it is the real executable.
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon_process.hpp"
#include "test_client.hpp"
#include "transport.hpp"

namespace {

using namespace std::chrono_literals;
using namespace test_support;
using Clock = std::chrono::steady_clock;

constexpr auto idle_limit = 2s;
const std::string idle_line = "vornix-daemon: idle, exiting\n";

DaemonOptions short_idle(DaemonOptions options = {}) {
    options.program = SHORT_IDLE_DAEMON_PATH;
    return options;
}

bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Nobody comes: once the limit has passed the daemon says so and ends with
// status 0, its lock released and its socket files left for the next start.
TEST(IdleExit, UnusedDaemonExitsOnceTheLimitHasPassed) {
    const auto before = Clock::now();
    Daemon daemon(short_idle());
    ASSERT_TRUE(daemon.started()) << daemon.err();
    EXPECT_EQ(daemon.process().wait(), 0);
    EXPECT_GE(Clock::now() - before, idle_limit);
    EXPECT_TRUE(daemon.process().wait_for_err(idle_line));
    EXPECT_TRUE(daemon.err().ends_with(idle_line)) << daemon.err();
    EXPECT_TRUE(exists(daemon.socket()));
    EXPECT_TRUE(exists(daemon.hooks()));

    Daemon next(short_idle(in_dir(daemon.dir(), daemon.channel())));
    EXPECT_TRUE(next.started()) << next.err();
}

// A client that said hello holds the daemon up for as long as it stays; the
// limit then runs from its disconnect. A connection that never said hello,
// and hook posts arriving all the while, do not count.
TEST(IdleExit, OnlyARegisteredClientKeepsTheDaemonAlive) {
    Daemon daemon(short_idle());
    ASSERT_TRUE(daemon.started()) << daemon.err();
    auto client = Client::connect(daemon.socket());
    ASSERT_TRUE(client);
    ASSERT_EQ(client->hello()["ok"]["protocol"], 1);
    EXPECT_EQ(daemon.process().wait(3 * idle_limit), std::nullopt) << daemon.err();

    auto silent = Client::connect(daemon.socket());
    ASSERT_TRUE(silent);
    ASSERT_EQ(silent->request({{"type", "list"}})["error"], "say hello first");
    const auto disconnected = Clock::now();
    client.reset();

    constexpr std::string_view post = "POST /hook HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
    std::optional<int> status;
    for (int i = 0; i < 200 && !status; ++i) {
        if (auto hook = tavrel::transport::connect(daemon.hooks())) {
            (void)::send(hook->get(), post.data(), post.size(), MSG_NOSIGNAL);
            ::shutdown(hook->get(), SHUT_WR);
        }
        status = daemon.process().wait(100ms);
    }
    EXPECT_EQ(status, 0) << daemon.err();
    EXPECT_GE(Clock::now() - disconnected, idle_limit);
    EXPECT_TRUE(daemon.process().wait_for_err(idle_line));
    EXPECT_TRUE(daemon.err().ends_with(idle_line)) << daemon.err();
}

// A session holds the daemon up with no client left; once it is closed and
// its client gone, the limit runs.
TEST(IdleExit, ASessionKeepsTheDaemonAliveWithoutClients) {
    TempDir home("vornix-home");
    DaemonOptions options = short_idle();
    options.env = {{"SHELL", "/bin/sh"}, {"HOME", home.path()}, {"ENV", ""}};
    Daemon daemon(std::move(options));
    ASSERT_TRUE(daemon.started()) << daemon.err();
    auto client = Client::connect(daemon.socket());
    ASSERT_TRUE(client);
    ASSERT_EQ(client->hello()["ok"]["protocol"], 1);
    const Json spawned = client->request(spawn_request(test_id(1), home.path()));
    ASSERT_TRUE(spawned.contains("ok")) << spawned;
    client.reset();
    EXPECT_EQ(daemon.process().wait(3 * idle_limit), std::nullopt) << daemon.err();

    client = Client::connect(daemon.socket());
    ASSERT_TRUE(client);
    ASSERT_EQ(client->hello()["ok"]["protocol"], 1);
    ASSERT_TRUE(client->request({{"type", "close"}, {"id", test_id(1).to_string()}}).contains("ok"));
    client.reset();
    EXPECT_EQ(daemon.process().wait(), 0) << daemon.err();
    EXPECT_TRUE(daemon.process().wait_for_err(idle_line));
}

}  // namespace
