// Linux: SO_PEERCRED, recorded by the kernel at connect() and listen().
#include "platform/peer_credentials.hpp"

#include <sys/socket.h>

namespace tavrel::platform {

std::optional<uid_t> peer_user(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    if (size != sizeof credentials) return std::nullopt;
    return credentials.uid;
}

}  // namespace tavrel::platform
