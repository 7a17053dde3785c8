// vornix-bench: measures the daemon against a bare pseudo-terminal, dtach and
// tmux on this machine and prints one table. Every figure is the median of
// several runs, and the contenders of a figure take turns within each round,
// so a machine that slows down mid-run slows all of them alike.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "baselines.hpp"
#include "corpus.hpp"
#include "daemon_figures.hpp"
#include "engine_rate.hpp"
#include "stats.hpp"
#include "table.hpp"
#include "terminal.hpp"
#include "vt.hpp"

namespace vornix_bench {
namespace {

// The defaults hold for whatever the command line leaves out. parse_options keeps every count at 1
// or more (keystrokes at 10 or more), so the divisions and medians further down have at least one
// round to work with.
struct Options {
    int rounds = 5;
    int memory_rounds = 2;  // tmux takes half a minute to take in 100 x 20,000 lines
    std::size_t text_bytes = 50u << 20;
    int keystrokes = 300;
    std::string daemon = VORNIX_DAEMON_PATH;
    std::set<std::string> figures = {"throughput", "attach", "memory", "latency"};
};

constexpr const char* usage_text =
    "usage: vornix-bench [--rounds N] [--memory-rounds N] [--text-mb N] [--keystrokes N]\n"
    "                    [--daemon PATH] [--only FIGURE[,FIGURE...]]\n"
    "  figures: throughput, attach, memory, latency (default: all)\n";

// Returns false for an unknown word, and also for a known option that comes last without its
// value, because has_value is then false and the word falls through to the final else. options may
// be partly changed by then, so the caller must not go on with it.
bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const bool has_value = i + 1 < argc;
        if (word == "--rounds" && has_value) {
            // atoi gives 0 for text that is no number, and max turns that into 1.
            options.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (word == "--memory-rounds" && has_value) {
            options.memory_rounds = std::max(1, std::atoi(argv[++i]));
        } else if (word == "--text-mb" && has_value) {
            // The cast comes before the shift, so the shift is done in size_t: 4096 MB would be
            // 2^32 bytes, too much for an int. The unit is 2^20 bytes, so 50 means 52,428,800.
            options.text_bytes = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i]))) << 20;
        } else if (word == "--keystrokes" && has_value) {
            options.keystrokes = std::max(10, std::atoi(argv[++i]));
        } else if (word == "--daemon" && has_value) {
            options.daemon = argv[++i];
        } else if (word == "--only" && has_value) {
            // The default set is dropped first, so --only selects figures instead of adding to
            // them, and a second --only replaces the first.
            options.figures.clear();
            std::string list = argv[++i];
            // For "attach,memory" (13 characters) the first comma is at 6 and start becomes 7; the
            // next search finds none, comma is clamped to 13, and start = 14 ends the loop. The <=
            // lets an empty last name through to the check below, so "attach," and an empty list
            // are both refused.
            for (std::size_t start = 0; start <= list.size();) {
                const std::size_t comma = std::min(list.find(',', start), list.size());
                const std::string figure = list.substr(start, comma - start);
                if (figure != "throughput" && figure != "attach" && figure != "memory" && figure != "latency")
                    return false;
                options.figures.insert(figure);
                start = comma + 1;
            }
        } else {
            return false;
        }
    }
    return true;
}

// A private directory for the bench's files and sockets, removed at the end.
class Workspace {
public:
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a literal. On failure path_ stays empty, which is what ok() tests and what keeps the
    // destructor from removing anything.
    Workspace() {
        char name[] = "/tmp/vx-bench-XXXXXX";
        if (::mkdtemp(name) != nullptr) path_ = name;
    }
    ~Workspace() {
        // The overload with an error code does not throw on a file system error, which matters
        // inside a destructor. Pass a Workspace by reference only: the destructor of a copy would
        // remove the directory while the original still uses it.
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The process id in hex, followed by the low 24 bits of the clock in hex: process 4660 at a count
// ending in abcdef gives "1234abcdef". That is at most 14 digits for a 32-bit id, and letters and
// digits alone need no quoting in a shell script.
std::string nonce() {
    char text[32];
    std::snprintf(text, sizeof text, "%x%llx", static_cast<unsigned>(::getpid()),
                  static_cast<unsigned long long>(Clock::now().time_since_epoch().count() & 0xffffff));
    return text;
}

std::string verdict(bool met) { return met ? "met" : "MISSED"; }

// The range of the runs as "low - high", each end put through format. A single run shows the same
// value twice, and no runs give "-", since minmax_element would return end iterators that must not
// be read.
std::string spread_of(const std::vector<double>& values, const std::function<std::string(double)>& format) {
    if (values.empty()) return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return format(*low) + " - " + format(*high);
}

// NaN marks a ratio that could not be formed and prints as "-"; 0.954 prints as "0.95x".
std::string ratio_text(double value) {
    if (std::isnan(value)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", value);
    return text;
}

// One contender's runs of a figure.
struct Series {
    // Holds successful runs only, so it can be shorter than the number of rounds, and empty if
    // every run failed. The tables skip a contender whose values are empty.
    std::vector<double> values;
    std::vector<double> details;  // a second figure of each run: bytes delivered, snapshot size
    // Counts the runs whose output arrived whole; it is compared with values.size(), not with the
    // number of rounds.
    int intact = 0;
    std::string error;

    double median_value() const { return median(values); }
    double median_detail() const { return median(details); }
};

// Keeps the first failure and drops later ones, so a contender that fails in every round gives one
// note. Runs that succeed still count, so a contender can have both a note and a row.
void record_failure(Series& series, const std::string& who, const tavrel::Error& error) {
    if (series.error.empty()) series.error = who + ": " + error.to_string();
}

// Runs every contender once per round, starting each round with the next
// one, so that no contender always goes first.
template <class Contender, class Run>
void take_turns(std::vector<Contender>& contenders, int rounds, Run run) {
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            // With three contenders, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0. The modulo
            // also covers more rounds than contenders.
            run(contenders[(k + static_cast<std::size_t>(round)) % contenders.size()]);
        }
    }
}

// The engine alone on text of three kinds: pages of plain text hardly ever
// outgrow their style tables, while on colour-rich text the engine keeps
// mapping larger pages and unmapping the old ones.
void engine_rates(const Options& options, Table& table) {
    struct Contender {
        std::string name;
        tavrel::Bytes text;
        Series series;
    };
    std::vector<Contender> contenders;
    contenders.push_back({"plain text, no colour", with_carriage_returns(plain_text(options.text_bytes)), {}});
    // The name points at the text of the throughput section printed before this one, so the
    // generator and size must stay the same as there and engine_rates must run after that section.
    contenders.push_back({"the text above", with_carriage_returns(terminal_text(options.text_bytes)), {}});
    contenders.push_back({"colour-rich, every cell its own 256 colour",
                          with_carriage_returns(colour_rich_text(options.text_bytes, screen_cols)), {}});
    take_turns(contenders, options.rounds, [](Contender& contender) {
        auto seconds = engine_parse_seconds(contender.text);
        if (!seconds) return record_failure(contender.series, contender.name, seconds.error());
        // The size includes the carriage returns added above, because the engine parses them too.
        contender.series.values.push_back(static_cast<double>(contender.text.size()) / *seconds);
    });
    table.section("engine parse rate by kind of text (200x50, 65,536-byte chunks; MB/s of each text's own bytes)");
    for (const Contender& contender : contenders) {
        if (!contender.series.error.empty()) table.note(contender.series.error);
        if (contender.series.values.empty()) continue;
        table.add({"  " + contender.name, format_rate(contender.series.median_value()),
                   spread_of(contender.series.values, format_rate), "", "", ""});
    }
}

// Output throughput: the same text through every contender, round by round.
void throughput(const Options& options, const Workspace& work, const DaemonProcess* daemon, Table& table) {
    std::printf("throughput: %s of text, %d rounds\n", format_bytes(static_cast<double>(options.text_bytes)).c_str(),
                options.rounds);
    const tavrel::Bytes text = terminal_text(options.text_bytes);
    const std::string path = work / "text.txt";
    if (auto wrote = write_file(path, text); !wrote) {
        table.note("throughput: cannot write the text: " + wrote.error().to_string());
        return;
    }
    const tavrel::Bytes on_screen = with_carriage_returns(text);
    // One mark serves every run of this figure, since the expected hash below is worked out once
    // and covers the end mark.
    const std::string mark = nonce();
    ThroughputCase run;
    run.ready = "vx-ready-" + mark;
    run.end = "vx-end-" + mark;
    // The shell prints the ready mark and then blocks in read until a line is typed. That line
    // releases the text, so shell start-up can be kept out of the timing. The end mark follows the
    // last byte of the file directly.
    run.script = "printf " + run.ready + "; read -r _; cat '" + path + "'; printf " + run.end;
    StreamHash hash;
    // The terminal echoes the Enter that releases read as carriage return and line feed, so these
    // two bytes come before the text in an intact stream.
    const std::uint8_t echoed_line[] = {'\r', '\n'};
    hash.add(echoed_line);
    // The pieces are added in the order they appear on the wire: echoed line, text with its
    // carriage returns, end mark. The ready mark comes before the release and is left out.
    hash.add(on_screen);
    hash.add(std::span(reinterpret_cast<const std::uint8_t*>(run.end.data()), run.end.size()));
    run.intact_hash = hash.value();
    // Rates and delivered percentages are both taken against this count, the echoed line and the
    // text, so changing it shifts every row of the table except the ratios.
    run.intact_bytes = sizeof echoed_line + on_screen.size();

    // The directory is made before the Tmux object is given its path.
    std::filesystem::create_directories(work / "throughput");
    Tmux tmux_server(work / "throughput");
    struct Contender {
        std::string name;
        std::function<tavrel::Result<Delivery>()> run;
        Series series;
    };
    // The order matters: the rows below take the first entry as the bare terminal and the last as
    // the engine, so new contenders go between them. The lambdas hold references to run, text and
    // the tmux server, and must not outlive this function.
    std::vector<Contender> contenders;
    contenders.push_back({"bare pseudo-terminal", [&] { return bare_throughput(run); }, {}});
    int dtach_runs = 0;  // a fresh socket each run: the last run's master may still linger
    contenders.push_back(
        {"dtach", [&] { return dtach_throughput(run, work / ("dtach-" + std::to_string(dtach_runs++) + ".sock")); }, {}});
    contenders.push_back({"tmux, one client", [&] { return tmux_throughput(run, tmux_server); }, {}});
    if (daemon != nullptr) {
        contenders.push_back(
            {"vornix-daemon, one attached client", [&] { return daemon_throughput(*daemon, run, work.path()); }, {}});
    }
    contenders.push_back({"engine parse, 65,536-byte chunks", [&]() -> tavrel::Result<Delivery> {
                              auto seconds = engine_parse_seconds(on_screen);
                              if (!seconds) return seconds.error();
                              // The engine run is wrapped as a delivery of every byte so that it
                              // can share the loop below; its delivered and intact values are not
                              // shown.
                              return Delivery{*seconds, on_screen.size(), true};
                          }, {}});
    take_turns(contenders, options.rounds, [&](Contender& contender) {
        auto delivery = contender.run();
        if (!delivery) return record_failure(contender.series, contender.name, delivery.error());
        // The rate counts what the shell wrote, not what reached the client. A contender that
        // redraws and skips text is thus rated by how fast it took the text in, and the delivered
        // share is shown next to it: 60,000,000 bytes in 0.5 s is 120 MB/s, even if only 6,000,000
        // (10%) were delivered.
        contender.series.values.push_back(static_cast<double>(run.intact_bytes) / delivery->seconds);
        contender.series.details.push_back(static_cast<double>(delivery->delivered));
        contender.series.intact += delivery->intact ? 1 : 0;
    });

    table.section("output throughput (" + format_bytes(static_cast<double>(run.intact_bytes)) +
                  " the shell wrote, 200x50; MB/s = those bytes over the time to the last one)");
    const double bare = contenders[0].series.median_value();
    const double engine_rate = contenders.back().series.median_value();
    for (const Contender& contender : contenders) {
        const Series& series = contender.series;
        if (!series.error.empty()) table.note(series.error);
        if (series.values.empty()) continue;
        // Contenders are told apart by address, which works only because the loop variable is a
        // reference into the vector.
        const bool engine = &contender == &contenders.back();
        Row row;
        row.figure = "  " + contender.name;
        row.value = format_rate(series.median_value());
        row.spread = spread_of(series.values, format_rate);
        row.comparison = &contender == &contenders[0] ? "the limit" : ratio_text(series.median_value() / bare) + " bare";
        if (!engine) {
            const double delivered = series.median_detail();
            row.comparison += ", delivered " + format_count(static_cast<std::uint64_t>(delivered)) + " B (" +
                              std::to_string(static_cast<int>(std::lround(100 * delivered / run.intact_bytes))) +
                              "%), intact " + std::to_string(series.intact) + "/" +
                              std::to_string(series.values.size());
        }
        // rfind with position 0 tests whether the name starts with this prefix. The name given to
        // the daemon's contender above has to keep it, or its targets vanish from the table.
        if (contender.name.rfind("vornix-daemon", 0) != 0) {
            table.add(row);
            continue;
        }
        // The daemon parses every byte before relaying it, so the engine's
        // rate on the same bytes is its ceiling; the bare terminal is the goal.
        const bool every_byte = series.intact == static_cast<int>(series.values.size());
        const double of_engine = series.median_value() / engine_rate;
        row.comparison += ", " + ratio_text(of_engine) + " engine";
        row.target = ">= 0.95x engine, every byte";
        row.verdict = verdict(of_engine >= 0.95 && every_byte);
        table.add(row);
        const double of_bare = series.median_value() / bare;
        table.add({"  vornix-daemon against the bare pseudo-terminal", ratio_text(of_bare), "", "", ">= 0.80x bare",
                   verdict(of_bare >= 0.8 && every_byte)});
    }
    engine_rates(options, table);
}

// Hands the bytes back whether or not the write worked; an empty path is the only sign of failure,
// so callers test path before using the file. The path is set first so that the note can name it,
// and cleared after.
tavrel::Bytes write_or_note(const Workspace& work, const std::string& name, tavrel::Bytes bytes, Table& table,
                            std::string& path) {
    path = work / name;
    if (auto wrote = write_file(path, bytes); !wrote) {
        table.note("cannot write " + path + ": " + wrote.error().to_string());
        path.clear();
    }
    return bytes;
}

// How long an attach holds the attached session's state lock, seen from
// outside: the echo delay of keystrokes into that session while another
// client attaches it, its first attach or later ones over and over.
void lock_hold(const Options& options, const Workspace& work, const DaemonProcess& daemon, const std::string& file,
               Table& table) {
    // One run fills all three series together, and a failure is recorded in p50 alone. Testing p50
    // for errors and for emptiness therefore covers the other two.
    struct Contender {
        std::string name;
        bool first_attach;
        Series p50;
        Series p99;
        Series attach;
    };
    std::vector<Contender> contenders = {
        {"first attach (cache cold), keystrokes meanwhile", true, {}, {}, {}},
        {"later attaches over and over, keystrokes meanwhile", false, {}, {}, {}},
    };
    take_turns(contenders, options.rounds, [&](Contender& contender) {
        auto samples = daemon_attached_echo(daemon, file, work.path(), options.keystrokes, contender.first_attach);
        if (!samples) return record_failure(contender.p50, contender.name, samples.error());
        // Each round is reduced to its own percentiles, and the table shows the median of those.
        // One slow round out of five therefore cannot move the p99 shown, though it still shows in
        // the spread.
        contender.p50.values.push_back(percentile(samples->echo, 0.5));
        contender.p99.values.push_back(percentile(samples->echo, 0.99));
        contender.attach.values.push_back(median(samples->attach));
    });
    table.section("state lock held by an attach of the 10,000-row session (echo of keystrokes into that session "
                  "sent while it is attached; per round p50 / p99, median of rounds)");
    for (const Contender& contender : contenders) {
        if (!contender.p50.error.empty()) table.note(contender.p50.error);
        if (contender.p50.values.empty()) continue;
        // Times are kept in seconds, so 0.005 is the 5 ms named in the target.
        table.add({"  " + contender.name,
                   format_millis(contender.p50.median_value()) + " / " + format_millis(contender.p99.median_value()),
                   "p99 " + spread_of(contender.p99.values, format_millis),
                   "attach " + format_millis(contender.attach.median_value()), "p99 < 5 ms",
                   verdict(contender.p99.median_value() < 0.005)});
    }
}

// Attach: the time until a new client holds the whole screen, with and
// without a full scrollback, against tmux redrawing a newly attached client.
void attach(const Options& options, const Workspace& work, const DaemonProcess* daemon, Table& table) {
    std::printf("attach: %d rounds\n", options.rounds);
    constexpr std::size_t scrollback_rows = 10'000;
    std::string full_path;
    std::string screen_path;
    // A prompt takes the last row, so one line more fills the scrollback.
    write_or_note(work, "attach-full.txt", coloured_lines(scrollback_rows + screen_rows, screen_cols), table,
                  full_path);
    // 49 lines and the prompt fill the 50 rows exactly, so nothing scrolls off and this session
    // has no scrollback to send.
    write_or_note(work, "attach-screen.txt", coloured_lines(screen_rows - 1, screen_cols), table, screen_path);
    if (full_path.empty() || screen_path.empty()) return;

    struct Contender {
        std::string name;
        // Yields seconds and bytes, so that daemon snapshots and tmux redraws fit one loop.
        std::function<tavrel::Result<std::pair<double, double>>()> run;
        Series series;
        bool full = false;
        bool ours = false;
        // Shared between the contender and its lambda: the lambda writes the format the daemon
        // replied with, and the table reads it after the runs. A plain member would not do, as the
        // lambda is built before the contender settles in the vector.
        std::shared_ptr<std::string> format_seen = std::make_shared<std::string>();
    };
    std::vector<Contender> contenders;
    // These keep the two prepared sessions, and with them their spawning connections, alive
    // through all rounds. They are optional because they exist only if the daemon is there and
    // both starts succeed, and they are filled with emplace because PreparedSession cannot be
    // assigned.
    std::optional<PreparedSession> full_session;
    std::optional<PreparedSession> screen_session;
    std::string engine_format;
    if (daemon != nullptr) {
        auto engine = Connection::open(daemon->socket());
        // hello is called only on an open connection; otherwise the connection's error is carried
        // over, so the test below needs to look at version alone.
        auto version = engine ? engine->hello() : tavrel::Result<std::string>(engine.error());
        auto full = PreparedSession::start(*daemon, full_path, work.path());
        auto screen = PreparedSession::start(*daemon, screen_path, work.path());
        // All three are needed for any daemon row. If one fails, the first error in this order is
        // noted and the section goes on with tmux alone.
        if (!version || !full || !screen) {
            table.note("attach: cannot prepare the daemon's sessions: " +
                       (!version ? version.error() : !full ? full.error() : screen.error()).to_string());
        } else {
            // The engine's own format is asked for by name and version, built from the version the
            // daemon reported in its hello.
            engine_format = "ghostty:" + *version;
            full_session.emplace(std::move(*full));
            screen_session.emplace(std::move(*screen));
            // Its first attach builds the session's scrollback cache; the
            // first attach is measured on its own below, on fresh sessions.
            for (const auto* session : {&*full_session, &*screen_session}) (void)daemon_attach(*daemon, session->id(), "vt");
            // Starts a new session in every run, because a session is cold for one attach only.
            // Preparing it happens before daemon_attach and so is outside the measured time; the
            // session is closed when the lambda returns.
            contenders.push_back({"vornix-daemon, 10,000 rows + screen, asks vt, first attach (cache cold)",
                                  [=, &work]() -> tavrel::Result<std::pair<double, double>> {
                                      auto fresh = PreparedSession::start(*daemon, full_path, work.path());
                                      if (!fresh) return fresh.error();
                                      auto snapshot = daemon_attach(*daemon, fresh->id(), "vt");
                                      if (!snapshot) return snapshot.error();
                                      return std::pair{snapshot->seconds, static_cast<double>(snapshot->bytes)};
                                  },
                                  {}, true, true, std::make_shared<std::string>("vt")});
            for (const bool full_rows : {true, false}) {
                for (const std::string& format : {engine_format, std::string("vt")}) {
                    // The id is copied so that the lambda, which captures by value, does not
                    // depend on the session object.
                    const TerminalId id = (full_rows ? full_session : screen_session)->id();
                    auto seen = std::make_shared<std::string>();
                    contenders.push_back({std::string("vornix-daemon, ") +
                                              (full_rows ? "10,000 rows + screen" : "screen only") + ", asks " +
                                              (format == "vt" ? "vt" : "engine snapshot") +
                                              (full_rows ? ", later attaches" : ""),
                                          [=]() -> tavrel::Result<std::pair<double, double>> {
                                              auto snapshot = daemon_attach(*daemon, id, format);
                                              if (!snapshot) return snapshot.error();
                                              *seen = snapshot->format;
                                              return std::pair{snapshot->seconds, static_cast<double>(snapshot->bytes)};
                                          },
                                          {}, full_rows, true, seen});
                }
            }
        }
    }
    std::filesystem::create_directories(work / "attach-full");
    std::filesystem::create_directories(work / "attach-screen");
    // Both servers live to the end of the function, because the lambdas below refer to them in
    // every round.
    Tmux tmux_full(work / "attach-full");
    Tmux tmux_screen(work / "attach-screen");
    for (const bool full_rows : {true, false}) {
        const Tmux& tmux = full_rows ? tmux_full : tmux_screen;
        // A tmux that cannot be prepared loses only its own row, and the other size is still
        // tried.
        if (auto prepared = tmux_prepare_attach(tmux, full_rows ? full_path : screen_path); !prepared) {
            table.note("attach: tmux: " + prepared.error().to_string());
            continue;
        }
        contenders.push_back({std::string("tmux redraw of a new client, ") +
                                  (full_rows ? "10,000 rows + screen" : "screen only"),
                              [&tmux]() -> tavrel::Result<std::pair<double, double>> {
                                  auto redraw = tmux_attach(tmux);
                                  if (!redraw) return redraw.error();
                                  return std::pair{redraw->seconds, static_cast<double>(redraw->bytes)};
                              },
                              {}, full_rows, false});
    }
    take_turns(contenders, options.rounds, [](Contender& contender) {
        auto outcome = contender.run();
        if (!outcome) return record_failure(contender.series, contender.name, outcome.error());
        contender.series.values.push_back(outcome->first);
        contender.series.details.push_back(outcome->second);
    });

    table.section("attach (200x50 coloured screen; request to last snapshot byte, tmux: start to last redraw byte)");
    // Needs its own pass, as the daemon's rows come before tmux's in the vector but are judged
    // against this value. It stays NaN if the small tmux contender was never added.
    double tmux_screen_only = NAN;
    for (const Contender& contender : contenders) {
        if (!contender.ours && !contender.full) tmux_screen_only = contender.series.median_value();
    }
    for (const Contender& contender : contenders) {
        const Series& series = contender.series;
        if (!series.error.empty()) table.note(series.error);
        if (series.values.empty()) continue;
        Row row;
        row.figure = "  " + contender.name;
        row.value = format_millis(series.median_value());
        row.spread = spread_of(series.values, format_millis);
        row.comparison = format_bytes(series.median_detail()) +
                         (contender.ours ? " snapshot, sent as \"" + *contender.format_seen + "\"" : " redraw");
        // Sessions with scrollback are held to a fixed time, the screen-only ones to what tmux
        // needs for the same screen. Without a tmux value that verdict is left blank instead of
        // counting as missed.
        if (contender.ours && contender.full) {
            row.target = "< 20 ms";
            row.verdict = verdict(series.median_value() < 0.020);
        } else if (contender.ours) {
            row.target = "<= tmux screen only";
            row.verdict = std::isnan(tmux_screen_only) ? "" : verdict(series.median_value() <= tmux_screen_only);
        }
        table.add(row);
    }
    // Closes the prepared sessions before lock_hold starts its own, so that they are not still
    // open in the daemon while echo delays are measured.
    full_session.reset();
    screen_session.reset();
    if (daemon != nullptr) lock_hold(options, work, *daemon, full_path, table);
}

// The first count lines of text.
tavrel::Bytes first_lines(const tavrel::Bytes& text, std::size_t count) {
    // end stops just past the newline that completes the count: for "a\nb\nc" and a count of 2 it
    // ends at 4 and yields "a\nb\n". A text with fewer lines is returned whole, and a count of 0
    // gives nothing.
    std::size_t end = 0;
    for (std::size_t lines = 0; end < text.size() && lines < count; ++end) lines += text[end] == '\n';
    return tavrel::Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end));
}

// Memory: what 100 more sessions cost the daemon, idle and after 20,000
// lines each, against tmux panes and the engine alone. Every round starts
// fresh servers.
void memory(const Options& options, const Workspace& work, Table& table) {
    constexpr int sessions = 100;
    constexpr std::size_t scrollback_rows_wanted = 10'000;
    constexpr std::size_t printed_lines = 20'000;
    std::printf("memory: %d rounds of %d sessions\n", options.memory_rounds, sessions);
    std::string printed_path;
    const tavrel::Bytes printed =
        write_or_note(work, "printed.txt", first_lines(terminal_text(8u << 20), printed_lines), table, printed_path);
    // Both sides print this file, so without it the whole section is dropped.
    if (printed_path.empty()) return;

    struct Contender {
        std::string name;
        std::function<tavrel::Result<double>()> run;
        Series series;
        bool ours = false;
        bool idle = false;
        bool attached = false;  // each session attached once after it printed
    };
    // Builds the run for one kind of daemon session. The inner lambda copies idle and attached,
    // which are gone once the outer call returns, and refers to the options, workspace and path,
    // which last as long as memory().
    const auto ours = [&](bool idle, bool attached = false) {
        return [&options, &work, &printed_path, idle, attached]() -> tavrel::Result<double> {
            const std::string dir = work / (idle ? "memory-idle" : attached ? "memory-attached" : "memory-printed");
            std::filesystem::create_directories(dir);
            // The daemon is local to the run and goes when it returns, so no sessions or freed
            // memory from an earlier round blur the next reading.
            auto daemon = DaemonProcess::start(options.daemon, dir);
            if (!daemon) return daemon.error();
            // An empty file name asks for idle shells that print nothing.
            return daemon_memory_per_session(*daemon, sessions, idle ? std::string() : printed_path, work.path(),
                                             attached);
        };
    };
    const auto theirs = [&](bool idle) {
        return [&work, &printed_path, idle]() -> tavrel::Result<double> {
            const std::string dir = work / (idle ? "tmux-idle" : "tmux-printed");
            std::filesystem::create_directories(dir);
            Tmux tmux(dir);
            return tmux_memory_per_pane(tmux, sessions, idle ? std::string() : printed_path);
        };
    };
    // The table finds its partners by position: an idle daemon entry expects idle tmux right after
    // it, and the two constants below index the printed pair. Reordering this list means changing
    // them too.
    std::vector<Contender> contenders = {
        {"vornix-daemon, idle sessions", ours(true), {}, true, true},
        {"tmux, idle panes", theirs(true), {}, false, true},
        {"vornix-daemon, after 20,000 lines each", ours(false), {}, true, false},
        {"tmux, after 20,000 lines each", theirs(false), {}, false, false},
        // Its first attach makes a session keep its scrollback as redrawn.
        {"vornix-daemon, after 20,000 lines each, attached once", ours(false, true), {}, true, false, true},
    };
    const std::size_t printed_tmux = 3;
    const std::size_t printed_ours = 2;
    // The reference: what the engine itself holds for a full scrollback of
    // the same lines, 10,000 rows and the screen, in terminals of this process.
    const tavrel::Bytes engine_lines = with_carriage_returns(first_lines(printed, scrollback_rows_wanted + screen_rows));
    // Ten terminals are filled and their growth averaged, which evens out what a single one would
    // share with the process around it.
    contenders.push_back({"engine alone, 10,000 rows of the same lines + screen",
                          [&engine_lines] { return engine_resident_per_terminal(engine_lines, 10); }, {}, false, false});
    // Taken right after the push, while the engine is the last entry; anything added later leaves
    // the index valid.
    const std::size_t engine_reference = contenders.size() - 1;
    take_turns(contenders, options.memory_rounds, [](Contender& contender) {
        auto outcome = contender.run();
        if (!outcome) return record_failure(contender.series, contender.name, outcome.error());
        contender.series.values.push_back(*outcome);
    });

    table.section("memory (resident, per session or pane, 100 of them; lines of " +
                  format_bytes(static_cast<double>(printed.size()) / printed_lines) + " on average)");
    for (std::size_t i = 0; i < contenders.size(); ++i) {
        const Contender& contender = contenders[i];
        const Series& series = contender.series;
        if (!series.error.empty()) table.note(series.error);
        if (series.values.empty()) continue;
        Row row;
        row.figure = "  " + contender.name;
        row.value = format_bytes(series.median_value());
        row.spread = spread_of(series.values, format_bytes);
        if (contender.ours) {
            // For the idle daemon at index 0 this picks index 1; for both printed daemon entries
            // it picks index 3.
            const Series& tmux = contenders[contender.idle ? i + 1 : printed_tmux].series;
            if (!tmux.values.empty()) row.comparison = ratio_text(series.median_value() / tmux.median_value()) + " tmux";
            if (contender.attached) {
                // The scrollback kept as redrawn, which no target bounds: it is what an attach sends.
                if (const Series& unattached = contenders[printed_ours].series; !unattached.values.empty())
                    row.comparison += ", " + format_bytes(series.median_value() - unattached.median_value()) +
                                      " more than never attached";
            } else if (contender.idle) {
                row.target = "< 1 MB";
                // The limit is decimal: 1,000,000 bytes, not 2^20.
                row.verdict = verdict(series.median_value() < 1e6);
            } else if (const Series& engine = contenders[engine_reference].series; !engine.values.empty()) {
                // The separator is needed only if a tmux ratio is already there; without tmux
                // values the text starts with the engine's ratio.
                row.comparison += (row.comparison.empty() ? "" : ", ") +
                                  ratio_text(series.median_value() / engine.median_value()) + " engine";
                row.target = "<= engine alone, 10,000 rows";
                row.verdict = verdict(series.median_value() <= engine.median_value());
            }
        }
        table.add(row);
    }
}

// Keystroke latency: one byte in, its echo out, while a neighbour floods, or
// while another client attaches a neighbour with a full scrollback over and over.
void latency(const Options& options, const Workspace& work, const DaemonProcess* daemon, Table& table) {
    // Unlike throughput and attach, this figure has no contender that works without the daemon.
    if (daemon == nullptr) return;
    std::printf("latency: %d rounds of %d keystrokes\n", options.rounds, options.keystrokes);
    std::string flood_path;
    std::string screen_path;
    write_or_note(work, "flood.txt", terminal_text(8u << 20), table, flood_path);
    // A prompt takes the last row, so one line more fills the scrollback.
    write_or_note(work, "reattached.txt", coloured_lines(10'000 + screen_rows, screen_cols), table, screen_path);
    if (flood_path.empty() || screen_path.empty()) return;
    struct Contender {
        std::string name;
        Neighbour neighbour;
        // As in lock_hold, a failure goes into p50 alone and the table tests p50 for the whole
        // contender. The last three series are filled for the reattached neighbour only.
        Series p50;
        Series p99;
        Series list_p50;
        Series list_p99;
        Series attaches;
    };
    std::vector<Contender> contenders = {
        {"no neighbour", Neighbour::none, {}, {}, {}, {}, {}},
        {"neighbour floods, attached to another client", Neighbour::other_client, {}, {}, {}, {}, {}},
        {"neighbour floods, attached to the same client", Neighbour::same_client, {}, {}, {}, {}, {}},
        {"another client attaches a 10,000-row neighbour over and over", Neighbour::reattached, {}, {}, {}, {}, {}},
    };
    take_turns(contenders, options.rounds, [&](Contender& contender) {
        // The flooding neighbours repeat the 8 MB text, while the reattached one needs the file
        // that fills its scrollback. The run without a neighbour is handed the flood file too, so
        // that all calls look alike.
        const std::string& file = contender.neighbour == Neighbour::reattached ? screen_path : flood_path;
        auto samples = daemon_echo_latency(*daemon, contender.neighbour, file, work.path(), options.keystrokes);
        if (!samples) return record_failure(contender.p50, contender.name, samples.error());
        contender.p50.values.push_back(percentile(samples->echo, 0.5));
        contender.p99.values.push_back(percentile(samples->echo, 0.99));
        // Leaves before the list percentiles, since the list samples exist for the reattached
        // neighbour only.
        if (contender.neighbour != Neighbour::reattached) return;
        contender.list_p50.values.push_back(percentile(samples->list, 0.5));
        contender.list_p99.values.push_back(percentile(samples->list, 0.99));
        contender.attaches.values.push_back(static_cast<double>(samples->attaches));
    });
    table.section("keystroke echo (input frame to echoed output frame; per round p50 and p99, median of rounds)");
    for (const Contender& contender : contenders) {
        if (!contender.p50.error.empty()) table.note(contender.p50.error);
        if (contender.p50.values.empty()) continue;
        Row row;
        row.figure = "  " + contender.name;
        row.value = format_millis(contender.p50.median_value()) + " / " + format_millis(contender.p99.median_value());
        row.spread = "p99 " + spread_of(contender.p99.values, format_millis);
        if (contender.neighbour == Neighbour::reattached) {
            row.comparison = "a list meanwhile " + format_millis(contender.list_p50.median_value()) + " / " +
                             format_millis(contender.list_p99.median_value()) + ", " +
                             format_count(static_cast<std::uint64_t>(contender.attaches.median_value())) +
                             " attaches a round";
        }
        // The run without a neighbour is the baseline to read the others against, so it has no
        // target and no verdict.
        if (contender.neighbour != Neighbour::none) {
            row.target = "p99 < 5 ms";
            row.verdict = verdict(contender.p99.median_value() < 0.005);
        }
        table.add(row);
    }
}

}  // namespace
}  // namespace vornix_bench

// Exits with 2 for a bad command line and 1 without a workspace. Otherwise it exits with 0, even
// if targets were missed or figures are absent: those show in the table only, so a script has to
// read the output.
int main(int argc, char** argv) {
    using namespace vornix_bench;
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fputs(usage_text, stderr);
        return 2;
    }
    // Every terminal the bench opens is an xterm, and no tmux of the caller's
    // may be reached by accident.
    ::setenv("TERM", "xterm-256color", 1);
    ::unsetenv("TMUX");
    // Declared before the daemon, so it is destroyed after it and the directory outlasts the
    // process that keeps files in it.
    Workspace work;
    if (!work.ok()) {
        std::perror("vornix-bench: mkdtemp");
        return 1;
    }
    // What the figures were taken on: the machine is shared, and its load shows in them.
    std::ifstream loadavg("/proc/loadavg");
    // These stay empty if the file cannot be read, and the line below then prints without load
    // figures.
    std::string one, five, fifteen;
    loadavg >> one >> five >> fifteen;
    // Only the first line of the reply is printed; with no newline in it, find returns npos and
    // substr keeps the whole text.
    const auto tmux_version = run_output({"tmux", "-V"});
    std::printf("vornix-bench: %ld cores, load average %s %s %s at start, %s, engine %s\n", ::sysconf(_SC_NPROCESSORS_ONLN),
                one.c_str(), five.c_str(), fifteen.c_str(),
                tmux_version ? tmux_version->substr(0, tmux_version->find('\n')).c_str() : "no tmux",
                tavrel::vt::engine().c_str());
    Table table;
    std::optional<DaemonProcess> daemon;
    // Throughput, attach and latency share this one daemon. Memory starts its own in every round,
    // so asking for memory alone starts none here.
    if (options.figures.count("throughput") || options.figures.count("attach") || options.figures.count("latency")) {
        std::filesystem::create_directories(work / "daemon");
        auto started = DaemonProcess::start(options.daemon, work / "daemon");
        if (started) {
            daemon.emplace(std::move(*started));
        } else {
            // A daemon that does not start is no reason to stop: throughput and attach still
            // measure the others, and latency returns at once.
            table.note("vornix-daemon: " + started.error().to_string() + "; its figures are missing");
        }
    }
    // Null stands for no daemon. The pointer looks into the optional, so it must not be used after
    // the reset below.
    const DaemonProcess* ours = daemon ? &*daemon : nullptr;
    if (options.figures.count("throughput")) throughput(options, work, ours, table);
    if (options.figures.count("attach")) attach(options, work, ours, table);
    if (options.figures.count("memory")) memory(options, work, table);
    if (options.figures.count("latency")) latency(options, work, ours, table);
    // Ends the daemon before the table is printed, and while the workspace that holds its
    // directory still exists.
    daemon.reset();
    std::printf("\n");
    table.print();
    return 0;
}
