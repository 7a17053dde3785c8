#include "reaper.hpp"

#include <cerrno>
#include <mutex>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>

#include "../base.hpp"

namespace tavrel::platform {

namespace {

constexpr int events_per_wait = 16;

// glibc 2.36 has no wrapper everywhere; the system call is the same.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
}

struct Child {
    Fd process;  // its pidfd, readable once it has ended
    pid_t pid = -1;
};

// Everything is guarded by mutex. The epoll set exists exactly while the
// thread runs; only the thread closes it, after it has found no child left.
struct Reaper {
    std::mutex mutex;
    Fd queue;
    std::unordered_map<int, Child> children;  // by pidfd
    bool running = false;
};

// Never destroyed: its thread may still be waiting when the process exits.
Reaper& reaper() {
    static Reaper* const instance = new Reaper;
    return *instance;
}

void* run(void*) {
    Reaper& reaper = platform::reaper();
    int queue;
    {
        std::lock_guard lock(reaper.mutex);
        queue = reaper.queue.get();
    }
    epoll_event ready[events_per_wait];
    for (;;) {
        const int count = ::epoll_wait(queue, ready, events_per_wait, -1);
        std::lock_guard lock(reaper.mutex);
        for (int i = 0; i < count; ++i) {
            const auto found = reaper.children.find(ready[i].data.fd);
            if (found == reaper.children.end()) continue;
            int status = 0;
            // Only this child, and without blocking: the pidfd turned
            // readable, so it has ended and waits to be collected.
            const pid_t done = ::waitpid(found->second.pid, &status, WNOHANG);
            if (done == 0 || (done == -1 && errno == EINTR)) continue;
            ::epoll_ctl(queue, EPOLL_CTL_DEL, found->first, nullptr);
            reaper.children.erase(found);
        }
        if (reaper.children.empty()) {
            reaper.queue.reset();
            reaper.running = false;
            return nullptr;
        }
    }
}

// Puts the child into the epoll set, starting the thread first when it is not
// running; false when something needed could not be had, leaving all as it was.
bool take(Reaper& reaper, pid_t pid) {
    Fd process(pidfd_open(pid));
    if (!process) return false;
    const bool start = !reaper.running;
    if (start) {
        reaper.queue = Fd(::epoll_create1(EPOLL_CLOEXEC));
        if (!reaper.queue) return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = process.get();
    if (::epoll_ctl(reaper.queue.get(), EPOLL_CTL_ADD, process.get(), &event) != 0) {
        if (start) reaper.queue.reset();
        return false;
    }
    const int key = process.get();
    reaper.children.emplace(key, Child{std::move(process), pid});
    if (!start) return true;

    // The new thread waits for the lock this caller holds, by which time the
    // set holds this child: it never finds itself without one at its start.
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int code = ::pthread_create(&thread, &attributes, &run, nullptr);
    ::pthread_attr_destroy(&attributes);
    if (code != 0) {
        reaper.children.erase(key);
        reaper.queue.reset();
        return false;
    }
    ::pthread_setname_np(thread, "reaper");
    reaper.running = true;
    return true;
}

}  // namespace

void reap_when_ended(pid_t pid) {
    Reaper& reaper = platform::reaper();
    {
        std::lock_guard lock(reaper.mutex);
        if (take(reaper, pid)) return;
    }
    wait_for(pid);
}

}  // namespace tavrel::platform
