// The daemon as the bench drives it: its own process on a private channel,
// and connections that speak the wire protocol to it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "base.hpp"
#include "protocol.hpp"
#include "stats.hpp"

namespace vornix_bench {

using tavrel::protocol::Frame;
using tavrel::protocol::Json;
using tavrel::protocol::TerminalId;

// A vornix-daemon serving a channel in dir, its shells /bin/sh, its
// diagnostics in dir/daemon.log. Shut down when the object goes.
class DaemonProcess {
public:
    static tavrel::Result<DaemonProcess> start(const std::string& executable, const std::string& dir);
    DaemonProcess(DaemonProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), socket_(std::move(other.socket_)), log_(std::move(other.log_)) {}
    DaemonProcess& operator=(DaemonProcess&&) = delete;
    ~DaemonProcess();

    pid_t pid() const { return pid_; }
    const std::string& socket() const { return socket_; }
    // The last lines of the daemon's diagnostics, for a failure's note.
    std::string log_tail() const;

private:
    DaemonProcess(pid_t pid, std::string socket, std::string log)
        : pid_(pid), socket_(std::move(socket)), log_(std::move(log)) {}

    pid_t pid_ = -1;
    std::string socket_;
    std::string log_;
};

// One client connection. Reads are buffered, so a frame costs no system
// call of its own; every write is one whole frame.
class Connection {
public:
    static tavrel::Result<Connection> open(const std::string& socket);

    // Sends a request with the next request number, which it returns.
    tavrel::Result<std::uint64_t> request(Json message);
    tavrel::Result<void> input(const TerminalId& id, std::span<const std::uint8_t> bytes);
    tavrel::Result<Frame> next();

    // Reads until the response to req, passing every other frame to others.
    // An error response becomes an Error with its text.
    tavrel::Result<Json> response(std::uint64_t req, const std::function<void(Frame&)>& others = {});

    // hello, then the engine's version text from its response.
    tavrel::Result<std::string> hello();

    // Whether a frame's bytes are waiting, in the buffer or on the socket,
    // waiting for them until the deadline.
    bool readable(Clock::time_point deadline);

    int fd() const { return socket_.get(); }

private:
    explicit Connection(tavrel::Fd socket) : socket_(std::move(socket)), buffer_(1 << 20) {}
    tavrel::Result<void> send(const tavrel::Bytes& frame);
    ssize_t read_buffered(void* out, std::size_t size);

    tavrel::Fd socket_;
    std::uint64_t next_req_ = 1;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// The JSON text of a kind-0 frame, or none when it is not one.
std::optional<Json> message_of(const Frame& frame);

// A fresh random identifier for a session.
TerminalId new_terminal_id();

// A spawn request for a 200x50 session in dir running command (a login
// shell when empty).
Json spawn_request(const TerminalId& id, const std::string& dir, const std::vector<std::string>& command);

}  // namespace vornix_bench
