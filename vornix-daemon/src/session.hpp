// One running session: its record in the session table, its mutable state,
// the handler its I/O thread reports to, and attach with snapshot replay.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

// The largest session, in columns and rows: room for any real screen (a
// 7680-pixel-wide display at a small font is about 1,300 columns), while an
// engine's memory and the time a redraw holds the state lock grow with the
// cells. At this size a full scrollback of densely coloured cells measured
// some 250 MB in the engine and a 700 MB redraw that took 16 s.
inline constexpr std::uint16_t max_cols = 2'000;
inline constexpr std::uint16_t max_rows = 1'000;

// Refuses a size with more columns or rows than the daemon makes, with an
// error that names the bound.
tavrel::Result<void> check_size(tavrel::vt::GridSize size);

// The mutable part of a session, shared by the Session and the session's
// I/O thread; every field but `dirty` is guarded by `mutex` (the state lock),
// and every call into `vt` is made under it. Lock order: server.hpp.
struct State {
    std::mutex mutex;
    std::optional<tavrel::vt::Vt> vt;  // present from the spawn on
    // Receive live output, each at most once. A client closed by its
    // teardown while the lock was busy may stay listed until the session
    // next holds the lock and drops it; it receives nothing meanwhile.
    std::vector<std::shared_ptr<server::Client>> clients;
    tavrel::vt::GridSize size;
    bool exited = false;
    std::atomic<bool> dirty{true};  // output since the poller last looked; no lock needed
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
    // Held through the whole of a resize, engine then terminal, so that
    // resizes reach both in the same order and the last one wins for both.
    std::mutex resize_mutex;
    // The foreground process the poller last saw, under a lock of its own:
    // a list reads it without waiting for a redraw that holds the state lock.
    std::mutex foreground_mutex;
    std::optional<tavrel::pty::Foreground> foreground;

    // Starts the shell of a spawn request with its engine terminal and I/O
    // thread. The spawning client is attached from the start, without a
    // snapshot, so it may see output before the session is in the table.
    static tavrel::Result<std::shared_ptr<Session>> spawn(tavrel::protocol::Spawn request,
                                                          const std::shared_ptr<server::Daemon>& daemon,
                                                          const std::shared_ptr<server::Client>& client);

    // Takes the Pty out and drops it, which hangs the shell up.
    void close();
    // The session's entry in the list response; waits for no state lock.
    tavrel::protocol::Session info();
    // The foreground process the poller last saw.
    std::optional<tavrel::pty::Foreground> last_foreground();
    // Queues input for the shell; nothing once the session is closed. Then,
    // while the session holds pty::unix::input_limit bytes or more that its
    // shell has not taken, waits until it takes some, the session is closed
    // or ends, or `connection` (the sending connection's socket) is hung up:
    // back-pressure on the sender alone, and no byte is ever dropped.
    void write(std::span<const std::uint8_t> data, int connection);
    // Applies a new size to the engine, then the terminal. The same size, or
    // one with no columns or no rows, changes nothing. A size past the
    // bounds, or one the engine refuses, is an error and changes nothing.
    tavrel::Result<void> resize(tavrel::vt::GridSize size);
    // Applies new colours; a dark/light change may be reported to the shell.
    void set_colors(const tavrel::colors::TerminalColors& colors);

    // Queues the attach response, then the current screen, and attaches the
    // client. On error (no known format, a redraw the engine cannot make, a
    // client gone by the time the state lock is free) nothing has been queued
    // or changed.
    tavrel::Result<void> attach(std::uint64_t req, const std::vector<std::string>& formats,
                                const std::shared_ptr<server::Client>& client,
                                const std::function<bool()>& client_gone);
    // Sends the client a fresh snapshot in place of output dropped for it.
    // When the engine cannot redraw the screen, the client is closed (its
    // connection is torn down) rather than left without that output.
    void resync(const std::shared_ptr<server::Client>& client);
    // Removes every occurrence of the client from the attached clients.
    void unsubscribe(const std::shared_ptr<server::Client>& client);
    // The same for a closed client, unless the state lock is busy: then the
    // session drops the client itself the next time it holds the lock.
    void forget(const std::shared_ptr<server::Client>& client);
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
// bytes, the last one holding the remainder, none for no data. Their
// payloads are slices of the data's own buffers, which they share.
std::vector<tavrel::protocol::EncodedFrame> snapshot_frames(const tavrel::protocol::TerminalId& id,
                                                            const tavrel::vt::Redraw& data);

// One screen state of a session, made under its state lock.
struct Screen {
    std::string format;  // what the data is: the engine's format or "vt"
    tavrel::vt::Redraw data;
};

// The engine snapshot when asked for and available, else the "vt" redraw,
// its scrollback from the engine wrapper's cache; none when the engine
// cannot redraw the screen either.
std::optional<Screen> take_screen(tavrel::vt::Vt& vt, const std::string& format);

// Before a snapshot is taken under the state lock: brings the scrollback
// cache of the session's engine up to date in short steps, each under the
// lock, so that the session's output waits for none of them long and the
// snapshot itself formats little more than the screen.
void prepare_screen(State& state);

// Queues one screen state of a session: the "snapshot" message, then its
// data in kind-3 frames. Called under the state lock.
void send_snapshot(const tavrel::protocol::TerminalId& id, tavrel::vt::GridSize size, const Screen& screen,
                   const std::shared_ptr<server::Client>& client);

}  // namespace vornix_daemon::session
