/*
 * Times the terminal engine and weighs its memory inside the bench's own process, with no daemon
 * or pseudo-terminal in between. Both measurements build their terminals through one helper and
 * feed them text in the same chunks, dropping the engine's replies after each chunk, so speed and
 * memory describe the same work.
 */
#include "engine_rate.hpp"

#include <algorithm>
#include <unistd.h>
#include <vector>

#include "baselines.hpp"
#include "stats.hpp"
#include "terminal.hpp"
#include "vt.hpp"

namespace vornix_bench {

namespace {

tavrel::Result<tavrel::vt::Vt> bench_vt() {
    tavrel::colors::TerminalColors colours;
    colours.foreground = {220, 220, 220};
    colours.background = {20, 20, 20};
    return tavrel::vt::Vt::create({screen_cols, screen_rows, 8, 16}, colours);
}

void parse(tavrel::vt::Vt& vt, std::span<const std::uint8_t> text) {
    constexpr std::size_t chunk = 65'536;
    for (std::size_t at = 0; at < text.size(); at += chunk) {
        vt.write(text.subspan(at, std::min(chunk, text.size() - at)));
        (void)vt.take_replies();  // what the I/O thread would write back
    }
}

}  // namespace

tavrel::Result<double> engine_parse_seconds(std::span<const std::uint8_t> text) {
    auto vt = bench_vt();
    if (!vt) return vt.error();
    // The clock starts once the terminal exists, so creating it is not part of the time.
    const auto start = Clock::now();
    parse(*vt, text);
    return seconds_between(start, Clock::now());
}

tavrel::Result<double> engine_resident_per_terminal(std::span<const std::uint8_t> text, int terminals) {
    std::vector<tavrel::vt::Vt> vts;
    // Reserved before the first reading, so the vector never moves its terminals while they are
    // being measured.
    vts.reserve(static_cast<std::size_t>(terminals));
    const double before = static_cast<double>(resident_bytes(::getpid()));
    for (int i = 0; i < terminals; ++i) {
        auto vt = bench_vt();
        if (!vt) return vt.error();
        parse(*vt, text);
        // Each terminal stays alive until the second reading; otherwise its memory could be reused
        // by the next one.
        vts.push_back(std::move(*vt));
    }
    const double after = static_cast<double>(resident_bytes(::getpid()));
    if (before == 0 || after == 0) return tavrel::Error(tavrel::ErrorKind::Other, "cannot read the bench's memory");
    return (after - before) / terminals;
}

}  // namespace vornix_bench
