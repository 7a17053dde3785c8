/*
 * Sends a hand-written HTTP request to the daemon's hook socket and collects the answer. post_text
 * frames a body; post_raw connects, writes, half-closes, then reads until the stream ends, fails
 * or stays silent past the deadline.
 */
#include "hook_post.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "daemon_process.hpp"
#include "transport.hpp"

namespace test_support {

// A timeout of 0 switches the limit off, and reads then block without end.
void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // The remainder below a second becomes microseconds: 1500 ms gives tv_sec 1 and tv_usec
    // 500000.
    value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

std::string read_to_end(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(count));
    return text;
}

std::string post_raw(const std::string& hooks, const std::string& text) {
    auto connected = tavrel::transport::connect(hooks);
    if (!connected) return "not connected";
    set_receive_timeout(connected->get(), default_deadline);
    (void)tavrel::transport::write_all(connected->get(), text);  // the daemon may answer and close early
    ::shutdown(connected->get(), SHUT_WR);  // a short post fails at once instead of after the pause
    return read_to_end(connected->get());
}

std::string post_text(const std::string& body) {
    return "POST /hook HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace test_support
