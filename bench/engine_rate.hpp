// The engine's own parse rate, the ceiling of a design that parses every
// byte of a session's output before relaying it, and the engine's own memory,
// the floor of a session that keeps its scrollback in the engine.
#pragma once

#include <cstdint>
#include <span>

#include "base.hpp"

namespace vornix_bench {

// Seconds a fresh 200x50 tavrel::vt::Vt takes to parse text fed in chunks of
// 65,536 bytes, the most the I/O thread hands over at once.
tavrel::Result<double> engine_parse_seconds(std::span<const std::uint8_t> text);

// The resident memory each of `terminals` fresh 200x50 Vts of this process
// adds once it has parsed text, in bytes.
tavrel::Result<double> engine_resident_per_terminal(std::span<const std::uint8_t> text, int terminals);

}  // namespace vornix_bench
