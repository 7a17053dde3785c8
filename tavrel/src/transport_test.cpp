#include "transport.hpp"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helpers.hpp"

namespace tavrel::transport {
namespace {

using test_support::TempDir;

// The next connection on a listener, waiting at most 10 s so that a broken
// connect fails the test instead of hanging it.
Fd accept_one(const Fd& listener) {
    pollfd ready{listener.get(), POLLIN, 0};
    if (::poll(&ready, 1, 10'000) != 1) return Fd();
    return Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

// A listener serves: a fresh connection reaches it.
void expect_serves(const Fd& listener, const std::string& path) {
    auto client = connect(path);
    ASSERT_TRUE(client.ok()) << client.error().to_string();
    EXPECT_TRUE(accept_one(listener).valid());
}

bool close_on_exec(const Fd& fd) { return (::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) != 0; }

// The type and permission bits of what is at path.
mode_t file_mode(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return status.st_mode;
}

TEST(Bind, ListensWithMode0600WhateverTheUmask) {
    for (mode_t mask : {0000, 0022, 0777}) {
        TempDir scratch;
        const std::string path = scratch / "main.sock";
        const mode_t old_mask = ::umask(mask);
        auto listener = bind(path);
        ::umask(old_mask);
        ASSERT_TRUE(listener.ok()) << listener.error().to_string();
        EXPECT_TRUE(S_ISSOCK(file_mode(path)));
        EXPECT_EQ(file_mode(path) & 07777, 0600u) << std::oct << mask;
        EXPECT_TRUE(close_on_exec(*listener));
        expect_serves(*listener, path);
        auto client = connect(path);
        ASSERT_TRUE(client.ok());
        EXPECT_TRUE(close_on_exec(*client));
    }
}

// A socket file whose daemon has ended, or any other file left at the path,
// is replaced by the new socket.
TEST(Bind, ReplacesALeftoverFile) {
    TempDir scratch;
    const std::string path = scratch / "main.sock";
    { auto ended = bind(path); ASSERT_TRUE(ended.ok()); }
    ASSERT_TRUE(S_ISSOCK(file_mode(path)));  // closing a listener leaves its file
    auto listener = bind(path);
    ASSERT_TRUE(listener.ok()) << listener.error().to_string();
    expect_serves(*listener, path);

    const std::string file_path = scratch / "file.sock";
    Fd(::open(file_path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    auto over_file = bind(file_path);
    ASSERT_TRUE(over_file.ok()) << over_file.error().to_string();
    expect_serves(*over_file, file_path);
}

// Two state directories with the same channel can share the fallback socket
// directory; the second daemon must not take over the first one's socket.
TEST(Bind, RefusesASocketOnWhichADaemonStillListens) {
    TempDir scratch;
    const std::string path = scratch / "main.sock";
    auto first = bind(path);
    ASSERT_TRUE(first.ok());
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);

    auto second = bind(path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().to_string(), "another daemon is listening on " + path);
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(accept_one(*first).valid());  // the probe's connection
    expect_serves(*first, path);
}

TEST(Bind, ADirectoryAtThePathFailsAndStays) {
    TempDir scratch;
    const std::string path = scratch / "main.sock";
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    auto listener = bind(path);
    ASSERT_FALSE(listener.ok());
    EXPECT_EQ(listener.error().os_code(), EISDIR);
    EXPECT_TRUE(S_ISDIR(file_mode(path)));
}

// Paths must fit a 104-byte sun_path with its NUL. A refused path leaves any
// file at it alone.
TEST(Bind, PathsOf104BytesOrMoreAreRefused) {
    TempDir scratch;
    const std::string prefix = scratch.path() + "/";
    const std::string fits = prefix + std::string(103 - prefix.size(), 's');
    const std::string too_long = prefix + std::string(104 - prefix.size(), 's');
    ASSERT_EQ(fits.size(), 103u);

    auto listener = bind(fits);
    ASSERT_TRUE(listener.ok()) << listener.error().to_string();
    expect_serves(*listener, fits);

    Fd(::open(too_long.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    for (auto operation : {bind, connect}) {
        auto result = operation(too_long);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().to_string(), "path must be shorter than SUN_LEN");
    }
    EXPECT_TRUE(S_ISREG(file_mode(too_long)));
}

TEST(Connect, FailsWithTheSystemsErrorAndRetriesNothing) {
    TempDir scratch;
    const std::string stale = scratch / "stale.sock";
    { auto ended = bind(stale); ASSERT_TRUE(ended.ok()); }
    const struct {
        std::string path;
        int code;
    } cases[] = {{stale, ECONNREFUSED}, {scratch / "missing.sock", ENOENT}, {"", ENOENT}};
    for (const auto& c : cases) {
        auto client = connect(c.path);
        ASSERT_FALSE(client.ok()) << c.path;
        EXPECT_EQ(client.error().os_code(), c.code) << c.path;
    }
    // A NUL would otherwise reach Linux's abstract namespace.
    auto with_nul = connect(std::string("\0main.sock", 10));
    ASSERT_FALSE(with_nul.ok());
    EXPECT_EQ(with_nul.error().kind(), ErrorKind::InvalidData);
}

TEST(SameUser, TrueForThisUserFalseForAnotherAndForANonSocket) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    TempDir scratch;
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const std::string path = scratch / "main.sock";
    auto listener = bind(path);
    ASSERT_TRUE(listener.ok());
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);  // let the other user reach it

    auto client = connect(path);
    ASSERT_TRUE(client.ok());
    Fd own = accept_one(*listener);
    ASSERT_TRUE(own.valid());
    EXPECT_TRUE(same_user(own.get()));

    const pid_t stranger = test_support::fork_child([&] {
        if (::setuid(test_support::other_uid) != 0) return 2;
        auto connection = connect(path);
        if (!connection) return 3;
        char byte;
        return ::read(connection->get(), &byte, 1) == 0 ? 0 : 4;  // until the daemon side closes
    });
    Fd foreign = accept_one(*listener);
    ASSERT_TRUE(foreign.valid());
    EXPECT_FALSE(same_user(foreign.get()));
    foreign.reset();
    EXPECT_EQ(test_support::wait_child(stranger), 0);

    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    Fd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
    EXPECT_FALSE(same_user(read_end.get()));
}

}  // namespace
}  // namespace tavrel::transport
