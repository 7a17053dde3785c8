// The daemon with one limit made small for the end-to-end tests, built for
// the tests only, never shipped: short_idle_daemon exits when idle after two
// seconds in place of 300, small_queue_daemon cuts a client off once 16 MiB
// wait for it in place of 1 GiB. Everything else is the real daemon: the
// same start-up, sockets, threads and poller, started with the same words
// `serve --channel C --dir D`.
#include <csignal>
#include <string>

#include "paths.hpp"
#include "server.hpp"

int main(int argc, char** argv) {
    namespace server = vornix_daemon::server;
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 6 || std::string(argv[1]) != "serve" || std::string(argv[2]) != "--channel" ||
        std::string(argv[4]) != "--dir") {
        server::say(std::string("usage: ") + argv[0] + " serve --channel <channel> --dir <dir>");
        return 2;
    }
    auto paths = tavrel::paths::Paths::in_dir(argv[5], argv[3]);
    if (!paths) {
        server::say("vornix-daemon: " + paths.error().to_string());
        return 1;
    }
    server::PollTiming timing = server::daemon_timing;
    std::uint64_t queue_limit = server::queue_limit;
#ifdef TEST_IDLE_SECONDS
    timing.idle_limit = std::chrono::seconds(TEST_IDLE_SECONDS);
#endif
#ifdef TEST_QUEUE_LIMIT
    queue_limit = TEST_QUEUE_LIMIT;
#endif
    if (auto served = server::serve_channel(std::move(*paths), timing, queue_limit); !served) {
        server::say("vornix-daemon: " + served.error().to_string());
        return 1;
    }
    return 0;
}
