// The daemon executable end to end: command line, start-up, the hello gate,
// teardown, shutdown and the client writers, over the real socket.
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "daemon_process.hpp"
#include "test_client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace test_support;

const std::string usage = "usage: vornix-daemon serve --channel <channel> [--dir <dir>] | vornix-daemon hook\n";

bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::size_t count_named(const std::multiset<std::string>& names, const std::string& name) {
    return names.count(name);
}

// ---- command line ----

// Words the daemon does not take get the usage and status 2, a channel it
// cannot serve an error and status 1, and `hook` ignores what follows it;
// none creates a file. A parser that took a near miss ("Serve",
// "--directory", a directory that is not text) would start a daemon nobody
// asked for.
TEST(CommandLine, EachLineGetsItsStatusAndMessageAndARefusedOneCreatesNothing) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::string d = dir.path();
    const std::vector<Case> cases = {
        {{}, 2, "", usage},
        {{"serve"}, 2, "", usage},
        {{"serve", "--channel"}, 2, "", usage},
        {{"serve", "--channel", "c", "--dir"}, 2, "", usage},
        {{"serve", "--channel", "c", "--dir", d, "more"}, 2, "", usage},
        {{"serve", "--dir", d, "--channel", "c"}, 2, "", usage},
        {{"serve", "--channel", "c", "--directory", d}, 2, "", usage},
        {{"Serve", "--channel", "c"}, 2, "", usage},
        {{"--help"}, 2, "", usage},
        {{"serve", "--channel", "c", "--dir", d + "/\xff"}, 2, "", usage},
        {{"serve", "--channel", "a.b", "--dir", d}, 1, "", "vornix-daemon: \"a.b\" isn't a channel\n"},
        {{"serve", "--channel", "", "--dir", d}, 1, "", "vornix-daemon: \"\" isn't a channel\n"},
        {{"hook", "extra", "words"}, 0, "", ""},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& word : c.args) shown += " [" + word + "]";
        SCOPED_TRACE(shown);
        Launch launch = words(c.args);
        launch.unset_env = {"KELVARDIN_AGENT_SOCKET", "KELVARDIN_TERMINAL_ID"};
        auto process = run(launch);
        EXPECT_EQ(process->wait(), c.status);
        EXPECT_EQ(process->out(), c.out);
        EXPECT_EQ(process->err(), c.err);
    }
    // Refused command lines create nothing.
    EXPECT_TRUE(std::filesystem::is_empty(d));
}

TEST(CommandLine, VersionIgnoresFurtherWords) {
    auto process = run(words({"--version", "serve", "x"}));
    EXPECT_EQ(process->wait(), 0);
    const std::string out = process->out();
    const std::string prefix = "vornix-daemon 0.2.4 protocol 1 build ";
    ASSERT_EQ(out.size(), prefix.size() + 17) << out;
    EXPECT_TRUE(out.starts_with(prefix)) << out;
    EXPECT_EQ(out.find_first_not_of("0123456789abcdef", prefix.size()), prefix.size() + 16) << out;
    EXPECT_TRUE(out.ends_with("\n"));
    EXPECT_EQ(process->err(), "");
}

TEST(CommandLine, SecondDaemonOnTheChannelLeavesTheFirstServing) {
    Daemon first;
    ASSERT_TRUE(first.started()) << first.err();
    auto second = run(words({"serve", "--channel", first.channel(), "--dir", first.dir()}));
    EXPECT_EQ(second->wait(), 0);
    EXPECT_EQ(second->err(), "vornix-daemon: one is running already\n");

    auto client = Client::connect(first.socket());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->hello()["ok"]["protocol"], 1);
    EXPECT_TRUE(first.process().running());
}

// ---- start-up ----

// Whatever the file-creation mask, the state directory is 0700 and both sockets 0600.
TEST(StartUp, PrivateModesWhateverTheUmask) {
    DaemonOptions options;
    options.umask = 0;
    Daemon daemon(options);
    ASSERT_TRUE(daemon.started()) << daemon.err();
    EXPECT_EQ(mode_of(daemon.dir()), 0700u);
    EXPECT_EQ(mode_of(daemon.socket()), 0600u);
    EXPECT_EQ(mode_of(daemon.hooks()), 0600u);
    EXPECT_EQ(daemon.socket(), daemon.dir() + "/" + daemon.channel() + ".sock");
    EXPECT_EQ(daemon.err(), "vornix-daemon 0.2.4 serving " + daemon.socket() + ", pid " + std::to_string(daemon.pid()) + "\n");
}

TEST(StartUp, ExistingWideDirectoryIsNarrowed) {
    TempDir temp;
    const std::string dir = temp / "state";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    Daemon daemon(in_dir(dir));
    ASSERT_TRUE(daemon.started()) << daemon.err();
    EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(StartUp, UntrustedStateDirectoryIsRefused) {
    TempDir temp;
    const std::string real = temp / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    const std::string link = temp / "link";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    std::vector<std::string> refused = {link};
    if (::getuid() == 0) {
        const std::string foreign = temp / "foreign";
        ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
        refused.push_back(foreign);
    }
    for (const auto& dir : refused) {
        SCOPED_TRACE(dir);
        auto process = run(words({"serve", "--channel", "c", "--dir", dir}));
        EXPECT_EQ(process->wait(), 1);
        EXPECT_EQ(process->err(), "vornix-daemon: " + dir + " belongs to someone else\n");
    }
    EXPECT_TRUE(std::filesystem::is_empty(real));
}

// Without --dir the state directory is the default one under HOME.
TEST(StartUp, DefaultStateDirectoryUnderHome) {
    TempDir home;
    const std::string channel = unique_channel();
    Launch launch = words({"serve", "--channel", channel});
    launch.env = {{"HOME", home.path()}};
    auto process = Process::start(launch);
    const std::string dir = home / "Library/Application Support/kelvardin/daemon";
    ASSERT_TRUE(process->wait_for_err(" serving " + dir + "/" + channel + ".sock, pid ")) << process->err();
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_TRUE(Client::connect(dir + "/" + channel + "-hooks.sock"));
}

// A daemon that died leaves its socket file behind; the next one replaces it.
TEST(StartUp, StaleSocketFileIsReplaced) {
    TempDir temp;
    const std::string dir = temp / "state";
    const std::string channel = unique_channel();
    {
        Daemon first(in_dir(dir, channel));
        ASSERT_TRUE(first.started()) << first.err();
        first.kill();
    }
    ASSERT_TRUE(exists(dir + "/" + channel + ".sock"));
    Daemon second(in_dir(dir, channel));
    ASSERT_TRUE(second.started()) << second.err();
    auto client = Client::connect(second.socket());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->hello()["ok"]["pid"], second.pid());
}

// Once the hook socket's path in the state directory passes 100 bytes, both
// sockets move to /tmp/vornix-<uid>; the lock stays. The start line comes
// only once both listen.
TEST(StartUp, LongStateDirectoryMovesBothSockets) {
    TempDir temp;
    const std::string channel = unique_channel();
    std::string dir = temp.path() + "/";
    // The hook socket path in dir: dir + "/" + channel + "-hooks.sock".
    const std::size_t fixed = 1 + channel.size() + 11;
    dir += std::string(101 - fixed - dir.size(), 'd');
    ASSERT_EQ(dir.size() + fixed, 101u);

    Daemon daemon(in_dir(dir, channel));
    ASSERT_TRUE(daemon.started()) << daemon.err();
    const std::string fallback = "/tmp/vornix-" + std::to_string(::getuid());
    EXPECT_EQ(daemon.socket(), fallback + "/" + channel + ".sock");
    EXPECT_EQ(mode_of(fallback), 0700u);
    EXPECT_TRUE(exists(dir + "/" + channel + ".lock"));
    EXPECT_TRUE(Client::connect(daemon.socket()));
    EXPECT_TRUE(Client::connect(daemon.hooks()));
    daemon.kill();
    ::unlink(daemon.socket().c_str());
    ::unlink(daemon.hooks().c_str());
}

// Started with 0, 1 and 2 closed, the daemon opens them on /dev/null first,
// so no socket lands on a standard descriptor.
TEST(StartUp, ClosedStandardDescriptorsAreReopenedOnDevNull) {
    TempDir temp;
    const std::string channel = unique_channel();
    Launch launch = words({"serve", "--channel", channel, "--dir", temp.path()});
    launch.close_fds = {0, 1, 2};
    auto process = Process::start(launch);
    auto client = Client::connect(temp / (channel + ".sock"), default_deadline);
    ASSERT_TRUE(client);
    ASSERT_FALSE(client->hello().is_null());
    for (int fd = 0; fd <= 2; ++fd) {
        const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(process->pid()) + "/fd/" +
                                                          std::to_string(fd));
        EXPECT_EQ(target, "/dev/null") << fd;
    }
}

// A peer of another user is closed at once, without a byte read or written;
// the daemon goes on accepting. Needs root to connect as another user.
TEST(Accept, PeerOfAnotherUserIsClosedAtOnce) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    Daemon daemon;
    ASSERT_TRUE(daemon.started()) << daemon.err();
    // Let the other user reach the socket, so only the daemon's own check stands.
    const std::string parent = std::filesystem::path(daemon.dir()).parent_path();
    ASSERT_EQ(::chmod(parent.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(daemon.dir().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(daemon.socket().c_str(), 0666), 0);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, daemon.socket().c_str(), daemon.socket().size() + 1);
    const char hello[] = "\0\0\0\x41\0{\"type\":\"hello\",\"req\":1,\"protocol\":1,\"client\":\"c\",\"version\":\"v\"}";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls here. Exit 0: connected, then closed unanswered.
        if (::setgid(4242) != 0 || ::setuid(4242) != 0) ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
        // The daemon may already have closed it: no SIGPIPE for that.
        (void)::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL);
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 20'000) != 1) ::_exit(12);
        char byte;
        const ssize_t n = ::read(fd, &byte, 1);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    auto client = Client::connect(daemon.socket());
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->hello().contains("ok"));
}

// ---- hello gate ----

// The application tells from the hello whether it can speak to this daemon
// and whether it is the build it expects: protocol 1 whatever it asked for,
// and the build --version prints.
TEST(HelloGate, HelloAnswersProtocolOneAndTheBuildWhateverVersionWasAsked) {
    Daemon daemon;
    ASSERT_TRUE(daemon.started()) << daemon.err();
    auto version = run(words({"--version"}));
    auto client = Client::connect(daemon.socket());
    ASSERT_TRUE(client);
    const Json response = client->hello(2);
    ASSERT_TRUE(response.contains("ok")) << response;
    const Json& ok = response["ok"];
    EXPECT_EQ(response["type"], "response");
    EXPECT_EQ(ok["protocol"], 1);  // whatever the client asked for
    EXPECT_EQ(ok["version"], "0.2.4");
    EXPECT_EQ(ok["pid"], daemon.pid());
    EXPECT_EQ(ok["os"], "linux");
    EXPECT_EQ(ok["arch"], "x86_64");
    EXPECT_TRUE(ok["engine"].is_string());
    EXPECT_EQ(version->out(), "vornix-daemon 0.2.4 protocol 1 build " + ok["build"].get<std::string>() + "\n");
}

// Every mode and what each kind of request gets in it. Requests the mode
// serves are answered with "ok"; the rest with the named error, so a client
// of another version learns why instead of being served in a protocol it
// does not speak.
TEST(HelloGate, EachModeServesItsRequestsAndRefusesTheRestByName) {
    Daemon daemon;
    ASSERT_TRUE(daemon.started()) << daemon.err();
    const std::string id = test_id(1).to_string();
    const Json size = {{"cols", 80}, {"rows", 24}, {"cell_width", 8}, {"cell_height", 16}};
    const std::string other = "the daemon speaks version 1 of the protocol, not 2";
    const std::string unknown = "unknown request";

    struct Case {
        Json body;
        std::string before, protocol1, protocol2;  // the error, or "" for "ok"
    };
    const std::vector<Case> cases = {
        {{{"req", 7}}, "say hello first", unknown, other},
        {{{"type", "bogus"}}, "say hello first", unknown, other},
        {{{"type", "attach"}}, "say hello first", unknown, other},  // fields missing: no request
        {{{"type", "list"}}, "say hello first", "", ""},
        {{{"type", "shutdown"}}, "say hello first", "-", "-"},  // served elsewhere: it ends the daemon
        {{{"type", "attach"}, {"id", id}, {"formats", {"vt"}}}, "say hello first", "-", other},
        {{{"type", "detach"}, {"id", id}}, "say hello first", "-", other},
        {{{"type", "close"}, {"id", id}}, "say hello first", "-", other},
        {{{"type", "resize"}, {"id", id}, {"size", size}}, "say hello first", "-", other},
        {{{"type", "subscribe_hooks"}}, "say hello first", "-", other},
    };
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        auto client = Client::connect(daemon.socket());
        ASSERT_TRUE(client);
        if (mode > 0) {
            ASSERT_FALSE(client->hello(mode == 1 ? 1 : 2).is_null());
        }
        for (const auto& c : cases) {
            const std::string& expected = mode == 0 ? c.before : mode == 1 ? c.protocol1 : c.protocol2;
            if (expected == "-") continue;
            SCOPED_TRACE(c.body.dump());
            Json body = c.body;
            if (!body.contains("req")) body["req"] = 1000;
            const Json response = client->request(body);
            ASSERT_TRUE(response.is_object()) << "no response";
            EXPECT_EQ(response["req"], body["req"]);
            if (expected.empty()) {
                EXPECT_TRUE(response.contains("ok")) << response;
            } else {
                EXPECT_EQ(response, (Json{{"type", "response"}, {"req", body["req"]}, {"error", expected}}));
            }
        }
        EXPECT_TRUE(client->kept.empty());
    }
}

// A later hello moves the connection again: protocol 2, then protocol 1.
TEST(HelloGate, LaterHelloChangesTheMode) {
    Daemon daemon;
    ASSERT_TRUE(daemon.started()) << daemon.err();
    auto client = Client::connect(daemon.socket());
    ASSERT_TRUE(client);
    client->hello(2);
    EXPECT_EQ(client->request({{"req", 7}})["error"], "the daemon speaks version 1 of the protocol, not 2");
    client->hello(1);
    EXPECT_EQ(client->request({{"req", 7}})["error"], "unknown request");
    client->hello(3);
    EXPECT_EQ(client->request({{"req", 7}})["error"], "the daemon speaks version 1 of the protocol, not 3");
}

// Frames a client must not send, and input outside protocol-1 mode, are
// dropped without a reply; the next request is answered as usual.
TEST(HelloGate, FramesAClientMayNotSendAreDroppedWithoutReplyAndServingGoesOn) {
    Daemon daemon;
    ASSERT_TRUE(daemon.started()) << daemon.err();
    const std::uint8_t bytes[] = {'l', 's', '\n'};
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        auto client = Client::connect(daemon.socket());
        ASSERT_TRUE(client);
        if (mode > 0) {
            ASSERT_FALSE(client->hello(mode == 1 ? 1 : 2).is_null());
        }
        client->send_input(test_id(1), "ls\n");  // no such session in any mode
        client->send_frame(1, test_id(1), bytes);
        client->send_frame(3, test_id(1), bytes);
        client->send_frame(7, std::nullopt, bytes);  // unknown kind: skipped
        const Json response = client->request({{"type", "list"}});
        EXPECT_EQ(response.contains("error"), mode == 0) << response;
        EXPECT_TRUE(client->kept.empty());
    }
}

// ---- teardown ----

// Whatever cannot be read as a frame or as a request ends the connection at
// once, without a reply; other clients are not disturbed.
TEST(Teardown, UnreadableTrafficEndsTheConnectionWithoutReply) {
    Daemon daemon;
    ASSERT_TRUE(daemon.started()) << daemon.err();
    auto bystander = Client::connect(daemon.socket());
    ASSERT_TRUE(bystander);
    ASSERT_FALSE(bystander->hello().is_null());

    auto frame = [](std::uint32_t length, std::uint8_t kind, std::size_t body) {
        Bytes bytes{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                    static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), kind};
        bytes.resize(5 + body, 0);
        return bytes;
    };
    auto text = [](const std::string& json) {
        const std::string bytes = std::string{0, 0, 0, static_cast<char>(json.size() + 1), 0} + json;
        return Bytes(bytes.begin(), bytes.end());
    };
    struct Case {
        std::string name;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"length 0", {0, 0, 0, 0}},
        {"length 1,048,594", frame(1'048'594, 0, 0)},
        {"input without a terminal id", frame(16, 2, 15)},
        {"stream ends inside a frame", frame(10, 0, 3)},
        {"not JSON", text("{\"req\":1,")},
        {"empty message", text("")},
        {"no req", text(R"({"type":"list"})")},
        {"negative req", text(R"({"type":"list","req":-1})")},
        {"req as text", text(R"({"type":"list","req":"1"})")},
        {"req as fraction", text(R"({"type":"list","req":1.5})")},
        {"two JSON values", text(R"({"req":1} {"req":2})")},
    };
    for (bool said_hello : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (said_hello ? " after hello" : " before hello"));
            auto client = Client::connect(daemon.socket());
            ASSERT_TRUE(client);
            if (said_hello) {
                ASSERT_FALSE(client->hello().is_null());
            }
            client->send_bytes(c.bytes);
            if (c.name == "stream ends inside a frame") ::shutdown(client->fd(), SHUT_WR);
            const auto frames = client->until_closed();
            ASSERT_TRUE(frames) << "still open";
            EXPECT_TRUE(frames->empty());
        }
    }
    EXPECT_TRUE(bystander->request({{"type", "list"}}).contains("ok"));
    EXPECT_TRUE(bystander->kept.empty());
}

// ---- shutdown ----

// In protocol-1 mode and in other-version mode alike: the response comes
// first, both socket files go, the line is printed and the process exits 0.
TEST(Shutdown, RespondsRemovesSocketsAndExits) {
    for (std::uint32_t protocol : {1u, 2u}) {
        SCOPED_TRACE(protocol);
        Daemon daemon;
        ASSERT_TRUE(daemon.started()) << daemon.err();
        auto watcher = Client::connect(daemon.socket());
        ASSERT_TRUE(watcher);
        ASSERT_FALSE(watcher->hello().is_null());
        auto client = Client::connect(daemon.socket());
        ASSERT_TRUE(client);
        ASSERT_FALSE(client->hello(protocol).is_null());

        const auto req = client->send({{"type", "shutdown"}});
        const auto frames = client->until_closed();
        ASSERT_TRUE(frames);
        ASSERT_EQ(frames->size(), 1u);
        EXPECT_EQ(frames->front().message, (Json{{"type", "response"}, {"req", req}, {"ok", nullptr}}));
        EXPECT_EQ(daemon.process().wait(), 0);
        EXPECT_FALSE(exists(daemon.socket()));
        EXPECT_FALSE(exists(daemon.hooks()));
        EXPECT_TRUE(exists(daemon.dir() + "/" + daemon.channel() + ".lock"));
        EXPECT_TRUE(daemon.err().ends_with("\nvornix-daemon: shut down\n")) << daemon.err();
        EXPECT_TRUE(watcher->until_closed());
    }
}

// ---- writers ----

// A client that stops reading holds up nobody: another client is answered
// while the first one's responses pile up. When the first reads again it
// gets every response, whole and in request order.
TEST(Writer, StalledClientBlocksNoOneAndLosesNothing) {
    Daemon daemon;
    ASSERT_TRUE(daemon.started()) << daemon.err();
    auto stalled = Client::connect(daemon.socket());
    ASSERT_TRUE(stalled);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(stalled->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_FALSE(stalled->hello().is_null());

    constexpr std::uint64_t count = 20'000;  // about 1 MB of responses, far more than the socket holds
    std::string batch;
    for (std::uint64_t req = 1; req <= count; ++req) {
        const std::string json = R"({"type":"list","req":)" + std::to_string(req) + "}";
        batch.push_back(0);
        batch.push_back(0);
        batch.push_back(0);
        batch.push_back(static_cast<char>(json.size() + 1));
        batch.push_back(0);
        batch += json;
    }
    stalled->send_bytes(std::span(reinterpret_cast<const std::uint8_t*>(batch.data()), batch.size()));

    auto other = Client::connect(daemon.socket());
    ASSERT_TRUE(other);
    ASSERT_FALSE(other->hello().is_null());
    EXPECT_TRUE(other->request({{"type", "list"}}).contains("ok"));

    for (std::uint64_t req = 1; req <= count; ++req) {
        auto frame = stalled->next();
        ASSERT_TRUE(frame) << req;
        ASSERT_EQ(frame->message, (Json{{"type", "response"}, {"req", req}, {"ok", {{"sessions", Json::array()}}}}))
            << frame->text();
    }
}

// A client that has gone (here: no longer reads at all) fails its writer's
// write; the writer shuts the connection down and the reader's teardown
// follows, so neither of the connection's threads stays behind.
TEST(Writer, VanishedClientEndsBothThreads) {
    Daemon daemon;
    ASSERT_TRUE(daemon.started()) << daemon.err();
    auto connection_threads = [&] {
        const auto names = daemon.process().thread_names();
        return count_named(names, "client") + count_named(names, "client-write");
    };
    auto client = Client::connect(daemon.socket());
    ASSERT_TRUE(client);
    ASSERT_FALSE(client->hello().is_null());
    EXPECT_EQ(connection_threads(), 2u);

    ASSERT_EQ(::shutdown(client->fd(), SHUT_RD), 0);
    client->send({{"type", "list"}});  // its response cannot be written
    EXPECT_TRUE(eventually([&] { return connection_threads() == 0; }));

    auto other = Client::connect(daemon.socket());
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->hello().contains("ok"));
}

}  // namespace
