#include "vt.hpp"

#include "text.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "ghostty.hpp"

namespace tavrel::vt {

// What the engine callbacks write into. Lives in its own allocation because
// its address is registered with the engine while the Vt itself moves.
struct Effects {
    Bytes replies;
    GhosttySizeReportSize report_size{};
    bool dark = false;
};

// The primary screen's scrollback as the redraw writes it, in pieces (see
// scan_rows), so that a later redraw formats only rows that came since. It
// holds the pieces of rows `begin` to `end`; the viewport of the primary
// screen, which no client sees, is pinned on row end - 1 (see keep_cache).
struct ScrollbackCache {
    struct Piece {
        std::size_t start;  // its first row, 0 being the top of the scrollback
        SharedBytes bytes;
    };
    // Rows of one page: `rows` of them from row `first`, which is `y` rows
    // into its page.
    struct Page {
        std::size_t first;
        std::uint16_t y;
        std::size_t rows;
    };
    std::uint16_t cols = 0;  // the width the rows were written at
    std::size_t begin = 0;
    std::size_t end = 0;  // 0 when the cache holds nothing
    std::vector<Piece> pieces;  // from begin on, each up to the next, the last up to end
    std::vector<Page> pages;  // the pages of rows 0 to end, both included
    std::size_t bytes = 0;  // of the pieces
};

std::size_t Redraw::size() const {
    std::size_t total = 0;
    for (const auto& piece : pieces) total += piece->size();
    return total;
}

Bytes Redraw::joined() const {
    Bytes out;
    out.reserve(size());
    for (const auto& piece : pieces) out.insert(out.end(), piece->begin(), piece->end());
    return out;
}

namespace {

constexpr std::string_view xtversion_text = "vornix 0.2.4";

// The scrollback limit is a byte budget of the engine's pages, fixed at
// creation. Measured with this engine: a page counts 576 KiB against the
// budget and holds as many rows as fit in 373,648 bytes at 8 bytes a cell
// plus 8 a row, so the rows of a page depend on the width; once the pages
// reach the budget the oldest page is dropped whole. The budget allows one
// page more than the screen and the rows wanted need, so that right after a
// drop the rest still hold them. At 80 columns and wider this keeps 10,000
// to 11,000 rows of ordinary output at the creation width; narrower pages
// hold over 1,000 rows each, and up to a page more stays. Rows full of
// distinct styles, hyperlinks or multi-code-point graphemes need larger
// pages and keep fewer.
constexpr std::size_t scrollback_rows_wanted = 10'000;
constexpr std::size_t engine_page_bytes = 576 * 1024;
constexpr std::size_t engine_page_row_bytes = 373'648;
constexpr std::size_t engine_cell_bytes = 8;  // and as much again for each row

std::size_t scrollback_budget(GridSize size) {
    const std::size_t row_bytes = engine_cell_bytes * (std::size_t{size.cols} + 1);
    const std::size_t rows_per_page = std::max<std::size_t>(1, engine_page_row_bytes / row_bytes);
    const std::size_t rows = scrollback_rows_wanted + size.rows;
    const std::size_t pages = (rows + rows_per_page - 1) / rows_per_page + 1;
    return pages * engine_page_bytes;
}

GhosttyTerminal engine_terminal(void* terminal) { return static_cast<GhosttyTerminal>(terminal); }

// The callbacks run inside engine calls: nothing may unwind into the engine.
// Appending to a vector at its end either succeeds or changes nothing, so a
// reply that cannot be stored for want of memory is dropped whole.
void on_write_pty(GhosttyTerminal, void* userdata, const std::uint8_t* data, std::size_t len) noexcept {
    if (len == 0) return;
    auto& replies = static_cast<Effects*>(userdata)->replies;
    try {
        replies.insert(replies.end(), data, data + len);
    } catch (...) {
    }
}

bool on_size(GhosttyTerminal, void* userdata, GhosttySizeReportSize* out) noexcept {
    *out = static_cast<Effects*>(userdata)->report_size;
    return true;
}

bool on_color_scheme(GhosttyTerminal, void* userdata, int* out) noexcept {
    *out = static_cast<Effects*>(userdata)->dark ? ghostty::color_scheme_dark : ghostty::color_scheme_light;
    return true;
}

// VT220 at level 2 with ANSI colour; the engine hands the record in uninitialised.
bool on_device_attributes(GhosttyTerminal, void*, GhosttyDeviceAttributes* out) noexcept {
    std::memset(out, 0, sizeof *out);
    out->primary.conformance_level = 62;
    out->primary.features[0] = 22;
    out->primary.num_features = 1;
    out->secondary.device_type = 1;
    return true;
}

GhosttyString on_xtversion(GhosttyTerminal, void*) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(xtversion_text.data()), xtversion_text.size()};
}

std::array<std::uint8_t, 3> rgb_bytes(colors::Rgb c) { return {c.r, c.g, c.b}; }

struct TerminalDeleter {
    void operator()(GhosttyTerminalImpl* terminal) const { ghostty_terminal_free(terminal); }
};
using OwnedTerminal = std::unique_ptr<GhosttyTerminalImpl, TerminalDeleter>;

struct FormatterDeleter {
    void operator()(GhosttyFormatterImpl* formatter) const { ghostty_formatter_free(formatter); }
};
using OwnedFormatter = std::unique_ptr<GhosttyFormatterImpl, FormatterDeleter>;

// Copies a buffer the engine handed out and gives it back at once.
Bytes take_engine_buffer(std::uint8_t* data, std::size_t len) {
    Bytes out(data, data + len);
    ghostty_free(nullptr, data, len);
    return out;
}

// Runs one formatter and appends what it wrote, which may be nothing; false
// when the engine fails, so that a failure never passes for empty output.
bool format_into(GhosttyTerminal terminal, const GhosttyFormatterTerminalOptions& options, Bytes& out) {
    GhosttyFormatter raw = nullptr;
    if (ghostty_formatter_terminal_new(nullptr, &raw, terminal, options) != ghostty::success || raw == nullptr) {
        return false;
    }
    std::uint8_t* data = nullptr;
    std::size_t len = 0;
    int result = ghostty_formatter_format_alloc(OwnedFormatter(raw).get(), nullptr, &data, &len);
    if (result != ghostty::success) return false;
    // An empty output comes with a pointer that must not be read or freed.
    if (data == nullptr || len == 0) return true;
    out.insert(out.end(), data, data + len);
    ghostty_free(nullptr, data, len);
    return true;
}

// Runs one formatter; none when the engine fails.
std::optional<Bytes> format(GhosttyTerminal terminal, const GhosttyFormatterTerminalOptions& options) {
    Bytes out;
    if (!format_into(terminal, options, out)) return std::nullopt;
    return out;
}

// Options with no extras: the cells alone, soft wraps as CR LF.
GhosttyFormatterTerminalOptions formatter_options(int emit) {
    GhosttyFormatterTerminalOptions options{};
    options.size = sizeof options;
    options.emit = emit;
    options.extra.size = sizeof options.extra;
    options.extra.screen.size = sizeof options.extra.screen;
    options.selection = nullptr;
    return options;
}

bool mode_on(GhosttyTerminal terminal, std::uint16_t mode) {
    bool on = false;
    // A failed query leaves it off.
    (void)ghostty_terminal_mode_get(terminal, mode, &on);
    return on;
}

template <typename T>
T terminal_data(GhosttyTerminal terminal, int data) {
    T value{};
    (void)ghostty_terminal_get(terminal, data, &value);
    return value;
}

void append_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void append_bytes(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

std::string csi(unsigned n, char final) { return "\x1b[" + std::to_string(n) + final; }

std::string decset(std::uint16_t mode, bool on) {
    const bool ansi = (mode & ghostty::mode::ansi) != 0;
    return std::string(ansi ? "\x1b[" : "\x1b[?") + std::to_string(mode & ~ghostty::mode::ansi) + (on ? 'h' : 'l');
}

void append_utf8(Bytes& out, std::uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<std::uint8_t>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<std::uint8_t>(0xC0 | (c >> 6)));
        out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<std::uint8_t>(0xE0 | (c >> 12)));
        out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<std::uint8_t>(0xF0 | (c >> 18)));
        out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
    }
}

// The modes a fresh engine terminal starts with, read once from one.
const std::vector<bool>& default_modes() {
    static const std::vector<bool> defaults = [] {
        std::vector<bool> on(std::size(ghostty::mode::all), false);
        GhosttyTerminal raw = nullptr;
        if (ghostty_terminal_new(nullptr, &raw, GhosttyTerminalOptions{80, 24, 0}) != ghostty::success) return on;
        OwnedTerminal fresh(raw);
        for (std::size_t i = 0; i < on.size(); ++i) on[i] = mode_on(fresh.get(), ghostty::mode::all[i]);
        return on;
    }();
    return defaults;
}

// When a mode of the redraw is written, relative to the cells.
enum class ModeTime { before_cells, screen_switch, last, never };

ModeTime mode_time(std::uint16_t mode) {
    switch (mode) {
        // Written with the switch to the alternate screen.
        case ghostty::mode::alternate_screen_legacy:
        case ghostty::mode::alternate_screen:
        case ghostty::mode::alternate_screen_save:
            return ModeTime::screen_switch;
        // Column mode is written by column_mode, first of all.
        case ghostty::mode::column_132:
        case ghostty::mode::enable_column_switch:
            return ModeTime::never;
        // These change how the cells and the cursor would be replayed:
        // wrapping rows, inserting, counting from the margins, holding the
        // screen back.
        case ghostty::mode::wraparound:
        case ghostty::mode::insert:
        case ghostty::mode::synchronized_output:
            return ModeTime::last;
        // Written with the cursor, as setting it homes the cursor.
        case ghostty::mode::origin:
            return ModeTime::never;
        default:
            return ModeTime::before_cells;
    }
}

// The modes that differ from a fresh terminal's and are written at `time`.
std::string modes_at(GhosttyTerminal terminal, ModeTime time) {
    std::string out;
    const auto& defaults = default_modes();
    for (std::size_t i = 0; i < defaults.size(); ++i) {
        const std::uint16_t mode = ghostty::mode::all[i];
        const bool on = mode_on(terminal, mode);
        if (on != defaults[i] && mode_time(mode) == time) out += decset(mode, on);
    }
    return out;
}

// 132-column mode (DECCOLM) resizes only while DEC mode 40 allows it, and a
// program may have switched either way since the last resize: set the width
// the engine has now, first, as switching also clears the screen.
std::string column_mode(GhosttyTerminal terminal, GridSize size) {
    const bool wide = mode_on(terminal, ghostty::mode::column_132);
    const bool allowed = mode_on(terminal, ghostty::mode::enable_column_switch);
    const auto cols = terminal_data<std::uint16_t>(terminal, ghostty::data::cols);
    if (!wide && cols == size.cols) return allowed ? decset(ghostty::mode::enable_column_switch, true) : "";
    std::string out = decset(ghostty::mode::enable_column_switch, true) + decset(ghostty::mode::column_132, wide);
    if (!allowed) out += decset(ghostty::mode::enable_column_switch, false);
    return out;
}

std::string rgb_spec(const GhosttyColorRgb& c) {
    char text[16];
    std::snprintf(text, sizeof text, "rgb:%02x/%02x/%02x", c.r, c.g, c.b);
    return text;
}

// The colours in effect: the palette, then foreground, background and cursor
// where a program changed them (OSC 10, 11, 12), and the window title.
std::string colors_and_title(GhosttyTerminal terminal) {
    std::string out;
    std::array<GhosttyColorRgb, 256> palette{};
    if (ghostty_terminal_get(terminal, ghostty::data::color_palette, palette.data()) == ghostty::success) {
        for (std::size_t i = 0; i < palette.size(); ++i) {
            out += "\x1b]4;" + std::to_string(i) + ";" + rgb_spec(palette[i]) + "\x1b\\";
        }
    }
    const std::pair<int, int> dynamic[] = {{10, ghostty::data::color_foreground},
                                           {11, ghostty::data::color_background},
                                           {12, ghostty::data::color_cursor}};
    for (auto [osc, data] : dynamic) {
        GhosttyColorRgb now{};
        GhosttyColorRgb fallback{};
        if (ghostty_terminal_get(terminal, data, &now) != ghostty::success) continue;
        const int default_data = data - ghostty::data::color_foreground + ghostty::data::color_foreground_default;
        const bool has_default = ghostty_terminal_get(terminal, default_data, &fallback) == ghostty::success;
        if (has_default && now.r == fallback.r && now.g == fallback.g && now.b == fallback.b) continue;
        out += "\x1b]" + std::to_string(osc) + ";" + rgb_spec(now) + "\x1b\\";
    }
    const auto title = terminal_data<GhosttyString>(terminal, ghostty::data::title);
    if (title.ptr != nullptr && title.len > 0) {
        out += "\x1b]2;" + std::string(reinterpret_cast<const char*>(title.ptr), title.len) + "\x1b\\";
    }
    return out;
}

std::optional<GhosttyGridRef> grid_ref(GhosttyTerminal terminal, int tag, std::uint16_t x, std::uint32_t y) {
    GhosttyPoint point{};
    point.tag = tag;
    point.value.coordinate = {x, y};
    GhosttyGridRef ref{};
    ref.size = sizeof ref;
    if (ghostty_terminal_grid_ref(terminal, point, &ref) != ghostty::success) return std::nullopt;
    return ref;
}

// The state the formatter writes after the cells, alone: it formats one
// cell, selected, with the extras asked for, and the same cell without them
// shows which bytes are the cell's.
std::optional<Bytes> formatted_state(GhosttyTerminal terminal, const GhosttyFormatterTerminalExtra& extra) {
    auto cell = grid_ref(terminal, ghostty::point::active, 0, 0);
    if (!cell) return std::nullopt;
    GhosttySelection selection{};
    selection.size = sizeof selection;
    selection.start = selection.end = *cell;
    GhosttyFormatterTerminalOptions options = formatter_options(ghostty::format::vt);
    options.selection = &selection;
    const auto bare = format(terminal, options);
    options.extra = extra;
    auto state = format(terminal, options);
    if (!bare || !state) return std::nullopt;
    if (state->size() < bare->size() || !std::equal(bare->begin(), bare->end(), state->begin())) return std::nullopt;
    state->erase(state->begin(), state->begin() + static_cast<std::ptrdiff_t>(bare->size()));
    return state;
}

// The active screen's own cursor state: pen, hyperlink, protection and kitty
// keyboard flags; and apart, its character sets, which a rebuilt cursor can
// only reset by designating ASCII where this engine starts with UTF-8.
std::optional<Bytes> pen_state(GhosttyTerminal terminal) {
    GhosttyFormatterTerminalExtra extra = formatter_options(ghostty::format::vt).extra;
    auto& s = extra.screen;
    s.style = s.hyperlink = s.protection = s.kitty_keyboard = true;
    return formatted_state(terminal, extra);
}

std::optional<Bytes> charset_state(GhosttyTerminal terminal) {
    GhosttyFormatterTerminalExtra extra = formatter_options(ghostty::format::vt).extra;
    extra.screen.charsets = true;
    return formatted_state(terminal, extra);
}

// The terminal's margins, tab stops, key modifier mode and working directory.
std::optional<Bytes> terminal_state(GhosttyTerminal terminal) {
    GhosttyFormatterTerminalExtra extra = formatter_options(ghostty::format::vt).extra;
    extra.scrolling_region = extra.tabstops = extra.keyboard = extra.pwd = true;
    return formatted_state(terminal, extra);
}

// The first parameter of the last "ESC [ n ; m <final>" in the bytes, or 1
// when there is none: where the margins a DECSTBM ('r') or DECSLRM ('s')
// sets begin.
unsigned last_margin_start(const Bytes& bytes, char final) {
    unsigned found = 1;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] != 0x1b || bytes[i + 1] != '[') continue;
        std::size_t j = i + 2;
        unsigned first = 0;
        std::size_t digits = 0;
        for (; j < bytes.size() && bytes[j] >= '0' && bytes[j] <= '9' && digits < 6; ++j, ++digits) {
            first = first * 10 + (bytes[j] - '0');
        }
        if (digits == 0 || j >= bytes.size() || bytes[j] != ';') continue;
        std::size_t second_digits = 0;
        for (++j; j < bytes.size() && bytes[j] >= '0' && bytes[j] <= '9'; ++j) ++second_digits;
        if (second_digits > 0 && j < bytes.size() && bytes[j] == final) found = first;
    }
    return found;
}

std::string sgr_color(const GhosttyStyleColor& color, int base) {
    switch (color.tag) {
        case ghostty::style_color::palette:
            return ";" + std::to_string(base) + ";5;" + std::to_string(color.value.palette);
        case ghostty::style_color::rgb:
            return ";" + std::to_string(base) + ";2;" + std::to_string(color.value.rgb.r) + ";" +
                   std::to_string(color.value.rgb.g) + ";" + std::to_string(color.value.rgb.b);
        default:
            return "";
    }
}

// One SGR sequence that sets exactly this style, from the default.
std::string sgr(const GhosttyStyle& style) {
    std::string out = "\x1b[0";
    const std::pair<bool, const char*> flags[] = {
        {style.bold, ";1"},    {style.faint, ";2"},     {style.italic, ";3"},        {style.blink, ";5"},
        {style.inverse, ";7"}, {style.invisible, ";8"}, {style.strikethrough, ";9"}, {style.overline, ";53"},
    };
    for (auto [on, code] : flags)
        if (on) out += code;
    if (style.underline == 1) out += ";4";
    if (style.underline > 1) out += ";4:" + std::to_string(style.underline);
    out += sgr_color(style.fg_color, 38) + sgr_color(style.bg_color, 48) + sgr_color(style.underline_color, 58);
    return out + "m";
}

constexpr std::string_view default_pen = "\x1b[0m";

// What decides a cell's pen, cheap to compare: the SGR is built only when
// the pen changes. Cells of one page that share a style share its id.
struct PenKey {
    enum class Kind { standard, style, background_palette, background_rgb } kind = Kind::standard;
    void* node = nullptr;  // the page, for a style id
    std::uint32_t value = 0;  // the style id, palette index or packed colour
    bool operator==(const PenKey&) const = default;
};

bool row_flag(const GhosttyGridRef& ref, int flag) {
    GhosttyRow row = 0;
    bool on = false;
    if (ghostty_grid_ref_row(&ref, &row) == ghostty::success) (void)ghostty_row_get(row, flag, &on);
    return on;
}

// What one cell holds, as far as writing it back goes.
struct Cell {
    enum class Kind { empty, text, background, covered } kind = Kind::empty;
    GhosttyGridRef ref{};
    GhosttyCell raw = 0;
    int content = ghostty::cell::content_codepoint;
    std::uint32_t codepoint = 0;
    int width = 1;
    PenKey pen;
    bool spacer_head = false;  // stands for a wide character that wrapped to the next row
    bool has_text = false;
    bool is_protected = false;
    bool linked = false;
};

// The SGR that sets a cell's pen.
std::string pen_sgr(const Cell& cell) {
    GhosttyStyle style{};
    style.size = sizeof style;
    switch (cell.pen.kind) {
        case PenKey::Kind::standard:
            return std::string(default_pen);
        case PenKey::Kind::style:
            if (ghostty_grid_ref_style(&cell.ref, &style) != ghostty::success) return std::string(default_pen);
            return sgr(style);
        case PenKey::Kind::background_palette:
            style.bg_color.tag = ghostty::style_color::palette;
            style.bg_color.value.palette = static_cast<std::uint8_t>(cell.pen.value);
            return sgr(style);
        case PenKey::Kind::background_rgb:
            style.bg_color.tag = ghostty::style_color::rgb;
            style.bg_color.value.rgb = {static_cast<std::uint8_t>(cell.pen.value >> 16),
                                        static_cast<std::uint8_t>(cell.pen.value >> 8),
                                        static_cast<std::uint8_t>(cell.pen.value)};
            return sgr(style);
    }
    return std::string(default_pen);
}

// What a row's marks say none of its cells has, so their cells need not be asked.
struct RowHints {
    bool styles = true;
    bool hyperlinks = true;
};

Cell read_cell(const GhosttyGridRef& ref, RowHints hints = {}) {
    Cell cell;
    cell.ref = ref;
    if (ghostty_grid_ref_cell(&ref, &cell.raw) != ghostty::success) return cell;
    int wide = ghostty::wide::narrow;
    bool styled = false;
    (void)ghostty_cell_get(cell.raw, ghostty::cell::content_tag, &cell.content);
    (void)ghostty_cell_get(cell.raw, ghostty::cell::codepoint, &cell.codepoint);
    (void)ghostty_cell_get(cell.raw, ghostty::cell::wide, &wide);
    cell.has_text = cell.codepoint != 0 || cell.content == ghostty::cell::content_grapheme;
    if (hints.styles) (void)ghostty_cell_get(cell.raw, ghostty::cell::has_styling, &styled);
    if (hints.hyperlinks) (void)ghostty_cell_get(cell.raw, ghostty::cell::has_hyperlink, &cell.linked);
    (void)ghostty_cell_get(cell.raw, ghostty::cell::is_protected, &cell.is_protected);
    if (styled) {
        std::uint16_t id = 0;
        (void)ghostty_cell_get(cell.raw, ghostty::cell::style_id, &id);
        cell.pen = {PenKey::Kind::style, ref.node, id};
    }
    if (wide == ghostty::wide::spacer_tail || wide == ghostty::wide::spacer_head) {
        cell.kind = Cell::Kind::covered;
        cell.spacer_head = wide == ghostty::wide::spacer_head;
        return cell;
    }
    cell.width = wide == ghostty::wide::wide ? 2 : 1;
    if (cell.content == ghostty::cell::content_background_palette) {
        // A background colour and no text: what an erase leaves.
        std::uint8_t index = 0;
        (void)ghostty_cell_get(cell.raw, ghostty::cell::color_palette, &index);
        cell.kind = Cell::Kind::background;
        cell.pen = {PenKey::Kind::background_palette, nullptr, index};
        return cell;
    }
    if (cell.content == ghostty::cell::content_background_rgb) {
        GhosttyColorRgb rgb{};
        (void)ghostty_cell_get(cell.raw, ghostty::cell::color_rgb, &rgb);
        cell.kind = Cell::Kind::background;
        cell.pen = {PenKey::Kind::background_rgb, nullptr,
                    static_cast<std::uint32_t>(rgb.r) << 16 | static_cast<std::uint32_t>(rgb.g) << 8 | rgb.b};
        return cell;
    }
    if (!cell.has_text && !styled && !cell.linked && !cell.is_protected) return cell;
    cell.kind = Cell::Kind::text;
    return cell;
}

// Writes cells back as VT. Tracks the pen it left the receiving terminal
// with, so each change of style, hyperlink or protection is written once.
class CellWriter {
public:
    CellWriter(GhosttyTerminal terminal, Bytes& out) : terminal_(terminal), out_(out) {}

    // The rows from `begin` to `end` of the active screen (0 is the top of
    // the scrollback), which has `total` rows, from a cursor at the start of
    // row `begin` of a blank screen of the same size, in the default pen.
    // Each row is followed by what takes the cursor to the start of the next
    // one (CR LF, or printing on for a soft wrap), but the screen's last row
    // leaves the cursor on it; then the pen is reset. So ranges written one
    // after another rebuild the rows of all of them.
    bool write_rows(std::size_t begin, std::size_t end, std::size_t total) {
        const auto cols = terminal_data<std::uint16_t>(terminal_, ghostty::data::cols);
        auto plans = plan_rows(begin, end, cols);
        if (!plans) return false;
        std::optional<GhosttyGridRef> first =
            grid_ref(terminal_, ghostty::point::screen, 0, static_cast<std::uint32_t>(begin));
        for (std::size_t y = begin; y < end; ++y) {
            if (!first) return false;
            if ((*plans)[y - begin].formattable) {
                // A run of rows the formatter writes as they are, in one go.
                std::size_t last = y;
                while (last + 1 < end && (*plans)[last + 1 - begin].formattable) ++last;
                if (!write_formatted(*first, (*plans)[last - begin].first, cols)) return false;
                y = last;
                if (y + 1 == total) break;
                first = grid_ref(terminal_, ghostty::point::screen, 0, static_cast<std::uint32_t>(y + 1));
                set_default_pen(false, {});
                append_text(out_, "\r\n");
                continue;
            }
            const bool wrapped = row_flag(*first, ghostty::row::wrap);
            GhosttyGridRef last = *first;
            last.x = static_cast<std::uint16_t>(cols - 1);
            const Cell last_cell = read_cell(last);
            const std::uint16_t end = write_row(*first, cols);
            if (y + 1 == total) break;
            first = grid_ref(terminal_, ghostty::point::screen, 0, static_cast<std::uint32_t>(y + 1));
            if (!first) return false;
            const Cell next = read_cell(*first);
            const bool spacer_head = last_cell.spacer_head && next.kind == Cell::Kind::text && written_width(next) == 2;
            if (!wrapped) {
                // A scroll fills the new row with the pen's background.
                set_default_pen(protected_, link_);
                append_text(out_, "\r\n");
                continue;
            }
            // The last column: a wide character that did not fit is printed
            // there, to leave its spacer and wrap; empty cells at the end
            // of a wrapped row get a space there instead.
            if (end + 1 < cols) append_text(out_, csi(cols, 'G'));
            if (end < cols && !spacer_head) {
                set_default_pen(false, {});
                out_.push_back(' ');
            }
            // Wrap with the default pen, as a scroll fills the new row with
            // the pen's background: print the next row's first character
            // (a wide one that did not fit makes the spacer here) or a space,
            // then go back and write that row from its start. A space is
            // erased again (ECH keeps the row marked as a continuation); when
            // the next row is no continuation, the row the wrap made is
            // deleted (DL) and a blank unmarked one takes its place.
            const bool continued = row_flag(*first, ghostty::row::wrap_continuation);
            // The spacer keeps the pen it was made with.
            if (spacer_head) {
                set_pen(last_cell, false, {});
            } else {
                set_default_pen(false, {});
            }
            if (continued && next.kind == Cell::Kind::text) {
                write_text(next);
                append_text(out_, "\r");
                // A scroll filled the new row with the spacer's background:
                // blank it with the default pen before writing it.
                if (spacer_head) {
                    set_default_pen(false, {});
                    append_text(out_, "\x1b[K");
                }
            } else {
                append_text(out_, continued ? " \r\x1b[X" : " \r\x1b[M");
            }
            // The space that stood in for empty cells makes way for a blank
            // cell (ICH), which leaves the row marked as wrapping.
            if (end < cols && !spacer_head) {
                // An inserted cell takes the pen's background, as an erased one does.
                if (last_cell.kind == Cell::Kind::background) {
                    set_pen(last_cell, false, {});
                } else {
                    set_default_pen(false, {});
                }
                append_text(out_, "\x1b[A" + csi(cols, 'G') + "\x1b[@\x1b[B\r");
            }
        }
        reset();
        return true;
    }

    // Writes a cell of text at the cursor, with its own pen.
    void write_cell(const Cell& cell) {
        // Most cells go on in the pen of the one before.
        const bool same_pen = !cell.linked && link_.empty() && cell.is_protected == protected_ && cell.pen == key_;
        if (!same_pen) set_pen(cell, cell.is_protected, cell.linked ? hyperlink(cell.ref) : std::string());
        write_text(cell);
    }

    // Writes a cell's text alone, with whatever pen is set.
    void write_text(const Cell& cell) {
        if (cell.content == ghostty::cell::content_grapheme) {
            std::size_t len = 0;
            std::array<std::uint32_t, 32> points{};
            if (ghostty_grid_ref_graphemes(&cell.ref, points.data(), points.size(), &len) == ghostty::success) {
                for (std::size_t i = 0; i < len; ++i) append_utf8(out_, points[i]);
                return;
            }
        }
        if (cell.codepoint < 0x80) {
            out_.push_back(cell.codepoint == 0 ? ' ' : static_cast<std::uint8_t>(cell.codepoint));
        } else {
            append_utf8(out_, cell.codepoint);
        }
    }

    // Back to the default pen, no hyperlink and no protection.
    void reset() {
        if (!link_.empty()) append_text(out_, "\x1b]8;;\x1b\\");
        if (protected_) append_text(out_, "\x1b[0\"q");
        if (pen_ != default_pen) append_text(out_, default_pen);
        link_.clear();
        protected_ = false;
        pen_ = std::string(default_pen);
        key_ = {};
    }

private:
    // What a row needs written.
    struct RowPlan {
        GhosttyGridRef first{};  // its first cell
        bool wrapped = false;
        bool continued = false;
        // The formatter writes it exactly: text from its first cell to its
        // last (wide characters and their spacers, graphemes, styles) and
        // only empty cells after, no hyperlink, protection or erased
        // colour, and wrap marks that agree with its neighbours'. Where the
        // formatter would not (a gap it fills with spaces in the style
        // before, a cell it drops), this writer writes the row cell by cell.
        bool formattable = false;
    };

    // The rows from `begin` to `end`, each judged by its neighbours in that
    // range alone: the first row has none above it, the last none below.
    std::optional<std::vector<RowPlan>> plan_rows(std::size_t begin, std::size_t end, std::uint16_t cols) {
        std::vector<RowPlan> plans(end - begin);
        for (std::size_t y = begin; y < end; ++y) {
            auto first = grid_ref(terminal_, ghostty::point::screen, 0, static_cast<std::uint32_t>(y));
            if (!first) return std::nullopt;
            RowPlan& plan = plans[y - begin];
            plan.first = *first;
            plan.wrapped = row_flag(*first, ghostty::row::wrap);
            plan.continued = row_flag(*first, ghostty::row::wrap_continuation);
            plan.formattable = !row_flag(*first, ghostty::row::hyperlink) && formattable_cells(*first, cols, plan.wrapped);
        }
        // Marks must agree, and a wrapped row goes with the row it wraps onto.
        // The formatter wraps in the pen of the character that wraps, and a
        // scroll fills the new row with its background: such rows are
        // written here, wrapping in the default pen.
        for (std::size_t i = plans.size(); i-- > 0;) {
            RowPlan& plan = plans[i];
            const bool last = i + 1 == plans.size();
            if (plan.wrapped && (last || !plans[i + 1].formattable || !plans[i + 1].continued)) plan.formattable = false;
            if (plan.wrapped && plan.formattable) {
                GhosttyGridRef end = plan.first;
                end.x = static_cast<std::uint16_t>(cols - 1);
                if (has_background(end) || has_background(plans[i + 1].first)) plan.formattable = false;
            }
            if (plan.continued && (i == 0 || !plans[i - 1].wrapped)) plan.formattable = false;
            if (!plan.continued && i > 0 && plans[i - 1].wrapped) plan.formattable = false;
        }
        return plans;
    }

    static bool has_background(const GhosttyGridRef& ref) {
        GhosttyCell raw = 0;
        bool styled = false;
        if (ghostty_grid_ref_cell(&ref, &raw) != ghostty::success) return true;
        (void)ghostty_cell_get(raw, ghostty::cell::has_styling, &styled);
        if (!styled) return false;
        GhosttyStyle style{};
        style.size = sizeof style;
        return ghostty_grid_ref_style(&ref, &style) != ghostty::success || style.bg_color.tag != ghostty::style_color::none ||
               style.inverse;
    }

    // Whether the formatter writes the row's cells as they are (see RowPlan).
    static bool formattable_cells(GhosttyGridRef ref, std::uint16_t cols, bool wrapped) {
        std::uint16_t text_end = 0;  // after the last cell with text
        std::uint16_t first_empty = cols;
        for (std::uint16_t x = 0; x < cols; ++x) {
            ref.x = x;
            GhosttyCell raw = 0;
            if (ghostty_grid_ref_cell(&ref, &raw) != ghostty::success) return false;
            int content = 0;
            int wide = ghostty::wide::narrow;
            std::uint32_t codepoint = 0;
            bool is_protected = false;
            (void)ghostty_cell_get(raw, ghostty::cell::content_tag, &content);
            (void)ghostty_cell_get(raw, ghostty::cell::codepoint, &codepoint);
            (void)ghostty_cell_get(raw, ghostty::cell::wide, &wide);
            (void)ghostty_cell_get(raw, ghostty::cell::is_protected, &is_protected);
            if (is_protected || content == ghostty::cell::content_background_palette ||
                content == ghostty::cell::content_background_rgb) {
                return false;
            }
            // A wide character that did not fit leaves a spacer the formatter
            // skips, and wraps only if the character is wide indeed.
            if (wide == ghostty::wide::spacer_head) return false;
            const bool spacer = wide == ghostty::wide::spacer_tail;
            if (wide == ghostty::wide::wide && content == ghostty::cell::content_codepoint && codepoint < 0x1100) {
                return false;  // a narrow character in a wide cell
            }
            if (codepoint != 0 || content == ghostty::cell::content_grapheme || spacer) {
                text_end = static_cast<std::uint16_t>(x + 1);
            } else if (first_empty == cols) {
                first_empty = x;
            }
        }
        // A blank row would be left out; an empty cell before the last text
        // would come back as a space.
        if (text_end == 0 || first_empty < text_end) return false;
        return !wrapped || text_end == cols;
    }

    // Rows from `first` to the row of `last` (its first cell), by the formatter.
    bool write_formatted(const GhosttyGridRef& first, GhosttyGridRef last, std::uint16_t cols) {
        last.x = static_cast<std::uint16_t>(cols - 1);
        GhosttySelection selection{};
        selection.size = sizeof selection;
        selection.start = first;
        selection.end = last;
        GhosttyFormatterTerminalOptions options = formatter_options(ghostty::format::vt);
        options.unwrap = true;
        options.selection = &selection;
        // The formatter writes unstyled text in whatever pen is set.
        reset();
        // The rows chosen for it hold text: writing nothing would lose them.
        const std::size_t before = out_.size();
        if (!format_into(terminal_, options, out_) || out_.size() == before) return false;
        // Its styled runs end in the default pen; make sure.
        append_text(out_, default_pen);
        return true;
    }

    // Writes the row's cells and returns the column the cursor ends on.
    std::uint16_t write_row(GhosttyGridRef ref, std::uint16_t cols) {
        const RowHints hints{row_flag(ref, ghostty::row::styled), row_flag(ref, ghostty::row::hyperlink)};
        std::uint16_t at = 0;  // the receiving terminal's cursor column
        for (std::uint16_t x = 0; x < cols; ++x) {
            ref.x = x;
            const Cell cell = read_cell(ref, hints);
            if (cell.kind == Cell::Kind::empty || cell.kind == Cell::Kind::covered) continue;
            // Absolute, so that a width this writer and the receiving
            // terminal see differently cannot shift the rest of the row.
            if (x != at) append_text(out_, csi(x + 1u, 'G'));
            at = x;
            if (cell.kind == Cell::Kind::background) {
                // A run of one colour is one erase (ECH), which leaves the cursor where it is.
                std::uint16_t run = 1;
                for (GhosttyGridRef next = ref; x + run < cols; ++run) {
                    next.x = static_cast<std::uint16_t>(x + run);
                    const Cell more = read_cell(next);
                    if (more.kind != Cell::Kind::background || !(more.pen == cell.pen)) break;
                }
                set_pen(cell, false, {});
                append_text(out_, run == 1 ? "\x1b[X" : csi(run, 'X'));
                x = static_cast<std::uint16_t>(x + run - 1);
                continue;
            }
            write_cell(cell);
            at = static_cast<std::uint16_t>(x + written_width(cell));
        }
        return at;
    }

    // How far writing the cell moves the cursor: its width, but one column
    // for a cell without text (written as a space) and for a wide cell that
    // holds a lone character below U+1100, where no wide ones are.
    static int written_width(const Cell& cell) {
        if (!cell.has_text) return 1;
        if (cell.width == 2 && cell.content == ghostty::cell::content_codepoint && cell.codepoint < 0x1100) return 1;
        return cell.width;
    }

    std::string hyperlink(const GhosttyGridRef& ref) {
        std::size_t len = 0;
        if (ghostty_grid_ref_hyperlink_uri(&ref, nullptr, 0, &len) == ghostty::success || len == 0) return {};
        std::string uri(len, '\0');
        if (ghostty_grid_ref_hyperlink_uri(&ref, reinterpret_cast<std::uint8_t*>(uri.data()), uri.size(), &len) !=
            ghostty::success)
            return {};
        uri.resize(len);
        return uri;
    }

    void set_pen(const Cell& cell, bool is_protected, const std::string& link) {
        set_link_and_protection(is_protected, link);
        if (cell.pen == key_) return;
        std::string pen = pen_sgr(cell);
        if (pen != pen_) append_text(out_, pen);
        pen_ = std::move(pen);
        key_ = cell.pen;
    }

    void set_default_pen(bool is_protected, const std::string& link) {
        set_link_and_protection(is_protected, link);
        if (pen_ != default_pen) append_text(out_, default_pen);
        pen_ = std::string(default_pen);
        key_ = {};
    }

    void set_link_and_protection(bool is_protected, const std::string& link) {
        if (link != link_) append_text(out_, "\x1b]8;;" + link + "\x1b\\");
        if (is_protected != protected_) append_text(out_, is_protected ? "\x1b[1\"q" : "\x1b[0\"q");
        link_ = link;
        protected_ = is_protected;
    }

    GhosttyTerminal terminal_;
    Bytes& out_;
    PenKey key_;  // of pen_
    std::string pen_ = std::string(default_pen);
    bool protected_ = false;
    std::string link_;
};

// A redraw being made: fresh bytes gather in one buffer, which a shared
// piece (or pieces made elsewhere) closes.
class RedrawBuilder {
public:
    Bytes& fresh() { return fresh_; }
    void add(SharedBytes piece) {
        close();
        redraw_.pieces.push_back(std::move(piece));
    }
    void add(RedrawBuilder&& more) {
        more.close();
        for (auto& piece : more.redraw_.pieces) add(std::move(piece));
    }
    Redraw finish() && {
        close();
        return std::move(redraw_);
    }

private:
    void close() {
        if (!fresh_.empty()) redraw_.pieces.push_back(std::make_shared<const Bytes>(std::exchange(fresh_, {})));
    }

    Bytes fresh_;
    Redraw redraw_;
};

// Room for about a byte a cell more: growing by doubling would copy it all again.
void reserve_rows(Bytes& out, std::size_t rows, std::uint16_t cols) {
    out.reserve(out.size() + rows * (cols + 8u));
}

// What a scan of rows found: where the redraw's pieces start among them and
// the pages they lie in.
struct RowScan {
    std::vector<std::size_t> starts;
    std::vector<ScrollbackCache::Page> pages;
};

// The rows of a page are taken this many at a time in cutting them into pieces.
constexpr std::size_t piece_group_rows = 32;

// The redraw writes the primary screen in pieces, each from the start of a
// row in the default pen (CellWriter::write_rows), so that a piece of the
// scrollback, once written, is what any later redraw writes for those rows.
// A piece starts at `begin`, and at the first row in each group of
// piece_group_rows rows of a page (counted from the page's first row) that
// starts a line: no continuation, and either the first row of its page or
// below a row that does not wrap. No row of another page has a say, so the
// cuts stay where they are as rows scroll into the scrollback and as the
// engine drops whole pages from its top.
std::optional<RowScan> scan_rows(GhosttyTerminal terminal, std::size_t begin, std::size_t end) {
    RowScan scan;
    bool above_wraps = false;
    if (begin > 0) {
        auto above = grid_ref(terminal, ghostty::point::screen, 0, static_cast<std::uint32_t>(begin - 1));
        if (!above) return std::nullopt;
        above_wraps = row_flag(*above, ghostty::row::wrap);
    }
    void* node = nullptr;
    std::size_t group = 0;
    bool group_cut = false;  // a row of the group so far starts a line
    for (std::size_t row = begin; row < end; ++row) {
        auto ref = grid_ref(terminal, ghostty::point::screen, 0, static_cast<std::uint32_t>(row));
        if (!ref) return std::nullopt;
        const std::size_t this_group = ref->y / piece_group_rows;
        if (row == begin || ref->node != node) {
            scan.pages.push_back({row, ref->y, 0});
            node = ref->node;
        }
        if (row == begin || scan.pages.back().rows == 0 || this_group != group) {
            group = this_group;
            group_cut = false;
        }
        ++scan.pages.back().rows;
        const bool starts_line = !row_flag(*ref, ghostty::row::wrap_continuation) &&
                                 (row == 0 || ref->y == 0 || !above_wraps);
        if (row == begin || (starts_line && !group_cut)) scan.starts.push_back(row);
        group_cut = group_cut || starts_line;
        above_wraps = row_flag(*ref, ghostty::row::wrap);
    }
    return scan;
}

// Writes the rows from each start to the next (the last to `end`) as pieces.
bool write_pieces(GhosttyTerminal terminal, const std::vector<std::size_t>& starts, std::size_t end,
                  std::size_t total, Bytes& out) {
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t to = i + 1 < starts.size() ? starts[i + 1] : end;
        if (!CellWriter(terminal, out).write_rows(starts[i], to, total)) return false;
    }
    return true;
}

bool scrollbar(GhosttyTerminal terminal, GhosttyTerminalScrollbar& bar) {
    return ghostty_terminal_get(terminal, ghostty::data::scrollbar, &bar) == ghostty::success;
}

void scroll_viewport(GhosttyTerminal terminal, int tag, std::intptr_t delta = 0) {
    GhosttyTerminalScrollViewport behavior{};
    behavior.tag = tag;
    behavior.value.delta = delta;
    ghostty_terminal_scroll_viewport(terminal, behavior);
}

// Empties the cache and puts the viewport of the active screen back at the
// bottom, where it is in a terminal no redraw has cached.
void drop_cache(GhosttyTerminal terminal, ScrollbackCache& cache) {
    cache = ScrollbackCache{};
    scroll_viewport(terminal, ghostty::scroll::bottom);
}

// At the two widths 132/80-column mode switches to, a program can switch
// there and back between two redraws, and the engine reflows the scrollback
// twice at the same width. A reflow keeps the viewport on its row but makes
// every row anew, and a row it makes has no dirty mark, which writing a row
// sets and nothing else here clears: at those widths a cache is kept only
// while the row the viewport is pinned on has one.
bool width_returns_by_column_mode(std::uint16_t cols) { return cols == 80 || cols == 132; }

// Whether the cache still holds the rows the engine holds; called with the
// primary screen active. Rows of the scrollback change only when the width
// changes (a resize, which drops the cache itself, or 132/80-column mode),
// when the scrollback is erased (ESC [ 3 J, a reset), and when the engine
// drops its oldest pages to keep to its budget. The viewport, which no
// client sees and which is pinned on the cache's last row, tells them
// apart: the engine keeps it on that row, counting it up by the rows it
// drops above it; erasing the scrollback sends it to the bottom, and
// dropping the page it is on sends it to the top. A page a node of which
// the engine made anew keeps its rows, and its place in its page, which is
// checked for every page the cache holds rows of. The pieces of the rows
// dropped are dropped too.
bool keep_cache(GhosttyTerminal terminal, ScrollbackCache& cache) {
    if (cache.end < 2 || cache.pieces.empty()) return false;
    if (terminal_data<std::uint16_t>(terminal, ghostty::data::cols) != cache.cols) return false;
    const auto scrollback = terminal_data<std::size_t>(terminal, ghostty::data::scrollback_rows);
    GhosttyTerminalScrollbar bar{};
    const std::size_t pinned = cache.end - 1;
    if (!scrollbar(terminal, bar) || bar.offset == 0 || bar.offset > pinned || bar.offset >= scrollback) return false;
    const std::size_t dropped = pinned - bar.offset;
    // Only whole pages go, from the top.
    const auto kept = std::find_if(cache.pages.begin(), cache.pages.end(),
                                   [&](const ScrollbackCache::Page& page) { return page.first >= dropped; });
    if (kept == cache.pages.end() || kept->first != dropped || (dropped > 0 && kept->y != 0)) return false;
    const auto viewport = grid_ref(terminal, ghostty::point::viewport, 0, 0);
    const auto row = grid_ref(terminal, ghostty::point::screen, 0, static_cast<std::uint32_t>(bar.offset));
    if (!viewport || !row || viewport->node != row->node || viewport->y != row->y) return false;
    if (width_returns_by_column_mode(cache.cols) && !row_flag(*row, ghostty::row::dirty)) return false;
    for (auto page = kept; page != cache.pages.end(); ++page) {
        const std::size_t first = page->first - dropped;
        const auto top = grid_ref(terminal, ghostty::point::screen, 0, static_cast<std::uint32_t>(first));
        const auto bottom =
            grid_ref(terminal, ghostty::point::screen, 0, static_cast<std::uint32_t>(first + page->rows - 1));
        if (!top || !bottom || top->node != bottom->node || top->y != page->y ||
            bottom->y != page->y + page->rows - 1) {
            return false;
        }
    }
    if (dropped == 0) return true;
    cache.pages.erase(cache.pages.begin(), kept);
    for (auto& page : cache.pages) page.first -= dropped;
    const auto first_kept = std::find_if(cache.pieces.begin(), cache.pieces.end(),
                                         [&](const ScrollbackCache::Piece& piece) { return piece.start >= dropped; });
    for (auto piece = cache.pieces.begin(); piece != first_kept; ++piece) cache.bytes -= piece->bytes->size();
    cache.pieces.erase(cache.pieces.begin(), first_kept);
    for (auto& piece : cache.pieces) piece.start -= dropped;
    cache.end -= dropped;
    if (cache.pieces.empty()) return false;
    cache.begin = cache.pieces.front().start;
    return true;
}

// Checks the cache (keep_cache) and adds pieces of the scrollback rows it
// does not hold yet, about `max_rows` rows of them at most, then pins the
// viewport on its last row. Called with the primary screen active. The rows
// after the last piece start that the scrollback holds stay out: where the
// piece that starts there ends is not known yet. `more` tells whether rows
// are left to add. False when the cache holds nothing.
bool update_cache(GhosttyTerminal terminal, ScrollbackCache& cache, std::size_t max_rows, bool& more) {
    more = false;
    if (cache.end > 0 && !keep_cache(terminal, cache)) drop_cache(terminal, cache);
    const auto scrollback = terminal_data<std::size_t>(terminal, ghostty::data::scrollback_rows);
    const auto total = terminal_data<std::size_t>(terminal, ghostty::data::total_rows);
    const auto cols = terminal_data<std::uint16_t>(terminal, ghostty::data::cols);
    if (cache.end + 1 >= scrollback) return cache.end > 0;
    // The rows a step reaches, or all of them when it finds no piece there.
    std::size_t reach = max_rows >= scrollback - cache.end ? scrollback : cache.end + max_rows + 1;
    auto scan = scan_rows(terminal, cache.end, reach);
    if (scan && scan->starts.size() < 2 && reach < scrollback) scan = scan_rows(terminal, cache.end, reach = scrollback);
    if (!scan) {
        drop_cache(terminal, cache);
        return false;
    }
    std::size_t next = 0;  // of the starts, the first after the pieces added
    for (std::size_t added = 0; next + 1 < scan->starts.size() && added < max_rows; ++next) {
        const std::size_t from = scan->starts[next];
        const std::size_t to = scan->starts[next + 1];
        Bytes bytes;
        reserve_rows(bytes, to - from, cols);
        if (!CellWriter(terminal, bytes).write_rows(from, to, total)) {
            drop_cache(terminal, cache);
            return false;
        }
        cache.bytes += bytes.size();
        cache.pieces.push_back({from, std::make_shared<const Bytes>(std::move(bytes))});
        added += to - from;
    }
    more = reach < scrollback || next + 1 < scan->starts.size();
    const std::size_t end = scan->starts[next];
    if (end == cache.end) return cache.end > 0;
    // The pages of the rows up to the new end, both included; the cache's
    // last page holds its old end, where the scan began.
    auto page = scan->pages.begin();
    if (cache.pages.empty()) {
        cache.pages.push_back(*page);
    } else {
        cache.pages.back().rows += page->rows - 1;
    }
    for (++page; page != scan->pages.end() && page->first <= end; ++page) cache.pages.push_back(*page);
    cache.pages.back().rows = end - cache.pages.back().first + 1;
    cache.cols = cols;
    cache.begin = cache.pieces.front().start;
    cache.end = end;
    scroll_viewport(terminal, ghostty::scroll::top);
    scroll_viewport(terminal, ghostty::scroll::delta, static_cast<std::intptr_t>(end - 1));
    GhosttyTerminalScrollbar bar{};
    const auto pinned = grid_ref(terminal, ghostty::point::screen, 0, static_cast<std::uint32_t>(end - 1));
    if (end < 2 || !scrollbar(terminal, bar) || bar.offset != end - 1 || !pinned ||
        (width_returns_by_column_mode(cols) && !row_flag(*pinned, ghostty::row::dirty))) {
        drop_cache(terminal, cache);
        more = false;
        return false;
    }
    return true;
}

// The active screen's cells, from the top left of a blank screen: the
// primary screen's with its scrollback, where the cache's pieces stand for
// the rows it holds when there is a cache; the alternate screen's without
// the rows a scroll region may have pushed above it, which no client shows
// and a client's alternate screen would not keep.
bool screen_cells(GhosttyTerminal terminal, ScrollbackCache* cache, RedrawBuilder& out) {
    const auto total = terminal_data<std::size_t>(terminal, ghostty::data::total_rows);
    const auto cols = terminal_data<std::uint16_t>(terminal, ghostty::data::cols);
    if (terminal_data<int>(terminal, ghostty::data::active_screen) != 0) {
        const std::size_t top = total - terminal_data<std::uint16_t>(terminal, ghostty::data::rows);
        reserve_rows(out.fresh(), total - top, cols);
        return CellWriter(terminal, out.fresh()).write_rows(top, total, total);
    }
    std::size_t from = 0;
    bool more = false;
    if (cache != nullptr && update_cache(terminal, *cache, SIZE_MAX, more)) {
        // Rows above the first piece kept: what is left of a piece whose top the engine dropped.
        if (cache->begin > 0 && !CellWriter(terminal, out.fresh()).write_rows(0, cache->begin, total)) return false;
        for (const auto& piece : cache->pieces) out.add(piece.bytes);
        from = cache->end;
    }
    auto scan = scan_rows(terminal, from, total);
    if (!scan) return false;
    reserve_rows(out.fresh(), total - from, cols);
    return write_pieces(terminal, scan->starts, total, total, out.fresh());
}

// Where the active screen's cursor is, and whether a character waits to wrap.
struct CursorPlace {
    std::uint16_t col = 0;
    std::uint16_t row = 0;
    bool pending_wrap = false;
};

CursorPlace cursor_place(GhosttyTerminal terminal) {
    return {terminal_data<std::uint16_t>(terminal, ghostty::data::cursor_x),
            terminal_data<std::uint16_t>(terminal, ghostty::data::cursor_y),
            terminal_data<bool>(terminal, ghostty::data::cursor_pending_wrap)};
}

// Moves the cursor to `place` on a screen that shows the same cells. A
// pending wrap is made the only way there is: by printing the cell under the
// cursor again, with its own pen, which the writer then resets. `top` and
// `left` are where origin mode counts from, when it is on.
void place_cursor(GhosttyTerminal terminal, const CursorPlace& place, bool origin, unsigned top, unsigned left,
                  Bytes& out) {
    auto move = [&](unsigned row, unsigned col) {
        if (origin) {
            row = row >= top ? row - top + 1 : 1;
            col = col >= left ? col - left + 1 : 1;
        }
        append_text(out, "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H");
    };
    if (place.pending_wrap) {
        auto ref = grid_ref(terminal, ghostty::point::active, place.col, place.row);
        if (ref) {
            Cell cell = read_cell(*ref);
            std::uint16_t col = place.col;
            if (cell.kind == Cell::Kind::covered && col > 0) {
                ref->x = --col;
                cell = read_cell(*ref);
            }
            if (cell.kind == Cell::Kind::text) {
                move(place.row + 1u, col + 1u);
                CellWriter writer(terminal, out);
                writer.write_cell(cell);
                writer.reset();
                return;
            }
        }
    }
    move(place.row + 1u, place.col + 1u);
}

}  // namespace

// The engine's parser follows the DEC model: ESC, CSI, OSC, DCS and the
// SOS/PM/APC strings, with CAN and SUB cancelling and ESC starting over from
// any state. Outside sequences it decodes UTF-8.
namespace parse {
enum : std::uint8_t {
    ground = 0,
    escape,
    escape_intermediate,
    csi,
    osc,
    string,  // DCS, SOS, PM or APC: ends with ST
};
}  // namespace parse

bool SequenceState::advance(std::uint8_t byte) {
    if (byte == 0x18 || byte == 0x1a) {
        state_ = parse::ground;
        utf8_left_ = 0;
        return true;
    }
    if (byte == 0x1b) {
        state_ = parse::escape;
        utf8_left_ = 0;
        return false;
    }
    switch (state_) {
        case parse::ground:
            if (utf8_left_ > 0 && (byte & 0xC0) == 0x80) {
                --utf8_left_;
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                utf8_left_ = 1;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                utf8_left_ = 2;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                utf8_left_ = 3;
            } else {
                utf8_left_ = 0;
            }
            break;
        case parse::escape:
            if (byte == '[') {
                state_ = parse::csi;
            } else if (byte == ']') {
                state_ = parse::osc;
            } else if (byte == 'P' || byte == 'X' || byte == '^' || byte == '_') {
                state_ = parse::string;
            } else if (byte >= 0x20 && byte <= 0x2F) {
                state_ = parse::escape_intermediate;
            } else if (byte >= 0x30 && byte <= 0x7E) {
                state_ = parse::ground;
            }
            break;
        case parse::escape_intermediate:
            if (byte >= 0x30 && byte <= 0x7E) state_ = parse::ground;
            break;
        case parse::csi:
            if (byte >= 0x40 && byte <= 0x7E) state_ = parse::ground;
            break;
        case parse::osc:
            if (byte == 0x07) state_ = parse::ground;
            break;
        default:
            break;
    }
    return at_rest();
}

bool is_dark(colors::Rgb background) {
    // Each product and each partial sum goes through a volatile float, so it is
    // rounded to single precision and cannot be fused into a multiply-add or
    // reordered, whatever the compiler flags.
    volatile float red = static_cast<float>(background.r) * 0.299f;
    volatile float green = static_cast<float>(background.g) * 0.587f;
    volatile float blue = static_cast<float>(background.b) * 0.114f;
    volatile float red_green = red + green;
    volatile float luma = red_green + blue;
    return luma <= 127.5f;
}

Result<Vt> Vt::create(GridSize size, const colors::TerminalColors& colors) {
    GhosttyTerminal raw = nullptr;
    GhosttyTerminalOptions options{};
    options.cols = size.cols;
    options.rows = size.rows;
    options.max_scrollback = scrollback_budget(size);
    // The engine refuses zero columns or rows here, leaving the handle null.
    if (ghostty_terminal_new(nullptr, &raw, options) != ghostty::success || raw == nullptr) {
        return Error(ErrorKind::Other, "libghostty can't allocate");
    }
    OwnedTerminal terminal(raw);

    auto effects = std::make_unique<Effects>();
    effects->dark = is_dark(colors.background);

    struct Setting {
        int option;
        const void* value;
    };
    const std::uint64_t no_image_storage = 0;
    const Setting settings[] = {
        {ghostty::option::userdata, effects.get()},
        {ghostty::option::write_pty, reinterpret_cast<const void*>(&on_write_pty)},
        {ghostty::option::size, reinterpret_cast<const void*>(&on_size)},
        {ghostty::option::color_scheme, reinterpret_cast<const void*>(&on_color_scheme)},
        {ghostty::option::device_attributes, reinterpret_cast<const void*>(&on_device_attributes)},
        {ghostty::option::xtversion, reinterpret_cast<const void*>(&on_xtversion)},
        {ghostty::option::kitty_image_storage_limit, &no_image_storage},
    };
    for (const Setting& setting : settings) {
        if (ghostty_terminal_set(terminal.get(), setting.option, setting.value) != ghostty::success) {
            return Error(ErrorKind::Other, "can't set terminal option " + std::to_string(setting.option));
        }
    }
    // Grapheme clustering on. This engine sets only the current value, so a
    // reset from the shell (RIS) turns it off again.
    if (ghostty_terminal_mode_set(terminal.get(), ghostty::mode::grapheme_cluster, true) != ghostty::success) {
        return Error(ErrorKind::Other, "can't set terminal mode " + std::to_string(ghostty::mode::grapheme_cluster));
    }

    // Creation takes no cell size: the resize hands it over.
    effects->report_size = {size.rows, size.cols, size.cell_width, size.cell_height};
    (void)ghostty_terminal_resize(terminal.get(), size.cols, size.rows, size.cell_width, size.cell_height);

    Vt vt(terminal.release(), size, std::move(effects), colors);
    vt.apply_colors();
    return vt;
}

Vt::Vt(void* terminal, GridSize size, std::unique_ptr<Effects> effects, const colors::TerminalColors& colors)
    : terminal_(terminal), size_(size), effects_(std::move(effects)), colors_(colors) {}

Vt::Vt(Vt&& other) noexcept
    : terminal_(std::exchange(other.terminal_, nullptr)),
      size_(other.size_),
      effects_(std::move(other.effects_)),
      colors_(other.colors_),
      unfinished_(std::move(other.unfinished_)),
      sequence_(other.sequence_),
      engine_mid_sequence_(other.engine_mid_sequence_),
      scrollback_cache_(std::move(other.scrollback_cache_)) {}

Vt& Vt::operator=(Vt&& other) noexcept {
    if (this != &other) {
        ghostty_terminal_free(engine_terminal(terminal_));
        terminal_ = std::exchange(other.terminal_, nullptr);
        size_ = other.size_;
        effects_ = std::move(other.effects_);
        colors_ = other.colors_;
        unfinished_ = std::move(other.unfinished_);
        sequence_ = other.sequence_;
        engine_mid_sequence_ = other.engine_mid_sequence_;
        scrollback_cache_ = std::move(other.scrollback_cache_);
    }
    return *this;
}

// The terminal goes before the effects its callbacks point at.
Vt::~Vt() { ghostty_terminal_free(engine_terminal(terminal_)); }

// Output that ends inside a sequence waits for the rest, up to this much; a
// longer one (an image, a clipboard copy) goes on to the engine unfinished.
constexpr std::size_t unfinished_limit = 64 * 1024;

void Vt::write(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    GhosttyTerminal terminal = engine_terminal(terminal_);
    // Where the output last came to rest: everything before it is whole.
    std::size_t whole = 0;
    bool came_to_rest = false;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (sequence_.advance(data[i])) {
            whole = i + 1;
            came_to_rest = true;
        }
    }
    if (came_to_rest) engine_mid_sequence_ = false;
    if (!unfinished_.empty() && came_to_rest) {
        unfinished_.insert(unfinished_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(whole));
        ghostty_terminal_vt_write(terminal, unfinished_.data(), unfinished_.size());
        unfinished_.clear();
    } else if (whole > 0) {
        ghostty_terminal_vt_write(terminal, data.data(), whole);
    }
    if (engine_mid_sequence_ || unfinished_.size() + (data.size() - whole) > unfinished_limit) {
        if (!unfinished_.empty()) ghostty_terminal_vt_write(terminal, unfinished_.data(), unfinished_.size());
        ghostty_terminal_vt_write(terminal, data.data() + whole, data.size() - whole);
        unfinished_.clear();
        engine_mid_sequence_ = whole < data.size() || !sequence_.at_rest();
        return;
    }
    unfinished_.insert(unfinished_.end(), data.begin() + static_cast<std::ptrdiff_t>(whole), data.end());
}

Result<void> Vt::resize(GridSize size) {
    GhosttyTerminal terminal = engine_terminal(terminal_);
    // A resize may move rows between the scrollback and the screen or reflow
    // them all: the cache goes, and the viewport it pinned goes back to the
    // bottom first, so the engine resizes as it would had no redraw cached.
    if (scrollback_cache_) {
        scrollback_cache_.reset();
        if (terminal_data<int>(terminal, ghostty::data::active_screen) == 0) {
            scroll_viewport(terminal, ghostty::scroll::bottom);
        }
    }
    // Set first: the engine may answer an in-band size report during the call.
    const GhosttySizeReportSize before = effects_->report_size;
    effects_->report_size = {size.rows, size.cols, size.cell_width, size.cell_height};
    if (ghostty_terminal_resize(terminal, size.cols, size.rows, size.cell_width, size.cell_height) !=
        ghostty::success) {
        effects_->report_size = before;
        return Error(ErrorKind::Other, "libghostty can't resize the terminal to " + std::to_string(size.cols) + "x" +
                                           std::to_string(size.rows));
    }
    size_ = size;
    return {};
}

void Vt::apply_colors() {
    GhosttyTerminal terminal = engine_terminal(terminal_);
    auto foreground = rgb_bytes(colors_.foreground);
    auto background = rgb_bytes(colors_.background);
    auto cursor = rgb_bytes(colors_.cursor);
    (void)ghostty_terminal_set(terminal, ghostty::option::color_foreground, foreground.data());
    (void)ghostty_terminal_set(terminal, ghostty::option::color_background, background.data());
    (void)ghostty_terminal_set(terminal, ghostty::option::color_cursor, cursor.data());

    // Only the 16 ANSI entries are ours; 16 to 255 keep the engine's values.
    std::array<GhosttyColorRgb, 256> palette{};
    (void)ghostty_terminal_get(terminal, ghostty::data::color_palette_default, palette.data());
    for (std::size_t i = 0; i < colors_.ansi.size(); ++i) {
        palette[i] = {colors_.ansi[i].r, colors_.ansi[i].g, colors_.ansi[i].b};
    }
    (void)ghostty_terminal_set(terminal, ghostty::option::color_palette, palette.data());
}

void Vt::set_colors(const colors::TerminalColors& colors) {
    if (colors == colors_) return;
    colors_ = colors;
    apply_colors();

    bool dark = is_dark(colors.background);
    if (dark == effects_->dark) return;
    // The flag follows the background whether or not the shell listens.
    effects_->dark = dark;
    if (!mode_on(engine_terminal(terminal_), ghostty::mode::color_scheme_updates)) return;
    append_text(effects_->replies, dark ? "\x1b[?997;1n" : "\x1b[?997;2n");
}

namespace {

// Undoes the character sets a cursor state set: each designated set back to
// ASCII (this engine starts with UTF-8, which nothing designates, and the two
// print alike), and G0 back in GL.
std::string charset_reset(const Bytes& charsets) {
    if (charsets.empty()) return {};
    std::string out;
    for (char slot : {'(', ')', '*', '+'}) {
        const char designation[] = {'\x1b', slot};
        if (std::search(charsets.begin(), charsets.end(), designation, designation + 2) != charsets.end()) {
            out += std::string(designation, 2) + "B";
        }
    }
    return out + "\x0f";
}

constexpr std::string_view no_link_no_protection = "\x1b]8;;\x1b\\\x1b[0\"q";
constexpr std::string_view save_cursor = "\x1b" "7";
constexpr std::string_view restore_cursor = "\x1b" "8";

// A screen's cursor as a client must rebuild it.
struct CursorSnapshot {
    CursorPlace place;
    bool origin = false;
    Bytes pen;  // pen, hyperlink, protection, kitty keyboard flags
    Bytes charsets;  // designations and shifts that differ from the defaults
};

std::optional<CursorSnapshot> read_cursor(GhosttyTerminal terminal) {
    auto pen = pen_state(terminal);
    auto charsets = charset_state(terminal);
    if (!pen || !charsets) return std::nullopt;
    return CursorSnapshot{cursor_place(terminal), mode_on(terminal, ghostty::mode::origin), std::move(*pen),
                          std::move(*charsets)};
}

// Bytes that give the active screen this cursor over a cursor state whose
// character sets were `replaced_charsets`. Origin mode comes first, as
// setting it homes the cursor; `top` and `left` are the margins in force,
// for the position that counts from them. A pending wrap reprints a cell,
// which needs the default character sets.
Bytes cursor_bytes(GhosttyTerminal terminal, const CursorSnapshot& cursor, const Bytes& replaced_charsets,
                   unsigned top, unsigned left) {
    Bytes out;
    append_text(out, no_link_no_protection);
    append_text(out, default_pen);
    append_text(out, charset_reset(replaced_charsets));
    append_text(out, decset(ghostty::mode::origin, cursor.origin));
    place_cursor(terminal, cursor.place, cursor.origin, top, left, out);
    append_bytes(out, cursor.pen);
    append_bytes(out, cursor.charsets);
    return out;
}

// Sets the modes a replayed cursor needs while it is placed, runs `write`,
// and puts the modes back with no other effect.
template <typename Write>
void with_modes_for_placing(GhosttyTerminal terminal, Write&& write) {
    const bool insert = mode_on(terminal, ghostty::mode::insert);
    const bool wraparound = mode_on(terminal, ghostty::mode::wraparound);
    (void)ghostty_terminal_mode_set(terminal, ghostty::mode::insert, false);
    (void)ghostty_terminal_mode_set(terminal, ghostty::mode::wraparound, true);
    write();
    (void)ghostty_terminal_mode_set(terminal, ghostty::mode::insert, insert);
    (void)ghostty_terminal_mode_set(terminal, ghostty::mode::wraparound, wraparound);
}

void engine_write(GhosttyTerminal terminal, std::string_view bytes) {
    ghostty_terminal_vt_write(terminal, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
void engine_write(GhosttyTerminal terminal, const Bytes& bytes) {
    ghostty_terminal_vt_write(terminal, bytes.data(), bytes.size());
}

// The cursor a restore (DECRC) would give the active screen. The engine has
// no way to read it but restoring it, so it is restored and read, and then
// the cursor of before is written back, as a client would rebuild it; the
// parser must be at rest. Setting origin mode through the engine's mode
// switch leaves everything else as it was.
Bytes saved_cursor_bytes(GhosttyTerminal terminal, const CursorSnapshot& saved);
std::string cursor_reset(const Bytes& charsets);

std::optional<Bytes> read_saved_cursor(GhosttyTerminal terminal, const CursorSnapshot& current, unsigned top,
                                       unsigned left) {
    engine_write(terminal, restore_cursor);
    auto saved = read_cursor(terminal);
    with_modes_for_placing(terminal, [&] {
        engine_write(terminal, cursor_bytes(terminal, current, saved ? saved->charsets : Bytes{}, top, left));
    });
    (void)ghostty_terminal_mode_set(terminal, ghostty::mode::origin, current.origin);
    if (!saved) return std::nullopt;
    Bytes out = saved_cursor_bytes(terminal, *saved);
    append_text(out, cursor_reset(saved->charsets));
    return out;
}

// The primary screen behind the alternate one: its cells with scrollback,
// and its saved cursor, which leaving the alternate screen may restore. The
// engine formats only the active screen, so this switches to the primary
// screen without touching either screen (mode 47) and back. Switching
// carries the cursor across both ways, so the alternate screen's cursor
// comes back; the primary screen's own cursor is the one switching
// overwrites and cannot be seen. The mode 47 flag is put back after.
struct PrimaryScreen {
    RedrawBuilder cells;
    Bytes saved_cursor;  // saved_cursor_bytes
    Bytes saved_charsets;
};

std::optional<PrimaryScreen> read_primary_screen(GhosttyTerminal terminal, const CursorSnapshot& alternate_cursor,
                                                 unsigned top, unsigned left, ScrollbackCache* cache) {
    const bool legacy = mode_on(terminal, ghostty::mode::alternate_screen_legacy);
    engine_write(terminal, "\x1b[?47l");
    RedrawBuilder cells;
    const bool cells_read = screen_cells(terminal, cache, cells);
    engine_write(terminal, restore_cursor);
    auto saved = read_cursor(terminal);
    std::optional<Bytes> saved_bytes;
    if (saved) saved_bytes = saved_cursor_bytes(terminal, *saved);  // while its cells are there to reprint
    engine_write(terminal, "\x1b[?47h");
    (void)ghostty_terminal_mode_set(terminal, ghostty::mode::alternate_screen_legacy, legacy);
    with_modes_for_placing(terminal, [&] {
        engine_write(terminal,
                     cursor_bytes(terminal, alternate_cursor, saved ? saved->charsets : Bytes{}, top, left));
    });
    (void)ghostty_terminal_mode_set(terminal, ghostty::mode::origin, alternate_cursor.origin);
    if (!cells_read || !saved_bytes) return std::nullopt;
    return PrimaryScreen{std::move(cells), std::move(*saved_bytes), std::move(saved->charsets)};
}

// A saved cursor as a client must rebuild it, on the screen it belongs to:
// set and saved (DECSC) on a screen with no margins yet.
Bytes saved_cursor_bytes(GhosttyTerminal terminal, const CursorSnapshot& saved) {
    Bytes out = cursor_bytes(terminal, saved, {}, 1, 1);
    append_text(out, save_cursor);
    return out;
}

// After a saved cursor: the pen, character sets and origin mode back to
// their defaults, so that the cells that come next are written as on a
// fresh screen. Turning origin mode off homes the cursor.
std::string cursor_reset(const Bytes& charsets) {
    return std::string(no_link_no_protection) + std::string(default_pen) + charset_reset(charsets) +
           decset(ghostty::mode::origin, false);
}

// The switch to the alternate screen, by the modes this terminal used for it.
std::string alternate_screen_switch(GhosttyTerminal terminal) {
    std::string out;
    for (std::uint16_t mode : {ghostty::mode::alternate_screen_legacy, ghostty::mode::alternate_screen,
                               ghostty::mode::alternate_screen_save}) {
        if (mode_on(terminal, mode)) out += decset(mode, true);
    }
    if (out.empty()) out = decset(ghostty::mode::alternate_screen_legacy, true);
    return out;
}

}  // namespace

Bytes Vt::redraw() { return redraw_pieces(nullptr).joined(); }

Redraw Vt::cached_redraw() {
    if (!scrollback_cache_) scrollback_cache_ = std::make_unique<ScrollbackCache>();
    return redraw_pieces(scrollback_cache_.get());
}

bool Vt::extend_scrollback_cache(std::size_t rows) {
    GhosttyTerminal terminal = engine_terminal(terminal_);
    if (terminal_data<int>(terminal, ghostty::data::active_screen) != 0) return false;
    if (!scrollback_cache_) scrollback_cache_ = std::make_unique<ScrollbackCache>();
    bool more = false;
    (void)update_cache(terminal, *scrollback_cache_, std::max<std::size_t>(rows, 1), more);
    return more;
}

std::size_t Vt::scrollback_cache_bytes() const { return scrollback_cache_ ? scrollback_cache_->bytes : 0; }

Redraw Vt::redraw_pieces(ScrollbackCache* cache) {
    GhosttyTerminal terminal = engine_terminal(terminal_);
    auto cursor = read_cursor(terminal);
    auto state = terminal_state(terminal);
    RedrawBuilder cells;
    if (!cursor || !state || !screen_cells(terminal, cache, cells)) return {};
    const unsigned top = last_margin_start(*state, 'r');
    const unsigned left = mode_on(terminal, ghostty::mode::left_right_margins) ? last_margin_start(*state, 's') : 1;

    // Reaching the primary screen and the saved cursor means writing to the
    // engine, which is safe only while its parser is at rest.
    const bool alternate = terminal_data<int>(terminal, ghostty::data::active_screen) != 0;
    std::optional<PrimaryScreen> primary;
    std::optional<Bytes> saved;
    if (!engine_mid_sequence_) {
        if (alternate) {
            primary = read_primary_screen(terminal, *cursor, top, left, cache);
        } else {
            saved = read_saved_cursor(terminal, *cursor, top, left);
        }
    }

    RedrawBuilder out;
    append_text(out.fresh(), column_mode(terminal, size_));
    append_text(out.fresh(), modes_at(terminal, ModeTime::before_cells));
    append_text(out.fresh(), colors_and_title(terminal));
    if (primary) {
        out.add(std::move(primary->cells));
        append_bytes(out.fresh(), primary->saved_cursor);
    }
    if (alternate) {
        // Entering the alternate screen takes the cursor along: set the
        // cells' pen after it.
        append_text(out.fresh(), alternate_screen_switch(terminal));
        if (primary) append_text(out.fresh(), cursor_reset(primary->saved_charsets));
        append_text(out.fresh(), "\x1b[H");
    }
    out.add(std::move(cells));
    if (saved) append_bytes(out.fresh(), *saved);
    append_bytes(out.fresh(), *state);
    append_bytes(out.fresh(), cursor_bytes(terminal, *cursor, {}, top, left));
    append_text(out.fresh(), modes_at(terminal, ModeTime::last));
    // The shell's unfinished sequence goes last: its output goes on from there.
    append_bytes(out.fresh(), unfinished_);
    return std::move(out).finish();
}

Bytes Vt::plain_text() {
    GhosttyFormatterTerminalOptions options = formatter_options(ghostty::format::plain);
    options.trim = true;
    return format(engine_terminal(terminal_), options).value_or(Bytes{});
}

std::optional<Bytes> Vt::snapshot() {
    // Looked up once: this engine lacks the encoder, a later one may have it.
    static const auto encode = reinterpret_cast<GhosttySnapshotEncodeAllocFn>(
        ::dlsym(RTLD_DEFAULT, ghostty::snapshot_encode_alloc_symbol));
    if (encode == nullptr) return std::nullopt;
    std::uint8_t* data = nullptr;
    std::size_t len = 0;
    if (encode(engine_terminal(terminal_), nullptr, &data, &len) != ghostty::success || data == nullptr) {
        return std::nullopt;
    }
    if (len == 0) return Bytes{};
    return take_engine_buffer(data, len);
}

Cursor Vt::cursor() const {
    Cursor at;
    (void)ghostty_terminal_get(engine_terminal(terminal_), ghostty::data::cursor_x, &at.col);
    (void)ghostty_terminal_get(engine_terminal(terminal_), ghostty::data::cursor_y, &at.row);
    return at;
}

std::size_t Vt::scrollback_rows() const {
    std::size_t rows = 0;
    (void)ghostty_terminal_get(engine_terminal(terminal_), ghostty::data::scrollback_rows, &rows);
    return rows;
}

Bytes Vt::take_replies() { return std::exchange(effects_->replies, Bytes{}); }

const std::string& engine() {
    static const std::string version = [] {
        GhosttyString text{nullptr, 0};
        if (ghostty_build_info(ghostty::build_info::version_string, &text) != ghostty::success ||
            text.ptr == nullptr || text.len == 0) {
            return std::string();
        }
        return text::from_utf8_lossy(std::string_view(reinterpret_cast<const char*>(text.ptr), text.len));
    }();
    return version;
}

}  // namespace tavrel::vt
