/*
 * Speaks the daemon's framed socket protocol from a test, with deadlines on the waits. A frame is
 * a four-byte big-endian length, a kind byte, a 16-byte terminal id for kinds other than 0, and
 * the payload; kind 0 carries JSON. Sending writes straight to the socket, while receive collects
 * bytes in buffer_ and cuts off one frame at a time. The waiting methods look in kept before the
 * socket and store frames they pass over there, so later calls find them in arrival order.
 */
#include "test_client.hpp"

#include <cerrno>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport.hpp"

namespace test_support {

std::string Received::type() const {
    // The order of the checks matters: the const lookup needs an existing key, and get would throw
    // on a value that is not a string. Text that failed to parse is not an object, so its type is
    // empty.
    if (kind != 0 || !message.is_object() || !message.contains("type") || !message["type"].is_string()) return {};
    return message["type"].get<std::string>();
}

bool Received::is_response(std::uint64_t req) const {
    // The JSON parser stores non-negative integers as unsigned, so a negative or fractional req
    // never matches.
    return type() == "response" && message.contains("req") && message["req"].is_number_unsigned() &&
           message["req"].get<std::uint64_t>() == req;
}

TerminalId test_id(std::uint8_t n) {
    TerminalId id;
    // Ids differ only in the last byte: the same n gives the same id, and there are 256 distinct
    // ones.
    id.bytes = {0x6b, 0x31, 0x2d, 0x8e, 0x0d, 0x41, 0x4e, 0x7a, 0x9c, 0x55, 0x10, 0x20, 0x30, 0x40, 0x50, n};
    return id;
}

Json size_json(std::uint16_t cols, std::uint16_t rows, std::uint16_t cell_width, std::uint16_t cell_height) {
    return {{"cols", cols}, {"rows", rows}, {"cell_width", cell_width}, {"cell_height", cell_height}};
}

Json colors_json(bool dark) {
    const Json black = {0, 0, 0};
    const Json white = {255, 255, 255};
    Json ansi = Json::array();
    // Sixteen distinct colours, each part within a byte: n = 0 gives 0, 255, 128 and n = 15 gives
    // 240, 15, 128.
    for (int n = 0; n < 16; ++n) ansi.push_back({n * 16, 255 - n * 16, 128});
    return {{"foreground", dark ? white : black},
            {"background", dark ? black : white},
            {"cursor", dark ? white : black},
            {"selection", {128, 128, 128}},
            {"ansi", ansi}};
}

Json spawn_request(const TerminalId& id, const std::string& dir, std::optional<std::vector<std::string>> command,
                   Json size) {
    Json request = {{"type", "spawn"}, {"id", id.to_string()}, {"dir", dir}, {"env", Json::object()},
                    {"size", std::move(size)}, {"colors", colors_json()}};
    // Without a command the key is left out, not sent as null.
    if (command) request["command"] = *command;
    return request;
}

std::unique_ptr<Client> Client::connect(const std::string& path, std::chrono::milliseconds retry_for) {
    const auto deadline = std::chrono::steady_clock::now() + retry_for;
    for (;;) {
        auto socket = tavrel::transport::connect(path);
        if (socket) return std::make_unique<Client>(std::move(*socket));
        // Checked after an attempt, so a zero retry_for still tries once.
        if (std::chrono::steady_clock::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::uint64_t Client::send(Json body) {
    // A req set by the caller is sent as it is and does not advance the counter.
    if (!body.contains("req")) body["req"] = next_req_++;
    const Json& number = body["req"];
    // Tests may send a malformed req on purpose; a string or a negative number then returns 0
    // where get would throw or wrap.
    const std::uint64_t req = number.is_number_integer() && number >= 0 ? number.get<std::uint64_t>() : 0;
    send_message_text(body.dump());
    return req;
}

Json Client::request(Json body, std::chrono::milliseconds deadline) {
    auto answer = response(send(std::move(body)), deadline);
    // No answer, whether by deadline or closed connection, becomes a null Json.
    return answer ? *answer : Json();
}

Json Client::hello(std::uint32_t protocol, std::chrono::milliseconds deadline) {
    return request({{"type", "hello"}, {"protocol", protocol}, {"client", "test"}, {"version", "0"}}, deadline);
}

void Client::send_message_text(std::string_view text) {
    send_frame(0, std::nullopt,
               std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void Client::send_frame(std::uint8_t kind, std::optional<TerminalId> id, std::span<const std::uint8_t> payload) {
    // The length counts the kind, id and payload but not its own four bytes: five payload bytes
    // with an id give 1 + 16 + 5 = 22, sent as 0, 0, 0, 22.
    const std::uint32_t length = static_cast<std::uint32_t>(1 + (id ? 16 : 0) + payload.size());
    Bytes frame{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), kind};
    if (id) frame.insert(frame.end(), id->bytes.begin(), id->bytes.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    send_bytes(frame);
}

void Client::send_input(const TerminalId& id, std::string_view bytes) {
    send_frame(2, id, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Client::send_bytes(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the data, so the loop goes on from done. MSG_NOSIGNAL turns a
        // closed peer into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(socket_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the daemon has gone; the reading side will tell
        done += static_cast<std::size_t>(n);
    }
}

std::optional<Received> Client::receive(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Buffered frames come before the checks for closure and deadline, so complete frames that
        // arrived before a close are still delivered, even when the deadline has passed.
        if (buffer_.size() >= 5) {
            const std::size_t length = (std::size_t{buffer_[0]} << 24) | (std::size_t{buffer_[1]} << 16) |
                                       (std::size_t{buffer_[2]} << 8) | std::size_t{buffer_[3]};
            if (buffer_.size() >= 4 + length) {
                Received frame;
                frame.kind = buffer_[4];
                std::size_t payload_at = 5;
                // 17 is the kind byte plus an id. For a length of 22 the id fills bytes 5 to 20,
                // the payload bytes 21 to 25, and 26 bytes leave the buffer. A shorter frame keeps
                // all its bytes after the kind as payload.
                if (frame.kind != 0 && length >= 17) {
                    std::copy(buffer_.begin() + 5, buffer_.begin() + 21, frame.id.bytes.begin());
                    payload_at = 21;
                }
                frame.payload.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(payload_at),
                                     buffer_.begin() + static_cast<std::ptrdiff_t>(4 + length));
                buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(4 + length));
                // The false turns off exceptions: invalid JSON yields a discarded value, so a test
                // can still look at the raw payload.
                if (frame.kind == 0) frame.message = Json::parse(frame.payload, nullptr, false);
                return frame;
            }
        }
        if (closed_) return std::nullopt;
        // Rounds toward zero, so a deadline that has only just passed still gets one poll without
        // waiting, which picks up data already there.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return std::nullopt;
        pollfd entry{socket_.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            continue;
        }
        std::uint8_t chunk[65536];
        const ssize_t n = ::recv(socket_.get(), chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of stream and read errors both count as closed. The flag stays set and lets
            // until_closed tell a close from a timeout.
            closed_ = true;
            continue;
        }
        buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
}

std::optional<Received> Client::next(std::chrono::milliseconds deadline) {
    // Kept frames arrived before anything still in the buffer or socket, so they go first.
    if (!kept.empty()) {
        Received frame = std::move(kept.front());
        kept.pop_front();
        return frame;
    }
    return receive(std::chrono::steady_clock::now() + deadline);
}

std::optional<Received> Client::wait_for(const std::function<bool(const Received&)>& match,
                                         std::chrono::milliseconds deadline) {
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (match(*it)) {
            Received frame = std::move(*it);
            kept.erase(it);
            return frame;
        }
    }
    // One fixed end time covers the whole loop, so a stream of unrelated frames cannot prolong the
    // wait.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (auto frame = receive(end)) {
        if (match(*frame)) return frame;
        kept.push_back(std::move(*frame));
    }
    return std::nullopt;
}

std::optional<Json> Client::response(std::uint64_t req, std::chrono::milliseconds deadline) {
    auto frame = wait_for([req](const Received& frame) { return frame.is_response(req); }, deadline);
    if (!frame) return std::nullopt;
    return frame->message;
}

bool Client::output_until(const TerminalId& id, std::string_view needle, std::string& into,
                          std::chrono::milliseconds deadline) {
    auto is_output = [&id](const Received& frame) { return frame.kind == 1 && frame.id == id; };
    // into is appended to, never cleared, so a needle may span frames: "he" from an earlier call
    // and "llo" now match "hello". If it is already there nothing is read, and output after the
    // match stays for later calls.
    for (auto it = kept.begin(); it != kept.end() && into.find(needle) == std::string::npos;) {
        if (!is_output(*it)) {
            ++it;
            continue;
        }
        into += it->text();
        it = kept.erase(it);
    }
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (into.find(needle) == std::string::npos) {
        auto frame = receive(end);
        if (!frame) return false;
        if (is_output(*frame))
            into += frame->text();
        else
            kept.push_back(std::move(*frame));
    }
    return true;
}

std::optional<Snapshot> Client::snapshot(const TerminalId& id, std::chrono::milliseconds deadline) {
    const std::string name = id.to_string();
    // Kept frames first, then the socket, in order; whatever is not part of
    // the snapshot stays kept in that order.
    std::deque<Received> pending;
    // Set aside because the loop appends to kept; reading from kept itself would meet the same
    // passed-over frames again.
    pending.swap(kept);
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::optional<Snapshot> snapshot;
    std::uint64_t length = 0;
    // Two stages: find the announcing message, then collect its data. A len of 100000 may arrive
    // as pieces of 65536 and 34464; a len of 0 ends the loop with the message alone.
    while (!snapshot || snapshot->data.size() < length) {
        std::optional<Received> frame;
        if (!pending.empty()) {
            frame = std::move(pending.front());
            pending.pop_front();
        } else {
            frame = receive(end);
        }
        if (!frame) {
            kept.insert(kept.end(), std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
            // Frames already taken into the unfinished snapshot do not go back to kept.
            return std::nullopt;
        }
        if (!snapshot) {
            if (frame->type() == "snapshot" && frame->message["id"] == name) {
                snapshot.emplace();
                snapshot->message = frame->message;
                length = frame->message["len"].get<std::uint64_t>();
            } else {
                kept.push_back(std::move(*frame));
            }
            continue;
        }
        if (frame->kind == 3 && frame->id == id) {
            snapshot->pieces.push_back(frame->payload.size());
            snapshot->data.insert(snapshot->data.end(), frame->payload.begin(), frame->payload.end());
            continue;
        }
        // Only output of this terminal between the announcement and the last piece sets the flag.
        // The frame is still kept, so output_until can find it.
        if (frame->kind == 1 && frame->id == id) snapshot->output_in_between = true;
        kept.push_back(std::move(*frame));
    }
    // Frames not yet looked at are younger than those just passed over, so they go behind them.
    kept.insert(kept.end(), std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
    return snapshot;
}

std::optional<std::vector<Received>> Client::until_closed(std::chrono::milliseconds deadline) {
    std::vector<Received> frames(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    kept.clear();
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto frame = receive(end);
        if (frame) {
            frames.push_back(std::move(*frame));
            continue;
        }
        // receive returns nothing for both a close and a timeout; only a close makes the collected
        // list complete.
        if (closed_) return frames;
        // Still open: keep what came for the caller's next look.
        kept.insert(kept.end(), std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
        return std::nullopt;
    }
}

}  // namespace test_support
