// The argument vector of a running process, as the system keeps it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::platform {

// The arguments of a live process of this process's real user, each as text
// (invalid UTF-8 replaced by U+FFFD); none for a process that has ended, one
// of another user, or one with no arguments.
std::optional<std::vector<std::string>> process_args(std::int32_t pid);

}  // namespace tavrel::platform
