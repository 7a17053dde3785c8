// Unix-domain stream sockets: bind, connect and the same-user check.
#pragma once

#include <string>

#include "base.hpp"

namespace tavrel::transport {

// A listening socket at path (mode 0600), replacing a leftover file; a socket
// file on which another process still accepts connections is not replaced.
Result<Fd> bind(const std::string& path);

// A socket connected to path.
Result<Fd> connect(const std::string& path);

// Whether the peer of a connected socket runs as this process's real user.
bool same_user(int socket);

}  // namespace tavrel::transport
