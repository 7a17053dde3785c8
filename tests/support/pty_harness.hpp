// Running real shells in real pseudo-terminals from tests: a handler that
// records what the I/O thread reports, bounded waits on it, and on the
// descriptors and children the sessions leave.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helpers.hpp"
#include "pty/unix.hpp"

namespace test_support {

// Everything one session's handler saw, shared between the I/O thread and the test.
struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::string output;
    int exits = 0;
    bool output_after_exit = false;
    bool replies_not_empty = false;  // the running loop must lend an empty buffer
    bool dropped = false;            // the I/O thread let go of the handler
    std::string thread_name;         // of the thread that called output
    // Called under the record's lock for every chunk; may append replies.
    std::function<void(std::string_view chunk, std::vector<std::uint8_t>& replies)> on_output;
};

class Recorder : public tavrel::pty::Handler {
public:
    explicit Recorder(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    ~Recorder() override;
    void output(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& replies) override;
    void exit() override;

private:
    std::shared_ptr<Record> record_;
};

// A spawned session and what its handler saw. Dropping it drops the Pty and
// waits (bounded) until the I/O thread has collected the shell, so that no
// session outlives its test.
struct Session {
    std::shared_ptr<Record> record = std::make_shared<Record>();
    std::optional<tavrel::pty::unix::Pty> pty;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Bounded waits; false when the deadline passed first.
    bool wait_for(std::function<bool(const Record&)> done, std::chrono::milliseconds deadline = 30s);
    bool wait_output(std::string_view needle, std::chrono::milliseconds deadline = 30s);
    bool wait_exit(std::chrono::milliseconds deadline = 30s);
    // The I/O thread has collected the shell and dropped the handler.
    bool wait_dropped(std::chrono::milliseconds deadline = 30s);
    std::string output();
    int exits();
    void write(std::string_view text);
};

inline constexpr tavrel::vt::GridSize default_size{80, 24, 8, 16};

// Spawns options with a Recorder; the record exists before the shell starts.
tavrel::Result<void> spawn(Session& session, const tavrel::pty::Options& options,
                           tavrel::vt::GridSize size = default_size);

// A recipe that runs program with args directly; argv0 is the program itself.
tavrel::pty::Options program(std::string path, std::vector<std::string> args = {});
// /bin/sh -c script.
tavrel::pty::Options sh(std::string script);

// Waits (bounded) until every open descriptor is one of before: an I/O
// thread closes its last ones just after it drops its handler.
bool no_descriptor_added(const std::set<int>& before, std::chrono::milliseconds deadline = 30s);
// Waits (bounded) until pid is no child of this process any more: it has
// ended and been reaped.
bool reaped(int pid, std::chrono::milliseconds deadline = 30s);

}  // namespace test_support
