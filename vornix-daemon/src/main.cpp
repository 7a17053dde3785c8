// Entry point of vornix-daemon: the command line, and the daemon's start-up.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base.hpp"
#include "hooks.hpp"
#include "paths.hpp"
#include "platform/allocator.hpp"
#include "server.hpp"
#include "text.hpp"
#include "version.hpp"

namespace vornix_daemon {

using server::say;

namespace {

constexpr const char* usage = "usage: vornix-daemon serve --channel <channel> [--dir <dir>] | vornix-daemon hook";

}  // namespace

int main(const std::vector<std::string>& words) {
    if (words.empty()) {
        say(usage);
        return 2;
    }
    if (words[0] == "hook") {
        hooks::post_from_stdin();
        return 0;
    }
    if (words[0] == "--version") {
        std::printf("vornix-daemon %s protocol %u build %s\n", version, protocol_version, build_id);
        std::fflush(stdout);
        return 0;
    }
    const bool serve_words = words[0] == "serve" && words.size() >= 3 && words[1] == "--channel" &&
                             (words.size() == 3 || (words.size() == 5 && words[3] == "--dir"));
    // A word that is not text cannot name a channel or a directory here.
    bool text = true;
    for (const auto& word : words) text = text && tavrel::text::is_utf8(word);
    if (!serve_words || !text) {
        say(usage);
        return 2;
    }

    auto paths = words.size() == 3 ? tavrel::paths::Paths::create(words[2])
                                   : tavrel::paths::Paths::in_dir(words[4], words[2]);
    if (!paths) {
        say("vornix-daemon: " + paths.error().to_string());
        return 1;
    }
    if (auto served = server::serve_channel(std::move(*paths)); !served) {
        say("vornix-daemon: " + served.error().to_string());
        return 1;
    }
    return 0;
}

}  // namespace vornix_daemon

int main(int argc, char** argv) {
    // Before anything else: a closed standard descriptor is opened on
    // /dev/null, so no socket or file opened later can land on 0, 1 or 2.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Lower descriptors are open, so this one is the lowest free number.
        // Not close-on-exec: it stands in for a standard descriptor.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened != fd) ::_exit(1);
    }
    // A peer that has gone fails a write with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    tavrel::platform::return_freed_memory_promptly();

    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    return vornix_daemon::main(words);
}
