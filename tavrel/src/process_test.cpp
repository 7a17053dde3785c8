#include "process.hpp"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base.hpp"
#include "helpers.hpp"

namespace tavrel::process {
namespace {

using Args = std::optional<std::vector<std::string>>;
using test_support::eventually;

// The order of the steps matters: cut after the last separator, drop leading dashes, then drop one
// suffix. So "/opt/-x" becomes "-x" and then "x", and "node.exe.exe" keeps one ".exe". The suffix
// match is case-sensitive, and a name with nothing left gives none.
TEST(ProgramName, StripsDirectoriesLoginDashesAndOneExeSuffix) {
    const struct {
        std::string argv0;
        std::optional<std::string> name;
    } cases[] = {
        {"-zsh", "zsh"},
        {"/usr/bin/vim", "vim"},
        {"/usr/local/bin/", std::nullopt},
        {"--", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"C:\\Tools\\vim.exe", "vim"},
        {"prog.EXE", "prog.EXE"},
        {".exe", std::nullopt},
        {"a.exe", "a"},
        {"node.exe.exe", "node.exe"},
        {"/opt/-x", "x"},
        {"exe", "exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(program_name(c.argv0), c.name) << c.argv0;
}

// An argument area: argc in the machine's byte order, then the given bytes.
Bytes area(std::int32_t argc, std::string_view rest) {
    // The count takes the first four bytes, so area(1, "") is exactly 4 bytes long with nothing
    // after it.
    Bytes data(4 + rest.size());
    std::memcpy(data.data(), &argc, 4);
    std::memcpy(data.data() + 4, rest.data(), rest.size());
    return data;
}

using namespace std::string_view_literals;

TEST(ParseProcargs, ReadsTheArgumentsAfterThePathAndItsPadding) {
    using List = std::vector<std::string>;
    // The sv suffix keeps the embedded NULs, where a conversion from a plain char pointer would
    // stop at the first. In the first case argc 3 ends the list after "b", so the environment
    // string behind it is not taken.
    const struct {
        const char* what;
        Bytes data;
        Args args;
    } cases[] = {
        {"an empty argument", area(3, "/bin/x\0\0\0a\0\0b\0HOME=/h\0"sv), List{"a", "", "b"}},
        {"an empty piece after the last NUL", area(2, "/bin/x\0a\0"sv), List{"a", ""}},
        {"no NUL at the end", area(2, "/bin/x\0a\0bc"sv), List{"a", "bc"}},
        {"fewer pieces than argc", area(5, "/bin/x\0a\0b"sv), List{"a", "b"}},
        {"invalid UTF-8", area(1, "/bin/x\0a\xff" "b\xe2\x82\0"sv), List{"a\uFFFDb\uFFFD"}},
        // The empty argv0's NUL goes with the padding: the list starts one
        // argument late and takes the first environment string.
        {"an empty argv0", area(2, "/bin/x\0\0\0\0b\0HOME=/h\0"sv), List{"b", "HOME=/h"}},
        {"argc 0", area(0, "/bin/x\0a\0"sv), std::nullopt},
        {"a negative argc", area(-1, "/bin/x\0a\0"sv), std::nullopt},
        {"exactly 4 bytes", area(1, ""sv), std::nullopt},
        {"fewer than 4 bytes", Bytes{1, 0, 0}, std::nullopt},
        {"a path without NUL", area(1, "/bin/x"sv), std::nullopt},
        {"only padding after the path", area(1, "/bin/x\0\0\0"sv), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_procargs(c.data), c.args) << c.what;
}

// A shell waiting on a pipe, started with the given argument vector and,
// when uid is set, as that user; it exits when the pipe is closed.
struct WaitingShell {
    // Stays -1 when the pipe or the fork fails, and a test that reaps the child itself sets it
    // back to -1 so that the destructor does not wait again.
    pid_t pid = -1;
    Fd stdin_write;

    WaitingShell(std::vector<std::string> argv, std::optional<uid_t> uid = std::nullopt) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        Fd read_end(ends[0]);
        stdin_write = Fd(ends[1]);
        std::vector<char*> raw;
        for (auto& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            if (::dup2(read_end.get(), 0) != 0) ::_exit(126);
            if (uid && ::setuid(*uid) != 0) ::_exit(126);
            ::execv("/bin/sh", raw.data());
            ::_exit(127);
        }
    }
    ~WaitingShell() {
        stdin_write.reset();
        if (pid > 0) test_support::wait_child(pid);
    }
};

TEST(Args, GivesALiveProcessItsArgumentVectorAsItIs) {
    auto own = args(::getpid());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(program_name(own->front()), "tavrel_tests");

    // After the script come $0 and two parameters that the shell accepts without using them. They
    // show that an empty argument survives and that the byte 0xff turns into one U+FFFD.
    WaitingShell shell({"-sh", "-c", "read line", "name", "", "bad\xff"});
    ASSERT_GT(shell.pid, 0);
    ASSERT_TRUE(eventually([&] {
        auto found = args(shell.pid);
        return found && found->front() == "-sh";  // once exec has replaced the fork's vector
    }));
    EXPECT_EQ(args(shell.pid), (std::vector<std::string>{"-sh", "-c", "read line", "name", "", "bad\uFFFD"}));
}

TEST(Args, NoneForAProcessThatHasEnded) {
    WaitingShell shell({"sh", "-c", "read line"});
    ASSERT_GT(shell.pid, 0);
    ASSERT_TRUE(eventually([&] {
        auto found = args(shell.pid);
        return found && found->front() == "sh";
    }));
    shell.stdin_write.reset();
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, shell.pid, &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(args(shell.pid), std::nullopt) << "a zombie";
    EXPECT_GE(test_support::wait_child(shell.pid), 0);
    EXPECT_EQ(args(shell.pid), std::nullopt) << "reaped";
    shell.pid = -1;
}

// cmdline is readable by everyone; the owner of /proc/<pid> decides.
TEST(Args, NoneForAProcessOfAnotherUser) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    WaitingShell shell({"sh", "-c", "read line"}, test_support::other_uid);
    ASSERT_GT(shell.pid, 0);
    // Wait until the shell runs as the other user, its arguments in plain view.
    const std::string dir = "/proc/" + std::to_string(shell.pid);
    ASSERT_TRUE(eventually([&] {
        struct stat status {};
        std::string cmdline;
        std::getline(std::ifstream(dir + "/cmdline"), cmdline);
        return ::stat(dir.c_str(), &status) == 0 && status.st_uid == test_support::other_uid &&
               cmdline == std::string("sh\0-c\0read line\0", 16);
    }));
    EXPECT_EQ(args(shell.pid), std::nullopt);
}

}  // namespace
}  // namespace tavrel::process
