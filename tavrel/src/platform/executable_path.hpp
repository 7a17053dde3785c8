// The path of this process's own executable, as the system reports it.
#pragma once

#include <optional>
#include <string>

namespace tavrel::platform {

// The executable's path as the system gives it (not resolved further), none
// when the system cannot tell.
std::optional<std::string> executable_path();

}  // namespace tavrel::platform
