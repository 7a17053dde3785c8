// Linux: the target of /proc/self/exe.
#include "platform/executable_path.hpp"

#include <string>

#include <unistd.h>

namespace tavrel::platform {

std::optional<std::string> executable_path() {
    // readlink does not say whether it truncated: grow until the path fits
    // with room to spare.
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        if (buffer.size() >= 65536) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace tavrel::platform
