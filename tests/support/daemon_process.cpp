/*
 * Forks and execs a program with pipes on its three standard streams, while two reader threads
 * copy its output into strings. One mutex guards the captured text, the exit status and the count
 * of open streams, and a condition variable wakes those who wait on them. Reaping happens in
 * wait(), which stores the status; running(), signal() and kill() all go through it. Daemon builds
 * on this: it launches the serve command, reads standard error until the start line appears, and
 * takes its socket path from that line.
 */
#include "daemon_process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support {

// The process id separates test programs running side by side, the counter separates calls within
// one: process 4120 gets t4120-0, then t4120-1.
std::string unique_channel() {
    static std::atomic<unsigned> counter{0};
    return "t" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

namespace {

struct Pipe {
    int read = -1, write = -1;
};

// Close-on-exec keeps the pipe ends out of the executed program; the dup2 copies made in the child
// lack the flag and so survive. A stray write end in a child would hold back end of file from the
// readers.
Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    return {fds[0], fds[1]};
}

// Removals come before additions, so a name in both unset_env and env ends up set to the value
// from env.
std::vector<std::string> environment(const Launch& launch) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        // Splits at the first equals sign, so A=b=c becomes name A with value b=c. An entry
        // without one is dropped.
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& name : launch.unset_env) merged.erase(name);
    for (const auto& [name, value] : launch.env) merged[name] = value;
    std::vector<std::string> result;
    for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
    return result;
}

// The pointers refer to the strings' own storage, so texts must stay alive and unchanged until
// execve. The closing null marks the end of the list for execve.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

Launch words(std::vector<std::string> args) {
    Launch launch;
    launch.args = std::move(args);
    return launch;
}

DaemonOptions in_dir(std::string dir, std::optional<std::string> channel) {
    DaemonOptions options;
    options.dir = std::move(dir);
    options.channel = std::move(channel);
    return options;
}

std::unique_ptr<Process> Process::start(Launch launch) {
    std::vector<std::string> argv_texts{launch.program};
    argv_texts.insert(argv_texts.end(), launch.args.begin(), launch.args.end());
    // Every string and pointer list is built before the fork: allocating in the child could hang
    // on a lock that another thread held at that moment.
    auto env_texts = environment(launch);
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);

    Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
    std::unique_ptr<Process> process(new Process());
    // A failed exec does not show here; the child then exits with 127, which wait() returns as its
    // status.
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (launch.umask) ::umask(*launch.umask);
        ::dup2(in.read, 0);
        ::dup2(out.write, 1);
        ::dup2(err.write, 2);
        // Comes after the dup2 calls, which would otherwise open the listed descriptors again.
        for (int fd : launch.close_fds) ::close(fd);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // From here on kill() has a process to act on. The parent then closes its copies of the
    // child's ends, since a write end left open here would keep the readers from seeing end of
    // file.
    process->pid_ = pid;
    ::close(in.read);
    ::close(out.write);
    ::close(err.write);
    if (!launch.stdin_text.empty()) {
        std::size_t done = 0;
        // A write may take just part of the text, so done advances by what was accepted; an error
        // ends the loop and drops the rest.
        while (done < launch.stdin_text.size()) {
            ssize_t n = ::write(in.write, launch.stdin_text.data() + done, launch.stdin_text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
    ::close(in.write);
    // Set before the threads start, because each one subtracts itself when it finishes. They hold
    // a plain pointer to the process, which stays valid because the destructor joins them.
    process->open_streams_ = 2;
    process->readers_.emplace_back([p = process.get(), fd = out.read] { p->collect(fd, &p->out_); });
    process->readers_.emplace_back([p = process.get(), fd = err.read] { p->collect(fd, &p->err_); });
    return process;
}

void Process::collect(int fd, std::string* into) {
    char buffer[4096];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        // The 50 ms limit lets the loop look at status_ now and then, even when no output comes.
        const int ready = ::poll(&entry, 1, 50);
        if (ready == 0) {
            // A shell of the daemon may keep the pipe open after the daemon
            // has been reaped; stop once it is gone and the pipe is quiet.
            std::lock_guard lock(mutex_);
            if (status_) break;
            continue;
        }
        if (ready < 0 && errno == EINTR) continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The lock is taken after the read, so err() and out() are not held up while a reader
        // waits for data.
        std::lock_guard lock(mutex_);
        into->append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    --open_streams_;
    changed_.notify_all();
}

Process::~Process() {
    // Killing first sets status_, which lets the readers stop even if another process still holds
    // the pipes; joining them first could wait for as long as the program runs.
    kill();
    for (auto& reader : readers_) reader.join();
}

// Once the process has been reaped, its last lines may still be in the pipes:
// give the readers a moment to drain them before answering.
void Process::settle(std::unique_lock<std::mutex>& lock) {
    // Waiting releases the lock, which the readers need to append their last text. For a process
    // not yet reaped there is no wait, and the caller gets what has been captured so far.
    if (status_) changed_.wait_for(lock, 2s, [&] { return open_streams_ == 0; });
}

std::string Process::err() {
    std::unique_lock lock(mutex_);
    settle(lock);
    return err_;
}

std::string Process::out() {
    std::unique_lock lock(mutex_);
    settle(lock);
    return out_;
}

bool Process::wait_for_err(const std::string& text, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    // Searches all text captured so far, not just new output. The wait also ends when both streams
    // have closed, so the second search tells a match from an ended process.
    return changed_.wait_for(lock, deadline, [&] {
        return err_.find(text) != std::string::npos || open_streams_ == 0;
    }) && err_.find(text) != std::string::npos;
}

std::optional<int> Process::wait(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // A process can be reaped once, so later calls must answer from the stored status
            // instead of asking the system again.
            if (status_) return status_;
        }
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            std::lock_guard lock(mutex_);
            // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            changed_.notify_all();
            return status_;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// The zero deadline makes a single check, which also reaps a process that has just ended.
bool Process::running() { return !wait(0ms).has_value(); }

void Process::signal(int number) {
    // Once reaped, the process id may be given to an unrelated process, so nothing is sent then.
    if (running()) ::kill(pid_, number);
}

void Process::kill() {
    // After a failed fork pid_ is still -1, and a signal to -1 would go to every process this user
    // may signal.
    if (pid_ <= 0) return;
    signal(SIGKILL);
    wait(std::chrono::milliseconds(60'000));
}

std::multiset<std::string> Process::thread_names() { return test_support::thread_names(pid_); }

std::optional<std::string> served_socket(const std::string& err) {
    std::size_t begin = 0;
    for (std::size_t end; (end = err.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = err.substr(begin, end - begin);
        // For "vornix-daemon X serving /tmp/a.sock, pid 7", the first mark is at 15 and the second
        // at 35; skipping the 9 characters of " serving " leaves 35 - 15 - 9 = 11, the path.
        // Searching for the pid from the right keeps a path that itself contains ", pid " whole.
        const auto serving = line.find(" serving ");
        const auto pid = line.rfind(", pid ");
        if (line.starts_with("vornix-daemon ") && serving != std::string::npos && pid != std::string::npos &&
            pid > serving)
            return line.substr(serving + 9, pid - serving - 9);
    }
    return std::nullopt;
}

std::unique_ptr<Process> run(Launch launch, std::chrono::milliseconds deadline) {
    auto process = Process::start(std::move(launch));
    if (!process->wait(deadline)) process->kill();
    return process;
}

Daemon::Daemon(DaemonOptions options) {
    temp_ = std::make_unique<TempDir>();
    dir_ = options.dir ? *options.dir : temp_->path() + "/state";
    channel_ = options.channel ? *options.channel : unique_channel();
    Launch launch;
    launch.program = std::move(options.program);
    launch.args = {"serve", "--channel", channel_, "--dir", dir_};
    launch.env = std::move(options.env);
    launch.close_fds = std::move(options.close_fds);
    launch.umask = options.umask;
    process_ = Process::start(std::move(launch));

    // The start line is the signal that both sockets listen.
    const auto deadline = std::chrono::steady_clock::now() + default_deadline;
    // The time left is worked out anew for each wait, so all rounds share one deadline.
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    // Once any line has arrived this returns at once, so the short sleep below paces the search
    // for the start line among other output.
    while (process_->wait_for_err("\n", left())) {
        if (auto socket = served_socket(process_->err())) {
            socket_ = *socket;
            started_ = true;
            return;
        }
        if (!process_->running() || std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(5ms);
    }
}

Daemon::~Daemon() {
    // A sanitizer report from the daemon fails the test that ran it.
    process_->kill();
    // Read after the kill, so that err() lets the readers drain the last lines first.
    const std::string text = process_->err();
    if (text.find("Sanitizer") != std::string::npos || text.find("runtime error:") != std::string::npos)
        ADD_FAILURE() << "the daemon reported:\n" << text;
    process_.reset();
    temp_.reset();
}

// Swaps the file name at the end of the socket path: with channel dev, /tmp/s/dev.sock gives
// /tmp/s/dev-hooks.sock. It needs the path from the start line, so call it after started() is
// true.
std::string Daemon::hooks() const {
    const std::string suffix = channel_ + ".sock";
    return socket_.substr(0, socket_.size() - suffix.size()) + channel_ + "-hooks.sock";
}

}  // namespace test_support
