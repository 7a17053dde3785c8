// The engine's own parse rate: the ceiling of a design that parses every
// byte of a session's output before relaying it.
#pragma once

#include <cstdint>
#include <span>

#include "base.hpp"

namespace vornix_bench {

// Seconds a fresh 200x50 tavrel::vt::Vt takes to parse text fed in chunks of
// 65,536 bytes, the most the I/O thread hands over at once.
tavrel::Result<double> engine_parse_seconds(std::span<const std::uint8_t> text);

}  // namespace vornix_bench
