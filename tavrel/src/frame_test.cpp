// Frames on the client socket: the reader's limits and its resilience to
// short, interrupted and ending streams, and the encoder's exact wire form.
#include "frame.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "protocol_text.hpp"

namespace tavrel::protocol {
namespace {

using test_support::bytes;

Bytes header(std::uint32_t length, std::uint8_t kind) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), kind};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

const TerminalId sample_id = *TerminalId::parse("0123456789abcdef0123456789abcdef");
const Bytes sample_id_bytes(sample_id.bytes.begin(), sample_id.bytes.end());

// A kind-0 frame that follows the frame under test, to show the stream stayed in step.
const Bytes next_message = concat({header(5, 0), bytes("next")});

bool is_next_message(const Result<Frame>& frame) {
    return frame.ok() && *frame == Frame{Frame::Message{bytes("next")}};
}

// ---------------------------------------------------------------------------
// Frame::read

// A length of 0 or past the limit is refused before anything after it is
// read, so a hostile length costs no allocation; a frame of a session's kind
// too short for its terminal id is refused once its body is read, so the
// stream stays in step.
TEST(FrameRead, EachKindReadsWithinItsLengthsAndIsRefusedOutsideThem) {
    struct Case {
        const char* name;
        std::uint32_t length;
        std::uint8_t kind;
        const char* error;           // nullptr: the frame reads
        std::size_t payload = 0;     // expected payload size when it reads
    };
    const Case cases[] = {
        {"L=0", 0, 0, "a frame of 0 bytes"},
        {"message L=1", 1, 0, nullptr, 0},
        {"message L=16", 16, 0, nullptr, 15},
        {"output L=16", 16, 1, "no terminal id"},
        {"input L=16", 16, 2, "no terminal id"},
        {"snapshot L=16", 16, 3, "no terminal id"},
        {"output L=1", 1, 1, "no terminal id"},
        {"output L=17", 17, 1, nullptr, 0},
        {"input L=17", 17, 2, nullptr, 0},
        {"snapshot L=17", 17, 3, nullptr, 0},
        {"message L=1048593", 1'048'593, 0, nullptr, 1'048'592},
        {"input L=1048593", 1'048'593, 2, nullptr, 1'048'576},
        {"L=1048594", 1'048'594, 0, "a frame of 1048594 bytes"},
        {"L=2^32-1", 0xffff'ffff, 2, "a frame of 4294967295 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool refused_length = c.length == 0 || c.length > max_frame_length;
        Bytes body;
        if (!refused_length) {
            body.assign(c.length - 1, 0x5a);
            if (c.kind != 0 && body.size() >= 16) std::copy(sample_id_bytes.begin(), sample_id_bytes.end(), body.begin());
        }
        Bytes wire = concat({header(c.length, c.kind), body, next_message});
        if (refused_length) wire.erase(wire.begin() + 4);  // only the length stands on the wire
        MemoryStream stream{wire};

        auto frame = Frame::read(stream);
        if (c.error) {
            ASSERT_FALSE(frame.ok());
            EXPECT_EQ(frame.error().kind(), ErrorKind::InvalidData);
            EXPECT_EQ(frame.error().message(), c.error);
            if (refused_length) {
                // Nothing past the length is read: the reader stops right there.
                EXPECT_EQ(stream.position, 4u);
            } else {
                EXPECT_TRUE(is_next_message(Frame::read(stream)));
            }
            continue;
        }
        ASSERT_TRUE(frame.ok()) << frame.error().message();
        ASSERT_EQ(frame->value.index(), c.kind);
        std::visit(
            [&](const auto& value) {
                EXPECT_EQ(value.payload.size(), c.payload);
                if constexpr (!std::is_same_v<std::decay_t<decltype(value)>, Frame::Message>) {
                    EXPECT_EQ(value.id, sample_id);
                }
            },
            frame->value);
        EXPECT_TRUE(is_next_message(Frame::read(stream)));
    }
}

TEST(FrameRead, SkipsFramesOfUnknownKinds) {
    Bytes wire = concat({header(9, 7), bytes("ignored!")});
    for (int kind = 4; kind <= 255; kind += 50) wire = concat({wire, header(1, static_cast<std::uint8_t>(kind))});
    // An unknown frame far longer than the skipping buffer, and one of the largest length.
    wire = concat({wire, header(100'000, 4), Bytes(99'999, 1), header(1'048'593, 255), Bytes(1'048'592, 2),
                   next_message});
    MemoryStream stream{wire};
    EXPECT_TRUE(is_next_message(Frame::read(stream)));
    EXPECT_EQ(stream.position, wire.size());
}

TEST(FrameRead, EndOfStreamAnywhereIsUnexpectedEof) {
    const Bytes complete = concat({header(20, 1), sample_id_bytes, bytes("abc")});
    const std::pair<const char*, Bytes> cases[] = {
        {"empty stream", {}},
        {"inside the length", {0, 0}},
        {"after the length", {0, 0, 0, 5}},
        {"inside the payload", Bytes(complete.begin(), complete.end() - 1)},
        {"inside the terminal id", Bytes(complete.begin(), complete.begin() + 12)},
        {"inside a short frame of kind 1", concat({header(16, 1), Bytes(3, 0)})},
        {"inside a skipped frame", concat({header(9, 9), Bytes(3, 0)})},
        {"after a skipped frame", concat({header(2, 9), Bytes(1, 0)})},
    };
    for (const auto& [name, wire] : cases) {
        SCOPED_TRACE(name);
        MemoryStream stream{wire};
        auto frame = Frame::read(stream);
        ASSERT_FALSE(frame.ok());
        EXPECT_EQ(frame.error().kind(), ErrorKind::UnexpectedEof);
    }

    // A clean close between frames reads exactly like a close inside one.
    MemoryStream stream{complete};
    ASSERT_TRUE(Frame::read(stream).ok());
    auto after = Frame::read(stream);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().kind(), ErrorKind::UnexpectedEof);
}

// A stream that hands out one byte per call and fails on cue, to show that
// short reads are joined, interrupted reads retried and other failures passed on.
struct ScriptedStream {
    Bytes data;
    std::size_t position = 0;
    int fail_at_call = -1;
    int fail_errno = 0;
    int calls = 0;
    ssize_t read(void* buffer, std::size_t size) {
        if (calls++ == fail_at_call) {
            errno = fail_errno;
            return -1;
        }
        if (size == 0 || position == data.size()) return 0;
        std::memcpy(buffer, &data[position++], 1);
        return 1;
    }
};

TEST(FrameRead, JoinsShortReadsRetriesInterruptsAndPassesOnFailures) {
    const Bytes wire = concat({header(20, 2), sample_id_bytes, bytes("abc")});

    ScriptedStream interrupted{wire, 0, 6, EINTR};
    auto frame = Frame::read(interrupted);
    ASSERT_TRUE(frame.ok()) << frame.error().to_string();
    EXPECT_EQ(*frame, (Frame{Frame::Input{sample_id, bytes("abc")}}));

    ScriptedStream failing{wire, 0, 6, EIO};
    auto failed = Frame::read(failing);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().os_code(), EIO);
}

TEST(FrameRead, ReadsFramesFromADescriptorUntilItCloses) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd read_end(ends[0]);
    {
        Fd write_end(ends[1]);
        const Bytes wire = concat({Frame{Frame::Message{bytes("{}")}}.encode(), encode_output(sample_id, bytes("x"))});
        ASSERT_EQ(::write(write_end.get(), wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    }
    FdStream stream{read_end.get()};
    EXPECT_EQ(*Frame::read(stream), (Frame{Frame::Message{bytes("{}")}}));
    EXPECT_EQ(*Frame::read(stream), (Frame{Frame::Output{sample_id, bytes("x")}}));
    auto end = Frame::read(stream);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().kind(), ErrorKind::UnexpectedEof);
}

// ---------------------------------------------------------------------------
// Frame::encode

TEST(FrameEncode, OutputWithTwoBytesIsTwentyThreeBytes) {
    const Bytes expected = concat({{0x00, 0x00, 0x00, 0x13, 0x01}, sample_id_bytes, {'h', 'i'}});
    EXPECT_EQ((Frame{Frame::Output{sample_id, bytes("hi")}}.encode()), expected);
    EXPECT_EQ(encode_output(sample_id, bytes("hi")), expected);
    EXPECT_EQ(encode_output(sample_id, bytes("hi")).capacity(), 23u);
}

TEST(FrameEncode, EveryKindReadsBackEqual) {
    Bytes every_byte(256);
    for (int i = 0; i < 256; ++i) every_byte[i] = static_cast<std::uint8_t>(i);
    const Bytes large(1'048'576, 0xa5);
    const Frame frames[] = {
        {Frame::Message{}},
        {Frame::Message{bytes("{\"type\":\"list\",\"req\":1}")}},
        {Frame::Message{Bytes(1'048'592, '7')}},
        {Frame::Output{sample_id, {}}},
        {Frame::Output{sample_id, every_byte}},
        {Frame::Input{TerminalId{}, every_byte}},
        {Frame::Input{sample_id, large}},
        {Frame::Snapshot{sample_id, {}}},
        {Frame::Snapshot{sample_id, every_byte}},
    };
    Bytes wire;
    for (const Frame& frame : frames) wire = concat({wire, frame.encode()});
    MemoryStream stream{wire};
    for (const Frame& frame : frames) {
        auto back = Frame::read(stream);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_TRUE(*back == frame) << "kind " << frame.value.index();
    }
}

TEST(FrameEncode, WritesFramesBeyondTheReadLimit) {
    // A hook message may be far larger than what the daemon accepts.
    const Bytes encoded = Frame{Frame::Message{Bytes(2'000'000, ' ')}}.encode();
    ASSERT_EQ(encoded.size(), 2'000'005u);
    EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 5), header(2'000'001, 0));
}

}  // namespace
}  // namespace tavrel::protocol
