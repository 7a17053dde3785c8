// The daemon under load and faults: twenty flooding sessions with their
// clients, a client that stops reading, one killed in the middle of a large
// snapshot, clients that send garbage, one that vanishes while attached;
// hostile programs: one that ignores the hang-up, one that reads none of what
// a client sends it, one that asks the terminal questions and reads no
// answer, agents that start thousands of sessions on the hook socket; and
// hostile clients: one that attaches a large session over and over, others
// that attach and leave at once, one that floods requests and never reads,
// sizes past the bound, two clients resizing one session at once.
// Nobody else may notice, and once everything is gone the daemon must be back
// to the descriptors, threads and memory it started with.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hook_post.hpp"
#include "hooks.hpp"
#include "platform/peer_hang_up.hpp"
#include "shell_daemon.hpp"

namespace {

using namespace std::chrono_literals;
using namespace test_support;

constexpr int session_count = 20;
// Attached by the client that stops reading; few enough that it can catch up
// with their floods once it reads again.
constexpr int stalled_sessions = 4;

// What the daemon process holds, from /proc.
struct Usage {
    std::size_t descriptors = 0;
    std::size_t threads = 0;
    std::size_t resident_kib = 0;  // VmRSS
    std::size_t peak_kib = 0;      // VmHWM
};

std::size_t entries(const std::string& dir) {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(dir, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
        ++count;
    return count;
}

Usage usage_of(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    Usage usage{entries(proc + "/fd"), entries(proc + "/task")};
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) usage.resident_kib = std::stoul(line.substr(6));
        if (line.starts_with("VmHWM:")) usage.peak_kib = std::stoul(line.substr(6));
    }
    return usage;
}

std::ostream& operator<<(std::ostream& out, const Usage& usage) {
    return out << usage.descriptors << " descriptors, " << usage.threads << " threads, " << usage.resident_kib
               << " KiB resident (peak " << usage.peak_kib << " KiB)";
}

// Waits until the daemon holds no more descriptors and threads than it did
// before; what it holds then.
// The margin for what glibc keeps for reuse however it is tuned: about
// 128 KiB of padding at the top of each per-thread arena (one for nearly
// every thread that ran, 8 per core at most) and the stacks of ended threads
// it caches. A single session's engine with a full scrollback holds more than
// 10 MiB, and the freed memory the arenas kept before they were tuned came to
// 30-260 MiB here.
constexpr std::size_t kept_for_reuse_kib = 16 * 1024;

// Whether memory is back near where it was. A sanitizer's allocator holds
// freed memory back on purpose; the plain build must give it back.
bool memory_back(const Usage& before, const Usage& after) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    return after.resident_kib < before.resident_kib + kept_for_reuse_kib;
#else
    (void)before;
    (void)after;
    return true;
#endif
}

// Waits until the daemon is back to the descriptors, threads and memory it
// had before: threads wind down and memory is handed back a moment after
// the sessions and connections have gone.
Usage expect_wound_down(ShellDaemon& shells, const Usage& before) {
    Usage after;
    const bool wound_down = eventually(
        [&] {
            after = usage_of(shells.daemon().pid());
            return after.descriptors <= before.descriptors && after.threads <= before.threads &&
                   memory_back(before, after);
        },
        30s);
    EXPECT_TRUE(wound_down) << "before: " << before << "\nafter: " << after << "\nthreads now:\n"
                            << ::testing::PrintToString(shells.daemon().process().thread_names());
    return after;
}

Json attach(const TerminalId& id) { return {{"type", "attach"}, {"id", id.to_string()}, {"formats", {"vt"}}}; }

// Lines of printable text with colour changes, forever, different for each session.
std::string flood_command(int n) {
    return "yes \"$(printf 'flood %02d \\033[3" + std::to_string(1 + n % 7) +
           "mcoloured\\033[0m and plain text to fill the line 0123456789' " + std::to_string(n) + ")\"\n";
}

// A connection whose frames its own thread reads and counts until stopped.
class Reader {
public:
    explicit Reader(std::unique_ptr<Client> client) : client_(std::move(client)) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                auto frame = client_->next(100ms);
                if (!frame) {
                    if (client_->closed()) break;
                    continue;
                }
                if (frame->kind == 1) output_.fetch_add(frame->payload.size());
                if (frame->type() == "snapshot") snapshots_.fetch_add(1);
            }
        });
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { stop(); }

    std::uint64_t output() const { return output_.load(); }
    std::uint64_t snapshots() const { return snapshots_.load(); }
    // Stops the thread; the connection is the caller's again.
    Client& stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        return *client_;
    }

private:
    std::unique_ptr<Client> client_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> output_{0};
    std::atomic<std::uint64_t> snapshots_{0};
    std::thread thread_;
};

// A client that lists the sessions again and again, timing every answer.
class Lister {
public:
    explicit Lister(std::unique_ptr<Client> client) : client_(std::move(client)) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                const auto start = std::chrono::steady_clock::now();
                const Json answer = client_->request({{"type", "list"}}, 30s);
                const auto took = std::chrono::steady_clock::now() - start;
                {
                    std::lock_guard lock(mutex_);
                    latencies_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(took));
                    if (!answer.contains("ok")) failures_.push_back(answer.dump());
                }
                client_->kept.clear();  // broadcasts: not what this client watches
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    ~Lister() { stop(); }

    Client& stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        return *client_;
    }
    std::vector<std::chrono::milliseconds> latencies() {
        std::lock_guard lock(mutex_);
        return latencies_;
    }
    std::vector<std::string> failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    std::unique_ptr<Client> client_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::chrono::milliseconds> latencies_;
    std::vector<std::string> failures_;
    std::thread thread_;
};

// Connects a child process that reads part of what the daemon sends, the
// beginning of the attach's snapshot of id, and kills it there, while the
// daemon is still writing that snapshot to it.
void kill_during_snapshot(ShellDaemon& shells, const TerminalId& id) {
    auto victim = shells.client();
    ASSERT_TRUE(victim);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    victim->send(attach(id));
    const int socket = victim->fd();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls in the child of a threaded process.
        static char buffer[16384];
        std::size_t total = 0;
        while (total < 256 * 1024) {
            const ssize_t n = ::read(socket, buffer, sizeof buffer);
            if (n <= 0) ::_exit(1);
            total += static_cast<std::size_t>(n);
        }
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    victim.reset();  // the child holds the only copy of the connection now
    ::close(ready[1]);
    pollfd entry{ready[0], POLLIN, 0};
    const bool reading = ::poll(&entry, 1, 20'000) == 1;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ASSERT_TRUE(reading) << "the child did not get the beginning of the snapshot";
}

// Connections that say hello and then send random bytes followed by zeros:
// whatever frame the bytes leave open, the zeros end it within the largest
// frame and then read as a zero length, so the daemon must close each one.
void send_garbage(ShellDaemon& shells, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::unique_ptr<Client>> clients;
    for (int n = 0; n < 4; ++n) {
        auto client = shells.client();
        ASSERT_TRUE(client);
        Bytes garbage(4096 + random() % 65536);
        for (auto& byte : garbage) byte = static_cast<std::uint8_t>(random());
        garbage.insert(garbage.end(), 1'048'600, 0);
        client->send_bytes(garbage);
        clients.push_back(std::move(client));
    }
    for (auto& client : clients) EXPECT_TRUE(client->until_closed()) << "a garbage connection stayed open";
}

// The threads of the daemon's connections: a reader and a writer each.
std::ptrdiff_t connection_threads(Process& daemon) {
    const auto names = daemon.thread_names();
    return std::count(names.begin(), names.end(), "client") + std::count(names.begin(), names.end(), "client-write");
}

// A connection ends at its teardown even while its writer is stuck on a
// client that reads nothing: a client that sent garbage, or closed its
// sending side, and never reads again must not keep the connection's threads
// and socket for as long as it keeps its end open.
TEST(Faults, TeardownEndsTheConnectionOfAClientThatDoesNotRead) {
    Daemon daemon;
    ASSERT_TRUE(daemon.started()) << daemon.err();
    const std::pair<const char*, void (*)(Client&)> endings[] = {
        {"a zero length", [](Client& client) { client.send_bytes(Bytes(5, 0)); }},
        {"the end of its stream", [](Client& client) { ::shutdown(client.fd(), SHUT_WR); }},
    };
    for (const auto& [name, end] : endings) {
        auto client = Client::connect(daemon.socket());
        ASSERT_TRUE(client);
        const int small = 4096;
        ASSERT_EQ(::setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        ASSERT_FALSE(client->hello().is_null());
        // About 1 MB of responses, far more than the socket holds: the
        // writer is in the middle of a write when the teardown comes.
        for (int n = 0; n < 20'000; ++n) client->send({{"type", "list"}});
        end(*client);
        EXPECT_TRUE(eventually([&] { return connection_threads(daemon.process()) == 0; })) << name;
        EXPECT_TRUE(client->until_closed()) << name;
    }
}

// A program a session runs, killed when the test ends however it ends, so
// that none outlives it.
struct KilledAtTheEnd {
    int pid;
    ~KilledAtTheEnd() { ::kill(pid, SIGKILL); }
};

// The program a process runs now, from /proc; empty once it has gone.
std::string program_of(int pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The targets of the descriptors that `now` has and `before` did not.
std::vector<std::string> added(const std::map<int, std::string>& before, const std::map<int, std::string>& now) {
    std::vector<std::string> targets;
    for (const auto& [fd, target] : now) {
        const auto found = before.find(fd);
        if (found == before.end() || found->second != target) targets.push_back(target);
    }
    return targets;
}

// A session whose program ignores the hang-up: one that keeps the terminal
// and is closed, and one run with nohup, which lets the terminal go and so
// ends the session by itself. The program goes on running, but the daemon
// lets go at once of the session's thread, terminal and engine (with a full
// scrollback), and reaps the program once it ends.
TEST(Faults, SessionWhoseProgramIgnoresTheHangUpKeepsNothingAndIsReapedWhenItEnds) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    const pid_t daemon = shells.daemon().pid();
    auto client = shells.client();
    ASSERT_TRUE(client);
    const Usage before = usage_of(daemon);
    const auto descriptors = descriptor_targets(daemon);

    const char* const programs[] = {"trap '' HUP; exec sleep 600", "exec nohup sleep 600"};
    for (std::uint8_t n = 0; n < std::size(programs); ++n) {
        SCOPED_TRACE(programs[n]);
        const TerminalId id = test_id(n);
        const Json spawned = client->request(spawn_request(id, shells.home(), std::nullopt, size_json(200, 50)));
        ASSERT_TRUE(spawned.contains("ok")) << spawned;
        const int program = spawned["ok"]["pid"];
        const KilledAtTheEnd killer{program};
        client->send_input(id, "seq 1 20000; echo filled$((1+1))\n");
        std::string output;
        ASSERT_TRUE(client->output_until(id, "filled2", output, 60s));
        const Usage loaded = usage_of(daemon);
        client->send_input(id, std::string(programs[n]) + "\n");
        ASSERT_TRUE(eventually([&] { return program_of(program) == "sleep"; }, 60s)) << program_of(program);

        ASSERT_TRUE(client->request({{"type", "close"}, {"id", id.to_string()}}).contains("ok"));
        // What stays while the program runs is the reaper's: its thread, its
        // epoll set and the program's pidfd; no terminal, pipe or "pty" thread.
        auto only_the_reapers = [&] {
            const auto names = shells.daemon().process().thread_names();
            const auto kept = added(descriptors, descriptor_targets(daemon));
            return std::count(names.begin(), names.end(), "pty") == 0 &&
                   std::all_of(kept.begin(), kept.end(), [](const auto& kind) { return kind.starts_with("anon_inode:"); });
        };
        EXPECT_TRUE(eventually(only_the_reapers))
            << ::testing::PrintToString(added(descriptors, descriptor_targets(daemon))) << "\nthreads now:\n"
            << ::testing::PrintToString(shells.daemon().process().thread_names());
        const Usage closed = usage_of(daemon);
        EXPECT_EQ(program_of(program), "sleep") << "the program was not to be killed";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // The engine with its full scrollback alone held more than 20 MiB.
        EXPECT_LT(closed.resident_kib + 16 * 1024, loaded.resident_kib) << "loaded: " << loaded << "\nclosed: " << closed;
#endif

        ::kill(program, SIGKILL);
        EXPECT_TRUE(eventually([&] { return parent_of(program) != daemon; })) << "the program is left a zombie";
        Usage after;
        EXPECT_TRUE(eventually([&] {
            after = usage_of(daemon);
            return after.threads <= before.threads && after.descriptors <= before.descriptors;
        })) << "before: " << before << "\nafter: " << after;
    }
}

// How many of the daemon's connection readers ("client" threads) wait on a
// condition, as a reader does only while its session has no room for more
// input: an idle reader waits in a read of its socket, and one that waits
// for a lock makes a plain futex wait, not a bitset wait.
int readers_waiting_for_room(pid_t daemon) {
    int waiting = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/task", error)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        std::ifstream syscall(task.path() / "syscall");
        std::string number, address, operation;
        if (name != "client" || !(syscall >> number >> address >> operation) || number != std::to_string(SYS_futex))
            continue;
        if ((std::stoul(operation, nullptr, 16) & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET) ++waiting;
    }
    return waiting;
}

// 300 MiB of input to a program that reads none: the daemon keeps a few MiB
// of it and holds back the sender alone. Other clients are served meanwhile,
// on that session and on others, and closing the session lets the sender go
// on: its reader takes the rest of its frames, for a session that has gone.
TEST(Faults, InputThatTheProgramDoesNotReadHoldsBackItsSenderAlone) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    const pid_t daemon = shells.daemon().pid();
    auto owner = shells.client();
    ASSERT_TRUE(owner);
    const TerminalId full = test_id(1), other_session = test_id(2);
    const Json spawned = owner->request(spawn_request(full, shells.home()));
    ASSERT_TRUE(spawned.contains("ok")) << spawned;
    ASSERT_TRUE(owner->request(spawn_request(other_session, shells.home())).contains("ok"));
    const int program = spawned["ok"]["pid"];
    const KilledAtTheEnd killer{program};
    // In raw mode the terminal takes no more once its buffer is full.
    owner->send_input(full, "stty raw -echo; exec sleep 600\n");
    ASSERT_TRUE(eventually([&] { return program_of(program) == "sleep"; }, 60s)) << program_of(program);
    const Usage before = usage_of(daemon);

    auto sender = shells.client();
    ASSERT_TRUE(sender);
    constexpr int frames = 300;
    const Bytes mebibyte(1 << 20, 'x');
    std::atomic<int> sent{0};
    std::thread flood([&] {
        for (int n = 0; n < frames; ++n) {
            sender->send_frame(2, full, mebibyte);
            sent.fetch_add(1);
        }
    });
    const struct Stopper {
        Client& sender;
        std::thread& flood;
        ~Stopper() {
            ::shutdown(sender.fd(), SHUT_RDWR);  // a send that is still blocked fails
            flood.join();
        }
    } stopper{*sender, flood};

    // The daemon has taken as much as it keeps for the session, and the
    // sender's reader waits (or, were there no bound, all has been taken).
    ASSERT_TRUE(eventually([&] { return sent.load() == frames || readers_waiting_for_room(daemon) == 1; }, 60s))
        << sent.load();
    auto other = shells.client();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->request({{"type", "list"}})["ok"]["sessions"].size(), 2u);
    EXPECT_TRUE(
        other->request({{"type", "resize"}, {"id", full.to_string()}, {"size", size_json(100, 30)}}).contains("ok"));
    other->send_input(other_session, "echo echoed$((1+1))\n");
    std::string echoed;
    EXPECT_TRUE(owner->output_until(other_session, "echoed2", echoed));
    EXPECT_LT(sent.load(), frames) << "the daemon took all the input";

    // Another sender to the full session waits too, then goes away: its
    // reader sees the hang-up, takes what the socket still held, and the
    // connection ends while the session is still full.
    const auto threads = connection_threads(shells.daemon().process());
    {
        auto vanishing = shells.client();
        ASSERT_TRUE(vanishing);
        vanishing->send_frame(2, full, mebibyte);
        EXPECT_TRUE(eventually([&] { return readers_waiting_for_room(daemon) == 2; }));
    }
    EXPECT_TRUE(eventually([&] { return connection_threads(shells.daemon().process()) == threads; }))
        << "the vanished sender's reader waits on";
    EXPECT_EQ(readers_waiting_for_room(daemon), 1);

    EXPECT_TRUE(other->request({{"type", "close"}, {"id", full.to_string()}}).contains("ok"));
    EXPECT_TRUE(eventually([&] { return sent.load() == frames; }, 60s)) << sent.load() << " frames sent";
    EXPECT_TRUE(sender->request({{"type", "list"}}).contains("ok")) << "the sender's reader is still held";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const Usage after = usage_of(daemon);
    EXPECT_LT(after.peak_kib, before.peak_kib + 64 * 1024) << "before: " << before << "\nafter: " << after;
#endif
}

// The hostile programs and clients that run beside the floods.
struct Hostile {
    static constexpr int input_frames = 64;  // of a MiB each, sixteen times what a session keeps
    static constexpr int agents = 2000;      // each starts an agent session of its own

    TerminalId ignorer = test_id(40), reads_nothing = test_id(41), asker = test_id(42);
    int ignorer_program = 0;
    std::unique_ptr<Reader> owner;  // spawned the three sessions and reads their output
    std::unique_ptr<Client> sender;
    std::atomic<int> sent{0};
    std::thread flood;
    std::atomic<int> posted{0};
    std::thread poster;

    ~Hostile() {
        if (ignorer_program > 0) ::kill(ignorer_program, SIGKILL);
        if (sender) ::shutdown(sender->fd(), SHUT_RDWR);  // a send still blocked fails
        if (flood.joinable()) flood.join();
        if (poster.joinable()) poster.join();
    }
};

void start_hostile(ShellDaemon& shells, Hostile& hostile) {
    auto owner = shells.client();
    ASSERT_TRUE(owner);
    const std::pair<TerminalId, std::string> programs[] = {
        {hostile.ignorer, "trap '' HUP; exec sleep 600"},
        // In raw mode the terminal takes no more once its buffer is full.
        {hostile.reads_nothing, "stty raw -echo; exec sleep 600"},
        {hostile.asker, "stty raw -echo; exec yes \"$(printf '\\033[c')\""},
    };
    for (const auto& [id, program] : programs) {
        const Json spawned = owner->request(spawn_request(id, shells.home()));
        ASSERT_TRUE(spawned.contains("ok")) << spawned;
        if (id == hostile.ignorer) hostile.ignorer_program = spawned["ok"]["pid"];
        owner->send_input(id, program + "\n");
    }
    ASSERT_TRUE(eventually([&] { return program_of(hostile.ignorer_program) == "sleep"; }, 60s));
    hostile.owner = std::make_unique<Reader>(std::move(owner));

    hostile.sender = shells.client();
    ASSERT_TRUE(hostile.sender);
    hostile.flood = std::thread([&hostile] {
        const Bytes mebibyte(1 << 20, 'i');
        for (int n = 0; n < Hostile::input_frames; ++n) {
            hostile.sender->send_frame(2, hostile.reads_nothing, mebibyte);
            hostile.sent.fetch_add(1);
        }
    });
    hostile.poster = std::thread([&hostile, hooks = shells.daemon().hooks()] {
        for (int n = 0; n < Hostile::agents; ++n) {
            const Json event = {{"session_id", "agent-" + std::to_string(n)}, {"hook_event_name", "SessionStart"}};
            post_raw(hooks, post_text(event.dump()));
            hostile.posted.fetch_add(1);
        }
    });
}

// After the hostile sessions have been closed: the program that ignores the
// hang-up still runs and is reaped once it ends, the sender goes on, and the
// journal keeps the agent sessions posted to last.
void end_hostile(Hostile& hostile, Client& closer) {
    EXPECT_EQ(program_of(hostile.ignorer_program), "sleep") << "the program that ignores the hang-up was killed";
    ::kill(std::exchange(hostile.ignorer_program, 0), SIGKILL);
    EXPECT_TRUE(eventually([&] { return hostile.sent.load() == Hostile::input_frames; }, 60s)) << hostile.sent.load();
    hostile.flood.join();
    EXPECT_TRUE(hostile.sender->request({{"type", "list"}}).contains("ok"));
    hostile.sender.reset();
    hostile.owner.reset();

    hostile.poster.join();
    const auto req = closer.send({{"type", "subscribe_hooks"}});
    std::size_t replayed = 0;
    while (auto frame = closer.next()) {
        if (frame->is_response(req)) break;
        if (frame->type() == "hook") ++replayed;
    }
    EXPECT_EQ(replayed, vornix_daemon::hooks::max_agent_sessions);
}

// Everything at once. The figures measured go to standard output.
TEST(Load, FaultsDisturbNoOneAndLeaveNothingBehind) {
    ShellDaemon shells;
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    const pid_t pid = shells.daemon().pid();
    const Usage before = usage_of(pid);

    auto lister = std::make_unique<Lister>(shells.client());

    // Twenty clients, each spawning one flooding session and reading it.
    std::vector<std::unique_ptr<Reader>> readers;
    for (int n = 0; n < session_count; ++n) {
        auto client = shells.client();
        ASSERT_TRUE(client);
        const Json spawned = client->request(spawn_request(test_id(n), shells.home()));
        ASSERT_TRUE(spawned.contains("ok")) << spawned;
        client->send_input(test_id(n), flood_command(n));
        readers.push_back(std::make_unique<Reader>(std::move(client)));
    }
    // Enough output that every scrollback is full and a snapshot is large.
    for (int n = 0; n < session_count; ++n)
        ASSERT_TRUE(eventually([&] { return readers[n]->output() > 2'000'000; }, 60s)) << n;
    Hostile hostile;
    ASSERT_NO_FATAL_FAILURE(start_hostile(shells, hostile));

    // A client attaches to a few sessions and then reads nothing.
    auto stalled = shells.client();
    ASSERT_TRUE(stalled);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(stalled->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    std::uint64_t last_attach = 0;
    for (int n = 1; n <= stalled_sessions; ++n) last_attach = stalled->send(attach(test_id(n)));
    ASSERT_TRUE(stalled->response(last_attach));
    auto stalled_sessions_output = [&] {
        std::uint64_t sum = 0;
        for (int n = 1; n <= stalled_sessions; ++n) sum += readers[n]->output();
        return sum;
    };
    const std::uint64_t output_at_stall = stalled_sessions_output();

    std::vector<std::uint64_t> output_at_faults;
    for (const auto& reader : readers) output_at_faults.push_back(reader->output());

    ASSERT_NO_FATAL_FAILURE(kill_during_snapshot(shells, test_id(0)));
    ASSERT_NO_FATAL_FAILURE(send_garbage(shells, 2024));

    // The last session's client goes without a detach, its socket reset.
    Client& vanishing = readers.back()->stop();
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(vanishing.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    readers.pop_back();
    // Its session goes on: a new client attaches and sees it flooding.
    auto successor = shells.client();
    ASSERT_TRUE(successor);
    ASSERT_TRUE(successor->request(attach(test_id(session_count - 1))).contains("ok"));
    auto snapshot = successor->snapshot(test_id(session_count - 1));
    ASSERT_TRUE(snapshot);
    // About as large as the one the killed client was reading: far more
    // than the 256 KiB it read and the 208 KiB a socket holds, so the daemon
    // was still writing it.
    EXPECT_GT(snapshot->data.size(), 768'000u);
    std::string flood;
    EXPECT_TRUE(successor->output_until(test_id(session_count - 1), "flood 19", flood));
    auto successor_reader = std::make_unique<Reader>(std::move(successor));

    // Everything those sessions printed since went to the stalled client's
    // outbox too, but for what its socket holds: once that is past 8 MiB its
    // output has been dropped. When it reads again it gets the backlog, then
    // fresh snapshots of the sessions whose output it lost.
    EXPECT_TRUE(eventually([&] { return stalled_sessions_output() > output_at_stall + 10'000'000; }, 60s));
    auto resumed = std::make_unique<Reader>(std::move(stalled));
    EXPECT_TRUE(eventually([&] { return resumed->snapshots() > stalled_sessions; }, 60s))
        << resumed->snapshots() << " snapshots";
    resumed.reset();

    // Every reader went on receiving its session's output, and is answered.
    for (std::size_t n = 0; n < readers.size(); ++n) {
        EXPECT_TRUE(eventually([&] { return readers[n]->output() > output_at_faults[n] + 100'000; }, 30s)) << n;
        Client& client = readers[n]->stop();
        EXPECT_TRUE(client.request({{"type", "list"}}).contains("ok")) << n;
    }

    Client& closer = lister->stop();
    const auto latencies = lister->latencies();
    const auto failures = lister->failures();
    for (int n = 0; n < session_count; ++n)
        EXPECT_TRUE(closer.request({{"type", "close"}, {"id", test_id(n).to_string()}}).contains("ok")) << n;
    for (const TerminalId& id : {hostile.ignorer, hostile.reads_nothing, hostile.asker})
        EXPECT_TRUE(closer.request({{"type", "close"}, {"id", id.to_string()}}).contains("ok")) << id.to_string();
    EXPECT_EQ(closer.request({{"type", "list"}})["ok"]["sessions"], Json::array());
    end_hostile(hostile, closer);
    const Usage loaded = usage_of(pid);

    EXPECT_TRUE(successor_reader->stop().request({{"type", "list"}}).contains("ok"));
    readers.clear();
    successor_reader.reset();
    lister.reset();

    // Every shell has been hung up and every connection has gone: the
    // sessions' and connections' threads wind down on their own.
    const Usage after = expect_wound_down(shells, before);

    ASSERT_FALSE(latencies.empty());
    EXPECT_TRUE(failures.empty()) << failures.front();
    // Every list was answered within the lister's deadline (a failure
    // otherwise); how fast is a figure to read, not to judge on a machine of
    // unknown speed.
    auto sorted = latencies;
    std::sort(sorted.begin(), sorted.end());

    std::cout << "before: " << before << "\nwith the sessions closed: " << loaded << "\nafter: " << after
              << "\nlist answers: " << sorted.size() << ", median " << sorted[sorted.size() / 2].count()
              << " ms, 99th percentile " << sorted[sorted.size() * 99 / 100].count() << " ms, longest "
              << sorted.back().count() << " ms\n";

}

// The median, 99th percentile and longest of latencies in milliseconds, for the figures printed.
std::string spread(std::vector<double> ms) {
    if (ms.empty()) return "none";
    std::sort(ms.begin(), ms.end());
    std::ostringstream text;
    text.precision(2);
    text << std::fixed << ms.size() << ", median " << ms[ms.size() / 2] << " ms, 99th percentile "
         << ms[ms.size() * 99 / 100] << " ms, longest " << ms.back() << " ms";
    return text.str();
}

// The rows and columns a session's shell sees, as `stty size` prints them.
std::string stty_size(Client& client, const TerminalId& id, int n) {
    client.send_input(id, "echo \"Z$((" + std::to_string(n) + "+0))=$(stty size)=\"\n");
    const std::string begin = "Z" + std::to_string(n) + "=";
    std::string output;
    if (!client.output_until(id, begin, output) || !client.output_until(id, "=\r", output)) return "nothing";
    const auto at = output.rfind(begin) + begin.size();
    return output.substr(at, output.find('=', at) - at);
}

// Hostile clients all at once, on the daemon built with a 16 MiB queue limit
// in place of 1 GiB (small_queue_daemon), so the flooder meets it soon.
// Meanwhile a list and the echo of an unrelated session are answered, and
// only the flooder is cut off.
TEST(Load, HostileClientsDisturbNoOneAndLeaveNothingBehind) {
    ShellDaemon shells("/bin/sh", {}, SMALL_QUEUE_DAEMON_PATH);
    ASSERT_TRUE(shells.started()) << shells.daemon().err();
    const pid_t pid = shells.daemon().pid();
    const Usage before = usage_of(pid);
    const TerminalId large = test_id(1), echo = test_id(2), resized = test_id(3);

    // 10,000 rows of scrollback: each attach redraws about 600 KB.
    auto owner = shells.client();
    ASSERT_TRUE(owner);
    const std::vector<std::string> print_rows = {
        "sh", "-c", "seq -f 'row %g of the large session' 12000; echo L$((1+1))ARGE; exec cat"};
    ASSERT_TRUE(owner->request(spawn_request(large, shells.home(), print_rows)).contains("ok"));
    std::string printed;
    ASSERT_TRUE(owner->output_until(large, "L2ARGE", printed, 60s));
    auto owner_reader = std::make_unique<Reader>(std::move(owner));

    auto typist = shells.client();
    ASSERT_TRUE(typist);
    const std::vector<std::string> echoing = {"sh", "-c", "stty raw -echo; echo E$((1+1))CHO; exec cat"};
    ASSERT_TRUE(typist->request(spawn_request(echo, shells.home(), echoing)).contains("ok"));
    std::string typed;
    ASSERT_TRUE(typist->output_until(echo, "E2CHO", typed));

    auto sizer = shells.client();
    ASSERT_TRUE(sizer);
    ASSERT_TRUE(sizer->request(spawn_request(resized, shells.home())).contains("ok"));

    auto lister = std::make_unique<Lister>(shells.client());
    std::atomic<bool> done{false};
    std::vector<std::thread> hostile;

    // One client attaches the large session over and over, reading each snapshot.
    std::atomic<int> reattached{0};
    hostile.emplace_back([&] {
        auto client = shells.client();
        while (client && !done.load()) {
            if (!client->response(client->send(attach(large))) || !client->snapshot(large)) break;
            client->kept.clear();
            reattached.fetch_add(1);
        }
    });
    // Others connect, say hello, ask to attach it and leave at once.
    std::atomic<int> churned{0};
    for (int t = 0; t < 4; ++t) {
        hostile.emplace_back([&] {
            for (int n = 0; n < 50; ++n) {
                if (auto client = shells.client()) {
                    client->send(attach(large));
                    churned.fetch_add(1);
                }
            }
        });
    }
    // One asks for snapshot after snapshot and reads nothing.
    auto flooder = shells.client();
    ASSERT_TRUE(flooder);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(flooder->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    // Sends fail once the daemon has ended the connection.
    std::thread flooding([&] {
        for (int n = 0; n < 200; ++n) flooder->send(attach(large));
    });
    // Two resize one session at the same moment, over and over.
    for (int t = 0; t < 2; ++t) {
        hostile.emplace_back([&, t] {
            auto client = shells.client();
            for (int n = 0; client && n < 50; ++n) {
                const Json size = t == 0 ? size_json(100 + n, 30) : size_json(120, 40 + n);
                EXPECT_TRUE(client->request({{"type", "resize"}, {"id", resized.to_string()}, {"size", size}})
                                .contains("ok"));
            }
        });
    }

    // Sizes past the bound are refused at once, spawned or resized.
    const Json spawn_refused = sizer->request(spawn_request(test_id(4), shells.home(), std::nullopt, size_json(65535, 65535)));
    EXPECT_TRUE(spawn_refused.contains("error")) << spawn_refused;
    for (const auto& [cols, rows] : {std::pair{65535, 65535}, std::pair{20000, 20000}, std::pair{2000, 2000}}) {
        const Json refused =
            sizer->request({{"type", "resize"}, {"id", echo.to_string()}, {"size", size_json(cols, rows)}});
        EXPECT_TRUE(refused.contains("error")) << cols << "x" << rows << ": " << refused;
    }

    // The unrelated session echoes every keystroke meanwhile.
    std::vector<double> echoes;
    for (int n = 0; n < 200; ++n) {
        const std::string key(1, static_cast<char>('a' + n % 26));
        const auto start = std::chrono::steady_clock::now();
        typist->send_input(echo, key);
        std::string seen;
        ASSERT_TRUE(typist->output_until(echo, key, seen)) << "keystroke " << n;
        echoes.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        typist->kept.clear();
    }

    // The flooder alone is cut off: the daemon ends its stream, seen
    // without reading a byte of what it was sent.
    flooding.join();
    EXPECT_TRUE(eventually([&] { return tavrel::platform::peer_hung_up(flooder->fd()); }, 60s))
        << "the flooder's connection is still open";
    EXPECT_TRUE(flooder->until_closed());
    done.store(true);
    for (auto& thread : hostile) thread.join();
    EXPECT_GT(reattached.load(), 0);
    EXPECT_EQ(churned.load(), 200);

    // After the resizes, the engine's size (an attach reports it) is the one
    // the shell sees.
    const Json attached = sizer->request(attach(resized));
    ASSERT_TRUE(attached.contains("ok")) << attached;
    const Json size = attached["ok"]["size"];
    EXPECT_EQ(stty_size(*sizer, resized, 1), std::to_string(size["rows"].get<int>()) + " " +
                                                 std::to_string(size["cols"].get<int>()));

    Client& closer = lister->stop();
    const auto latencies = lister->latencies();
    const auto failures = lister->failures();
    EXPECT_TRUE(failures.empty()) << failures.front();
    for (const TerminalId& id : {large, echo, resized})
        EXPECT_TRUE(closer.request({{"type", "close"}, {"id", id.to_string()}}).contains("ok"));
    lister.reset();
    owner_reader.reset();
    typist.reset();
    sizer.reset();
    flooder.reset();

    const Usage after = expect_wound_down(shells, before);

    std::vector<double> lists;
    for (const auto& latency : latencies) lists.push_back(static_cast<double>(latency.count()));
    std::cout << "before: " << before << "\nafter: " << after << "\nlarge-session attaches read: " << reattached.load()
              << ", attach-and-leave connections: " << churned.load() << "\nkeystroke echoes: " << spread(echoes)
              << "\nlist answers: " << spread(lists) << "\n";
    // What glibc keeps for reuse, far less than the flooder alone had queued.
    EXPECT_TRUE(memory_back(before, after)) << "before: " << before << "\nafter: " << after;
}

}  // namespace
