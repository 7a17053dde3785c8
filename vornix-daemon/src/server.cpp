#include "server.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "session.hpp"
#include "transport.hpp"
#include "version.hpp"
#include "vt.hpp"

namespace vornix_daemon::server {

using tavrel::Bytes;
using tavrel::Error;
using tavrel::Fd;
using tavrel::Result;
namespace protocol = tavrel::protocol;
using protocol::DaemonMessage;
using protocol::Frame;
using protocol::Request;

// ---- outbox ----------------------------------------------------------------

bool Outbox::push(Bytes frame) {
    if (closed) return false;
    queued += frame.size();
    queue.push_back(std::move(frame));
    return true;
}

bool Outbox::push_output(const TerminalId& id, std::span<const std::uint8_t> bytes) {
    if (closed || stale.contains(id)) return false;
    // The limit counts the payload alone, not the frame header.
    if (queued + bytes.size() > output_limit) {
        stale.insert(id);
        return false;
    }
    return push(protocol::encode_output(id, bytes));
}

std::optional<Outbox::Taken> Outbox::take() {
    if (closed || queue.empty()) return std::nullopt;
    Taken taken{std::move(queue.front()), {}};
    queue.pop_front();
    queued -= taken.frame.size();
    if (queued < resync_below && !stale.empty()) taken.resync.assign(stale.begin(), stale.end());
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

void Client::send(Bytes frame) {
    std::lock_guard lock(outbox_mutex_);
    if (outbox_.push(std::move(frame))) ready_.notify_one();
}

void Client::send_output(const TerminalId& id, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(outbox_mutex_);
    if (outbox_.push_output(id, bytes)) ready_.notify_one();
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

bool Client::pending() {
    std::lock_guard lock(outbox_mutex_);
    return !outbox_.closed && (!outbox_.queue.empty() || outbox_.writing);
}

std::optional<Outbox::Taken> Client::next() {
    std::unique_lock lock(outbox_mutex_);
    ready_.wait(lock, [this] { return outbox_.closed || !outbox_.queue.empty(); });
    return outbox_.take();
}

void Client::written() {
    std::lock_guard lock(outbox_mutex_);
    outbox_.writing = false;
}

namespace {

// Writes all of data, continuing after partial writes; false on any error.
// MSG_NOSIGNAL: a peer that has gone fails the write instead of raising SIGPIPE.
bool write_all(int socket, const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(socket, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void Client::write(std::shared_ptr<Client> client, Fd socket, std::weak_ptr<Daemon> daemon) {
    while (auto taken = client->next()) {
        const bool ok = write_all(socket.get(), taken->frame);
        if (ok && !taken->resync.empty()) {
            if (auto strong = daemon.lock()) {
                for (const auto& id : taken->resync) {
                    if (auto session = strong->session(id))
                        session->resync(client);
                    else
                        client->take_stale(id);
                }
            }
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

// ---- daemon ------------------------------------------------------------------

Daemon::Daemon(tavrel::paths::Paths paths_, Fd listener)
    : paths(std::move(paths_)), last_activity_(std::chrono::steady_clock::now()), listener_(std::move(listener)) {}

Result<std::shared_ptr<Daemon>> Daemon::create(tavrel::paths::Paths paths, PollTiming timing) {
    auto listener = tavrel::transport::bind(paths.socket);
    if (!listener) return listener.error();
    auto hook_listener = tavrel::transport::bind(paths.hooks);
    if (!hook_listener) return hook_listener.error();

    std::shared_ptr<Daemon> daemon(new Daemon(std::move(paths), std::move(*listener)));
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
            serve(daemon, std::move(socket));
        });
        // Ending the daemon here would hang up every session; this one
        // connection is closed instead (its socket went with the thread body).
        if (!started) say("vornix-daemon: cannot serve a connection: " + started.error().to_string());
    }
}

std::shared_ptr<session::Session> Daemon::session(const TerminalId& id) {
    std::lock_guard lock(sessions_mutex);
    auto found = sessions.find(id);
    return found == sessions.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Client>> Daemon::clients() {
    std::lock_guard lock(client_list_mutex);
    return client_list;
}

std::vector<protocol::Session> Daemon::list() {
    std::vector<protocol::Session> entries;
    {
        std::lock_guard lock(sessions_mutex);
        entries.reserve(sessions.size());
        for (auto& [id, session] : sessions) entries.push_back(session->info());
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const protocol::Session& a, const protocol::Session& b) { return a.pid < b.pid; });
    return entries;
}

void Daemon::exited(const TerminalId& id, const session::State& which) { remove_and_report(id, &which); }

void Daemon::exited(const TerminalId& id) { remove_and_report(id, nullptr); }

void Daemon::remove_and_report(const TerminalId& id, const session::State* which) {
    std::shared_ptr<session::Session> removed;
    {
        std::lock_guard lock(sessions_mutex);
        auto found = sessions.find(id);
        if (found == sessions.end()) return;
        // A late report from a closed session must not remove a new session
        // spawned under the same id since.
        if (which != nullptr && found->second->state.get() != which) return;
        removed = std::move(found->second);
        sessions.erase(found);
    }
    touch();
    broadcast(DaemonMessage{DaemonMessage::Exited{id}});
    // The session is released here, outside every lock: dropping it may drop its Pty.
}

void Daemon::broadcast(const DaemonMessage& message) {
    const Bytes frame = message.frame();
    for (const auto& client : clients()) client->send(frame);
}

void Daemon::enroll(const std::shared_ptr<Client>& client) {
    std::lock_guard lock(client_list_mutex);
    if (std::find(client_list.begin(), client_list.end(), client) == client_list.end()) client_list.push_back(client);
}

void Daemon::withdraw(const std::shared_ptr<Client>& client) {
    {
        std::lock_guard lock(client_list_mutex);
        std::erase(client_list, client);
    }
    std::lock_guard lock(sessions_mutex);
    for (auto& [id, session] : sessions) session->unsubscribe(client);
}

void Daemon::touch() {
    std::lock_guard lock(last_activity_mutex_);
    last_activity_ = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point Daemon::last_activity() {
    std::lock_guard lock(last_activity_mutex_);
    return last_activity_;
}

// ---- connection serving ---------------------------------------------------------

namespace {

// The request types a client may use before it has said hello with protocol 1.
bool served_in_other_version(const Request& request) {
    return std::holds_alternative<Request::Hello>(request.value) || std::holds_alternative<Request::List>(request.value) ||
           std::holds_alternative<Request::Shutdown>(request.value);
}

// One connection, as its "client" thread sees it.
class Connection {
public:
    Connection(std::shared_ptr<Daemon> daemon, std::shared_ptr<Client> client)
        : daemon_(std::move(daemon)), client_(std::move(client)) {}

    // Serves one message with a valid request number.
    void message(const protocol::ParsedRequest& parsed) {
        if (auto refusal = gate(parsed.request)) return respond(DaemonMessage::error(parsed.req, *refusal));
        std::visit([&](const auto& request) { serve(parsed.req, request); }, parsed.request->value);
    }

    // Input frames are only taken in protocol-1 mode.
    void input(const Frame::Input& frame, int socket) {
        if (hello_ != protocol_version) return;
        // An id that is not in the table, or a closed session, takes nothing.
        if (auto session = daemon_->session(frame.id)) session->write(frame.payload, socket);
    }

    // The connection has ended: nothing more is sent to it, and it leaves the
    // client list and every session.
    void teardown() {
        client_->close();
        daemon_->withdraw(client_);
        daemon_->touch();
    }

private:
    // The refusal of a request in the connection's mode, none when it is served.
    std::optional<std::string> gate(const std::optional<Request>& request) const {
        if (request && std::holds_alternative<Request::Hello>(request->value)) return std::nullopt;
        if (!hello_) return "say hello first";
        if (*hello_ != protocol_version) {
            if (request && served_in_other_version(*request)) return std::nullopt;
            return "the daemon speaks version " + std::to_string(protocol_version) + " of the protocol, not " +
                   std::to_string(*hello_);
        }
        if (!request) return "unknown request";
        return std::nullopt;
    }

    void respond(const DaemonMessage& message) { client_->send(message.frame()); }

    void serve(std::uint64_t req, const Request::Hello& hello) {
        hello_ = hello.protocol;
        daemon_->enroll(client_);
        protocol::Hello result;
        result.protocol = protocol_version;
        result.version = version;
        result.pid = static_cast<std::uint32_t>(::getpid());
        result.os = build_os;
        result.arch = build_arch;
        result.engine = tavrel::vt::engine();
        result.build = build_id;
        respond(DaemonMessage::ok(req, result.serialize()));
    }

    void serve(std::uint64_t req, const Request::List&) {
        respond(DaemonMessage::ok(req, protocol::Sessions{daemon_->list()}.serialize()));
    }

    [[noreturn]] void serve(std::uint64_t req, const Request::Shutdown&) {
        respond(DaemonMessage::ok(req, nullptr));
        // No new client can find the daemon from here on; the listening
        // sockets stay open until the process ends.
        ::unlink(daemon_->paths.socket.c_str());
        ::unlink(daemon_->paths.hooks.c_str());

        std::unordered_map<TerminalId, std::shared_ptr<session::Session>> taken;
        {
            std::lock_guard lock(daemon_->sessions_mutex);
            taken.swap(daemon_->sessions);
        }
        for (auto& [id, session] : taken) {
            session->close();
            daemon_->broadcast(DaemonMessage{DaemonMessage::Exited{id}});
        }
        taken.clear();

        drain();
        say("vornix-daemon: shut down");
        // Other threads are still running: end the process without running
        // destructors or exit handlers under them.
        ::_exit(0);
    }

    // Waits, at most one second, until every registered client's writer has
    // written everything queued, including a frame it is in the middle of.
    void drain() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto clients = daemon_->clients();
            if (std::none_of(clients.begin(), clients.end(), [](const auto& client) { return client->pending(); }))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void serve(std::uint64_t req, const Request::SubscribeHooks&) {
        {
            // The hook receiver numbers and relays under this same lock, so the
            // client gets every retained record once as a replayed copy and
            // every later one once live.
            std::lock_guard lock(daemon_->journal_mutex);
            for (auto& record : daemon_->journal.replay())
                client_->send(DaemonMessage{DaemonMessage::Hook{std::move(record)}}.frame());
            client_->hooks.store(true, std::memory_order_release);
        }
        respond(DaemonMessage::ok(req, nullptr));
    }

    void serve(std::uint64_t req, const Request::Spawn& spawn) {
        const TerminalId id = spawn.spawn.id;
        {
            // The id stays reserved while the shell starts outside the lock,
            // so an overlapping spawn of the same id is refused here too.
            std::lock_guard lock(daemon_->sessions_mutex);
            if (daemon_->sessions.contains(id) || daemon_->spawning.contains(id))
                return respond(DaemonMessage::error(req, "terminal " + id.to_string() + " exists"));
            daemon_->spawning.insert(id);
        }
        auto spawned = session::Session::spawn(spawn.spawn, daemon_, client_);
        {
            std::lock_guard lock(daemon_->sessions_mutex);
            daemon_->spawning.erase(id);
            if (spawned) daemon_->sessions.emplace(id, *spawned);
        }
        if (!spawned) return respond(DaemonMessage::error(req, spawned.error()));
        const auto& session = *spawned;
        respond(DaemonMessage::ok(req, protocol::Spawned{session->pid}.serialize()));

        // A shell that ended before the insert found no entry to remove; its
        // "exited" goes out now, after the response. One that ended after the
        // insert has been removed already, and this changes nothing.
        bool exited = false;
        {
            std::lock_guard lock(session->state->mutex);
            exited = session->state->exited;
        }
        if (exited) daemon_->exited(id, *session->state);
    }

    void serve(std::uint64_t req, const Request::Attach& attach) {
        auto session = daemon_->session(attach.id);
        if (!session) return respond(no_terminal(req, attach.id));
        // On success the response has been queued with the snapshot.
        if (auto attached = session->attach(req, attach.formats, client_); !attached)
            respond(DaemonMessage::error(req, attached.error()));
    }

    void serve(std::uint64_t req, const Request::Detach& detach) {
        if (auto session = daemon_->session(detach.id)) session->unsubscribe(client_);
        respond(DaemonMessage::ok(req, nullptr));
    }

    void serve(std::uint64_t req, const Request::Resize& resize) {
        auto session = daemon_->session(resize.id);
        if (!session) return respond(no_terminal(req, resize.id));
        session->resize(resize.size);
        respond(DaemonMessage::ok(req, nullptr));
    }

    void serve(std::uint64_t req, const Request::SetColors& colors) {
        auto session = daemon_->session(colors.id);
        if (!session) return respond(no_terminal(req, colors.id));
        session->set_colors(colors.colors);
        respond(DaemonMessage::ok(req, nullptr));
    }

    void serve(std::uint64_t req, const Request::Close& close) {
        if (auto session = daemon_->session(close.id)) {
            session->close();
            // By identity: should this session have ended meanwhile and a new
            // one taken its id, the new one stays.
            daemon_->exited(close.id, *session->state);
        }
        // "exited" has been queued before this response.
        respond(DaemonMessage::ok(req, nullptr));
    }

    static DaemonMessage no_terminal(std::uint64_t req, const TerminalId& id) {
        return DaemonMessage::error(req, "no terminal " + id.to_string());
    }

    std::shared_ptr<Daemon> daemon_;
    std::shared_ptr<Client> client_;
    std::optional<std::uint32_t> hello_;  // protocol of the latest hello, none before the first
};

}  // namespace

void Daemon::serve(const std::shared_ptr<Daemon>& daemon, Fd socket) {
    // The reader reads from its own descriptor; the writer owns the socket and
    // shuts it down when it stops, which ends the reader's blocking read.
    Fd reading(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 3));
    if (!reading) return;

    auto client = std::make_shared<Client>();
    Connection connection(daemon, client);
    auto started = start_thread("client-write", [client, socket = std::move(socket),
                                                 weak = std::weak_ptr<Daemon>(daemon)]() mutable {
        Client::write(std::move(client), std::move(socket), std::move(weak));
    });
    if (!started) {
        say("vornix-daemon: cannot serve a connection: " + started.error().to_string());
        connection.teardown();
        return;
    }

    protocol::FdStream stream{reading.get()};
    for (;;) {
        auto frame = Frame::read(stream);
        if (!frame) break;
        if (auto* message = std::get_if<Frame::Message>(&frame->value)) {
            auto parsed = Request::parse(message->payload);
            if (!parsed) break;
            connection.message(*parsed);
        } else if (auto* input = std::get_if<Frame::Input>(&frame->value)) {
            connection.input(*input, reading.get());
        }
        // Output and snapshot frames only travel from the daemon: dropped.
    }
    connection.teardown();
    // The writer may be stuck in a write to a client that reads nothing: the
    // shutdown fails that write, so the writer stops and closes the socket
    // now rather than whenever the client reads again or goes.
    ::shutdown(reading.get(), SHUT_RDWR);
}

// ---- foreground poller and idle exit ---------------------------------------------

bool idle_expired(std::chrono::steady_clock::time_point last_activity, std::chrono::steady_clock::time_point now,
                  std::chrono::seconds limit) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - last_activity) >= limit;
}

bool Poller::pass(Daemon& daemon, std::chrono::steady_clock::time_point now) {
    const bool forced = now - last_forced >= timing.forced;
    if (forced) last_forced = now;

    // Checked from a copy: the table's lock is not held while terminals are
    // asked or messages queued.
    std::vector<std::shared_ptr<session::Session>> sessions;
    {
        std::lock_guard lock(daemon.sessions_mutex);
        sessions.reserve(daemon.sessions.size());
        for (const auto& [id, session] : daemon.sessions) sessions.push_back(session);
    }
    if (!sessions.empty()) {
        for (const auto& session : sessions) {
            if (auto change = session->poll_foreground(forced))
                daemon.broadcast(DaemonMessage{DaemonMessage::Foreground{session->id, std::move(change->foreground)}});
        }
        daemon.touch();
        return false;
    }
    bool registered = false;
    {
        std::lock_guard lock(daemon.client_list_mutex);
        registered = !daemon.client_list.empty();
    }
    if (registered) {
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

Result<void> serve_channel(tavrel::paths::Paths paths, PollTiming timing) {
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

    auto daemon = Daemon::create(std::move(paths), timing);
    if (!daemon) return daemon.error();
    // Printed once both sockets listen, so a client waiting for it can connect at once.
    say(std::string("vornix-daemon ") + version + " serving " + (*daemon)->paths.socket + ", pid " +
        std::to_string(::getpid()));
    Daemon::run(*daemon);
}

}  // namespace vornix_daemon::server
