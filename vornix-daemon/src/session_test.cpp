#include "session.hpp"

#include <atomic>
#include <thread>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include "ghostty.hpp"

#include "daemon_process.hpp"
#include "in_process.hpp"
#include "server.hpp"
#include "shell_daemon.hpp"
#include "test_client.hpp"

// Engine failures on demand. This test program defines two of the engine's
// functions itself, so the wrapper's calls come here first: while its switch
// is on, a call fails as the engine's own does when it runs out of memory;
// otherwise it goes on to the engine.
namespace {

std::atomic<bool> engine_refuses_resizes{false};
std::atomic<bool> engine_refuses_redraws{false};
std::atomic<int> engine_formats{0};  // redraws call the formatter once or twice
constexpr int engine_out_of_memory = -1;

template <class Function>
Function* engine_function(const char* name) {
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int ghostty_terminal_resize(GhosttyTerminal terminal, std::uint16_t cols, std::uint16_t rows,
                                       std::uint32_t cell_width_px, std::uint32_t cell_height_px) {
    static auto* const engine = engine_function<decltype(ghostty_terminal_resize)>("ghostty_terminal_resize");
    if (engine_refuses_resizes.load()) return engine_out_of_memory;
    return engine(terminal, cols, rows, cell_width_px, cell_height_px);
}

extern "C" int ghostty_formatter_format_alloc(GhosttyFormatter formatter, const GhosttyAllocator* alloc,
                                              std::uint8_t** out, std::size_t* out_len) {
    static auto* const engine =
        engine_function<decltype(ghostty_formatter_format_alloc)>("ghostty_formatter_format_alloc");
    engine_formats.fetch_add(1);
    if (engine_refuses_redraws.load()) return engine_out_of_memory;
    return engine(formatter, alloc, out, out_len);
}

namespace vornix_daemon::session {
namespace {

using tavrel::Bytes;
using tavrel::protocol::Frame;
using tavrel::vt::GridSize;
using test_support::Json;
using test_support::test_id;

// The client's order decides; only "vt" and the engine's own format, byte
// for byte, are known.
TEST(Session, FormatIsTheFirstOfTheClientsThatIsKnownExactly) {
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
// and no frame at all for no data; joined, the pieces are the data, however
// the redraw's own buffers divide it.
TEST(Session, SnapshotFramesSplitAtFullPieces) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> pieces;
    };
    const std::vector<Case> cases = {
        {0, {}}, {1, {1}}, {65'535, {65'535}}, {65'536, {65'536}}, {65'537, {65'536, 1}}, {131'072, {65'536, 65'536}},
    };
    // The redraw's buffers: all in one, or cut where frames are not.
    const std::vector<std::vector<std::size_t>> buffer_sizes = {{}, {1, 65'535, 7}, {40'000, 40'000, 1}};
    for (const auto& c : cases) {
        for (const auto& sizes : buffer_sizes) {
            SCOPED_TRACE(::testing::PrintToString(c.size) + " in buffers " + ::testing::PrintToString(sizes));
            Bytes data(c.size);
            for (std::size_t n = 0; n < data.size(); ++n) data[n] = static_cast<std::uint8_t>(n * 7);
            tavrel::vt::Redraw redraw;
            std::size_t at = 0;
            for (std::size_t size : sizes) {
                if (at == data.size()) break;
                size = std::min(size, data.size() - at);
                redraw.pieces.push_back(std::make_shared<const Bytes>(data.begin() + at, data.begin() + at + size));
                at += size;
            }
            if (at < data.size()) redraw.pieces.push_back(std::make_shared<const Bytes>(data.begin() + at, data.end()));
            Bytes joined;
            std::vector<std::size_t> pieces;
            for (const auto& queued : snapshot_frames(test_id(3), redraw)) {
                const Bytes encoded = queued.joined();
                EXPECT_EQ(encoded.size(), queued.size());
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

// ---- sessions with a shell, in a daemon in this process ----

class LiveSession : public ::testing::Test {
protected:
    void SetUp() override {
        auto paths = tavrel::paths::Paths::in_dir(dir.path(), "t");
        ASSERT_TRUE(paths);
        auto created = server::Daemon::create(std::move(*paths));
        ASSERT_TRUE(created) << created.error().to_string();
        daemon = std::move(*created);
    }

    // A session running cat, spawned and put into the table as a spawn request does.
    std::shared_ptr<Session> spawn(std::uint8_t n) {
        tavrel::protocol::Spawn request;
        request.id = test_id(n);
        request.dir = dir.path();
        request.command = std::vector<std::string>{"cat"};
        request.size = {80, 24, 8, 16};
        auto spawned = Session::spawn(request, daemon, owner);
        EXPECT_TRUE(spawned) << spawned.error().to_string();
        if (!spawned) return nullptr;
        daemon->insert(*spawned);
        return *spawned;
    }

    // The size the session's terminal has, its pixels counted back to cells.
    static GridSize terminal_size(Session& session) {
        winsize window{};
        std::lock_guard lock(session.pty_mutex);
        EXPECT_EQ(::ioctl(session.pty->master(), TIOCGWINSZ, &window), 0);
        if (window.ws_col == 0 || window.ws_row == 0) return {};
        return {window.ws_col, window.ws_row, static_cast<std::uint16_t>(window.ws_xpixel / window.ws_col),
                static_cast<std::uint16_t>(window.ws_ypixel / window.ws_row)};
    }
    // The size the engine has, which the state and the attach response carry too.
    static GridSize engine_size(Session& session) {
        std::lock_guard lock(session.state->mutex);
        EXPECT_EQ(session.state->vt->size(), session.state->size);
        return session.state->size;
    }

    test_support::TempDir dir;
    std::shared_ptr<server::Daemon> daemon;
    std::shared_ptr<server::Client> owner = std::make_shared<server::Client>();
};

// Two resizes at once: whichever comes last wins for the engine and the
// terminal alike. Sizes that differ in the cell's pixels alone cost the
// engine least, which leaves the widest gap for the two to cross.
TEST_F(LiveSession, ConcurrentResizesLeaveEngineAndTerminalAgreeing) {
    auto session = spawn(1);
    ASSERT_TRUE(session);
    for (int round = 0; round < 1000; ++round) {
        SCOPED_TRACE(round);
        const auto width = static_cast<std::uint16_t>(1 + round % 20);
        const GridSize sizes[] = {{100, 30, width, 16}, {100, 30, static_cast<std::uint16_t>(width + 20), 16}};
        std::atomic<int> waiting{2};
        auto resize = [&](GridSize size) {
            // Both start together, so their steps interleave.
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            EXPECT_TRUE(session->resize(size));
        };
        std::thread first(resize, sizes[0]);
        std::thread second(resize, sizes[1]);
        first.join();
        second.join();
        ASSERT_EQ(terminal_size(*session), engine_size(*session));
    }
}

// A resize the engine refuses is answered with its error and changes
// nothing: not the engine, the size an attach reports, nor the terminal.
TEST_F(LiveSession, ResizeTheEngineRefusesChangesNothing) {
    auto session = spawn(1);
    ASSERT_TRUE(session);
    auto peer = test_support::connect_in_process(daemon);
    ASSERT_FALSE(peer->hello().is_null());
    const GridSize spawned{80, 24, 8, 16};

    engine_refuses_resizes = true;
    const Json refused = peer->request(
        {{"type", "resize"}, {"id", test_id(1).to_string()}, {"size", test_support::size_json(100, 30)}});
    engine_refuses_resizes = false;
    EXPECT_EQ(refused["error"], "libghostty can't resize the terminal to 100x30") << refused;
    EXPECT_EQ(engine_size(*session), spawned);
    EXPECT_EQ(terminal_size(*session), spawned);
    const Json attached =
        peer->request({{"type", "attach"}, {"id", test_id(1).to_string()}, {"formats", {"vt"}}});
    EXPECT_EQ(attached["ok"]["size"], test_support::size_json(80, 24)) << attached;

    // The engine well again, the same size is applied to both.
    ASSERT_TRUE(session->resize({100, 30, 8, 16}));
    EXPECT_EQ(terminal_size(*session), engine_size(*session));
    EXPECT_EQ(engine_size(*session), (GridSize{100, 30, 8, 16}));
}

// An attach whose screen the engine cannot redraw is an error response with
// nothing queued, and the client is not attached; once the engine can, the
// next attach gets its snapshot.
TEST_F(LiveSession, AttachWithoutARedrawIsRefused) {
    auto session = spawn(1);
    ASSERT_TRUE(session);
    auto peer = test_support::connect_in_process(daemon);
    ASSERT_FALSE(peer->hello().is_null());
    const Json attach = {{"type", "attach"}, {"id", test_id(1).to_string()}, {"formats", {"vt"}}};

    engine_refuses_redraws = true;
    const Json refused = peer->request(attach);
    engine_refuses_redraws = false;
    EXPECT_EQ(refused["error"], "libghostty can't redraw the screen") << refused;
    ASSERT_TRUE(peer->request({{"type", "list"}}).contains("ok"));
    EXPECT_TRUE(peer->kept.empty()) << peer->kept.front().text();
    {
        std::lock_guard lock(session->state->mutex);
        EXPECT_EQ(session->state->clients, std::vector{owner});
    }

    ASSERT_TRUE(peer->request(attach).contains("ok"));
    auto snapshot = peer->snapshot(test_id(1));
    ASSERT_TRUE(snapshot);
    EXPECT_GT(snapshot->data.size(), 0u);
}

// A resync whose screen the engine cannot redraw ends that client's
// connection, rather than leave it without the output it lost.
TEST_F(LiveSession, ResyncWithoutARedrawEndsTheConnection) {
    auto session = spawn(1);
    ASSERT_TRUE(session);
    auto peer = test_support::connect_in_process(daemon);
    ASSERT_FALSE(peer->hello().is_null());
    ASSERT_TRUE(peer->request({{"type", "attach"}, {"id", test_id(1).to_string()}, {"formats", {"vt"}}})
                    .contains("ok"));
    ASSERT_TRUE(peer->snapshot(test_id(1)));
    std::shared_ptr<server::Client> client;
    {
        std::lock_guard lock(session->state->mutex);
        ASSERT_EQ(session->state->clients.size(), 2u);
        client = session->state->clients.back();
    }

    // More output than the client may have queued: its session goes stale,
    // and the writer, with nothing else queued, resyncs it at once.
    engine_refuses_redraws = true;
    client->send_output(test_id(1), Bytes(server::output_limit + 1, 'x'));
    const auto frames = peer->until_closed();
    engine_refuses_redraws = false;
    ASSERT_TRUE(frames) << "the connection is still open";
    for (const auto& frame : *frames) EXPECT_NE(frame.type(), "snapshot");
    EXPECT_TRUE(test_support::eventually([&] {
        std::lock_guard lock(session->state->mutex);
        return session->state->clients == std::vector{owner};
    }));
}

// Clients that ask to attach and leave at once, while the session is busy
// (its state lock held, as a long redraw holds it), cost no redraw once it
// is free: their connections end, and nothing piles up behind them.
TEST_F(LiveSession, AttachOfAClientThatHasGoneCostsNoRedraw) {
    auto session = spawn(1);
    ASSERT_TRUE(session);
    const std::size_t threads = test_support::connection_threads();
    const Json attach = {{"type", "attach"}, {"id", test_id(1).to_string()}, {"formats", {"vt"}}};
    {
        std::lock_guard busy(session->state->mutex);
        for (int n = 0; n < 20; ++n) {
            auto leaving = test_support::connect_in_process(daemon);
            ASSERT_FALSE(leaving->hello().is_null());
            leaving->send(attach);
        }
        engine_formats = 0;
    }
    EXPECT_TRUE(test_support::eventually([&] { return test_support::connection_threads() == threads; }));
    EXPECT_EQ(engine_formats.load(), 0);

    // One that stays is served as ever.
    auto staying = test_support::connect_in_process(daemon);
    ASSERT_FALSE(staying->hello().is_null());
    ASSERT_TRUE(staying->request(attach).contains("ok"));
    EXPECT_TRUE(staying->snapshot(test_id(1)));
    EXPECT_GT(engine_formats.load(), 0);
}

}  // namespace
}  // namespace vornix_daemon::session
