/*
 * Wraps temporary directories, child processes, environment changes and /proc lookups for the
 * tests. TempDir and ScopedEnv undo their work in their destructors. The /proc readers take a
 * process id, with overloads that pass this process's own, and report what they could read, since
 * processes, threads and descriptors may vanish during a listing.
 */
#include "helpers.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

// The predicate runs at least once, even with a zero deadline. Time is checked between calls, so a
// slow predicate can overrun it.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::move(pattern);
}

TempDir::~TempDir() {
    // With an error code remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t mode_of(const std::string& path) {
    // Zeroed so that a failed lstat, which the expectation records, yields mode 0 and not stray
    // memory.
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

pid_t fork_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    // _exit skips the exit handlers and buffered output copied from the parent. Just the low eight
    // bits of the result survive: 256 arrives as 0, -1 as 255.
    if (pid == 0) ::_exit(body());
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    // The check for a negative id matters: waitpid with -1 would reap any child. Death by a signal
    // also gives -1.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int in_child(const std::function<int()>& body) { return wait_child(fork_child(body)); }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied into a string because setenv or unsetenv may invalidate the pointer. A variable set
    // to nothing still counts as set and is restored that way.
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

namespace {

std::string proc(pid_t pid, const std::string& entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

}  // namespace

std::set<int> open_descriptors(pid_t pid) {
    std::set<int> result;
    DIR* dir = ::opendir(proc(pid, "fd").c_str());
    if (dir == nullptr) return result;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') result.insert(std::atoi(entry->d_name));
    }
    // Listing the directory itself opens a descriptor, which is taken out when the list is our
    // own.
    if (pid == ::getpid()) result.erase(::dirfd(dir));
    ::closedir(dir);
    return result;
}

std::set<int> open_descriptors() { return open_descriptors(::getpid()); }

std::map<int, std::string> descriptor_targets(pid_t pid) {
    std::map<int, std::string> result;
    for (const int fd : open_descriptors(pid)) {
        std::error_code unreadable;
        const auto target = std::filesystem::read_symlink(proc(pid, "fd/" + std::to_string(fd)), unreadable);
        // A descriptor closed since the listing has no link any more and is left out.
        if (!unreadable) result[fd] = target.string();
    }
    return result;
}

std::map<int, std::string> descriptor_targets() { return descriptor_targets(::getpid()); }

std::multiset<std::string> thread_names(pid_t pid) {
    std::multiset<std::string> result;
    std::error_code error;
    // With an error code, a process that is gone gives an empty loop instead of an exception.
    for (const auto& task : std::filesystem::directory_iterator(proc(pid, "task"), error)) {
        std::string name = read_file(task.path() / "comm");
        if (name.empty()) continue;  // the thread ended meanwhile
        if (name.back() == '\n') name.pop_back();
        result.insert(std::move(name));
    }
    return result;
}

std::multiset<std::string> thread_names() { return thread_names(::getpid()); }

std::optional<pid_t> parent_of(pid_t pid) {
    // /proc/<pid>/stat: pid (comm) state ppid ...; comm may hold spaces and parentheses.
    const std::string stat = read_file(proc(pid, "stat"));
    // Searching from the right finds the end of the name: "7 (a) b) S 3" leaves " S 3", so the
    // state is S and the parent 3.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (!(rest >> state >> parent)) return std::nullopt;
    return parent;
}

std::set<pid_t> children() {
    std::set<pid_t> result;
    const pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::atoi(name.c_str());
        // A process that vanished since the listing has no parent here, so it never equals self.
        if (parent_of(pid) == self) result.insert(pid);
    }
    return result;
}

}  // namespace test_support
