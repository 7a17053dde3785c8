// What tests of every kind share: a temporary directory, a file's contents,
// bounded waits, child processes, this process's environment, and what /proc
// shows of a process.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <sys/types.h>

namespace test_support {

using namespace std::chrono_literals;

// Generous bounds: a sanitizer build on a loaded machine is slow.
inline constexpr std::chrono::milliseconds default_deadline = 20s;

// Whether predicate holds within the deadline (checked every few milliseconds).
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds deadline = default_deadline);

// A fresh private directory, removed with everything in it when the value
// goes. Always under /tmp, whatever TMPDIR says: tests make sockets in it,
// and a socket's path must stay below 104 bytes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vornix-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The whole of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

// The permission bits of what is at path, a link itself rather than what it
// points to; a failure to look fails the test.
mode_t mode_of(const std::string& path);

// Forks a child that runs body and exits with its result; -1 when fork fails.
pid_t fork_child(const std::function<int()>& body);

// Waits for a child; its exit status, or -1 when it did not exit normally.
int wait_child(pid_t pid);

// Runs body in a child process and waits: for calls that change what the
// whole process is (its user id, its environment).
int in_child(const std::function<int()>& body);

// A user id other than this process's, for tests of foreign owners and peers.
constexpr uid_t other_uid = 65534;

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

// ---- what /proc shows of a process

// The process's open descriptors (for this process, without the one that
// reads the list).
std::set<int> open_descriptors(pid_t pid);
std::set<int> open_descriptors();
// What each open descriptor refers to ("/dev/ptmx", "pipe:[...]",
// "anon_inode:[pidfd]" and the like), by descriptor.
std::map<int, std::string> descriptor_targets(pid_t pid);
std::map<int, std::string> descriptor_targets();
// The names of the process's threads.
std::multiset<std::string> thread_names(pid_t pid);
std::multiset<std::string> thread_names();
// The parent of a process, running or a zombie; none once it has been reaped.
std::optional<pid_t> parent_of(pid_t pid);
// The process ids whose parent is this process, zombies included.
std::set<pid_t> children();

}  // namespace test_support
