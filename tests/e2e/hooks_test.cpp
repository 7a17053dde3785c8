// The agent-hook relay end to end: the real `vornix-daemon hook` against a
// socket the test listens on, and against the real daemon with clients.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base.hpp"
#include "daemon_process.hpp"
#include "hook_post.hpp"
#include "test_client.hpp"
#include "transport.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Json;
using test_support::Launch;
using test_support::post_raw;
using test_support::post_text;
using test_support::read_to_end;
using tavrel::transport::write_all;
using test_support::set_receive_timeout;
using tavrel::Fd;
using Clock = std::chrono::steady_clock;

// Shared by the environment given to `hook` and by the expected header line and record, so a match
// shows the identifier came through unchanged.
constexpr const char* terminal_id = "5f0c3a52-1d2e-4b8f-9a61-0c7d2e4b8f9a";
// Compared byte for byte with what the daemon answers. Usable and unusable posts get this same
// text, so a test must look at the relayed records to tell the two apart.
constexpr std::string_view reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";

// The variables `hook` reads, none of them inherited from the test's own run.
const std::vector<std::string> hook_variables = {"KELVARDIN_AGENT_SOCKET", "KELVARDIN_TERMINAL_ID",
                                                 "CLAUDE_CODE_SESSION_KIND", "CLAUDE_BG_SOURCE"};

Launch hook_launch(std::map<std::string, std::string> env, std::string input) {
    Launch launch = test_support::words({"hook"});
    // Must run before env is moved from below. With only KELVARDIN_AGENT_SOCKET in env, for
    // example, the other three names are unset for the child.
    for (const auto& name : hook_variables)
        if (!env.contains(name)) launch.unset_env.push_back(name);
    launch.env = std::move(env);
    launch.stdin_text = std::move(input);
    return launch;
}

// Runs `vornix-daemon hook` to its end; what it printed must be nothing.
std::optional<int> run_hook(std::map<std::string, std::string> env, std::string input) {
    auto hook = test_support::run(hook_launch(std::move(env), std::move(input)));
    EXPECT_EQ(hook->out() + hook->err(), "");
    return hook->wait();
}

// Tests vary the session argument to get records that are all kept: the late-subscriber test
// depends on each of its posts having a session of its own.
std::string event(const std::string& session, const std::string& name) {
    return Json{{"session_id", session}, {"hook_event_name", name}}.dump();
}

// A daemon with a client that has said hello and subscribed.
struct Relay {
    // Declared before the client, so it is destroyed after it: the connection goes away while the
    // daemon object still exists.
    test_support::Daemon daemon;
    std::unique_ptr<test_support::Client> subscriber;

    // Only says hello. Each test sends subscribe_hooks itself, which lets one of them post events
    // before it subscribes.
    Relay() {
        EXPECT_TRUE(daemon.started()) << daemon.err();
        subscriber = test_support::Client::connect(daemon.socket());
        EXPECT_TRUE(subscriber);
        subscriber->hello();
    }
    // Sets all four names in hook_variables, so hook_launch has nothing to unset. The last two
    // values come back in a record as "kind" and "source".
    std::map<std::string, std::string> hook_env() const {
        return {{"KELVARDIN_AGENT_SOCKET", daemon.hooks()},
                {"KELVARDIN_TERMINAL_ID", terminal_id},
                {"CLAUDE_CODE_SESSION_KIND", "bg"},
                {"CLAUDE_BG_SOURCE", "cron"}};
    }
    // The next message's text, skipping nothing.
    std::string next_text() {
        auto received = subscriber->next();
        // No JSON message equals this word, so a missing message fails the caller's comparison
        // readably instead of dereferencing an empty result.
        return received ? received->text() : "nothing";
    }
};

// `hook` against a socket that the test itself listens on.
class HookSubcommand : public ::testing::Test {
protected:
    test_support::TempDir dir{"vornix-hook"};
    // Initialized from dir, which therefore has to stay declared above it.
    std::string path = dir / "h.sock";
    Fd listener;

    void SetUp() override {
        auto bound = tavrel::transport::bind(path);
        ASSERT_TRUE(bound.ok()) << bound.error().to_string();
        listener = std::move(*bound);
    }
    Fd accept() {
        // Close-on-exec keeps the descriptor out of processes started later. A copy held there
        // would keep the connection open after reset(), and the tests depend on when it closes.
        Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // A read on a silent connection then fails at the deadline rather than hanging the test.
        set_receive_timeout(connection.get(), test_support::default_deadline);
        return connection;
    }
};

TEST_F(HookSubcommand, WritesNineLinesAndTheBodyThenReadsUntilClosed) {
    // Sent unchanged, whatever it holds.
    const std::string body = "not JSON\r\n\r\nContent-Length: 0\r\n\x01\xff" + std::string(100'000, 'x');
    // Started without waiting for its end, because the test has to play the server meanwhile. The
    // body holds a blank line and a header look-alike, so only a sender that copies it verbatim
    // and counts its bytes passes: 33 bytes of prefix and 100,000 of filler give a Content-Length
    // of 100033.
    auto hook = test_support::Process::start(hook_launch({{"KELVARDIN_AGENT_SOCKET", path},
                                                          {"KELVARDIN_TERMINAL_ID", terminal_id},
                                                          {"CLAUDE_CODE_SESSION_KIND", "bg"},
                                                          {"CLAUDE_BG_SOURCE", "a\r\nX-Injected: 1"}},
                                                         body));
    Fd connection = accept();
    // The background source was set to a value with a line break in it and is expected as an empty
    // value, so the header section keeps its nine lines, the blank one included.
    const std::string expected = std::string("POST /hook HTTP/1.1\r\n") +
                                 "Host: localhost\r\n"
                                 "Content-Type: application/json\r\n"
                                 "X-Terminal-Id: " + terminal_id + "\r\n"
                                 "X-Session-Kind: bg\r\n"
                                 "X-Background-Source: \r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n"
                                 "Connection: close\r\n"
                                 "\r\n" + body;
    std::string received;
    char buffer[65536];
    // Stops at the expected size instead of at end of file, since `hook` keeps its side open while
    // it waits for the close. A timeout or an early close breaks out, and the comparison then
    // shows what did arrive.
    while (received.size() < expected.size()) {
        const ssize_t count = ::read(connection.get(), buffer, sizeof buffer);
        if (count <= 0) break;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    EXPECT_EQ(received, expected);

    // The reply is not what it waits for: the close is.
    ASSERT_TRUE(write_all(connection.get(), reply));
    // Has to stay well below the two seconds or so after which `hook` gives up by itself, or the
    // running() check would fail for that reason.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(hook->running());
    connection.reset();
    EXPECT_EQ(hook->wait(), 0);
    EXPECT_EQ(hook->out() + hook->err(), "");
}

TEST_F(HookSubcommand, GivesUpAboutTwoSecondsAfterItsLastWrite) {
    auto hook = test_support::Process::start(hook_launch({{"KELVARDIN_AGENT_SOCKET", path}}, "{}"));
    Fd connection = accept();  // read, and never answered nor closed
    // Neither side closes, so this timeout is what ends read_to_end once `hook` has gone quiet.
    set_receive_timeout(connection.get(), 500ms);
    const std::string received = read_to_end(connection.get());
    const auto written = Clock::now();
    // Unset variables still make their lines, empty.
    EXPECT_NE(received.find("\r\nX-Terminal-Id: \r\nX-Session-Kind: \r\nX-Background-Source: \r\n"), std::string::npos)
        << received;
    EXPECT_EQ(hook->wait(), 0);
    // The clock was read about 500 ms after the last write, because read_to_end had to time out
    // first. Of a two-second wait some 1.5 s are then left, and the bound of 1 s leaves room for a
    // slow machine.
    EXPECT_GE(Clock::now() - written, 1000ms);
    EXPECT_EQ(hook->out() + hook->err(), "");
}

TEST(HookSubcommandAlone, ReadsAllInputAndEndsQuietlyWithNowhereToPost) {
    test_support::TempDir dir{"vornix-hook"};
    // More than a pipe holds: a command that did not read it all would leave
    // the writer failing (or killed by SIGPIPE).
    const std::string input(1 << 20, 'x');
    // Among these are a path where nothing exists, one longer than a Unix socket address can hold
    // (108 bytes on Linux), and a directory, which exists but is no socket.
    const std::map<std::string, std::string> cases[] = {
        {},
        {{"KELVARDIN_AGENT_SOCKET", dir / "absent.sock"}},
        {{"KELVARDIN_AGENT_SOCKET", dir / std::string(200, 'p')}},
        {{"KELVARDIN_AGENT_SOCKET", dir.path()}},
        {{"KELVARDIN_AGENT_SOCKET", ""}},
    };
    for (const auto& env : cases) {
        // begin() is reached only when the map has an entry, and no map here has more than one, so
        // the trace names the path being tried.
        SCOPED_TRACE(env.empty() ? "no socket named" : env.begin()->second);
        EXPECT_EQ(run_hook(env, input), 0);
    }
}

TEST(HookRelay, SubscriberReceivesThePostedEvent) {
    Relay relay;
    auto bystander = test_support::Client::connect(relay.daemon.socket());
    ASSERT_TRUE(bystander);
    bystander->hello();
    const auto req = relay.subscriber->send({{"type", "subscribe_hooks"}});
    EXPECT_EQ(relay.next_text(), R"({"type":"response","req":)" + std::to_string(req) + R"(,"ok":null})");

    EXPECT_EQ(run_hook(relay.hook_env(), R"({"session_id":"a","tool_input":{"command":"ls"},)"
                                         R"("hook_event_name":"PostToolUse","tool_response":{"ok":true},"cwd":"/w"})"),
              0);
    // The tool_input and tool_response fields are gone from the event, and cwd, posted last, now
    // stands second. Comparing whole texts fixes the order of the fields as well as their values.
    EXPECT_EQ(relay.next_text(), std::string(R"({"type":"hook","seq":0,"terminal":")") + terminal_id +
                                     R"(","kind":"bg","source":"cron","replayed":false,)"
                                     R"("event":{"session_id":"a","cwd":"/w","hook_event_name":"PostToolUse"}})");

    // Without a terminal identifier the record names none.
    EXPECT_EQ(run_hook({{"KELVARDIN_AGENT_SOCKET", relay.daemon.hooks()}}, "[1]"), 0);
    // An event that is not an object passes through as it came, and it takes the next number.
    EXPECT_EQ(relay.next_text(),
              R"({"type":"hook","seq":1,"terminal":null,"kind":"","source":"","replayed":false,"event":[1]})");

    // A client that did not subscribe receives none of it.
    const auto list = bystander->send({{"type", "list"}});
    // Both records have already reached the subscriber. Had they been sent to this client too, one
    // of them would come here before the answer to the list request.
    const auto first = bystander->next();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->is_response(list)) << first->text();
}

TEST(HookRelay, UnusablePostsAreAnsweredAndUseNoNumber) {
    Relay relay;
    // request() returns with the response, so the subscription is in force before the first post
    // and a record made from any of them would be seen.
    ASSERT_TRUE(relay.subscriber->request({{"type", "subscribe_hooks"}}).contains("ok"));

    // Over 16 MiB: answered after the header section, the body left unread,
    // so the command's body write fails; it still ends quietly.
    for (const auto& input : {std::string(16'777'217, ' '), std::string("{\"session_id\":"), std::string()})
        EXPECT_EQ(run_hook(relay.hook_env(), input), 0);
    // Posted directly, because `hook` writes a well-formed header section of its own: here the
    // length is not a number, and in the next post the header section never ends.
    EXPECT_EQ(post_raw(relay.daemon.hooks(), "Content-Length: 5x\r\n\r\n{}"), reply);
    EXPECT_EQ(post_raw(relay.daemon.hooks(), "no header section at all"), reply);

    EXPECT_EQ(post_raw(relay.daemon.hooks(), post_text(event("s", "Stop"))), reply);
    const auto record = relay.subscriber->next();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->message["type"], "hook");
    // Five unusable posts went before, three through `hook` and two raw. Number 0 on the first
    // message received shows that none was relayed or counted.
    EXPECT_EQ(record->message["seq"], 0);
}

TEST(HookRelay, LateSubscriberGetsRetainedRecordsThenEveryNewOneOnce) {
    Relay relay;  // said hello, not subscribed yet
    for (int k = 0; k < 6; ++k)
        ASSERT_EQ(run_hook(relay.hook_env(), event("early-" + std::to_string(k), "SessionStart")), 0);

    // More posts, each of an agent session of its own so that every record
    // is kept, arriving while the client subscribes.
    constexpr int later = 60;
    constexpr std::size_t total = 6 + later;
    // Atomic because the poster thread raises it while the test's thread polls it.
    std::atomic<int> posted{0};
    std::thread poster([&] {
        for (int k = 0; k < later; ++k) {
            EXPECT_EQ(post_raw(relay.daemon.hooks(), post_text(event("late-" + std::to_string(k), "SessionStart"))),
                      reply);
            ++posted;
        }
    });
    // Five of the sixty later posts are answered by now, which puts the subscription in the middle
    // of the stream, where a record could be lost or sent twice.
    test_support::eventually([&] { return posted >= 5; });
    const auto req = relay.subscriber->send({{"type", "subscribe_hooks"}});

    std::vector<std::uint64_t> replayed, live;
    bool responded = false;
    // Both conditions are needed, since the response may come before or after the last record
    // counted.
    while (!responded || replayed.size() + live.size() < total) {
        const auto received = relay.subscriber->next();
        ASSERT_TRUE(received) << "replayed " << replayed.size() << ", live " << live.size();
        const Json& message = received->message;
        if (received->is_response(req)) {
            EXPECT_EQ(message["ok"], nullptr);
            responded = true;
            continue;
        }
        ASSERT_EQ(message["type"], "hook") << received->text();
        const auto seq = message["seq"].get<std::uint64_t>();
        // The expected order is replayed records, the response, live records. A replayed record
        // fails if it follows the response or a live one.
        if (message["replayed"].get<bool>()) {
            EXPECT_FALSE(responded) << "replayed record " << seq << " after the response";
            EXPECT_TRUE(live.empty()) << "replayed record " << seq << " after a live one";
            replayed.push_back(seq);
        } else {
            live.push_back(seq);
        }
    }
    // With the poster finished, no live record can mix with the second replay below.
    poster.join();

    // The replayed 0..k-1, then live k..65: every number once, in order.
    EXPECT_GE(replayed.size(), 6u);
    std::vector<std::uint64_t> all = replayed;
    all.insert(all.end(), live.begin(), live.end());
    ASSERT_EQ(all.size(), total);
    // Catches gaps and repeats alike. If number 11 came both replayed and live, all[12] would be
    // 11 and the check at 12 would fail.
    for (std::size_t k = 0; k < total; ++k) EXPECT_EQ(all[k], k);

    // A second subscription replays everything kept, again.
    const auto again = relay.subscriber->send({{"type", "subscribe_hooks"}});
    for (std::size_t k = 0; k < total; ++k) {
        const auto copy = relay.subscriber->next();
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->message["seq"], k);
        EXPECT_EQ(copy->message["replayed"], true);
    }
    const auto response = relay.subscriber->next();
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->is_response(again));
}

TEST(HookRelay, StalledSenderIsAnsweredAfterThePauseAndTheNextPostIsServed) {
    Relay relay;
    ASSERT_TRUE(relay.subscriber->request({{"type", "subscribe_hooks"}}).contains("ok"));

    const std::string whole = post_text(event("s", "SessionStart"));
    auto stalled = tavrel::transport::connect(relay.daemon.hooks());
    ASSERT_TRUE(stalled.ok());
    set_receive_timeout(stalled->get(), test_support::default_deadline);
    const auto start = Clock::now();
    // The header announces the full body, but its last ten bytes never come, so the daemon is left
    // waiting for them.
    ASSERT_TRUE(write_all(stalled->get(), whole.substr(0, whole.size() - 10)));
    // The connection stays open: the daemon gives up on the pause alone.
    EXPECT_EQ(read_to_end(stalled->get()), reply);
    // An answer given at once would pass the comparison above; this bound shows that the daemon
    // did wait for the rest.
    EXPECT_GE(Clock::now() - start, 1500ms);

    EXPECT_EQ(post_raw(relay.daemon.hooks(), post_text(event("t", "SessionStart"))), reply);
    const auto record = relay.subscriber->next();
    ASSERT_TRUE(record);
    // The cut-off post of session "s" took no number and was not relayed: the first record is that
    // of "t".
    EXPECT_EQ(record->message["seq"], 0);
    EXPECT_EQ(record->message["event"]["session_id"], "t");
}

}  // namespace
