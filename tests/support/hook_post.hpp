// Posting to the daemon's hook socket from tests, as the `hook` subcommand
// or a stranger would.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace test_support {

// Sets a socket's read time-out.
void set_receive_timeout(int fd, std::chrono::milliseconds timeout);
// Everything until end of stream, an error or a time-out.
std::string read_to_end(int fd);

// A raw post on the hook socket, sent whole; the daemon's answer to its end.
std::string post_raw(const std::string& hooks, const std::string& text);
// A post whose body is `body`, with its Content-Length.
std::string post_text(const std::string& body);

}  // namespace test_support
