// Everything a client can see of an engine terminal, read cell by cell
// through the engine's grid references, and the differences between two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vt.hpp"

struct GhosttyTerminalImpl;

namespace tavrel::vt {
// The engine terminal inside a Vt, for reading it in tests.
struct EngineAccess {
    static GhosttyTerminalImpl* terminal(Vt& vt) { return static_cast<GhosttyTerminalImpl*>(vt.terminal_); }
};
}  // namespace tavrel::vt

namespace test_support {

struct CellState {
    std::u32string text;  // the grapheme's code points; empty for an empty cell
    int wide = 0;  // ghostty::wide
    std::string style;  // described, "" for the default style
    std::string hyperlink;  // the URI
    bool is_protected = false;
    bool operator==(const CellState&) const = default;
};

struct RowState {
    std::vector<CellState> cells;
    bool wrap = false;
    bool wrap_continuation = false;
    bool operator==(const RowState&) const = default;
};

// The active screen with its scrollback, its cursor, and the terminal's state.
struct ScreenState {
    int active_screen = 0;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::size_t scrollback = 0;
    std::vector<RowState> lines;  // the scrollback then the screen, top first
    std::uint16_t cursor_x = 0;
    std::uint16_t cursor_y = 0;
    bool pending_wrap = false;
    bool cursor_visible = false;
    int cursor_style = 0;
    int mouse_tracking = 0;
    int kitty_keyboard_flags = 0;
    std::string title;
    std::vector<std::string> modes;  // "?N" or "N" for each mode that is set
    std::string colors;  // the colours in effect: foreground, background, cursor and palette
};

ScreenState read_screen(tavrel::vt::Vt& vt);

// Differences that no bytes sent to a fresh engine can avoid, each named in
// the README as this engine's limit; a comparison may pass over them.
struct EngineLimits {
    // The marks of rows whose own marks disagree: a row marked as wrapping
    // when the row below is not marked as its continuation (or there is no
    // row below), or the reverse. Printing sets both marks together.
    bool row_marks = false;
    // Cells in a state printing never leaves: no text but a style, a wide
    // cell holding one narrow character, a wide character's spacer with no
    // wide character. They come back as the character (or a space, or an
    // empty cell) in that style, one column wide; a resize may then drop
    // the style of the empty cell but not of the space.
    bool unprintable_cells = false;
};
inline constexpr EngineLimits all_engine_limits{true, true};

// Each way `actual` differs from `expected`, in words, at most `limit` of them.
std::vector<std::string> differences(const ScreenState& expected, const ScreenState& actual, std::size_t limit = 12,
                                     EngineLimits accepted = {});

// The differences between two terminals, one per line; empty when they agree.
std::string screen_differences(tavrel::vt::Vt& expected, tavrel::vt::Vt& actual, std::size_t limit = 12,
                               EngineLimits accepted = {});

}  // namespace test_support
