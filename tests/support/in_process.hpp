// Serving a connection of a daemon that runs inside the test process.
#pragma once

#include <cstddef>
#include <memory>

#include "server.hpp"
#include "test_client.hpp"

namespace test_support {

// Serves one new connection on a "client" thread of daemon; the returned
// client is its peer.
std::unique_ptr<Client> connect_in_process(const std::shared_ptr<vornix_daemon::server::Daemon>& daemon);

// How many connections this process is serving: their "client" threads.
std::size_t connection_threads();

}  // namespace test_support
