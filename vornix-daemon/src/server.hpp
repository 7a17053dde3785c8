// The running daemon: the shared state every thread reaches, the accept loop,
// connection serving, broadcasts, and each client's outbox and writer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base.hpp"
#include "hooks.hpp"
#include "paths.hpp"
#include "protocol.hpp"

namespace vornix_daemon::session {
struct State;
struct Session;
}  // namespace vornix_daemon::session

namespace vornix_daemon::server {

using tavrel::protocol::TerminalId;

class Daemon;

// The foreground poller's clock. The daemon always runs with daemon_timing;
// only tests pass shorter limits, to watch idle exit happen.
struct PollTiming {
    std::chrono::milliseconds pass{250};     // the sleep between two passes
    std::chrono::milliseconds forced{1000};  // a quiet session is looked at this often
    std::chrono::seconds idle_limit{300};    // no sessions, no registered clients, no activity for this long: exit
};
inline constexpr PollTiming daemon_timing{};

// Live output is dropped for a client once its queue would pass this many bytes.
inline constexpr std::uint64_t output_limit = 8'388'608;
// Stale sessions are resynced once the writer brings the queue below this.
inline constexpr std::uint64_t resync_below = 1'048'576;
// A client whose queue would pass this many bytes is cut off: its connection
// is torn down as a failed one is. A client that reads never comes near it:
// live output stops at 8 MiB; the writer resyncs one stale session at a time,
// each once the queue is below 1 MiB again; the largest snapshot measured at
// the largest size a session may have (2,000 x 1,000 cells and 10,000 rows of
// scrollback, every cell with a 24-bit foreground and background of its own,
// as an image viewer draws) was 697 MB; and a full hook replay, at most
// 10 records for each of 256 agent sessions and 64 ended ones, of events of a
// few KiB each (the tool's input and response are left out), is some 20 MB.
// Together some 725 MB; the cap, 1,074 MB, leaves about half as much again.
inline constexpr std::uint64_t queue_limit = 1'073'741'824;

// A client's queue of encoded frames and its back-pressure bookkeeping. Plain
// data and logic; the Client guards it with its outbox lock.
struct Outbox {
    std::uint64_t limit = queue_limit;        // the most `queued` may reach
    std::deque<tavrel::protocol::EncodedFrame> queue;  // whole encoded frames, oldest first
    std::unordered_set<TerminalId> stale;     // sessions whose output was dropped
    std::uint64_t queued = 0;                 // total bytes of the frames in queue
    bool closed = false;                      // set at teardown or overflow, never cleared
    bool overflowed = false;                  // closed because a frame would have passed `limit`
    bool writing = false;                     // the writer holds a frame it has not finished writing

    // Appends a whole frame unless closed; false when it was discarded. A
    // frame that would take the queue past `limit` closes the outbox instead.
    bool push(tavrel::protocol::EncodedFrame frame);
    bool push(tavrel::Bytes frame) { return push(tavrel::protocol::EncodedFrame{std::move(frame), {}}); }
    // Appends one chunk of live output of session id, or drops it (closed,
    // stale, or over the limit; the last marks the session stale). True when queued.
    bool push_output(const TerminalId& id, std::span<const std::uint8_t> bytes);

    // What the writer takes out in one step.
    struct Taken {
        tavrel::protocol::EncodedFrame frame;  // empty when the step only resyncs
        // A stale session to resync once the frame is written. One at a time:
        // the next waits until the queue is below 1 MiB again, so a client
        // with many stale sessions never has all their snapshots queued at once.
        std::optional<TerminalId> resync;
    };
    // The front frame with the stale session due for a resync, if any; none
    // when the outbox is closed or has neither.
    std::optional<Taken> take();
    // Whether take() has something for the writer.
    bool ready() const;
    // Marks the outbox closed and discards everything queued.
    void close();
};

// One connection's send side, shared by every thread that sends to it.
class Client {
public:
    explicit Client(std::uint64_t queue_limit = server::queue_limit) { outbox_.limit = queue_limit; }

    // Queues one encoded frame; never dropped for size, discarded once
    // closed. A frame that would pass the queue limit closes the client.
    void send(tavrel::protocol::EncodedFrame frame);
    void send(tavrel::Bytes frame) { send(tavrel::protocol::EncodedFrame{std::move(frame), {}}); }
    // Queues frames in their order under one hold of the outbox lock, as
    // send() would one by one, and wakes the writer once: a snapshot's
    // hundred frames do not take turns with the writer for the lock.
    void send(std::vector<tavrel::protocol::EncodedFrame> frames);
    // Queues one chunk of live output of session id, subject to
    // back-pressure. False once the client is closed: the session drops it.
    bool send_output(const TerminalId& id, std::span<const std::uint8_t> bytes);
    // Records the snapshot format of the client's last attach.
    void set_format(std::string format);
    // The snapshot format of the client's last attach, none before the first.
    std::optional<std::string> format();
    // Removes id from the stale set; true when it was there.
    bool take_stale(const TerminalId& id);
    // Teardown: closes the outbox, discards its frames and wakes the writer.
    void close();
    // Whether the client has been closed (torn down, or cut off at the queue limit).
    bool closed();
    // Whether the writer still has something to write: not closed, and a frame
    // queued or being written (the shutdown drain waits for this to clear).
    bool pending();

    // Body of the "client-write" thread: writes queued frames in order until
    // the outbox is closed or a write fails, then shuts the socket down.
    static void write(std::shared_ptr<Client> client, tavrel::Fd socket, std::weak_ptr<Daemon> daemon);
    // Starts the client's detached "client-write" thread running write().
    static tavrel::Result<void> start_writer(std::shared_ptr<Client> client, tavrel::Fd socket,
                                             std::weak_ptr<Daemon> daemon);

    // Set (release) once the client has subscribed to hook events; read
    // (acquire) by the hook receiver.
    std::atomic<bool> hooks{false};

private:
    // Waits for the next step; none once the outbox is closed.
    std::optional<Outbox::Taken> next();
    // The writer finished (or gave up on) the step it took.
    void written();

    std::mutex outbox_mutex_;
    Outbox outbox_;
    std::mutex format_mutex_;
    std::optional<std::string> format_;
    std::condition_variable ready_;
};

// The one shared object of a running daemon. Lives in a std::shared_ptr: the
// main thread and each connection thread hold strong references, every other
// thread a weak one. Its locks and containers are private; the methods below
// are the only ways in, and each keeps to the lock order.
//
// Lock order, for the whole daemon. A thread that holds a lock takes only
// locks listed after it on the same line, and nothing at all while it holds
// the last one of a line:
//   a session's resize lock -> its state lock -> its foreground lock, or a
//       client's outbox lock, or a client's format lock (one of the three)
//   a session's resize lock -> its pty lock -> the pty's input-queue lock
//   the journal lock -> the client-list lock; the journal lock -> a client's outbox lock
//   the session-table lock, the client-list lock, the last-activity lock:
//       alone (only to look up, copy or edit; never while a session is asked
//       anything, a frame is queued or a snapshot is made)
// A session's state lock and its pty lock are never held together.
class Daemon {
public:
    // Binds the client socket, then the hook socket, and starts the "hooks"
    // and "foreground" threads. Clients' queues are capped at queue_limit
    // bytes.
    static tavrel::Result<std::shared_ptr<Daemon>> create(tavrel::paths::Paths paths,
                                                          PollTiming timing = daemon_timing,
                                                          std::uint64_t queue_limit = server::queue_limit);

    // The accept loop, on the main thread; never returns.
    [[noreturn]] static void run(const std::shared_ptr<Daemon>& daemon);

    // A new client for an accepted connection, its queue capped as this daemon caps them.
    std::shared_ptr<Client> new_client() const;

    // ---- the session table
    // Reserves id for a spawn that starts its shell outside the table's
    // lock: false when a session or another spawn holds the id already.
    bool reserve(const TerminalId& id);
    // Ends a reservation without a session: the spawn failed.
    void unreserve(const TerminalId& id);
    // Puts a session into the table under its id, ending its reservation
    // (tests put sessions in without one).
    void insert(std::shared_ptr<session::Session> session);
    // The session registered under id, if any.
    std::shared_ptr<session::Session> session(const TerminalId& id);
    // A copy of the table, in its own order.
    std::vector<std::shared_ptr<session::Session>> sessions();
    // Every session's record, ascending by pid.
    std::vector<tavrel::protocol::Session> list();
    // The session whose state is `which` has ended: when it is still the one
    // registered under id, removes it, renews last activity and broadcasts
    // "exited". A later session under the same id is left alone.
    void exited(const TerminalId& id, const session::State& which);
    // The close request's form: removes whatever is registered under id.
    void exited(const TerminalId& id);

    // ---- clients
    // A copy of the registered clients.
    std::vector<std::shared_ptr<Client>> clients();
    // Queues the message to every registered client.
    void broadcast(const tavrel::protocol::DaemonMessage& message);
    // Adds a client to the registered list unless it is there already.
    void enroll(const std::shared_ptr<Client>& client);
    // A connection's teardown: closes the client, so nothing reaches it any
    // more, and removes it from the registered list and from every session.
    // Never waits for a session: one busy with the client (a long attach)
    // drops it itself the next time it holds its state lock.
    void withdraw(const std::shared_ptr<Client>& client);

    // ---- hook events
    // Files a post's event in the journal and relays its record to every
    // subscribed client.
    void journal_hook(const hooks::Request& post, tavrel::protocol::Json event);
    // Queues every retained hook record to the client, then subscribes it:
    // it receives each record once, replayed or live.
    void subscribe_hooks(const std::shared_ptr<Client>& client);

    // Renews the time of last activity.
    void touch();
    std::chrono::steady_clock::time_point last_activity();

    // A shutdown request, once it has been answered: removes the socket
    // files, closes every session and reports its end, waits at most a
    // second for the clients' queues to be written, and ends the process.
    [[noreturn]] void shut_down();

    const tavrel::paths::Paths paths;

private:
    Daemon(tavrel::paths::Paths paths, tavrel::Fd listener, std::uint64_t queue_limit);
    // Removes the entry for id (only when it holds `which`, if given) and reports it.
    void remove_and_report(const TerminalId& id, const session::State* which);
    // The whole table, leaving it empty.
    std::vector<std::pair<TerminalId, std::shared_ptr<session::Session>>> take_all();
    // Waits, at most one second, until every registered client's writer has
    // written everything queued.
    void drain();

    const std::uint64_t queue_limit_;

    std::mutex sessions_mutex_;
    std::unordered_map<TerminalId, std::shared_ptr<session::Session>> sessions_;
    // Ids whose spawn has passed the duplicate check and is starting its
    // shell outside the lock; guarded by sessions_mutex_.
    std::unordered_set<TerminalId> spawning_;

    std::mutex client_list_mutex_;
    std::vector<std::shared_ptr<Client>> client_list_;

    std::mutex journal_mutex_;
    hooks::Journal journal_;

    std::mutex last_activity_mutex_;
    std::chrono::steady_clock::time_point last_activity_;
    tavrel::Fd listener_;
};

// Runs the daemon on the channel's files: takes the channel's lock, binds the
// sockets, prints the start line and serves. Returns only on a start-up
// failure, or without an error when another daemon holds the channel;
// otherwise the process ends while it runs (shutdown, idle exit).
tavrel::Result<void> serve_channel(tavrel::paths::Paths paths, PollTiming timing = daemon_timing,
                                   std::uint64_t queue_limit = server::queue_limit);

// Writes one diagnostic line to standard error in a single write, so lines of
// different threads never mix.
void say(const std::string& text);

// Body of the "foreground" thread: a pass every 250 ms until the Daemon is
// gone; ends the process when the daemon has been idle for 300 seconds.
void poll(std::weak_ptr<Daemon> daemon);
void poll(std::weak_ptr<Daemon> daemon, PollTiming timing);

// Whether at least `limit` whole seconds lie between last activity and now.
bool idle_expired(std::chrono::steady_clock::time_point last_activity, std::chrono::steady_clock::time_point now,
                  std::chrono::seconds limit);

// What the poller keeps between passes.
struct Poller {
    Poller(PollTiming timing, std::chrono::steady_clock::time_point start) : timing(timing), last_forced(start) {}

    PollTiming timing;
    std::chrono::steady_clock::time_point last_forced;  // the thread's start, then each forced pass
    std::size_t population = 0;  // sessions and registered clients at the last pass
    // When freed memory is next handed back: set each time sessions or
    // clients have gone, so that it happens once a burst of ends has settled.
    std::optional<std::chrono::steady_clock::time_point> give_back_at;

    // One pass at `now`: reports every session's foreground change to every
    // registered client and renews last activity while there is a session or
    // a registered client. True when the daemon has been idle past the limit.
    bool pass(Daemon& daemon, std::chrono::steady_clock::time_point now);
};

}  // namespace vornix_daemon::server
