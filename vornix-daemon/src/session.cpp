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

std::optional<ForegroundChange> Session::poll_foreground(bool force) {
    {
        std::lock_guard lock(state->mutex);
        // Output that arrives from here on sets the flag again and is seen on the next pass.
        const bool dirty = std::exchange(state->dirty, false);
        if (!force && !dirty) return std::nullopt;
    }
    // The state lock is released first: it is never held with the pty lock.
    std::optional<tavrel::pty::Foreground> current;
    {
        std::lock_guard lock(pty_mutex);
        if (!pty) return std::nullopt;  // closed
        current = pty->foreground();
    }
    std::lock_guard lock(state->mutex);
    if (current == state->foreground) return std::nullopt;
    state->foreground = current;
    return ForegroundChange{std::move(current)};
}

}  // namespace vornix_daemon::session
