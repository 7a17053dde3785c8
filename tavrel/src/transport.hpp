// Unix-domain stream sockets: bind, connect, sending whole and the same-user
// check.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base.hpp"

namespace tavrel::transport {

// A listening socket at path (mode 0600), replacing a leftover file; a socket
// file on which another process still accepts connections is not replaced.
Result<Fd> bind(const std::string& path);

// A socket connected to path.
Result<Fd> connect(const std::string& path);

// Sends all of bytes on a connected socket, going on after short sends and
// signals. A peer that has gone fails the send (MSG_NOSIGNAL) instead of
// raising SIGPIPE, which would end a process that does not ignore it.
Result<void> write_all(int socket, std::span<const std::uint8_t> bytes);
inline Result<void> write_all(int socket, std::string_view text) {
    return write_all(socket, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Whether the peer of a connected socket runs as this process's real user.
bool same_user(int socket);

}  // namespace tavrel::transport
