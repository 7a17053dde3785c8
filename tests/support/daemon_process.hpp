// Runs the real vornix-daemon executable for end-to-end tests: on a unique
// temporary state directory and channel, with its standard error captured.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "helpers.hpp"

namespace test_support {

// A channel name no other test uses at the same time.
std::string unique_channel();

// How to start the executable.
struct Launch {
    std::string program = VORNIX_DAEMON_PATH;      // the executable; the shipped daemon unless a test tool is named
    std::vector<std::string> args;                 // the words after the program name
    std::map<std::string, std::string> env;        // set on top of this process's environment
    std::vector<std::string> unset_env;            // removed from it
    std::vector<int> close_fds;                    // of 0, 1, 2: closed in the child before exec
    std::optional<mode_t> umask;                   // the child's file-creation mask
    std::string stdin_text;                        // written to standard input, which is then closed
};

// A launch with just these argument words.
Launch words(std::vector<std::string> args);

// One running (or ended) process of the executable, its standard output and
// standard error captured. Killed and reaped when the value goes.
class Process {
public:
    static std::unique_ptr<Process> start(Launch launch);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }

    std::string err();
    std::string out();
    // Waits until standard error holds text; false at the deadline or when
    // the process ended without writing it.
    bool wait_for_err(const std::string& text, std::chrono::milliseconds deadline = default_deadline);

    // The exit status (or 128 + signal), none when the process still runs at the deadline.
    std::optional<int> wait(std::chrono::milliseconds deadline = default_deadline);
    bool running();

    // Sends a signal (if still running).
    void signal(int number);
    // SIGKILL, then reaps.
    void kill();

    // Names of the process's threads, as the system shows them.
    std::multiset<std::string> thread_names();

private:
    Process() = default;
    void collect(int fd, std::string* into);
    void settle(std::unique_lock<std::mutex>& lock);

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    int open_streams_ = 0;
    std::vector<std::thread> readers_;
};

// Runs the executable to its end (killed at the deadline) and returns it.
std::unique_ptr<Process> run(Launch launch, std::chrono::milliseconds deadline = default_deadline);

// The client socket named by the start line in a daemon's standard error.
std::optional<std::string> served_socket(const std::string& err);

// A daemon serving a channel in a temporary state directory.
struct DaemonOptions {
    std::map<std::string, std::string> env;
    std::vector<int> close_fds;
    std::optional<mode_t> umask;
    std::optional<std::string> dir;      // state directory; a fresh temporary one when none
    std::optional<std::string> channel;  // a unique one when none
    std::string program = VORNIX_DAEMON_PATH;
};

// Options for a daemon on this state directory (and channel).
DaemonOptions in_dir(std::string dir, std::optional<std::string> channel = std::nullopt);

class Daemon {
public:
    // Starts `serve --channel C --dir D` and waits for the start line. On failure
    // the returned value has no process running; see started().
    explicit Daemon(DaemonOptions options = {});
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon();

    // Whether the start line came.
    bool started() const { return started_; }
    Process& process() { return *process_; }
    pid_t pid() const { return process_->pid(); }
    std::string err() { return process_->err(); }

    const std::string& dir() const { return dir_; }
    const std::string& channel() const { return channel_; }
    // The client socket path, as the start line gave it.
    const std::string& socket() const { return socket_; }
    // The hook socket beside it.
    std::string hooks() const;

    // Ends the daemon (SIGKILL) and reaps it.
    void kill() { process_->kill(); }

private:
    std::unique_ptr<TempDir> temp_;
    std::string dir_, channel_, socket_;
    std::unique_ptr<Process> process_;
    bool started_ = false;
};

}  // namespace test_support
