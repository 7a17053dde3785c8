#include "paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "text.hpp"

namespace tavrel::paths {

namespace {

// Below the home directory, where the terminal application looks for its
// daemon on every system, this one included.
constexpr const char* default_state_dir = "Library/Application Support/kelvardin/daemon";
// Longest hook socket path kept in the state directory; beyond it the sockets
// move to the short fallback so that they stay well inside sun_path.
constexpr std::size_t max_hooks_path = 100;

std::string join(const std::string& first, const std::string& second) {
    if (first.empty() || first.back() == '/') return first + second;
    return first + "/" + second;
}

bool valid_channel(const std::string& channel) {
    if (channel.empty()) return false;
    for (unsigned char c : channel) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string fallback_socket_dir() { return "/tmp/vornix-" + std::to_string(::getuid()); }

// The user database's home directory for the real user id; none when the
// entry is missing, has no home, or does not fit in 1 MiB.
std::optional<std::string> database_home() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 4096;
    constexpr std::size_t max_size = 1 << 20;
    while (true) {
        std::vector<char> buffer(size);
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && size < max_size) {
            size *= 2;
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
            return std::nullopt;
        return std::string(found->pw_dir);
    }
}

std::optional<std::string> home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::string(home);
    return database_home();
}

// The path without trailing solidi ("/" stays "/"). lstat of "link/" would
// follow the link, so the trust checks look at the name itself.
std::string without_trailing_slashes(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    return path.substr(0, end);
}

// The directory part of a file path built by join: everything before the file
// name, without trailing solidi.
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return without_trailing_slashes(path.substr(0, slash + 1));
}

// mkdir -p: creates the missing parents first, each with mode 0777 narrowed
// by the umask. A directory (or a link to one) already there is success.
Result<void> create_dir_all(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int error = errno;
    if (error == ENOENT) {
        const std::string trimmed = without_trailing_slashes(path);
        const std::string parent = directory_of(trimmed);
        if (!parent.empty() && parent != trimmed) {
            if (auto made = create_dir_all(parent); !made) return made;
            if (::mkdir(path.c_str(), 0777) == 0) return {};
            error = errno;
        }
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
    return Error::os(error);
}

}  // namespace

Result<Paths> Paths::create(const std::string& channel) {
    const auto home = home_dir();
    if (!home) return Error(ErrorKind::Other, "no home directory");
    return in_dir(join(*home, default_state_dir), channel);
}

Result<Paths> Paths::in_dir(const std::string& dir, const std::string& channel) {
    if (!valid_channel(channel)) return Error(ErrorKind::Other, text::quoted(channel) + " isn't a channel");
    const std::string socket_dir =
        join(dir, channel + "-hooks.sock").size() > max_hooks_path ? fallback_socket_dir() : dir;
    Paths paths;
    paths.dir = dir;
    paths.socket = join(socket_dir, channel + ".sock");
    paths.hooks = join(socket_dir, channel + "-hooks.sock");
    paths.lock = join(dir, channel + ".lock");
    return paths;
}

Result<void> Paths::create_dirs() const {
    if (auto made = private_dir(dir); !made) return made;
    // The state directory a second time when the sockets live there.
    return private_dir(directory_of(socket));
}

Result<void> private_dir(const std::string& path) {
    if (auto made = create_dir_all(path); !made) return made;
    const std::string name = without_trailing_slashes(path);
    struct stat status {};
    if (::lstat(name.c_str(), &status) != 0) return Error::last_os();
    // A symbolic link is refused wherever it points: whoever may change the
    // link could point it elsewhere later.
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid())
        return Error(ErrorKind::Other, path + " belongs to someone else");
    if ((status.st_mode & 0777) == 0700) return {};
    if (::chmod(name.c_str(), 0700) != 0) return Error::last_os();
    return {};
}

Result<std::optional<Fd>> try_lock(const std::string& path) {
    Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!file) return Error::last_os();
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<Fd>(std::move(file));
    if (errno == EWOULDBLOCK) return std::optional<Fd>();
    return Error::last_os();
}

}  // namespace tavrel::paths
