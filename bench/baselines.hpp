// The contenders the daemon is measured against, each run on this machine in
// the same round as the daemon: a bare pseudo-terminal, dtach and tmux.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base.hpp"

namespace vornix_bench {

// One throughput run: a shell that prints the ready marker, waits for a line,
// cats the text and prints the end marker. Timing starts with the line.
// Contenders that show a terminal let the shell linger after the marker.
struct ThroughputCase {
    std::string script;
    std::string ready;
    std::string end;
    // The hash of what an intact run delivers after the ready marker: the
    // echoed line ("\r\n"), the text with carriage returns, the end marker.
    std::uint64_t intact_hash = 0;
    std::uint64_t intact_bytes = 0;  // the same without the end marker
};

struct Delivery {
    double seconds = 0;          // from the line to the end marker
    std::uint64_t delivered = 0; // bytes the reader got before the end marker
    bool intact = false;         // exactly the bytes the shell wrote
};

// The size every contender's terminal has.
inline constexpr std::uint16_t screen_cols = 200;
inline constexpr std::uint16_t screen_rows = 50;

tavrel::Result<Delivery> bare_throughput(const ThroughputCase& run);
tavrel::Result<Delivery> dtach_throughput(const ThroughputCase& run, const std::string& socket);

// A tmux server of the bench's own: its socket and configuration (no status
// line, 10,000 rows of history like the daemon's engine, /bin/sh panes).
class Tmux {
public:
    explicit Tmux(const std::string& dir);
    ~Tmux();
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // Runs one tmux command against this server; its exit status.
    int run(std::vector<std::string> args) const;
    tavrel::Result<std::string> output(std::vector<std::string> args) const;
    std::vector<std::string> command(std::vector<std::string> args) const;
    void kill_server() const;
    const std::string& socket() const { return socket_; }
    // The server's process id, 0 when it is not running.
    pid_t server_pid() const;

private:
    std::string socket_;
    std::string config_;
};

tavrel::Result<Delivery> tmux_throughput(const ThroughputCase& run, const Tmux& tmux);

// A detached tmux session "attach" that printed file; ready when this returns.
tavrel::Result<void> tmux_prepare_attach(const Tmux& tmux, const std::string& file);

struct Redraw {
    double seconds = 0;   // from starting "tmux attach" to the redraw's last byte
    std::uint64_t bytes = 0;
};
// Attaches a new client to the session "attach" and waits for its redraw to end.
tavrel::Result<Redraw> tmux_attach(const Tmux& tmux);

// Resident memory of a tmux server with 100 more panes than it started with:
// idle shells, or shells that first printed file. Per pane, in bytes.
tavrel::Result<double> tmux_memory_per_pane(const Tmux& tmux, int panes, const std::string& file);

}  // namespace vornix_bench
