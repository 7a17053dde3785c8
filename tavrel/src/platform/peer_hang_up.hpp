// Whether the other end of a connected stream socket has gone.
#pragma once

namespace tavrel::platform {

// True once the peer has closed the socket or shut its sending side down
// (it will send nothing more), or the connection has failed; never waits.
bool peer_hung_up(int socket);

}  // namespace tavrel::platform
