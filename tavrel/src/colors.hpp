// The colour theme a client gives a session.
#pragma once

#include <array>
#include <cstdint>

namespace tavrel::colors {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

struct TerminalColors {
    Rgb foreground;
    Rgb background;
    Rgb cursor;
    Rgb selection;  // compared with the set, never handed to the engine
    std::array<Rgb, 16> ansi{};
    bool operator==(const TerminalColors&) const = default;
};

}  // namespace tavrel::colors
