#include "unix.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "pty_harness.hpp"
#include "shell.hpp"

namespace tavrel::pty::unix {
namespace {

using namespace test_support;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The terminal's output processing puts a carriage return before each newline, and getline
        // removes only the newline. "A=1\r\nB=2\r\n" therefore gives "A=1" and "B=2"; a kept '\r'
        // would make every value comparison fail.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        result.push_back(line);
    }
    return result;
}

// The environment a program started with options sees, as name to values
// (a name standing twice would show as two values).
std::map<std::string, std::vector<std::string>> environment_of(pty::Options options) {
    // An absolute path skips the search along PATH, so the caller's options may change that
    // variable freely. With no arguments, env prints its environment and ends.
    options.program = "/usr/bin/env";
    options.argv0 = "env";
    options.args = {};
    Session session;
    EXPECT_TRUE(spawn(session, options).ok());
    EXPECT_TRUE(session.wait_exit());
    std::map<std::string, std::vector<std::string>> result;
    for (const std::string& line : lines(session.output())) {
        // Splits at the first '=' only, so a value may hold more of them: "A=b=c" becomes the name
        // "A" with the value "b=c". Values are appended rather than assigned, which keeps a
        // duplicate name visible.
        const auto equals = line.find('=');
        if (equals != std::string::npos) result[line.substr(0, equals)].push_back(line.substr(equals + 1));
    }
    return result;
}

// ---- spawn ----

TEST(PtySpawn, OpensTheTerminalAtTheGridSizeAndResizesWithSaturation) {
    Session session;
    // The size is columns, rows, cell width and cell height, while stty prints the rows first. The
    // pixel sizes follow as 80 * 8 = 640 and 24 * 16 = 384. The exec makes sleep take over the
    // shell's pid, so the hang-up, which goes to that pid alone, ends it and no stray process
    // stays behind.
    ASSERT_TRUE(spawn(session, sh("stty size; exec sleep 300"), {80, 24, 8, 16}).ok());
    ASSERT_TRUE(session.wait_output("24 80\r\n"));
    winsize window{};
    ASSERT_EQ(::ioctl(session.pty->master(), TIOCGWINSZ, &window), 0);
    EXPECT_EQ(window.ws_row, 24);
    EXPECT_EQ(window.ws_col, 80);
    EXPECT_EQ(window.ws_xpixel, 640);
    EXPECT_EQ(window.ws_ypixel, 384);

    struct Case {
        vt::GridSize size;
        std::uint16_t xpixel, ypixel;
    };
    // The first two widths exceed 16 bits and must stop at the limit. The last case meets it
    // exactly, 255 * 257 = 65,535 in both directions, so a product that just fits is also shown to
    // pass unchanged.
    const Case cases[] = {
        {{2000, 50, 100, 16}, 65535, 800},  // 200,000 saturates
        {{65535, 1, 2, 1}, 65535, 1},       // 131,070 saturates instead of wrapping to 65,534
        {{120, 40, 0, 0}, 0, 0},            // no cell size, no pixels
        {{0, 0, 9, 9}, 0, 0},               // rows and columns pass unchanged, zero too
        {{255, 255, 257, 257}, 65535, 65535},
    };
    for (const Case& c : cases) {
        session.pty->resize(c.size);
        ASSERT_EQ(::ioctl(session.pty->master(), TIOCGWINSZ, &window), 0);
        EXPECT_EQ(window.ws_col, c.size.cols);
        EXPECT_EQ(window.ws_row, c.size.rows);
        EXPECT_EQ(window.ws_xpixel, c.xpixel) << c.size.cols << "x" << c.size.cell_width;
        EXPECT_EQ(window.ws_ypixel, c.ypixel) << c.size.rows << "x" << c.size.cell_height;
    }
}

// Looked at from outside while the shell waits in read: the daemon ignores
// SIGHUP and SIGPIPE and may block signals in the spawning thread, and the
// shell must get none of that.
TEST(PtySpawn, ShellLeadsItsOwnSessionOnTheSlaveWithDefaultSignals) {
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    // A forked child starts with the forking thread's signal mask, and both the mask and ignored
    // signals survive an exec. Without the resets in run_child, SIGUSR1 would show up in the
    // shell's SigBlk and the two ignored signals in its SigIgn.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    Session session;
    ASSERT_TRUE(spawn(session, sh("echo ready; read line")).ok());
    ASSERT_TRUE(session.wait_output("ready"));
    const int pid = static_cast<int>(session.pty->pid());
    const int master = session.pty->master();

    EXPECT_EQ(::tcgetsid(master), pid) << "the slave is the controlling terminal of the shell's session";
    EXPECT_EQ(::tcgetpgrp(master), pid) << "the shell leads the foreground process group";
    char slave[128];
    ASSERT_EQ(::ptsname_r(master, slave, sizeof slave), 0);
    // Each of the three standard descriptors must lead to the slave's own device path, which shows
    // that the dup2 loop in run_child covered them all.
    for (const char* fd : {"0", "1", "2"}) {
        const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + fd;
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), slave) << link;
    }
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    // Reads one hexadecimal mask from the status text; the 2 skips the colon and the tab behind
    // the field's name. Signal n stands at bit n - 1, so SIGHUP (1) and SIGPIPE (13) together are
    // 0x1001.
    auto mask = [&](const std::string& field) {
        const auto at = status.find(field + ":\t");
        return std::strtoull(status.c_str() + at + field.size() + 2, nullptr, 16);
    };
    // Only these two bits are checked, because run_child restores only these two actions; any
    // other signal the test process ignores is passed on. The blocked mask is replaced as a whole,
    // so that one must be zero.
    EXPECT_EQ(mask("SigIgn") & ((1ull << (SIGHUP - 1)) | (1ull << (SIGPIPE - 1))), 0u);
    EXPECT_EQ(mask("SigBlk"), 0u);
    ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
}

// A nul would cut the text short once it is passed on as a C string, so prepare_launch looks
// through every text of the recipe before a terminal or a process is made.
TEST(PtySpawn, RefusesNulBytesBeforeStartingAnything) {
    using namespace std::string_literals;
    // The s suffix builds the string with its full length. A plain literal would end at the nul,
    // "/bin/s" in the first case, and nothing would be left to refuse. There is one case for each
    // place a nul can stand, with names and values of variables apart.
    const std::function<void(pty::Options&)> cases[] = {
        [](pty::Options& o) { o.program = "/bin/s\0h"s; },
        [](pty::Options& o) { o.argv0 = "s\0h"s; },
        [](pty::Options& o) { o.args.push_back("a\0b"s); },
        [](pty::Options& o) { o.cwd = "/\0tmp"s; },
        [](pty::Options& o) { o.env["NA\0ME"s] = "value"; },
        [](pty::Options& o) { o.env["NAME"] = "val\0ue"s; },
    };
    const auto descriptors = open_descriptors();
    const auto processes = children();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        pty::Options options = sh("echo started");
        cases[i](options);
        Session session;
        auto started = spawn(session, options);
        ASSERT_FALSE(started.ok()) << "case " << i;
        EXPECT_EQ(started.error().to_string(), "nul byte found in provided data") << "case " << i;
        // spawn takes the handler by value, so a refused start destroys it on return without
        // having called it.
        EXPECT_TRUE(session.record->dropped);
        EXPECT_EQ(session.exits(), 0);
    }
    EXPECT_TRUE(no_descriptor_added(descriptors));
    EXPECT_EQ(children(), processes);
}

// A step that fails in the child comes back as the system's error, and the
// failed child is collected: no process, no descriptor, no handler call.
TEST(PtySpawn, FailedStartReturnsTheSystemErrorAndLeavesNothing) {
    TempDir dir;
    const std::string not_executable = dir / "plain-file";
    std::ofstream(not_executable) << "echo never\n";
    ::chmod(not_executable.c_str(), 0644);

    struct Case {
        const char* what;
        pty::Options options;
        const char* error;
    };
    pty::Options missing_dir = sh("echo started");
    missing_dir.cwd = dir / "missing";
    const Case cases[] = {
        {"missing directory", missing_dir, "No such file or directory (os error 2)"},
        {"missing program", program(dir / "missing-shell"), "No such file or directory (os error 2)"},
        {"program not on PATH", program("tavrel-no-such-shell"), "No such file or directory (os error 2)"},
        {"empty program", program(""), "No such file or directory (os error 2)"},
        {"not executable", program(not_executable), "Permission denied (os error 13)"},
    };
    const auto descriptors = open_descriptors();
    const auto processes = children();
    for (const Case& c : cases) {
        Session session;
        auto started = spawn(session, c.options);
        ASSERT_FALSE(started.ok()) << c.what;
        EXPECT_EQ(started.error().to_string(), c.error) << c.what;
        EXPECT_TRUE(session.record->dropped) << c.what;
        EXPECT_EQ(session.exits(), 0) << c.what;
        EXPECT_EQ(session.output(), "") << c.what;
    }
    EXPECT_TRUE(no_descriptor_added(descriptors));
    EXPECT_EQ(children(), processes);
}

TEST(PtySpawn, LooksTheProgramUpAlongThePathOfTheShellsEnvironment) {
    TempDir dir;
    ASSERT_EQ(::symlink("/bin/sh", (dir / "tavrel-test-shell").c_str()), 0);
    pty::Options options = program("tavrel-test-shell", {"-c", "echo found-on-path"});
    options.env["PATH"] = "/nonexistent:" + dir.path();
    Session session;
    ASSERT_TRUE(spawn(session, options).ok());
    EXPECT_TRUE(session.wait_output("found-on-path"));
}

TEST(PtySpawn, EnvironmentTakesAccountValuesOnlyWhereTheDaemonLacksThemAndRequestVariablesLast) {
    const auto account = passwd();
    if (!account) GTEST_SKIP() << "no account entry for this user";
    ScopedEnv inherited("TAVREL_TEST_INHERITED", "old");
    pty::Options options = program("/usr/bin/env");
    using Env = std::map<std::string, std::vector<std::string>>;

    {
        // First round: with all four variables unset, each is filled from the account, and USER
        // and LOGNAME both take the account's name. Comparing with a vector of one value also
        // rules out duplicates.
        ScopedEnv user("USER", std::nullopt), logname("LOGNAME", std::nullopt), home("HOME", std::nullopt),
            shell("SHELL", std::nullopt);
        Env env = environment_of(options);
        EXPECT_EQ(env["USER"], std::vector{account->name});
        EXPECT_EQ(env["LOGNAME"], std::vector{account->name});
        EXPECT_EQ(env["HOME"], std::vector{account->dir});
        EXPECT_EQ(env["SHELL"], std::vector{account->shell});
        EXPECT_EQ(env["TAVREL_TEST_INHERITED"], std::vector<std::string>{"old"});
    }
    {
        // Second round: a variable that is set stays as it is, even when empty or not valid UTF-8,
        // since child_environment asks only whether it exists. The SHELL value here is one that
        // user_shell would pass over.
        ScopedEnv user("USER", "someone-else"), logname("LOGNAME", "other-login"), home("HOME", ""),
            shell("SHELL", "\xff\xfe");
        Env env = environment_of(options);
        EXPECT_EQ(env["USER"], std::vector<std::string>{"someone-else"});
        EXPECT_EQ(env["LOGNAME"], std::vector<std::string>{"other-login"});
        EXPECT_EQ(env["HOME"], std::vector<std::string>{""});
        EXPECT_EQ(env["SHELL"], std::vector<std::string>{"\xff\xfe"});
    }
    {
        ScopedEnv home("HOME", std::nullopt);
        // Third round: the recipe's variables are applied last, so HOME replaces the account value
        // that was just filled in, and the inherited "old" gives way to "new" in its place rather
        // than standing beside it.
        options.env = {{"HOME", "/request/home"}, {"SHELL", "/request/sh"}, {"TAVREL_TEST_INHERITED", "new"}};
        Env env = environment_of(options);
        EXPECT_EQ(env["HOME"], std::vector<std::string>{"/request/home"});
        EXPECT_EQ(env["SHELL"], std::vector<std::string>{"/request/sh"});
        EXPECT_EQ(env["TAVREL_TEST_INHERITED"], std::vector<std::string>{"new"});
    }
}

TEST(PtySpawn, UserShellPrefersValidShellVariableThenTheAccount) {
    const auto account = passwd();
    // Follows the last two steps of user_shell, so the expected value fits whatever account runs
    // the test.
    const std::string fallback = account ? account->shell : "/bin/zsh";
    struct Case {
        std::optional<std::string> shell;
        std::string expected;
    };
    const Case cases[] = {
        {"/bin/dash", "/bin/dash"},
        {"", ""},  // empty is still valid text
        {"/bin/\xc3\xa9sh", "/bin/\xc3\xa9sh"},
        {"/bin/\xff", fallback},
        {"/bin/\xed\xa0\x80", fallback},  // an encoded surrogate is not UTF-8
        {std::nullopt, fallback},
    };
    for (const Case& c : cases) {
        ScopedEnv shell("SHELL", c.shell);
        EXPECT_EQ(user_shell(), c.expected) << c.shell.value_or("(unset)");
    }
}

// ---- the I/O thread ----

TEST(PtyIo, DeliversEveryByteInOrderThenReportsTheExitOnce) {
    Session session;
    ASSERT_TRUE(spawn(session, program("/usr/bin/seq", {"1", "100000"})).ok());
    // Waits for the handler's destruction, not just for the exit report, so that a second exit or
    // late output would already be in the record when it is checked.
    ASSERT_TRUE(session.wait_dropped());
    std::string expected;
    // The digits make 488,895 bytes and the line ends 200,000 more. At 65,536 bytes a read at
    // most, the 688,895 bytes need at least eleven reads, so the order across chunks is tested
    // too.
    for (int i = 1; i <= 100000; ++i) expected += std::to_string(i) + "\r\n";
    EXPECT_EQ(session.output(), expected);
    EXPECT_EQ(session.exits(), 1);
    EXPECT_FALSE(session.record->output_after_exit);
    EXPECT_FALSE(session.record->replies_not_empty);
    EXPECT_EQ(session.record->thread_name, "pty");
}

// A background process that keeps the terminal open after the shell ended
// (it ignores the hang-up signal, inherited from the shell) must not hold the
// exit back: the drain waits only briefly for more.
TEST(PtyIo, ShellExitIsReportedWhileABackgroundProcessHoldsTheTerminal) {
    Session session;
    // The sleep inherits the slave as its standard descriptors. As long as it lives the master
    // sees no end of stream, so the drain can finish only through its poll timing out.
    ASSERT_TRUE(spawn(session, sh("trap '' HUP; sleep 300 & echo \"holder $!\"")).ok());
    // The limit lies well below the 300 seconds of the sleep: a drain that waited for the holder
    // to close the terminal would fail here instead of passing late.
    ASSERT_TRUE(session.wait_dropped(60s));
    const std::string output = session.output();
    ASSERT_TRUE(output.starts_with("holder ")) << output;
    const int holder = std::atoi(output.c_str() + 7);
    ASSERT_GT(holder, 0);
    // The state letter follows the process name, which stands in parentheses and may itself
    // contain spaces or a ')'. Searching from the right finds the real end of the name, and two
    // characters on is the state.
    const std::string stat = read_file("/proc/" + std::to_string(holder) + "/stat");
    EXPECT_EQ(stat.substr(stat.rfind(')') + 2, 1), "S") << "the holder should still be sleeping";
    ::kill(holder, SIGKILL);
    EXPECT_EQ(output, "holder " + std::to_string(holder) + "\r\n");
    EXPECT_EQ(session.exits(), 1);
}

// Linux hands the last bytes of an exiting shell to the master after the
// exit can already be seen; none of them may be lost or come after the exit.
TEST(PtyIo, ShellThatExitsAtOnceStillHasItsOutputDeliveredFirst) {
    struct Case {
        pty::Options options;
        std::string expected;
    };
    std::string numbers;
    for (int i = 1; i <= 20000; ++i) numbers += std::to_string(i) + "\r\n";
    // The printf case ends without a newline, so an unfinished last line must arrive as well, and
    // its exit status of 3 must make no difference. The seq output is 128,894 bytes, more than one
    // read can take.
    const Case cases[] = {
        {program("/bin/true"), ""},
        {program("/bin/echo", {"quick"}), "quick\r\n"},
        {sh("printf 'a\\nb'; exit 3"), "a\r\nb"},
        {program("/usr/bin/seq", {"1", "20000"}), numbers},  // more than the terminal buffers at once
    };
    for (const Case& c : cases) {
        // Whether the exit event or the last bytes come first is a race that differs from run to
        // run, so one pass would prove little.
        for (int round = 0; round < 40; ++round) {
            Session session;
            ASSERT_TRUE(spawn(session, c.options).ok());
            ASSERT_TRUE(session.wait_dropped());
            ASSERT_EQ(session.output(), c.expected) << "round " << round;
            EXPECT_EQ(session.exits(), 1);
            EXPECT_FALSE(session.record->output_after_exit);
        }
    }
}

TEST(PtyIo, DroppedHandleHangsTheShellUpAndReapsItWithoutExit) {
    TempDir dir;
    const std::string mark = dir / "hup";
    Session session;
    ASSERT_TRUE(spawn(session, program("/bin/bash", {"-c", "trap 'echo hup > " + mark +
                                                               "; exit 0' HUP; echo ready; "
                                                               "while :; do sleep 0.05; done"}))
                    .ok());
    ASSERT_TRUE(session.wait_output("ready"));
    const int pid = static_cast<int>(session.pty->pid());
    session.pty.reset();
    ASSERT_TRUE(session.wait_dropped());
    EXPECT_EQ(session.exits(), 0);
    EXPECT_TRUE(reaped(pid)) << "the shell is reaped, not left a zombie";
    EXPECT_EQ(read_file(mark), "hup\n");
}

// A shell that ignores the hang-up outlives its dropped handle. Its I/O
// thread lets go at once of the handler (in the daemon the session's state
// and engine) and of the terminal and the wake pipe, and ends; the shell runs
// on and is reaped whenever it ends, by no thread of its own.
TEST(PtyIo, DroppedShellThatIgnoresTheHangUpKeepsNothingAndIsReapedWhenItEnds) {
    const auto descriptors = open_descriptors();
    const auto pty_threads = [] { return thread_names().count("pty"); };
    const auto threads = pty_threads();
    Session session;
    ASSERT_TRUE(spawn(session, sh("trap '' HUP; echo ready; exec sleep 600")).ok());
    ASSERT_TRUE(session.wait_output("ready"));
    const int pid = static_cast<int>(session.pty->pid());
    const struct Killer {
        int pid;
        ~Killer() { ::kill(pid, SIGKILL); }
    } killer{pid};

    session.pty.reset();
    ASSERT_TRUE(session.wait_dropped()) << "the handler is kept until the shell ends";
    EXPECT_EQ(session.exits(), 0);
    EXPECT_TRUE(test_support::eventually([&] { return pty_threads() == threads; }, 30s));
    // What is left is the reaper's: its epoll set and the shell's pidfd.
    auto only_the_reapers = [&] {
        for (const auto& [fd, target] : descriptor_targets())
            if (!descriptors.contains(fd) && !target.starts_with("anon_inode:")) return false;
        return true;
    };
    EXPECT_TRUE(test_support::eventually(only_the_reapers, 30s)) << ::testing::PrintToString(descriptor_targets());
    EXPECT_EQ(::kill(pid, 0), 0) << "the shell is not killed";

    ::kill(pid, SIGKILL);
    EXPECT_TRUE(reaped(pid)) << "the shell is left a zombie";
    EXPECT_TRUE(no_descriptor_added(descriptors));
}

// The master reports end of stream (EIO on Linux) while the shell lives on
// without its terminal: the exit is reported and the shell hung up.
TEST(PtyIo, EndOfTheTerminalWhileTheShellRunsReportsExitAndHangsUp) {
    Session session;
    // The redirections close all three of the shell's descriptors for the slave, and spawn has
    // already closed its own, so the master reaches its end while sleep runs on under the shell's
    // pid.
    ASSERT_TRUE(spawn(session, sh("exec sleep 300 0<&- 1>&- 2>&-")).ok());
    // The handler goes only after the child is reaped, so this wait ends in time only if SIGHUP
    // has killed the sleep, which would otherwise run for 300 seconds.
    ASSERT_TRUE(session.wait_dropped(60s)) << "the shell got no SIGHUP";
    EXPECT_EQ(session.exits(), 1);
}

// The daemon drops a session's Pty from inside its own handler calls; that
// must neither deadlock nor touch freed state.
TEST(PtyIo, DroppingThePtyFromItsOwnHandlerIsSafe) {
    // Holds the Pty where both the test and the handler can reach it; the mutex is needed because
    // the handler runs on the I/O thread.
    struct Slot {
        std::mutex mutex;
        std::optional<Pty> pty;
        void drop() {
            // Declared before the lock and so destroyed after it: the Pty's destructor runs with
            // the mutex already released.
            std::optional<Pty> taken;
            std::lock_guard lock(mutex);
            taken.swap(pty);
        }
    };
    // Passes each call on to the inner handler first and drops the Pty afterwards, so the record
    // is complete even for the call that ends the session.
    class Dropper : public pty::Handler {
    public:
        Dropper(std::shared_ptr<Slot> slot, std::unique_ptr<pty::Handler> inner, bool in_output)
            : slot_(std::move(slot)), inner_(std::move(inner)), in_output_(in_output) {}
        void output(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& replies) override {
            inner_->output(data, replies);
            const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
            if (in_output_ && text.find("drop-me") != std::string_view::npos) slot_->drop();
        }
        void exit() override {
            inner_->exit();
            if (!in_output_) slot_->drop();
        }

    private:
        std::shared_ptr<Slot> slot_;
        std::unique_ptr<pty::Handler> inner_;
        bool in_output_;
    };

    for (const bool in_output : {true, false}) {
        auto record = std::make_shared<Record>();
        auto slot = std::make_shared<Slot>();
        // The handler may be called before spawn returns, when the slot is still empty. The first
        // read holds "drop-me" back until the test has stored the Pty and sent a line.
        auto started = Pty::spawn(sh("stty -echo; read line; echo drop-me; read line"), default_size,
                                  std::make_unique<Dropper>(slot, std::make_unique<Recorder>(record), in_output));
        ASSERT_TRUE(started.ok());
        {
            std::lock_guard lock(slot->mutex);
            slot->pty.emplace(std::move(started.value()));
            // With one line the shell stays in its second read, so only the drop from output can
            // end the session. The extra newline answers that read too, so the shell ends by
            // itself and the drop comes from exit.
            const std::string lines = in_output ? "go\n" : "go\n\n";
            slot->pty->write(std::span(reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()));
        }
        // Starts no shell of its own; it borrows the record to use the Session's waiting
        // functions.
        Session watch;
        watch.record = record;
        ASSERT_TRUE(watch.wait_dropped()) << (in_output ? "from output" : "from exit");
        EXPECT_EQ(watch.exits(), in_output ? 0 : 1);
        std::lock_guard lock(slot->mutex);
        EXPECT_FALSE(slot->pty.has_value());
    }
}

TEST(PtyIo, TenThousandWritesArriveInOrder) {
    TempDir dir;
    const std::string received = dir / "received";
    Session session;
    ASSERT_TRUE(spawn(session, sh("stty -echo; head -n 10000 > " + received + "; echo done")).ok());
    std::string expected;
    for (int i = 0; i < 10000; ++i) {
        char line[16];
        std::snprintf(line, sizeof line, "%05d\n", i);
        session.write(line);
        expected += line;
    }
    session.pty->write({});  // nothing at all
    ASSERT_TRUE(session.wait_exit());
    EXPECT_EQ(read_file(received), expected);
}

// Input the shell never reads fills the terminal; writes to it are
// non-blocking, so the thread keeps delivering output and Pty::write returns.
TEST(PtyIo, ShellThatDoesNotReadItsInputStillHasItsOutputDelivered) {
    TempDir dir;
    const std::string go = dir / "go";
    Session session;
    // No echo: echoed input would interleave with the output byte by byte.
    ASSERT_TRUE(
        spawn(session, sh("stty -echo; echo ready; while [ ! -e " + go + " ]; do sleep 0.01; done; seq 1 50000; echo END"))
            .ok());
    ASSERT_TRUE(session.wait_output("ready"));
    const std::string chunk(65536, 'x');
    for (int i = 0; i < 32; ++i) session.write(chunk);  // 2 MiB, far beyond what the terminal holds
    std::ofstream(go) << "";
    ASSERT_TRUE(session.wait_dropped());
    std::string expected = "ready\r\n";
    for (int i = 1; i <= 50000; ++i) expected += std::to_string(i) + "\r\n";
    EXPECT_EQ(session.output(), expected + "END\r\n");
    EXPECT_EQ(session.exits(), 1);
}

// Input past the limit is all taken, and a writer then finds no room until
// the shell reads, the handle is dropped or the shell ends.
TEST(PtyIo, InputRoomOpensOnceTheShellReadsOrTheSessionEnds) {
    const std::pair<const char*, std::function<void(Session&, const std::string& go)>> endings[] = {
        {"the shell reads", [](Session&, const std::string& go) { std::ofstream(go) << ""; }},
        {"the handle is dropped", [](Session& session, const std::string&) { session.pty.reset(); }},
        {"the shell ends", [](Session& session, const std::string&) { ::kill(session.pty->pid(), SIGKILL); }},
    };
    for (const auto& [name, ending] : endings) {
        SCOPED_TRACE(name);
        TempDir dir;
        const std::string go = dir / "go";
        Session session;
        ASSERT_TRUE(spawn(session, sh("stty raw -echo; echo ready; while [ ! -e " + go +
                                      " ]; do sleep 0.01; done; exec cat > /dev/null"))
                        .ok());
        ASSERT_TRUE(session.wait_output("ready"));
        const InputRoom room = session.pty->room();
        EXPECT_TRUE(room.wait(0ms));
        // A mebibyte more than the limit: far more than the terminal holds.
        const std::string chunk(65536, 'x');
        for (std::size_t n = 0; n < input_limit / chunk.size() + 16; ++n) session.write(chunk);
        EXPECT_FALSE(room.wait(0ms));
        ending(session, go);
        EXPECT_TRUE(room.wait(30s));
    }
}

// A program that floods the terminal with questions and reads no answer:
// while the I/O thread holds twice the input limit for it, it reads no more
// output, so the answers cannot pile up. Here every chunk of output is
// answered with four times as many bytes, and the test reads the answers
// from the terminal itself, only while the thread should hold the most.
TEST(PtyIo, AnswersThatTheShellDoesNotReadHoldItsOutputBack) {
    Session session;
    Record* record = session.record.get();
    std::size_t answered = 0;  // guarded by the record's lock
    record->on_output = [&answered](std::string_view chunk, std::vector<std::uint8_t>& replies) {
        replies.insert(replies.end(), 4 * chunk.size(), 'a');
        answered += 4 * chunk.size();
    };
    ASSERT_TRUE(spawn(session, sh("stty raw -echo; exec cat /dev/zero")).ok());
    char name[128];
    ASSERT_EQ(::ptsname_r(session.pty->master(), name, sizeof name), 0);
    const Fd slave(::open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(slave);

    const std::size_t held_most = 2 * input_limit;
    // What the terminal itself may hold on its way, and one chunk's answer.
    const std::size_t slack = 1 << 20;
    std::size_t read = 0;
    std::size_t held_seen = 0;
    std::vector<char> buffer(65536);
    while (read < 2 * held_most) {
        ASSERT_TRUE(session.wait_for([&](const Record&) { return answered - read >= held_most; }))
            << "answered " << answered << ", read " << read;
        {
            std::lock_guard lock(record->mutex);
            held_seen = std::max(held_seen, answered - read);
        }
        const ssize_t n = ::read(slave.get(), buffer.data(), buffer.size());
        ASSERT_TRUE(n > 0 || errno == EAGAIN) << std::strerror(errno);
        if (n > 0) read += static_cast<std::size_t>(n);
    }
    EXPECT_LE(held_seen, held_most + slack);
}

TEST(PtyIo, RepliesFromTheHandlerAreWrittenToTheShell) {
    Session session;
    Record* record = session.record.get();
    // The callback refers to this local variable from the I/O thread, so the test must not return
    // before the handler is gone; the last wait sees to that.
    bool answered = false;
    record->on_output = [record, &answered](std::string_view, std::vector<std::uint8_t>& replies) {
        // Searches all the output so far, since "ASK" may be split between two chunks. The flag
        // limits it to one answer: a second "pong" would satisfy the shell's last read and end it
        // too early.
        if (answered || record->output.find("ASK") == std::string::npos) return;
        answered = true;
        for (const char c : std::string_view("pong\n")) replies.push_back(static_cast<std::uint8_t>(c));
    };
    ASSERT_TRUE(spawn(session, sh("stty -echo; echo ASK; read answer; echo \"got:$answer\"; read line")).ok());
    EXPECT_TRUE(session.wait_output("got:pong\r\n"));
    EXPECT_FALSE(record->replies_not_empty) << "the handler must get an empty replies buffer";
    session.pty.reset();
    ASSERT_TRUE(session.wait_dropped());
}

TEST(PtyIo, ManySpawnsAndDropsLeaveNoDescriptorBehind) {
    const auto before = open_descriptors();
    for (int i = 0; i < 30; ++i) {
        // One session for each way to finish: dropped while running, ended by itself, and failed
        // in the child after the terminal and pipes were made. Thirty rounds make even a single
        // leaked descriptor per round stand out.
        Session running, exiting, failing;
        ASSERT_TRUE(spawn(running, sh("echo up; read line")).ok());
        ASSERT_TRUE(spawn(exiting, program("/bin/true")).ok());
        pty::Options missing = sh("true");
        missing.cwd = "/nonexistent-tavrel-dir";
        ASSERT_FALSE(spawn(failing, missing).ok());
        ASSERT_TRUE(running.wait_output("up"));
        running.pty.reset();
        ASSERT_TRUE(running.wait_dropped());
        ASSERT_TRUE(exiting.wait_dropped());
    }
    EXPECT_TRUE(no_descriptor_added(before));
}

// Every descriptor is close-on-exec from its creation, so a shell forked by
// one thread never catches a terminal or pipe another thread is making.
TEST(PtyIo, ShellsInheritOnlyTheStandardDescriptorsWhileOthersSpawn) {
    constexpr int threads = 8;
    constexpr int rounds = 6;
    std::atomic<int> good{0};
    std::vector<std::string> bad;
    std::mutex bad_mutex;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            std::vector<std::unique_ptr<Session>> sessions;  // kept open: more descriptors to leak
            for (int r = 0; r < rounds; ++r) {
                auto session = std::make_unique<Session>();
                // The $$ is the shell's pid, so ls lists the shell's descriptors and not the one
                // it opens itself to read the directory. The final read keeps the shell and its
                // terminal alive while other threads fork.
                if (!spawn(*session, sh("ls -1 /proc/$$/fd; echo END; read line")).ok()) continue;
                if (session->wait_output("END") && session->output().starts_with("0\r\n1\r\n2\r\nEND\r\n")) {
                    ++good;
                } else {
                    std::lock_guard lock(bad_mutex);
                    bad.push_back(session->output());
                }
                sessions.push_back(std::move(session));
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // A failed spawn is skipped without an entry in the bad list, so the count of 8 * 6 = 48 good
    // shells is what catches it.
    EXPECT_EQ(good.load(), threads * rounds);
    for (const std::string& output : bad) ADD_FAILURE() << "shell saw descriptors:\n" << output;
}

// ---- the foreground process ----

// Polls the terminal until its foreground is the expected one; the last value
// seen otherwise.
std::optional<pty::Foreground> foreground_becomes(const Pty& pty, const std::optional<pty::Foreground>& expected) {
    std::optional<pty::Foreground> seen;
    eventually(
        [&] {
            seen = pty.foreground();
            return seen == expected;
        },
        30s);
    return seen;
}

// A login shell at its prompt is named without its dash; a job it runs takes
// the foreground under its own group, named from a path argv0; interrupted,
// the foreground is the shell's again.
TEST(PtyForeground, FollowsTheShellAndTheJobItRuns) {
    pty::Options login = program("/bin/sh");
    login.argv0 = "-sh";
    Session session;
    ASSERT_TRUE(spawn(session, login).ok());
    const std::uint32_t shell = session.pty->pid();
    const pty::Foreground at_prompt{shell, "sh", {"-sh"}};
    EXPECT_EQ(foreground_becomes(*session.pty, at_prompt), at_prompt);

    session.write("/bin/sleep 30\n");
    std::optional<pty::Foreground> job;
    eventually(
        [&] {
            job = session.pty->foreground();
            return job && job->pid != shell && job->args.front() == "/bin/sleep";
        },
        30s);
    ASSERT_TRUE(job);
    EXPECT_NE(job->pid, shell);
    EXPECT_EQ(job->name, "sleep");
    EXPECT_EQ(job->args, (std::vector<std::string>{"/bin/sleep", "30"}));
    EXPECT_EQ(::getpgid(static_cast<pid_t>(job->pid)), static_cast<pid_t>(job->pid)) << "the job leads its group";

    session.write("\x03");
    EXPECT_EQ(foreground_becomes(*session.pty, at_prompt), at_prompt);
}

// Once the shell, the terminal's session leader, has ended, the terminal has
// no foreground process group left.
TEST(PtyForeground, NoneOnceTheShellHasEnded) {
    Session session;
    ASSERT_TRUE(spawn(session, sh("exit 0")).ok());
    ASSERT_TRUE(session.wait_exit());
    // The handle is still held and its master still open, so the empty answer comes from the
    // terminal having no group and not from a missing descriptor.
    EXPECT_EQ(session.pty->foreground(), std::nullopt);
}

}  // namespace
}  // namespace tavrel::pty::unix
