// The daemon with a two-second idle limit in place of 300 seconds, for the
// end-to-end tests of idle exit; built for the tests only, never shipped.
// Everything else is the real daemon: the same start-up, sockets, threads
// and poller, started with the same words `serve --channel C --dir D`.
#include <csignal>
#include <string>

#include "paths.hpp"
#include "server.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 6 || std::string(argv[1]) != "serve" || std::string(argv[2]) != "--channel" ||
        std::string(argv[4]) != "--dir") {
        vornix_daemon::server::say("usage: short_idle_daemon serve --channel <channel> --dir <dir>");
        return 2;
    }
    auto paths = tavrel::paths::Paths::in_dir(argv[5], argv[3]);
    if (!paths) {
        vornix_daemon::server::say("vornix-daemon: " + paths.error().to_string());
        return 1;
    }
    vornix_daemon::server::PollTiming timing = vornix_daemon::server::daemon_timing;
    timing.idle_limit = std::chrono::seconds(2);
    if (auto served = vornix_daemon::server::serve_channel(std::move(*paths), timing); !served) {
        vornix_daemon::server::say("vornix-daemon: " + served.error().to_string());
        return 1;
    }
    return 0;
}
