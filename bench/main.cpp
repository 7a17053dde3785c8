// vornix-bench: measures the daemon against a bare pseudo-terminal, dtach and
// tmux on this machine and prints one table. Every figure is the median of
// several runs, and the contenders of a figure take turns within each round,
// so a machine that slows down mid-run slows all of them alike.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "baselines.hpp"
#include "corpus.hpp"
#include "engine_rate.hpp"
#include "stats.hpp"
#include "table.hpp"

namespace vornix_bench {
namespace {

struct Options {
    int rounds = 5;
    int memory_rounds = 3;
    std::size_t text_bytes = 50u << 20;
    std::set<std::string> figures = {"throughput", "attach", "memory", "latency"};
};

constexpr const char* usage_text =
    "usage: vornix-bench [--rounds N] [--memory-rounds N] [--text-mb N] [--only FIGURE[,FIGURE...]]\n"
    "  figures: throughput, attach, memory, latency (default: all)\n";

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const bool has_value = i + 1 < argc;
        if (word == "--rounds" && has_value) {
            options.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (word == "--memory-rounds" && has_value) {
            options.memory_rounds = std::max(1, std::atoi(argv[++i]));
        } else if (word == "--text-mb" && has_value) {
            options.text_bytes = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i]))) << 20;
        } else if (word == "--only" && has_value) {
            options.figures.clear();
            std::string list = argv[++i];
            for (std::size_t start = 0; start <= list.size();) {
                const std::size_t comma = std::min(list.find(',', start), list.size());
                options.figures.insert(list.substr(start, comma - start));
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
    Workspace() {
        char name[] = "/tmp/vx-bench-XXXXXX";
        if (::mkdtemp(name) != nullptr) path_ = name;
    }
    ~Workspace() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    bool ok() const { return !path_.empty(); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string nonce() {
    char text[32];
    std::snprintf(text, sizeof text, "%x%llx", static_cast<unsigned>(::getpid()),
                  static_cast<unsigned long long>(Clock::now().time_since_epoch().count() & 0xffffff));
    return text;
}

std::string spread_of(const std::vector<double>& values, const std::function<std::string(double)>& format) {
    if (values.empty()) return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return format(*low) + " - " + format(*high);
}

std::string ratio_text(double value) {
    if (std::isnan(value)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", value);
    return text;
}

// One contender's runs of a figure.
struct Series {
    std::vector<double> values;
    std::vector<double> details;  // a second figure of each run: bytes delivered, snapshot size
    int intact = 0;
    std::string error;

    double median_value() const { return median(values); }
    double median_detail() const { return median(details); }
};

void record_failure(Series& series, const std::string& who, const tavrel::Error& error) {
    if (series.error.empty()) series.error = who + ": " + error.to_string();
}

// Output throughput: the same text through every contender, round by round.
void throughput(const Options& options, const Workspace& work, Table& table) {
    std::printf("throughput: %s of text, %d rounds\n", format_bytes(static_cast<double>(options.text_bytes)).c_str(),
                options.rounds);
    const tavrel::Bytes text = terminal_text(options.text_bytes);
    const std::string path = work / "text.txt";
    if (auto wrote = write_file(path, text); !wrote) {
        table.note("throughput: cannot write the text: " + wrote.error().to_string());
        return;
    }
    const tavrel::Bytes on_screen = with_carriage_returns(text);
    const std::string mark = nonce();
    ThroughputCase run;
    run.ready = "vx-ready-" + mark;
    run.end = "vx-end-" + mark;
    // The shell lingers after the end marker: tmux shows nothing more of a
    // pane whose program has gone, and the marker must reach its client.
    run.script = "printf " + run.ready + "; read -r _; cat '" + path + "'; printf " + run.end + "; exec sleep 2";
    StreamHash hash;
    const std::uint8_t echoed_line[] = {'\r', '\n'};
    hash.add(echoed_line);
    hash.add(on_screen);
    hash.add(std::span(reinterpret_cast<const std::uint8_t*>(run.end.data()), run.end.size()));
    run.intact_hash = hash.value();
    run.intact_bytes = sizeof echoed_line + on_screen.size();

    std::filesystem::create_directories(work / "throughput");
    Tmux tmux_server(work / "throughput");
    struct Contender {
        std::string name;
        std::function<tavrel::Result<Delivery>()> run;
        Series series;
    };
    std::vector<Contender> contenders;
    contenders.push_back({"bare pseudo-terminal", [&] { return bare_throughput(run); }, {}});
    contenders.push_back({"dtach", [&] { return dtach_throughput(run, work / "dtach.sock"); }, {}});
    contenders.push_back({"tmux, one client", [&] { return tmux_throughput(run, tmux_server); }, {}});
    contenders.push_back({"engine parse, 65,536-byte chunks", [&]() -> tavrel::Result<Delivery> {
                              auto seconds = engine_parse_seconds(on_screen);
                              if (!seconds) return seconds.error();
                              return Delivery{*seconds, on_screen.size(), true};
                          }, {}});
    for (int round = 0; round < options.rounds; ++round) {
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            Contender& contender = contenders[(k + static_cast<std::size_t>(round)) % contenders.size()];
            auto delivery = contender.run();
            if (!delivery) {
                record_failure(contender.series, contender.name, delivery.error());
                continue;
            }
            contender.series.values.push_back(static_cast<double>(run.intact_bytes) / delivery->seconds);
            contender.series.details.push_back(static_cast<double>(delivery->delivered));
            contender.series.intact += delivery->intact ? 1 : 0;
        }
    }

    table.section("output throughput (" + format_bytes(static_cast<double>(run.intact_bytes)) +
                  " the shell wrote, 200x50; MB/s = those bytes over the time to the last one)");
    const double bare = contenders[0].series.median_value();
    for (const Contender& contender : contenders) {
        const Series& series = contender.series;
        if (!series.error.empty()) table.note(series.error);
        if (series.values.empty()) continue;
        const bool engine = contender.name.rfind("engine", 0) == 0;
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
        table.add(row);
    }
}

}  // namespace
}  // namespace vornix_bench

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
    Workspace work;
    if (!work.ok()) {
        std::perror("vornix-bench: mkdtemp");
        return 1;
    }
    Table table;
    if (options.figures.count("throughput")) throughput(options, work, table);
    std::printf("\n");
    table.print();
    return 0;
}
