// Reading and naming a process: its argument vector and program name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::process {

// The argument vector of a process of this user, or none.
std::optional<std::vector<std::string>> args(std::int32_t pid);

// Parses an argument area laid out as argc, the executable path, padding, then
// the arguments (each ended by NUL); none when it is too short or malformed.
std::optional<std::vector<std::string>> parse_procargs(std::span<const std::uint8_t> data);

// The short program name of an argv0: "-zsh" gives "zsh", "C:\\Tools\\vim.exe" gives "vim".
std::optional<std::string> program_name(std::string_view argv0);

}  // namespace tavrel::process
