#include "server.hpp"

#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon_process.hpp"
#include "in_process.hpp"
#include "session.hpp"
#include "test_client.hpp"

namespace vornix_daemon::server {
namespace {

using namespace std::chrono_literals;
using tavrel::Bytes;
using tavrel::Fd;
using test_support::eventually;
using test_support::Json;
using test_support::test_id;

Bytes filler(std::size_t size) { return Bytes(size, 0x2e); }

std::uint64_t total(const Outbox& outbox) {
    std::uint64_t sum = 0;
    for (const auto& frame : outbox.queue) sum += frame.size();
    return sum;
}

// The 8 MiB limit counts the chunk's payload only: a chunk that brings the
// queue to exactly 8,388,608 still goes; one byte more marks the session stale.
TEST(Outbox, LiveOutputFillsTheQueueUpToTheLimitAndNoFurther) {
    struct Case {
        std::size_t chunk;
        bool queued;
    };
    for (const Case& c : {Case{8, true}, Case{9, false}}) {
        SCOPED_TRACE(c.chunk);
        Outbox outbox;
        ASSERT_TRUE(outbox.push(filler(8'388'600)));
        EXPECT_EQ(outbox.push_output(test_id(1), filler(c.chunk)), c.queued);
        EXPECT_EQ(outbox.stale.contains(test_id(1)), !c.queued);
        EXPECT_EQ(outbox.queued, 8'388'600 + (c.queued ? c.chunk + 21 : 0));
        EXPECT_EQ(outbox.queued, total(outbox));
    }
}

// Once stale, a session's output stays dropped though the queue has room
// again, until its mark is taken; other sessions are judged on their own.
TEST(Outbox, StaleSessionStaysDroppedUntilItsMarkIsTaken) {
    Outbox outbox;
    ASSERT_TRUE(outbox.push(filler(7'000'000)));
    ASSERT_TRUE(outbox.push(filler(1'388'600)));
    ASSERT_FALSE(outbox.push_output(test_id(1), filler(9)));

    auto taken = outbox.take();  // 1,388,600 left: room again, but not below 1 MiB
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->resync);
    EXPECT_FALSE(outbox.push_output(test_id(1), filler(1)));
    EXPECT_TRUE(outbox.push_output(test_id(2), filler(1)));

    outbox.stale.erase(test_id(1));
    EXPECT_TRUE(outbox.push_output(test_id(1), filler(1)));
    EXPECT_EQ(outbox.queued, total(outbox));
}

// The writer resyncs once a take leaves the queue below 1 MiB, not at it.
TEST(Outbox, ResyncStartsBelowOneMebibyte) {
    struct Case {
        std::size_t left;
        bool resync;
    };
    for (const Case& c : {Case{1'048'576, false}, Case{1'048'575, true}}) {
        SCOPED_TRACE(c.left);
        Outbox outbox;
        ASSERT_TRUE(outbox.push(filler(7'340'032)));
        ASSERT_TRUE(outbox.push(filler(c.left)));
        outbox.stale = {test_id(1), test_id(2)};

        auto taken = outbox.take();
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->frame.size(), 7'340'032u);
        EXPECT_EQ(outbox.queued, c.left);
        EXPECT_EQ(taken->resync.has_value(), c.resync);
        EXPECT_EQ(outbox.stale.size(), 2u);  // the marks stay until the resyncs take them
    }
}

// One stale session is resynced per step: the next only once the queue is
// below 1 MiB again, and when nothing is queued, in a step of its own.
TEST(Outbox, ResyncsOneStaleSessionAtATime) {
    Outbox outbox;
    ASSERT_TRUE(outbox.push(filler(10)));
    outbox.stale = {test_id(1), test_id(2), test_id(3)};

    auto first = outbox.take();
    ASSERT_TRUE(first && first->resync);
    EXPECT_EQ(first->frame.size(), 10u);
    outbox.stale.erase(*first->resync);  // as the resync does
    ASSERT_TRUE(outbox.push(filler(2'000'000)));  // its snapshot, in two frames
    ASSERT_TRUE(outbox.push(filler(2'000'000)));

    auto half = outbox.take();
    ASSERT_TRUE(half);
    EXPECT_FALSE(half->resync) << "2,000,000 bytes are still queued";
    auto rest = outbox.take();
    ASSERT_TRUE(rest && rest->resync);
    EXPECT_EQ(rest->frame.size(), 2'000'000u);
    outbox.stale.erase(*rest->resync);

    EXPECT_TRUE(outbox.ready()) << "a stale session waits with nothing queued";
    auto last = outbox.take();
    ASSERT_TRUE(last && last->resync);
    EXPECT_TRUE(last->frame.empty());
    outbox.stale.erase(*last->resync);
    EXPECT_FALSE(outbox.ready());
    EXPECT_FALSE(outbox.take());
}

// A frame that would take the queue past its limit closes the outbox and
// discards everything; up to the limit itself, frames are queued. A frame
// whose payload is in shared buffers counts whole too.
TEST(Outbox, FramePastTheLimitClosesTheOutbox) {
    struct Case {
        std::size_t second;
        bool queued;
        bool shared;  // the second frame's bytes after its first 21 are in a shared buffer
    };
    const auto buffer = std::make_shared<const Bytes>(filler(100));
    for (const Case& c : {Case{40, true, false}, Case{41, false, false}, Case{40, true, true}, Case{41, false, true}}) {
        SCOPED_TRACE(::testing::PrintToString(c.second) + (c.shared ? " shared" : ""));
        Outbox outbox;
        outbox.limit = 100;
        ASSERT_TRUE(outbox.push(filler(60)));
        tavrel::protocol::EncodedFrame second{filler(c.shared ? 21 : c.second), {}};
        if (c.shared) second.body = {{buffer, 7, c.second - 31}, {buffer, 50, 10}};
        EXPECT_EQ(outbox.push(std::move(second)), c.queued);
        EXPECT_EQ(outbox.closed, !c.queued);
        EXPECT_EQ(outbox.overflowed, !c.queued);
        EXPECT_EQ(outbox.queued, c.queued ? 100u : 0u);
        EXPECT_EQ(outbox.queued, total(outbox));
    }
}

TEST(Outbox, ClosedOutboxDiscardsEverything) {
    Outbox outbox;
    ASSERT_TRUE(outbox.push(filler(10)));
    outbox.close();
    EXPECT_EQ(outbox.queued, 0u);
    EXPECT_FALSE(outbox.push(filler(10)));
    EXPECT_FALSE(outbox.push_output(test_id(1), filler(10)));
    EXPECT_FALSE(outbox.take());
    EXPECT_TRUE(outbox.queue.empty());
}

// ---- the writer, over a socket pair ----

struct Pair {
    Fd daemon_side, peer;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        daemon_side = Fd(fds[0]);
        peer = Fd(fds[1]);
    }
};

// Reads exactly n bytes from fd, or fewer when the stream ends or 20 s pass.
Bytes read_bytes(int fd, std::size_t n) {
    Bytes data;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::uint8_t chunk[65536];
    while (data.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, n - data.size()));
        if (got <= 0) break;
        data.insert(data.end(), chunk, chunk + got);
    }
    return data;
}

// Whether the stream at fd ends (after any bytes still to come) within 20 s.
bool ends(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::uint8_t chunk[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        if (::read(fd, chunk, sizeof chunk) <= 0) return true;
    }
    return false;
}

// Frames in one buffer and frames whose payload stays in buffers shared
// with others (as snapshot data does) go out alike, each whole, in order,
// across however many partial writes the socket takes.
TEST(Writer, WritesFramesWholeAndInOrder) {
    Pair pair;
    auto client = std::make_shared<Client>();
    Bytes shared_bytes(300'000);
    for (std::size_t n = 0; n < shared_bytes.size(); ++n) shared_bytes[n] = static_cast<std::uint8_t>(n * 13);
    const auto shared = std::make_shared<const Bytes>(shared_bytes);
    Bytes expected;
    for (int i = 0; i < 200; ++i) {
        Bytes frame = filler(1 + static_cast<std::size_t>(i) * 997);
        frame[0] = static_cast<std::uint8_t>(i);
        tavrel::protocol::EncodedFrame queued{frame, {}};
        if (i % 2 == 1) {
            const std::size_t at = static_cast<std::size_t>(i) * 1'009;
            queued.body = {{shared, at, 1 + static_cast<std::size_t>(i) * 311},
                           {shared, 0, 0},
                           {std::make_shared<const Bytes>(filler(3)), 1, 2},
                           {shared, at / 2, 65'536}};
        }
        const Bytes joined = queued.joined();
        expected.insert(expected.end(), joined.begin(), joined.end());
        client->send(std::move(queued));
    }
    std::thread writer(Client::write, client, std::move(pair.daemon_side), std::weak_ptr<Daemon>());
    EXPECT_EQ(read_bytes(pair.peer.get(), expected.size()), expected);
    client->close();
    EXPECT_TRUE(ends(pair.peer.get()));
    writer.join();
}

// A big frame keeps the writer inside its write while the queue is already
// empty: the shutdown drain must still count the client as pending. The
// frames queued behind it at teardown are never written.
TEST(Writer, FrameBeingWrittenIsPendingAndTeardownDiscardsTheRest) {
    Pair pair;
    auto client = std::make_shared<Client>();
    const Bytes big = filler(8 << 20);
    client->send(big);
    std::thread writer(Client::write, client, std::move(pair.daemon_side), std::weak_ptr<Daemon>());
    ASSERT_TRUE(eventually([&] {
        std::uint8_t probe;
        return ::recv(pair.peer.get(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }));
    EXPECT_TRUE(client->pending());

    client->send(filler(5));
    client->close();
    EXPECT_FALSE(client->pending());
    EXPECT_EQ(read_bytes(pair.peer.get(), big.size()).size(), big.size());
    EXPECT_TRUE(ends(pair.peer.get()));  // the 5-byte frame never comes
    writer.join();
}

// A peer that no longer reads fails the write: the writer stops and shuts the
// socket down, which ends the stream on the reader's duplicate descriptor
// although the peer's own sending side is still open.
TEST(Writer, WriteErrorEndsTheReadersStream) {
    Pair pair;
    Fd reading(::fcntl(pair.daemon_side.get(), F_DUPFD_CLOEXEC, 3));
    auto client = std::make_shared<Client>();
    std::thread writer(Client::write, client, std::move(pair.daemon_side), std::weak_ptr<Daemon>());
    ASSERT_EQ(::shutdown(pair.peer.get(), SHUT_RD), 0);
    client->send(filler(100));
    writer.join();
    EXPECT_TRUE(ends(reading.get()));
}

// ---- the daemon, in this process ----

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto paths = tavrel::paths::Paths::in_dir(dir.path(), "t");
        ASSERT_TRUE(paths);
        auto created = Daemon::create(std::move(*paths));
        ASSERT_TRUE(created) << created.error().to_string();
        daemon = std::move(*created);
    }

    // A session without a shell; with an engine terminal showing `screen` when given.
    std::shared_ptr<session::Session> add_session(std::uint8_t n, std::uint32_t pid,
                                                  std::optional<std::string> screen = std::nullopt) {
        return add_session_to(*daemon, n, pid, screen);
    }
    static std::shared_ptr<session::Session> add_session_to(Daemon& to, std::uint8_t n, std::uint32_t pid,
                                                            std::optional<std::string> screen) {
        auto session = std::make_shared<session::Session>();
        session->id = test_id(n);
        session->pid = pid;
        session->dir = "/dir/" + std::to_string(n);
        if (screen) {
            auto vt = tavrel::vt::Vt::create({80, 24, 8, 16}, {});
            EXPECT_TRUE(vt);
            vt->write(std::span(reinterpret_cast<const std::uint8_t*>(screen->data()), screen->size()));
            session->state->vt.emplace(std::move(*vt));
            session->state->size = {80, 24, 8, 16};
        }
        to.insert(session);
        return session;
    }

    // Serves one connection in this process; the returned client is its peer.
    std::unique_ptr<test_support::Client> connect() { return test_support::connect_in_process(daemon); }

    static std::vector<std::shared_ptr<Client>> attached(session::Session& session) {
        std::lock_guard lock(session.state->mutex);
        return session.state->clients;
    }

    test_support::TempDir dir;
    std::shared_ptr<Daemon> daemon;
};

TEST_F(DaemonTest, ListIsSortedByPid) {
    add_session(1, 300);
    add_session(2, 100);
    add_session(3, 200);
    std::vector<std::uint32_t> pids;
    for (const auto& entry : daemon->list()) pids.push_back(entry.pid);
    EXPECT_EQ(pids, (std::vector<std::uint32_t>{100, 200, 300}));
}

// A closed session's exit that comes late must not remove the session
// spawned under the same id since; each end is reported exactly once.
TEST_F(DaemonTest, ExitedRemovesOnlyTheSessionThatEnded) {
    auto client = connect();
    ASSERT_EQ(client->hello()["ok"]["protocol"], 1);
    auto old_session = add_session(1, 10);
    auto new_session = add_session(1, 11);  // replaces it under the same id

    daemon->exited(test_id(1), *old_session->state);
    EXPECT_EQ(daemon->session(test_id(1)), new_session);

    daemon->exited(test_id(1), *new_session->state);
    EXPECT_EQ(daemon->session(test_id(1)), nullptr);
    daemon->exited(test_id(1), *new_session->state);
    daemon->exited(test_id(1));

    auto exited = client->next();
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->message, (test_support::Json{{"type", "exited"}, {"id", test_id(1).to_string()}}));
    const auto list = client->request({{"type", "list"}});
    EXPECT_EQ(list["ok"]["sessions"].size(), 0u);
    EXPECT_TRUE(client->kept.empty());  // no second "exited"
}

// However often a connection says hello it stands in the client list once,
// so it receives each broadcast once; teardown takes it out again.
TEST_F(DaemonTest, RepeatedHelloRegistersOnce) {
    auto client = connect();
    ASSERT_FALSE(client->hello().is_null());
    ASSERT_FALSE(client->hello(2).is_null());
    ASSERT_FALSE(client->hello().is_null());
    EXPECT_EQ(daemon->clients().size(), 1u);

    add_session(1, 10);
    daemon->exited(test_id(1));
    ASSERT_EQ(client->next()->type(), "exited");
    client->request({{"type", "list"}});
    EXPECT_TRUE(client->kept.empty());

    client.reset();
    EXPECT_TRUE(eventually([&] { return daemon->clients().empty(); }));
}

// A session busy for as long as it likes (the test holds its state lock, as a
// long redraw for another client's attach does) holds up no one else: a list
// is answered, an unrelated session echoes, a client attached to the busy
// session disconnects and its connection ends. The busy session drops that
// client itself once it is free again.
TEST_F(DaemonTest, BusySessionHoldsUpNoOneElse) {
    auto busy = add_session(1, 10, "busy screen");
    auto typist = connect();
    ASSERT_FALSE(typist->hello().is_null());
    const Json echo_spawn = typist->request(test_support::spawn_request(test_id(2), dir.path(), {{"cat"}}));
    ASSERT_TRUE(echo_spawn.contains("ok")) << echo_spawn;
    auto lister = connect();
    ASSERT_FALSE(lister->hello().is_null());
    auto leaving = connect();
    ASSERT_FALSE(leaving->hello().is_null());
    const Json attach = {{"type", "attach"}, {"id", test_id(1).to_string()}, {"formats", {"vt"}}};
    ASSERT_TRUE(leaving->request(attach).contains("ok"));
    ASSERT_TRUE(leaving->snapshot(test_id(1)));
    auto waiting = connect();
    ASSERT_FALSE(waiting->hello().is_null());

    std::unique_lock held(busy->state->mutex);
    const auto waiting_attach = waiting->send(attach);

    const Json list = lister->request({{"type", "list"}});
    ASSERT_TRUE(list.contains("ok")) << "no answer while a session was busy";
    EXPECT_EQ(list["ok"]["sessions"].size(), 2u);

    typist->send_input(test_id(2), "typed\n");
    std::string echoed;
    EXPECT_TRUE(typist->output_until(test_id(2), "typed", echoed)) << "no echo while a session was busy";

    const std::size_t threads = test_support::connection_threads();
    leaving.reset();
    EXPECT_TRUE(eventually([&] { return test_support::connection_threads() == threads - 1; }))
        << "the teardown waited for the busy session";
    EXPECT_EQ(busy->state->clients.size(), 1u) << "the leaving client stays listed, closed, until the lock is free";
    EXPECT_TRUE(busy->state->clients.front()->closed());

    held.unlock();
    const auto answered = waiting->response(waiting_attach);
    ASSERT_TRUE(answered && answered->contains("ok"));
    const auto clients = attached(*busy);
    ASSERT_EQ(clients.size(), 1u) << "the closed client is gone once the session is free";
    EXPECT_FALSE(clients.front()->closed());
}

// A client that never reads but keeps asking is cut off once its queue
// would pass the limit: its connection ends, while another client is
// answered all along.
TEST_F(DaemonTest, ClientThatNeverReadsIsCutOffAtTheQueueLimit) {
    test_support::TempDir small_dir;
    auto paths = tavrel::paths::Paths::in_dir(small_dir.path(), "s");
    ASSERT_TRUE(paths);
    auto created = Daemon::create(std::move(*paths), daemon_timing, 1 << 20);
    ASSERT_TRUE(created) << created.error().to_string();
    const std::shared_ptr<Daemon> small = std::move(*created);
    std::string screen;
    for (int row = 0; row < 24; ++row) screen += "\x1b[3" + std::to_string(row % 8) + "m row " + std::to_string(row) + "\r\n";
    auto session = add_session_to(*small, 1, 10, screen);

    auto flooder = test_support::connect_in_process(small);
    const int tiny = 4096;
    ASSERT_EQ(::setsockopt(flooder->fd(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
    ASSERT_FALSE(flooder->hello().is_null());
    auto lister = test_support::connect_in_process(small);
    ASSERT_FALSE(lister->hello().is_null());

    // Each attach queues a snapshot of some 10 KB: a few hundred pass 1 MiB.
    const Json attach = {{"type", "attach"}, {"id", test_id(1).to_string()}, {"formats", {"vt"}}};
    for (int n = 0; n < 400; ++n) flooder->send(attach);
    EXPECT_TRUE(lister->request({{"type", "list"}}).contains("ok"));

    EXPECT_TRUE(eventually([&] { return small->clients().size() == 1; })) << "the flooder is still registered";
    EXPECT_TRUE(flooder->until_closed()) << "the flooder's connection is still open";
    EXPECT_TRUE(attached(*session).empty());
    EXPECT_TRUE(lister->request({{"type", "list"}}).contains("ok"));
}

}  // namespace
}  // namespace vornix_daemon::server
