// Turning bytes from outside into text that is safe to keep and to show.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrel::text {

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
