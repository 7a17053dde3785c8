/*
 * Reduces samples to a nearest-rank value and turns raw numbers into short display strings; an
 * empty sample set gives NaN, which the formatters taking a double show as a dash.
 */
#include "stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vornix_bench {

double percentile(std::vector<double> samples, double q) {
    if (samples.empty()) return NAN;
    std::sort(samples.begin(), samples.end());
    const double rank = std::ceil(q * static_cast<double>(samples.size()));
    // A rank below 1, as q = 0 gives, would wrap when 1 is taken off. The median of 4 samples has
    // rank 2 and index 1: the lower middle one, not an average.
    const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    return samples[std::min(index, samples.size() - 1)];
}

namespace {

std::string printf_string(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

std::string format_rate(double bytes_per_second) {
    if (std::isnan(bytes_per_second)) return "-";
    return printf_string("%.0f MB/s", bytes_per_second / 1e6);
}

std::string format_millis(double seconds) {
    if (std::isnan(seconds)) return "-";
    const double ms = seconds * 1e3;
    return printf_string(ms < 10 ? "%.2f ms" : ms < 100 ? "%.1f ms" : "%.0f ms", ms);
}

std::string format_bytes(double bytes) {
    if (std::isnan(bytes)) return "-";
    if (std::fabs(bytes) < 1e3) return printf_string("%.0f B", bytes);
    if (std::fabs(bytes) < 1e6) return printf_string("%.1f kB", bytes / 1e3);
    return printf_string("%.2f MB", bytes / 1e6);
}

std::string format_count(std::uint64_t count) {
    std::string digits = std::to_string(count);
    std::string out;
    const std::size_t lead = digits.size() % 3;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Commas fall where the index matches the leading group's length modulo 3: 12345678 has 8
        // digits, so before indices 2 and 5.
        if (i != 0 && (i % 3) == lead % 3) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace vornix_bench
