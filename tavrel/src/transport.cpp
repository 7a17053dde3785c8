#include "transport.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/peer_credentials.hpp"

namespace tavrel::transport {

namespace {

// Socket paths stay below 104 bytes, the size of sun_path on the systems with
// the smallest one, so that a path that works here works everywhere.
constexpr std::size_t max_path = 104;

struct Address {
    sockaddr_un address{};
    socklen_t length = 0;
};

Result<Address> address_of(const std::string& path) {
    if (path.size() >= max_path) return Error(ErrorKind::Other, "path must be shorter than SUN_LEN");
    // An empty name or one with a NUL byte would reach Linux's abstract
    // namespace, outside the filesystem and its permissions.
    if (path.empty()) return Error::os(ENOENT);
    if (path.find('\0') != std::string::npos) return Error(ErrorKind::InvalidData, "path holds a NUL byte");
    Address result;
    result.address.sun_family = AF_UNIX;
    std::memcpy(result.address.sun_path, path.data(), path.size());
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return result;
}

// Linux has no per-socket SO_NOSIGPIPE: writers pass MSG_NOSIGNAL, and the
// daemon ignores SIGPIPE from its start.
Result<Fd> stream_socket(int flags = 0) {
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
    if (!socket) return Error::last_os();
    return socket;
}

// Whether something accepts connections at a socket file. The probe does not
// block: a listener whose backlog is full answers EAGAIN, and counts as live.
bool listening(const Address& address) {
    auto probe = stream_socket(SOCK_NONBLOCK);
    if (!probe) return false;
    if (::connect(probe->get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0)
        return true;
    return errno == EAGAIN || errno == EINPROGRESS;
}

// Clears the way for a new socket file: a missing file is fine, a stale socket
// is unlinked, and a socket on which another daemon still listens is left to
// it (two state directories with the same channel can share the fallback
// socket directory, and the channel lock does not cover that).
Result<void> remove_leftover(const std::string& path, const Address& address) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && listening(address))
        return Error(ErrorKind::Other, "another daemon is listening on " + path);
    // unlink, not remove: remove() would delete an empty directory in the way.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::last_os();
    return {};
}

}  // namespace

Result<Fd> bind(const std::string& path) {
    auto address = address_of(path);
    if (!address) return address.error();
    if (auto removed = remove_leftover(path, *address); !removed) return removed.error();
    auto socket = stream_socket();
    if (!socket) return socket;
    if (::bind(socket->get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0)
        return Error::last_os();
    // A negative backlog asks for the system's largest.
    if (::listen(socket->get(), -1) != 0) return Error::last_os();
    if (::chmod(path.c_str(), 0600) != 0) return Error::last_os();
    return socket;
}

Result<Fd> connect(const std::string& path) {
    auto address = address_of(path);
    if (!address) return address.error();
    auto socket = stream_socket();
    if (!socket) return socket;
    if (::connect(socket->get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0)
        return Error::last_os();
    return socket;
}

Result<void> write_all(int socket, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return Error::last_os();
        // A stream socket takes at least one byte or fails; were it ever to
        // take none, going round again would spin for ever.
        if (count == 0) return Error(ErrorKind::Other, "the socket took no bytes");
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
    return {};
}

bool same_user(int socket) {
    const auto peer = platform::peer_user(socket);
    return peer && *peer == ::getuid();
}

}  // namespace tavrel::transport
