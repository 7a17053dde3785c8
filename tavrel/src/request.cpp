/*
 * Turns JSON into typed values through tables of named fields. Request::parse reads the payload,
 * finds the members req and type, and passes the object to read_request, which picks a variant by
 * tag and has read_variant fill it. A field ties a name to a reference to its target, and reading
 * goes through the read_value overload for the target's type. For sizes and colours that overload
 * calls a reader which builds fields of its own for read_composite, so nested values take the same
 * path. One value that does not fit fails the whole request, but not its number.
 */
#include "request.hpp"

#include <array>
#include <functional>
#include <limits>
#include <string_view>
#include <type_traits>

namespace tavrel::protocol {

namespace {

// One field of a record: its key, and how a value is taken into it. read
// returns false when the value does not fit the field.
struct Field {
    std::string_view name;
    std::function<bool(const Json&)> read;
    bool required = true;
    // Set by read_members and not reset, so a set of fields serves for one read only.
    bool seen = false;
};

template <class Unsigned>
bool read_value(const Json& value, Unsigned& out)
    requires std::is_unsigned_v<Unsigned>
{
    // Only the unsigned-integer class, so that 1.0, 1e0 or -0 is refused
    // rather than taken for a whole number the client did not write.
    if (!value.is_number_unsigned()) return false;
    const auto number = value.get<Json::number_unsigned_t>();
    // Compared at full width before the cast, which would wrap: for a 16-bit field 65536 would
    // turn into 0, and here it is refused.
    if (number > std::numeric_limits<Unsigned>::max()) return false;
    out = static_cast<Unsigned>(number);
    return true;
}

bool read_value(const Json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get_ref<const Json::string_t&>();
    return true;
}

bool read_value(const Json& value, TerminalId& out) {
    if (!value.is_string()) return false;
    auto id = TerminalId::parse(value.get_ref<const Json::string_t&>());
    if (!id) return false;
    out = *id;
    return true;
}

bool read_value(const Json& value, std::vector<std::string>& out) {
    if (!value.is_array()) return false;
    // Filled aside and moved over at the end, so a bad element halfway leaves out as it was.
    std::vector<std::string> words;
    words.reserve(value.size());
    for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!element.is_string()) return false;
        words.push_back(element.get_ref<const Json::string_t&>());
    }
    out = std::move(words);
    return true;
}

// null is as good as no command at all: the session runs the user's login
// shell.
bool read_value(const Json& value, std::optional<std::vector<std::string>>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    // An empty array gives an engaged optional holding no words, which stays distinct from null.
    std::vector<std::string> words;
    if (!read_value(value, words)) return false;
    out = std::move(words);
    return true;
}

bool read_value(const Json& value, std::map<std::string, std::string>& out) {
    if (!value.is_object()) return false;
    std::map<std::string, std::string> variables;
    for (const auto& [name, text] : value.get_ref<const Json::object_t&>()) {
        if (!text.is_string()) return false;
        // emplace keeps an entry that is already there, so a repeated name takes its last value
        // only if the object handed in has already settled the repeat.
        variables.emplace(name, text.get_ref<const Json::string_t&>());
    }
    out = std::move(variables);
    return true;
}

// Takes any value, null included, so a field of this type cannot fail its request.
bool read_value(const Json& value, Json& out) {
    out = value;
    return true;
}

bool read_value(const Json& value, colors::Rgb& out) {
    auto rgb = read_rgb(value);
    if (rgb) out = *rgb;
    return rgb.has_value();
}

bool read_value(const Json& value, vt::GridSize& out) {
    auto size = read_grid_size(value);
    if (size) out = *size;
    return size.has_value();
}

bool read_value(const Json& value, colors::TerminalColors& out) {
    auto set = read_colors(value);
    if (set) out = *set;
    return set.has_value();
}

// The palette has no object form, as its entries have no names: only a list
// of exactly 16 colours reads.
bool read_value(const Json& value, std::array<colors::Rgb, 16>& out) {
    if (!value.is_array() || value.size() != out.size()) return false;
    std::array<colors::Rgb, 16> palette{};
    for (std::size_t i = 0; i < palette.size(); ++i) {
        // Each entry may take either form of a colour, as the overload for Rgb decides entry by
        // entry.
        if (!read_value(value[i], palette[i])) return false;
    }
    out = palette;
    return true;
}

// The lambda keeps a reference to out, so the target must outlive the Field and must not move
// before the read. The read_value overloads stand above this template because its unqualified call
// finds later ones only through the namespaces of the argument types.
template <class T>
Field field(std::string_view name, T& out) {
    return Field{name, [&out](const Json& value) { return read_value(value, out); }};
}

template <class T>
Field optional_field(std::string_view name, T& out) {
    Field result = field(name, out);
    result.required = false;
    return result;
}

// Members named like a field are read into it; all others are skipped, so a
// client may send members this daemon does not know. Every required field
// must have been present.
bool read_members(const Json::object_t& members, std::span<Field> fields) {
    for (const auto& [name, value] : members) {
        for (Field& f : fields) {
            // The match is exact and minds case: "ID" is skipped as unknown, and a required "id"
            // then counts as missing.
            if (f.name != name) continue;
            // An optional field may be absent but not wrong: a "command" that is a plain string
            // fails the request.
            if (!f.read(value)) return false;
            f.seen = true;
            break;
        }
    }
    for (const Field& f : fields) {
        if (f.required && !f.seen) return false;
    }
    return true;
}

// A composite value: an object of its fields, or an array of exactly its
// fields' values in declared order.
bool read_composite(const Json& value, std::span<Field> fields) {
    if (value.is_object()) return read_members(value.get_ref<const Json::object_t&>(), fields);
    // The array form has no optional fields: with four fields, [80,24,9] is refused for its length
    // before any value is read. The length check also makes seen needless here.
    if (!value.is_array() || value.size() != fields.size()) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!fields[i].read(value[i])) return false;
    }
    return true;
}

// make_fields must take the variant by reference, since its fields write straight into the local
// one. That object is moved into the Request only after the reads are done, and a failed read
// drops it half filled.
template <class Variant, class MakeFields>
std::optional<Request> read_variant(const Json::object_t& members, MakeFields make_fields) {
    Variant variant;
    auto fields = make_fields(variant);
    if (!read_members(members, fields)) return std::nullopt;
    return Request{std::move(variant)};
}

std::optional<Request> read_request(const Json::object_t& members, const Json* type) {
    // type is null when the message has no such member.
    if (type == nullptr || !type->is_string()) return std::nullopt;
    const std::string& tag = type->get_ref<const Json::string_t&>();
    if (tag == "hello") {
        // The whole object is passed on, so req and type are among the members that read_members
        // skips as unknown.
        return read_variant<Request::Hello>(members, [](auto& r) {
            return std::array{field("protocol", r.protocol), field("client", r.client), field("version", r.version)};
        });
    }
    if (tag == "spawn") {
        return read_variant<Request::Spawn>(members, [](auto& r) {
            protocol::Spawn& s = r.spawn;
            return std::array{field("id", s.id),     field("dir", s.dir),   optional_field("command", s.command),
                              field("env", s.env),   field("size", s.size), field("colors", s.colors),
                              optional_field("meta", s.meta)};
        });
    }
    if (tag == "attach") {
        return read_variant<Request::Attach>(
            members, [](auto& r) { return std::array{field("id", r.id), field("formats", r.formats)}; });
    }
    if (tag == "detach") {
        return read_variant<Request::Detach>(members, [](auto& r) { return std::array{field("id", r.id)}; });
    }
    if (tag == "resize") {
        return read_variant<Request::Resize>(
            members, [](auto& r) { return std::array{field("id", r.id), field("size", r.size)}; });
    }
    if (tag == "set_colors") {
        return read_variant<Request::SetColors>(
            members, [](auto& r) { return std::array{field("id", r.id), field("colors", r.colors)}; });
    }
    if (tag == "close") {
        return read_variant<Request::Close>(members, [](auto& r) { return std::array{field("id", r.id)}; });
    }
    // The three requests without a body do not look at the other members, so even an "id" of null
    // does no harm.
    if (tag == "list") return Request{Request::List{}};
    if (tag == "subscribe_hooks") return Request{Request::SubscribeHooks{}};
    if (tag == "shutdown") return Request{Request::Shutdown{}};
    return std::nullopt;
}

}  // namespace

Result<ParsedRequest> Request::parse(std::span<const std::uint8_t> payload) {
    auto json = read_json(payload);
    if (!json) return json.error();
    // One error serves for a top level that is no object and for a missing or unfit number. The
    // tests and the fuzz target compare this text word for word.
    const auto no_req = [] { return Error(ErrorKind::InvalidData, "a request without req"); };
    if (!json->is_object()) return no_req();
    const auto& members = json->get_ref<const Json::object_t&>();
    // Both pointers lead into json, which lives until the return; the readers copy what they keep.
    const Json* req = nullptr;
    const Json* type = nullptr;
    for (const auto& [name, value] : members) {
        if (name == "req") req = &value;
        if (name == "type") type = &value;
    }
    if (req == nullptr || !req->is_number_unsigned()) return no_req();
    // The number is taken first, so a message whose request cannot be read
    // still gets its answer.
    return ParsedRequest{req->get<std::uint64_t>(), read_request(members, type)};
}

std::optional<vt::GridSize> read_grid_size(const Json& value) {
    vt::GridSize size;
    // The order here is the order of the array form: [80,24,9,18] is 80 cols, 24 rows and cells of
    // 9 by 18. Reordering the fields would change what such arrays mean.
    std::array fields{field("cols", size.cols), field("rows", size.rows), field("cell_width", size.cell_width),
                      field("cell_height", size.cell_height)};
    if (!read_composite(value, fields)) return std::nullopt;
    return size;
}

std::optional<colors::Rgb> read_rgb(const Json& value) {
    colors::Rgb rgb;
    std::array fields{field("r", rgb.r), field("g", rgb.g), field("b", rgb.b)};
    if (!read_composite(value, fields)) return std::nullopt;
    return rgb;
}

std::optional<colors::TerminalColors> read_colors(const Json& value) {
    colors::TerminalColors set;
    // Order matters as in read_grid_size, with the palette as the fifth element. Each member picks
    // its own form, so an object may hold arrays and the other way round.
    std::array fields{field("foreground", set.foreground), field("background", set.background),
                      field("cursor", set.cursor), field("selection", set.selection), field("ansi", set.ansi)};
    if (!read_composite(value, fields)) return std::nullopt;
    return set;
}

}  // namespace tavrel::protocol
