// Frames: the units on the client socket, each a length, a kind, a terminal
// id for the kinds that belong to a session, and a payload.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <variant>

#include <unistd.h>

#include "base.hpp"
#include "terminal_id.hpp"

namespace tavrel::protocol {

// The largest frame length (kind byte, terminal id and payload) that is read:
// 1 MiB of payload after a kind and an id. The reader refuses a longer frame
// before it allocates anything, so a client cannot make the daemon hold more.
inline constexpr std::uint32_t max_frame_length = 1'048'593;

// A blocking POSIX descriptor as a stream for Frame::read.
struct FdStream {
    int fd;
    ssize_t read(void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
};

// An in-memory stream for Frame::read, so tests and fuzz targets read frames
// without a descriptor.
struct MemoryStream {
    std::span<const std::uint8_t> data;
    std::size_t position = 0;
    ssize_t read(void* buffer, std::size_t size);
};

// Reads exactly size bytes from a function with read(2)'s contract; the
// stream ending first is an unexpected end of file.
Result<void> read_exact(const std::function<ssize_t(void*, std::size_t)>& read, std::uint8_t* buffer,
                        std::size_t size);

// One unit on the client socket.
struct Frame {
    struct Message { Bytes payload; bool operator==(const Message&) const = default; };        // kind 0
    struct Output { TerminalId id; Bytes payload; bool operator==(const Output&) const = default; };    // kind 1
    struct Input { TerminalId id; Bytes payload; bool operator==(const Input&) const = default; };      // kind 2
    struct Snapshot { TerminalId id; Bytes payload; bool operator==(const Snapshot&) const = default; };  // kind 3

    std::variant<Message, Output, Input, Snapshot> value;

    bool operator==(const Frame&) const = default;

    // The wire form: 4-byte big-endian length, kind, terminal id, payload, in
    // one allocation of its exact size. No read limit applies, as what the
    // daemon sends (a hook message, say) may be larger than what it reads. A
    // frame whose length would not fit the 32-bit field (never built) encodes
    // to nothing rather than to a stream out of step.
    Bytes encode() const;

    // Reads one frame of a known kind. A frame of an unknown kind is skipped
    // whole, which keeps the stream in step with a peer that knows more kinds.
    // Stream: anything with ssize_t read(void*, size_t) following read(2).
    template <class Stream>
    static Result<Frame> read(Stream& stream) {
        return read_from([&stream](void* buffer, std::size_t size) { return stream.read(buffer, size); });
    }

    static Result<Frame> read_from(const std::function<ssize_t(void*, std::size_t)>& read);
};

// Encode one frame straight from a payload the caller holds, without copying
// it into a Frame first: live output (kind 1) and every daemon message (kind 0)
// take this path.
Bytes encode_output(const TerminalId& id, std::span<const std::uint8_t> payload);
Bytes encode_message(std::span<const std::uint8_t> payload);

// One frame in its wire form: `head`, then the bytes of `body` in order. A
// frame encoded whole has everything in its head; a snapshot frame has only
// its header there and leaves its payload in the buffers it shares.
struct EncodedFrame {
    Bytes head;
    std::vector<SharedSlice> body;

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // The whole wire form in one buffer.
    Bytes joined() const;
};

// A kind-3 frame of session id whose payload is the slices, not copied.
EncodedFrame encode_snapshot(const TerminalId& id, std::vector<SharedSlice> payload);

}  // namespace tavrel::protocol
