// The agent-hook relay: the `hook` subcommand, the hook receiver thread and
// the journal of retained hook records.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base.hpp"
#include "protocol.hpp"

namespace vornix_daemon::server {
class Daemon;
}

namespace vornix_daemon::hooks {

// What the journal retains of one agent session.
struct SessionEvents {
    tavrel::protocol::HookRecord first;
    std::optional<tavrel::protocol::HookRecord> prompt;
    std::deque<tavrel::protocol::HookRecord> events;
};

// The retained hook records; guarded by Daemon::journal_mutex.
struct Journal {
    std::unordered_map<std::string, SessionEvents> sessions;
    std::deque<tavrel::protocol::HookRecord> ended;
    std::uint64_t seq = 0;

    // Files a copy of a numbered record by its agent session.
    void file(const tavrel::protocol::HookRecord& record);
    // Copies of every retained record, marked replayed, in seq order.
    std::vector<tavrel::protocol::HookRecord> replay() const;
};

// Body of the "hooks" thread: serves one post at a time on the listening hook
// socket until the Daemon is gone.
void receive(std::weak_ptr<server::Daemon> daemon, tavrel::Fd listener);

// `vornix-daemon hook`: posts the event read from standard input to the hook
// socket named by the environment. Never fails visibly.
void post_from_stdin();

}  // namespace vornix_daemon::hooks
