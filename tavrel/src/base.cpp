#include "base.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tavrel {

namespace {

ErrorKind kind_of(int code) {
    switch (code) {
        case ENOENT: return ErrorKind::NotFound;
        case EAGAIN: return ErrorKind::WouldBlock;
        case EINTR: return ErrorKind::Interrupted;
        default: return ErrorKind::Other;
    }
}

}  // namespace

Error Error::os(int code) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return Error(kind_of(code), text, code);
}

Error Error::last_os() { return os(errno); }

std::string Error::to_string() const {
    if (os_code_) return message_ + " (os error " + std::to_string(*os_code_) + ")";
    return message_;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace tavrel
