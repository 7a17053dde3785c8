// A client of the daemon's socket for end-to-end tests: says hello, sends
// numbered requests and input, and reads the daemon's frames with deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base.hpp"
#include "protocol.hpp"
#include "daemon_process.hpp"

namespace test_support {

using Json = tavrel::protocol::Json;
using tavrel::Bytes;
using tavrel::protocol::TerminalId;

// One frame from the daemon.
struct Received {
    std::uint8_t kind = 0;  // 0 message, 1 output, 3 snapshot (2 never comes from the daemon)
    Json message;           // kind 0: the parsed JSON text (discarded when it is not JSON)
    TerminalId id;          // kinds 1 to 3
    Bytes payload;          // the payload as sent (for kind 0 the JSON text)

    // The message's "type", empty for other kinds.
    std::string type() const;
    // Whether this is the response to request req.
    bool is_response(std::uint64_t req) const;
    std::string text() const { return std::string(payload.begin(), payload.end()); }
};

// A fixed terminal id for tests: n in the last byte.
TerminalId test_id(std::uint8_t n);

// Request pieces in their JSON form.
Json size_json(std::uint16_t cols, std::uint16_t rows, std::uint16_t cell_width = 8, std::uint16_t cell_height = 16);
// A colour set on a black (dark) or white (light) background.
Json colors_json(bool dark = true);
// A spawn request of session id in dir: the user's login shell when there is
// no command, 80 by 24 cells unless size says otherwise.
Json spawn_request(const TerminalId& id, const std::string& dir,
                   std::optional<std::vector<std::string>> command = std::nullopt, Json size = size_json(80, 24));

// One screen state as an attach or a resync delivered it.
struct Snapshot {
    Json message;                          // the "snapshot" message
    Bytes data;                            // its kind-3 payloads, joined
    std::vector<std::size_t> pieces;       // the size of each kind-3 frame
    bool output_in_between = false;        // output of the session came before the data was complete
};

class Client {
public:
    // Connects to the socket, retrying for up to `retry_for` while nothing
    // listens there yet; none when it cannot connect.
    static std::unique_ptr<Client> connect(const std::string& path,
                                           std::chrono::milliseconds retry_for = std::chrono::milliseconds(0));
    explicit Client(tavrel::Fd socket) : socket_(std::move(socket)) {}

    int fd() const { return socket_.get(); }

    // Sends a request as a message frame. Unless body already has a "req",
    // it gets the next number (1, 2, ...). Returns the request's number.
    std::uint64_t send(Json body);
    // Sends a request and waits for its response; the other frames that come
    // first are kept for next(). Null when no response came in time.
    Json request(Json body, std::chrono::milliseconds deadline = default_deadline);
    // Says hello with the given protocol number and returns the response.
    Json hello(std::uint32_t protocol = 1, std::chrono::milliseconds deadline = default_deadline);

    // Raw sending: a message frame with any payload, a frame of any kind,
    // input for a session, or plain bytes.
    void send_message_text(std::string_view text);
    void send_frame(std::uint8_t kind, std::optional<TerminalId> id, std::span<const std::uint8_t> payload);
    void send_input(const TerminalId& id, std::string_view bytes);
    void send_bytes(std::span<const std::uint8_t> bytes);

    // The next frame: kept frames first, then the socket. None at the
    // deadline or the end of the stream (see closed()).
    std::optional<Received> next(std::chrono::milliseconds deadline = default_deadline);
    // Waits for the first frame that matches, kept frames included; the
    // others that come before it are kept, in order.
    std::optional<Received> wait_for(const std::function<bool(const Received&)>& match,
                                     std::chrono::milliseconds deadline = default_deadline);
    // Waits for the response to request req (the whole message), keeping the rest.
    std::optional<Json> response(std::uint64_t req, std::chrono::milliseconds deadline = default_deadline);
    // Takes output frames of session id, kept ones first, appending their
    // payloads to `into` until it holds needle; other frames are kept. False
    // at the deadline or the end of the stream.
    bool output_until(const TerminalId& id, std::string_view needle, std::string& into,
                      std::chrono::milliseconds deadline = default_deadline);
    // Waits for the next "snapshot" message of session id and reads its data
    // frames; other frames are kept. None at the deadline.
    std::optional<Snapshot> snapshot(const TerminalId& id, std::chrono::milliseconds deadline = default_deadline);
    // Reads until the daemon ends the stream and returns what came before;
    // none when the stream is still open at the deadline.
    std::optional<std::vector<Received>> until_closed(std::chrono::milliseconds deadline = default_deadline);

    // Whether the daemon has ended the stream.
    bool closed() const { return closed_; }

    // Frames received while waiting for something else, oldest first.
    std::deque<Received> kept;

private:
    // One frame from the socket only.
    std::optional<Received> receive(std::chrono::steady_clock::time_point deadline);

    tavrel::Fd socket_;
    Bytes buffer_;
    bool closed_ = false;
    std::uint64_t next_req_ = 1;
};

}  // namespace test_support
