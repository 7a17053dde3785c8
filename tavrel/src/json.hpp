// The JSON reader and writer behind every message the daemon reads or writes,
// so that clients, hook posts and the daemon's own replies follow one set of
// rules.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base.hpp"

namespace tavrel::protocol {

// A generic JSON value that keeps the member order of objects.
using Json = nlohmann::ordered_json;

// Reads exactly one JSON text by the rules of every JSON the daemon reads:
// UTF-8, no byte-order mark, at most 127 levels of nesting, only white space
// after the value, a repeated member keeps its last value at its first place.
// Numbers fall in three classes: digits only up to 2^64 - 1 are held
// unsigned, negative integers down to -2^63 signed, everything else (-0
// included) as a double; a number beyond the double range is refused.
// A text that ends before its value is complete is an UnexpectedEof error,
// every other fault InvalidData.
Result<Json> read_json(std::span<const std::uint8_t> text);

// Writes compact JSON with the fewest escapes (\" \\ \b \t \n \f \r and
// \u00xx for the other control characters); invalid UTF-8 is replaced by
// U+FFFD; a double is written so that it reads back to the same double.
std::string write_json(const Json& value);

// Writes one object member by member, in the order the caller names them, by
// the same rules as write_json, so that a daemon message goes straight to
// text without being built as a Json value first.
class JsonObjectWriter {
public:
    explicit JsonObjectWriter(std::string& out);
    void close();

    JsonObjectWriter& field(std::string_view name, const Json& value);
    JsonObjectWriter& field(std::string_view name, std::string_view text);
    JsonObjectWriter& field(std::string_view name, std::uint64_t number);
    JsonObjectWriter& field(std::string_view name, const char* text) { return field(name, std::string_view(text)); }
    JsonObjectWriter& field(std::string_view name, const std::string& text) {
        return field(name, std::string_view(text));
    }
    // Only a real bool: a pointer or number must not turn into true here.
    template <class Flag>
        requires std::same_as<Flag, bool>
    JsonObjectWriter& field(std::string_view name, Flag flag) {
        return flag_field(name, flag);
    }

private:
    JsonObjectWriter& flag_field(std::string_view name, bool flag);
    // The separator, then the quoted name and its colon.
    void begin_member(std::string_view name);

    std::string& out_;
    bool first_ = true;
};

}  // namespace tavrel::protocol
