#include "server.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>
#include <utility>

#include <climits>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "connection.hpp"
#include "platform/allocator.hpp"
#include "session.hpp"
#include "transport.hpp"
#include "version.hpp"

namespace vornix_daemon::server {

using tavrel::Bytes;
using tavrel::Error;
using tavrel::Fd;
using tavrel::Result;
namespace protocol = tavrel::protocol;
using protocol::DaemonMessage;

// ---- outbox ----------------------------------------------------------------

bool Outbox::push(protocol::EncodedFrame frame) {
    if (closed) return false;
    const std::size_t size = frame.size();
    if (queued + size > limit) {
        close();
        overflowed = true;
        return false;
    }
    queued += size;
    queue.push_back(std::move(frame));
    return true;
}

bool Outbox::push_output(const TerminalId& id, std::span<const std::uint8_t> bytes) {
    if (closed || stale.contains(id)) return false;
    if (queued + bytes.size() > output_limit) {
        stale.insert(id);
        return false;
    }
    return push(protocol::encode_output(id, bytes));
}

bool Outbox::ready() const { return !closed && (!queue.empty() || !stale.empty()); }

std::optional<Outbox::Taken> Outbox::take() {
    if (!ready()) return std::nullopt;
    Taken taken;
    if (!queue.empty()) {
        taken.frame = std::move(queue.front());
        queue.pop_front();
        queued -= taken.frame.size();
    }
    // The mark stays until the resync (or an attach) takes it.
    if (queued < resync_below && !stale.empty()) taken.resync = *stale.begin();
    if (taken.frame.empty() && !taken.resync) return std::nullopt;
    writing = true;
    return taken;
}

void Outbox::close() {
    closed = true;
    queue.clear();
    queued = 0;
    writing = false;
}

// ---- client ------------------------------------------------------------------

void Client::send(protocol::EncodedFrame frame) {
    std::lock_guard lock(outbox_mutex_);
    // A frame that overflowed the queue closed it: the writer wakes to stop.
    if (outbox_.push(std::move(frame)) || outbox_.overflowed) ready_.notify_one();
}

void Client::send(std::vector<protocol::EncodedFrame> frames) {
    std::lock_guard lock(outbox_mutex_);
    bool queued = false;
    for (auto& frame : frames) queued = outbox_.push(std::move(frame)) || queued;
    if (queued || outbox_.overflowed) ready_.notify_one();
}

bool Client::send_output(const TerminalId& id, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(outbox_mutex_);
    // Woken whether the chunk was queued or marked its session stale: a
    // stale session is the writer's to resync.
    outbox_.push_output(id, bytes);
    if (outbox_.closed) return false;
    ready_.notify_one();
    return true;
}

void Client::set_format(std::string format) {
    std::lock_guard lock(format_mutex_);
    format_ = std::move(format);
}

std::optional<std::string> Client::format() {
    std::lock_guard lock(format_mutex_);
    return format_;
}

bool Client::take_stale(const TerminalId& id) {
    std::lock_guard lock(outbox_mutex_);
    return outbox_.stale.erase(id) > 0;
}

void Client::close() {
    std::lock_guard lock(outbox_mutex_);
    outbox_.close();
    ready_.notify_one();
}

bool Client::closed() {
    std::lock_guard lock(outbox_mutex_);
    return outbox_.closed;
}

bool Client::pending() {
    std::lock_guard lock(outbox_mutex_);
    return !outbox_.closed && (!outbox_.queue.empty() || outbox_.writing);
}

std::optional<Outbox::Taken> Client::next() {
    std::unique_lock lock(outbox_mutex_);
    ready_.wait(lock, [this] { return outbox_.closed || outbox_.ready(); });
    return outbox_.take();
}

void Client::written() {
    std::lock_guard lock(outbox_mutex_);
    outbox_.writing = false;
}

namespace {

// Writes the whole frame, its head and then its slices, in as few calls as
// the socket takes, continuing after partial writes; false on any error.
// MSG_NOSIGNAL: a peer that has gone fails the write instead of raising SIGPIPE.
bool write_frame(int socket, const protocol::EncodedFrame& frame) {
    std::vector<::iovec> parts;
    parts.reserve(1 + frame.body.size());
    auto add = [&](std::span<const std::uint8_t> bytes) {
        if (!bytes.empty()) parts.push_back({const_cast<std::uint8_t*>(bytes.data()), bytes.size()});
    };
    add(frame.head);
    for (const auto& slice : frame.body) add(slice.bytes());
    std::size_t next = 0;  // the first part not yet written whole
    while (next < parts.size()) {
        ::msghdr message{};
        message.msg_iov = parts.data() + next;
        message.msg_iovlen = std::min<std::size_t>(parts.size() - next, IOV_MAX);
        ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A stream socket that takes nothing of a non-empty write will take
        // nothing of the next one either.
        if (n <= 0) return false;
        // Past the parts written whole, into the one written in part.
        for (auto left = static_cast<std::size_t>(n); left > 0;) {
            const std::size_t step = std::min(left, parts[next].iov_len);
            parts[next].iov_base = static_cast<std::uint8_t*>(parts[next].iov_base) + step;
            parts[next].iov_len -= step;
            left -= step;
            if (parts[next].iov_len == 0) ++next;
        }
    }
    return true;
}

}  // namespace

void Client::write(std::shared_ptr<Client> client, Fd socket, std::weak_ptr<Daemon> daemon) {
    while (auto taken = client->next()) {
        const bool ok = taken->frame.empty() || write_frame(socket.get(), taken->frame);
        if (ok && taken->resync) {
            const auto strong = daemon.lock();
            // A session that has left (or a daemon that is going) has nothing to resend.
            if (auto session = strong ? strong->session(*taken->resync) : nullptr)
                session->resync(client);
            else
                client->take_stale(*taken->resync);
        }
        // Cleared only after the resync has queued its snapshots, so the
        // shutdown drain never sees an idle writer in between.
        client->written();
        if (!ok) break;
    }
    // Wakes the connection's reader, blocked on its duplicate descriptor, with
    // the end of the stream, so it tears the connection down.
    ::shutdown(socket.get(), SHUT_RDWR);
}

void say(const std::string& text) {
    const std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(2, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// ---- threads -----------------------------------------------------------------

namespace {

// Starts a detached thread with the given name running body. std::thread
// reports a failed start by throwing; it becomes an Error here, and body (with
// whatever it owns) is destroyed.
template <class Body>
Result<void> start_thread(const char* name, Body body) {
    try {
        std::thread([name, body = std::move(body)]() mutable {
            ::pthread_setname_np(::pthread_self(), name);
            body();
        }).detach();
        return {};
    } catch (const std::system_error& error) {
        return Error::os(error.code().value());
    }
}

}  // namespace

Result<void> Client::start_writer(std::shared_ptr<Client> client, Fd socket, std::weak_ptr<Daemon> daemon) {
    return start_thread("client-write", [client = std::move(client), socket = std::move(socket),
                                         daemon = std::move(daemon)]() mutable {
        write(std::move(client), std::move(socket), std::move(daemon));
    });
}

// ---- daemon ------------------------------------------------------------------

Daemon::Daemon(tavrel::paths::Paths paths_, Fd listener, std::uint64_t queue_limit)
    : paths(std::move(paths_)),
      queue_limit_(queue_limit),
      last_activity_(std::chrono::steady_clock::now()),
      listener_(std::move(listener)) {}

Result<std::shared_ptr<Daemon>> Daemon::create(tavrel::paths::Paths paths, PollTiming timing,
                                               std::uint64_t queue_limit) {
    auto listener = tavrel::transport::bind(paths.socket);
    if (!listener) return listener.error();
    auto hook_listener = tavrel::transport::bind(paths.hooks);
    if (!hook_listener) return hook_listener.error();
    std::shared_ptr<Daemon> daemon(new Daemon(std::move(paths), std::move(*listener), queue_limit));
    std::weak_ptr<Daemon> weak = daemon;
    auto hooks_started = start_thread("hooks", [weak, socket = std::move(*hook_listener)]() mutable {
        hooks::receive(weak, std::move(socket));
    });
    if (!hooks_started) return hooks_started.error();
    auto poll_started = start_thread("foreground", [weak, timing] { poll(weak, timing); });
    if (!poll_started) return poll_started.error();
    return daemon;
}

void Daemon::run(const std::shared_ptr<Daemon>& daemon) {
    for (;;) {
        Fd socket(::accept4(daemon->listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket) {
            // Out of descriptors, for one, fails every accept until some are
            // freed: pause instead of spinning.
            if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Another user's peer is closed without a byte read or written.
        if (!tavrel::transport::same_user(socket.get())) continue;
        auto started = start_thread("client", [daemon, socket = std::move(socket)]() mutable {
            Connection::run(daemon, std::move(socket));
        });
        // Ending the daemon here would hang up every session; this one
        // connection is closed instead (its socket went with the thread body).
        if (!started) say("vornix-daemon: cannot serve a connection: " + started.error().to_string());
    }
}

std::shared_ptr<Client> Daemon::new_client() const { return std::make_shared<Client>(queue_limit_); }

// ---- the session table: held only to look up, copy or edit ----

bool Daemon::reserve(const TerminalId& id) {
    std::lock_guard lock(sessions_mutex_);
    if (sessions_.contains(id) || spawning_.contains(id)) return false;
    spawning_.insert(id);
    return true;
}

void Daemon::unreserve(const TerminalId& id) {
    std::lock_guard lock(sessions_mutex_);
    spawning_.erase(id);
}

void Daemon::insert(std::shared_ptr<session::Session> session) {
    const TerminalId id = session->id;
    std::lock_guard lock(sessions_mutex_);
    spawning_.erase(id);
    sessions_.insert_or_assign(id, std::move(session));
}

std::shared_ptr<session::Session> Daemon::session(const TerminalId& id) {
    std::lock_guard lock(sessions_mutex_);
    auto found = sessions_.find(id);
    return found == sessions_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<session::Session>> Daemon::sessions() {
    std::lock_guard lock(sessions_mutex_);
    std::vector<std::shared_ptr<session::Session>> copy;
    copy.reserve(sessions_.size());
    for (const auto& [id, session] : sessions_) copy.push_back(session);
    return copy;
}

std::vector<std::pair<TerminalId, std::shared_ptr<session::Session>>> Daemon::take_all() {
    std::unordered_map<TerminalId, std::shared_ptr<session::Session>> taken;
    {
        std::lock_guard lock(sessions_mutex_);
        taken.swap(sessions_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::vector<protocol::Session> Daemon::list() {
    // Asked outside the table's lock; info() waits for no session's state.
    std::vector<protocol::Session> entries;
    for (const auto& session : sessions()) entries.push_back(session->info());
    std::stable_sort(entries.begin(), entries.end(),
                     [](const protocol::Session& a, const protocol::Session& b) { return a.pid < b.pid; });
    return entries;
}

void Daemon::exited(const TerminalId& id, const session::State& which) { remove_and_report(id, &which); }

void Daemon::exited(const TerminalId& id) { remove_and_report(id, nullptr); }

void Daemon::remove_and_report(const TerminalId& id, const session::State* which) {
    std::shared_ptr<session::Session> removed;
    {
        std::lock_guard lock(sessions_mutex_);
        auto found = sessions_.find(id);
        if (found == sessions_.end()) return;
        // A late report from a closed session must not remove a new session
        // spawned under the same id since.
        if (which != nullptr && found->second->state.get() != which) return;
        removed = std::move(found->second);
        sessions_.erase(found);
    }
    touch();
    broadcast(DaemonMessage{DaemonMessage::Exited{id}});
    // The session is released here, outside every lock: dropping it may drop its Pty.
}

// ---- clients ----

std::vector<std::shared_ptr<Client>> Daemon::clients() {
    std::lock_guard lock(client_list_mutex_);
    return client_list_;
}

void Daemon::broadcast(const DaemonMessage& message) {
    const Bytes frame = message.frame();
    for (const auto& client : clients()) client->send(frame);
}

void Daemon::enroll(const std::shared_ptr<Client>& client) {
    std::lock_guard lock(client_list_mutex_);
    if (std::find(client_list_.begin(), client_list_.end(), client) == client_list_.end())
        client_list_.push_back(client);
}

void Daemon::withdraw(const std::shared_ptr<Client>& client) {
    // Closed first: from here on nothing reaches the client, so a session
    // that still lists it for a while sends it nothing.
    client->close();
    {
        std::lock_guard lock(client_list_mutex_);
        std::erase(client_list_, client);
    }
    for (const auto& session : sessions()) session->forget(client);
}

// ---- hook events ----

void Daemon::journal_hook(const hooks::Request& post, protocol::Json event) {
    // Numbered, filed and relayed under one hold of the journal lock, which a
    // subscription's replay takes too: a subscriber sees each record once.
    std::lock_guard lock(journal_mutex_);
    const Bytes frame = DaemonMessage{DaemonMessage::Hook{journal_.add(post, std::move(event))}}.frame();
    for (const auto& client : clients()) {
        if (client->hooks.load(std::memory_order_acquire)) client->send(frame);
    }
}

void Daemon::subscribe_hooks(const std::shared_ptr<Client>& client) {
    std::lock_guard lock(journal_mutex_);
    for (auto& record : journal_.replay()) client->send(DaemonMessage{DaemonMessage::Hook{std::move(record)}}.frame());
    client->hooks.store(true, std::memory_order_release);
}

// ---- activity and shutdown ----

void Daemon::touch() {
    std::lock_guard lock(last_activity_mutex_);
    last_activity_ = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point Daemon::last_activity() {
    std::lock_guard lock(last_activity_mutex_);
    return last_activity_;
}

void Daemon::shut_down() {
    // No new client can find the daemon from here on; the listening sockets
    // stay open until the process ends.
    ::unlink(paths.socket.c_str());
    ::unlink(paths.hooks.c_str());
    for (auto& [id, session] : take_all()) {
        session->close();
        broadcast(DaemonMessage{DaemonMessage::Exited{id}});
    }
    drain();
    say("vornix-daemon: shut down");
    // Other threads are still running: end the process without running
    // destructors or exit handlers under them.
    ::_exit(0);
}

void Daemon::drain() {
    // A frame the writer is in the middle of counts as pending too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto registered = clients();
        if (std::none_of(registered.begin(), registered.end(), [](const auto& client) { return client->pending(); }))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- foreground poller and idle exit ---------------------------------------------

bool idle_expired(std::chrono::steady_clock::time_point last_activity, std::chrono::steady_clock::time_point now,
                  std::chrono::seconds limit) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - last_activity) >= limit;
}

namespace {

// How long after the last session or client left its freed memory is handed back.
constexpr std::chrono::milliseconds give_back_delay{500};

}  // namespace

bool Poller::pass(Daemon& daemon, std::chrono::steady_clock::time_point now) {
    const bool forced = now - last_forced >= timing.forced;
    if (forced) last_forced = now;

    const auto sessions = daemon.sessions();
    const auto clients = daemon.clients();
    // A session's engine and a client's queue are freed a moment after they
    // leave, by their own threads: the memory goes back once no more have
    // left for a while.
    const std::size_t present = sessions.size() + clients.size();
    if (present < std::exchange(population, present)) give_back_at = now + give_back_delay;
    if (give_back_at && now >= *give_back_at) {
        give_back_at.reset();
        tavrel::platform::give_back_freed_memory();
    }

    if (!sessions.empty()) {
        for (const auto& session : sessions) {
            if (auto change = session->poll_foreground(forced))
                daemon.broadcast(DaemonMessage{DaemonMessage::Foreground{session->id, std::move(change->foreground)}});
        }
        daemon.touch();
        return false;
    }
    if (!clients.empty()) {
        daemon.touch();
        return false;
    }
    return idle_expired(daemon.last_activity(), now, timing.idle_limit);
}

void poll(std::weak_ptr<Daemon> daemon) { poll(std::move(daemon), daemon_timing); }

void poll(std::weak_ptr<Daemon> daemon, PollTiming timing) {
    // steady_clock is CLOCK_MONOTONIC, which stands still while the machine
    // sleeps: a suspended hour counts toward neither the forced pass nor the
    // idle limit.
    Poller poller{timing, std::chrono::steady_clock::now()};
    for (;;) {
        std::this_thread::sleep_for(timing.pass);
        auto strong = daemon.lock();
        if (!strong) return;
        if (poller.pass(*strong, std::chrono::steady_clock::now())) {
            say("vornix-daemon: idle, exiting");
            // No session is left to close; the lock goes with the process, and
            // the socket files stay for the next start to replace.
            ::_exit(0);
        }
    }
}

// ---- start-up -----------------------------------------------------------------

Result<void> serve_channel(tavrel::paths::Paths paths, PollTiming timing, std::uint64_t queue_limit) {
    if (auto made = paths.create_dirs(); !made) return made.error();
    auto lock = tavrel::paths::try_lock(paths.lock);
    if (!lock) return lock.error();
    if (!*lock) {
        say("vornix-daemon: one is running already");
        return {};
    }
    // Only the lock holder ignores hang-ups; a daemon refused above leaves
    // everything as it was.
    std::signal(SIGHUP, SIG_IGN);

    auto daemon = Daemon::create(std::move(paths), timing, queue_limit);
    if (!daemon) return daemon.error();
    // Printed once both sockets listen, so a client waiting for it can connect at once.
    say(std::string("vornix-daemon ") + version + " serving " + (*daemon)->paths.socket + ", pid " +
        std::to_string(::getpid()));
    Daemon::run(*daemon);
}

}  // namespace vornix_daemon::server
