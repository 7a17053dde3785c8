// The daemon's side of every figure, measured over its socket as a client
// of the host application's kind would see it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "baselines.hpp"
#include "daemon_client.hpp"

namespace vornix_bench {

// A session cats the text to its spawning client, the one attached client.
tavrel::Result<Delivery> daemon_throughput(const DaemonProcess& daemon, const ThroughputCase& run,
                                           const std::string& dir);

// A session that has printed file and then sits in its shell, with the
// spawning connection held open; closed when the object goes.
class PreparedSession {
public:
    static tavrel::Result<PreparedSession> start(const DaemonProcess& daemon, const std::string& file,
                                                 const std::string& dir);
    PreparedSession(PreparedSession&& other) noexcept : owner_(std::exchange(other.owner_, std::nullopt)), id_(other.id_) {}
    PreparedSession& operator=(PreparedSession&&) = delete;
    ~PreparedSession();
    const TerminalId& id() const { return id_; }

private:
    PreparedSession(Connection owner, TerminalId id) : owner_(std::move(owner)), id_(id) {}
    std::optional<Connection> owner_;
    TerminalId id_;
};

struct Snapshot {
    double seconds = 0;  // from sending the attach request to the last snapshot byte
    std::uint64_t bytes = 0;
    std::string format;  // as the "snapshot" message names it
};

// A new connection says hello, then attaches asking for format alone.
tavrel::Result<Snapshot> daemon_attach(const DaemonProcess& daemon, const TerminalId& id, const std::string& format);

// The daemon's resident memory per session for sessions more sessions than
// it had: idle login shells (file empty) or shells that first printed file,
// each then attached once when attach_once is set (which makes it keep its
// scrollback as redrawn).
tavrel::Result<double> daemon_memory_per_session(const DaemonProcess& daemon, int sessions, const std::string& file,
                                                 const std::string& dir, bool attach_once = false);

// Keystrokes into an echoing session that first printed file, while another
// client attaches that same session: once, right after it printed (its
// first attach), or over and over after a first one. An attach holds the
// session's state lock, and the session's echo waits for it, so the echo
// delays of keystrokes sent while an attach was under way show how long it held it.
struct AttachedEcho {
    std::vector<double> echo;  // input frame to echoed output frame, in seconds
    std::vector<double> attach;  // each attach measured, request to last snapshot byte
};
tavrel::Result<AttachedEcho> daemon_attached_echo(const DaemonProcess& daemon, const std::string& file,
                                                  const std::string& dir, int keystrokes, bool first_attach);

// What the typist's neighbour does: nothing, flood with text (its output
// going to another client or to the typist's own connection), or sit with
// its screen while another client attaches it over and over.
enum class Neighbour { none, other_client, same_client, reattached };

struct EchoSamples {
    std::vector<double> echo;  // input frame to echoed output frame, in seconds
    std::vector<double> list;  // list request to response of a third client, reattached only
    std::uint64_t attaches = 0;  // of the reattached neighbour, whole snapshots received
};

// Keystrokes one at a time into an echoing session, while the neighbour does
// its part. The file is what the neighbour cats: forever when it floods, once
// before it is attached over and over.
tavrel::Result<EchoSamples> daemon_echo_latency(const DaemonProcess& daemon, Neighbour neighbour,
                                                const std::string& file, const std::string& dir, int keystrokes);

}  // namespace vornix_bench
