// The foreground poller's passes and its idle decision, driven with a clock
// the test sets, on a daemon in this process.

#include <gtest/gtest.h>

#include "daemon_process.hpp"
#include "in_process.hpp"
#include "pty_harness.hpp"
#include "server.hpp"
#include "session.hpp"
#include "test_client.hpp"

namespace vornix_daemon::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::Json;
using test_support::test_id;

TEST(IdleExpired, CountsWholeSecondsSinceLastActivity) {
    const Clock::time_point last = Clock::now();
    const struct {
        Clock::duration elapsed;
        bool expired;
    } cases[] = {
        {0s, false},
        {299'900ms, false},
        {299'999'999'999ns, false},
        {300s, true},
        {301s, true},
        {-400s, false},  // activity renewed after the pass read the clock
    };
    for (const auto& c : cases) {
        EXPECT_EQ(idle_expired(last, last + c.elapsed, 300s), c.expired)
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.elapsed).count() << " ms";
    }
}

// A poller whose thread never gets to a pass: the test runs the passes itself.
constexpr PollTiming test_runs_the_passes{std::chrono::hours(24), 1s, 300s};

// Reports nothing; the tests mark the session dirty themselves.
struct QuietHandler : tavrel::pty::Handler {
    void output(std::span<const std::uint8_t>, std::vector<std::uint8_t>&) override {}
    void exit() override {}
};

class PollTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto paths = tavrel::paths::Paths::in_dir(dir.path(), "t");
        ASSERT_TRUE(paths);
        auto created = Daemon::create(std::move(*paths), test_runs_the_passes);
        ASSERT_TRUE(created) << created.error().to_string();
        daemon = std::move(*created);
    }

    // A session in the table; with a shell when options are given.
    std::shared_ptr<session::Session> add_session(std::uint8_t n,
                                                  std::optional<tavrel::pty::Options> options = std::nullopt) {
        auto session = std::make_shared<session::Session>();
        session->id = test_id(n);
        if (options) {
            auto pty = tavrel::pty::unix::Pty::spawn(*options, test_support::default_size,
                                                     std::make_unique<QuietHandler>());
            EXPECT_TRUE(pty) << pty.error().to_string();
            if (pty) {
                session->pid = pty->pid();
                session->pty.emplace(std::move(*pty));
            }
        }
        daemon->insert(session);
        return session;
    }

    std::unique_ptr<test_support::Client> connect() { return test_support::connect_in_process(daemon); }

    // The session's foreground as the terminal shows it, once it is the
    // wanted one (or after 20 s).
    static std::optional<tavrel::pty::Foreground> terminal_shows(
        session::Session& session, const std::function<bool(const std::optional<tavrel::pty::Foreground>&)>& wanted) {
        std::optional<tavrel::pty::Foreground> seen;
        test_support::eventually([&] {
            seen = session.pty->foreground();
            return wanted(seen);
        });
        return seen;
    }

    test_support::TempDir dir;
    std::shared_ptr<Daemon> daemon;
};

// The idle limit runs only while there is neither a session nor a client that
// said hello; a connection that never said hello does not count.
TEST_F(PollTest, IdleOnlyWithoutSessionsAndRegisteredClients) {
    Poller poller{daemon_timing, Clock::now()};
    auto silent = connect();
    ASSERT_EQ(silent->request({{"type", "list"}})["error"], "say hello first");
    Clock::time_point last = daemon->last_activity();
    EXPECT_FALSE(poller.pass(*daemon, last + 299'900ms));
    EXPECT_TRUE(poller.pass(*daemon, last + 300s));

    auto client = connect();
    ASSERT_EQ(client->hello()["ok"]["protocol"], 1);
    EXPECT_FALSE(poller.pass(*daemon, last + std::chrono::hours(1)));
    EXPECT_GT(daemon->last_activity(), last) << "a registered client renews last activity";

    // Its disconnect is activity too: the limit runs from then.
    last = daemon->last_activity();
    client.reset();
    test_support::eventually([&] { return daemon->clients().empty() && daemon->last_activity() != last; });
    ASSERT_TRUE(daemon->clients().empty());
    ASSERT_GT(daemon->last_activity(), last);
    last = daemon->last_activity();
    EXPECT_FALSE(poller.pass(*daemon, last + 299s));
    EXPECT_TRUE(poller.pass(*daemon, last + 300s));

    add_session(1);
    EXPECT_FALSE(poller.pass(*daemon, last + std::chrono::hours(1)));
    EXPECT_GT(daemon->last_activity(), last) << "a session renews last activity";
}

// A session is asked on a pass after output, or on the forced pass once a
// second; every registered client hears of each change, attached or not, and
// of nothing else.
TEST_F(PollTest, ReportsEachChangeOnTheNextDirtyOrForcedPass) {
    auto first = connect();
    auto second = connect();
    ASSERT_FALSE(first->hello().is_null());
    ASSERT_FALSE(second->hello().is_null());
    auto session = add_session(1, test_support::program("/bin/sh"));
    ASSERT_TRUE(session->pty);
    const std::uint32_t shell = session->pid;
    auto stored = [&] {
        return session->last_foreground();
    };
    auto type = [&](std::string_view text) {
        session->pty->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    auto mark_dirty = [&] {
        std::lock_guard lock(session->state->mutex);
        session->state->dirty = true;
    };
    auto job_other_than = [](std::uint32_t pid) {
        return [pid](const std::optional<tavrel::pty::Foreground>& seen) {
            return seen && seen->name == "sleep" && seen->pid != pid;
        };
    };

    const Clock::time_point t0 = Clock::now();
    Poller poller{daemon_timing, t0};
    std::vector<Json> expected;
    auto message = [&](const std::optional<tavrel::pty::Foreground>& foreground) {
        return Json::parse(
            tavrel::protocol::DaemonMessage{tavrel::protocol::DaemonMessage::Foreground{test_id(1), foreground}}
                .serialize());
    };

    // A new session starts dirty: the first pass names the shell.
    EXPECT_FALSE(poller.pass(*daemon, t0 + 250ms));
    const tavrel::pty::Foreground at_prompt{shell, "sh", {"/bin/sh"}};
    EXPECT_EQ(stored(), at_prompt);
    expected.push_back(message(at_prompt));

    // A job that prints nothing: no pass looks until the forced one.
    type("sleep 30\n");
    const auto job = terminal_shows(*session, job_other_than(shell));
    ASSERT_TRUE(job_other_than(shell)(job));
    poller.pass(*daemon, t0 + 500ms);
    poller.pass(*daemon, t0 + 750ms);
    EXPECT_EQ(stored(), at_prompt) << "a quiet session was asked before the forced pass";
    poller.pass(*daemon, t0 + 1000ms);
    EXPECT_EQ(stored(), job);
    expected.push_back(message(job));

    // Asked again, forced or dirty, with nothing changed: no message.
    mark_dirty();
    poller.pass(*daemon, t0 + 1250ms);
    poller.pass(*daemon, t0 + 2000ms);

    // The same program and arguments under a new group is a change.
    type("\x03" "sleep 30\n");
    const auto again = terminal_shows(*session, job_other_than(job->pid));
    ASSERT_TRUE(job_other_than(job->pid)(again));
    EXPECT_EQ(again->args, job->args);
    mark_dirty();
    poller.pass(*daemon, t0 + 2250ms);
    expected.push_back(message(again));

    // The shell gone, the terminal has no foreground: a change to none.
    type("\x03" "exit\n");
    ASSERT_EQ(terminal_shows(*session, [](const auto& seen) { return !seen; }), std::nullopt);
    mark_dirty();
    poller.pass(*daemon, t0 + 2500ms);
    poller.pass(*daemon, t0 + 3000ms);
    expected.push_back(message(std::nullopt));

    for (auto* client : {first.get(), second.get()}) {
        ASSERT_FALSE(client->request({{"type", "list"}}).is_null());
        std::vector<Json> got;
        for (const auto& frame : client->kept) got.push_back(frame.message);
        EXPECT_EQ(got, expected);
    }
}

// A closed session has no terminal to ask: even a forced check finds no
// change, and the last value seen stays.
TEST_F(PollTest, ClosedSessionReportsNoChange) {
    auto session = add_session(1, test_support::program("/bin/sh"));
    // Right after the spawn the shell may still be inside exec, with no
    // arguments to read yet: ask until it is named.
    const bool named = test_support::eventually([&] {
        const auto change = session->poll_foreground(true);
        return change && change->foreground;
    });
    ASSERT_TRUE(named);
    session->close();
    EXPECT_EQ(session->poll_foreground(true), std::nullopt);
    EXPECT_TRUE(session->last_foreground());
    EXPECT_FALSE(session->state->dirty);
}

}  // namespace
}  // namespace vornix_daemon::server
