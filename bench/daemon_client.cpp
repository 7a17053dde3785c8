/*
 * Runs the daemon as a child process and exchanges protocol frames with it over a socket.
 * DaemonProcess::start learns the socket path from the child's log, and Connection::open connects
 * to that path; hello is a separate step the caller takes next. Requests are numbered per
 * connection, and response reads frames until the matching number comes back. Incoming bytes pass
 * through one buffer that next and readable share, so reading the descriptor directly would break
 * the frame order.
 */
#include "daemon_client.hpp"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "baselines.hpp"
#include "terminal.hpp"
#include "transport.hpp"

namespace vornix_bench {

namespace {

tavrel::Error failure(const std::string& text) { return tavrel::Error(tavrel::ErrorKind::Other, text); }

// A file that cannot be opened yields an empty string, which start treats like a log with nothing
// in it yet.
std::string read_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

tavrel::Result<DaemonProcess> DaemonProcess::start(const std::string& executable, const std::string& dir) {
    const std::string log = dir + "/daemon.log";
    const tavrel::Fd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!log_fd) return tavrel::Error::last_os();
    // /bin/sh for every session: the same shell the contenders run, and no
    // start-up files of an interactive bash in the figures.
    const pid_t pid =
        launch({{executable, "serve", "--channel", "bench", "--dir", dir}, {"SHELL=/bin/sh"}, {}, -1, log_fd.get()});
    if (pid < 0) return tavrel::Error::last_os();
    // The start line names the socket, and comes once both sockets listen.
    const std::string prefix = "serving ";
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        const std::string text = read_text(log);
        const auto at = text.find(prefix);
        // Waiting for ", pid " as well keeps a half-written line from giving a cut-off path. In
        // "serving /x/s, pid 7", at is 0 and end is 12, so 4 characters from offset 8 are taken:
        // "/x/s".
        const auto end = text.find(", pid ", at);
        if (at != std::string::npos && end != std::string::npos) {
            return DaemonProcess(pid, text.substr(at + prefix.size(), end - at - prefix.size()), log);
        }
        int status = 0;
        // WNOHANG lets the loop go on while the child runs. Once waitpid returns pid the child is
        // already collected, so this path neither kills nor reaps it.
        if (::waitpid(pid, &status, WNOHANG) == pid) return failure("vornix-daemon exited at start: " + text);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    reap(pid, Clock::now());
    return failure("vornix-daemon printed no start line: " + read_text(log));
}

DaemonProcess::~DaemonProcess() {
    // A moved-from object holds -1, so only the last owner shuts the daemon down.
    if (pid_ <= 0) return;
    if (auto connection = Connection::open(socket_)) {
        if (connection->hello()) {
            if (auto req = connection->request({{"type", "shutdown"}})) (void)connection->response(*req);
        }
    }
    // This runs even if connecting, hello or the shutdown request failed, so the child gets three
    // seconds to go in either case.
    if (!reap(pid_, Clock::now() + std::chrono::seconds(3))) std::fprintf(stderr, "vornix-bench: the daemon was killed\n");
}

std::string DaemonProcess::log_tail() const {
    const std::string text = read_text(log_);
    // The cut is by bytes: a log of 1000 bytes is returned from offset 400, possibly in the middle
    // of a line.
    return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

tavrel::Result<Connection> Connection::open(const std::string& socket) {
    auto fd = tavrel::transport::connect(socket);
    if (!fd) return fd.error();
    // A daemon that stops answering fails the figure instead of hanging the bench.
    const timeval limit{30, 0};
    ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return Connection(std::move(*fd));
}

tavrel::Result<void> Connection::send(const tavrel::Bytes& frame) {
    std::size_t done = 0;
    while (done < frame.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would by
        // default end the bench. A short send continues from done, so that frames never run into
        // each other half sent.
        const ssize_t n = ::send(socket_.get(), frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tavrel::Error::last_os();
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

tavrel::Result<std::uint64_t> Connection::request(Json message) {
    // The number is used up even when sending fails, so it never stands for two requests on one
    // connection.
    const std::uint64_t req = next_req_++;
    message["req"] = req;
    const std::string text = tavrel::protocol::write_json(message);
    Frame frame{Frame::Message{tavrel::Bytes(text.begin(), text.end())}};
    if (auto sent = send(frame.encode()); !sent) return sent.error();
    return req;
}

// Input carries no request number and gets no response here; success means only that the socket
// took the bytes.
tavrel::Result<void> Connection::input(const TerminalId& id, std::span<const std::uint8_t> bytes) {
    return send(Frame{Frame::Input{id, tavrel::Bytes(bytes.begin(), bytes.end())}}.encode());
}

ssize_t Connection::read_buffered(void* out, std::size_t size) {
    // The buffer is refilled only when it is used up, so unread bytes are never overwritten.
    if (begin_ == end_) {
        ssize_t n;
        do {
            n = ::read(socket_.get(), buffer_.data(), buffer_.size());
        } while (n < 0 && errno == EINTR);
        // Zero is the peer's end of stream. A negative result includes the receive timeout set in
        // open, which is how a silent daemon ends a blocked read.
        if (n <= 0) return n;
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
    }
    // May return less than asked, as read does: with 10 bytes buffered and 16 wanted, it gives 10.
    const std::size_t take = std::min(size, end_ - begin_);
    std::memcpy(out, buffer_.data() + begin_, take);
    begin_ += take;
    return static_cast<ssize_t>(take);
}

bool Connection::readable(Clock::time_point deadline) {
    // poll sees only the socket, so bytes already moved to the buffer have to be checked first or
    // a waiting frame would be missed.
    if (begin_ != end_) return true;
    // A deadline in the past, or less than a millisecond away, becomes 0 and poll just looks
    // without waiting.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{socket_.get(), POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0))) > 0;
}

tavrel::Result<Frame> Connection::next() {
    return Frame::read_from([this](void* out, std::size_t size) { return read_buffered(out, size); });
}

tavrel::Result<Json> Connection::response(std::uint64_t req, const std::function<void(Frame&)>& others) {
    for (;;) {
        auto frame = next();
        if (!frame) return frame.error();
        if (const auto message = message_of(*frame)) {
            if (message->value("type", "") == "response" && message->value("req", std::uint64_t{0}) == req) {
                if (message->contains("error")) return failure((*message)["error"].get<std::string>());
                // A response without "ok" still counts as success and yields a null value.
                return message->value("ok", Json());
            }
        }
        // Without a callback the frame is dropped, including responses to other requests, so a
        // caller with several requests open needs others to see them.
        if (others) others(*frame);
    }
}

tavrel::Result<std::string> Connection::hello() {
    auto req = request({{"type", "hello"}, {"protocol", 1}, {"client", "vornix-bench"}, {"version", "1"}});
    if (!req) return req.error();
    auto ok = response(*req);
    if (!ok) return ok.error();
    return ok->value("engine", std::string());
}

std::optional<Json> message_of(const Frame& frame) {
    const auto* message = std::get_if<Frame::Message>(&frame.value);
    if (message == nullptr) return std::nullopt;
    auto json = tavrel::protocol::read_json(message->payload);
    // Unreadable JSON looks the same to the caller as a frame of another kind.
    if (!json) return std::nullopt;
    return std::move(*json);
}

TerminalId new_terminal_id() {
    // Seeded once per process and shared by all calls without a lock, so identifiers must be drawn
    // from one thread at a time.
    static std::mt19937_64 random{std::random_device{}()};
    TerminalId id;
    for (auto& byte : id.bytes) byte = static_cast<std::uint8_t>(random());
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return id;
}

Json spawn_request(const TerminalId& id, const std::string& dir, const std::vector<std::string>& command) {
    Json ansi = Json::array();
    // The low three bits of i switch red, green and blue: 3 gives (205, 205, 0). Bit 3 is not
    // used, so 8 to 15 repeat 0 to 7.
    for (int i = 0; i < 16; ++i) ansi.push_back({(i & 1) * 205, ((i >> 1) & 1) * 205, ((i >> 2) & 1) * 205});
    Json request = {{"type", "spawn"},
                    {"id", id.to_string()},
                    {"dir", dir},
                    {"env", Json::object()},
                    {"size", {{"cols", screen_cols}, {"rows", screen_rows}, {"cell_width", 8}, {"cell_height", 16}}},
                    {"colors",
                     {{"foreground", {220, 220, 220}},
                      {"background", {20, 20, 20}},
                      {"cursor", {220, 220, 220}},
                      {"selection", {60, 60, 90}},
                      {"ansi", ansi}}}};
    if (!command.empty()) request["command"] = command;
    return request;
}

}  // namespace vornix_bench
