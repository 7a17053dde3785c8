// One client connection as its "client" thread serves it: frames read one
// after another, the hello gate, each request answered in order, input
// passed on to the sessions' shells, and the teardown when reading ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base.hpp"
#include "protocol.hpp"
#include "server.hpp"

namespace vornix_daemon::server {

class Connection {
public:
    // Body of a "client" thread: sets the connection up (its Client and the
    // "client-write" thread), serves it until reading ends or the client is
    // cut off, and tears it down.
    static void run(const std::shared_ptr<Daemon>& daemon, tavrel::Fd socket);

private:
    Connection(std::shared_ptr<Daemon> daemon, std::shared_ptr<Client> client, int reading)
        : daemon_(std::move(daemon)), client_(std::move(client)), reading_(reading) {}

    // Serves one message with a valid request number.
    void message(const tavrel::protocol::ParsedRequest& parsed);
    // Passes input on to the session's shell only after a hello with this
    // daemon's protocol: before any hello, or in another version, the frame
    // may not mean keystrokes, and what reaches a shell cannot be taken back.
    void input(const tavrel::protocol::Frame::Input& frame);
    // The connection has ended: nothing more is sent to it, and it leaves the
    // client list and every session.
    void teardown();

    // The refusal of a request in the connection's mode, none when it is served.
    std::optional<std::string> gate(const std::optional<tavrel::protocol::Request>& request) const;
    void respond(const tavrel::protocol::DaemonMessage& message);

    void serve(std::uint64_t req, const tavrel::protocol::Request::Hello& hello);
    void serve(std::uint64_t req, const tavrel::protocol::Request::List&);
    [[noreturn]] void serve(std::uint64_t req, const tavrel::protocol::Request::Shutdown&);
    void serve(std::uint64_t req, const tavrel::protocol::Request::SubscribeHooks&);
    void serve(std::uint64_t req, const tavrel::protocol::Request::Spawn& spawn);
    void serve(std::uint64_t req, const tavrel::protocol::Request::Attach& attach);
    void serve(std::uint64_t req, const tavrel::protocol::Request::Detach& detach);
    void serve(std::uint64_t req, const tavrel::protocol::Request::Resize& resize);
    void serve(std::uint64_t req, const tavrel::protocol::Request::SetColors& colors);
    void serve(std::uint64_t req, const tavrel::protocol::Request::Close& close);

    std::shared_ptr<Daemon> daemon_;
    std::shared_ptr<Client> client_;
    int reading_;  // the descriptor requests are read from, owned by run()
    std::optional<std::uint32_t> hello_;  // protocol of the latest hello, none before the first
};

}  // namespace vornix_daemon::server
