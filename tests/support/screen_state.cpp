/*
 * Turns an engine terminal into plain values and compares two of them. read_screen queries the
 * terminal's state and walks its rows cell by cell; read_cell reduces each cell to text, width and
 * a described style, so that equality is a comparison of strings and numbers. differences then
 * puts mismatches into words, up to a limit, and can pass over those that the caller accepts as
 * engine limits, which printed_as_nearest and the row mark checks recognise. Queries that fail
 * mostly leave a default value instead of stopping the read.
 */
#include "screen_state.hpp"

#include <algorithm>
#include <cstdio>

#include "ghostty.hpp"

namespace test_support {
namespace {

namespace g = tavrel::ghostty;

// The result starts with a space so that parts can be joined directly: palette entry 1 gives "
// fg=1", the RGB colour 255, 0, 16 gives " fg=#ff0010", and an unset colour gives nothing.
std::string describe_color(const char* name, const GhosttyStyleColor& color) {
    char text[40];
    switch (color.tag) {
        case g::style_color::none: return "";
        case g::style_color::palette: std::snprintf(text, sizeof text, " %s=%d", name, color.value.palette); break;
        default:
            std::snprintf(text, sizeof text, " %s=#%02x%02x%02x", name, color.value.rgb.r, color.value.rgb.g,
                          color.value.rgb.b);
    }
    return text;
}

// Parts are added in a fixed order, so equal styles give equal text; the default style gives an
// empty string, which callers rely on to tell styled cells from plain ones.
std::string describe_style(const GhosttyStyle& s) {
    std::string out = describe_color("fg", s.fg_color) + describe_color("bg", s.bg_color) +
                      describe_color("underline-color", s.underline_color);
    const std::pair<bool, const char*> flags[] = {
        {s.bold, " bold"},       {s.italic, " italic"},        {s.faint, " faint"},
        {s.blink, " blink"},     {s.inverse, " inverse"},      {s.invisible, " invisible"},
        {s.strikethrough, " strikethrough"}, {s.overline, " overline"},
    };
    for (auto [on, name] : flags)
        if (on) out += name;
    if (s.underline != 0) out += " underline=" + std::to_string(s.underline);
    return out;
}

CellState read_cell(const GhosttyGridRef& ref) {
    CellState cell;
    std::size_t len = 0;
    // Asked twice: the call without a buffer fails but reports the length needed, and the second
    // fills a buffer of that size. If the first succeeds there is nothing to fetch and the text
    // stays empty.
    if (ghostty_grid_ref_graphemes(&ref, nullptr, 0, &len) != g::success && len > 0) {
        std::vector<std::uint32_t> points(len);
        if (ghostty_grid_ref_graphemes(&ref, points.data(), points.size(), &len) == g::success)
            cell.text.assign(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(len));
    }
    GhosttyCell raw = 0;
    int content = 0;
    if (ghostty_grid_ref_cell(&ref, &raw) == g::success) {
        (void)ghostty_cell_get(raw, g::cell::wide, &cell.wide);
        (void)ghostty_cell_get(raw, g::cell::is_protected, &cell.is_protected);
        (void)ghostty_cell_get(raw, g::cell::content_tag, &content);
    }
    GhosttyStyle style{};
    // The struct carries its own size, which has to be set before the engine is asked to fill it.
    style.size = sizeof style;
    if (ghostty_grid_ref_style(&ref, &style) == g::success) cell.style = describe_style(style);
    // A cell with no text and only a background colour, as an erase leaves it.
    if (content == g::cell::content_background_palette || content == g::cell::content_background_rgb) {
        // The word "erased" keeps such a cell apart from one whose style has the same background:
        // palette colour 4 adds " erased bg=4", where a style gives just " bg=4".
        GhosttyStyleColor background{};
        background.tag = content == g::cell::content_background_palette ? g::style_color::palette : g::style_color::rgb;
        if (content == g::cell::content_background_palette) {
            (void)ghostty_cell_get(raw, g::cell::color_palette, &background.value.palette);
        } else {
            (void)ghostty_cell_get(raw, g::cell::color_rgb, &background.value.rgb);
        }
        cell.style += " erased" + describe_color("bg", background);
    }
    // Still holds the grapheme count; without the reset, a call that fails without setting it
    // would look like a link of that length.
    len = 0;
    if (ghostty_grid_ref_hyperlink_uri(&ref, nullptr, 0, &len) != g::success && len > 0) {
        std::string uri(len, '\0');
        if (ghostty_grid_ref_hyperlink_uri(&ref, reinterpret_cast<std::uint8_t*>(uri.data()), uri.size(), &len) ==
            g::success)
            cell.hyperlink = uri.substr(0, len);
    }
    return cell;
}

// The engine writes through an untyped pointer, so T must be the exact type that data stands for.
// A failed query gives zero, false or a null pointer, not an error.
template <typename T>
T get(GhosttyTerminal terminal, int data) {
    T value{};
    (void)ghostty_terminal_get(terminal, data, &value);
    return value;
}

std::string describe_rgb(GhosttyTerminal terminal, int data) {
    GhosttyColorRgb rgb{};
    // A colour that is not set must not look like black, which reads "000000".
    if (ghostty_terminal_get(terminal, data, &rgb) != g::success) return "none";
    char text[8];
    std::snprintf(text, sizeof text, "%02x%02x%02x", rgb.r, rgb.g, rgb.b);
    return text;
}

// Keeps messages in ASCII and makes combining marks visible: an e followed by U+0301 comes out as
// "eU+0301".
std::string text_of(const std::u32string& points) {
    std::string out;
    for (char32_t c : points) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            char hex[16];
            std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(c));
            out += hex;
        }
    }
    return out;
}

// The style brings its own leading space: a bold "a" in a wide cell reads "'a' wide=1 bold".
std::string describe_cell(const CellState& c) {
    std::string out = "'" + text_of(c.text) + "'";
    if (c.wide != 0) out += " wide=" + std::to_string(c.wide);
    if (!c.style.empty()) out += c.style;
    if (!c.hyperlink.empty()) out += " link=" + c.hyperlink;
    if (c.is_protected) out += " protected";
    return out;
}

}  // namespace

ScreenState read_screen(tavrel::vt::Vt& vt) {
    GhosttyTerminal terminal = tavrel::vt::EngineAccess::terminal(vt);
    ScreenState s;
    s.active_screen = get<int>(terminal, g::data::active_screen);
    s.cols = get<std::uint16_t>(terminal, g::data::cols);
    s.rows = get<std::uint16_t>(terminal, g::data::rows);
    s.scrollback = get<std::size_t>(terminal, g::data::scrollback_rows);
    const auto total = get<std::size_t>(terminal, g::data::total_rows);
    // The alternate screen shows its screen rows only: rows a scroll region
    // pushed above it stay in the engine but no client shows them.
    const std::size_t top = s.active_screen != 0 && total > s.rows ? total - s.rows : 0;
    // Keeps the count in step with the lines read: with 24 rows and 30 in total on the alternate
    // screen, top is 6, 24 lines are read and the scrollback is 0.
    if (top > 0) s.scrollback = 0;
    for (std::size_t y = top; y < total; ++y) {
        RowState row;
        for (std::uint16_t x = 0; x < s.cols; ++x) {
            GhosttyPoint point{};
            point.tag = g::point::screen;
            point.value.coordinate = {x, static_cast<std::uint32_t>(y)};
            GhosttyGridRef ref{};
            ref.size = sizeof ref;
            // Ends this row only. The row is still added with the cells it has, so the number of
            // lines stays total - top.
            if (ghostty_terminal_grid_ref(terminal, point, &ref) != g::success) break;
            // The wrap marks belong to the whole row, so the first cell's reference is enough to
            // read them.
            if (x == 0) {
                GhosttyRow raw = 0;
                if (ghostty_grid_ref_row(&ref, &raw) == g::success) {
                    (void)ghostty_row_get(raw, g::row::wrap, &row.wrap);
                    (void)ghostty_row_get(raw, g::row::wrap_continuation, &row.wrap_continuation);
                }
            }
            row.cells.push_back(read_cell(ref));
        }
        s.lines.push_back(std::move(row));
    }
    s.cursor_x = get<std::uint16_t>(terminal, g::data::cursor_x);
    s.cursor_y = get<std::uint16_t>(terminal, g::data::cursor_y);
    s.pending_wrap = get<bool>(terminal, g::data::cursor_pending_wrap);
    s.cursor_visible = get<bool>(terminal, g::data::cursor_visible);
    s.cursor_style = get<int>(terminal, g::data::cursor_style);
    s.mouse_tracking = get<int>(terminal, g::data::mouse_tracking);
    s.kitty_keyboard_flags = get<std::uint8_t>(terminal, g::data::kitty_keyboard_flags);
    const auto title = get<GhosttyString>(terminal, g::data::title);
    // The length is passed along because the engine's string is a pointer and a count; a null
    // pointer leaves the title empty.
    if (title.ptr != nullptr) s.title.assign(reinterpret_cast<const char*>(title.ptr), title.len);
    for (std::uint16_t mode : g::mode::all) {
        bool on = false;
        (void)ghostty_terminal_mode_get(terminal, mode, &on);
        // The ansi bit is a flag inside the mode value and is masked off before printing: number 4
        // with the bit reads "4", number 25 without it reads "?25".
        if (on) s.modes.push_back((mode & g::mode::ansi ? "" : "?") + std::to_string(mode & ~g::mode::ansi));
    }
    s.colors = "fg " + describe_rgb(terminal, g::data::color_foreground) + " bg " +
               describe_rgb(terminal, g::data::color_background) + " cursor " +
               describe_rgb(terminal, g::data::color_cursor) + " palette";
    // The query fills the whole array at once, so it must have room for all 256 entries.
    std::array<GhosttyColorRgb, 256> palette{};
    (void)ghostty_terminal_get(terminal, g::data::color_palette, palette.data());
    for (const auto& c : palette) {
        char text[8];
        std::snprintf(text, sizeof text, " %02x%02x%02x", c.r, c.g, c.b);
        s.colors += text;
    }
    return s;
}

namespace {

// Whether a cell printing cannot make came back as the nearest one it can.
bool printed_as_nearest(const std::vector<CellState>& want, const std::vector<CellState>& got, std::size_t x) {
    const CellState& e = want[x];
    const CellState& a = got[x];
    // Whatever was expected, the replacement must be one column wide. For a spacer the check below
    // calls itself on the wide cell to its left, one step only: a wide cell holding "a" and its
    // spacer are accepted together when they come back as a narrow "a" and an empty cell.
    if (a.wide != 0) return false;
    // The spacer after such a wide cell comes back as an empty cell, and a
    // spacer at the end of a row with no wide character after it as an
    // empty cell or a space.
    if (e.wide == 2) return x > 0 && want[x - 1].wide == 1 && printed_as_nearest(want, got, x - 1) && a.text.empty();
    if (e.wide == 3) return a.text.empty() || a.text == U" ";
    // Spacers have returned by now; for the other cells a different link or protection is a real
    // difference, whatever the text.
    if (e.hyperlink != a.hyperlink || e.is_protected != a.is_protected) return false;
    // A resize drops the style of an empty cell but not of a space.
    const bool styled_empty = e.text.empty() && e.wide == 0 && a.text == U" " && !a.style.empty() &&
                              (e.style == a.style || e.style.empty());
    // Takes a single code point below U+1100, such as "a", and still requires the same text and
    // style, so that only the width may differ.
    const bool narrow_in_wide =
        e.wide == 1 && e.text.size() == 1 && e.text[0] < 0x1100 && a.text == e.text && e.style == a.style;
    return styled_empty || narrow_in_wide;
}

}  // namespace

// Each message is added only while there is room, so the result never exceeds limit. With a limit
// of 0 it is empty even for states that differ, so empty means equal only for a larger limit.
std::vector<std::string> differences(const ScreenState& expected, const ScreenState& actual, std::size_t limit,
                                     EngineLimits accepted) {
    std::vector<std::string> out;
    auto differ = [&](const std::string& what, const auto& want, const auto& got) {
        if (want == got || out.size() >= limit) return;
        // Numbers are printed with both values, and flags as 0 or 1; a type that to_string does
        // not take gets the shorter message.
        if constexpr (requires { std::to_string(want); }) {
            out.push_back(what + ": " + std::to_string(want) + " expected, " + std::to_string(got) + " found");
        } else {
            out.push_back(what + " differs");
        }
    };
    differ("active screen", expected.active_screen, actual.active_screen);
    differ("columns", expected.cols, actual.cols);
    differ("rows", expected.rows, actual.rows);
    differ("scrollback rows", expected.scrollback, actual.scrollback);
    differ("rows of screen and scrollback", expected.lines.size(), actual.lines.size());
    differ("cursor column", expected.cursor_x, actual.cursor_x);
    differ("cursor row", expected.cursor_y, actual.cursor_y);
    differ("pending wrap", expected.pending_wrap, actual.pending_wrap);
    differ("cursor visible", expected.cursor_visible, actual.cursor_visible);
    differ("cursor style", expected.cursor_style, actual.cursor_style);
    differ("mouse tracking", expected.mouse_tracking, actual.mouse_tracking);
    differ("kitty keyboard flags", expected.kitty_keyboard_flags, actual.kitty_keyboard_flags);
    if (expected.title != actual.title && out.size() < limit)
        out.push_back("title '" + expected.title + "' expected, '" + actual.title + "' found");
    if (expected.modes != actual.modes && out.size() < limit) {
        auto join = [](const std::vector<std::string>& modes) {
            std::string s;
            for (const auto& m : modes) s += " " + m;
            return s;
        };
        out.push_back("modes set:" + join(expected.modes) + " expected," + join(actual.modes) + " found");
    }
    if (expected.colors != actual.colors && out.size() < limit) out.push_back("colours differ");

    // Rows are matched from the bottom, so that a screen rebuilt with too few
    // or too many scrollback rows still shows where its cells differ.
    const std::size_t common = std::min(expected.lines.size(), actual.lines.size());
    for (std::size_t back = common; back > 0 && out.size() < limit; --back) {
        // With 30 lines expected and 28 found, back starts at 28 and pairs expected row 2 with
        // found row 0. Expected rows 0 and 1 have no partner and show up only in the row counts
        // above.
        const std::size_t e = expected.lines.size() - back;
        const std::size_t a = actual.lines.size() - back;
        const RowState& want = expected.lines[e];
        const RowState& got = actual.lines[a];
        const std::string where = "row " + std::to_string(e) + (e == a ? "" : " (found as " + std::to_string(a) + ")");
        const auto& lines = expected.lines;
        // Both checks look at the expected rows alone: a mark is excused when it already
        // contradicts its neighbour there. The last row has no row below and the first none above,
        // so for them any mark that is set counts as contradictory.
        const bool wrap_disagrees = e + 1 == lines.size() ? want.wrap : want.wrap != lines[e + 1].wrap_continuation;
        const bool continuation_disagrees = e == 0 ? want.wrap_continuation
                                                   : lines[e - 1].wrap != want.wrap_continuation;
        // Needs no check of the limit, since the loop condition has just made it; the later ones
        // do, as this may have taken the last place.
        if (want.wrap != got.wrap && !(accepted.row_marks && wrap_disagrees))
            out.push_back(where + ": wrap flag " + std::to_string(want.wrap) + " expected");
        if (want.wrap_continuation != got.wrap_continuation && !(accepted.row_marks && continuation_disagrees) &&
            out.size() < limit)
            out.push_back(where + ": continuation flag " + std::to_string(want.wrap_continuation) + " expected");
        // Cells past the end of the shorter row are not compared; screens of unequal width are
        // reported as a difference in columns.
        for (std::size_t x = 0; x < std::min(want.cells.size(), got.cells.size()) && out.size() < limit; ++x) {
            if (want.cells[x] == got.cells[x]) continue;
            if (accepted.unprintable_cells && printed_as_nearest(want.cells, got.cells, x)) continue;
            out.push_back(where + " column " + std::to_string(x) + ": " + describe_cell(want.cells[x]) +
                          " expected, " + describe_cell(got.cells[x]) + " found");
        }
    }
    return out;
}

std::string screen_differences(tavrel::vt::Vt& expected, tavrel::vt::Vt& actual, std::size_t limit,
                               EngineLimits accepted) {
    std::string out;
    // Every message ends in a line break, so the text is empty exactly when the list is, and a
    // test can compare it with an empty string and print it on failure.
    for (const auto& d : differences(read_screen(expected), read_screen(actual), limit, accepted)) out += d + "\n";
    return out;
}

}  // namespace test_support
