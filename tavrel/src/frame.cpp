#include "frame.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace tavrel::protocol {

namespace {

constexpr std::uint8_t kind_message = 0;
constexpr std::uint8_t kind_output = 1;
constexpr std::uint8_t kind_input = 2;
constexpr std::uint8_t kind_snapshot = 3;
constexpr std::size_t id_length = 16;

Error end_of_stream() { return Error(ErrorKind::UnexpectedEof, "unexpected end of file"); }

// The whole wire form in one allocation of its exact size. A frame whose
// length does not fit the 32-bit field cannot be sent without putting the
// stream out of step, so it encodes to nothing; no frame the daemon builds
// comes near that size.
// The length, kind and terminal id before a payload of payload_size bytes, in
// a buffer with room for `room` bytes more; false when the length does not fit.
bool encode_header(std::uint8_t kind, const TerminalId* id, std::size_t payload_size, std::size_t room, Bytes& out) {
    const std::uint64_t length = 1 + (id ? id_length : 0) + std::uint64_t{payload_size};
    if (length > std::numeric_limits<std::uint32_t>::max()) return false;
    out.reserve(4 + length - payload_size + room);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.push_back(kind);
    if (id) out.insert(out.end(), id->bytes.begin(), id->bytes.end());
    return true;
}

Bytes encode_frame(std::uint8_t kind, const TerminalId* id, std::span<const std::uint8_t> payload) {
    Bytes out;
    if (!encode_header(kind, id, payload.size(), payload.size(), out)) return {};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Reads and drops count bytes through a small buffer, so that a frame that is
// skipped or refused costs no allocation.
Result<void> discard(const std::function<ssize_t(void*, std::size_t)>& read, std::size_t count) {
    std::uint8_t buffer[16384];
    while (count > 0) {
        const std::size_t chunk = std::min(count, sizeof buffer);
        if (auto done = read_exact(read, buffer, chunk); !done) return done.error();
        count -= chunk;
    }
    return {};
}

Result<Bytes> read_payload(const std::function<ssize_t(void*, std::size_t)>& read, std::size_t size) {
    Bytes payload(size);
    if (auto done = read_exact(read, payload.data(), size); !done) return done.error();
    return payload;
}

}  // namespace

ssize_t MemoryStream::read(void* buffer, std::size_t size) {
    const std::size_t count = std::min(size, data.size() - position);
    if (count > 0) std::memcpy(buffer, data.data() + position, count);
    position += count;
    return static_cast<ssize_t>(count);
}

Result<void> read_exact(const std::function<ssize_t(void*, std::size_t)>& read, std::uint8_t* buffer,
                        std::size_t size) {
    while (size > 0) {
        const ssize_t count = read(buffer, size);
        if (count > 0) {
            buffer += count;
            size -= static_cast<std::size_t>(count);
        } else if (count == 0) {
            return end_of_stream();
        } else if (errno != EINTR) {
            return Error::last_os();
        }
    }
    return {};
}

Bytes Frame::encode() const {
    return std::visit(
        [](const auto& frame) {
            using T = std::decay_t<decltype(frame)>;
            if constexpr (std::is_same_v<T, Message>) {
                return encode_frame(kind_message, nullptr, frame.payload);
            } else {
                constexpr std::uint8_t kind = std::is_same_v<T, Output> ? kind_output
                                              : std::is_same_v<T, Input> ? kind_input
                                                                          : kind_snapshot;
                return encode_frame(kind, &frame.id, frame.payload);
            }
        },
        value);
}

Bytes encode_output(const TerminalId& id, std::span<const std::uint8_t> payload) {
    return encode_frame(kind_output, &id, payload);
}

Bytes encode_message(std::span<const std::uint8_t> payload) { return encode_frame(kind_message, nullptr, payload); }

std::size_t EncodedFrame::size() const {
    std::size_t total = head.size();
    for (const SharedSlice& slice : body) total += slice.size;
    return total;
}

Bytes EncodedFrame::joined() const {
    Bytes out;
    out.reserve(size());
    out.insert(out.end(), head.begin(), head.end());
    for (const SharedSlice& slice : body) out.insert(out.end(), slice.bytes().begin(), slice.bytes().end());
    return out;
}

EncodedFrame encode_snapshot(const TerminalId& id, std::vector<SharedSlice> payload) {
    std::size_t size = 0;
    for (const SharedSlice& slice : payload) size += slice.size;
    EncodedFrame frame;
    if (!encode_header(kind_snapshot, &id, size, 0, frame.head)) return {};
    frame.body = std::move(payload);
    return frame;
}

Result<Frame> Frame::read_from(const std::function<ssize_t(void*, std::size_t)>& read) {
    for (;;) {
        std::uint8_t header[4];
        if (auto done = read_exact(read, header, sizeof header); !done) return done.error();
        const std::uint32_t length = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                                     std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]};
        // Checked before anything is allocated or read, so a hostile length
        // costs nothing.
        if (length == 0 || length > max_frame_length) {
            return Error(ErrorKind::InvalidData, "a frame of " + std::to_string(length) + " bytes");
        }
        std::uint8_t kind = 0;
        if (auto done = read_exact(read, &kind, 1); !done) return done.error();
        const std::size_t rest = length - 1;

        if (kind == kind_message) {
            auto payload = read_payload(read, rest);
            if (!payload) return payload.error();
            return Frame{Message{std::move(*payload)}};
        }
        if (kind > kind_snapshot) {
            if (auto done = discard(read, rest); !done) return done.error();
            continue;
        }
        if (rest < id_length) {
            // Consumed whole, so the stream stays in step for the next call.
            if (auto done = discard(read, rest); !done) return done.error();
            return Error(ErrorKind::InvalidData, "no terminal id");
        }
        TerminalId id;
        if (auto done = read_exact(read, id.bytes.data(), id_length); !done) return done.error();
        auto payload = read_payload(read, rest - id_length);
        if (!payload) return payload.error();
        switch (kind) {
            case kind_output: return Frame{Output{id, std::move(*payload)}};
            case kind_input: return Frame{Input{id, std::move(*payload)}};
            default: return Frame{Snapshot{id, std::move(*payload)}};
        }
    }
}

}  // namespace tavrel::protocol
