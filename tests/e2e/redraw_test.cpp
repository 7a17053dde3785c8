// A client that attaches while a full-screen program runs gets everything
// the session holds: after the program quits and the window is resized, its
// screen and scrollback are those of a client that saw every byte live, and
// those of the session itself.
#include <fstream>

#include <gtest/gtest.h>

#include "screen_state.hpp"
#include "shell_daemon.hpp"

namespace {

using namespace test_support;

// The colours spawn_request gives a session.
tavrel::colors::TerminalColors spawn_colors() {
    tavrel::colors::TerminalColors colors;
    colors.foreground = colors.cursor = {255, 255, 255};
    colors.background = {0, 0, 0};
    colors.selection = {128, 128, 128};
    for (int n = 0; n < 16; ++n) {
        colors.ansi[n] = {static_cast<std::uint8_t>(n * 16), static_cast<std::uint8_t>(255 - n * 16), 128};
    }
    return colors;
}

// A terminal of a client: fed what the client received, resized when the session was.
struct ClientScreen {
    explicit ClientScreen(tavrel::vt::GridSize size) : vt(std::move(tavrel::vt::Vt::create(size, spawn_colors()).value())) {}
    void feed(std::string_view bytes) { vt.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())); }
    tavrel::vt::Vt vt;
};

// A new client attached to the session, and its screen rebuilt from the snapshot.
struct Attached {
    std::unique_ptr<Client> client;
    ClientScreen screen;
};

std::optional<Attached> attach_new(ShellDaemon& shells, tavrel::vt::GridSize size) {
    auto client = shells.client();
    if (!client || !client->request({{"type", "attach"}, {"id", test_id(1).to_string()}, {"formats", {"vt"}}})
                        .contains("ok"))
        return std::nullopt;
    auto snapshot = client->snapshot(test_id(1));
    if (!snapshot) return std::nullopt;
    Attached attached{std::move(client), ClientScreen(size)};
    attached.screen.vt.write(snapshot->data);
    return attached;
}

TEST(Redraw, ClientAttachedDuringAFullScreenProgramEndsWithTheSessionsScreen) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto spawner = shells.client();
    ASSERT_TRUE(spawner);
    // Long lines that wrap four times at 40 columns, then a full-screen
    // program on the alternate screen that waits for a key; after it quits,
    // the shell waits again, for the resize, and then prints an end marker.
    // Markers are computed, so that no echo of the input can match them.
    const std::string script = shells.home() + "/program";
    std::ofstream(script) << "stty -echo\n"
                             "long=$(printf '%0150d' 0)\n"
                             "for n in $(seq 16); do printf 'line %s %s\\n' $n $long; done\n"
                             "printf '\\033[?1049h\\033[H\\033[2J\\033[7mfull screen\\033[0m\\033[5;3HR%sY' $((1+1))\n"
                             "read key\n"
                             "printf '\\033[?1049lQ%sT\\n' $((1+1))\n"
                             "read key\n"
                             "printf 'D%sNE\\n' $((1+1))\n"
                             "exec sleep 60\n";
    const tavrel::vt::GridSize narrow{40, 10, 8, 16};
    const tavrel::vt::GridSize wide{80, 20, 8, 16};
    const std::vector<std::string> command = {"sh", script};
    ASSERT_TRUE(spawner->request(spawn_request(test_id(1), shells.home(), command, size_json(40, 10))).contains("ok"));

    // The spawner sees every byte live; the viewer attaches while the program runs.
    ClientScreen live(narrow);
    std::string output;
    ASSERT_TRUE(spawner->output_until(test_id(1), "R2Y", output)) << output;
    live.feed(output);
    auto viewing = attach_new(shells, narrow);
    ASSERT_TRUE(viewing);
    auto& viewer = viewing->client;
    auto& attached = viewing->screen;
    EXPECT_EQ(screen_differences(live.vt, attached.vt), "") << "while the program runs";

    // The program quits; the session is resized while the shell waits.
    viewer->send_input(test_id(1), "\n");
    for (auto [client, screen] : {std::pair{spawner.get(), &live}, std::pair{viewer.get(), &attached}}) {
        std::string quit;
        ASSERT_TRUE(client->output_until(test_id(1), "Q2T\r\n", quit)) << quit;
        screen->feed(quit);
    }
    EXPECT_EQ(screen_differences(live.vt, attached.vt), "") << "after the program quit";
    ASSERT_TRUE(viewer->request({{"type", "resize"}, {"id", test_id(1).to_string()}, {"size", size_json(80, 20)}})
                    .contains("ok"));
    ASSERT_TRUE(live.vt.resize(wide));
    ASSERT_TRUE(attached.vt.resize(wide));
    viewer->send_input(test_id(1), "\n");
    for (auto [client, screen] : {std::pair{spawner.get(), &live}, std::pair{viewer.get(), &attached}}) {
        std::string end;
        ASSERT_TRUE(client->output_until(test_id(1), "D2NE\r\n", end)) << end;
        screen->feed(end);
    }
    EXPECT_EQ(screen_differences(live.vt, attached.vt), "") << "after the resize";
    const auto rebuilt = read_screen(attached.vt);
    EXPECT_GT(rebuilt.scrollback, 0u) << "the long lines went on into the scrollback";
    EXPECT_EQ(rebuilt.lines.size(), rebuilt.scrollback + wide.rows);

    // The session's own screen, as a new client receives it now.
    auto session = attach_new(shells, wide);
    ASSERT_TRUE(session);
    EXPECT_EQ(screen_differences(session->screen.vt, attached.vt), "") << "the session's screen";
}

}  // namespace
