#include "session.hpp"

#include <gtest/gtest.h>

#include "daemon_process.hpp"
#include "in_process.hpp"
#include "server.hpp"
#include "shell_daemon.hpp"
#include "test_client.hpp"

namespace vornix_daemon::session {
namespace {

using tavrel::Bytes;
using tavrel::protocol::Frame;
using test_support::Json;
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

// An attach that asks for the engine's format is sent the redraw, labelled
// "vt", since this engine makes no binary snapshot; the client's recorded
// format stays the one it asked for, so a later resync tries again.
TEST(Session, AttachRecordsTheFormatAskedFor) {
    test_support::TempDir dir;
    auto paths = tavrel::paths::Paths::in_dir(dir.path(), "t");
    ASSERT_TRUE(paths);
    auto daemon = server::Daemon::create(std::move(*paths));
    ASSERT_TRUE(daemon) << daemon.error().to_string();

    auto session = std::make_shared<Session>();
    session->id = test_id(1);
    session->pid = 42;
    auto vt = tavrel::vt::Vt::create({80, 24, 8, 16}, {});
    ASSERT_TRUE(vt);
    const std::string hello = "hello";
    vt->write(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
    session->state->vt.emplace(std::move(*vt));
    session->state->size = {80, 24, 8, 16};
    (*daemon)->insert(session);

    auto peer = test_support::connect_in_process(*daemon);
    ASSERT_TRUE(peer->hello().contains("ok"));
    const Json attached =
        peer->request({{"type", "attach"}, {"id", test_id(1).to_string()}, {"formats", {engine_format()}}});
    EXPECT_EQ(attached["ok"], (Json{{"pid", 42}, {"foreground", nullptr}, {"size", test_support::size_json(80, 24)}}));
    auto snapshot = peer->snapshot(test_id(1));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->message["format"], "vt");
    EXPECT_EQ(test_support::screen_text({80, 24, 8, 16}, std::string(snapshot->data.begin(), snapshot->data.end())),
              "hello");

    std::shared_ptr<server::Client> client;
    {
        std::lock_guard lock(session->state->mutex);
        ASSERT_EQ(session->state->clients.size(), 1u);
        client = session->state->clients.front();
    }
    EXPECT_EQ(client->format(), engine_format());
}

}  // namespace
}  // namespace vornix_daemon::session
