// What the shell sees of its terminal end to end: the daemon's engine answers
// its queries, also with no client attached, and tells it of a change
// between dark and light colours when it asked to be told.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "shell_daemon.hpp"

namespace {

using namespace std::chrono_literals;
using namespace test_support;

// Shows control bytes, so that a mismatch of escape sequences can be read.
std::string visible(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        if (c == '\x1b')
            shown += "\\e";
        else if (c == '\n')
            shown += "\\n";
        else
            shown += c;
    }
    return shown;
}

// In raw mode, `ask QUERY END` writes the query and stores the reply, read
// up to its final byte, as one line of the answers file.
const std::string ask_function =
    "ask() { printf '%b' \"$1\"; IFS= read -r -s -d \"$2\" -t 10 reply; printf '%s%s\\n' \"$reply\" \"$2\" >&3; }\n";

// With nobody attached, the daemon answers device attributes, XTVERSION,
// the size in cells and pixels and the colour scheme from inside a session.
TEST(Terminal, QueriesAreAnsweredWithNoClientAttached) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto client = shells.client();
    ASSERT_TRUE(client);
    const std::string home = shells.home();
    std::ofstream(home + "/ask") << "read -r go\n"  // until the test has detached
                                    "exec 3>\"$HOME/answers\"\n"
                                    "stty raw -echo\n"
                                 << ask_function
                                 << "ask '\\e[c' c\n"
                                    "ask '\\e[>c' c\n"
                                    "ask '\\e[>q' '\\'\n"
                                    "ask '\\e[18t' t\n"
                                    "ask '\\e[14t' t\n"
                                    "ask '\\e[?996n' n\n"
                                    "stty sane\n"
                                    "touch \"$HOME/done\"\n"
                                    "exec sleep 60\n";
    const Json spawned = client->request(
        spawn_request(test_id(1), home, std::vector<std::string>{"bash", home + "/ask"}, size_json(80, 24, 8, 16)));
    ASSERT_TRUE(spawned.contains("ok")) << spawned;
    ASSERT_TRUE(client->request({{"type", "detach"}, {"id", test_id(1).to_string()}}).contains("ok"));
    client->send_input(test_id(1), "\n");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home + "/done"); }, 60s));

    const std::string expected = "\x1b[?62;22c\n"
                                 "\x1b[>1;0;0c\n"
                                 "\x1bP>|vornix 0.2.4\x1b\\\n"
                                 "\x1b[8;24;80t\n"
                                 "\x1b[4;384;640t\n"
                                 "\x1b[?997;1n\n";
    EXPECT_EQ(visible(read_file(home + "/answers")), visible(expected));
}

// A shell with mode 2031 on reads a report when the colours change between
// dark and light; the same colours again change nothing.
TEST(Terminal, ColourSchemeChangeIsReportedToTheShell) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto client = shells.client();
    ASSERT_TRUE(client);
    const std::string home = shells.home();
    std::ofstream(home + "/listen") << "exec 3>\"$HOME/reports\"\n"
                                       "stty raw -echo\n"
                                       "printf '\\e[?2031hR%sY' EAD\n"
                                       "for n in 1 2; do IFS= read -r -s -d n -t 10 reply; printf '%sn' \"$reply\" >&3; done\n"
                                       "stty sane\n"
                                       "echo D$((1+1))NE\n"
                                       "exec sleep 60\n";
    ASSERT_TRUE(client->request(spawn_request(test_id(1), home, std::vector<std::string>{"bash", home + "/listen"}))
                    .contains("ok"));
    std::string output;
    ASSERT_TRUE(client->output_until(test_id(1), "READY", output)) << output;
    const std::string id = test_id(1).to_string();
    for (bool dark : {false, false, true}) {
        EXPECT_TRUE(client->request({{"type", "set_colors"}, {"id", id}, {"colors", colors_json(dark)}}).contains("ok"));
    }
    ASSERT_TRUE(client->output_until(test_id(1), "D2NE", output)) << output;
    EXPECT_EQ(visible(read_file(home + "/reports")), visible("\x1b[?997;2n\x1b[?997;1n"));
    EXPECT_EQ(client->request({{"type", "set_colors"}, {"id", test_id(2).to_string()}, {"colors", colors_json()}})["error"],
              "no terminal " + test_id(2).to_string());
}

}  // namespace
