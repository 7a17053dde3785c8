// Linux: poll's POLLRDHUP reports the peer's end of the stream even while
// unread data is still ahead of it.
#include "platform/peer_hang_up.hpp"

#include <poll.h>

namespace tavrel::platform {

bool peer_hung_up(int socket) {
    pollfd entry{socket, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace tavrel::platform
