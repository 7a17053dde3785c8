#include "daemon_message.hpp"

#include "frame.hpp"

#include <type_traits>

namespace tavrel::protocol {

Json serialize(const vt::GridSize& size) {
    Json object = Json::object();
    object["cols"] = size.cols;
    object["rows"] = size.rows;
    object["cell_width"] = size.cell_width;
    object["cell_height"] = size.cell_height;
    return object;
}

Json serialize(const pty::Foreground& foreground) {
    Json object = Json::object();
    object["pid"] = foreground.pid;
    object["name"] = foreground.name;
    if (!foreground.args.empty()) object["args"] = foreground.args;
    return object;
}

namespace {

Json serialize_optional(const std::optional<pty::Foreground>& foreground) {
    return foreground ? serialize(*foreground) : Json(nullptr);
}

Json serialize_optional(const std::optional<TerminalId>& id) { return id ? Json(id->to_string()) : Json(nullptr); }

}  // namespace

Json Hello::serialize() const {
    Json object = Json::object();
    object["protocol"] = protocol;
    object["version"] = version;
    object["pid"] = pid;
    object["os"] = os;
    object["arch"] = arch;
    object["engine"] = engine;
    object["build"] = build;
    return object;
}

Json Spawned::serialize() const {
    Json object = Json::object();
    object["pid"] = pid;
    return object;
}

Json Attached::serialize() const {
    Json object = Json::object();
    object["pid"] = pid;
    object["foreground"] = serialize_optional(foreground);
    object["size"] = protocol::serialize(size);
    return object;
}

Json Session::serialize() const {
    Json object = Json::object();
    object["id"] = id.to_string();
    object["pid"] = pid;
    object["dir"] = dir;
    object["meta"] = meta;
    object["foreground"] = serialize_optional(foreground);
    return object;
}

Json Sessions::serialize() const {
    Json list = Json::array();
    for (const Session& session : sessions) list.push_back(session.serialize());
    Json object = Json::object();
    object["sessions"] = std::move(list);
    return object;
}

std::string DaemonMessage::serialize() const {
    std::string out;
    JsonObjectWriter object(out);
    std::visit(
        [&object](const auto& message) {
            using T = std::decay_t<decltype(message)>;
            if constexpr (std::is_same_v<T, Response>) {
                object.field("type", "response").field("req", message.req);
                if (message.ok) object.field("ok", *message.ok);
                if (message.error) object.field("error", *message.error);
            } else if constexpr (std::is_same_v<T, Exited>) {
                object.field("type", "exited").field("id", message.id.to_string());
            } else if constexpr (std::is_same_v<T, Foreground>) {
                object.field("type", "foreground")
                    .field("id", message.id.to_string())
                    .field("foreground", serialize_optional(message.foreground));
            } else if constexpr (std::is_same_v<T, Snapshot>) {
                object.field("type", "snapshot")
                    .field("id", message.id.to_string())
                    .field("format", message.format)
                    .field("size", protocol::serialize(message.size))
                    .field("len", message.len);
            } else {
                const HookRecord& record = message.record;
                object.field("type", "hook")
                    .field("seq", record.seq)
                    .field("terminal", serialize_optional(record.terminal))
                    .field("kind", record.kind)
                    .field("source", record.source)
                    .field("replayed", record.replayed)
                    .field("event", record.event);
            }
        },
        value);
    object.close();
    return out;
}

Bytes DaemonMessage::frame() const {
    const std::string text = serialize();
    return encode_message(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

DaemonMessage DaemonMessage::ok(std::uint64_t req, Json result) {
    return DaemonMessage{Response{req, std::move(result), std::nullopt}};
}

DaemonMessage DaemonMessage::error(std::uint64_t req, std::string text) {
    return DaemonMessage{Response{req, std::nullopt, std::move(text)}};
}

DaemonMessage DaemonMessage::error(std::uint64_t req, const Error& error) {
    return DaemonMessage::error(req, error.to_string());
}

}  // namespace tavrel::protocol
