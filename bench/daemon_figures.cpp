/*
 * Measures the daemon through its own protocol: throughput, snapshot delivery, memory per session,
 * and keystroke delay beside other work. The measurements share one pattern: open a connection,
 * complete the hello, spawn a shell and read frames until a marker shows in its output, which
 * proves that the shell has reached a known point. Responses and session output arrive on the same
 * connection, so the read loops sort frames by request number and session identifier. Where
 * threads are involved, each connection has one reading thread at a time, and plain results are
 * collected after the join.
 */
#include "daemon_figures.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <sys/socket.h>
#include <thread>

#include "stream.hpp"
#include "terminal.hpp"

namespace vornix_bench {

namespace {

tavrel::Error failure(const std::string& text) { return tavrel::Error(tavrel::ErrorKind::Other, text); }

tavrel::Result<Connection> hello_connection(const DaemonProcess& daemon) {
    auto connection = Connection::open(daemon.socket());
    if (!connection) return connection.error();
    if (auto hello = connection->hello(); !hello) return hello.error();
    return connection;
}

// The payload of an output frame of id, or none.
const tavrel::Bytes* output_of(const Frame& frame, const TerminalId& id) {
    // The returned pointer refers into the frame, so it must not be used after the frame is gone.
    // Output of another session gives null, just like a frame of another kind.
    const auto* output = std::get_if<Frame::Output>(&frame.value);
    return output != nullptr && output->id == id ? &output->payload : nullptr;
}

bool is_response(const Frame& frame, std::uint64_t req, std::optional<std::string>& error) {
    const auto message = message_of(frame);
    // A missing number reads as 0, which matches no request here because a connection's numbering
    // starts at 1.
    if (!message || message->value("type", "") != "response" || message->value("req", std::uint64_t{0}) != req)
        return false;
    // An error response still counts as the response: the function returns true and fills error,
    // so the caller has to look at both. Without an error the argument is left untouched.
    if (message->contains("error")) error = (*message)["error"].get<std::string>();
    return true;
}

// Spawns a session on the connection and reads until both its response and
// the marker in its output have come; output after the marker goes to rest.
tavrel::Result<void> spawn_until_marker(Connection& connection, const TerminalId& id, const std::string& dir,
                                        const std::vector<std::string>& command, const std::string& marker,
                                        const std::function<void(std::span<const std::uint8_t>)>& rest = {}) {
    auto req = connection.request(spawn_request(id, dir, command));
    if (!req) return req.error();
    MarkerScan scan(marker);
    // The two flags are independent because the marker may be read before or after the spawn's
    // response. Leaving at the first of them would leave the other in the stream for the next
    // reader on this connection.
    bool answered = false;
    bool marked = false;
    while (!answered || !marked) {
        auto frame = connection.next();
        if (!frame) return frame.error();
        std::optional<std::string> error;
        if (is_response(*frame, *req, error)) {
            if (error) return failure("spawn: " + *error);
            answered = true;
        } else if (const auto* payload = output_of(*frame, id)) {
            if (marked) {
                if (rest) rest(*payload);
            } else if (const auto at = scan.feed(*payload)) {
                marked = true;
                // The position is where the marker ends within this payload. Passing on the
                // remainder matters to throughput, whose hash starts directly after the ready
                // marker; later payloads go to rest whole, even while the response is still
                // awaited.
                if (rest) rest(std::span(*payload).subspan(*at));
            }
        }
    }
    return {};
}

// Waiting for the response keeps it from staying unread on the connection, and lets the caller
// learn that the daemon refused the close.
tavrel::Result<void> close_session(Connection& connection, const TerminalId& id) {
    auto req = connection.request({{"type", "close"}, {"id", id.to_string()}});
    if (!req) return req.error();
    auto ok = connection.response(*req);
    if (!ok) return ok.error();
    return {};
}

}  // namespace

tavrel::Result<Delivery> daemon_throughput(const DaemonProcess& daemon, const ThroughputCase& run,
                                           const std::string& dir) {
    auto connection = hello_connection(daemon);
    if (!connection) return connection.error();
    const TerminalId id = new_terminal_id();
    // The tally exists before the spawn because bytes may follow the ready marker in the same
    // payload. They belong to the hashed stream although the clock has not started.
    StreamTally tally(run.end);
    auto ready = spawn_until_marker(*connection, id, dir, {"sh", "-c", run.script}, run.ready,
                                    [&](std::span<const std::uint8_t> rest) { tally.feed(rest); });
    if (!ready) return ready.error();
    const std::uint8_t line[] = {'\n'};
    if (auto sent = connection->input(id, line); !sent) return sent.error();
    // The clock starts once the line feed has been sent, as in the terminal contenders, so neither
    // spawning the shell nor waiting for its ready marker is part of the figure.
    const auto start = Clock::now();
    while (!tally.ended()) {
        auto frame = connection->next();
        if (!frame) return frame.error();
        if (const auto* payload = output_of(*frame, id)) tally.feed(*payload);
    }
    const auto end = Clock::now();
    if (auto closed = close_session(*connection, id); !closed) return closed.error();
    // The hash decides whether the run was intact; the byte count is reported but not compared
    // here.
    return Delivery{seconds_between(start, end), tally.delivered(), tally.hash() == run.intact_hash};
}

namespace {

// An invisible end mark: a window-title change, which leaves the screen as the file left it.
const std::string printed_mark = "\x1b]2;vx-printed\x07";

// The octal escapes are expanded by the shell's printf into the same bytes as printed_mark, so the
// two spellings must change together or the marker is never found. The path stands between single
// quotes and must not contain one.
std::vector<std::string> print_then_mark(const std::string& file) {
    return {"sh", "-c", "cat '" + file + "'; printf '\\033]2;vx-printed\\007'"};
}

}  // namespace

tavrel::Result<PreparedSession> PreparedSession::start(const DaemonProcess& daemon, const std::string& file,
                                                       const std::string& dir) {
    auto connection = hello_connection(daemon);
    if (!connection) return connection.error();
    const TerminalId id = new_terminal_id();
    if (auto printed = spawn_until_marker(*connection, id, dir, print_then_mark(file), printed_mark); !printed)
        return printed.error();
    // The connection that spawned the session moves into the object along with the identifier, so
    // the destructor can close the session on it.
    return PreparedSession(std::move(*connection), id);
}

PreparedSession::~PreparedSession() {
    // The result is dropped because a destructor cannot report it.
    if (owner_) (void)close_session(*owner_, id_);
}

namespace {

// Attaches id on the connection and reads until the last byte of its snapshot.
tavrel::Result<Snapshot> attach_and_read(Connection& connection, const TerminalId& id, const std::string& format) {
    // The time covers the request, its response and the snapshot data, but not the connection's
    // hello, which callers complete beforehand.
    const auto start = Clock::now();
    auto req = connection.request({{"type", "attach"}, {"id", id.to_string()}, {"formats", {format}}});
    if (!req) return req.error();
    if (auto ok = connection.response(*req); !ok) return ok.error();
    Snapshot snapshot;
    // Empty means that no length has been announced yet, which differs from an announced length of
    // 0: the latter ends the loop at once. With a length of 100,000, payloads of 65,536 and 34,464
    // bytes end it after the second.
    std::optional<std::uint64_t> expected;
    while (!expected || snapshot.bytes < *expected) {
        auto frame = connection.next();
        if (!frame) return frame.error();
        if (const auto message = message_of(*frame)) {
            if (message->value("type", "") == "snapshot" && message->value("id", "") == id.to_string()) {
                expected = message->value("len", std::uint64_t{0});
                snapshot.format = message->value("format", "");
            }
        } else if (const auto* data = std::get_if<Frame::Snapshot>(&frame->value); data && data->id == id) {
            // The length has to come first, since without it the loop could not tell which data
            // frame is the last.
            if (!expected) return failure("snapshot data before the snapshot message");
            snapshot.bytes += data->payload.size();
        }
    }
    snapshot.seconds = seconds_between(start, Clock::now());
    return snapshot;
}

}  // namespace

tavrel::Result<Snapshot> daemon_attach(const DaemonProcess& daemon, const TerminalId& id, const std::string& format) {
    auto connection = hello_connection(daemon);
    if (!connection) return connection.error();
    return attach_and_read(*connection, id, format);
}

tavrel::Result<double> daemon_memory_per_session(const DaemonProcess& daemon, int sessions, const std::string& file,
                                                 const std::string& dir, bool attach_once) {
    auto connection = hello_connection(daemon);
    if (!connection) return connection.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Taken with this connection already open, so the connection is present in both readings and
    // the difference is mostly the sessions' share.
    const double before = static_cast<double>(resident_bytes(daemon.pid()));

    // Spawns go out in waves whose responses and output are read together.
    // Printing sessions come three at a time: their output together stays
    // under the 8 MiB at which the daemon would drop live output for this
    // client (and with it the end marks) whenever the bench reads late.
    const int wave = file.empty() ? sessions : 3;
    std::vector<TerminalId> ids;
    // Ten printing sessions, for example, start at 0, 3, 6 and 9, and the last wave holds one. A
    // wave is fully read before the next is sent; idle sessions all go out in a single wave.
    for (int first = 0; first < sessions; first += wave) {
        std::map<std::uint64_t, TerminalId> pending;
        std::map<TerminalId, MarkerScan> printing;
        for (int i = first; i < std::min(sessions, first + wave); ++i) {
            const TerminalId id = new_terminal_id();
            auto req = connection->request(
                spawn_request(id, dir, file.empty() ? std::vector<std::string>{} : print_then_mark(file)));
            if (!req) return req.error();
            pending.emplace(*req, id);
            if (!file.empty()) printing.emplace(id, MarkerScan(printed_mark));
            ids.push_back(id);
        }
        // A session leaves pending with its response and printing with its end mark, in either
        // order. Idle sessions are never entered in printing, so their prompts match no scan and
        // are dropped.
        while (!pending.empty() || !printing.empty()) {
            auto frame = connection->next();
            if (!frame) return frame.error();
            if (const auto* output = std::get_if<Frame::Output>(&frame->value)) {
                const auto scan = printing.find(output->id);
                if (scan != printing.end() && scan->second.feed(output->payload)) printing.erase(scan);
            } else if (const auto message = message_of(*frame); message && message->value("type", "") == "response") {
                if (message->contains("error")) return failure("spawn: " + (*message)["error"].get<std::string>());
                pending.erase(message->value("req", std::uint64_t{0}));
            }
        }
    }
    if (attach_once) {
        for (const TerminalId& id : ids) {
            if (auto attached = attach_and_read(*connection, id, "vt"); !attached) return attached.error();
        }
    }
    // Idle shells settle (profile read, prompt drawn) before the reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double after = static_cast<double>(resident_bytes(daemon.pid()));
    // Closing comes after the second reading, since the sessions must be alive while they are
    // measured, and before the check, so that a failed reading still closes them.
    for (const TerminalId& id : ids) (void)close_session(*connection, id);
    if (before == 0 || after == 0) return failure("cannot read the daemon's memory");
    // The values are doubles, so a process that shrank gives a negative figure instead of wrapping
    // around. Growth from 20 MB to 70 MB over 100 sessions gives 0.5 MB each.
    return (after - before) / sessions;
}

namespace {

// Reads and drops frames until the deadline, as a host application that
// reads all the time would: frames never wait in the socket for a keystroke.
tavrel::Result<void> drain_until(Connection& connection, Clock::time_point until) {
    while (Clock::now() < until) {
        // A false result means that the deadline passed with nothing to read. Asking first keeps
        // next() from blocking on an idle connection beyond the deadline.
        if (!connection.readable(until)) break;
        if (auto frame = connection.next(); !frame) return frame.error();
    }
    return {};
}

// Sends the i-th keystroke to an echoing session and reads until its echo:
// the delay, in seconds.
tavrel::Result<double> keystroke_echo(Connection& typist, const TerminalId& id, int i) {
    // Neighbouring keystrokes use different letters, and the alphabet starts over at i = 26. The
    // echo is recognised by its letter, so the session must print nothing else that could contain
    // it.
    const std::uint8_t key = static_cast<std::uint8_t>('a' + i % 26);
    // The clock starts before the send, so the cost of writing the keystroke is part of the delay.
    const auto start = Clock::now();
    if (auto sent = typist.input(id, std::span(&key, 1)); !sent) return sent.error();
    for (;;) {
        auto frame = typist.next();
        if (!frame) return frame.error();
        const auto* payload = output_of(*frame, id);
        if (payload && std::find(payload->begin(), payload->end(), key) != payload->end())
            return seconds_between(start, Clock::now());
    }
}

}  // namespace

tavrel::Result<EchoSamples> daemon_echo_latency(const DaemonProcess& daemon, Neighbour neighbour,
                                                const std::string& file, const std::string& dir, int keystrokes) {
    auto typist = hello_connection(daemon);
    if (!typist) return typist.error();
    const TerminalId echo = new_terminal_id();
    // Raw mode, no terminal echo: the program echoes each byte itself, as a
    // shell's line editor does.
    if (auto ready = spawn_until_marker(*typist, echo, dir, {"sh", "-c", "stty raw -echo; printf vx-echo; exec cat"},
                                        "vx-echo");
        !ready)
        return ready.error();

    const TerminalId flood = new_terminal_id();
    // The loop has no end of its own; the flood runs until its session is closed. Its marker is
    // printed once, ahead of the first copy of the file.
    const std::vector<std::string> flood_command = {"sh", "-c", "printf vx-flood; while :; do cat '" + file + "'; done"};
    EchoSamples samples;
    std::optional<Connection> other;
    std::thread reader;
    std::atomic<std::uint64_t> flooded{0};
    // The reattached neighbour: its session, the client that attaches it and
    // the client that lists meanwhile, each with its own thread.
    std::optional<PreparedSession> prepared;
    std::optional<Connection> lister;
    std::thread attacher, listing;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> attaches{0};
    std::atomic<bool> attach_failed{false};
    // These are not atomic: each is written by one worker thread and read after that thread has
    // been joined. While the workers run, attach_failed carries the news of a failure to the
    // waiting loop.
    tavrel::Result<void> attaching, listed;
    if (neighbour == Neighbour::other_client) {
        auto connection = hello_connection(daemon);
        if (!connection) return connection.error();
        other.emplace(std::move(*connection));
        if (auto ready = spawn_until_marker(*other, flood, dir, flood_command, "vx-flood"); !ready)
            return ready.error();
        // Reads and drops everything until the socket is shut down.
        reader = std::thread([&] {
            // The loop has no stop flag. It ends when next() returns an error, which the shutdown
            // of the socket during cleanup brings about.
            while (auto frame = other->next()) {
                if (const auto* payload = output_of(*frame, flood)) flooded += payload->size();
            }
        });
        const auto limit = Clock::now() + std::chrono::seconds(10);
        while (flooded < (1u << 20) && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (neighbour == Neighbour::same_client) {
        // The flood is spawned on the typist's own connection, so echo frames share one stream
        // with the flood's output and keystroke_echo has to read past that output to find them.
        if (auto ready = spawn_until_marker(*typist, flood, dir, flood_command, "vx-flood"); !ready)
            return ready.error();
        if (auto drained = drain_until(*typist, Clock::now() + std::chrono::milliseconds(100)); !drained)
            return drained.error();
    } else if (neighbour == Neighbour::reattached) {
        auto session = PreparedSession::start(daemon, file, dir);
        if (!session) return session.error();
        prepared.emplace(std::move(*session));
        auto connection = hello_connection(daemon);
        auto listing_connection = hello_connection(daemon);
        // Both connections are checked before a thread is started. Returning early with a running
        // thread would destroy a joinable std::thread, which terminates the program.
        if (!connection) return connection.error();
        if (!listing_connection) return listing_connection.error();
        other.emplace(std::move(*connection));
        lister.emplace(std::move(*listing_connection));
        const TerminalId id = prepared->id();
        attacher = std::thread([&, id] {
            while (!done.load()) {
                auto snapshot = attach_and_read(*other, id, "vt");
                if (!snapshot) {
                    // The error is stored before the flag is raised, and the thread then ends, so
                    // attaching is not written again.
                    attaching = snapshot.error();
                    attach_failed = true;
                    return;
                }
                ++attaches;
            }
        });
        // A list every 20 ms, as a host application refreshing its list would ask.
        listing = std::thread([&] {
            while (!done.load()) {
                const auto start = Clock::now();
                auto req = lister->request({{"type", "list"}});
                auto answer = req ? lister->response(*req) : tavrel::Result<Json>(req.error());
                if (!answer) {
                    listed = answer.error();
                    return;
                }
                // While the threads run, this vector belongs to the listing thread and
                // samples.echo to the typing one, so neither needs a lock.
                samples.list.push_back(seconds_between(start, Clock::now()));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        // Typing starts once the attaches are under way.
        const auto limit = Clock::now() + std::chrono::seconds(30);
        // Two finished attaches show that the cycle is repeating. A failure ends the wait early,
        // and after 30 seconds typing starts regardless.
        while (attaches < 2 && !attach_failed && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    tavrel::Result<void> outcome;
    for (int i = 0; i < keystrokes && outcome; ++i) {
        auto delay = keystroke_echo(*typist, echo, i);
        if (!delay) {
            // The error is kept instead of returned because the worker threads and sessions below
            // still have to be wound up.
            outcome = delay.error();
            break;
        }
        samples.echo.push_back(*delay);
        outcome = drain_until(*typist, Clock::now() + std::chrono::milliseconds(2));
    }

    done.store(true);
    if (attacher.joinable()) attacher.join();
    if (listing.joinable()) listing.join();
    // The session is closed after the attacher has been joined; closing it earlier could make an
    // attach under way fail and spoil a good run.
    prepared.reset();
    if (neighbour == Neighbour::other_client || neighbour == Neighbour::same_client)
        (void)close_session(*typist, flood);
    // The flood is closed through the typist even when the other client spawned it, because the
    // reader thread is still reading from that client's connection. The shutdown then wakes the
    // reader from a blocking read so that the join can finish.
    if (reader.joinable()) {
        ::shutdown(other->fd(), SHUT_RDWR);
        reader.join();
    }
    (void)close_session(*typist, echo);
    if (!outcome) return outcome.error();
    if (!attaching) return attaching.error();
    if (!listed) return listed.error();
    samples.attaches = attaches;
    return samples;
}

tavrel::Result<AttachedEcho> daemon_attached_echo(const DaemonProcess& daemon, const std::string& file,
                                                  const std::string& dir, int keystrokes, bool first_attach) {
    auto typist = hello_connection(daemon);
    if (!typist) return typist.error();
    // Typing and attaching use separate connections to the same session, so each thread reads its
    // own frames and a snapshot does not pass through the typist's stream.
    auto attaching = hello_connection(daemon);
    if (!attaching) return attaching.error();
    const TerminalId id = new_terminal_id();
    if (auto ready = spawn_until_marker(*typist, id, dir,
                                        {"sh", "-c", "cat '" + file + "'; stty raw -echo; printf vx-echo; exec cat"},
                                        "vx-echo");
        !ready)
        return ready.error();
    if (!first_attach) {
        // This unmeasured attach takes the session's first one out of the figures, so the samples
        // describe repeated attaches.
        if (auto warm = attach_and_read(*attaching, id, "vt"); !warm) return warm.error();
    }

    // The attacher's windows, from the attach request to the last snapshot byte.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> windows;
    // Holds the attacher back until one keystroke has been echoed, so that typing is already going
    // on when the first window opens.
    std::atomic<bool> typing{false};
    std::atomic<bool> done{false};
    tavrel::Result<void> attached;
    std::thread attacher([&] {
        while (!typing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (!done.load()) {
            const auto start = Clock::now();
            auto snapshot = attach_and_read(*attaching, id, "vt");
            if (!snapshot) {
                attached = snapshot.error();
                break;
            }
            windows.emplace_back(start, Clock::now());
            if (first_attach) break;
        }
        // With first_attach the attacher makes a single attach, and this store tells the typing
        // loop that it is over.
        done.store(true);
    });

    std::vector<std::pair<Clock::time_point, double>> sent;  // when, and the echo's delay
    tavrel::Result<void> outcome;
    // The first attach: typing goes on until it has ended, then a little more.
    for (int i = 0; outcome && (first_attach ? !done.load() || i < 20 : i < keystrokes); ++i) {
        // With first_attach the keystrokes argument is not used: typing lasts until the attach has
        // ended and at least 20 keys have been sent. Otherwise the count alone decides.
        const auto start = Clock::now();
        auto delay = keystroke_echo(*typist, id, i);
        if (!delay) {
            outcome = delay.error();
            break;
        }
        sent.emplace_back(start, *delay);
        typing.store(true);
        outcome = drain_until(*typist, Clock::now() + std::chrono::milliseconds(2));
    }
    done.store(true);
    attacher.join();
    (void)close_session(*typist, id);
    if (!outcome) return outcome.error();
    if (!attached) return attached.error();
    AttachedEcho samples;
    // The windows are read here without a lock because the attacher, which filled them, has been
    // joined.
    for (const auto& [start, end] : windows) samples.attach.push_back(seconds_between(start, end));
    for (const auto& [when, delay] : sent) {
        // A keystroke counts by the moment it was sent, with the window's end excluded. For a
        // window from 10 to 15 ms, a key sent at 14 ms counts even if its echo takes 3 ms, while
        // one sent at 15 ms does not.
        const bool during = std::any_of(windows.begin(), windows.end(),
                                        [&](const auto& window) { return when >= window.first && when < window.second; });
        if (during) samples.echo.push_back(delay);
    }
    // Attaches that fall entirely between keystrokes leave no samples, and this is reported as a
    // failure rather than as an empty result.
    if (samples.echo.empty()) return failure("no keystroke was sent while an attach was under way");
    return samples;
}

}  // namespace vornix_bench
