// The requests a client sends, read from the JSON of a kind-0 frame, and the
// readers of the sizes and colour sets they carry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base.hpp"
#include "colors.hpp"
#include "json.hpp"
#include "terminal_id.hpp"
#include "vt.hpp"

namespace tavrel::protocol {

// The body of a spawn request.
struct Spawn {
    TerminalId id;
    std::string dir;
    std::optional<std::vector<std::string>> command;
    std::map<std::string, std::string> env;
    vt::GridSize size;
    colors::TerminalColors colors;
    Json meta;  // null when absent
};

struct ParsedRequest;

struct Request {
    struct Hello { std::uint32_t protocol = 0; std::string client; std::string version; };
    struct Spawn { protocol::Spawn spawn; };
    struct Attach { TerminalId id; std::vector<std::string> formats; };
    struct Detach { TerminalId id; };
    struct Resize { TerminalId id; vt::GridSize size; };
    struct SetColors { TerminalId id; colors::TerminalColors colors; };
    struct Close { TerminalId id; };
    struct List {};
    struct SubscribeHooks {};
    struct Shutdown {};

    std::variant<Hello, Spawn, Attach, Detach, Resize, SetColors, Close, List, SubscribeHooks, Shutdown> value;

    // An Error when the payload is not one JSON value or has no valid "req".
    static Result<ParsedRequest> parse(std::span<const std::uint8_t> payload);
};

// The request number, and the request when the message holds one: a message
// whose number reads but whose request does not still gets an error reply
// that the client can match to what it sent.
struct ParsedRequest {
    std::uint64_t req = 0;
    std::optional<Request> request;
};

// Readers of the value types from a generic JSON value (object or array form).
std::optional<vt::GridSize> read_grid_size(const Json& value);
std::optional<colors::Rgb> read_rgb(const Json& value);
std::optional<colors::TerminalColors> read_colors(const Json& value);

}  // namespace tavrel::protocol
