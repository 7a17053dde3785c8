// A channel's files: state directory, sockets and single-instance lock.
#pragma once

#include <optional>
#include <string>

#include "base.hpp"

namespace tavrel::paths {

struct Paths {
    std::string dir;     // the state directory
    std::string socket;  // the client socket
    std::string hooks;   // the hook socket
    std::string lock;    // the lock file

    // The channel's files under the default state directory, in the user's
    // home: HOME, or the user database's home when HOME is unset or empty.
    static Result<Paths> create(const std::string& channel);
    // The channel's files with dir itself as the state directory.
    static Result<Paths> in_dir(const std::string& dir, const std::string& channel);

    // Makes the state directory, then the socket directory, private.
    Result<void> create_dirs() const;
};

// Makes sure path is an existing directory of this user with mode 0700.
Result<void> private_dir(const std::string& path);

// The open lock file holding the lock, none when another process holds it.
Result<std::optional<Fd>> try_lock(const std::string& path);

}  // namespace tavrel::paths
