// Running real shells in real pseudo-terminals from tests: a handler that
// records what the I/O thread reports, bounded waits on it, and looks at the
// process's descriptors and children.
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

#include "pty/unix.hpp"

namespace tavrel::testing {

using namespace std::chrono_literals;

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

class Recorder : public pty::Handler {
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
    std::optional<pty::unix::Pty> pty;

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

inline constexpr vt::GridSize default_size{80, 24, 8, 16};

// Spawns options with a Recorder; the record exists before the shell starts.
Result<void> spawn(Session& session, const pty::Options& options, vt::GridSize size = default_size);

// A recipe that runs program with args directly; argv0 is the program itself.
pty::Options program(std::string path, std::vector<std::string> args = {});
// /bin/sh -c script.
pty::Options sh(std::string script);

std::set<int> open_descriptors();
// Waits (bounded) until every open descriptor is one of before: an I/O
// thread closes its last ones just after it drops its handler.
bool no_descriptor_added(const std::set<int>& before, std::chrono::milliseconds deadline = 30s);
// The process ids whose parent is this process, zombies included.
std::set<int> children();
// Waits (bounded) until pid is no child of this process any more: it has
// ended and been reaped.
bool reaped(int pid, std::chrono::milliseconds deadline = 30s);
// What each open descriptor of this process refers to ("/dev/ptmx",
// "pipe:[...]", "anon_inode:[pidfd]" and the like), by descriptor.
std::map<int, std::string> descriptor_targets();
// The names of this process's threads.
std::multiset<std::string> thread_names();

// A fresh private directory, removed with everything in it when dropped.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

std::string read_file(const std::string& path);

// Sets or (value none) removes one variable of this process's environment
// for a scope, putting the old value back afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace tavrel::testing
