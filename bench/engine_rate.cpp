/*
 * Times the terminal engine alone on text already in memory, with its creation left outside the
 * clock and its replies drained after each chunk.
 */
#include "engine_rate.hpp"

#include <algorithm>

#include "baselines.hpp"
#include "stats.hpp"
#include "vt.hpp"

namespace vornix_bench {

tavrel::Result<double> engine_parse_seconds(std::span<const std::uint8_t> text) {
    constexpr std::size_t chunk = 65'536;
    tavrel::colors::TerminalColors colours;
    colours.foreground = {220, 220, 220};
    colours.background = {20, 20, 20};
    auto vt = tavrel::vt::Vt::create({screen_cols, screen_rows, 8, 16}, colours);
    if (!vt) return vt.error();
    const auto start = Clock::now();
    for (std::size_t at = 0; at < text.size(); at += chunk) {
        // The last chunk is whatever remains: 100,000 bytes go in as 65,536 and then 34,464.
        vt->write(text.subspan(at, std::min(chunk, text.size() - at)));
        (void)vt->take_replies();  // what the I/O thread would write back
    }
    return seconds_between(start, Clock::now());
}

}  // namespace vornix_bench
