#include "baselines.hpp"

#include <cstdio>
#include <thread>

#include "corpus.hpp"
#include "stream.hpp"
#include "terminal.hpp"

namespace vornix_bench {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

tavrel::Error failure(const std::string& text) { return tavrel::Error(tavrel::ErrorKind::Other, text); }

// Reads the terminal until the marker has come; what followed it in the same
// piece goes to the tally.
tavrel::Result<void> await_marker(Terminal& terminal, MarkerScan& marker, StreamTally* rest, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto piece = terminal.read(deadline);
        if (!piece) return failure("the terminal closed before \"" + marker.marker() + "\"");
        if (piece->empty()) return failure("no \"" + marker.marker() + "\" in time");
        if (const auto at = marker.feed(*piece)) {
            if (rest != nullptr) rest->feed(piece->subspan(*at));
            return {};
        }
    }
}

// The throughput run shared by every contender that a terminal shows: start
// the program, wait for the shell to be ready, send the line, read to the end.
tavrel::Result<Delivery> through_terminal(const std::vector<std::string>& argv, const ThroughputCase& run) {
    auto terminal = Terminal::start(argv, screen_cols, screen_rows);
    if (!terminal) return terminal.error();
    MarkerScan ready(run.ready);
    StreamTally tally(run.end);
    if (auto waited = await_marker(*terminal, ready, &tally, seconds(30)); !waited) return waited.error();
    const std::uint8_t line[] = {'\n'};
    if (auto wrote = terminal->write(line); !wrote) return wrote.error();
    const auto start = Clock::now();
    const auto deadline = start + seconds(300);
    while (!tally.ended()) {
        const auto piece = terminal->read(deadline);
        if (!piece) return failure("the terminal closed before the end marker");
        if (piece->empty()) return failure("no end marker in time");
        tally.feed(*piece);
    }
    const auto end = Clock::now();
    terminal->stop();
    return Delivery{seconds_between(start, end), tally.delivered(), tally.hash() == run.intact_hash};
}

// How long a shell outlives its end marker. The terminal is hung up once
// the marker has come, which ends the shell early; tmux shows nothing more
// of a pane whose program has gone, and may be seconds behind its pane.
std::string lingering(const std::string& script, int seconds) {
    return script + "; exec sleep " + std::to_string(seconds);
}

}  // namespace

tavrel::Result<Delivery> bare_throughput(const ThroughputCase& run) {
    return through_terminal({"sh", "-c", lingering(run.script, 2)}, run);
}

tavrel::Result<Delivery> dtach_throughput(const ThroughputCase& run, const std::string& socket) {
    // -E: no detach key, -z: no suspend key, -r none: no redraw of its own.
    return through_terminal({"dtach", "-c", socket, "-E", "-z", "-r", "none", "sh", "-c", lingering(run.script, 2)},
                            run);
}

Tmux::Tmux(const std::string& dir) : socket_(dir + "/tmux.sock"), config_(dir + "/tmux.conf") {
    const std::string config =
        "set -g status off\n"
        "set -g history-limit 10000\n"
        "set -g default-size 200x50\n"
        "set -g default-shell /bin/sh\n"
        "set -g exit-empty on\n";
    (void)write_file(config_, std::span(reinterpret_cast<const std::uint8_t*>(config.data()), config.size()));
}

Tmux::~Tmux() { kill_server(); }

std::vector<std::string> Tmux::command(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"tmux", "-S", socket_, "-f", config_};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

int Tmux::run(std::vector<std::string> args) const { return run_quietly(command(std::move(args))); }

tavrel::Result<std::string> Tmux::output(std::vector<std::string> args) const {
    return run_output(command(std::move(args)));
}

void Tmux::kill_server() const { run({"kill-server"}); }

pid_t Tmux::server_pid() const {
    const auto text = output({"list-sessions", "-F", "#{pid}"});
    return text ? static_cast<pid_t>(std::atol(text->c_str())) : 0;
}

tavrel::Result<Delivery> tmux_throughput(const ThroughputCase& run, const Tmux& tmux) {
    auto delivery = through_terminal(
        tmux.command({"new-session", "-x", "200", "-y", "50", "sh", "-c", lingering(run.script, 60)}), run);
    tmux.kill_server();
    return delivery;
}

tavrel::Result<void> tmux_prepare_attach(const Tmux& tmux, const std::string& file) {
    const std::string script =
        "cat '" + file + "'; tmux -S '" + tmux.socket() + "' wait-for -S attach-ready; exec sleep 1000000";
    if (tmux.run({"new-session", "-d", "-s", "attach", "-x", "200", "-y", "50", "sh", "-c", script}) != 0)
        return failure("tmux new-session failed");
    if (tmux.run({"wait-for", "attach-ready"}) != 0) return failure("tmux wait-for failed");
    return {};
}

tavrel::Result<Redraw> tmux_attach(const Tmux& tmux) {
    // The redraw has no end mark of its own: it is over once the client has
    // been quiet for a while (status line off, so nothing ticks).
    const auto quiet = milliseconds(250);
    const auto start = Clock::now();
    auto terminal = Terminal::start(tmux.command({"attach-session", "-t", "attach"}), screen_cols, screen_rows);
    if (!terminal) return terminal.error();
    const auto limit = start + seconds(20);
    Redraw redraw;
    auto last = start;
    for (;;) {
        const auto piece = terminal->read(std::min(Clock::now() + quiet, limit));
        if (!piece) return failure("tmux attach ended during its redraw");
        if (piece->empty()) {
            if (redraw.bytes > 0 || Clock::now() >= limit) break;
            continue;
        }
        redraw.bytes += piece->size();
        last = Clock::now();
    }
    redraw.seconds = seconds_between(start, last);
    terminal->stop();
    return redraw;
}

tavrel::Result<double> tmux_memory_per_pane(const Tmux& tmux, int panes, const std::string& file) {
    if (tmux.run({"new-session", "-d", "-s", "memory", "-x", "200", "-y", "50"}) != 0)
        return failure("tmux new-session failed");
    std::this_thread::sleep_for(milliseconds(300));
    const pid_t server = tmux.server_pid();
    const double before = static_cast<double>(resident_bytes(server));
    std::vector<std::string> chain;
    for (int i = 0; i < panes; ++i) {
        if (i > 0) chain.push_back(";");
        chain.insert(chain.end(), {"new-window", "-d", "-t", "memory"});
        if (!file.empty()) {
            chain.insert(chain.end(), {"sh", "-c",
                                       "cat '" + file + "'; tmux -S '" + tmux.socket() +
                                           "' wait-for -S printed-" + std::to_string(i) + "; exec sh"});
        }
    }
    if (tmux.run(chain) != 0) return failure("tmux new-window failed");
    if (!file.empty()) {
        for (int i = 0; i < panes; ++i) tmux.run({"wait-for", "printed-" + std::to_string(i)});
    }
    std::this_thread::sleep_for(milliseconds(500));
    const double after = static_cast<double>(resident_bytes(server));
    tmux.kill_server();
    if (server <= 0 || before == 0 || after == 0) return failure("cannot read the tmux server's memory");
    return (after - before) / panes;
}

}  // namespace vornix_bench
