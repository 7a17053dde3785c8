#include "hooks.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <thread>
#include <utility>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "invariant.hpp"
#include "server.hpp"
#include "text.hpp"
#include "transport.hpp"

namespace vornix_daemon::hooks {

namespace {

using tavrel::Bytes;
using tavrel::Error;
using tavrel::ErrorKind;
using tavrel::Result;
using tavrel::protocol::DaemonMessage;
using tavrel::protocol::HookRecord;
using tavrel::protocol::Json;
using tavrel::protocol::TerminalId;

// The characters with the Unicode White_Space property.
bool white_space(char32_t point) {
    return (point >= 0x09 && point <= 0x0D) || point == 0x20 || point == 0x85 || point == 0xA0 ||
           point == 0x1680 || (point >= 0x2000 && point <= 0x200A) || point == 0x2028 || point == 0x2029 ||
           point == 0x202F || point == 0x205F || point == 0x3000;
}


// Where text begins and ends once the white space at both ends is left out;
// none when the text is not UTF-8.
struct Bounds {
    std::size_t begin = 0;
    std::size_t end = 0;
};
std::optional<Bounds> trimmed(std::string_view text) {
    Bounds bounds;
    bool seen = false;
    for (std::size_t at = 0; at < text.size();) {
        const tavrel::text::Decoded decoded = tavrel::text::decode(text.substr(at));
        if (!decoded.code_point) return std::nullopt;
        if (!white_space(*decoded.code_point)) {
            if (!seen) bounds.begin = at, seen = true;
            bounds.end = at + decoded.length;
        }
        at += decoded.length;
    }
    return bounds;
}

bool same_name(std::string_view name, std::string_view known) {
    return name.size() == known.size() && std::equal(name.begin(), name.end(), known.begin(), [](char a, char b) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(a) == lower(b);
           });
}

// An optional '+' and then decimal digits only, within 64 bits.
std::optional<std::uint64_t> content_length(std::string_view value) {
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

enum class Line { Header, End };

// Applies one line of the header section, its line feed taken off.
Result<Line> apply_line(std::string_view line, Request& request, std::uint64_t& body_length) {
    const auto bounds = trimmed(line);
    if (!bounds) return Error(ErrorKind::InvalidData, "a header line is not UTF-8");
    line = line.substr(0, bounds->end);
    if (line.empty()) return Line::End;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return Line::Header;  // the request line, or noise
    const auto name = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    const auto value_bounds = trimmed(value);
    tavrel::check_invariant(value_bounds.has_value(), "UTF-8 text cut after an ASCII byte is UTF-8 on both sides");
    value = value.substr(value_bounds->begin, value_bounds->end - value_bounds->begin);
    if (same_name(name, "X-Terminal-Id")) {
        request.terminal = TerminalId::parse(value);
    } else if (same_name(name, "X-Session-Kind")) {
        request.kind = value;
    } else if (same_name(name, "X-Background-Source")) {
        request.source = value;
    } else if (same_name(name, "Content-Length")) {
        const auto length = content_length(value);
        if (!length) return Error(ErrorKind::InvalidData, "unreadable Content-Length");
        body_length = *length;
    }
    return Line::Header;
}

// One read, retried when a signal interrupts it.
Result<std::size_t> read_some(const ReadFunction& read, void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t count = read(buffer, size);
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return Error::last_os();
    }
}

void set_timeout(int socket, int option, std::chrono::microseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
    value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
    tavrel::check_invariant(::setsockopt(socket, SOL_SOCKET, option, &value, sizeof value) == 0,
                            "a connected socket takes a time-out of whole microseconds");
}

// Takes a member out of an object the way the agent's own tools expect the
// event to look: the last member moves into the removed one's place, every
// other member keeps its position.
void swap_remove(Json& object, const std::string& name) {
    auto& members = object.get_ref<Json::object_t&>();
    const auto found = members.find(name);
    if (found == members.end()) return;
    const auto index = static_cast<std::size_t>(found - members.begin());
    Json::object_t rebuilt;
    rebuilt.reserve(members.size() - 1);
    for (std::size_t k = 0; k + 1 < members.size(); ++k) {
        auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(k == index ? members.size() - 1 : k));
        // The vector's own emplace_back: the names are already distinct, so
        // ordered_map's linear search for duplicates is not needed.
        rebuilt.emplace_back(member.first, std::move(member.second));
    }
    members.swap(rebuilt);
}

// The number of an agent session's latest record: a prompt empties the later
// events, so that is the last event, else the prompt, else the first record.
std::uint64_t latest_seq(const SessionEvents& retained) {
    if (!retained.events.empty()) return retained.events.back().seq;
    return retained.prompt ? retained.prompt->seq : retained.first.seq;
}

// Makes room for one more agent session when the journal holds the most it
// keeps, by forgetting the one least recently posted to. A linear search: the
// journal holds few sessions, and a post that starts one is rare.
void make_room(std::unordered_map<std::string, SessionEvents>& sessions) {
    if (sessions.size() < max_agent_sessions) return;
    const auto oldest = std::min_element(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
        return latest_seq(a.second) < latest_seq(b.second);
    });
    sessions.erase(oldest);
}

}  // namespace

Result<Request> read_request(const ReadFunction& read) {
    Request request;
    std::uint64_t body_length = 0;
    std::vector<std::uint8_t> buffer(read_buffer_size);
    std::string line;
    std::size_t header_bytes = 0;
    std::span<const std::uint8_t> past_header;
    for (bool ended = false; !ended;) {
        const auto count = read_some(read, buffer.data(), buffer.size());
        if (!count) return count.error();
        if (*count == 0) return Error(ErrorKind::UnexpectedEof, "the header section ended early");
        std::size_t position = 0;
        while (position < *count) {
            const auto* start = buffer.data() + position;
            const auto* feed = static_cast<const std::uint8_t*>(std::memchr(start, '\n', *count - position));
            const std::size_t taken = feed ? static_cast<std::size_t>(feed - start) + 1 : *count - position;
            header_bytes += taken;
            if (header_bytes > max_header_section) return Error(ErrorKind::InvalidData, "header section too long");
            line.append(reinterpret_cast<const char*>(start), feed ? taken - 1 : taken);
            position += taken;
            if (!feed) break;
            const auto applied = apply_line(line, request, body_length);
            if (!applied) return applied.error();
            line.clear();
            if (*applied == Line::End) {
                past_header = std::span(buffer).subspan(position, *count - position);
                ended = true;
                break;
            }
        }
    }
    // Checked only now: a later Content-Length may replace a too large one.
    if (body_length > max_body) return Error(ErrorKind::InvalidData, "too large");
    request.body.resize(static_cast<std::size_t>(body_length));
    const std::size_t buffered = std::min(past_header.size(), request.body.size());
    std::copy_n(past_header.begin(), buffered, request.body.begin());
    for (std::size_t filled = buffered; filled < request.body.size();) {
        const auto count = read_some(read, request.body.data() + filled, request.body.size() - filled);
        if (!count) return count.error();
        if (*count == 0) return Error(ErrorKind::UnexpectedEof, "the body ended early");
        filled += *count;
    }
    return request;
}

Result<Request> read_request(int socket, std::chrono::milliseconds pause, std::chrono::milliseconds total) {
    using std::chrono::microseconds;
    set_timeout(socket, SO_RCVTIMEO, pause);
    const auto deadline = std::chrono::steady_clock::now() + total;
    return read_request([&](void* buffer, std::size_t size) -> ssize_t {
        // The pause time-out alone would let a sender trickle one byte at a
        // time for ever; near the deadline the time-out shrinks to what is left.
        const auto left = std::chrono::duration_cast<microseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= microseconds(0)) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (left < pause) set_timeout(socket, SO_RCVTIMEO, left);
        return ::recv(socket, buffer, size, 0);
    });
}

std::optional<Json> event_of(const Request& request) {
    auto value = tavrel::protocol::read_json(request.body);
    if (!value) return std::nullopt;
    if (value->is_object()) {
        swap_remove(*value, "tool_input");
        swap_remove(*value, "tool_response");
    }
    return std::move(*value);
}

HookRecord Journal::add(const Request& post, Json event) {
    HookRecord record{seq++, post.terminal, post.kind, post.source, false, std::move(event)};
    file(record);
    return record;
}

void Journal::file(const HookRecord& record) {
    const Json& event = record.event;
    if (!event.is_object()) return;
    const auto id = event.find("session_id");
    if (id == event.end() || !id->is_string()) return;  // relayed, never retained
    const auto& session = id->get_ref<const std::string&>();
    std::string_view name;
    if (const auto found = event.find("hook_event_name"); found != event.end() && found->is_string())
        name = found->get_ref<const std::string&>();

    if (name == "SessionEnd") {
        sessions.erase(session);
        ended.push_back(record);
        if (ended.size() > max_ended) ended.pop_front();
        return;
    }
    const auto entry = sessions.find(session);
    if (entry == sessions.end()) {
        make_room(sessions);
        sessions.emplace(session, SessionEvents{record, std::nullopt, {}});
    } else if (name == "UserPromptSubmit") {
        entry->second.prompt = record;
        entry->second.events.clear();
    } else {
        entry->second.events.push_back(record);
        if (entry->second.events.size() > max_session_events) entry->second.events.pop_front();
    }
}

std::vector<HookRecord> Journal::replay() const {
    std::vector<HookRecord> copies;
    for (const auto& [id, retained] : sessions) {
        copies.push_back(retained.first);
        if (retained.prompt) copies.push_back(*retained.prompt);
        copies.insert(copies.end(), retained.events.begin(), retained.events.end());
    }
    copies.insert(copies.end(), ended.begin(), ended.end());
    for (auto& copy : copies) copy.replayed = true;
    std::sort(copies.begin(), copies.end(), [](const HookRecord& a, const HookRecord& b) { return a.seq < b.seq; });
    return copies;
}

void receive(std::weak_ptr<server::Daemon> daemon, tavrel::Fd listener) {
    for (;;) {
        tavrel::Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            // Out of descriptors (or any lasting failure) would otherwise spin.
            if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (!tavrel::transport::same_user(connection.get())) continue;

        const auto request = read_request(connection.get());
        (void)tavrel::transport::write_all(connection.get(), reply);  // a sender that went away changes nothing

        const auto strong = daemon.lock();
        if (!strong) return;  // closes this connection and the hook socket
        if (!request) continue;
        auto event = event_of(*request);  // parsed before the journal lock is taken
        if (!event) continue;
        strong->journal_hook(*request, std::move(*event));
        // The connection closes only now, so a sender that reads to the end
        // of the stream returns once its event is journaled and relayed.
    }
}

std::string post_head(std::string_view terminal, std::string_view kind, std::string_view source,
                      std::size_t body_length) {
    auto value = [](std::string_view text) {
        if (!trimmed(text) || text.find_first_of("\r\n") != std::string_view::npos) return std::string_view();
        return text;
    };
    std::string head = "POST /hook HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
    head.append("X-Terminal-Id: ").append(value(terminal)).append("\r\n");
    head.append("X-Session-Kind: ").append(value(kind)).append("\r\n");
    head.append("X-Background-Source: ").append(value(source)).append("\r\n");
    head.append("Content-Length: ").append(std::to_string(body_length)).append("\r\n");
    head.append("Connection: close\r\n\r\n");
    return head;
}

void post_from_stdin() {
    // All of standard input first, also when there is nowhere to send it.
    Bytes body;
    std::vector<std::uint8_t> chunk(65'536);
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        body.insert(body.end(), chunk.begin(), chunk.begin() + count);
    }

    const char* path = std::getenv("KELVARDIN_AGENT_SOCKET");
    if (!path) return;
    auto connection = tavrel::transport::connect(path);
    if (!connection) return;
    const int socket = connection->get();
    set_timeout(socket, SO_RCVTIMEO, read_pause);
    set_timeout(socket, SO_SNDTIMEO, read_pause);

    auto variable = [](const char* name) {
        const char* text = std::getenv(name);
        return text ? std::string_view(text) : std::string_view();
    };
    const std::string head = post_head(variable("KELVARDIN_TERMINAL_ID"), variable("CLAUDE_CODE_SESSION_KIND"),
                                       variable("CLAUDE_BG_SOURCE"), body.size());
    if (!tavrel::transport::write_all(socket, head) || !tavrel::transport::write_all(socket, body)) return;

    // The daemon closes the connection once the event is journaled and
    // relayed; its reply itself says nothing worth reading.
    for (;;) {
        const ssize_t count = ::recv(socket, chunk.data(), chunk.size(), 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
    }
}

}  // namespace vornix_daemon::hooks
