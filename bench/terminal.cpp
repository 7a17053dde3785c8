/*
 * Starts child programs, collects their results, and drives one of them through a pseudo-terminal.
 * Terminal::start, run_quietly and run_output all go through launch, which forks and execs. A
 * Terminal then reads and writes the master side until stop closes it and hands the pid to reap.
 * Each child has to be waited for once, which is why stop clears the pid afterwards.
 */
#include "terminal.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <string_view>
#include <unistd.h>

namespace vornix_bench {

namespace {

// The result points into the words, which must outlive it unchanged; exec needs the closing null.
std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> out;
    for (auto& word : words) out.push_back(word.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

// Everything the child needs is prepared before the fork: after it only
// system calls run, since the latency figure forks while threads read.
pid_t launch(Launch how) {
    std::vector<char*> args = pointers(how.argv);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // The name keeps its equals sign, so an extra PATH=/x replaces PATH=/bin but leaves
        // PATHS=/y alone.
        const auto name = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const auto& extra : how.env) replaced = replaced || extra.rfind(name, 0) == 0;
        if (!replaced) environment.emplace_back(text);
    }
    environment.insert(environment.end(), how.env.begin(), how.env.end());
    std::vector<char*> envp = pointers(environment);
    const char* terminal = how.terminal.empty() ? nullptr : how.terminal.c_str();

    const pid_t pid = ::fork();
    // The parent leaves here, also with -1 when the fork failed. Ignored signals would stay
    // ignored across exec, so the child resets two of them; stop counts on SIGHUP having its usual
    // effect.
    if (pid != 0) return pid;
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    if (terminal != nullptr) {
        ::setsid();
        // Opened by a session leader without O_NOCTTY: it becomes the
        // controlling terminal.
        const int slave = ::open(terminal, O_RDWR);
        // The caller already has a valid pid, so a failure in the child can only show as an exit
        // status, here the same 127 as for a failed exec.
        if (slave < 0) ::_exit(127);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        // A slave that was opened as 0, 1 or 2 is itself a standard stream and has to stay open.
        if (slave > 2) ::close(slave);
    } else {
        // dup2 does not copy the close-on-exec flag, so the pipe end from run_output lives on as
        // standard output while the original closes at exec.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(how.out >= 0 ? how.out : null, 1);
        ::dup2(how.err >= 0 ? how.err : null, 2);
    }
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
}

tavrel::Result<Terminal> Terminal::start(const std::vector<std::string>& argv, std::uint16_t cols,
                                         std::uint16_t rows) {
    // Close-on-exec keeps the master out of the child; a copy there would keep the terminal from
    // hanging up when stop closes this one.
    tavrel::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return tavrel::Error::last_os();
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return tavrel::Error::last_os();
    char slave_path[128];
    if (::ptsname_r(master.get(), slave_path, sizeof slave_path) != 0) return tavrel::Error::last_os();
    winsize size{};
    size.ws_col = cols;
    size.ws_row = rows;
    // Set before the launch, so the program finds the right size at its first look.
    if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) return tavrel::Error::last_os();
    const pid_t pid = launch({argv, {}, slave_path, -1, -1});
    if (pid < 0) return tavrel::Error::last_os();
    return Terminal(std::move(master), pid);
}

Terminal::~Terminal() { stop(); }

// The returned span points into buffer_ and holds only until the next read.
std::optional<std::span<const std::uint8_t>> Terminal::read(Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry{master_.get(), POLLIN, 0};
        // The time left is worked out anew each turn, so interruptions do not extend the wait. A
        // deadline already past polls with 0 and still picks up bytes that are waiting.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::span<const std::uint8_t>{};
        const ssize_t n = ::read(master_.get(), buffer_.data(), buffer_.size());
        if (n > 0) return std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return std::nullopt;  // EIO: every slave descriptor has been closed
    }
}

tavrel::Result<void> Terminal::write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The terminal may take only part of the bytes, so the next turn resumes at done. There is
        // no deadline: this blocks while the program leaves its input unread.
        const ssize_t n = ::write(master_.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tavrel::Error::last_os();
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

void Terminal::stop() {
    // Covers a second stop and a moved-from Terminal, whose pid the move set to -1.
    if (pid_ <= 0) return;
    master_.reset();  // hangs up: the program gets SIGHUP
    ::kill(pid_, SIGHUP);
    reap(pid_, Clock::now() + std::chrono::seconds(2));
    pid_ = -1;
}

bool reap(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as exited. This look
        // comes before the deadline check, so it happens at least once.
        if (done == pid || (done < 0 && errno == ECHILD)) return true;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait may block; it collects the child, which would
    // otherwise remain as a zombie.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return false;
}

int run_quietly(const std::vector<std::string>& argv) {
    const pid_t pid = launch({argv, {}, {}, -1, -1});
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal gives -1, the same as one that could not be forked.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

tavrel::Result<std::string> run_output(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return tavrel::Error::last_os();
    tavrel::Fd read_end(fds[0]);
    tavrel::Fd write_end(fds[1]);
    const pid_t pid = launch({argv, {}, {}, write_end.get(), -1});
    // While this process held a write end, the loop below would never see the end of the output.
    write_end.reset();
    if (pid < 0) return tavrel::Error::last_os();
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    // Waiting comes after the pipe is drained: a child with more output than the pipe holds would
    // block in its write and never exit.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return tavrel::Error(tavrel::ErrorKind::Other, argv[0] + " failed");
    return out;
}

std::uint64_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The number follows the 6 characters of the label and is in kB: 2048 there gives 2097152
        // bytes.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

}  // namespace vornix_bench
