// Sessions end to end, with real shells in real pseudo-terminals behind the
// real daemon: spawn, input and output, the ends of shells, resize, colours.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "shell_daemon.hpp"

namespace {

using namespace std::chrono_literals;
using namespace test_support;

// Output of the shell itself, never its echo of the input: the echo shows
// "$((n+1))" where the shell prints the sum.
std::string marker(const std::string& name, int n) { return name + std::to_string(n + 1); }
std::string print_marker(const std::string& name, int n) {
    return "echo " + name + "$((" + std::to_string(n) + "+1))\n";
}

std::size_t count_exited(const std::vector<Received>& frames, const TerminalId& id) {
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [&](const Received& frame) {
        return frame.type() == "exited" && frame.message["id"] == id.to_string();
    }));
}

// Everything the client has been sent so far, kept frames included: a list
// request's response marks where "so far" ends.
std::vector<Received> drain(Client& client) {
    const auto req = client.send({{"type", "list"}});
    std::vector<Received> frames;
    while (auto frame = client.next()) {
        if (frame->is_response(req)) break;
        frames.push_back(std::move(*frame));
    }
    return frames;
}

// ---- spawn ----

// The shell sees the daemon's own values of the three variables whatever
// the request said, keeps a TERM the request gave, gets COLORTERM by
// default, and runs as the pid the response names.
TEST(Spawn, ShellSeesItsIdentityAndTheDaemon) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto client = shells.client();
    ASSERT_TRUE(client);

    Json request = spawn_request(test_id(1), shells.home());
    request["env"] = {{"KELVARDIN_TERMINAL_ID", "not-this"},
                      {"KELVARDIN_AGENT_SOCKET", "/not/this"},
                      {"VORNIX_DAEMON", "/not/this/either"},
                      {"TERM", "vt220"},
                      {"OWN", "kept"}};
    const Json response = client->request(request);
    ASSERT_TRUE(response.contains("ok")) << response;
    const auto pid = response["ok"]["pid"].get<std::uint32_t>();

    client->send_input(test_id(1), "printf '<%s>' \"$KELVARDIN_TERMINAL_ID\" \"$KELVARDIN_AGENT_SOCKET\" "
                                   "\"$VORNIX_DAEMON\" \"$TERM\" \"$COLORTERM\" \"$OWN\" \"$$\"; " +
                                       print_marker("END", 0));
    std::string output;
    ASSERT_TRUE(client->output_until(test_id(1), marker("END", 0), output)) << output;
    const std::string expected = "<" + test_id(1).to_string() + "><" + shells.daemon().hooks() + "><" +
                                 std::filesystem::canonical(VORNIX_DAEMON_PATH).string() + "><vt220><truecolor><kept><" +
                                 std::to_string(pid) + ">";
    EXPECT_NE(output.find(expected), std::string::npos) << output;
}

// The refusal of a size past 2,000 columns or 1,000 rows.
std::string too_large(int cols, int rows) {
    return "a terminal of " + std::to_string(cols) + "x" + std::to_string(rows) +
           " cells is larger than the daemon makes: at most 2000 columns and 1000 rows";
}

// A second spawn of a running id is refused and leaves the session alone;
// a start that fails reports the system's error; a size the engine cannot
// make, or one past the daemon's bound, is refused before any shell starts.
// The connection goes on serving.
TEST(Spawn, RefusalsLeaveTheConnectionServing) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto client = shells.client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->request(spawn_request(test_id(1), shells.home())).contains("ok"));

    struct Case {
        std::string name;
        Json request;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"id in use", spawn_request(test_id(1), shells.home()), "terminal " + test_id(1).to_string() + " exists"},
        {"missing directory", spawn_request(test_id(2), shells.home() + "/missing"),
         "No such file or directory (os error 2)"},
        {"no columns", spawn_request(test_id(3), shells.home(), std::nullopt, size_json(0, 24)),
         "libghostty can't allocate"},
        {"no rows", spawn_request(test_id(4), shells.home(), std::nullopt, size_json(80, 0)),
         "libghostty can't allocate"},
        {"too many columns", spawn_request(test_id(5), shells.home(), std::nullopt, size_json(2001, 24)),
         too_large(2001, 24)},
        {"too many rows", spawn_request(test_id(6), shells.home(), std::nullopt, size_json(80, 1001)),
         too_large(80, 1001)},
        {"the largest grid the wire carries", spawn_request(test_id(7), shells.home(), std::nullopt,
                                                            size_json(65535, 65535)),
         too_large(65535, 65535)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json response = client->request(c.request);
        EXPECT_EQ(response["error"], c.error) << response;
    }
    const Json list = client->request({{"type", "list"}});
    ASSERT_EQ(list["ok"]["sessions"].size(), 1u) << list;
    EXPECT_EQ(list["ok"]["sessions"][0]["id"], test_id(1).to_string());

    // The first session still takes input and answers.
    client->send_input(test_id(1), print_marker("ALIVE", 0));
    std::string output;
    EXPECT_TRUE(client->output_until(test_id(1), marker("ALIVE", 0), output)) << output;
    EXPECT_TRUE(client->request(spawn_request(test_id(3), shells.home())).contains("ok"));
}

// Two clients spawn the same id at the same moment: one session enters the
// table, the other spawn is refused, and no shell is left behind.
TEST(Spawn, OverlappingSpawnsOfOneIdStartOneSession) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto first = shells.client();
    auto second = shells.client();
    ASSERT_TRUE(first && second);
    const std::string exists = "terminal " + test_id(1).to_string() + " exists";
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const Json request = spawn_request(test_id(1), shells.home());
        const auto a = first->send(request);
        const auto b = second->send(request);
        const auto answer_a = first->response(a);
        const auto answer_b = second->response(b);
        ASSERT_TRUE(answer_a && answer_b);
        EXPECT_EQ(answer_a->contains("ok") + answer_b->contains("ok"), 1) << *answer_a << *answer_b;
        const Json& refused = answer_a->contains("ok") ? *answer_b : *answer_a;
        EXPECT_EQ(refused["error"], exists);

        EXPECT_EQ(first->request({{"type", "list"}})["ok"]["sessions"].size(), 1u);
        ASSERT_TRUE(first->request({{"type", "close"}, {"id", test_id(1).to_string()}}).contains("ok"));
        EXPECT_EQ(first->request({{"type", "list"}})["ok"]["sessions"].size(), 0u);
    }
}

// ---- input ----

// Input is only taken from a connection in protocol-1 mode; from elsewhere
// it is dropped without a reply and the next request is answered.
TEST(Input, OnlyFromProtocolOneReachesTheShell) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto owner = shells.client();
    ASSERT_TRUE(owner);
    ASSERT_TRUE(owner->request(spawn_request(test_id(1), shells.home())).contains("ok"));

    auto before_hello = Client::connect(shells.daemon().socket());
    auto foreign = Client::connect(shells.daemon().socket());
    ASSERT_TRUE(before_hello && foreign);
    ASSERT_TRUE(foreign->hello(2).contains("ok"));
    before_hello->send_input(test_id(1), print_marker("BEFORE", 0));
    foreign->send_input(test_id(1), print_marker("FOREIGN", 0));
    owner->send_input(test_id(9), print_marker("ELSEWHERE", 0));
    // Each request's answer shows that the input sent before it was handled.
    EXPECT_EQ(before_hello->request({{"type", "list"}})["error"], "say hello first");
    EXPECT_TRUE(foreign->request({{"type", "list"}}).contains("ok"));
    EXPECT_TRUE(owner->request({{"type", "list"}}).contains("ok"));

    owner->send_input(test_id(1), print_marker("OWNER", 0));
    std::string output;
    ASSERT_TRUE(owner->output_until(test_id(1), marker("OWNER", 0), output)) << output;
    EXPECT_EQ(output.find(marker("BEFORE", 0)), std::string::npos) << output;
    EXPECT_EQ(output.find(marker("FOREIGN", 0)), std::string::npos) << output;
    EXPECT_TRUE(before_hello->kept.empty());
    EXPECT_TRUE(foreign->kept.empty());
}

// ---- the end of a session ----

// Shells that end at once: every registered client gets one "exited" for
// each, whether the end came before or after the session entered the table.
// The spawning client gets a session's output from its first byte (which may
// come even before the response) and always before its end.
TEST(Exit, ShellThatEndsAtOnceIsReportedOnceToEveryClient) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto spawner = shells.client();
    auto watcher = shells.client();
    ASSERT_TRUE(spawner && watcher);
    constexpr int count = 8;
    for (int n = 1; n <= count; ++n) {
        // Half end in silence, half print something first.
        const std::vector<std::string> command =
            n % 2 ? std::vector<std::string>{"exit"} : std::vector<std::string>{"exec", "echo", "first"};
        const Json response = spawner->request(spawn_request(test_id(n), shells.home(), command));
        ASSERT_TRUE(response.contains("ok")) << response;
    }
    for (Client* client : {spawner.get(), watcher.get()}) {
        SCOPED_TRACE(client == spawner.get() ? "spawner" : "watcher");
        std::vector<Received> frames;
        for (int ends = 0; ends < count;) {
            auto frame = client->next();
            ASSERT_TRUE(frame) << ends << " ends seen";
            ends += frame->type() == "exited";
            frames.push_back(std::move(*frame));
        }
        auto rest = drain(*client);
        frames.insert(frames.end(), rest.begin(), rest.end());
        for (int n = 1; n <= count; ++n) {
            EXPECT_EQ(count_exited(frames, test_id(n)), 1u) << n;
            std::string before_end;
            for (const auto& frame : frames) {
                if (frame.type() == "exited" && frame.message["id"] == test_id(n).to_string()) break;
                if (frame.kind == 1 && frame.id == test_id(n)) before_end += frame.text();
            }
            const bool printed = client == spawner.get() && n % 2 == 0;
            EXPECT_EQ(before_end.find("first") != std::string::npos, printed) << n << ": " << before_end;
        }
    }
    EXPECT_EQ(spawner->request({{"type", "list"}})["ok"]["sessions"].size(), 0u);
}

// A close that races the shell's own end, at varying distances: one
// "exited" either way, and the session is gone.
TEST(Exit, EndRacingACloseIsReportedOnce) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto client = shells.client();
    ASSERT_TRUE(client);
    const std::vector<std::string> delays = {"0", "0.005", "0.01", "0.02", "0.05"};
    for (std::size_t n = 0; n < delays.size(); ++n) {
        SCOPED_TRACE(delays[n]);
        const TerminalId id = test_id(static_cast<std::uint8_t>(n + 1));
        ASSERT_TRUE(client->request(spawn_request(id, shells.home(), std::vector<std::string>{"exec", "sleep", delays[n]}))
                        .contains("ok"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(client->request({{"type", "close"}, {"id", id.to_string()}}).contains("ok"));
        // When the shell's own end removed the session first, the I/O thread
        // reports it and may do so just after the close's response.
        auto frames = drain(*client);
        if (count_exited(frames, id) == 0) {
            const std::string name = id.to_string();
            auto late = client->wait_for([&](const Received& f) { return f.type() == "exited" && f.message["id"] == name; });
            ASSERT_TRUE(late) << "no exited";
            frames = drain(*client);
            frames.push_back(*late);
        }
        EXPECT_EQ(count_exited(frames, id), 1u);
    }
    EXPECT_EQ(client->request({{"type", "list"}})["ok"]["sessions"].size(), 0u);
}

// Closing a running session: "exited" reaches every client, the closing one
// before its response; its shell is hung up. An id not in the table is
// answered with null and no "exited".
TEST(Exit, CloseReportsTheEndBeforeItsResponse) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto client = shells.client();
    auto watcher = shells.client();
    ASSERT_TRUE(client && watcher);
    const Json spawned = client->request(spawn_request(test_id(1), shells.home()));
    ASSERT_TRUE(spawned.contains("ok")) << spawned;
    const auto pid = spawned["ok"]["pid"].get<pid_t>();

    const auto req = client->send({{"type", "close"}, {"id", test_id(1).to_string()}});
    std::vector<Received> frames;
    while (auto frame = client->next()) {
        frames.push_back(*frame);
        if (frame->is_response(req)) break;
    }
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().message, (Json{{"type", "response"}, {"req", req}, {"ok", nullptr}}));
    EXPECT_EQ(count_exited(frames, test_id(1)), 1u);
    // Output the I/O thread had read may follow the end; nothing else may.
    EXPECT_TRUE(client->request({{"type", "list"}})["ok"]["sessions"].empty());
    EXPECT_EQ(count_exited(drain(*watcher), test_id(1)), 1u);
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the shell still runs";

    const auto unknown = client->send({{"type", "close"}, {"id", test_id(2).to_string()}});
    EXPECT_EQ(client->response(unknown), (Json{{"type", "response"}, {"req", unknown}, {"ok", nullptr}}));
    EXPECT_EQ(count_exited({client->kept.begin(), client->kept.end()}, test_id(2)), 0u);
}

// Shutdown with sessions: its response first, then one "exited" for each
// session, then the end of the stream; the shells are hung up.
TEST(Exit, ShutdownClosesEverySession) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto client = shells.client();
    auto watcher = shells.client();
    ASSERT_TRUE(client && watcher);
    std::vector<pid_t> pids;
    for (int n = 1; n <= 3; ++n) {
        const Json spawned = client->request(spawn_request(test_id(n), shells.home()));
        ASSERT_TRUE(spawned.contains("ok")) << spawned;
        pids.push_back(spawned["ok"]["pid"].get<pid_t>());
    }
    ASSERT_TRUE(client->request({{"type", "detach"}, {"id", test_id(1).to_string()}}).contains("ok"));

    const auto req = client->send({{"type", "shutdown"}});
    auto frames = client->until_closed();
    ASSERT_TRUE(frames);
    std::vector<Received> messages;
    for (auto& frame : *frames)
        if (frame.kind == 0) messages.push_back(frame);
    auto response = std::find_if(messages.begin(), messages.end(), [&](const Received& f) { return f.is_response(req); });
    ASSERT_NE(response, messages.end());
    const std::vector<Received> after(response + 1, messages.end());
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(count_exited(after, test_id(n)), 1u) << n;
        EXPECT_EQ(count_exited(messages, test_id(n)), 1u) << n;
    }
    EXPECT_EQ(shells.daemon().process().wait(), 0);
    auto seen = watcher->until_closed();
    ASSERT_TRUE(seen);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(count_exited(*seen, test_id(n)), 1u) << n;
    for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << pid;
}

// ---- size and colours ----

// The shell sees a new size; the same size again does nothing (no size
// report for a shell that asked for them); a size without columns or rows,
// which a minimised window may send, is answered and changes nothing; a size
// past the daemon's bound is refused and changes nothing.
TEST(Resize, ReachesTheShellOnlyWhenTheSizeChanges) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto client = shells.client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->request(spawn_request(test_id(1), shells.home())).contains("ok"));
    const std::string id = test_id(1).to_string();
    auto resize = [&](Json size) { return client->request({{"type", "resize"}, {"id", id}, {"size", size}}); };
    std::string output;
    int n = 0;
    auto stty_size = [&]() {
        ++n;
        client->send_input(test_id(1), "echo \"S$((" + std::to_string(n) + "+0))=$(stty size)=\"\n");
        const std::string begin = "S" + std::to_string(n) + "=";
        if (!client->output_until(test_id(1), begin, output) || !client->output_until(test_id(1), "=\r", output))
            return std::string("nothing");
        const auto at = output.rfind(begin) + begin.size();
        return output.substr(at, output.find('=', at) - at);
    };

    EXPECT_EQ(stty_size(), "24 80");
    const Json answer = resize(size_json(100, 30));
    EXPECT_TRUE(answer.contains("ok") && answer["ok"].is_null()) << answer;
    EXPECT_EQ(stty_size(), "30 100");
    for (const Json& nothing : {size_json(0, 30), size_json(100, 0), size_json(0, 0)}) {
        EXPECT_TRUE(resize(nothing).contains("ok")) << nothing;
    }
    // Past the bound: refused, naming it, and nothing changes.
    for (const auto& [cols, rows] : {std::pair{2001, 30}, std::pair{100, 1001}, std::pair{65535, 65535}}) {
        EXPECT_EQ(resize(size_json(cols, rows))["error"], too_large(cols, rows));
    }
    EXPECT_EQ(stty_size(), "30 100");
    // The bound itself is a size like any other.
    EXPECT_TRUE(resize(size_json(2000, 1000)).contains("ok"));
    EXPECT_EQ(stty_size(), "1000 2000");
    EXPECT_TRUE(resize(size_json(100, 30)).contains("ok"));
    const Json attached = client->request({{"type", "attach"}, {"id", id}, {"formats", {"vt"}}});
    EXPECT_EQ(attached["ok"]["size"], size_json(100, 30));

    // In-band size reports (mode 2048) show every size the engine takes.
    const std::string reports = shells.home() + "/reports";
    client->send_input(test_id(1), "stty raw -echo min 0 time 100; printf '\\033[?2048hR%sY' EAD; head -c 20 > " + reports +
                                       "; stty sane; " + print_marker("DONE", 0));
    ASSERT_TRUE(client->output_until(test_id(1), "READY", output)) << output;
    EXPECT_TRUE(resize(size_json(100, 30)).contains("ok"));  // the same size: nothing
    EXPECT_TRUE(resize(size_json(100, 30, 9, 16)).contains("ok"));  // only the cell width changes
    ASSERT_TRUE(client->output_until(test_id(1), marker("DONE", 0), output)) << output;
    const std::string text = read_file(reports);
    EXPECT_EQ(text, "\x1b[48;30;100;480;900t") << text;

}

// ---- agent hooks ----

// An agent's hook run by the shell, with nothing but the environment the
// daemon gave it, reaches a subscribed client named after its session.
TEST(HookRelay, HookRunInASessionNamesItsTerminal) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto subscriber = shells.client();
    ASSERT_TRUE(subscriber);
    ASSERT_TRUE(subscriber->request({{"type", "subscribe_hooks"}}).contains("ok"));
    ASSERT_TRUE(subscriber->request(spawn_request(test_id(1), shells.home())).contains("ok"));

    subscriber->send_input(test_id(1), "printf '%s' '{\"session_id\":\"agent-1\",\"hook_event_name\":\"Stop\"}' | "
                                       "\"$VORNIX_DAEMON\" hook; " + print_marker("POSTED", 0));
    auto hook = subscriber->wait_for([](const Received& frame) { return frame.type() == "hook"; });
    ASSERT_TRUE(hook);
    EXPECT_EQ(hook->message["terminal"], test_id(1).to_string()) << hook->text();
    EXPECT_EQ(hook->message["event"], (Json{{"session_id", "agent-1"}, {"hook_event_name", "Stop"}})) << hook->text();
    EXPECT_EQ(hook->message["replayed"], false);
    std::string output;
    EXPECT_TRUE(subscriber->output_until(test_id(1), marker("POSTED", 0), output)) << output;
}

}  // namespace
