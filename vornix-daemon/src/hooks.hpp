// The agent-hook relay: the `hook` subcommand, the hook receiver thread and
// the journal of retained hook records.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "base.hpp"
#include "protocol.hpp"

namespace vornix_daemon::server {
class Daemon;
}

namespace vornix_daemon::hooks {

// The largest body a post may carry.
inline constexpr std::size_t max_body = 16'777'216;
// The largest header section a post may have, line ends included.
inline constexpr std::size_t max_header_section = 65'536;
// The header section is read through a buffer of this size.
inline constexpr std::size_t read_buffer_size = 8'192;
// The longest pause in a post's data, and the longest a whole post may take.
inline constexpr std::chrono::milliseconds read_pause = std::chrono::seconds(2);
inline constexpr std::chrono::milliseconds read_total = std::chrono::seconds(10);

// What every same-user connection receives, whether or not its post was used.
inline constexpr std::string_view reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";

// One post as read from a connection.
struct Request {
    std::string kind;    // last "X-Session-Kind", empty without one
    std::string source;  // last "X-Background-Source", empty without one
    tavrel::Bytes body;  // exactly "Content-Length" bytes
    std::optional<tavrel::protocol::TerminalId> terminal;  // last "X-Terminal-Id", if it reads as one
};

// A function with read(2)'s contract, so that the reader can be fed from a
// socket, a test's chunks or a fuzzer's input alike.
using ReadFunction = std::function<ssize_t(void*, std::size_t)>;

// Reads one post: the header section line by line, then exactly the body.
// Never reads past the body.
tavrel::Result<Request> read_request(const ReadFunction& read);

// Reads one post from a connected socket: no pause in the data may last
// longer than `pause`, and the whole post no longer than `total`.
tavrel::Result<Request> read_request(int socket, std::chrono::milliseconds pause = read_pause,
                                     std::chrono::milliseconds total = read_total);

// The event of a post: its body as one JSON value, with the members
// "tool_input" and "tool_response" taken out of an object; none when the
// body is not one JSON value.
std::optional<tavrel::protocol::Json> event_of(const Request& request);

// What the journal retains of one agent session.
struct SessionEvents {
    tavrel::protocol::HookRecord first;
    std::optional<tavrel::protocol::HookRecord> prompt;
    std::deque<tavrel::protocol::HookRecord> events;
};

// At most this many records follow an agent session's first record and prompt.
inline constexpr std::size_t max_session_events = 8;
// At most this many "SessionEnd" records are retained.
inline constexpr std::size_t max_ended = 64;
// At most this many agent sessions are retained: an agent that crashed never
// sends its "SessionEnd", so a new session takes the place of the one least
// recently posted to.
inline constexpr std::size_t max_agent_sessions = 256;

// The retained hook records; guarded by the daemon's journal lock.
struct Journal {
    std::unordered_map<std::string, SessionEvents> sessions;
    std::deque<tavrel::protocol::HookRecord> ended;
    std::uint64_t seq = 0;

    // Numbers the event of a usable post, files a copy of the record, and
    // returns the record to relay.
    tavrel::protocol::HookRecord add(const Request& post, tavrel::protocol::Json event);
    // Files a copy of a numbered record by its agent session.
    void file(const tavrel::protocol::HookRecord& record);
    // Copies of every retained record, marked replayed, in seq order.
    std::vector<tavrel::protocol::HookRecord> replay() const;
};

// Body of the "hooks" thread: serves one post at a time on the listening hook
// socket until the Daemon is gone.
void receive(std::weak_ptr<server::Daemon> daemon, tavrel::Fd listener);

// The header section that `hook` sends before a body of body_length bytes. A
// value that is not UTF-8, or that holds a carriage return or line feed, is
// sent empty, so that no value can add lines of its own.
std::string post_head(std::string_view terminal, std::string_view kind, std::string_view source,
                      std::size_t body_length);

// `vornix-daemon hook`: posts the event read from standard input to the hook
// socket named by the environment. Never fails visibly: the agent runs it for
// every event, also where no daemon listens, and must not be disturbed.
void post_from_stdin();

}  // namespace vornix_daemon::hooks
