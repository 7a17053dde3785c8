// The user on the other end of a connected Unix-domain socket.
#pragma once

#include <optional>
#include <sys/types.h>

namespace tavrel::platform {

// The effective user id the peer had when the connection was made (or when
// it listened, for the connecting side); none when the system cannot tell.
std::optional<uid_t> peer_user(int socket);

}  // namespace tavrel::platform
