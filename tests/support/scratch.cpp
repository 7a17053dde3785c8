/*
 * Provides throwaway directories and forked children whose results travel as exit statuses, so
 * only the low eight bits survive: a body returning -1 is seen as 255.
 */
#include "scratch.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

ScratchDir::ScratchDir() {
    char name[] = "/tmp/vx-XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

pid_t fork_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    // _exit skips exit handlers and stdio flushing, so the child does not repeat the parent's
    // cleanup or buffered output.
    if (pid == 0) ::_exit(body());
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int in_child(const std::function<int()>& body) { return wait_child(fork_child(body)); }

}  // namespace testing_support
