// The launch recipe of a session's shell.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pty.hpp"

namespace tavrel::shell {

// Turns a spawn request's command, directory and variables into the recipe
// that starts the user's shell (a login shell when there is no command).
pty::Options options(const std::optional<std::vector<std::string>>& command, const std::string& dir,
                     std::map<std::string, std::string> env);

}  // namespace tavrel::shell
