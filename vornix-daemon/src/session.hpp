// One running session: its record in the session table and its mutable state.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol.hpp"
#include "pty.hpp"
#include "pty/unix.hpp"
#include "vt.hpp"

namespace vornix_daemon::server {
class Client;
}

namespace vornix_daemon::session {

// The mutable part of a session, shared by the Session and the session's
// I/O thread; every field is guarded by `mutex` (the state lock).
struct State {
    std::mutex mutex;
    std::optional<tavrel::vt::Vt> vt;
    std::vector<std::shared_ptr<server::Client>> clients;  // receive live output, each at most once
    std::optional<tavrel::pty::Foreground> foreground;     // as the poller last saw it
    tavrel::vt::GridSize size;
    bool dirty = true;
    bool exited = false;
};

// One session in the session table.
struct Session {
    std::string dir;
    tavrel::protocol::Json meta;  // null when the spawn had none
    std::mutex pty_mutex;         // the pty lock; never held together with the state lock
    std::optional<tavrel::pty::unix::Pty> pty;  // present until a close takes it out
    std::shared_ptr<State> state = std::make_shared<State>();
    tavrel::protocol::TerminalId id;
    std::uint32_t pid = 0;

    // Takes the Pty out and drops it, which hangs the shell up.
    void close();
    // The session's entry in the list response.
    tavrel::protocol::Session info();
    // Sends the client a fresh snapshot in place of output dropped for it.
    void resync(const std::shared_ptr<server::Client>& client);
    // Removes every occurrence of the client from the attached clients.
    void unsubscribe(const std::shared_ptr<server::Client>& client);
};

}  // namespace vornix_daemon::session
