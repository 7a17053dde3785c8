// Clocks, medians and percentiles, and the number formats of the results table.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vornix_bench {

using Clock = std::chrono::steady_clock;

inline double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The value at fraction q (0..1) of the sorted samples, by the nearest-rank
// rule: the 99th percentile of 500 samples is the 495th smallest.
double percentile(std::vector<double> samples, double q);
inline double median(std::vector<double> samples) { return percentile(std::move(samples), 0.5); }

// "812 MB/s", "4.20 ms", "1.23 MB", "12,345,678": decimal units throughout.
std::string format_rate(double bytes_per_second);
std::string format_millis(double seconds);
std::string format_bytes(double bytes);
std::string format_count(std::uint64_t count);

}  // namespace vornix_bench
