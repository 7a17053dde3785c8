// A daemon for tests of sessions: real shells with a private home, clients
// that said hello, and screens rebuilt from what a client received.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "daemon_process.hpp"
#include "test_client.hpp"
#include "vt.hpp"

namespace test_support {

// Sessions run `shell` (a login shell, or the one that runs a command) with
// HOME in a fresh directory, so no profile of the machine's user changes
// what they print. The daemon is `program`: the shipped one unless a test
// build is named.
class ShellDaemon {
public:
    explicit ShellDaemon(std::string shell = "/bin/sh", std::map<std::string, std::string> env = {},
                         std::string program = VORNIX_DAEMON_PATH);

    Daemon& daemon() { return *daemon_; }
    bool started() const { return daemon_->started(); }
    // The shells' home and working directory.
    const std::string& home() const { return home_.path(); }
    // A new connection that said hello with protocol 1; none when that failed.
    std::unique_ptr<Client> client();

private:
    TempDir home_{"vornix-home"};
    std::unique_ptr<Daemon> daemon_;
};

// The plain text that bytes draw on a fresh engine terminal of this size.
std::string screen_text(tavrel::vt::GridSize size, std::span<const std::uint8_t> bytes);
std::string screen_text(tavrel::vt::GridSize size, std::string_view bytes);

}  // namespace test_support
