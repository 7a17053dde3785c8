// The text the sessions print: terminal-like lines made from a fixed seed, so
// every run and every contender sees exactly the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base.hpp"

namespace vornix_bench {

// Lines of 20 to 199 printable characters (words, punctuation, numbers) with
// colour sequences on about a third of them: the 16 colours, bold, 256
// colours and true colour, each run closed by a reset. At least size bytes.
tavrel::Bytes terminal_text(std::size_t size);

// The same kind of lines with no colour at all.
tavrel::Bytes plain_text(std::size_t size);

// Lines of exactly cols cells in which every cell has a 256-colour
// foreground of its own: text whose pages keep outgrowing their style tables.
// At least size bytes.
tavrel::Bytes colour_rich_text(std::size_t size, std::size_t cols);

// count lines, each exactly cols columns of coloured text ending in a line
// feed: a screen (and its scrollback) with a colour change every few cells.
tavrel::Bytes coloured_lines(std::size_t count, std::size_t cols);

// What a pseudo-terminal with its default output processing (ONLCR) hands
// its reader for text: every line feed preceded by a carriage return.
tavrel::Bytes with_carriage_returns(std::span<const std::uint8_t> text);

// Writes bytes to a new file at path.
tavrel::Result<void> write_file(const std::string& path, std::span<const std::uint8_t> bytes);

// 64-bit FNV-1a, fed in pieces: proves a stream arrived byte for byte.
class StreamHash {
public:
    void add(std::span<const std::uint8_t> bytes) {
        for (const std::uint8_t byte : bytes) value_ = (value_ ^ byte) * 0x100000001b3ULL;
    }
    std::uint64_t value() const { return value_; }

private:
    std::uint64_t value_ = 0xcbf29ce484222325ULL;
};

}  // namespace vornix_bench
