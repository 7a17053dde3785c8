// Foreground-process reports end to end: real shells in the real daemon, and
// clients that are attached to the session or not.
#include <thread>

#include <gtest/gtest.h>

#include "shell_daemon.hpp"

namespace {

using namespace std::chrono_literals;
using namespace test_support;

// A quiet session is looked at once a second, a busy one four times a
// second; this leaves room for a slow machine.
constexpr auto report_deadline = 5s;

// The next "foreground" message of session id that satisfies wanted; its
// "foreground" value, or none at the deadline.
std::optional<Json> next_foreground(Client& client, const TerminalId& id,
                                    const std::function<bool(const Json&)>& wanted = [](const Json&) { return true; },
                                    std::chrono::milliseconds deadline = report_deadline) {
    auto frame = client.wait_for(
        [&](const Received& frame) {
            return frame.type() == "foreground" && frame.message["id"] == id.to_string() &&
                   wanted(frame.message["foreground"]);
        },
        deadline);
    if (!frame) return std::nullopt;
    return frame->message["foreground"];
}

// Between a shell's fork and the job's exec, the job's process group is led by
// a copy of the shell, which is reported as it is; a slow machine makes that
// moment long enough to be seen. Tests wait for the values they expect.
std::function<bool(const Json&)> named(std::string name) {
    return [name = std::move(name)](const Json& foreground) {
        return foreground.is_object() && foreground["name"] == name;
    };
}
std::function<bool(const Json&)> equal_to(Json expected) {
    return [expected = std::move(expected)](const Json& foreground) { return foreground == expected; };
}

// Forgets the "foreground" messages kept so far.
void forget_foreground(Client& client) {
    std::erase_if(client.kept, [](const Received& frame) { return frame.type() == "foreground"; });
}

// No "foreground" message has come by the time the daemon answers a request
// sent now.
bool no_foreground_pending(Client& client) {
    if (client.request({{"type", "list"}}).is_null()) return false;
    for (const auto& frame : client.kept)
        if (frame.type() == "foreground") return false;
    return true;
}

// Real shells, two registered clients, and one session that the first spawned.
class Foreground : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(shells.started()) << shells.daemon().err();
        owner = shells.client();
        watcher = shells.client();
        ASSERT_TRUE(owner && watcher);
        const Json spawned = owner->request(spawn_request(id, shells.home()));
        ASSERT_TRUE(spawned.contains("ok")) << spawned;
        shell = {{"pid", spawned["ok"]["pid"]}, {"name", "sh"}, {"args", {"-sh"}}};
    }

    ShellDaemon shells;
    std::unique_ptr<Client> owner, watcher;
    const TerminalId id = test_id(1);
    Json shell;  // the login shell's foreground value
};

// After the spawn the shell is named; a job that prints nothing is named
// within about a second, and the shell again once the job ends. Every
// registered client hears the same, attached or not, and nothing while the
// foreground stays; the list and an attach carry the last value.
TEST_F(Foreground, EveryClientHearsTheShellThenItsJobThenTheShellAgain) {
    for (auto* client : {owner.get(), watcher.get()}) EXPECT_EQ(next_foreground(*client, id), shell);

    owner->send_input(id, "sleep 30\n");
    const auto job = next_foreground(*owner, id, named("sleep"));
    ASSERT_TRUE(job);
    EXPECT_EQ((*job)["args"], Json({"sleep", "30"}));
    EXPECT_NE((*job)["pid"], shell["pid"]);
    EXPECT_EQ(next_foreground(*watcher, id, equal_to(*job)), job);

    const Json list = watcher->request({{"type", "list"}});
    ASSERT_EQ(list["ok"]["sessions"].size(), 1u) << list;
    EXPECT_EQ(list["ok"]["sessions"][0]["foreground"], *job);
    const Json attached = watcher->request({{"type", "attach"}, {"id", id.to_string()}, {"formats", {"vt"}}});
    EXPECT_EQ(attached["ok"]["foreground"], *job) << attached;

    owner->send_input(id, "\x03");
    for (auto* client : {owner.get(), watcher.get()}) {
        EXPECT_EQ(next_foreground(*client, id, equal_to(shell)), shell);
        forget_foreground(*client);
    }

    // Several forced passes go by with the shell at its prompt.
    std::this_thread::sleep_for(2500ms);
    for (auto* client : {owner.get(), watcher.get()}) EXPECT_TRUE(no_foreground_pending(*client));
}

// A session whose output never stops is looked at on every pass: the program
// that floods it is named, then the shell when it is interrupted, and the
// same program is not reported again while it floods.
TEST_F(Foreground, FloodingSessionIsReportedAndOnlyOnChange) {
    // Nobody reads the flood: both clients only get messages.
    ASSERT_TRUE(owner->request({{"type", "detach"}, {"id", id.to_string()}}).contains("ok"));
    ASSERT_EQ(next_foreground(*watcher, id), shell);

    owner->send_input(id, "yes\n");
    const auto flooding = next_foreground(*watcher, id, named("yes"));
    ASSERT_TRUE(flooding);
    EXPECT_EQ((*flooding)["args"], Json({"yes"}));
    forget_foreground(*watcher);

    std::this_thread::sleep_for(1500ms);
    owner->send_input(id, "\x03");
    EXPECT_EQ(next_foreground(*watcher, id, equal_to(shell)), shell);
    for (const auto& frame : watcher->kept)
        EXPECT_FALSE(frame.type() == "foreground" && frame.message["foreground"] == *flooding)
            << "the flooding program was reported again";
}

}  // namespace
