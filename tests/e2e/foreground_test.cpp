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

// No "foreground" message has come by the time the daemon answers a request
// sent now.
bool no_foreground_pending(Client& client) {
    if (client.request({{"type", "list"}}).is_null()) return false;
    for (const auto& frame : client.kept)
        if (frame.type() == "foreground") return false;
    return true;
}

// After the spawn the shell is named; a job that prints nothing is named
// within about a second, and the shell again once the job ends. Every
// registered client hears the same, attached or not, and nothing while the
// foreground stays; the list and an attach carry the last value.
TEST(Foreground, ShellThenItsJobThenTheShellAgain) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto owner = shells.client();
    auto watcher = shells.client();
    ASSERT_TRUE(owner && watcher);
    const TerminalId id = test_id(1);
    const Json spawned = owner->request(spawn_request(id, shells.home()));
    ASSERT_TRUE(spawned.contains("ok")) << spawned;
    const Json shell = {{"pid", spawned["ok"]["pid"]}, {"name", "sh"}, {"args", {"-sh"}}};

    for (auto* client : {owner.get(), watcher.get()}) EXPECT_EQ(next_foreground(*client, id), shell);

    owner->send_input(id, "sleep 30\n");
    const auto job = next_foreground(*owner, id);
    ASSERT_TRUE(job);
    EXPECT_EQ((*job)["name"], "sleep");
    EXPECT_EQ((*job)["args"], Json({"sleep", "30"}));
    EXPECT_NE((*job)["pid"], shell["pid"]);
    EXPECT_EQ(next_foreground(*watcher, id), job);

    const Json list = watcher->request({{"type", "list"}});
    ASSERT_EQ(list["ok"]["sessions"].size(), 1u) << list;
    EXPECT_EQ(list["ok"]["sessions"][0]["foreground"], *job);
    const Json attached = watcher->request({{"type", "attach"}, {"id", id.to_string()}, {"formats", {"vt"}}});
    EXPECT_EQ(attached["ok"]["foreground"], *job) << attached;

    owner->send_input(id, "\x03");
    for (auto* client : {owner.get(), watcher.get()}) EXPECT_EQ(next_foreground(*client, id), shell);

    // Several forced passes go by with the shell at its prompt.
    std::this_thread::sleep_for(2500ms);
    for (auto* client : {owner.get(), watcher.get()}) EXPECT_TRUE(no_foreground_pending(*client));
}

// A session whose output never stops is looked at on every pass: the program
// that floods it is named, then the shell when it is interrupted, and the
// same program is not reported again while it floods.
TEST(Foreground, FloodingSessionIsReportedAndOnlyOnChange) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto owner = shells.client();
    auto watcher = shells.client();
    ASSERT_TRUE(owner && watcher);
    const TerminalId id = test_id(1);
    const Json spawned = owner->request(spawn_request(id, shells.home()));
    ASSERT_TRUE(spawned.contains("ok")) << spawned;
    // Nobody reads the flood: both clients only get messages.
    ASSERT_TRUE(owner->request({{"type", "detach"}, {"id", id.to_string()}}).contains("ok"));
    ASSERT_TRUE(next_foreground(*watcher, id));

    owner->send_input(id, "yes\n");
    const auto flooding = next_foreground(*watcher, id);
    ASSERT_TRUE(flooding);
    EXPECT_EQ((*flooding)["name"], "yes");
    EXPECT_EQ((*flooding)["args"], Json({"yes"}));

    std::this_thread::sleep_for(1500ms);
    owner->send_input(id, "\x03");
    const auto after = next_foreground(*watcher, id);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["name"], "sh") << "the flooding program was reported again";
    EXPECT_EQ((*after)["pid"], spawned["ok"]["pid"]);
}

}  // namespace
