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
typedef struct GhosttySelection GhosttySelection;  // never built: null formats the whole terminal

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

struct GhosttyFormatterTerminalOptions {
    std::size_t size;
    int emit;  // a GhosttyFormatterFormat
    bool unwrap;
    bool trim;
    GhosttyFormatterTerminalExtra extra;
    const GhosttySelection* selection;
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

// Passes the 56-byte options record by value, as this build defines it.
int ghostty_formatter_terminal_new(const GhosttyAllocator* alloc, GhosttyFormatter* out, GhosttyTerminal terminal,
                                   GhosttyFormatterTerminalOptions options);
int ghostty_formatter_format_alloc(GhosttyFormatter formatter, const GhosttyAllocator* alloc, std::uint8_t** out,
                                   std::size_t* out_len);
void ghostty_formatter_free(GhosttyFormatter formatter);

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
inline constexpr int cursor_x = 3;  // uint16_t, 0-based
inline constexpr int cursor_y = 4;  // uint16_t, 0-based
inline constexpr int active_screen = 6;  // int: 0 primary, 1 alternate
inline constexpr int total_rows = 14;  // size_t: the active screen's rows and scrollback
inline constexpr int scrollback_rows = 15;  // size_t
inline constexpr int color_palette_default = 25;  // GhosttyColorRgb[256]
}  // namespace data

// Mode tags: the number in bits 0-14, bit 15 set for an ANSI (not DEC private) mode.
namespace mode {
inline constexpr std::uint16_t origin = 6;  // DECOM
inline constexpr std::uint16_t left_right_margins = 69;  // DECLRMM
inline constexpr std::uint16_t grapheme_cluster = 2027;
inline constexpr std::uint16_t color_scheme_updates = 2031;
}  // namespace mode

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
