// Turning bytes from outside into text that is safe to keep and to show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrel::text {

// One step of UTF-8 decoding.
struct Decoded {
    std::optional<char32_t> code_point;  // none for an ill-formed subsequence
    std::size_t length;                  // bytes taken, at least 1
};

// Decodes the sequence at the start of bytes (not empty). An ill-formed one
// takes its maximal subpart: the longest prefix that could still have begun a
// well-formed sequence, or the first byte alone. Overlong forms, surrogates
// and code points above U+10FFFF are ill-formed.
Decoded decode(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 throughout.
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal ill-formed subsequence replaced by one
// U+FFFD (the Unicode "substitution of maximal subparts").
std::string from_utf8_lossy(std::span<const std::uint8_t> bytes);
std::string from_utf8_lossy(std::string_view bytes);

// The text in double quotes with a backslash before '"' and '\\', tab,
// carriage return, line feed and NUL as \t, \r, \n and \0, other
// unprintable characters as \u{...} (lower-case hexadecimal) and bytes that
// are not UTF-8 as \xNN, so that a message can show any input unambiguously.
std::string quoted(std::string_view text);

}  // namespace tavrel::text
