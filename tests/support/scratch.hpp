// Helpers for tests that touch the filesystem and other processes.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

namespace testing_support {

// A fresh private directory under /tmp (short, so socket paths fit), removed
// with everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Forks a child that runs body and exits with its result; -1 when fork fails.
pid_t fork_child(const std::function<int()>& body);

// Waits for a child; its exit status, or -1 when it did not exit normally.
int wait_child(pid_t pid);

// Runs body in a child process and waits: for calls that change what the
// whole process is (its user id, its environment).
int in_child(const std::function<int()>& body);

// A user id other than this process's, for tests of foreign owners and peers.
constexpr uid_t other_uid = 65534;

}  // namespace testing_support
