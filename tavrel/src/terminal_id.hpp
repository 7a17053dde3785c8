// A session's identifier, as it travels in frames (16 raw bytes) and in JSON
// (text).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::protocol {

// A session's identifier: a UUID's 16 bytes in standard order.
struct TerminalId {
    std::array<std::uint8_t, 16> bytes{};

    // Reads 32 hexadecimal digits, the hyphenated form, the hyphenated form in
    // braces or after "urn:uuid:" (any case); nothing else.
    static std::optional<TerminalId> parse(std::string_view text);
    // The 36-character lower-case hyphenated form.
    std::string to_string() const;

    auto operator<=>(const TerminalId&) const = default;
};

}  // namespace tavrel::protocol

template <>
struct std::hash<tavrel::protocol::TerminalId> {
    std::size_t operator()(const tavrel::protocol::TerminalId& id) const noexcept;
};
