// One running session: its record in the session table, its mutable state,
// the handler its I/O thread reports to, and attach with snapshot replay.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base.hpp"
#include "colors.hpp"
#include "protocol.hpp"
#include "pty.hpp"
#include "pty/unix.hpp"
#include "vt.hpp"

namespace vornix_daemon::server {
class Client;
class Daemon;
}  // namespace vornix_daemon::server

namespace vornix_daemon::session {

// Snapshot data travels in kind-3 frames of at most this many bytes.
inline constexpr std::size_t snapshot_piece = 65'536;

// The mutable part of a session, shared by the Session and the session's
// I/O thread; every field is guarded by `mutex` (the state lock), and every
// call into `vt` is made under it.
struct State {
    std::mutex mutex;
    std::optional<tavrel::vt::Vt> vt;  // present from the spawn on
    std::vector<std::shared_ptr<server::Client>> clients;  // receive live output, each at most once
    std::optional<tavrel::pty::Foreground> foreground;     // as the poller last saw it
    tavrel::vt::GridSize size;
    bool dirty = true;
    bool exited = false;
};

// The daemon's side of a session's I/O thread: feeds the shell's output to
// the engine and to the attached clients, and reports the shell's end.
class Feed : public tavrel::pty::Handler {
public:
    Feed(std::shared_ptr<State> state, std::weak_ptr<server::Daemon> daemon, tavrel::protocol::TerminalId id);

    void output(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& replies) override;
    void exit() override;

private:
    std::shared_ptr<State> state_;
    std::weak_ptr<server::Daemon> daemon_;  // never keeps the daemon alive
    tavrel::protocol::TerminalId id_;
};

// What a foreground check found when the value changed: the new foreground
// process, none when none can be named.
struct ForegroundChange {
    std::optional<tavrel::pty::Foreground> foreground;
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

    // Starts the shell of a spawn request with its engine terminal and I/O
    // thread. The spawning client is attached from the start, without a
    // snapshot, so it may see output before the session is in the table.
    static tavrel::Result<std::shared_ptr<Session>> spawn(tavrel::protocol::Spawn request,
                                                          const std::shared_ptr<server::Daemon>& daemon,
                                                          const std::shared_ptr<server::Client>& client);

    // Takes the Pty out and drops it, which hangs the shell up.
    void close();
    // The session's entry in the list response.
    tavrel::protocol::Session info();
    // Queues input for the shell; nothing once the session is closed. Then,
    // while the session holds pty::unix::input_limit bytes or more that its
    // shell has not taken, waits until it takes some, the session is closed
    // or ends, or `connection` (the sending connection's socket) is hung up:
    // back-pressure on the sender alone, and no byte is ever dropped.
    void write(std::span<const std::uint8_t> data, int connection);
    // Applies a new size to the engine and the terminal. The same size, or
    // one with no columns or no rows, changes nothing.
    void resize(tavrel::vt::GridSize size);
    // Applies new colours; a dark/light change may be reported to the shell.
    void set_colors(const tavrel::colors::TerminalColors& colors);

    // Queues the attach response, then the current screen, and attaches the
    // client. On error nothing has been queued or changed.
    tavrel::Result<void> attach(std::uint64_t req, const std::vector<std::string>& formats,
                                const std::shared_ptr<server::Client>& client);
    // Sends the client a fresh snapshot in place of output dropped for it.
    void resync(const std::shared_ptr<server::Client>& client);
    // Removes every occurrence of the client from the attached clients.
    void unsubscribe(const std::shared_ptr<server::Client>& client);
    // Asks the terminal for its foreground process when output came since the
    // last check, or when forced; the new value when it differs from the last
    // one seen, none when nothing changed.
    std::optional<ForegroundChange> poll_foreground(bool force);
};

// "ghostty:" followed by the engine's version text; empty when the engine
// gives no version, so that no format matches it.
const std::string& engine_format();

// The first of the client's formats that the daemon can produce.
std::optional<std::string> choose_format(const std::vector<std::string>& formats);

// The kind-3 frames that carry snapshot data: pieces of snapshot_piece
// bytes, the last one holding the remainder, none for no data.
std::vector<tavrel::Bytes> snapshot_frames(const tavrel::protocol::TerminalId& id, std::span<const std::uint8_t> data);

// Queues one screen state of a session: the "snapshot" message, then its
// data in kind-3 frames. The engine snapshot when asked for and available,
// else the "vt" redraw, labelled as what was sent. Called under the state lock.
void send_snapshot(const tavrel::protocol::TerminalId& id, tavrel::vt::Vt& vt, const std::string& format,
                   const std::shared_ptr<server::Client>& client);

}  // namespace vornix_daemon::session
