#include "session.hpp"

#include <gtest/gtest.h>

#include "test_client.hpp"

namespace vornix_daemon::session {
namespace {

using tavrel::Bytes;
using tavrel::protocol::Frame;
using test_support::test_id;

// The client's order decides; only "vt" and the engine's own format, byte
// for byte, are known.
TEST(Session, ChooseFormat) {
    const std::string engine = engine_format();
    ASSERT_EQ(engine, "ghostty:" + tavrel::vt::engine());
    struct Case {
        std::vector<std::string> formats;
        std::optional<std::string> chosen;
    };
    const std::vector<Case> cases = {
        {{"sixel", "vt"}, "vt"},
        {{"vt", engine}, "vt"},
        {{engine, "vt"}, engine},
        {{}, std::nullopt},
        {{"ghostty:"}, std::nullopt},
        {{"GHOSTTY:" + tavrel::vt::engine()}, std::nullopt},
        {{"VT", " vt", "vt\n"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.formats));
        EXPECT_EQ(choose_format(c.formats), c.chosen);
    }
}

// Snapshot data goes out in pieces of 65,536 bytes with the remainder last
// and no frame at all for no data; joined, the pieces are the data.
TEST(Session, SnapshotFramesSplitAtFullPieces) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> pieces;
    };
    const std::vector<Case> cases = {
        {0, {}}, {1, {1}}, {65'535, {65'535}}, {65'536, {65'536}}, {65'537, {65'536, 1}}, {131'072, {65'536, 65'536}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes data(c.size);
        for (std::size_t n = 0; n < data.size(); ++n) data[n] = static_cast<std::uint8_t>(n * 7);
        Bytes joined;
        std::vector<std::size_t> pieces;
        for (const Bytes& encoded : snapshot_frames(test_id(3), data)) {
            tavrel::protocol::MemoryStream stream{encoded};
            auto frame = Frame::read(stream);
            ASSERT_TRUE(frame);
            const auto* snapshot = std::get_if<Frame::Snapshot>(&frame->value);
            ASSERT_NE(snapshot, nullptr);
            EXPECT_EQ(snapshot->id, test_id(3));
            EXPECT_EQ(stream.position, encoded.size());
            pieces.push_back(snapshot->payload.size());
            joined.insert(joined.end(), snapshot->payload.begin(), snapshot->payload.end());
        }
        EXPECT_EQ(pieces, c.pieces);
        EXPECT_TRUE(joined == data);
    }
}

}  // namespace
}  // namespace vornix_daemon::session
