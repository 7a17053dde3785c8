// The agent-hook relay end to end: the real `vornix-daemon hook` against a
// socket the test listens on, and against the real daemon with a client.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base.hpp"
#include "protocol.hpp"
#include "transport.hpp"

namespace {

using namespace std::chrono_literals;
using tavrel::Fd;
using tavrel::protocol::Frame;
using tavrel::protocol::Json;

using Clock = std::chrono::steady_clock;

constexpr const char* terminal_id = "5f0c3a52-1d2e-4b8f-9a61-0c7d2e4b8f9a";
constexpr std::string_view reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";

// A private directory, removed with what is left in it.
struct TempDir {
    std::string path;
    TempDir() {
        // Short, so that the sockets stay in it rather than in the shared
        // fallback directory.
        char name[] = "/tmp/vhXXXXXX";
        EXPECT_NE(::mkdtemp(name), nullptr);
        path = name;
    }
    ~TempDir() { (void)std::system(("rm -rf '" + path + "'").c_str()); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count < 0 && errno == ENOTSOCK) return ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
        if (count <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

// Everything until end of stream, an error or a time-out.
std::string read_to_end(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

// A running vornix-daemon with pipes on its standard descriptors.
struct Process {
    pid_t pid = -1;
    Fd input, output, errors;

    Process(const std::vector<std::string>& words, const std::vector<std::string>& environment) {
        int in[2], out[2], err[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        std::vector<char*> argv{const_cast<char*>(VORNIX_DAEMON_PATH)};
        for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]), ::close(out[1]), ::close(err[1]);
        input.reset(in[1]);
        output.reset(out[0]);
        errors.reset(err[0]);
    }
    Process(const Process&) = delete;
    ~Process() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // The exit status, or none when the process is still running at the deadline.
    std::optional<int> wait(std::chrono::milliseconds limit = 20s) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
    }
    bool running() {
        int status = 0;
        return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
    }
};

// `vornix-daemon hook` with the given environment and standard input; the
// status once it has ended, with what it printed.
struct HookRun {
    std::optional<int> status;
    std::string printed;
};
HookRun run_hook(const std::vector<std::string>& environment, const std::string& input,
                 const std::vector<std::string>& extra_words = {}) {
    std::vector<std::string> words{"hook"};
    words.insert(words.end(), extra_words.begin(), extra_words.end());
    Process hook(words, environment);
    std::thread feeder([&, fd = hook.input.release()] {
        (void)write_all(fd, input);
        ::close(fd);
    });
    HookRun run;
    run.status = hook.wait();
    feeder.join();
    run.printed = read_to_end(hook.output.get()) + read_to_end(hook.errors.get());
    return run;
}

// A daemon on a channel of its own.
struct Daemon {
    TempDir dir;
    std::unique_ptr<Process> process;
    std::string socket = dir / "t.sock";
    std::string hooks = dir / "t-hooks.sock";

    Daemon() {
        process = std::make_unique<Process>(std::vector<std::string>{"serve", "--channel", "t", "--dir", dir.path},
                                            std::vector<std::string>{"HOME=" + dir.path});
        // The start line is printed once both sockets listen.
        std::string line;
        char c;
        while (line.find('\n') == std::string::npos && ::read(process->errors.get(), &c, 1) == 1) line += c;
        EXPECT_NE(line.find("serving"), std::string::npos) << line;
    }

    std::vector<std::string> hook_environment() const {
        return {"KELVARDIN_AGENT_SOCKET=" + hooks, std::string("KELVARDIN_TERMINAL_ID=") + terminal_id,
                "CLAUDE_CODE_SESSION_KIND=bg", "CLAUDE_BG_SOURCE=cron"};
    }
};

// A client connection: JSON messages out and in.
struct Client {
    Fd socket;
    std::uint64_t next_req = 1;

    explicit Client(const std::string& path) {
        auto connected = tavrel::transport::connect(path);
        EXPECT_TRUE(connected.ok());
        if (connected) socket = std::move(*connected);
        // Bounded waits: a missing message fails the test instead of hanging it.
        set_receive_timeout(socket.get(), 20s);
    }

    std::uint64_t request(Json message) {
        const auto req = next_req++;
        message["req"] = req;
        const std::string text = message.dump();
        const Frame frame{Frame::Message{tavrel::Bytes(text.begin(), text.end())}};
        const auto bytes = frame.encode();
        EXPECT_TRUE(write_all(socket.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
        return req;
    }

    // The next JSON message as its text; empty at end of stream or time-out.
    std::string next_text() {
        tavrel::protocol::FdStream stream{socket.get()};
        for (;;) {
            auto frame = Frame::read(stream);
            if (!frame) return {};
            if (auto* message = std::get_if<Frame::Message>(&frame->value))
                return std::string(message->payload.begin(), message->payload.end());
        }
    }
    Json next() {
        const auto text = next_text();
        return text.empty() ? Json() : Json::parse(text);
    }

    void hello() {
        const auto req = request({{"type", "hello"}, {"protocol", 1}, {"client", "test"}, {"version", "1"}});
        EXPECT_EQ(next()["req"], req);
    }
};

// A raw post on the hook socket; the daemon's answer, read to the end.
std::string post_raw(const std::string& hooks, const std::string& text) {
    auto connected = tavrel::transport::connect(hooks);
    if (!connected) return "not connected";
    set_receive_timeout(connected->get(), 20s);
    (void)write_all(connected->get(), text);
    ::shutdown(connected->get(), SHUT_WR);  // no waiting out the pause on a short post
    return read_to_end(connected->get());
}

std::string post_text(const std::string& body, const std::string& headers = "") {
    return "POST /hook HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string event(const std::string& session, const std::string& name) {
    return Json{{"session_id", session}, {"hook_event_name", name}}.dump();
}

class HookSubcommand : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir / "h.sock";
    Fd listener;
    void SetUp() override {
        auto bound = tavrel::transport::bind(path);
        ASSERT_TRUE(bound.ok());
        listener = std::move(*bound);
    }
    Fd accept() {
        Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        set_receive_timeout(connection.get(), 20s);
        return connection;
    }
};

TEST_F(HookSubcommand, WritesNineLinesAndTheBodyThenReadsUntilClosed) {
    const std::string body = "not JSON at all\r\n\r\n\x01\xff";
    Process hook({"hook", "further", "words"},
                 {"KELVARDIN_AGENT_SOCKET=" + path, std::string("KELVARDIN_TERMINAL_ID=") + terminal_id,
                  "CLAUDE_CODE_SESSION_KIND=bg", "CLAUDE_BG_SOURCE=a\nX-Injected: 1"});
    ASSERT_TRUE(write_all(hook.input.get(), body));
    hook.input.reset();

    Fd connection = accept();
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
    char buffer[4096];
    while (received.size() < expected.size()) {
        const ssize_t count = ::read(connection.get(), buffer, sizeof buffer);
        if (count <= 0) break;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    EXPECT_EQ(received, expected);

    // It waits for the daemon to close, whatever the reply says.
    ASSERT_TRUE(write_all(connection.get(), reply));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(hook.running());
    connection.reset();
    EXPECT_EQ(hook.wait(), 0);
    EXPECT_EQ(read_to_end(hook.output.get()) + read_to_end(hook.errors.get()), "");
}

TEST_F(HookSubcommand, GivesUpAboutTwoSecondsAfterItsLastWrite) {
    Process hook({"hook"}, {"KELVARDIN_AGENT_SOCKET=" + path});
    ASSERT_TRUE(write_all(hook.input.get(), "{}"));
    hook.input.reset();
    Fd connection = accept();  // accepted, read, and never answered nor closed
    const auto start = Clock::now();
    set_receive_timeout(connection.get(), 500ms);
    const std::string received = read_to_end(connection.get());
    EXPECT_NE(received.find("X-Terminal-Id: \r\n"), std::string::npos) << received;
    EXPECT_EQ(hook.wait(), 0);
    EXPECT_GE(Clock::now() - start, 1500ms);
    EXPECT_EQ(read_to_end(hook.output.get()) + read_to_end(hook.errors.get()), "");
}

TEST(HookSubcommandAlone, ReadsAllInputAndEndsQuietlyWithNowhereToPost) {
    TempDir dir;
    const std::string big(1 << 20, 'x');  // more than a pipe holds: it must be read
    const struct {
        const char* name;
        std::vector<std::string> environment;
    } cases[] = {
        {"no socket named", {}},
        {"nothing listening", {"KELVARDIN_AGENT_SOCKET=" + (dir / "absent.sock")}},
        {"a path too long for a socket", {"KELVARDIN_AGENT_SOCKET=" + dir.path + "/" + std::string(200, 'p')}},
        {"a directory", {"KELVARDIN_AGENT_SOCKET=" + dir.path}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Process hook({"hook"}, test.environment);
        std::atomic<bool> written{false};
        std::thread feeder([&, fd = hook.input.release()] {
            written = write_all(fd, big);
            ::close(fd);
        });
        EXPECT_EQ(hook.wait(), 0);
        feeder.join();
        EXPECT_TRUE(written);
        EXPECT_EQ(read_to_end(hook.output.get()) + read_to_end(hook.errors.get()), "");
    }
}

TEST(HookRelay, SubscriberReceivesThePostedEvent) {
    Daemon daemon;
    Client subscriber(daemon.socket), bystander(daemon.socket);
    subscriber.hello();
    bystander.hello();
    const auto req = subscriber.request({{"type", "subscribe_hooks"}});
    EXPECT_EQ(subscriber.next_text(), R"({"type":"response","req":)" + std::to_string(req) + R"(,"ok":null})");

    auto run = run_hook(daemon.hook_environment(),
                        R"({"session_id":"a","tool_input":{"command":"ls"},"hook_event_name":"PostToolUse",)"
                        R"("tool_response":{"ok":true},"cwd":"/w"})");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.printed, "");
    EXPECT_EQ(subscriber.next_text(),
              std::string(R"({"type":"hook","seq":0,"terminal":")") + terminal_id +
                  R"(","kind":"bg","source":"cron","replayed":false,)"
                  R"("event":{"session_id":"a","cwd":"/w","hook_event_name":"PostToolUse"}})");

    // Without a terminal identifier the record names none.
    run = run_hook({"KELVARDIN_AGENT_SOCKET=" + daemon.hooks}, "[1]");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(subscriber.next_text(),
              R"({"type":"hook","seq":1,"terminal":null,"kind":"","source":"","replayed":false,"event":[1]})");

    // A client that did not subscribe receives none of it.
    const auto list = bystander.request({{"type", "list"}});
    EXPECT_EQ(bystander.next()["req"], list);
}

TEST(HookRelay, UnusablePostsAreAnsweredAndLeaveNoNumberBehind) {
    Daemon daemon;
    Client subscriber(daemon.socket);
    subscriber.hello();
    subscriber.request({{"type", "subscribe_hooks"}});
    EXPECT_EQ(subscriber.next()["type"], "response");

    // Over 16 MiB: answered after the header section without the body being
    // read, so the command's body write fails; it still ends quietly.
    for (const std::string& input : {std::string(16'777'217, ' '), std::string("{\"session_id\":"),
                                    std::string()}) {
        const auto run = run_hook(daemon.hook_environment(), input);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.printed, "");
    }
    EXPECT_EQ(post_raw(daemon.hooks, "Content-Length: 5x\r\n\r\n{}"), reply);
    EXPECT_EQ(post_raw(daemon.hooks, "no header section at all"), reply);

    EXPECT_EQ(post_raw(daemon.hooks, post_text(event("s", "Stop"))), reply);
    const auto record = subscriber.next();
    EXPECT_EQ(record["type"], "hook");
    EXPECT_EQ(record["seq"], 0);
}

TEST(HookRelay, LateSubscriberGetsRetainedRecordsThenEveryNewOneOnce) {
    Daemon daemon;
    // Six retained records, numbered 0 to 5.
    for (int k = 0; k < 6; ++k) {
        const auto run = run_hook(daemon.hook_environment(), event("early-" + std::to_string(k), "SessionStart"));
        ASSERT_EQ(run.status, 0);
    }

    // More posts, each of its own agent session so that every one is kept,
    // arriving while the client subscribes.
    constexpr int later = 60;
    std::atomic<int> posted{0};
    std::thread poster([&] {
        for (int k = 0; k < later; ++k) {
            EXPECT_EQ(post_raw(daemon.hooks, post_text(event("late-" + std::to_string(k), "SessionStart"))), reply);
            ++posted;
        }
    });
    Client subscriber(daemon.socket);
    subscriber.hello();
    while (posted < 5) std::this_thread::sleep_for(1ms);
    const auto req = subscriber.request({{"type", "subscribe_hooks"}});

    std::vector<std::uint64_t> replayed, live;
    bool responded = false;
    while (!responded || replayed.size() + live.size() < 6 + later) {
        const Json message = subscriber.next();
        ASSERT_FALSE(message.is_null()) << "replayed " << replayed.size() << ", live " << live.size();
        if (message["type"] == "response") {
            EXPECT_EQ(message["req"], req);
            EXPECT_FALSE(message.contains("error"));
            // Every replayed copy comes before the response.
            responded = true;
            continue;
        }
        ASSERT_EQ(message["type"], "hook");
        const auto seq = message["seq"].get<std::uint64_t>();
        if (message["replayed"].get<bool>()) {
            EXPECT_FALSE(responded) << "replayed record " << seq << " after the response";
            EXPECT_TRUE(live.empty()) << "replayed record " << seq << " after a live one";
            replayed.push_back(seq);
        } else {
            live.push_back(seq);
        }
    }
    poster.join();

    // Replayed 0..k-1 then live k..65: each number once, in order.
    ASSERT_GE(replayed.size(), 6u);
    std::vector<std::uint64_t> all = replayed;
    all.insert(all.end(), live.begin(), live.end());
    for (std::size_t k = 0; k < all.size(); ++k) EXPECT_EQ(all[k], k);

    // A second subscription replays everything kept again.
    const auto again = subscriber.request({{"type", "subscribe_hooks"}});
    for (std::size_t k = 0; k < 6 + later; ++k) {
        const Json copy = subscriber.next();
        EXPECT_EQ(copy["seq"], k);
        EXPECT_EQ(copy["replayed"], true);
    }
    EXPECT_EQ(subscriber.next()["req"], again);
}

TEST(HookRelay, StalledSenderIsAnsweredAfterThePauseAndTheNextPostIsServed) {
    Daemon daemon;
    Client subscriber(daemon.socket);
    subscriber.hello();
    subscriber.request({{"type", "subscribe_hooks"}});
    EXPECT_EQ(subscriber.next()["type"], "response");

    const std::string whole = post_text(event("s", "SessionStart"));
    auto stalled = tavrel::transport::connect(daemon.hooks);
    ASSERT_TRUE(stalled.ok());
    set_receive_timeout(stalled->get(), 20s);
    const auto start = Clock::now();
    ASSERT_TRUE(write_all(stalled->get(), whole.substr(0, whole.size() - 10)));
    // The connection stays open; the daemon gives up on the pause alone.
    EXPECT_EQ(read_to_end(stalled->get()), reply);
    EXPECT_GE(Clock::now() - start, 1500ms);

    EXPECT_EQ(post_raw(daemon.hooks, post_text(event("t", "SessionStart"))), reply);
    const Json record = subscriber.next();
    EXPECT_EQ(record["seq"], 0);
    EXPECT_EQ(record["event"]["session_id"], "t");
}

}  // namespace
