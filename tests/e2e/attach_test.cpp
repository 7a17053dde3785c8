// Attach end to end: the response, the snapshot of the current screen in
// kind-3 frames, then exactly the output that followed it.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "shell_daemon.hpp"

namespace {

using namespace std::chrono_literals;
using namespace test_support;

constexpr tavrel::vt::GridSize size_80x24{80, 24, 8, 16};

Json attach(const TerminalId& id, std::vector<std::string> formats) {
    return {{"type", "attach"}, {"id", id.to_string()}, {"formats", std::move(formats)}};
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Screens are long: on a mismatch show where they part, not all of both.
::testing::AssertionResult same_screen(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    const std::size_t from = at < 80 ? 0 : at - 80;
    return ::testing::AssertionFailure() << "screens of " << actual.size() << " and " << expected.size()
                                         << " bytes differ at " << at << ":\n" << actual.substr(from, 160)
                                         << "\n---- expected ----\n" << expected.substr(from, 160);
}

// The numbers of the screen's lines that read "line <n>" (after the prompt
// on the first one), in screen order.
std::vector<int> numbered_lines(const std::string& screen) {
    std::vector<int> numbers;
    std::size_t begin = 0;
    while (begin < screen.size()) {
        std::size_t end = screen.find('\n', begin);
        if (end == std::string::npos) end = screen.size();
        const std::string line = screen.substr(begin, end - begin);
        const auto at = line.find("line ");
        if (at != std::string::npos && line.find_first_not_of("0123456789", at + 5) == std::string::npos &&
            line.size() > at + 5)
            numbers.push_back(std::stoi(line.substr(at + 5)));
        begin = end + 1;
    }
    return numbers;
}

// The pieces are 65,536 bytes each but the last, which is shorter and not empty.
void expect_pieces(const Snapshot& snapshot) {
    ASSERT_EQ(snapshot.message["len"], snapshot.data.size());
    const std::size_t expected = (snapshot.data.size() + 65'535) / 65'536;
    ASSERT_EQ(snapshot.pieces.size(), expected);
    for (std::size_t n = 0; n + 1 < snapshot.pieces.size(); ++n) EXPECT_EQ(snapshot.pieces[n], 65'536u) << n;
    if (!snapshot.pieces.empty()) {
        EXPECT_GT(snapshot.pieces.back(), 0u);
    }
    EXPECT_FALSE(snapshot.output_in_between);
}

// A screen with more than one piece of redraw: the response, the snapshot
// message with the engine's size and the data's length, the data, then live
// output. Rebuilt in a fresh engine the snapshot shows what the live stream
// of the spawning client shows.
TEST(Attach, ResponseThenSnapshotThenLiveOutput) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto spawner = shells.client();
    auto viewer = shells.client();
    ASSERT_TRUE(spawner && viewer);
    // No prompt after the end marker: cat takes over.
    const std::vector<std::string> command = {"sh", "-c",
                                              "seq -f 'line %g of the screen that is long enough' 1 3000; "
                                              "echo E$((1+1))D; exec cat"};
    const Json spawned = spawner->request(spawn_request(test_id(1), shells.home(), command));
    ASSERT_TRUE(spawned.contains("ok")) << spawned;
    std::string live;
    ASSERT_TRUE(spawner->output_until(test_id(1), "E2D\r\n", live));
    // The poller names cat within a second or so; the attach then reports it.
    const auto cat_named = viewer->wait_for([](const Received& frame) {
        return frame.type() == "foreground" && frame.message["foreground"].is_object() &&
               frame.message["foreground"].value("name", "") == "cat";
    });
    ASSERT_TRUE(cat_named);
    viewer->kept.clear();

    const auto req = viewer->send(attach(test_id(1), {"vt"}));
    auto response = viewer->next();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->message, (Json{{"type", "response"},
                                       {"req", req},
                                       {"ok",
                                        {{"pid", spawned["ok"]["pid"]},
                                         {"foreground", cat_named->message["foreground"]},
                                         {"size", size_json(80, 24)}}}}));
    auto snapshot = viewer->snapshot(test_id(1));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->message, (Json{{"type", "snapshot"},
                                       {"id", test_id(1).to_string()},
                                       {"format", "vt"},
                                       {"size", size_json(80, 24)},
                                       {"len", snapshot->data.size()}}));
    EXPECT_GT(snapshot->pieces.size(), 1u);
    expect_pieces(*snapshot);
    EXPECT_TRUE(same_screen(screen_text(size_80x24, snapshot->data), screen_text(size_80x24, live)));

    viewer->send_input(test_id(1), "live\n");
    std::string after;
    EXPECT_TRUE(viewer->output_until(test_id(1), "live\r\nlive\r\n", after)) << after;
}

// The first of the client's formats the daemon knows wins; the engine's
// format is answered with the redraw, labelled "vt", since this engine makes
// no binary snapshot. A list with no known format, or an unknown id, is
// refused, and nothing follows the refusal.
TEST(Attach, FirstKnownFormatWinsAndNoKnownFormatIsRefusedWithNothingAfter) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto client = shells.client();
    ASSERT_TRUE(client);
    const std::string engine = "ghostty:" + client->hello()["ok"]["engine"].get<std::string>();
    ASSERT_NE(engine, "ghostty:");
    ASSERT_TRUE(client->request(spawn_request(test_id(1), shells.home())).contains("ok"));
    ASSERT_TRUE(client->request({{"type", "detach"}, {"id", test_id(1).to_string()}}).contains("ok"));

    std::string upper = engine;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string unknown = "none of the snapshot formats is known";
    struct Case {
        std::vector<std::string> formats;
        std::string result;  // the format of the snapshot, or the error
    };
    const std::vector<Case> cases = {
        {{"sixel", "vt"}, "vt"},  {{"vt", engine}, "vt"}, {{engine, "vt"}, "vt"}, {{engine}, "vt"},
        {{}, unknown},            {{"ghostty:"}, unknown}, {{upper}, unknown},     {{"VT", "vt "}, unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Json(c.formats).dump());
        const Json response = client->request(attach(test_id(1), c.formats));
        if (c.result == unknown) {
            EXPECT_EQ(response["error"], unknown) << response;
        } else {
            ASSERT_TRUE(response.contains("ok")) << response;
            auto snapshot = client->snapshot(test_id(1));
            ASSERT_TRUE(snapshot);
            EXPECT_EQ(snapshot->message["format"], c.result);
            ASSERT_TRUE(client->request({{"type", "detach"}, {"id", test_id(1).to_string()}}).contains("ok"));
        }
        EXPECT_TRUE(client->request({{"type", "list"}}).contains("ok"));
        for (const auto& frame : client->kept) EXPECT_NE(frame.kind == 3 ? "data" : frame.type(), "snapshot");
        client->kept.clear();  // output of the session from before the detach
    }
    EXPECT_EQ(client->request(attach(test_id(2), {"vt"}))["error"], "no terminal " + test_id(2).to_string());
}

// What the daemon is for: a session outlives the client that spawned it. A
// new client finds it in the list, gets its screen and types into it.
TEST(Attach, SessionOutlivesTheClientThatSpawnedIt) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto spawner = shells.client();
    ASSERT_TRUE(spawner);
    const Json spawned = spawner->request(spawn_request(test_id(1), shells.home()));
    ASSERT_TRUE(spawned.contains("ok")) << spawned;
    std::string output;
    spawner->send_input(test_id(1), "echo K$((1+1))EPT\n");
    ASSERT_TRUE(spawner->output_until(test_id(1), "K2EPT", output));
    spawner.reset();

    auto later = shells.client();
    ASSERT_TRUE(later);
    // Output while nobody is attached goes to the engine alone.
    later->send_input(test_id(1), "echo W$((1+1))HILE\n");
    const Json list = later->request({{"type", "list"}});
    ASSERT_EQ(list["ok"]["sessions"].size(), 1u) << list;
    EXPECT_EQ(list["ok"]["sessions"][0]["pid"], spawned["ok"]["pid"]);
    ASSERT_TRUE(eventually([&] {
        if (!later->request(attach(test_id(1), {"vt"})).contains("ok")) return false;
        auto snapshot = later->snapshot(test_id(1));
        later->request({{"type", "detach"}, {"id", test_id(1).to_string()}});
        return snapshot && text_of(snapshot->data).find("W2HILE") != std::string::npos;
    }));
    ASSERT_TRUE(later->request(attach(test_id(1), {"vt"})).contains("ok"));
    later->send_input(test_id(1), "echo A$((1+1))GAIN\n");
    EXPECT_TRUE(later->output_until(test_id(1), "A2GAIN", output)) << output;
}

// The spawning client that detaches gets no more output; attaching again
// gives it a snapshot first, then output again.
TEST(Attach, DetachStopsOutputUntilTheNextAttach) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto client = shells.client();
    auto other = shells.client();
    ASSERT_TRUE(client && other);
    ASSERT_TRUE(client->request(spawn_request(test_id(1), shells.home())).contains("ok"));
    std::string output;
    client->send_input(test_id(1), "echo A$((1+1))A\n");
    ASSERT_TRUE(client->output_until(test_id(1), "A2A", output));
    ASSERT_TRUE(client->request({{"type", "detach"}, {"id", test_id(1).to_string()}}).contains("ok"));

    // Output while detached reaches an attached client only.
    ASSERT_TRUE(other->request(attach(test_id(1), {"vt"})).contains("ok"));
    other->send_input(test_id(1), "echo B$((1+1))B\n");
    std::string seen;
    ASSERT_TRUE(other->output_until(test_id(1), "B2B", seen));
    const auto list = client->send({{"type", "list"}});
    ASSERT_TRUE(client->response(list));
    std::string late;
    EXPECT_FALSE(client->output_until(test_id(1), "B2B", late, 300ms)) << late;

    const auto req = client->send(attach(test_id(1), {"vt"}));
    ASSERT_TRUE(client->response(req));
    auto snapshot = client->snapshot(test_id(1));
    ASSERT_TRUE(snapshot);
    EXPECT_NE(text_of(snapshot->data).find("B2B"), std::string::npos);
    client->send_input(test_id(1), "echo C$((1+1))C\n");
    EXPECT_TRUE(client->output_until(test_id(1), "C2C", late)) << late;
}

// The exactness of attach: while a shell floods numbered lines, a second
// client attaches. Its snapshot, followed by every byte of output it got
// after it, draws exactly the screen the daemon's engine holds at the end,
// with every line once: a chunk lost or sent twice would show.
TEST(Attach, SnapshotAndFollowingOutputRebuildTheScreenExactly) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto spawner = shells.client();
    auto viewer = shells.client();
    ASSERT_TRUE(spawner && viewer);
    // Taller than the flood, so that every line stays in the engine.
    const tavrel::vt::GridSize size{60, 20, 8, 16};
    ASSERT_TRUE(spawner->request(spawn_request(test_id(1), shells.home(), std::nullopt, size_json(60, 20))).contains("ok"));
    const std::string script = shells.home() + "/flood";
    std::ofstream(script) << "i=0\n"
                             "while [ $i -lt 4000 ]; do\n"
                             "  i=$((i+1)); echo \"line $i\"\n"
                             "  [ $((i % 100)) = 0 ] && sleep 0.01\n"
                             "done\n"
                             "echo F$((1+1))D\n"
                             "exec sleep 60\n";  // no prompt after the end
    spawner->send_input(test_id(1), "sh " + script + "\n");
    std::string early;
    ASSERT_TRUE(spawner->output_until(test_id(1), "line 1500\r\n", early)) << early;

    ASSERT_TRUE(viewer->request(attach(test_id(1), {"vt"})).contains("ok"));
    auto snapshot = viewer->snapshot(test_id(1));
    ASSERT_TRUE(snapshot);
    expect_pieces(*snapshot);
    std::string after;
    ASSERT_TRUE(viewer->output_until(test_id(1), "F2D", after)) << after.size();
    // The attach must have come in the middle of the flood.
    EXPECT_EQ(text_of(snapshot->data).find("line 4000"), std::string::npos);
    EXPECT_NE(after.find("line 4000"), std::string::npos);

    const std::string rebuilt = screen_text(size, text_of(snapshot->data) + after);
    auto fresh = shells.client();
    ASSERT_TRUE(fresh && fresh->request(attach(test_id(1), {"vt"})).contains("ok"));
    auto final_snapshot = fresh->snapshot(test_id(1));
    ASSERT_TRUE(final_snapshot);
    EXPECT_TRUE(same_screen(rebuilt, screen_text(size, final_snapshot->data)));

    std::vector<int> expected(4000);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_TRUE(numbered_lines(rebuilt) == expected) << "lines lost, repeated or out of order";
}

// A recorded full-screen program (htop) played inside a session: the
// snapshot a client gets afterwards rebuilds what the live stream drew.
TEST(Attach, SnapshotAfterARecordedFullScreenProgramRebuildsWhatTheLiveStreamDrew) {
    const std::string recording = std::string(FIXTURES_DIR) + "/htop";
    ASSERT_TRUE(std::filesystem::exists(recording)) << recording;
    const std::string content = read_file(recording);

    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto spawner = shells.client();
    ASSERT_TRUE(spawner);
    const tavrel::vt::GridSize size{110, 41, 8, 16};
    // No output processing: the recording reaches the engine as recorded.
    const std::vector<std::string> command = {"sh", "-c", "stty -opost -echo; cat \"$0\"; exec sleep 60", recording};
    ASSERT_TRUE(spawner->request(spawn_request(test_id(1), shells.home(), command, size_json(110, 41))).contains("ok"));
    std::string live;
    ASSERT_TRUE(spawner->output_until(test_id(1), content.substr(content.size() - 64), live));
    EXPECT_NE(live.find(content), std::string::npos);

    auto viewer = shells.client();
    ASSERT_TRUE(viewer && viewer->request(attach(test_id(1), {"vt"})).contains("ok"));
    auto snapshot = viewer->snapshot(test_id(1));
    ASSERT_TRUE(snapshot);
    const std::string drawn = screen_text(size, live);
    EXPECT_NE(drawn.find("htop"), std::string::npos) << drawn;
    EXPECT_TRUE(same_screen(screen_text(size, snapshot->data), drawn));
}

}  // namespace
