/*
 * Checks how a state directory and a channel become socket and lock paths, how directories are
 * made private, and how a lock passes between processes. The path tests only compare strings,
 * while the directory and lock tests work on real files in a scratch directory, and one also
 * creates the fallback directory under /tmp. Steps that would change the test process for good, or
 * that need a second lock holder, run in a child process.
 */
#include "paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helpers.hpp"

namespace tavrel::paths {
namespace {

using test_support::mode_of;
using test_support::TempDir;

// Repeats the name that paths.cpp builds in a function local to it, so the two must change
// together.
std::string fallback() { return "/tmp/vornix-" + std::to_string(::getuid()); }

TEST(Paths, ChannelsOutsideTheChannelSetAreRefusedInQuotedForm) {
    // The check goes byte by byte and accepts only ASCII letters, digits, "_" and "-", so both
    // bytes of an accented letter fail. Without "/" and "." a channel can't lead out of its
    // directory. The last row shows the quoting: a quote and a line feed appear as escapes in the
    // message.
    const struct {
        std::string channel;
        std::string message;
    } cases[] = {
        {"a.b", "\"a.b\" isn't a channel"},
        {"a/b", "\"a/b\" isn't a channel"},
        {"\xc3\xa9", "\"\xc3\xa9\" isn't a channel"},
        {"", "\"\" isn't a channel"},
        {"a b", "\"a b\" isn't a channel"},
        {"a\"\n", "\"a\\\"\\n\" isn't a channel"},
    };
    for (const auto& c : cases) {
        auto paths = Paths::in_dir("/state", c.channel);
        ASSERT_FALSE(paths.ok()) << c.channel;
        EXPECT_EQ(paths.error().kind(), ErrorKind::Other);
        EXPECT_EQ(paths.error().to_string(), c.message);
    }
    for (const std::string channel : {"main", "A-1_b"}) EXPECT_TRUE(Paths::in_dir("/state", channel).ok()) << channel;
}

TEST(Paths, FilesAreJoinedToTheStateDirectoryWithOneSeparator) {
    // An empty directory gets no separator, which keeps the files relative to the working
    // directory; a "/" there would move them to the root.
    const struct {
        std::string dir;
        std::string socket, hooks, lock;
    } cases[] = {
        {"/state", "/state/A-1_b.sock", "/state/A-1_b-hooks.sock", "/state/A-1_b.lock"},
        {"/state/", "/state/A-1_b.sock", "/state/A-1_b-hooks.sock", "/state/A-1_b.lock"},
        {"rel/d", "rel/d/A-1_b.sock", "rel/d/A-1_b-hooks.sock", "rel/d/A-1_b.lock"},
        {"", "A-1_b.sock", "A-1_b-hooks.sock", "A-1_b.lock"},
    };
    for (const auto& c : cases) {
        auto paths = Paths::in_dir(c.dir, "A-1_b");
        ASSERT_TRUE(paths.ok()) << c.dir;
        // The directory is stored as it was given, trailing "/" included.
        EXPECT_EQ(paths->dir, c.dir);
        EXPECT_EQ(paths->socket, c.socket);
        EXPECT_EQ(paths->hooks, c.hooks);
        EXPECT_EQ(paths->lock, c.lock);
    }
}

// The hook socket's path in the state directory is d + 1 + c + 11 bytes (no
// separator when the directory ends in "/"); past 100 both sockets move to
// the short fallback, while the lock file stays where the lock is expected.
TEST(Paths, SocketsMoveToTheFallbackPastOneHundredBytes) {
    // Only the hook path is measured. It is the longer of the two, with 11 bytes after the channel
    // against 5 for ".sock", so the client socket fits whenever the hook socket does.
    const struct {
        std::string dir;
        bool moved;
    } cases[] = {
        {"/" + std::string(83, 'd'), false},        // 84 + 1 + 4 + 11 = 100
        {"/" + std::string(84, 'd'), true},         // 101
        {"/" + std::string(83, 'd') + "/", false},  // 85 + 4 + 11 = 100, no separator added
        {"/" + std::string(84, 'd') + "/", true},   // 101
    };
    for (const auto& c : cases) {
        auto paths = Paths::in_dir(c.dir, "main");
        ASSERT_TRUE(paths.ok());
        // Ends in one "/" in each case, so the file names can be appended directly.
        const std::string socket_dir = c.moved ? fallback() + "/" : (c.dir.back() == '/' ? c.dir : c.dir + "/");
        EXPECT_EQ(paths->socket, socket_dir + "main.sock") << c.dir.size();
        EXPECT_EQ(paths->hooks, socket_dir + "main-hooks.sock") << c.dir.size();
        EXPECT_EQ(paths->lock, (c.dir.back() == '/' ? c.dir : c.dir + "/") + "main.lock");
    }
}

TEST(Paths, DefaultStateDirectoryIsUnderHomeAndAnEmptyHomeCountsAsUnset) {
    test_support::ScopedEnv home("HOME", "/home/someone");
    auto paths = Paths::create("main");
    ASSERT_TRUE(paths.ok());
    EXPECT_EQ(paths->dir, "/home/someone/Library/Application Support/kelvardin/daemon");
    EXPECT_EQ(paths->lock, "/home/someone/Library/Application Support/kelvardin/daemon/main.lock");

    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    // The entry belongs to the C library and a later lookup may overwrite it, so the directory is
    // copied into a string at once.
    const std::string database_dir = std::string(entry->pw_dir) + "/Library/Application Support/kelvardin/daemon";
    ::setenv("HOME", "", 1);
    // HOME exists here but is empty. home_dir tests the first byte as well as the pointer;
    // otherwise the path would start at "/Library".
    paths = Paths::create("main");
    ASSERT_TRUE(paths.ok());
    EXPECT_EQ(paths->dir, database_dir);
    ::unsetenv("HOME");
    paths = Paths::create("main");
    ASSERT_TRUE(paths.ok());
    EXPECT_EQ(paths->dir, database_dir);
}

// Without HOME and without an entry in the user database there is no home,
// and that is said before the channel is looked at.
TEST(Paths, NoHomeDirectoryIsAnErrorBeforeTheChannelIsChecked) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to become a user without an account";
    constexpr uid_t unknown = 54321;
    if (::getpwuid(unknown) != nullptr) GTEST_SKIP() << "uid 54321 has an account here";
    // Dropping root can't be undone, so it happens in a child. The exit code tells which step
    // failed: 2 for setuid, 3 for an unexpected success, 4 for the wrong error.
    const int result = test_support::in_child([] {
        ::unsetenv("HOME");
        if (::setuid(unknown) != 0) return 2;
        // "a.b" is an invalid channel as well, so the message about the home directory proves
        // which check comes first.
        auto paths = Paths::create("a.b");
        if (paths.ok()) return 3;
        return paths.error().kind() == ErrorKind::Other && paths.error().to_string() == "no home directory" ? 0 : 4;
    });
    EXPECT_EQ(result, 0);
}

TEST(PrivateDir, CreatesMissingParentsAndNarrowsOnlyTheLastDirectory) {
    TempDir scratch;
    // A fixed umask makes the parents' mode predictable: 0777 without 022 is 0755. It applies to
    // the whole process, so it is put back before an assertion can leave the test.
    const mode_t old_mask = ::umask(022);
    auto made = private_dir(scratch / "a/b/c");
    ::umask(old_mask);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    EXPECT_EQ(mode_of(scratch / "a"), 0755u);
    EXPECT_EQ(mode_of(scratch / "a/b/c"), 0700u);
}

// Only the nine permission bits are compared: a directory already at 0700 is
// left alone (its set-group-id bit shows that no chmod was made), any other
// mode is narrowed.
TEST(PrivateDir, NarrowsAnOpenDirectoryAndLeavesAPrivateOneUntouched) {
    // The mode must equal 0700, not merely be no wider, so 0500 gains the owner's write bit.
    const struct {
        mode_t before, after;
    } cases[] = {{0755, 0700}, {0777, 0700}, {0500, 0700}, {02700, 02700}, {0700, 0700}};
    for (const auto& c : cases) {
        TempDir scratch;
        const std::string dir = scratch / "state";
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        // mkdir's mode is cut by the umask, so chmod sets the exact starting mode, such as 0777.
        ASSERT_EQ(::chmod(dir.c_str(), c.before), 0);
        auto made = private_dir(dir);
        ASSERT_TRUE(made.ok()) << made.error().to_string();
        EXPECT_EQ(mode_of(dir), c.after) << std::oct << c.before;
    }
}

TEST(PrivateDir, RefusesALinkAForeignOwnerAndAFile) {
    TempDir scratch;
    const std::string own = scratch / "own";
    const std::string link = scratch / "link";
    const std::string foreign = scratch / "foreign";
    // The link's target would pass on its own, being a private directory of this user, so a
    // refusal can only come from the link itself.
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    // Giving a directory to another user needs root's privilege, so the test stops here without
    // it.
    ASSERT_EQ(::chown(foreign.c_str(), test_support::other_uid, test_support::other_uid), 0);

    // A trailing "/" would make lstat follow the link; it is refused all the same.
    for (const std::string& path : {link, link + "/", foreign, foreign + "/"}) {
        auto made = private_dir(path);
        ASSERT_FALSE(made.ok()) << path;
        // The message repeats the path as passed, with its "/", though the check ran on the
        // trimmed name.
        EXPECT_EQ(made.error().to_string(), path + " belongs to someone else");
    }
    EXPECT_EQ(mode_of(foreign), 0700u);

    const std::string file = scratch / "file";
    Fd(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    auto made = private_dir(file);
    ASSERT_FALSE(made.ok());
    // A file fails before the ownership check: mkdir reports EEXIST, stat finds no directory, and
    // create_dir_all returns the error it had saved from mkdir.
    EXPECT_EQ(made.error().os_code(), EEXIST);
}

TEST(CreateDirs, MakesTheStateAndTheFallbackSocketDirectoryPrivate) {
    TempDir scratch;
    // The last component alone is 100 bytes, so the hook path passes the limit wherever the
    // scratch directory lies.
    const std::string dir = scratch / std::string(100, 'd');
    auto paths = Paths::in_dir(dir, "main");
    ASSERT_TRUE(paths.ok());
    ASSERT_EQ(paths->socket, fallback() + "/main.sock");
    auto made = paths->create_dirs();
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    EXPECT_EQ(mode_of(dir), 0700u);
    // This directory lies outside the scratch directory and may exist already; private_dir accepts
    // it if it is a real directory of this user.
    EXPECT_EQ(mode_of(fallback()), 0700u);
}

TEST(CreateDirs, AnEmptyStateDirectoryFailsAsAMissingFile) {
    auto paths = Paths::in_dir("", "main");
    ASSERT_TRUE(paths.ok());
    // mkdir of an empty path gives ENOENT. The parent is empty too, so create_dir_all doesn't
    // recurse and returns that error.
    auto made = paths->create_dirs();
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().os_code(), ENOENT);
}

// The lock belongs to the open file of another process: this one gets none
// while that process lives, and the lock once it has ended.
TEST(TryLock, ALockHeldByAnotherProcessGivesNoneUntilItEnds) {
    TempDir scratch;
    const std::string lock = scratch / "main.lock";
    {
        Fd file(::open(lock.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        // The content shows at the end that try_lock opens an existing file without truncating it.
        ASSERT_EQ(::write(file.get(), "keep", 4), 4);
    }
    // Two pipes keep the processes in step: the child reports on the first once it has tried the
    // lock, then waits on the second until the parent closes it.
    int ready[2], release[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    Fd ready_read(ready[0]), ready_write(ready[1]), release_read(release[0]), release_write(release[1]);
    const pid_t holder = test_support::fork_child([&] {
        release_write.reset();  // so that the parent's close is seen as end of file
        auto held = try_lock(lock);
        const char status = held.ok() && held->has_value() ? 'y' : 'n';
        if (::write(ready_write.get(), &status, 1) != 1) return 1;
        char byte;
        return ::read(release_read.get(), &byte, 1) >= 0 ? 0 : 1;  // holds until released
    });
    ASSERT_GT(holder, 0);
    // With this copy left open, the read below would block for good if the child died before
    // writing, as end of file would never come.
    ready_write.reset();
    char status = 0;
    ASSERT_EQ(::read(ready_read.get(), &status, 1), 1);
    ASSERT_EQ(status, 'y');

    // A lock held elsewhere is a success without a value; errors are kept for calls that really
    // failed.
    auto second = try_lock(lock);
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_FALSE(second->has_value());

    release_write.reset();
    // Waiting for the child makes sure its lock file is closed, and the lock with it, before the
    // third attempt.
    EXPECT_EQ(test_support::wait_child(holder), 0);
    auto third = try_lock(lock);
    ASSERT_TRUE(third.ok());
    EXPECT_TRUE(third->has_value());

    char content[8] = {};
    Fd file(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    // The zeroed buffer is longer than the four bytes, so the text stays terminated for the
    // comparison below.
    EXPECT_EQ(::read(file.get(), content, sizeof content), 4);
    EXPECT_STREQ(content, "keep");
}

TEST(TryLock, AnUnopenableLockFileIsAnError) {
    TempDir scratch;
    // O_CREAT makes the file but not its directory, so the state directory has to exist before the
    // lock is tried.
    auto held = try_lock(scratch / "missing/main.lock");
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().os_code(), ENOENT);
}

}  // namespace
}  // namespace tavrel::paths
