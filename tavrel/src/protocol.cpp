#include "protocol.hpp"

#include "text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_map>

namespace tavrel::protocol {

namespace {

// ---------------------------------------------------------------------------
// Reading JSON

constexpr std::size_t max_json_depth = 127;

// Objects up to this many members find a repeated name by a plain scan; larger
// ones keep an index so that a message with many members reads in linear time.
constexpr std::size_t indexed_object_size = 16;

std::string reader_message(const char* what) {
    // The library prefixes its messages with "[json.exception.<name>.<id>] ".
    std::string_view text(what);
    // The prefix is cut only when both its opening bracket and its end are found; any other text
    // is kept whole.
    if (!text.empty() && text.front() == '[') {
        if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

// Builds the value from the library's parse events. It adds what the library
// lacks: the nesting limit, the number class of -0 (a float here, where the
// library reads it as an integer) and linear-time merging of repeated names,
// which keep the last value at the place of the first.
class JsonBuilder {
public:
    // The size serves parse_error alone, to tell a text that stops too early from one that is
    // malformed.
    explicit JsonBuilder(std::size_t text_size) : text_size_(text_size) {}

    // Returning true lets the parser go on. Only the nesting limit and parse_error return false,
    // which ends the parse.
    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool value) { return scalar(Json(value)); }
    // The library reports only numbers written with a minus sign here, so a
    // zero is the text -0: a floating-point number, not an integer.
    bool number_integer(Json::number_integer_t value) { return scalar(value == 0 ? Json(-0.0) : Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return scalar(Json(value)); }
    bool string(Json::string_t& value) { return scalar(Json(std::move(value))); }
    // JSON text has no binary values, but the library's event interface asks for this handler.
    bool binary(Json::binary_t& value) { return scalar(Json::binary(std::move(value))); }

    // The element count that comes with the event is ignored, since JSON text does not announce
    // one.
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // The name only prepares the place, and the next value, scalar or container, is stored there.
    // A repeated name gives the address of the existing member, so the later value replaces the
    // earlier one without moving it.
    bool key(Json::string_t& name) {
        slot_ = member(open_.back(), name);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const Json::exception& error) {
        // The library counts the end of the input as one more character read,
        // so a position past the text means the text ended inside the value.
        const ErrorKind kind = position > text_size_ ? ErrorKind::UnexpectedEof : ErrorKind::InvalidData;
        error_ = Error(kind, reader_message(error.what()));
        return false;
    }

    Result<Json> finish(bool parsed) {
        // The recorded error goes first: the nesting limit also makes the parse fail, and would
        // otherwise be reported only by the general text below. The root is moved out, so this is
        // called once, after the parse.
        if (error_) return *error_;
        if (!parsed) return Error(ErrorKind::InvalidData, "the JSON text could not be read");
        return std::move(root_);
    }

private:
    // A container whose closing bracket has not been read yet. Its index stays empty until a name
    // arrives while the object already holds indexed_object_size members.
    struct Open {
        Json* value;
        std::unordered_map<std::string, std::size_t> index;  // name to position, for large objects
    };

    bool scalar(Json value) {
        put(std::move(value));
        return true;
    }

    Json* put(Json value) {
        Json* target = place();
        *target = std::move(value);
        // The address goes back to the caller because open keeps it on the stack as the container
        // to fill next.
        return target;
    }

    Json* place() {
        // Chooses where the next value belongs: the root when nothing is open, a new null element
        // at the end of an open array, or the member that the last key prepared.
        if (open_.empty()) return &root_;
        Json& parent = *open_.back().value;
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Json::array_t&>();
            elements.emplace_back();
            return &elements.back();
        }
        // A nested object may have left its own member here, but in an object each value follows a
        // key, which sets the slot anew.
        return slot_;
    }

    bool open(Json empty) {
        // Checked before the push, so 127 open containers are accepted and the 128th is refused.
        // append_json recurses once per level, so this also bounds its stack for values read from
        // text.
        if (open_.size() >= max_json_depth) {
            error_ = Error(ErrorKind::InvalidData,
                           "arrays and objects nested more than " + std::to_string(max_json_depth) + " deep");
            return false;
        }
        // The new container stays where it is while it is open: only the
        // innermost open value grows.
        open_.push_back(Open{put(std::move(empty)), {}});
        return true;
    }

    bool close() {
        // The finished container already sits in its parent, so only the stack entry and its index
        // go away.
        open_.pop_back();
        return true;
    }

    static Json* member(Open& object, Json::string_t& name) {
        // The cast reaches the sequence beneath the map type, so members can be addressed by
        // position and appended without the map's own search for an equal name.
        auto& members = static_cast<Json::object_t::Container&>(object.value->get_ref<Json::object_t&>());
        // The first name that arrives while 16 members exist takes the other branch and builds the
        // index; from then on each lookup is a hash search instead of a scan.
        if (object.index.empty() && members.size() < indexed_object_size) {
            for (auto& [existing, value] : members) {
                if (existing == name) return &value;
            }
        } else {
            if (object.index.empty()) {
                // Positions are stored rather than addresses, because the members may move in
                // memory when the sequence grows.
                for (std::size_t i = 0; i < members.size(); ++i) object.index.emplace(members[i].first, i);
            }
            if (auto found = object.index.find(name); found != object.index.end()) {
                return &members[found->second].second;
            }
            // This is the position the new member is about to get, so it must be taken before the
            // append, and the name copied before it is moved away below.
            object.index.emplace(name, members.size());
        }
        // The null holds the place until the value arrives. The address returned is used for that
        // value before this object gains another member, so growth cannot leave it dangling.
        members.emplace_back(std::move(name), nullptr);
        return &members.back().second;
    }

    std::size_t text_size_;
    Json root_;
    // Outermost container first; empty before the root value begins and again once it is complete.
    std::vector<Open> open_;
    Json* slot_ = nullptr;  // the member that the next value fills, after a key
    std::optional<Error> error_;
};

// ---------------------------------------------------------------------------
// Writing JSON


void append_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Unsigned, so that bytes from 0x80 up compare as large numbers and the shift below gives
        // a usable index into the digits.
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c >= 0x80) {
            // Valid sequences are copied unescaped and an invalid one becomes a single U+FFFD, so
            // the output is valid UTF-8 whatever came in. The loop relies on the decoded length
            // being at least 1, also for invalid bytes.
            const text::Decoded decoded = text::decode(text.substr(i));
            if (decoded.code_point)
                out.append(text.substr(i, decoded.length));
            else
                out += "\xef\xbf\xbd";  // U+FFFD
            i += decoded.length;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                // The control characters without a short form get four hex digits: 0x1b becomes
                // u001b after the backslash. 0x7f is not among them and is copied as it is.
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xf];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
    // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
    // room and its error code is not looked at.
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

// The shortest text that reads back to the same double, kept a floating-point
// number on the way back (1.0 stays 1.0, -0.0 stays -0.0).
void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";  // JSON has no such number; the reader never makes one
        return;
    }
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    out += text;
    // to_chars writes 1.0 as "1", which would read back as an integer, so ".0" is added. Texts
    // such as "0.5" or "1e+20" already mark themselves as floating-point.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

template <class Elements, class AppendElement>
void append_array(std::string& out, const Elements& elements, AppendElement append_element) {
    out += '[';
    // The comma goes before each element except the first, so an empty list comes out as [] with
    // no special case.
    bool first = true;
    for (const auto& element : elements) {
        if (!first) out += ',';
        first = false;
        append_element(element);
    }
    out += ']';
}

// Writes compact text, recursing into arrays and objects while appending to the same string.
// Members keep the order in which the object holds them.
void append_json(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: out += "null"; break;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        // Unsigned and signed integers are fetched in their own class, as a value above the signed
        // 64-bit range would change if it went through the signed type.
        case Json::value_t::number_unsigned: append_integer(out, value.get<Json::number_unsigned_t>()); break;
        case Json::value_t::number_integer: append_integer(out, value.get<Json::number_integer_t>()); break;
        case Json::value_t::number_float: append_double(out, value.get<Json::number_float_t>()); break;
        case Json::value_t::string: append_string(out, value.get_ref<const Json::string_t&>()); break;
        case Json::value_t::binary:
            // Never read from JSON text; written as the list of its bytes.
            append_array(out, value.get_binary(), [&](std::uint8_t byte) { append_integer(out, byte); });
            break;
        case Json::value_t::array:
            append_array(out, value.get_ref<const Json::array_t&>(), [&](const Json& element) { append_json(out, element); });
            break;
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                append_string(out, name);
                out += ':';
                append_json(out, member);
            }
            out += '}';
            break;
        }
    }
}

// Writes one object member by member, in the order the caller names them.
class ObjectText {
public:
    // The brace opened here is closed only by close, not by a destructor, so the text is
    // incomplete until that call. The string is held by reference and must outlive this object.
    explicit ObjectText(std::string& out) : out_(out) { out_ += '{'; }
    void close() { out_ += '}'; }

    ObjectText& field(std::string_view name, const Json& value) { return put(name, [&] { append_json(out_, value); }); }
    ObjectText& field(std::string_view name, std::string_view text) {
        return put(name, [&] { append_string(out_, text); });
    }
    ObjectText& field(std::string_view name, std::uint64_t number) {
        return put(name, [&] { append_integer(out_, number); });
    }
    // Without this overload a literal would convert equally well to a string view and to Json, and
    // the call would be ambiguous. The one for std::string below has the same reason.
    ObjectText& field(std::string_view name, const char* text) { return field(name, std::string_view(text)); }
    ObjectText& field(std::string_view name, const std::string& text) { return field(name, std::string_view(text)); }
    // Only a real bool: a pointer or number must not turn into true here.
    template <class Flag>
        requires std::same_as<Flag, bool>
    ObjectText& field(std::string_view name, Flag flag) {
        return put(name, [&] { out_ += flag ? "true" : "false"; });
    }
    ObjectText& field(std::string_view name, const TerminalId& id) { return field(name, id.to_string()); }
    // A missing id is written as null rather than left out, so the member is present either way;
    // the foreground overload does the same.
    ObjectText& field(std::string_view name, const std::optional<TerminalId>& id) {
        return id ? field(name, *id) : field(name, Json(nullptr));
    }
    ObjectText& field(std::string_view name, const std::optional<pty::Foreground>& foreground) {
        return field(name, foreground ? serialize(*foreground) : Json(nullptr));
    }
    ObjectText& field(std::string_view name, const vt::GridSize& size) { return field(name, serialize(size)); }

private:
    template <class WriteValue>
    ObjectText& put(std::string_view name, WriteValue write_value) {
        // All the field overloads end here, so this flag alone decides the commas. write_value
        // must append exactly one JSON value.
        if (!first_) out_ += ',';
        first_ = false;
        append_string(out_, name);
        out_ += ':';
        write_value();
        return *this;
    }

    std::string& out_;
    bool first_ = true;
};

// ---------------------------------------------------------------------------
// Reading records from a JSON value

// One field of a record: its key, and how a value is taken into it. read
// returns false when the value does not fit the field.
struct Field {
    // A view and not a copy, so the name must outlive the field; the string literals used below
    // do.
    std::string_view name;
    std::function<bool(const Json&)> read;
    bool required = true;
    // Set while one object is read and not cleared again, so a table of fields serves for a single
    // record.
    bool seen = false;
};

template <class Unsigned>
bool read_value(const Json& value, Unsigned& out)
    requires std::is_unsigned_v<Unsigned>
{
    // Only the unsigned-integer class: no sign, fraction or exponent.
    if (!value.is_number_unsigned()) return false;
    // Compared at full width before it is narrowed: for a 16-bit target, 65536 is refused instead
    // of becoming 0.
    const auto number = value.get<Json::number_unsigned_t>();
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
    // Every spelling that parse accepts is accepted here too, such as upper-case digits or braces.
    auto id = TerminalId::parse(value.get_ref<const Json::string_t&>());
    if (!id) return false;
    out = *id;
    return true;
}

bool read_value(const Json& value, std::vector<std::string>& out) {
    if (!value.is_array()) return false;
    // Collected aside and moved over at the end, so an element that is not a string leaves the
    // target unchanged. The map and the palette are read the same way.
    std::vector<std::string> words;
    words.reserve(value.size());
    for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!element.is_string()) return false;
        words.push_back(element.get_ref<const Json::string_t&>());
    }
    out = std::move(words);
    return true;
}

// null gives none.
bool read_value(const Json& value, std::optional<std::vector<std::string>>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    // An empty array gives an empty list and not none, so the two stay distinct.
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
        // Values from read_json have had their repeated names merged, so no name comes up twice
        // here.
        variables.emplace(name, text.get_ref<const Json::string_t&>());
    }
    out = std::move(variables);
    return true;
}

bool read_value(const Json& value, Json& out) {
    // Any value fits, null included, so a field of this type is never refused for its content.
    out = value;
    return true;
}

bool read_value(const Json& value, colors::Rgb& out) {
    // A colour inside a larger record may therefore take either form that read_composite knows:
    // {"r":1,"g":2,"b":3} or [1,2,3].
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

// The palette is always a list of exactly 16 colours.
bool read_value(const Json& value, std::array<colors::Rgb, 16>& out) {
    if (!value.is_array() || value.size() != out.size()) return false;
    std::array<colors::Rgb, 16> palette{};
    for (std::size_t i = 0; i < palette.size(); ++i) {
        if (!read_value(value[i], palette[i])) return false;
    }
    out = palette;
    return true;
}

template <class T>
Field field(std::string_view name, T& out) {
    // The lambda holds a reference to the target, so the record must stay in place until reading
    // is done. The type of the target picks the read_value overload.
    return Field{name, [&out](const Json& value) { return read_value(value, out); }};
}

template <class T>
Field optional_field(std::string_view name, T& out) {
    Field result = field(name, out);
    // When the member is absent the record keeps its default, but a member that is present must
    // still fit.
    result.required = false;
    return result;
}

// Members named like a field are read into it, all others are skipped; every
// required field must have been present.
bool read_members(const Json::object_t& members, std::span<Field> fields) {
    for (const auto& [name, value] : members) {
        for (Field& f : fields) {
            if (f.name != name) continue;
            // One value that does not fit fails the whole record, even for an optional field.
            if (!f.read(value)) return false;
            f.seen = true;
            break;
        }
    }
    // Checked only after all members have been seen, since they may come in any order.
    for (const Field& f : fields) {
        if (f.required && !f.seen) return false;
    }
    return true;
}

// A composite value: an object of its fields, or an array of exactly its
// fields' values in declared order.
bool read_composite(const Json& value, std::span<Field> fields) {
    if (value.is_object()) return read_members(value.get_ref<const Json::object_t&>(), fields);
    // The array form has no names, so the order of the field table is part of the format, and each
    // value must be there, even one that is optional in an object.
    if (!value.is_array() || value.size() != fields.size()) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!fields[i].read(value[i])) return false;
    }
    return true;
}

template <class Variant, class MakeFields>
std::optional<Request> read_variant(const Json::object_t& members, MakeFields make_fields) {
    // The fields point into this object, so it is moved into the result only after they have been
    // read.
    Variant variant;
    auto fields = make_fields(variant);
    if (!read_members(members, fields)) return std::nullopt;
    return Request{std::move(variant)};
}

std::optional<Request> read_request(const Json::object_t& members, const Json* type) {
    // None means the type is missing, is not text, or is a tag not listed below. The members req
    // and type reach read_members as well and are skipped there, because no field has those names.
    if (type == nullptr || !type->is_string()) return std::nullopt;
    const std::string& tag = type->get_ref<const Json::string_t&>();
    if (tag == "hello") {
        return read_variant<Request::Hello>(members, [](auto& r) {
            return std::array{field("protocol", r.protocol), field("client", r.client), field("version", r.version)};
        });
    }
    if (tag == "spawn") {
        return read_variant<Request::Spawn>(members, [](auto& r) {
            // A reference, so that the fields write into the variant itself and not into a copy
            // that would be lost.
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
    // These three carry no fields, so other members beside the tag are ignored.
    if (tag == "list") return Request{Request::List{}};
    if (tag == "subscribe_hooks") return Request{Request::SubscribeHooks{}};
    if (tag == "shutdown") return Request{Request::Shutdown{}};
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// JSON

Result<Json> read_json(std::span<const std::uint8_t> text) {
    // The library would skip a byte-order mark; the text must not have one.
    if (!text.empty() && text[0] == 0xef) {
        // No JSON text can begin with this byte, so both cases are refused and differ only in the
        // message. The size is checked before the next two bytes are looked at.
        const bool mark = text.size() >= 3 && text[1] == 0xbb && text[2] == 0xbf;
        return Error(ErrorKind::InvalidData, mark ? "a byte-order mark before the JSON text"
                                                  : "invalid byte 0xEF at the start of the JSON text");
    }
    // The library ends its input at a NUL byte, which would accept a valid
    // text followed by anything. No valid JSON text holds a raw NUL.
    if (!text.empty() && std::memchr(text.data(), 0, text.size()) != nullptr) {
        return Error(ErrorKind::InvalidData, "a NUL byte in the JSON text");
    }
    const char* begin = reinterpret_cast<const char*>(text.data());
    JsonBuilder builder(text.size());
    // The strict flag makes anything but whitespace after the value an error, and comments are
    // refused. The result is also false when the builder itself stopped the parse, which finish
    // sorts out.
    const bool parsed = Json::sax_parse(begin, begin + text.size(), &builder, Json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    return builder.finish(parsed);
}

std::string write_json(const Json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

// ---------------------------------------------------------------------------
// Requests

Result<ParsedRequest> Request::parse(std::span<const std::uint8_t> payload) {
    // There are three outcomes: an error for a payload that is not a JSON object with a usable
    // number, the number with a request, or the number with none when the request itself cannot be
    // read.
    auto json = read_json(payload);
    if (!json) return json.error();
    const auto no_req = [] { return Error(ErrorKind::InvalidData, "a request without req"); };
    if (!json->is_object()) return no_req();
    const auto& members = json->get_ref<const Json::object_t&>();
    const Json* req = nullptr;
    const Json* type = nullptr;
    for (const auto& [name, value] : members) {
        // Repeated names were merged while reading, so each of these two is met at most once and
        // their order does not matter. The pointers refer into the parsed value, which lives until
        // this function returns.
        if (name == "req") req = &value;
        if (name == "type") type = &value;
    }
    // The number must be written as a plain unsigned integer; 7.0 or -7 counts as missing.
    if (req == nullptr || !req->is_number_unsigned()) return no_req();
    // The number is taken first, so a message whose request cannot be read
    // still gets its answer.
    return ParsedRequest{req->get<std::uint64_t>(), read_request(members, type)};
}

std::optional<vt::GridSize> read_grid_size(const Json& value) {
    vt::GridSize size;
    // This order is also that of the array form: [80, 24, 8, 16] means 80 cols, 24 rows and cells
    // 8 by 16, so swapping two entries would change how such input is read.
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
    // In the array form the palette is the fifth value, itself a list of 16 colours. Each colour
    // may use its object or its array form independently of the others.
    std::array fields{field("foreground", set.foreground), field("background", set.background),
                      field("cursor", set.cursor), field("selection", set.selection), field("ansi", set.ansi)};
    if (!read_composite(value, fields)) return std::nullopt;
    return set;
}

// ---------------------------------------------------------------------------
// Records and daemon messages

Json serialize(const vt::GridSize& size) {
    // The keys are the ones read_grid_size looks for, so a size written here can be read back; the
    // two must change together.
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
    // An empty list is left out altogether, so a reader has to take a missing member as no
    // arguments.
    if (!foreground.args.empty()) object["args"] = foreground.args;
    return object;
}

namespace {

Json serialize_optional(const std::optional<pty::Foreground>& foreground) {
    // None becomes an explicit null, so the member is still present in the record that holds it.
    return foreground ? serialize(*foreground) : Json(nullptr);
}

}  // namespace

Json Hello::serialize() const {
    // The object keeps its members in the order they are added, so this is also their order in the
    // text.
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
    // The namespace is spelled out because a plain serialize would find this member function,
    // which takes no argument.
    object["size"] = protocol::serialize(size);
    return object;
}

Json Session::serialize() const {
    Json object = Json::object();
    // Uses the same text form as the ids that ObjectText writes, so a client can match the two as
    // plain strings.
    object["id"] = id.to_string();
    object["pid"] = pid;
    object["dir"] = dir;
    object["meta"] = meta;
    object["foreground"] = serialize_optional(foreground);
    return object;
}

Json Sessions::serialize() const {
    // Starts as an array and not as a default value, so that having no sessions gives [] rather
    // than null.
    Json list = Json::array();
    for (const Session& session : sessions) list.push_back(session.serialize());
    Json object = Json::object();
    object["sessions"] = std::move(list);
    return object;
}

std::string DaemonMessage::serialize() const {
    std::string out;
    ObjectText object(out);
    std::visit(
        [&object](const auto& message) {
            using T = std::decay_t<decltype(message)>;
            if constexpr (std::is_same_v<T, Response>) {
                object.field("type", "response").field("req", message.req);
                // An unset member is left out, while a result that is itself null is still written
                // as "ok":null. The functions ok and error below each set exactly one of the two.
                if (message.ok) object.field("ok", *message.ok);
                if (message.error) object.field("error", *message.error);
            } else if constexpr (std::is_same_v<T, Exited>) {
                object.field("type", "exited").field("id", message.id);
            } else if constexpr (std::is_same_v<T, Foreground>) {
                object.field("type", "foreground").field("id", message.id).field("foreground", message.foreground);
            } else if constexpr (std::is_same_v<T, Snapshot>) {
                object.field("type", "snapshot")
                    .field("id", message.id)
                    .field("format", message.format)
                    .field("size", message.size)
                    .field("len", message.len);
            } else {
                // The last branch takes whatever alternative remains and needs it to have a
                // record, so a new kind of message must get its own branch before this one.
                const HookRecord& record = message.record;
                object.field("type", "hook")
                    .field("seq", record.seq)
                    .field("terminal", record.terminal)
                    .field("kind", record.kind)
                    .field("source", record.source)
                    .field("replayed", record.replayed)
                    .field("event", record.event);
            }
        },
        value);
    // The branches above only add members, so the object is closed here once for all of them.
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
    // The class name is needed because the parameter called error hides the function of the same
    // name.
    return DaemonMessage::error(req, error.to_string());
}

}  // namespace tavrel::protocol
