// Placeholder until the hook relay lands: accepts and closes posts.
#include "hooks.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace vornix_daemon::hooks {

void Journal::file(const tavrel::protocol::HookRecord&) {}
std::vector<tavrel::protocol::HookRecord> Journal::replay() const { return {}; }

void receive(std::weak_ptr<server::Daemon> daemon, tavrel::Fd listener) {
    (void)daemon;
    for (;;) {
        int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
}

void post_from_stdin() {
    char buffer[65536];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace vornix_daemon::hooks
