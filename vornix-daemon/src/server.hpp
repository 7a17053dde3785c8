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

// A client's queue of encoded frames and its back-pressure bookkeeping. Plain
// data and logic; the Client guards it with its outbox lock.
struct Outbox {
    std::deque<tavrel::Bytes> queue;          // whole encoded frames, oldest first
    std::unordered_set<TerminalId> stale;     // sessions whose output was dropped
    std::uint64_t queued = 0;                 // total bytes of the frames in queue
    bool closed = false;                      // set at teardown, never cleared
    bool writing = false;                     // the writer holds a frame it has not finished writing

    // Appends a whole frame unless closed; false when it was discarded.
    bool push(tavrel::Bytes frame);
    // Appends one chunk of live output of session id, or drops it (closed,
    // stale, or over the limit; the last marks the session stale). True when queued.
    bool push_output(const TerminalId& id, std::span<const std::uint8_t> bytes);

    // What the writer takes out in one step.
    struct Taken {
        tavrel::Bytes frame;
        std::vector<TerminalId> resync;  // stale sessions to resync once the frame is written
    };
    // The front frame, or none when the queue is empty or the outbox closed.
    std::optional<Taken> take();
    // Marks the outbox closed and discards everything queued.
    void close();
};

// One connection's send side, shared by every thread that sends to it.
class Client {
public:
    // Queues one encoded frame; never dropped for size, discarded once closed.
    void send(tavrel::Bytes frame);
    // Queues one chunk of live output of session id, subject to back-pressure.
    void send_output(const TerminalId& id, std::span<const std::uint8_t> bytes);
    // Records the snapshot format of the client's last attach.
    void set_format(std::string format);
    // The snapshot format of the client's last attach, none before the first.
    std::optional<std::string> format();
    // Removes id from the stale set; true when it was there.
    bool take_stale(const TerminalId& id);
    // Teardown: closes the outbox, discards its frames and wakes the writer.
    void close();
    // Whether the writer still has something to write: not closed, and a frame
    // queued or being written (the shutdown drain waits for this to clear).
    bool pending();

    // Body of the "client-write" thread: writes queued frames in order until
    // the outbox is closed or a write fails, then shuts the socket down.
    static void write(std::shared_ptr<Client> client, tavrel::Fd socket, std::weak_ptr<Daemon> daemon);

    // Set (release) once the client has subscribed to hook events; read
    // (acquire) by the hook receiver.
    std::atomic<bool> hooks{false};

private:
    // Waits for the next frame; none once the outbox is closed.
    std::optional<Outbox::Taken> next();
    // The writer finished (or gave up on) the frame it took.
    void written();

    std::mutex outbox_mutex_;
    Outbox outbox_;
    std::mutex format_mutex_;
    std::optional<std::string> format_;
    std::condition_variable ready_;
};

// The one shared object of a running daemon. Lives in a std::shared_ptr: the
// main thread and each connection thread hold strong references, every other
// thread a weak one.
//
// Lock order: sessions_mutex -> a session's state lock -> a client's outbox or
// format lock; journal_mutex -> client_list_mutex; journal_mutex -> a client's
// outbox lock. client_list_mutex is only held to copy or edit the list, and
// last activity is locked alone.
class Daemon {
public:
    // Binds the client socket, then the hook socket, and starts the "hooks"
    // and "foreground" threads ("Daemon::new").
    static tavrel::Result<std::shared_ptr<Daemon>> create(tavrel::paths::Paths paths,
                                                          PollTiming timing = daemon_timing);

    // The accept loop, on the main thread; never returns.
    [[noreturn]] static void run(const std::shared_ptr<Daemon>& daemon);

    // Body of a "client" thread: serves one accepted connection until teardown.
    static void serve(const std::shared_ptr<Daemon>& daemon, tavrel::Fd socket);

    // The session registered under id, if any.
    std::shared_ptr<session::Session> session(const TerminalId& id);
    // A copy of the registered clients.
    std::vector<std::shared_ptr<Client>> clients();
    // Every session's record, ascending by pid.
    std::vector<tavrel::protocol::Session> list();
    // The session whose state is `which` has ended: when it is still the one
    // registered under id, removes it, renews last activity and broadcasts
    // "exited". A later session under the same id is left alone.
    void exited(const TerminalId& id, const session::State& which);
    // The close request's form: removes whatever is registered under id.
    void exited(const TerminalId& id);
    // Queues the message to every registered client.
    void broadcast(const tavrel::protocol::DaemonMessage& message);

    // Adds a client to the registered list unless it is there already.
    void enroll(const std::shared_ptr<Client>& client);
    // Removes a client from the registered list and from every session.
    void withdraw(const std::shared_ptr<Client>& client);

    // Renews the time of last activity.
    void touch();
    std::chrono::steady_clock::time_point last_activity();

    const tavrel::paths::Paths paths;

    std::mutex sessions_mutex;
    std::unordered_map<TerminalId, std::shared_ptr<session::Session>> sessions;
    // Ids whose spawn has passed the duplicate check and is starting its
    // shell outside the lock; guarded by sessions_mutex. A second spawn of
    // the same id meanwhile is refused as if the session were there.
    std::unordered_set<TerminalId> spawning;

    std::mutex client_list_mutex;
    std::vector<std::shared_ptr<Client>> client_list;

    std::mutex journal_mutex;
    hooks::Journal journal;

private:
    Daemon(tavrel::paths::Paths paths, tavrel::Fd listener);
    // Removes the entry for id (only when it holds `which`, if given) and reports it.
    void remove_and_report(const TerminalId& id, const session::State* which);

    std::mutex last_activity_mutex_;
    std::chrono::steady_clock::time_point last_activity_;
    tavrel::Fd listener_;
};

// Runs the daemon on the channel's files: takes the channel's lock, binds the
// sockets, prints the start line and serves. Returns only on a start-up
// failure, or without an error when another daemon holds the channel;
// otherwise the process ends while it runs (shutdown, idle exit).
tavrel::Result<void> serve_channel(tavrel::paths::Paths paths, PollTiming timing = daemon_timing);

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
    PollTiming timing;
    std::chrono::steady_clock::time_point last_forced;  // the thread's start, then each forced pass

    // One pass at `now`: reports every session's foreground change to every
    // registered client and renews last activity while there is a session or
    // a registered client. True when the daemon has been idle past the limit.
    bool pass(Daemon& daemon, std::chrono::steady_clock::time_point now);
};

}  // namespace vornix_daemon::server
