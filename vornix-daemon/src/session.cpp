#include "session.hpp"

#include <algorithm>
#include <utility>

#include "server.hpp"

namespace vornix_daemon::session {

void Session::close() {
    std::optional<tavrel::pty::unix::Pty> taken;
    {
        std::lock_guard lock(pty_mutex);
        taken.swap(pty);
    }
    // Dropped outside the pty lock: the I/O thread hangs the shell up.
}

tavrel::protocol::Session Session::info() {
    tavrel::protocol::Session entry{id, pid, dir, meta, std::nullopt};
    std::lock_guard lock(state->mutex);
    entry.foreground = state->foreground;
    return entry;
}

void Session::resync(const std::shared_ptr<server::Client>& client) {
    std::lock_guard lock(state->mutex);
    // Always cleared, attached or not; the fresh snapshot comes with attach.
    client->take_stale(id);
}

void Session::unsubscribe(const std::shared_ptr<server::Client>& client) {
    std::lock_guard lock(state->mutex);
    std::erase(state->clients, client);
}

}  // namespace vornix_daemon::session
