// What the daemon says to its clients: the messages of kind-0 frames, and the
// records that fill the "ok" of a response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base.hpp"
#include "json.hpp"
#include "pty.hpp"
#include "terminal_id.hpp"
#include "vt.hpp"

namespace tavrel::protocol {

Json serialize(const vt::GridSize& size);
Json serialize(const pty::Foreground& foreground);

// One hook event as a subscriber receives it: live as it comes, or, marked
// replayed, as a retained copy sent when the client subscribes.
struct HookRecord {
    std::uint64_t seq = 0;
    std::optional<TerminalId> terminal;
    std::string kind;
    std::string source;
    bool replayed = false;
    Json event;
};

// Result records: each becomes the "ok" of a response.
struct Hello {
    std::uint32_t protocol = 1;
    std::string version;
    std::uint32_t pid = 0;
    std::string os;
    std::string arch;
    std::string engine;
    std::string build;
    Json serialize() const;
};

struct Spawned {
    std::uint32_t pid = 0;
    Json serialize() const;
};

struct Attached {
    std::uint32_t pid = 0;
    std::optional<pty::Foreground> foreground;
    vt::GridSize size;
    Json serialize() const;
};

struct Session {
    TerminalId id;
    std::uint32_t pid = 0;
    std::string dir;
    Json meta;
    std::optional<pty::Foreground> foreground;
    Json serialize() const;
};

struct Sessions {
    std::vector<Session> sessions;
    Json serialize() const;
};

struct DaemonMessage {
    struct Response { std::uint64_t req = 0; std::optional<Json> ok; std::optional<std::string> error; };
    struct Exited { TerminalId id; };
    struct Foreground { TerminalId id; std::optional<pty::Foreground> foreground; };
    struct Snapshot { TerminalId id; std::string format; vt::GridSize size; std::uint64_t len = 0; };
    struct Hook { HookRecord record; };

    std::variant<Response, Exited, Foreground, Snapshot, Hook> value;

    // The compact JSON text.
    std::string serialize() const;
    // The JSON text as one encoded kind-0 frame, ready to queue.
    Bytes frame() const;

    static DaemonMessage ok(std::uint64_t req, Json result);
    static DaemonMessage error(std::uint64_t req, std::string text);
    static DaemonMessage error(std::uint64_t req, const Error& error);
};

}  // namespace tavrel::protocol
