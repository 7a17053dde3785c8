// Back-pressure end to end: a client that stops reading while its session
// floods costs the daemon a bounded amount of memory, holds up no one, and
// is given a fresh snapshot once it reads again.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "shell_daemon.hpp"

namespace {

using namespace std::chrono_literals;
using namespace test_support;

// The resident memory of a process, in bytes.
std::size_t resident(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// AddressSanitizer holds freed memory back for a while; without a small
// quarantine every frame the flood passes through would count as resident.
std::map<std::string, std::string> sanitizer_env() {
#if defined(__SANITIZE_ADDRESS__)
    return {{"ASAN_OPTIONS", "quarantine_size_mb=1:thread_local_quarantine_size_kb=64"}};
#else
    return {};
#endif
}

TEST(BackPressure, StalledClientCostsBoundedMemoryAndIsResynced) {
    ShellDaemon shells("/bin/sh", sanitizer_env());
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    auto stalled = Client::connect(shells.daemon().socket());
    ASSERT_TRUE(stalled);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(stalled->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_TRUE(stalled->hello().contains("ok"));
    auto other = shells.client();
    ASSERT_TRUE(other);

    // Two floods of 24 MB, each three times what the stalled client may have
    // queued; each ends in a file the test waits for, the second starts on a
    // line of input.
    const std::string home = shells.home();
    const std::string flood = "yes 'flood 0123456789 abcdefghijklmnopqrstuvwxyz' | head -c 24000000";
    const std::string script = flood + "; touch " + home + "/one; read x; " + flood + "; touch " + home +
                               "/two; read x; echo A$((1+1))B; exec sleep 60";
    [[maybe_unused]] const std::size_t before = resident(shells.daemon().pid());
    ASSERT_TRUE(stalled->request(spawn_request(test_id(1), home, std::vector<std::string>{"sh", "-c", script}))
                    .contains("ok"));

    // The other client is answered all along.
    auto wait_file = [&](const std::string& name) {
        return eventually([&] {
            EXPECT_TRUE(other->request({{"type", "list"}}).contains("ok"));
            return std::filesystem::exists(home + "/" + name);
        }, 120s);
    };
    ASSERT_TRUE(wait_file("one"));
    const std::size_t after_one = resident(shells.daemon().pid());
    other->send_input(test_id(1), "\n");
    ASSERT_TRUE(wait_file("two"));
    const std::size_t after_two = resident(shells.daemon().pid());
    // About 8 MiB queued for the stalled client, plus the engine's screen
    // and scrollback (and a sanitizer's own bookkeeping); the second flood
    // adds nothing. ThreadSanitizer's shadow memory multiplies every resident
    // byte, so there only the growth is judged.
#if !defined(__SANITIZE_THREAD__)
    EXPECT_LT(after_one, before + (40u << 20)) << before << " " << after_one;
#endif
    EXPECT_LT(after_two, after_one + (4u << 20)) << after_one << " " << after_two;

    // Reading again, the stalled client gets what was queued, then a fresh
    // snapshot, then the output that follows it.
    std::size_t output = 0;
    std::optional<Snapshot> snapshot;
    while (!snapshot) {
        auto frame = stalled->next();
        ASSERT_TRUE(frame) << "no snapshot after " << output << " bytes of output";
        if (frame->kind == 1) output += frame->payload.size();
        if (frame->type() == "snapshot") {
            stalled->kept.push_front(*frame);
            snapshot = stalled->snapshot(test_id(1));
            ASSERT_TRUE(snapshot);
        }
    }
    // The queue's 8 MiB, and what the socket's buffers held besides.
    EXPECT_GT(output, 7u << 20);
    EXPECT_LT(output, 9u << 20);
    EXPECT_FALSE(snapshot->output_in_between);
    other->send_input(test_id(1), "\n");
    std::string after;
    ASSERT_TRUE(stalled->output_until(test_id(1), "A2B", after)) << after;

    const tavrel::vt::GridSize size{80, 24, 8, 16};
    auto fresh = shells.client();
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->request({{"type", "attach"}, {"id", test_id(1).to_string()}, {"formats", {"vt"}}}).contains("ok"));
    auto final_snapshot = fresh->snapshot(test_id(1));
    ASSERT_TRUE(final_snapshot);
    const std::string data(snapshot->data.begin(), snapshot->data.end());
    const std::string final_data(final_snapshot->data.begin(), final_snapshot->data.end());
    EXPECT_TRUE(screen_text(size, data + after) == screen_text(size, final_data));
}

}  // namespace
