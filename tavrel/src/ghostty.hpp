// The part of the libghostty-vt C interface the engine wrapper uses, declared
// here because the prebuilt library (npm libghostty-vt 0.6.3) ships no headers.
// Layouts are pinned by static_asserts: a mismatch must fail the build, not
// corrupt a call. Only ids this build knows are named here: it has no range
// check and crashes on an unknown option or data id.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct GhosttyTerminalImpl* GhosttyTerminal;
typedef struct GhosttyFormatterImpl* GhosttyFormatter;
typedef struct GhosttyAllocator GhosttyAllocator;  // always passed as null: the engine's default

struct GhosttyTerminalOptions {
    std::uint16_t cols;
    std::uint16_t rows;
    std::size_t max_scrollback;  // a byte budget for the scrollback pages, not a row count
};

struct GhosttySizeReportSize {
    std::uint16_t rows;
    std::uint16_t columns;
    std::uint32_t cell_width;
    std::uint32_t cell_height;
};

struct GhosttyDeviceAttributesPrimary {
    std::uint16_t conformance_level;
    std::uint16_t features[64];
    std::size_t num_features;
};

struct GhosttyDeviceAttributesSecondary {
    std::uint16_t device_type;
    std::uint16_t firmware_version;
    std::uint16_t rom_cartridge;
};

struct GhosttyDeviceAttributesTertiary {
    std::uint32_t unit_id;
};

struct GhosttyDeviceAttributes {
    GhosttyDeviceAttributesPrimary primary;
    GhosttyDeviceAttributesSecondary secondary;
    GhosttyDeviceAttributesTertiary tertiary;
};

struct GhosttyString {
    const std::uint8_t* ptr;
    std::size_t len;
};

struct GhosttyColorRgb {
    std::uint8_t r;
    std::uint8_t g;
    std::uint8_t b;
};

struct GhosttyFormatterScreenExtra {
    std::size_t size;
    bool cursor;
    bool style;
    bool hyperlink;
    bool protection;
    bool kitty_keyboard;
    bool charsets;
};

struct GhosttyFormatterTerminalExtra {
    std::size_t size;
    bool palette;
    bool modes;
    bool scrolling_region;
    bool tabstops;
    bool pwd;
    bool keyboard;
    GhosttyFormatterScreenExtra screen;
};

// A place on the active screen; the tag says what y counts from (ghostty::point).
struct GhosttyPointCoordinate {
    std::uint16_t x;
    std::uint32_t y;
};

union GhosttyPointValue {
    GhosttyPointCoordinate coordinate;
    std::uint64_t padding[2];
};

struct GhosttyPoint {
    int tag;  // a GhosttyPointTag
    GhosttyPointValue value;
};

// A cell named by its page node. Valid only until the engine next writes,
// resizes or prunes scrollback: take and use it within one serialised call.
struct GhosttyGridRef {
    std::size_t size;  // sizeof(GhosttyGridRef), set by the caller
    void* node;
    std::uint16_t x;
    std::uint16_t y;
};

// An inclusive run of cells from start to end, in reading order.
struct GhosttySelection {
    std::size_t size;  // sizeof(GhosttySelection)
    GhosttyGridRef start;
    GhosttyGridRef end;
    bool rectangle;
};

struct GhosttyStyleColor {
    int tag;  // ghostty::style_color
    union {
        std::uint8_t palette;
        GhosttyColorRgb rgb;
        std::uint64_t padding;
    } value;
};

struct GhosttyStyle {
    std::size_t size;  // sizeof(GhosttyStyle), set by the caller
    GhosttyStyleColor fg_color;
    GhosttyStyleColor bg_color;
    GhosttyStyleColor underline_color;
    bool bold;
    bool italic;
    bool faint;
    bool blink;
    bool inverse;
    bool invisible;
    bool strikethrough;
    bool overline;
    int underline;  // a GhosttySgrUnderline
};

// A cell's and a row's packed values, read through ghostty_cell_get and ghostty_row_get.
typedef std::uint64_t GhosttyCell;
typedef std::uint64_t GhosttyRow;

struct GhosttyFormatterTerminalOptions {
    std::size_t size;
    int emit;  // a GhosttyFormatterFormat
    bool unwrap;
    bool trim;
    GhosttyFormatterTerminalExtra extra;
    const GhosttySelection* selection;
};

// Where the viewport goes: to the top, to the bottom, or `delta` rows on.
struct GhosttyTerminalScrollViewport {
    int tag;  // a GhosttyTerminalScrollViewportTag
    union {
        std::intptr_t delta;
        std::uint64_t padding[2];
    } value;
};

// The viewport's place among the rows of the active screen: `offset` rows
// below the top of the scrollback, `len` rows of `total`.
struct GhosttyTerminalScrollbar {
    std::uint64_t total;
    std::uint64_t offset;
    std::uint64_t len;
};

typedef void (*GhosttyWritePtyFn)(GhosttyTerminal, void* userdata, const std::uint8_t* data, std::size_t len);
typedef GhosttyString (*GhosttyXtversionFn)(GhosttyTerminal, void* userdata);
typedef bool (*GhosttySizeFn)(GhosttyTerminal, void* userdata, GhosttySizeReportSize* out);
typedef bool (*GhosttyColorSchemeFn)(GhosttyTerminal, void* userdata, int* out);
typedef bool (*GhosttyDeviceAttributesFn)(GhosttyTerminal, void* userdata, GhosttyDeviceAttributes* out);

// Passes the 16-byte options record by value, as this build defines it.
int ghostty_terminal_new(const GhosttyAllocator* alloc, GhosttyTerminal* out, GhosttyTerminalOptions options);
void ghostty_terminal_free(GhosttyTerminal terminal);
void ghostty_terminal_vt_write(GhosttyTerminal terminal, const std::uint8_t* data, std::size_t len);
int ghostty_terminal_resize(GhosttyTerminal terminal, std::uint16_t cols, std::uint16_t rows,
                            std::uint32_t cell_width_px, std::uint32_t cell_height_px);
int ghostty_terminal_set(GhosttyTerminal terminal, int option, const void* value);
int ghostty_terminal_get(GhosttyTerminal terminal, int data, void* out);
int ghostty_terminal_mode_get(GhosttyTerminal terminal, std::uint16_t mode, bool* out);
int ghostty_terminal_mode_set(GhosttyTerminal terminal, std::uint16_t mode, bool value);
// Takes the 24-byte record by value, as this build defines it. Moves the
// active screen's viewport, which the engine then keeps on the same row as
// rows are added, dropped or reflowed.
void ghostty_terminal_scroll_viewport(GhosttyTerminal terminal, GhosttyTerminalScrollViewport behavior);

// Passes the 56-byte options record by value, as this build defines it.
int ghostty_formatter_terminal_new(const GhosttyAllocator* alloc, GhosttyFormatter* out, GhosttyTerminal terminal,
                                   GhosttyFormatterTerminalOptions options);
int ghostty_formatter_format_alloc(GhosttyFormatter formatter, const GhosttyAllocator* alloc, std::uint8_t** out,
                                   std::size_t* out_len);
void ghostty_formatter_free(GhosttyFormatter formatter);

// Takes the 24-byte point by value, as this build defines it.
int ghostty_terminal_grid_ref(GhosttyTerminal terminal, GhosttyPoint point, GhosttyGridRef* out);
int ghostty_grid_ref_cell(const GhosttyGridRef* ref, GhosttyCell* out);
int ghostty_grid_ref_row(const GhosttyGridRef* ref, GhosttyRow* out);
// Code points of the cell's grapheme; an empty cell gives success and a length of 0.
int ghostty_grid_ref_graphemes(const GhosttyGridRef* ref, std::uint32_t* buf, std::size_t cap, std::size_t* out_len);
// The URI of the cell's hyperlink; no hyperlink gives success and a length of 0.
int ghostty_grid_ref_hyperlink_uri(const GhosttyGridRef* ref, std::uint8_t* buf, std::size_t cap,
                                   std::size_t* out_len);
int ghostty_grid_ref_style(const GhosttyGridRef* ref, GhosttyStyle* out);
int ghostty_cell_get(GhosttyCell cell, int data, void* out);
int ghostty_row_get(GhosttyRow row, int data, void* out);
// Static JSON describing every public record's size, alignment and fields; never freed.
const char* ghostty_type_json(void);

int ghostty_build_info(int item, void* out);
// len must be the length the buffer was handed out with.
void ghostty_free(const GhosttyAllocator* alloc, std::uint8_t* ptr, std::size_t len);

// ghostty_snapshot_encode_alloc is absent from this build: the wrapper looks it
// up at run time (by ghostty::snapshot_encode_alloc_symbol) so a later engine can supply it.
typedef int (*GhosttySnapshotEncodeAllocFn)(GhosttyTerminal, const GhosttyAllocator*, std::uint8_t** out,
                                            std::size_t* out_len);

}  // extern "C"

namespace tavrel::ghostty {

inline constexpr int success = 0;
inline constexpr const char* snapshot_encode_alloc_symbol = "ghostty_snapshot_encode_alloc";

// GhosttyTerminalOption ids (this build knows 0 to 20).
namespace option {
inline constexpr int userdata = 0;
inline constexpr int write_pty = 1;
inline constexpr int xtversion = 4;
inline constexpr int size = 6;
inline constexpr int color_scheme = 7;
inline constexpr int device_attributes = 8;
inline constexpr int color_foreground = 11;
inline constexpr int color_background = 12;
inline constexpr int color_cursor = 13;
inline constexpr int color_palette = 14;
inline constexpr int kitty_image_storage_limit = 15;
}  // namespace option

// GhosttyTerminalData ids (this build knows 1 to 30).
namespace data {
inline constexpr int cols = 1;  // uint16_t
inline constexpr int rows = 2;  // uint16_t
inline constexpr int cursor_x = 3;  // uint16_t, 0-based
inline constexpr int cursor_y = 4;  // uint16_t, 0-based
inline constexpr int cursor_pending_wrap = 5;  // bool: a character waits to wrap
inline constexpr int active_screen = 6;  // int: 0 primary, 1 alternate
inline constexpr int cursor_visible = 7;  // bool
inline constexpr int kitty_keyboard_flags = 8;  // uint8_t, the active screen's
inline constexpr int scrollbar = 9;  // GhosttyTerminalScrollbar of the active screen
inline constexpr int cursor_style = 10;  // int
inline constexpr int mouse_tracking = 11;  // int
inline constexpr int title = 12;  // GhosttyString, valid until the next write
inline constexpr int total_rows = 14;  // size_t: the active screen's rows and scrollback
inline constexpr int scrollback_rows = 15;  // size_t
inline constexpr int color_foreground = 18;  // GhosttyColorRgb in effect; none when unset
inline constexpr int color_background = 19;
inline constexpr int color_cursor = 20;
inline constexpr int color_palette = 21;  // GhosttyColorRgb[256] in effect
inline constexpr int color_foreground_default = 22;  // GhosttyColorRgb; then background and cursor
inline constexpr int color_palette_default = 25;  // GhosttyColorRgb[256]
}  // namespace data

// Mode tags: the number in bits 0-14, bit 15 set for an ANSI (not DEC private) mode.
namespace mode {
inline constexpr std::uint16_t ansi = 0x8000;
inline constexpr std::uint16_t column_132 = 3;  // DECCOLM
inline constexpr std::uint16_t origin = 6;  // DECOM
inline constexpr std::uint16_t wraparound = 7;  // DECAWM
inline constexpr std::uint16_t enable_column_switch = 40;
inline constexpr std::uint16_t alternate_screen_legacy = 47;
inline constexpr std::uint16_t left_right_margins = 69;  // DECLRMM
inline constexpr std::uint16_t alternate_screen = 1047;
inline constexpr std::uint16_t save_cursor = 1048;
inline constexpr std::uint16_t alternate_screen_save = 1049;
inline constexpr std::uint16_t synchronized_output = 2026;
inline constexpr std::uint16_t grapheme_cluster = 2027;
inline constexpr std::uint16_t color_scheme_updates = 2031;
inline constexpr std::uint16_t insert = ansi | 4;  // IRM

// Every mode this build knows, in number order, DEC private ones first.
inline constexpr std::uint16_t all[] = {
    1, 3, 4, 5, 6, 7, 8, 9, 12, 25, 40, 45, 47, 66, 67, 69, 1000, 1002, 1003, 1004, 1005, 1006, 1007,
    1015, 1016, 1035, 1036, 1039, 1045, 1047, 1048, 1049, 2004, 2026, 2027, 2031, 2048,
    ansi | 2, ansi | 4, ansi | 12, ansi | 20,
};
}  // namespace mode

// GhosttyPointTag: what a point's y counts from.
namespace point {
inline constexpr int active = 0;  // the top of the screen
inline constexpr int viewport = 1;  // the top of the viewport
inline constexpr int screen = 2;  // the top of the scrollback
}  // namespace point

// GhosttyCellData ids.
namespace cell {
inline constexpr int codepoint = 1;  // uint32_t, 0 for none
inline constexpr int content_tag = 2;  // int, one of the content_* values
inline constexpr int wide = 3;  // int, ghostty::wide
inline constexpr int has_styling = 5;  // bool
inline constexpr int style_id = 6;  // uint16_t, shared by the cells of one page with one style
inline constexpr int has_hyperlink = 7;  // bool
inline constexpr int is_protected = 8;  // bool
inline constexpr int color_palette = 10;  // uint8_t, of a background-only cell
inline constexpr int color_rgb = 11;  // GhosttyColorRgb, of a background-only cell

// GhosttyCellContentTag values.
inline constexpr int content_codepoint = 0;
inline constexpr int content_grapheme = 1;  // more code points than the first
inline constexpr int content_background_palette = 2;  // no text, a background colour
inline constexpr int content_background_rgb = 3;
}  // namespace cell

// GhosttyCellWide values.
namespace wide {
inline constexpr int narrow = 0;
inline constexpr int wide = 1;
inline constexpr int spacer_tail = 2;
inline constexpr int spacer_head = 3;
}  // namespace wide

// GhosttyRowData ids.
namespace row {
inline constexpr int wrap = 1;  // bool: the row continues on the next one
inline constexpr int wrap_continuation = 2;  // bool
inline constexpr int styled = 4;  // bool: some cell of the row has a style
inline constexpr int hyperlink = 5;  // bool: some cell of the row has a hyperlink
// bool: set when the row is written to; a reflow (a change of width) leaves
// every row it makes clear, and nothing else here clears it.
inline constexpr int dirty = 8;
}  // namespace row

// GhosttyTerminalScrollViewportTag values.
namespace scroll {
inline constexpr int top = 0;
inline constexpr int bottom = 1;
inline constexpr int delta = 2;
}  // namespace scroll

// GhosttyStyleColorTag values.
namespace style_color {
inline constexpr int none = 0;
inline constexpr int palette = 1;
inline constexpr int rgb = 2;
}  // namespace style_color

namespace format {
inline constexpr int plain = 0;
inline constexpr int vt = 1;
}  // namespace format

namespace build_info {
inline constexpr int version_string = 5;  // GhosttyString in static storage
}  // namespace build_info

inline constexpr int color_scheme_light = 0;
inline constexpr int color_scheme_dark = 1;

}  // namespace tavrel::ghostty

// The layouts this build was checked against (LP64).
static_assert(sizeof(GhosttyTerminalOptions) == 16 && alignof(GhosttyTerminalOptions) == 8);
static_assert(offsetof(GhosttyTerminalOptions, rows) == 2 && offsetof(GhosttyTerminalOptions, max_scrollback) == 8);
static_assert(sizeof(GhosttySizeReportSize) == 12 && alignof(GhosttySizeReportSize) == 4);
static_assert(offsetof(GhosttySizeReportSize, columns) == 2 && offsetof(GhosttySizeReportSize, cell_width) == 4 &&
              offsetof(GhosttySizeReportSize, cell_height) == 8);
static_assert(sizeof(GhosttyDeviceAttributesPrimary) == 144 && alignof(GhosttyDeviceAttributesPrimary) == 8);
static_assert(offsetof(GhosttyDeviceAttributesPrimary, features) == 2 &&
              offsetof(GhosttyDeviceAttributesPrimary, num_features) == 136);
static_assert(sizeof(GhosttyDeviceAttributesSecondary) == 6 && alignof(GhosttyDeviceAttributesSecondary) == 2);
static_assert(offsetof(GhosttyDeviceAttributesSecondary, firmware_version) == 2 &&
              offsetof(GhosttyDeviceAttributesSecondary, rom_cartridge) == 4);
static_assert(sizeof(GhosttyDeviceAttributesTertiary) == 4 && alignof(GhosttyDeviceAttributesTertiary) == 4);
static_assert(sizeof(GhosttyDeviceAttributes) == 160 && alignof(GhosttyDeviceAttributes) == 8);
static_assert(offsetof(GhosttyDeviceAttributes, secondary) == 144 &&
              offsetof(GhosttyDeviceAttributes, tertiary) == 152);
static_assert(sizeof(GhosttyString) == 16 && offsetof(GhosttyString, len) == 8);
static_assert(sizeof(GhosttyColorRgb) == 3 && alignof(GhosttyColorRgb) == 1);
static_assert(sizeof(GhosttyFormatterScreenExtra) == 16 && alignof(GhosttyFormatterScreenExtra) == 8);
static_assert(offsetof(GhosttyFormatterScreenExtra, cursor) == 8 &&
              offsetof(GhosttyFormatterScreenExtra, charsets) == 13);
static_assert(sizeof(GhosttyFormatterTerminalExtra) == 32 && alignof(GhosttyFormatterTerminalExtra) == 8);
static_assert(offsetof(GhosttyFormatterTerminalExtra, palette) == 8 &&
              offsetof(GhosttyFormatterTerminalExtra, keyboard) == 13 &&
              offsetof(GhosttyFormatterTerminalExtra, screen) == 16);
static_assert(sizeof(GhosttyFormatterTerminalOptions) == 56 && alignof(GhosttyFormatterTerminalOptions) == 8);
static_assert(offsetof(GhosttyFormatterTerminalOptions, emit) == 8 &&
              offsetof(GhosttyFormatterTerminalOptions, unwrap) == 12 &&
              offsetof(GhosttyFormatterTerminalOptions, trim) == 13 &&
              offsetof(GhosttyFormatterTerminalOptions, extra) == 16 &&
              offsetof(GhosttyFormatterTerminalOptions, selection) == 48);
static_assert(sizeof(GhosttyPointCoordinate) == 8 && alignof(GhosttyPointCoordinate) == 4);
static_assert(offsetof(GhosttyPointCoordinate, y) == 4);
static_assert(sizeof(GhosttyPoint) == 24 && alignof(GhosttyPoint) == 8 && offsetof(GhosttyPoint, value) == 8);
static_assert(sizeof(GhosttyGridRef) == 24 && alignof(GhosttyGridRef) == 8);
static_assert(offsetof(GhosttyGridRef, node) == 8 && offsetof(GhosttyGridRef, x) == 16 &&
              offsetof(GhosttyGridRef, y) == 18);
static_assert(sizeof(GhosttySelection) == 64 && alignof(GhosttySelection) == 8);
static_assert(offsetof(GhosttySelection, start) == 8 && offsetof(GhosttySelection, end) == 32 &&
              offsetof(GhosttySelection, rectangle) == 56);
static_assert(sizeof(GhosttyTerminalScrollViewport) == 24 && alignof(GhosttyTerminalScrollViewport) == 8 &&
              offsetof(GhosttyTerminalScrollViewport, value) == 8);
static_assert(sizeof(GhosttyTerminalScrollbar) == 24 && offsetof(GhosttyTerminalScrollbar, offset) == 8 &&
              offsetof(GhosttyTerminalScrollbar, len) == 16);
static_assert(sizeof(GhosttyStyleColor) == 16 && alignof(GhosttyStyleColor) == 8 &&
              offsetof(GhosttyStyleColor, value) == 8);
static_assert(sizeof(GhosttyStyle) == 72 && alignof(GhosttyStyle) == 8);
static_assert(offsetof(GhosttyStyle, fg_color) == 8 && offsetof(GhosttyStyle, bg_color) == 24 &&
              offsetof(GhosttyStyle, underline_color) == 40 && offsetof(GhosttyStyle, bold) == 56 &&
              offsetof(GhosttyStyle, overline) == 63 && offsetof(GhosttyStyle, underline) == 64);
