#include "connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "invariant.hpp"
#include "platform/peer_hang_up.hpp"
#include "session.hpp"
#include "version.hpp"
#include "vt.hpp"

namespace vornix_daemon::server {

using tavrel::Fd;
namespace protocol = tavrel::protocol;
using protocol::DaemonMessage;
using protocol::Frame;
using protocol::Request;

namespace {

// The request types a client may use after a hello with another protocol.
bool served_in_other_version(const Request& request) {
    return std::holds_alternative<Request::Hello>(request.value) || std::holds_alternative<Request::List>(request.value) ||
           std::holds_alternative<Request::Shutdown>(request.value);
}

DaemonMessage no_terminal(std::uint64_t req, const TerminalId& id) {
    return DaemonMessage::error(req, "no terminal " + id.to_string());
}

}  // namespace

void Connection::run(const std::shared_ptr<Daemon>& daemon, Fd socket) {
    // The reader reads from its own descriptor; the writer owns the socket and
    // shuts it down when it stops, which ends the reader's blocking read.
    Fd reading(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 3));
    if (!reading) return;

    Connection connection(daemon, daemon->new_client(), reading.get());
    if (auto started = Client::start_writer(connection.client_, std::move(socket), daemon); !started) {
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
            connection.input(*input);
        }
        // Output and snapshot frames only travel from the daemon: dropped.

        // Cut off at the queue limit (or its writer gone): the requests still
        // in the socket would only be answered into a closed outbox.
        if (connection.client_->closed()) break;
    }
    connection.teardown();
    // The writer may be stuck in a write to a client that reads nothing: the
    // shutdown fails that write, so the writer stops and closes the socket
    // now rather than whenever the client reads again or goes.
    ::shutdown(reading.get(), SHUT_RDWR);
}

void Connection::message(const protocol::ParsedRequest& parsed) {
    if (auto refusal = gate(parsed.request)) return respond(DaemonMessage::error(parsed.req, *refusal));
    tavrel::check_invariant(parsed.request.has_value(), "the gate lets through only requests it could read");
    std::visit([&](const auto& request) { serve(parsed.req, request); }, parsed.request->value);
}

void Connection::input(const Frame::Input& frame) {
    if (hello_ != protocol_version) return;
    // An id that is not in the table, or a closed session, takes nothing.
    if (auto session = daemon_->session(frame.id)) session->write(frame.payload, reading_);
}

void Connection::teardown() {
    daemon_->withdraw(client_);
    daemon_->touch();
}

std::optional<std::string> Connection::gate(const std::optional<Request>& request) const {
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

void Connection::respond(const DaemonMessage& message) { client_->send(message.frame()); }

void Connection::serve(std::uint64_t req, const Request::Hello& hello) {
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

void Connection::serve(std::uint64_t req, const Request::List&) {
    respond(DaemonMessage::ok(req, protocol::Sessions{daemon_->list()}.serialize()));
}

void Connection::serve(std::uint64_t req, const Request::Shutdown&) {
    respond(DaemonMessage::ok(req, nullptr));
    daemon_->shut_down();
}

void Connection::serve(std::uint64_t req, const Request::SubscribeHooks&) {
    daemon_->subscribe_hooks(client_);
    respond(DaemonMessage::ok(req, nullptr));
}

void Connection::serve(std::uint64_t req, const Request::Spawn& spawn) {
    const TerminalId id = spawn.spawn.id;
    // The id stays reserved while the shell starts outside the table's lock,
    // so an overlapping spawn of the same id is refused here too.
    if (!daemon_->reserve(id)) return respond(DaemonMessage::error(req, "terminal " + id.to_string() + " exists"));
    auto spawned = session::Session::spawn(spawn.spawn, daemon_, client_);
    if (!spawned) {
        daemon_->unreserve(id);
        return respond(DaemonMessage::error(req, spawned.error()));
    }
    const auto session = *spawned;
    daemon_->insert(session);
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

void Connection::serve(std::uint64_t req, const Request::Attach& attach) {
    auto session = daemon_->session(attach.id);
    if (!session) return respond(no_terminal(req, attach.id));
    // On success the response has been queued with the snapshot.
    if (auto attached = session->attach(req, attach.formats, client_,
                                        [this] { return tavrel::platform::peer_hung_up(reading_); });
        !attached)
        respond(DaemonMessage::error(req, attached.error()));
}

void Connection::serve(std::uint64_t req, const Request::Detach& detach) {
    if (auto session = daemon_->session(detach.id)) session->unsubscribe(client_);
    respond(DaemonMessage::ok(req, nullptr));
}

void Connection::serve(std::uint64_t req, const Request::Resize& resize) {
    auto session = daemon_->session(resize.id);
    if (!session) return respond(no_terminal(req, resize.id));
    if (auto resized = session->resize(resize.size); !resized) return respond(DaemonMessage::error(req, resized.error()));
    respond(DaemonMessage::ok(req, nullptr));
}

void Connection::serve(std::uint64_t req, const Request::SetColors& colors) {
    auto session = daemon_->session(colors.id);
    if (!session) return respond(no_terminal(req, colors.id));
    session->set_colors(colors.colors);
    respond(DaemonMessage::ok(req, nullptr));
}

void Connection::serve(std::uint64_t req, const Request::Close& close) {
    if (auto session = daemon_->session(close.id)) {
        session->close();
        // By identity: should this session have ended meanwhile and a new
        // one taken its id, the new one stays.
        daemon_->exited(close.id, *session->state);
    }
    // "exited" has been queued before this response.
    respond(DaemonMessage::ok(req, nullptr));
}

}  // namespace vornix_daemon::server
