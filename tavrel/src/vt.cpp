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

// Runs one formatter over the whole terminal; empty on any failure.
Bytes format(GhosttyTerminal terminal, const GhosttyFormatterTerminalOptions& options) {
    GhosttyFormatter raw = nullptr;
    if (ghostty_formatter_terminal_new(nullptr, &raw, terminal, options) != ghostty::success || raw == nullptr) {
        return {};
    }
    std::uint8_t* data = nullptr;
    std::size_t len = 0;
    int result = ghostty_formatter_format_alloc(OwnedFormatter(raw).get(), nullptr, &data, &len);
    // An empty output comes with a pointer that must not be read or freed.
    if (result != ghostty::success || data == nullptr || len == 0) return {};
    return take_engine_buffer(data, len);
}

GhosttyFormatterTerminalOptions formatter_options(int emit, bool extras) {
    GhosttyFormatterTerminalOptions options{};
    options.size = sizeof options;
    options.emit = emit;
    options.extra.size = sizeof options.extra;
    options.extra.screen.size = sizeof options.extra.screen;
    if (extras) {
        auto& e = options.extra;
        e.palette = e.modes = e.scrolling_region = e.tabstops = e.pwd = e.keyboard = true;
        auto& s = options.extra.screen;
        s.cursor = s.style = s.hyperlink = s.protection = s.kitty_keyboard = s.charsets = true;
    }
    options.selection = nullptr;
    return options;
}

bool mode_on(GhosttyTerminal terminal, std::uint16_t mode) {
    bool on = false;
    // A failed query leaves it off.
    (void)ghostty_terminal_mode_get(terminal, mode, &on);
    return on;
}

// The first parameter of the last "ESC [ n ; m <final>" in the bytes, or 1
// when there is none. The formatter writes a margin sequence (DECSTBM 'r',
// DECSLRM 's') only when the margins are not the whole screen, and cell text
// holds no ESC of its own, so only those sequences end in that form.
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

void append_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Where the cells start in a redraw: after the palette (OSC) and mode (CSI h,
// CSI l) sequences the formatter writes first.
std::size_t skip_leading_state(const Bytes& redraw) {
    std::size_t i = 0;
    while (i + 1 < redraw.size() && redraw[i] == 0x1b) {
        std::size_t j = i + 2;
        if (redraw[i + 1] == ']') {
            // An OSC ends at BEL or at ESC backslash.
            while (j + 1 < redraw.size() && redraw[j] != 0x07 && !(redraw[j] == 0x1b && redraw[j + 1] == '\\')) ++j;
            if (j + 1 >= redraw.size()) return i;
            i = j + (redraw[j] == 0x07 ? 1 : 2);
        } else if (redraw[i + 1] == '[') {
            auto parameter = [](std::uint8_t c) { return (c >= '0' && c <= '9') || c == ';' || c == '?'; };
            while (j < redraw.size() && parameter(redraw[j])) ++j;
            if (j >= redraw.size() || (redraw[j] != 'h' && redraw[j] != 'l')) return i;
            i = j + 1;
        } else {
            return i;
        }
    }
    return i;
}

bool contains(const Bytes& bytes, std::size_t end, std::string_view text) {
    return std::search(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end), text.begin(), text.end()) !=
           bytes.begin() + static_cast<std::ptrdiff_t>(end);
}

// The formatter writes modes in number order, so 132-column mode (DECCOLM,
// DEC 3) comes before the mode that allows switching to it (DEC 40), and a
// replay ignores it and rewraps every row at the old width. Switch first.
void put_column_mode_first(Bytes& redraw) {
    constexpr std::string_view columns_132 = "\x1b[?3h";
    constexpr std::string_view allow_switch = "\x1b[?40h";
    std::size_t state_end = skip_leading_state(redraw);
    auto at = std::search(redraw.begin(), redraw.begin() + static_cast<std::ptrdiff_t>(state_end),
                          columns_132.begin(), columns_132.end());
    if (at == redraw.begin() + static_cast<std::ptrdiff_t>(state_end)) return;
    bool switch_allowed = contains(redraw, state_end, allow_switch);
    redraw.erase(at, at + static_cast<std::ptrdiff_t>(columns_132.size()));
    std::string first = std::string(allow_switch) + std::string(columns_132);
    if (!switch_allowed) first += "\x1b[?40l";
    redraw.insert(redraw.begin(), first.begin(), first.end());
}

// The formatter leaves out the blank rows at the bottom of the screen. Replayed
// without them, the rows above would land on the screen instead of in the
// scrollback, so the missing rows are put back right after the cells.
void restore_trailing_blank_rows(GhosttyTerminal terminal, Bytes& redraw) {
    // Only rows that belong in the scrollback can be misplaced.
    std::size_t scrollback = 0;
    std::size_t total = 0;
    int screen = 0;
    if (ghostty_terminal_get(terminal, ghostty::data::active_screen, &screen) != ghostty::success || screen != 0 ||
        ghostty_terminal_get(terminal, ghostty::data::scrollback_rows, &scrollback) != ghostty::success ||
        scrollback == 0 || ghostty_terminal_get(terminal, ghostty::data::total_rows, &total) != ghostty::success) {
        return;
    }
    // Cell text holds no control characters and nothing else in a redraw
    // writes CR LF, so each CR LF ends one row of cells.
    std::size_t line_breaks = 0;
    for (std::size_t i = 0; i + 1 < redraw.size(); ++i) line_breaks += redraw[i] == '\r' && redraw[i + 1] == '\n';
    if (line_breaks + 1 >= total) return;

    // The same cells without any extra state mark where the cells end.
    Bytes cells = format(terminal, formatter_options(ghostty::format::vt, false));
    std::size_t start = skip_leading_state(redraw);
    if (redraw.size() - start < cells.size() || !std::equal(cells.begin(), cells.end(), redraw.begin() + start)) {
        return;  // not the layout this engine writes: leave the redraw as it is
    }
    // A default pen, so the new rows get no background colour.
    std::string padding = "\x1b[0m";
    for (std::size_t row = line_breaks + 1; row < total; ++row) padding += "\r\n";
    redraw.insert(redraw.begin() + static_cast<std::ptrdiff_t>(start + cells.size()), padding.begin(), padding.end());
}


}  // namespace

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
      colors_(other.colors_) {}

Vt& Vt::operator=(Vt&& other) noexcept {
    if (this != &other) {
        ghostty_terminal_free(engine_terminal(terminal_));
        terminal_ = std::exchange(other.terminal_, nullptr);
        size_ = other.size_;
        effects_ = std::move(other.effects_);
        colors_ = other.colors_;
    }
    return *this;
}

// The terminal goes before the effects its callbacks point at.
Vt::~Vt() { ghostty_terminal_free(engine_terminal(terminal_)); }

void Vt::write(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    ghostty_terminal_vt_write(engine_terminal(terminal_), data.data(), data.size());
}

Result<void> Vt::resize(GridSize size) {
    // Set first: the engine may answer an in-band size report during the call.
    const GhosttySizeReportSize before = effects_->report_size;
    effects_->report_size = {size.rows, size.cols, size.cell_width, size.cell_height};
    if (ghostty_terminal_resize(engine_terminal(terminal_), size.cols, size.rows, size.cell_width,
                                size.cell_height) != ghostty::success) {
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

Bytes Vt::redraw() {
    GhosttyTerminal terminal = engine_terminal(terminal_);
    Bytes out = format(terminal, formatter_options(ghostty::format::vt, true));
    if (out.empty()) return out;
    restore_trailing_blank_rows(terminal, out);
    put_column_mode_first(out);

    // This engine writes the cursor position before the scroll region and the
    // tab stops, which both move the cursor again on replay; put it back last.
    // Under origin mode (DECOM) the position counts from the margins' corner.
    Cursor at = cursor();
    unsigned row = at.row + 1u;
    unsigned col = at.col + 1u;
    if (mode_on(terminal, ghostty::mode::origin)) {
        unsigned top = last_margin_start(out, 'r');
        unsigned left = mode_on(terminal, ghostty::mode::left_right_margins) ? last_margin_start(out, 's') : 1;
        row = row >= top ? row - top + 1 : 1;
        col = col >= left ? col - left + 1 : 1;
        // The tab stops are set by absolute column (CHA), which origin mode
        // would count from the left margin: set them with origin mode off.
        // Both switches home the cursor, which is placed last anyway.
        constexpr std::string_view clear_tab_stops = "\x1b[3g";
        auto tabs = std::find_end(out.begin(), out.end(), clear_tab_stops.begin(), clear_tab_stops.end());
        if (tabs != out.end()) {
            constexpr std::string_view origin_off = "\x1b[?6l";
            out.insert(tabs, origin_off.begin(), origin_off.end());
            append_text(out, "\x1b[?6h");
        }
    }
    append_text(out, "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H");
    return out;
}

Bytes Vt::plain_text() {
    GhosttyFormatterTerminalOptions options = formatter_options(ghostty::format::plain, false);
    options.trim = true;
    return format(engine_terminal(terminal_), options);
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
