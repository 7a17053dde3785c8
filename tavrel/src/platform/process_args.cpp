// Linux: /proc/<pid>/cmdline, the arguments each ended by a NUL byte.
#include "platform/process_args.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base.hpp"
#include "text.hpp"

namespace tavrel::platform {

namespace {

std::optional<std::string> read_all(int fd) {
    std::string data;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return data;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;  // ESRCH: the process went away while we read
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<std::vector<std::string>> process_args(std::int32_t pid) {
    if (pid < 1) return std::nullopt;
    // The directory stands for this very process: the owner check and the read
    // below cannot reach another process that reused the id in between.
    const std::string dir = "/proc/" + std::to_string(pid);
    Fd process(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!process) return std::nullopt;
    // cmdline is readable by everyone; another user's arguments are not ours
    // to report.
    struct stat status {};
    if (::fstat(process.get(), &status) != 0 || status.st_uid != ::getuid()) return std::nullopt;
    Fd cmdline(::openat(process.get(), "cmdline", O_RDONLY | O_CLOEXEC));
    if (!cmdline) return std::nullopt;
    auto data = read_all(cmdline.get());
    // A zombie's cmdline is empty: the process has ended.
    if (!data || data->empty()) return std::nullopt;

    // Each argument ends with a NUL; a process that rewrote its arguments may
    // leave the last one unterminated, and then it counts all the same.
    if (data->back() == '\0') data->pop_back();
    std::vector<std::string> args;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = data->find('\0', start);
        args.push_back(text::from_utf8_lossy(std::string_view(*data).substr(start, end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

}  // namespace tavrel::platform
