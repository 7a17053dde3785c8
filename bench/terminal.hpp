// A program running on a pseudo-terminal of the bench's own, read from the
// master side as a terminal emulator would: the bare baseline, and the
// terminal of the dtach and tmux clients.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "base.hpp"
#include "stats.hpp"

namespace vornix_bench {

class Terminal {
public:
    // Starts argv (searched in PATH) as a session leader whose controlling
    // terminal is a new pseudo-terminal of cols x rows.
    static tavrel::Result<Terminal> start(const std::vector<std::string>& argv, std::uint16_t cols, std::uint16_t rows);

    Terminal(Terminal&& other) noexcept
        : master_(std::move(other.master_)), pid_(std::exchange(other.pid_, -1)), buffer_(std::move(other.buffer_)) {}
    Terminal& operator=(Terminal&&) = delete;
    ~Terminal();

    // Reads what is there, waiting until the deadline: the bytes read, empty
    // at the deadline, or none once the program side has closed (EIO).
    std::optional<std::span<const std::uint8_t>> read(Clock::time_point deadline);
    tavrel::Result<void> write(std::span<const std::uint8_t> bytes);

    // Hangs the terminal up and reaps the program (SIGKILL after a grace period).
    void stop();

    pid_t pid() const { return pid_; }

private:
    Terminal(tavrel::Fd master, pid_t pid) : master_(std::move(master)), pid_(pid), buffer_(1 << 18) {}

    tavrel::Fd master_;
    pid_t pid_ = -1;
    std::vector<std::uint8_t> buffer_;
};

// How to start a program: argv searched in PATH, NAME=VALUE entries set on
// top of this process's environment, and either a terminal to make its
// controlling one or descriptors for standard output and error (/dev/null
// where -1). Returns the child's pid, or -1.
struct Launch {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string terminal;
    int out = -1;
    int err = -1;
};
pid_t launch(Launch how);

// Runs a program to its end with output discarded; its exit status, or -1.
int run_quietly(const std::vector<std::string>& argv);

// Runs a program and returns what it printed on standard output.
tavrel::Result<std::string> run_output(const std::vector<std::string>& argv);

// Waits for a child with a deadline, then kills it; true when it exited by itself.
bool reap(pid_t pid, Clock::time_point deadline);

// The resident set of a process in bytes (VmRSS), 0 when it cannot be read.
std::uint64_t resident_bytes(pid_t pid);

}  // namespace vornix_bench
