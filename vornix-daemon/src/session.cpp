#include "session.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "invariant.hpp"
#include "platform/executable_path.hpp"
#include "platform/peer_hang_up.hpp"
#include "server.hpp"
#include "shell.hpp"
#include "text.hpp"

namespace vornix_daemon::session {

using tavrel::Bytes;
using tavrel::Error;
using tavrel::ErrorKind;
using tavrel::Result;
namespace protocol = tavrel::protocol;
using protocol::DaemonMessage;
using protocol::TerminalId;

namespace {

// The session's engine terminal; called under the state lock.
tavrel::vt::Vt& engine_of(State& state) {
    tavrel::check_invariant(state.vt.has_value(), "a session's state holds its engine from the spawn on");
    return *state.vt;
}

}  // namespace

// ---- feed ----------------------------------------------------------------------

Feed::Feed(std::shared_ptr<State> state, std::weak_ptr<server::Daemon> daemon, TerminalId id)
    : state_(std::move(state)), daemon_(std::move(daemon)), id_(id) {}

// Runs for every chunk the shell writes: kept to one lock, the engine's parse
// and a copy per attached client. Attach and resync queue their snapshots
// under the same lock, so a client's stream continues exactly where its
// snapshot ends.
void Feed::output(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& replies) {
    std::lock_guard lock(state_->mutex);
    state_->vt->write(data);
    const Bytes answers = state_->vt->take_replies();
    replies.insert(replies.end(), answers.begin(), answers.end());
    state_->dirty.store(true);
    // A client closed by its teardown goes from the list here.
    std::erase_if(state_->clients, [&](const auto& client) { return !client->send_output(id_, data); });
}

void Feed::exit() {
    {
        std::lock_guard lock(state_->mutex);
        state_->exited = true;
    }
    // Outside the state lock: the table's lock comes first in the lock order.
    // Only this session is removed, never a later one under the same id; an
    // exit before the spawn put the session into the table finds nothing,
    // and the spawn reports it from the flag instead.
    if (auto daemon = daemon_.lock()) daemon->exited(id_, *state_);
}

// ---- spawn -----------------------------------------------------------------------

Result<std::shared_ptr<Session>> Session::spawn(protocol::Spawn request, const std::shared_ptr<server::Daemon>& daemon,
                                                const std::shared_ptr<server::Client>& client) {
    if (auto bounded = check_size(request.size); !bounded) return bounded.error();
    // The daemon's own values, whatever the request said: the agent hook
    // finds the daemon through them.
    request.env["KELVARDIN_AGENT_SOCKET"] = tavrel::text::from_utf8_lossy(daemon->paths.hooks);
    request.env["KELVARDIN_TERMINAL_ID"] = request.id.to_string();
    if (auto executable = tavrel::platform::executable_path())
        request.env["VORNIX_DAEMON"] = tavrel::text::from_utf8_lossy(*executable);
    const tavrel::pty::Options options = tavrel::shell::options(request.command, request.dir, std::move(request.env));

    // Before any shell starts: the engine refuses a size without columns or rows.
    auto vt = tavrel::vt::Vt::create(request.size, request.colors);
    if (!vt) return vt.error();

    auto session = std::make_shared<Session>();
    State& state = *session->state;
    state.vt.emplace(std::move(*vt));
    state.clients.push_back(client);
    state.size = request.size;

    auto feed = std::make_unique<Feed>(session->state, daemon, request.id);
    auto pty = tavrel::pty::unix::Pty::spawn(options, request.size, std::move(feed));
    if (!pty) return pty.error();

    session->dir = std::move(request.dir);
    session->meta = std::move(request.meta);
    session->pid = pty->pid();
    session->pty.emplace(std::move(*pty));
    session->id = request.id;
    return session;
}

// ---- operations ------------------------------------------------------------------

void Session::close() {
    std::optional<tavrel::pty::unix::Pty> taken;
    {
        std::lock_guard lock(pty_mutex);
        taken.swap(pty);
    }
    // Dropped outside the pty lock: the I/O thread hangs the shell up.
}

tavrel::protocol::Session Session::info() { return {id, pid, dir, meta, last_foreground()}; }

std::optional<tavrel::pty::Foreground> Session::last_foreground() {
    std::lock_guard lock(foreground_mutex);
    return foreground;
}

namespace {

// How often a writer waiting for room looks at its connection.
constexpr std::chrono::milliseconds input_wait_slice{100};

}  // namespace

void Session::write(std::span<const std::uint8_t> data, int connection) {
    std::optional<tavrel::pty::unix::InputRoom> room;
    {
        std::lock_guard lock(pty_mutex);
        if (!pty) return;
        pty->write(data);
        room.emplace(pty->room());
    }
    // Outside the pty lock, which the poller, resizes and the close take:
    // only this connection's reader waits, and a close ends the wait.
    while (!room->wait(std::chrono::milliseconds(0))) {
        if (tavrel::platform::peer_hung_up(connection)) return;
        room->wait(input_wait_slice);
    }
}

Result<void> check_size(tavrel::vt::GridSize size) {
    if (size.cols <= max_cols && size.rows <= max_rows) return {};
    return Error(ErrorKind::Other, "a terminal of " + std::to_string(size.cols) + "x" + std::to_string(size.rows) +
                                       " cells is larger than the daemon makes: at most " + std::to_string(max_cols) +
                                       " columns and " + std::to_string(max_rows) + " rows");
}

Result<void> Session::resize(tavrel::vt::GridSize size) {
    // A minimised host window may report no room at all; the engine cannot
    // take that, and the shell keeps its last real size.
    if (size.cols == 0 || size.rows == 0) return {};
    if (auto bounded = check_size(size); !bounded) return bounded.error();
    // Held until the terminal has the size too: a second resize waits here,
    // so the engine and the terminal both end at the size that came last.
    std::lock_guard order(resize_mutex);
    Bytes replies;
    {
        std::lock_guard lock(state->mutex);
        if (size == state->size) return {};
        tavrel::vt::Vt& engine = engine_of(*state);
        // A refusal leaves the engine at its old size, and so the state and the terminal.
        if (auto resized = engine.resize(size); !resized) return resized.error();
        state->size = size;
        replies = engine.take_replies();
    }
    // The state lock is released first: it is never held with the pty lock.
    std::lock_guard lock(pty_mutex);
    if (!pty) return {};
    pty->resize(size);
    pty->write(replies);
    return {};
}

void Session::set_colors(const tavrel::colors::TerminalColors& colors) {
    Bytes replies;
    {
        std::lock_guard lock(state->mutex);
        tavrel::vt::Vt& engine = engine_of(*state);
        engine.set_colors(colors);
        replies = engine.take_replies();
    }
    std::lock_guard lock(pty_mutex);
    if (pty) pty->write(replies);
}

namespace {

// Every client closed since, and `client`, leave the list.
void drop_closed(std::vector<std::shared_ptr<server::Client>>& clients, const server::Client* client = nullptr) {
    std::erase_if(clients, [&](const auto& listed) { return listed.get() == client || listed->closed(); });
}

}  // namespace

void Session::unsubscribe(const std::shared_ptr<server::Client>& client) {
    std::lock_guard lock(state->mutex);
    drop_closed(state->clients, client.get());
}

void Session::forget(const std::shared_ptr<server::Client>& client) {
    // A teardown must not wait behind another client's attach, which holds
    // the lock for the whole redraw; a closed client is sent nothing anyway.
    std::unique_lock lock(state->mutex, std::try_to_lock);
    if (lock) drop_closed(state->clients, client.get());
}

// ---- attach, snapshots and resync ------------------------------------------------------

const std::string& engine_format() {
    static const std::string format = tavrel::vt::engine().empty() ? std::string() : "ghostty:" + tavrel::vt::engine();
    return format;
}

namespace {

bool is_engine_format(const std::string& format) { return !engine_format().empty() && format == engine_format(); }

}  // namespace

std::optional<std::string> choose_format(const std::vector<std::string>& formats) {
    for (const auto& format : formats)
        if (format == "vt" || is_engine_format(format)) return format;
    return std::nullopt;
}

std::vector<protocol::EncodedFrame> snapshot_frames(const TerminalId& id, const tavrel::vt::Redraw& data) {
    std::vector<protocol::EncodedFrame> frames;
    std::vector<tavrel::SharedSlice> payload;
    std::size_t size = 0;  // of the payload so far
    for (const auto& piece : data.pieces) {
        for (std::size_t at = 0; at < piece->size();) {
            const std::size_t take = std::min(piece->size() - at, snapshot_piece - size);
            payload.push_back({piece, at, take});
            at += take;
            size += take;
            if (size == snapshot_piece) {
                frames.push_back(protocol::encode_snapshot(id, std::exchange(payload, {})));
                size = 0;
            }
        }
    }
    if (size > 0) frames.push_back(protocol::encode_snapshot(id, std::move(payload)));
    return frames;
}

std::optional<Screen> take_screen(tavrel::vt::Vt& vt, const std::string& format) {
    if (is_engine_format(format)) {
        if (auto snapshot = vt.snapshot()) {
            tavrel::vt::Redraw data;
            if (!snapshot->empty()) data.pieces.push_back(std::make_shared<const Bytes>(std::move(*snapshot)));
            return Screen{format, std::move(data)};
        }
    }
    // A good redraw is never empty: it ends with the cursor's position.
    auto redraw = vt.cached_redraw();
    if (redraw.empty()) return std::nullopt;
    return Screen{"vt", std::move(redraw)};
}

namespace {

// Each step adds about this many rows to the cache, which takes a few
// milliseconds at the widest colourful rows; a session that prints faster
// than the steps add rows leaves the rest to the snapshot's own redraw.
constexpr std::size_t cache_step_rows = 128;
constexpr int cache_steps = 200;
// After each step the lock is left free a moment: a "pty" thread waiting
// for it is woken when it is released, and would find it taken again at once.
constexpr std::chrono::microseconds cache_step_pause{200};

}  // namespace

void prepare_screen(State& state) {
    for (int step = 0; step < cache_steps; ++step) {
        {
            std::lock_guard lock(state.mutex);
            if (!engine_of(state).extend_scrollback_cache(cache_step_rows)) break;
        }
        std::this_thread::sleep_for(cache_step_pause);
    }
    std::this_thread::sleep_for(cache_step_pause);
}

namespace {

// The "snapshot" message and then the data's frames, after `first` when given.
std::vector<protocol::EncodedFrame> snapshot_message_and_frames(const TerminalId& id, tavrel::vt::GridSize size,
                                                                const Screen& screen,
                                                                std::optional<Bytes> first = std::nullopt) {
    std::vector<protocol::EncodedFrame> frames;
    frames.reserve(3 + screen.data.size() / snapshot_piece);
    if (first) frames.push_back({std::move(*first), {}});
    frames.push_back({DaemonMessage{DaemonMessage::Snapshot{id, screen.format, size, screen.data.size()}}.frame(), {}});
    for (auto& frame : snapshot_frames(id, screen.data)) frames.push_back(std::move(frame));
    return frames;
}

}  // namespace

void send_snapshot(const TerminalId& id, tavrel::vt::GridSize size, const Screen& screen,
                   const std::shared_ptr<server::Client>& client) {
    client->send(snapshot_message_and_frames(id, size, screen));
}

Result<void> Session::attach(std::uint64_t req, const std::vector<std::string>& formats,
                             const std::shared_ptr<server::Client>& client,
                             const std::function<bool()>& client_gone) {
    const auto format = choose_format(formats);
    if (!format) return Error(ErrorKind::Other, "none of the snapshot formats is known");
    prepare_screen(*state);

    // Held from the response to the last snapshot frame: the session's output
    // waits, so the client's live stream starts exactly after the snapshot.
    std::lock_guard lock(state->mutex);
    drop_closed(state->clients);
    // Clients that attach and leave at once can queue up here faster than
    // redraws are made: one that has gone while it waited costs no redraw,
    // and what it would have been sent is lost with its connection anyway.
    if (client->closed() || client_gone()) return Error(ErrorKind::Other, "the client has gone");
    // Made before anything is queued, so a failure leaves the client as it was.
    const auto screen = take_screen(engine_of(*state), *format);
    if (!screen) return Error(ErrorKind::Other, "libghostty can't redraw the screen");
    const protocol::Attached attached{pid, last_foreground(), state->size};
    client->send(snapshot_message_and_frames(id, engine_of(*state).size(), *screen,
                                             DaemonMessage::ok(req, attached.serialize()).frame()));
    // What the client asked for, also when the redraw stood in for it, so a
    // later resync tries the engine snapshot again.
    client->set_format(*format);
    if (std::find(state->clients.begin(), state->clients.end(), client) == state->clients.end())
        state->clients.push_back(client);
    // The snapshot supersedes whatever back-pressure dropped before.
    client->take_stale(id);
    return {};
}

void Session::resync(const std::shared_ptr<server::Client>& client) {
    prepare_screen(*state);
    std::lock_guard lock(state->mutex);
    drop_closed(state->clients);
    const bool attached = std::find(state->clients.begin(), state->clients.end(), client) != state->clients.end();
    // Always taken, attached or not, so a detached session is not tried again.
    const bool stale = client->take_stale(id);
    if (!attached || !stale) return;
    tavrel::vt::Vt& engine = engine_of(*state);
    if (auto screen = take_screen(engine, client->format().value_or("vt")))
        return send_snapshot(id, engine.size(), *screen, client);
    // The output this client lost cannot be made good: its connection ends,
    // as a failed one does, and it can attach again once it reconnects.
    client->close();
}

std::optional<ForegroundChange> Session::poll_foreground(bool force) {
    // Output that arrives from here on sets the flag again and is seen on the
    // next pass. No state lock: the poller never waits behind a redraw.
    const bool dirty = state->dirty.exchange(false);
    if (!force && !dirty) return std::nullopt;
    std::optional<tavrel::pty::Foreground> current;
    {
        std::lock_guard lock(pty_mutex);
        if (!pty) return std::nullopt;  // closed
        current = pty->foreground();
    }
    std::lock_guard lock(foreground_mutex);
    if (current == foreground) return std::nullopt;
    foreground = current;
    return ForegroundChange{std::move(current)};
}

}  // namespace vornix_daemon::session
