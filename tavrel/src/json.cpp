#include "json.hpp"

#include "text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tavrel::protocol {

namespace {

constexpr std::size_t max_json_depth = 127;

// Objects up to this many members find a repeated name by a plain scan; larger
// ones keep an index so that a message with many members reads in linear time.
constexpr std::size_t indexed_object_size = 16;

std::string reader_message(const char* what) {
    // The library prefixes its messages with "[json.exception.<name>.<id>] ",
    // which tells a client nothing; its error reply keeps the message alone.
    std::string_view text(what);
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
    explicit JsonBuilder(std::size_t text_size) : text_size_(text_size) {}

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool value) { return scalar(Json(value)); }
    // The library reports only numbers written with a minus sign here, so a
    // zero is the text -0: a floating-point number, not an integer.
    bool number_integer(Json::number_integer_t value) { return scalar(value == 0 ? Json(-0.0) : Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return scalar(Json(value)); }
    bool string(Json::string_t& value) { return scalar(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return scalar(Json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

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
        if (error_) return *error_;
        if (!parsed) return Error(ErrorKind::InvalidData, "the JSON text could not be read");
        return std::move(root_);
    }

private:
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
        return target;
    }

    Json* place() {
        if (open_.empty()) return &root_;
        Json& parent = *open_.back().value;
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Json::array_t&>();
            elements.emplace_back();
            return &elements.back();
        }
        return slot_;
    }

    bool open(Json empty) {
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
        open_.pop_back();
        return true;
    }

    static Json* member(Open& object, Json::string_t& name) {
        auto& members = static_cast<Json::object_t::Container&>(object.value->get_ref<Json::object_t&>());
        if (object.index.empty() && members.size() < indexed_object_size) {
            for (auto& [existing, value] : members) {
                if (existing == name) return &value;
            }
        } else {
            if (object.index.empty()) {
                for (std::size_t i = 0; i < members.size(); ++i) object.index.emplace(members[i].first, i);
            }
            if (auto found = object.index.find(name); found != object.index.end()) {
                return &members[found->second].second;
            }
            object.index.emplace(name, members.size());
        }
        members.emplace_back(std::move(name), nullptr);
        return &members.back().second;
    }

    std::size_t text_size_;
    Json root_;
    std::vector<Open> open_;
    Json* slot_ = nullptr;  // the member that the next value fills, after a key
    std::optional<Error> error_;
};

void append_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        if (c >= 0x80) {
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
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

template <class Elements, class AppendElement>
void append_array(std::string& out, const Elements& elements, AppendElement append_element) {
    out += '[';
    bool first = true;
    for (const auto& element : elements) {
        if (!first) out += ',';
        first = false;
        append_element(element);
    }
    out += ']';
}

void append_json(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: out += "null"; break;
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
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

}  // namespace

Result<Json> read_json(std::span<const std::uint8_t> text) {
    // The library would skip a byte-order mark; the text must not have one.
    if (!text.empty() && text[0] == 0xef) {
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
    const bool parsed = Json::sax_parse(begin, begin + text.size(), &builder, Json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    return builder.finish(parsed);
}

std::string write_json(const Json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

void JsonObjectWriter::close() { out_ += '}'; }

JsonObjectWriter& JsonObjectWriter::field(std::string_view name, const Json& value) {
    begin_member(name);
    append_json(out_, value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::field(std::string_view name, std::string_view text) {
    begin_member(name);
    append_string(out_, text);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::field(std::string_view name, std::uint64_t number) {
    begin_member(name);
    append_integer(out_, number);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::flag_field(std::string_view name, bool flag) {
    begin_member(name);
    out_ += flag ? "true" : "false";
    return *this;
}

void JsonObjectWriter::begin_member(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    append_string(out_, name);
    out_ += ':';
}

}  // namespace tavrel::protocol
