#include "vt.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ghostty.hpp"
#include "helpers.hpp"
#include "screen_state.hpp"

namespace tavrel::vt {
namespace {

constexpr GridSize grid_80x24{80, 24, 9, 18};

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

colors::TerminalColors theme(colors::Rgb background) {
    colors::TerminalColors c;
    c.foreground = {220, 220, 220};
    c.background = background;
    c.cursor = {255, 200, 0};
    c.selection = {60, 60, 90};
    for (std::uint8_t i = 0; i < 16; ++i) {
        c.ansi[i] = {static_cast<std::uint8_t>(i * 16), 7, static_cast<std::uint8_t>(255 - i)};
    }
    return c;
}
const colors::Rgb black{0, 0, 0};
const colors::Rgb white{255, 255, 255};

Vt make_vt(GridSize size = grid_80x24, colors::Rgb background = black) {
    auto vt = Vt::create(size, theme(background));
    if (!vt) ADD_FAILURE() << vt.error().to_string();
    return std::move(vt).value();
}

// Feeds the shell's bytes and returns what the engine answered.
std::string feed(Vt& vt, std::string_view shell_output) {
    vt.write(bytes(shell_output));
    return text(vt.take_replies());
}

// The palette a redraw carries: 256 OSC 4 entries "rr/gg/bb" by index.
std::map<int, std::string> palette_in(const Bytes& redraw) {
    std::map<int, std::string> palette;
    std::string s = text(redraw);
    for (std::size_t at = s.find("\x1b]4;"); at != std::string::npos; at = s.find("\x1b]4;", at + 1)) {
        int index = 0;
        char rgb[9] = {};
        if (std::sscanf(s.c_str() + at, "\x1b]4;%d;rgb:%8[0-9a-f/]", &index, rgb) == 2) palette[index] = rgb;
    }
    return palette;
}

TEST(VtAnswers, EachQueryGetsTheDaemonsAnswerAlsoWhenSplitAcrossChunks) {
    struct Case {
        const char* name;
        std::string_view query;
        std::string_view reply;
    };
    const Case cases[] = {
        {"primary device attributes", "\x1b[c", "\x1b[?62;22c"},
        {"secondary device attributes", "\x1b[>c", "\x1b[>1;0;0c"},
        {"tertiary device attributes", "\x1b[=c", "\x1bP!|00000000\x1b\\"},
        {"XTVERSION", "\x1b[>q", "\x1bP>|vornix 0.2.4\x1b\\"},
        {"text area in characters", "\x1b[18t", "\x1b[8;24;80t"},
        {"text area in pixels", "\x1b[14t", "\x1b[4;432;720t"},
        {"cell in pixels", "\x1b[16t", "\x1b[6;18;9t"},
        {"colour scheme, dark background", "\x1b[?996n", "\x1b[?997;1n"},
    };
    Vt vt = make_vt();
    EXPECT_TRUE(vt.take_replies().empty()) << "a new Vt has nothing to say, even with a dark background";
    for (const Case& c : cases) EXPECT_EQ(feed(vt, c.query), c.reply) << c.name;

    // A query split across two chunks of output is still answered once.
    EXPECT_EQ(feed(vt, "\x1b["), "");
    EXPECT_EQ(feed(vt, ">c"), "\x1b[>1;0;0c");
}

TEST(VtAnswers, SizeReportsFollowResizeAtOnce) {
    Vt vt = make_vt();
    ASSERT_TRUE(vt.resize({100, 30, 10, 20}));
    EXPECT_EQ(vt.size(), (GridSize{100, 30, 10, 20}));
    EXPECT_EQ(text(vt.take_replies()), "");
    EXPECT_EQ(feed(vt, "\x1b[18t"), "\x1b[8;30;100t");
    EXPECT_EQ(feed(vt, "\x1b[14t"), "\x1b[4;600;1000t");
    EXPECT_EQ(feed(vt, "\x1b[16t"), "\x1b[6;20;10t");

    // A shell that asked for in-band size reports gets one from the resize itself.
    EXPECT_EQ(feed(vt, "\x1b[?2048h"), "");
    ASSERT_TRUE(vt.resize({90, 25, 8, 16}));
    EXPECT_EQ(text(vt.take_replies()), "\x1b[48;25;90;400;720t");
}

TEST(VtColors, DarkRuleUsesSinglePrecisionLuma) {
    struct Case {
        colors::Rgb background;
        bool dark;
    };
    const Case cases[] = {
        {black, true},
        {white, false},
        {{127, 127, 127}, true},   // luma 127.0
        {{128, 128, 128}, false},  // luma 128.0
        {{0, 204, 68}, true},      // exactly 127.5 in single precision
        {{22, 206, 0}, false},     // 127.50000762939453 in single precision, 127.5 in decimals
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_dark(c.background), c.dark)
            << "r " << int(c.background.r) << " g " << int(c.background.g) << " b " << int(c.background.b);
    }
}

TEST(VtColors, SchemeQueryIsAnsweredFromTheFlagWhetherOrNotTheShellListens) {
    for (bool listening : {false, true}) {
        for (auto [background, answer] : {std::pair{black, "\x1b[?997;1n"}, std::pair{white, "\x1b[?997;2n"}}) {
            Vt vt = make_vt(grid_80x24, background);
            if (listening) feed(vt, "\x1b[?2031h");
            EXPECT_EQ(feed(vt, "\x1b[?996n"), answer) << "2031 " << (listening ? "on" : "off");
        }
    }
}

TEST(VtColors, SchemeChangeIsReportedOnlyWhenTheShellListens) {
    Vt vt = make_vt(grid_80x24, black);

    // Mode 2031 off: nothing is sent, but the flag follows the background.
    vt.set_colors(theme(white));
    EXPECT_EQ(text(vt.take_replies()), "");
    EXPECT_EQ(feed(vt, "\x1b[?996n"), "\x1b[?997;2n");

    feed(vt, "\x1b[?2031h");
    vt.set_colors(theme(black));
    EXPECT_EQ(text(vt.take_replies()), "\x1b[?997;1n");
    vt.set_colors(theme({22, 206, 0}));
    EXPECT_EQ(text(vt.take_replies()), "\x1b[?997;2n");

    // No change of scheme, no report: an equal set, a set differing only in
    // selection, a new background on the same side of the rule.
    vt.set_colors(theme({22, 206, 0}));
    EXPECT_EQ(text(vt.take_replies()), "");
    colors::TerminalColors other_selection = theme({22, 206, 0});
    other_selection.selection = {1, 2, 3};
    vt.set_colors(other_selection);
    EXPECT_EQ(text(vt.take_replies()), "");
    vt.set_colors(theme(white));
    EXPECT_EQ(text(vt.take_replies()), "");
    EXPECT_EQ(feed(vt, "\x1b[?996n"), "\x1b[?997;2n");
}

TEST(VtColors, SetColorsReplacesTheAnsiColoursAndKeepsTheRestOfThePalette) {
    Vt vt = make_vt();
    std::map<int, std::string> before = palette_in(vt.redraw());
    ASSERT_EQ(before.size(), 256u);
    EXPECT_EQ(before[1], "10/07/fe") << "the ANSI colours of the theme given at creation";
    EXPECT_EQ(before[16], "00/00/00");
    EXPECT_EQ(before[196], "ff/00/00");
    EXPECT_EQ(before[255], "ee/ee/ee");

    colors::TerminalColors changed = theme(black);
    changed.ansi[15] = {0xab, 0xcd, 0xef};
    vt.set_colors(changed);
    std::map<int, std::string> after = palette_in(vt.redraw());
    ASSERT_EQ(after.size(), 256u);
    EXPECT_EQ(after[15], "ab/cd/ef");
    for (int i = 16; i < 256; ++i) EXPECT_EQ(after[i], before[i]) << "entry " << i;
}

TEST(VtCreate, RefusesAnEmptyGrid) {
    for (GridSize size : {GridSize{0, 24, 9, 18}, GridSize{80, 0, 9, 18}, GridSize{0, 0, 0, 0}}) {
        auto vt = Vt::create(size, theme(black));
        ASSERT_FALSE(vt.ok()) << size.cols << "x" << size.rows;
        EXPECT_EQ(vt.error().to_string(), "libghostty can't allocate");
    }

    // A resize to nothing is refused by the engine, which keeps its grid; the
    // refusal is reported, and the size and its report stay as they were.
    Vt vt = make_vt();
    feed(vt, "kept");
    for (GridSize size : {GridSize{0, 0, 0, 0}, GridSize{0, 30, 9, 18}, GridSize{100, 0, 9, 18}}) {
        const auto resized = vt.resize(size);
        ASSERT_FALSE(resized) << size.cols << "x" << size.rows;
        EXPECT_EQ(resized.error().to_string(), "libghostty can't resize the terminal to " + std::to_string(size.cols) +
                                                   "x" + std::to_string(size.rows));
        EXPECT_EQ(vt.size(), grid_80x24);
        EXPECT_EQ(feed(vt, "\x1b[18t"), "\x1b[8;24;80t");
    }
    EXPECT_EQ(text(vt.plain_text()), "kept");
}

TEST(VtCreate, KeepsTenThousandRowsOfScrollbackAtTheSpawnWidth) {
    std::string lines;
    for (int i = 0; i < 12'000; ++i) lines += "row " + std::to_string(i) + "\r\n";
    for (std::uint16_t cols : {20, 80, 200}) {
        Vt vt = make_vt({cols, 24, 9, 18});
        vt.write(bytes(lines));
        EXPECT_GE(vt.scrollback_rows(), 10'000u) << cols << " columns";
    }
}

TEST(VtCreate, ScrollbackKeepsTenThousandRowsAndLittleMoreWhileOldRowsAreDropped) {
    // The engine drops its oldest rows a page at a time, so the rows kept
    // rise and fall as output goes on: every count after each line counts.
    // Pages at 40 columns hold over 1,000 rows each, so up to one more stays.
    struct Case {
        GridSize size;
        std::size_t most;
    };
    const Case cases[] = {
        {{40, 24, 9, 18}, 11'400}, {{80, 24, 9, 18}, 11'000}, {{120, 40, 9, 18}, 11'000},
        {{200, 50, 9, 18}, 11'000}, {{300, 60, 9, 18}, 11'000},
    };
    // Short rows, and rows like a coloured listing's: a few styles per page.
    const auto plain = [](int i) { return "row " + std::to_string(i) + "\r\n"; };
    const auto listing = [](int i) {
        return "\x1b[1;34mdir" + std::to_string(i) + "\x1b[0m  \x1b[32mtool\x1b[0m  notes.txt\r\n";
    };
    for (const Case& c : cases) {
        for (const auto& line : {std::function<std::string(int)>(plain), std::function<std::string(int)>(listing)}) {
            Vt vt = make_vt(c.size);
            const int lines_to_fill = 10'000 + c.size.rows;
            std::string filling;
            for (int i = 0; i < lines_to_fill; ++i) filling += line(i);
            vt.write(bytes(filling));
            std::size_t fewest = vt.scrollback_rows();
            std::size_t most = fewest;
            bool dropped = false;
            // More than two pages' worth at 40 columns: drops at every width.
            for (int i = lines_to_fill; i < lines_to_fill + 2'500; ++i) {
                const std::size_t before = vt.scrollback_rows();
                vt.write(bytes(line(i)));
                const std::size_t now = vt.scrollback_rows();
                dropped = dropped || now < before;
                fewest = std::min(fewest, now);
                most = std::max(most, now);
            }
            const std::string where = std::to_string(c.size.cols) + "x" + std::to_string(c.size.rows) + ", " + line(0);
            EXPECT_TRUE(dropped) << where;
            EXPECT_GE(fewest, 10'000u) << where;
            EXPECT_LE(most, c.most) << where;
        }
    }
}

TEST(Vt, EngineIsKnownAndHasNoBinarySnapshot) {
    EXPECT_EQ(engine(), "0.1.0-dev");
    Vt vt = make_vt();
    feed(vt, "some text");
    EXPECT_EQ(vt.snapshot(), std::nullopt);
}

// The records declared in ghostty.hpp, as the engine describes its own.
TEST(Vt, RecordLayoutsAreTheEnginesOwn) {
    struct Field {
        const char* name;
        std::size_t offset;
    };
    struct Record {
        const char* name;
        std::size_t size;
        std::size_t align;
        std::vector<Field> fields;
    };
#define FIELD(type, field) Field{#field, offsetof(type, field)}
    const Record records[] = {
        {"GhosttyTerminalOptions", sizeof(GhosttyTerminalOptions), alignof(GhosttyTerminalOptions),
         {FIELD(GhosttyTerminalOptions, cols), FIELD(GhosttyTerminalOptions, rows),
          FIELD(GhosttyTerminalOptions, max_scrollback)}},
        {"GhosttySizeReportSize", sizeof(GhosttySizeReportSize), alignof(GhosttySizeReportSize),
         {FIELD(GhosttySizeReportSize, rows), FIELD(GhosttySizeReportSize, columns),
          FIELD(GhosttySizeReportSize, cell_width), FIELD(GhosttySizeReportSize, cell_height)}},
        {"GhosttyDeviceAttributes", sizeof(GhosttyDeviceAttributes), alignof(GhosttyDeviceAttributes),
         {FIELD(GhosttyDeviceAttributes, primary), FIELD(GhosttyDeviceAttributes, secondary),
          FIELD(GhosttyDeviceAttributes, tertiary)}},
        {"GhosttyString", sizeof(GhosttyString), alignof(GhosttyString),
         {FIELD(GhosttyString, ptr), FIELD(GhosttyString, len)}},
        {"GhosttyColorRgb", sizeof(GhosttyColorRgb), alignof(GhosttyColorRgb),
         {FIELD(GhosttyColorRgb, r), FIELD(GhosttyColorRgb, g), FIELD(GhosttyColorRgb, b)}},
        {"GhosttyFormatterTerminalOptions", sizeof(GhosttyFormatterTerminalOptions),
         alignof(GhosttyFormatterTerminalOptions),
         {FIELD(GhosttyFormatterTerminalOptions, size), FIELD(GhosttyFormatterTerminalOptions, emit),
          FIELD(GhosttyFormatterTerminalOptions, unwrap), FIELD(GhosttyFormatterTerminalOptions, trim),
          FIELD(GhosttyFormatterTerminalOptions, extra), FIELD(GhosttyFormatterTerminalOptions, selection)}},
        {"GhosttyFormatterTerminalExtra", sizeof(GhosttyFormatterTerminalExtra),
         alignof(GhosttyFormatterTerminalExtra),
         {FIELD(GhosttyFormatterTerminalExtra, size), FIELD(GhosttyFormatterTerminalExtra, palette), FIELD(GhosttyFormatterTerminalExtra, modes),
          FIELD(GhosttyFormatterTerminalExtra, scrolling_region), FIELD(GhosttyFormatterTerminalExtra, tabstops),
          FIELD(GhosttyFormatterTerminalExtra, pwd), FIELD(GhosttyFormatterTerminalExtra, keyboard),
          FIELD(GhosttyFormatterTerminalExtra, screen)}},
        {"GhosttyFormatterScreenExtra", sizeof(GhosttyFormatterScreenExtra), alignof(GhosttyFormatterScreenExtra),
         {FIELD(GhosttyFormatterScreenExtra, size), FIELD(GhosttyFormatterScreenExtra, cursor), FIELD(GhosttyFormatterScreenExtra, style),
          FIELD(GhosttyFormatterScreenExtra, hyperlink), FIELD(GhosttyFormatterScreenExtra, protection),
          FIELD(GhosttyFormatterScreenExtra, kitty_keyboard), FIELD(GhosttyFormatterScreenExtra, charsets)}},
        {"GhosttyPointCoordinate", sizeof(GhosttyPointCoordinate), alignof(GhosttyPointCoordinate),
         {FIELD(GhosttyPointCoordinate, x), FIELD(GhosttyPointCoordinate, y)}},
        {"GhosttyPoint", sizeof(GhosttyPoint), alignof(GhosttyPoint),
         {FIELD(GhosttyPoint, tag), FIELD(GhosttyPoint, value)}},
        {"GhosttyGridRef", sizeof(GhosttyGridRef), alignof(GhosttyGridRef),
         {FIELD(GhosttyGridRef, size), FIELD(GhosttyGridRef, node), FIELD(GhosttyGridRef, x),
          FIELD(GhosttyGridRef, y)}},
        {"GhosttySelection", sizeof(GhosttySelection), alignof(GhosttySelection),
         {FIELD(GhosttySelection, size), FIELD(GhosttySelection, start), FIELD(GhosttySelection, end),
          FIELD(GhosttySelection, rectangle)}},
        {"GhosttyStyleColor", sizeof(GhosttyStyleColor), alignof(GhosttyStyleColor),
         {FIELD(GhosttyStyleColor, tag), FIELD(GhosttyStyleColor, value)}},
        {"GhosttyStyle", sizeof(GhosttyStyle), alignof(GhosttyStyle),
         {FIELD(GhosttyStyle, size), FIELD(GhosttyStyle, fg_color), FIELD(GhosttyStyle, bg_color),
          FIELD(GhosttyStyle, underline_color), FIELD(GhosttyStyle, bold), FIELD(GhosttyStyle, italic),
          FIELD(GhosttyStyle, faint), FIELD(GhosttyStyle, blink), FIELD(GhosttyStyle, inverse),
          FIELD(GhosttyStyle, invisible), FIELD(GhosttyStyle, strikethrough), FIELD(GhosttyStyle, overline),
          FIELD(GhosttyStyle, underline)}},
        {"GhosttyTerminalScrollViewport", sizeof(GhosttyTerminalScrollViewport),
         alignof(GhosttyTerminalScrollViewport),
         {FIELD(GhosttyTerminalScrollViewport, tag), FIELD(GhosttyTerminalScrollViewport, value)}},
        {"GhosttyTerminalScrollbar", sizeof(GhosttyTerminalScrollbar), alignof(GhosttyTerminalScrollbar),
         {FIELD(GhosttyTerminalScrollbar, total), FIELD(GhosttyTerminalScrollbar, offset),
          FIELD(GhosttyTerminalScrollbar, len)}},
    };
#undef FIELD
    const auto described = nlohmann::json::parse(ghostty_type_json());
    for (const Record& record : records) {
        SCOPED_TRACE(record.name);
        ASSERT_TRUE(described.contains(record.name));
        const auto& layout = described[record.name];
        EXPECT_EQ(layout["size"], record.size);
        EXPECT_EQ(layout["align"], record.align);
        EXPECT_EQ(layout["fields"].size(), record.fields.size()) << "fields the engine has and this does not";
        for (const Field& field : record.fields) {
            ASSERT_TRUE(layout["fields"].contains(field.name)) << field.name;
            EXPECT_EQ(layout["fields"][field.name]["offset"], field.offset) << field.name;
        }
    }
}

TEST(Vt, EmptyScreenGivesEmptyPlainText) {
    // The engine formats an empty screen as zero bytes behind a junk pointer.
    Vt vt = make_vt();
    EXPECT_TRUE(vt.plain_text().empty());
    EXPECT_FALSE(vt.redraw().empty()) << "the redraw still carries palette and cursor";
}

TEST(Vt, AnswersStillReachTheVtAfterMoves) {
    // The engine keeps the address of the callbacks' state across moves.
    Vt first = make_vt();
    Vt moved(std::move(first));
    Vt target = make_vt({10, 5, 1, 1});
    target = std::move(moved);
    EXPECT_EQ(target.size(), grid_80x24);
    EXPECT_EQ(feed(target, "\x1b[c\x1b[18t"), "\x1b[?62;22c\x1b[8;24;80t");
}

// Redraws `source`, feeds the redraw to a fresh Vt of the same size and
// checks that both show the same screen and cursor; returns the copy.
Vt expect_round_trip(Vt& source, GridSize size, bool scrollback_carried = true) {
    Bytes redraw = source.redraw();
    Vt copy = make_vt(size);
    copy.write(redraw);
    EXPECT_EQ(text(copy.plain_text()), text(source.plain_text()));
    EXPECT_EQ(copy.cursor(), source.cursor());
    if (scrollback_carried) {
        EXPECT_EQ(copy.scrollback_rows(), source.scrollback_rows());
    }
    // Colours, attributes, modes, margins and tab stops all come back too.
    EXPECT_EQ(text(copy.redraw()), text(redraw));
    EXPECT_TRUE(copy.take_replies().empty());
    return copy;
}

TEST(VtRedraw, RoundTripRebuildsTheScreen) {
    std::string scrollback;
    for (int i = 0; i < 60; ++i) {
        scrollback += "\x1b[3" + std::to_string(i % 8) + "mhistory " + std::to_string(i) + "\x1b[0m\r\n";
    }
    struct Scene {
        const char* name;
        std::string output;
    };
    const Scene scenes[] = {
        {"colours, attributes, tab stops, wide characters, scroll region",
         scrollback + "\x1b[1mbold\x1b[0m \x1b[3;4mitalic under\x1b[0m \x1b[7mreverse\x1b[0m\r\n"
                      "\x1b[38;5;208m256\x1b[0m \x1b[38;2;1;2;3;48;2;200;100;50mtrue\x1b[0m \x1b[91mbright\x1b[0m\r\n"
                      "wide 中文字 and 👍🏽 end\r\n"
                      "\x1b[3g\x1b[5G\x1bH\x1b[13G\x1bH\x1b[1G"
                      "\x1b[3;20r\x1b[12;7H\x1b[1;32mpen"},
        {"origin mode inside a scroll region", "top\r\n\x1b[5;15r\x1b[?6h\x1b[3;7Hin region"},
        {"origin mode inside left and right margins",
         "\x1b[?69h\x1b[4;18r\x1b[10;40s\x1b[?6h\x1b[2;3Hnarrow"},
        {"cleared screen over scrollback", scrollback + "\x1b[H\x1b[2J$ "},
        {"blank rows at the bottom of the scrollback", scrollback + std::string(30, '\n') + "\x1b[H\x1b[2Jx"},
        {"132-column mode", "\x1b[?40h\x1b[?3h" + std::string(130, 'w') + "\r\nnext"},
        {"alternate screen", "primary\r\n\x1b[?1049h\x1b[5;9Halternate"},
    };
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.name);
        Vt source = make_vt();
        feed(source, scene.output);
        Vt copy = expect_round_trip(source, grid_80x24);

        // What the shell writes next lands in the same place on both: the
        // cursor, the margins, origin mode and the tab stops all hold.
        std::string next = "\tA\tB\r\n" + std::string(25, '\n') + "\x1b[1;1HZ\x1b[4;4H\x1b[1J";
        feed(source, next);
        feed(copy, next);
        EXPECT_EQ(text(copy.plain_text()), text(source.plain_text()));
        EXPECT_EQ(copy.cursor(), source.cursor());
    }
}

// The recorded streams of real programs, by name.
std::vector<std::pair<std::string, std::string>> recordings() {
    std::vector<std::pair<std::string, std::string>> streams;
    for (const auto& entry : std::filesystem::directory_iterator(FIXTURES_DIR)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("README") || name.starts_with("LICENSE")) continue;
        streams.emplace_back(name, test_support::read_file(entry.path()));
    }
    std::sort(streams.begin(), streams.end());
    return streams;
}

// How the terminal left the alternate screen it is on, by the mode it used.
std::string leave_alternate_screen(Vt& vt) {
    const auto state = test_support::read_screen(vt);
    if (state.active_screen == 0) return "";
    for (const char* mode : {"?1049", "?1047", "?47"}) {
        if (std::find(state.modes.begin(), state.modes.end(), mode) != state.modes.end()) {
            return "\x1b[" + std::string(mode) + "l";
        }
    }
    return "\x1b[?47l";
}

// Output that shows what a screen state hides: the saved cursor, the
// character sets (q is a line in the DEC set), pending wrap, tab stops, the
// scroll region and insert mode.
std::string probing_output(std::uint16_t rows) {
    std::string out = "q\x1b" "8qZ\tT";
    for (int i = 0; i < rows + 2; ++i) out += "\n";
    return out + "end\x1b[1;1Hi";
}

// A session's terminal, a twin fed the same output and never redrawn, and
// a client's terminal rebuilt from the session's redraw: all three must
// agree cell by cell now, after leaving the alternate screen, after more
// output and after resizes. That the twin agrees shows the redraw left the
// session as it was. Where the client differs only as `accepted` allows, in
// rows the engine can show but not rebuild, what follows builds on those
// differences, so only the twin is followed further. Returns whether the
// client agreed exactly.
bool expect_rebuilt(Vt& session, Vt& twin, GridSize size, test_support::EngineLimits accepted) {
    Bytes redraw = session.redraw();
    EXPECT_FALSE(redraw.empty());
    Vt client = make_vt(size);
    client.write(redraw);
    EXPECT_TRUE(client.take_replies().empty());
    const bool exact = test_support::screen_differences(session, client).empty();
    auto expect_agreed = [&](const std::string& when) {
        SCOPED_TRACE(when);
        if (exact || when == "rebuilt") {
            EXPECT_EQ(test_support::screen_differences(session, client, 12, accepted), "") << "the client's screen";
        }
        EXPECT_EQ(test_support::screen_differences(twin, session), "") << "the session, redrawn";
    };
    expect_agreed("rebuilt");
    auto all = [&](auto&& step) {
        for (Vt* vt : {&session, &twin, &client}) step(*vt);
    };
    const std::string leave = leave_alternate_screen(session);
    all([&](Vt& vt) { vt.write(bytes(leave + probing_output(size.rows))); });
    expect_agreed("after leaving the alternate screen and more output");
    for (GridSize other : {GridSize{80, 30, 8, 16}, GridSize{150, 50, 8, 16}, size}) {
        all([&](Vt& vt) { ASSERT_TRUE(vt.resize(other)); });
        expect_agreed("resized to " + std::to_string(other.cols) + "x" + std::to_string(other.rows));
    }
    return exact;
}

TEST(VtRedraw, RoundTripsRecordedProgramOutput) {
    // Most of the recordings were made at 110 x 41.
    constexpr GridSize size{110, 41, 8, 16};
    const auto streams = recordings();
    ASSERT_GT(streams.size(), 50u);
    for (const auto& [name, output] : streams) {
        SCOPED_TRACE(name);
        Vt session = make_vt(size);
        Vt twin = make_vt(size);
        feed(session, output);
        feed(twin, output);
        // ncmpcpp and vim leave rows on the alternate screen whose marks disagree.
        const bool exact = expect_rebuilt(session, twin, size, {.row_marks = true});
        const bool marks_disagree = name == "ncmpcpp-wide-chars" || name == "vim_ctrl_u";
        EXPECT_EQ(exact, !marks_disagree);
    }
}

// Each of these the engine's own formatter lost or got wrong: rebuilt from
// the redraw, the client agrees cell by cell, and goes on to agree.
TEST(VtRedraw, CarriesWhatTheFormatterLost) {
    const std::string long_line = std::string(60, 'a') + std::string(40, 'b');
    struct Scene {
        const char* name;
        GridSize size;
        std::string output;
    };
    const Scene scenes[] = {
        {"soft-wrapped lines, which a resize reflows", {40, 10, 8, 16}, long_line + "\r\n" + long_line + "\r\n$ "},
        {"the primary screen and its scrollback behind a full-screen program", {40, 10, 8, 16},
         long_line + "\r\n" + std::string(12, '\n') + "$ vim\r\n\x1b[?1049h\x1b[H\x1b[2Jediting\x1b[5;3H"},
        {"an alternate screen entered without saving the cursor", {40, 10, 8, 16},
         "shell\x1b[3;4H\x1b" "7\x1b[1;1H\x1b[?1047hfull\x1b[2;2H"},
        {"cells after a styled run and a gap", grid_80x24, "\x1b[4;7;41mab\x1b[0m\x1b[5Ccd\x1b[1m\x1b[4Cef"},
        {"hyperlinked cells", grid_80x24, "see \x1b]8;;https://example.org/\x1b\\the link\x1b]8;;\x1b\\ here"},
        {"protected cells", grid_80x24, "\x1b[1\"qkept\x1b[0\"q gone"},
        {"rows erased in a colour", grid_80x24, "\x1b[42m\x1b[2K\r\n\x1b[44mab\x1b[K\x1b[0m\r\n\x1b[45m\x1b[3X"},
        {"the title and colours a program set", grid_80x24,
         "\x1b]2;a title\x1b\\\x1b]10;rgb:12/34/56\x1b\\\x1b]11;rgb:ab/cd/ef\x1b\\\x1b]4;3;rgb:01/02/03\x1b\\text"},
        {"a saved cursor with its pen and origin mode", grid_80x24,
         "\x1b[5;10r\x1b[?6h\x1b[2;3H\x1b[1;35msaved\x1b" "7\x1b[?6l\x1b[0m\x1b[20;1Hmoved"},
        {"character sets", grid_80x24, "\x1b)0\x1b(0lqk\x0e" "x\x0f\x1b(B"},
        {"kitty keyboard flags on each screen", grid_80x24, "\x1b[>1u\x1b[?1049h\x1b[>5u"},
        {"132 and then 80 columns", {110, 30, 8, 16}, "\x1b[?40h\x1b[?3h\x1b[?3lnarrow again"},
        {"wraparound off", grid_80x24, long_line + "\x1b[?7l" + long_line},
        {"insert mode", grid_80x24, "abc\x1b[4h\x1b[1Gx"},
    };
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.name);
        Vt session = make_vt(scene.size);
        Vt twin = make_vt(scene.size);
        feed(session, scene.output);
        feed(twin, scene.output);
        EXPECT_TRUE(expect_rebuilt(session, twin, scene.size, {}));
    }
}

// A character printed in the last column leaves the next one waiting to
// wrap; after a reattach the next character lands where it does here.
TEST(VtRedraw, KeepsAPendingWrap) {
    const std::string full = std::string(79, '.');
    struct Case {
        const char* name;
        std::string output;
        std::string next;
    };
    const Case cases[] = {
        {"a narrow character", full + "x", "Z"},
        {"a wide character", std::string(78, '.') + "中", "Z"},
        {"a character with a style and a hyperlink",
         full + "\x1b[1;4;31m\x1b]8;;https://example.org/\x1b\\x\x1b]8;;\x1b\\\x1b[0m", "Z"},
        {"at the right margin, in origin mode", "\x1b[?69h\x1b[3;8r\x1b[5;20s\x1b[?6h\x1b[2;16Hx", "Z"},
        {"on the alternate screen", "primary\x1b[?1049h" + full + "x", "Z\x1b[?1049lY"},
        {"in the saved cursor", full + "x\x1b" "7\x1b[H", "\x1b" "8Z"},
        {"with wraparound turned off after", full + "x\x1b[?7l", "Z\x1b[?7hY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vt session = make_vt();
        feed(session, c.output);
        Vt client = make_vt();
        client.write(session.redraw());
        EXPECT_EQ(test_support::screen_differences(session, client), "");
        feed(session, c.next);
        feed(client, c.next);
        EXPECT_EQ(test_support::screen_differences(session, client), "") << "after " << c.next;
    }
}

// Output may stop inside an escape sequence or a character. The engine
// sees such a tail only with the rest, so a redraw can write to it, and the
// redraw ends with the tail: the client's live output goes on from there.
TEST(VtRedraw, EndsWithTheShellsUnfinishedSequence) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    const std::string long_title(70'000, 't');
    const Case cases[] = {
        {"a colour", "plain \x1b[3", "1mred\x1b[0m"},
        {"a wide character", "wide \xe4\xb8", "\xad and on"},
        {"a title", "x\x1b]2;half", " a title\x1b\\y"},
        {"a lone escape", "x\x1b", "[1mbold"},
        {"on the alternate screen", "primary\x1b[?1049halt\x1b[", "7mreverse"},
        {"a title longer than is held back", "x\x1b]2;" + long_title, "\x1b\\y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vt session = make_vt();
        Vt twin = make_vt();
        feed(session, c.before);
        feed(twin, c.before + c.after);
        Vt client = make_vt();
        client.write(session.redraw());
        feed(session, c.after);
        feed(client, c.after);
        EXPECT_EQ(test_support::screen_differences(twin, session), "") << "the session";
        EXPECT_EQ(test_support::screen_differences(session, client), "") << "the client";
    }
}

// The pieces the recordings are made of: each escape sequence whole, and
// text in runs of up to eight characters.
std::vector<std::string> recorded_pieces() {
    std::vector<std::string> pieces;
    for (const auto& [name, output] : recordings()) {
        SequenceState state;
        std::string piece;
        std::size_t characters = 0;
        for (unsigned char c : output) {
            const bool starts_sequence = c == 0x1b && state.at_rest();
            if (starts_sequence && !piece.empty()) {
                pieces.push_back(std::exchange(piece, {}));
                characters = 0;
            }
            piece += static_cast<char>(c);
            const bool at_rest = state.advance(c);
            const bool in_text = piece[0] != '\x1b';
            if (at_rest && (!in_text || ++characters == 8)) {
                pieces.push_back(std::exchange(piece, {}));
                characters = 0;
            }
        }
        if (!piece.empty()) pieces.push_back(piece);
    }
    std::sort(pieces.begin(), pieces.end());
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    return pieces;
}

// Streams put together at random from the recordings' pieces, fed in chunks
// cut anywhere (inside sequences and characters too), redrawn at a chunk's
// end; the rest then goes to the session, its twin and the client alike.
TEST(VtRedraw, RoundTripsRandomStreamsOfRecordedPieces) {
    const auto pieces = recorded_pieces();
    ASSERT_GT(pieces.size(), 1000u);
    int exact_streams = 0;
    for (std::uint32_t seed = 1; seed <= 100; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const GridSize size{static_cast<std::uint16_t>(20 + random() % 100),
                            static_cast<std::uint16_t>(5 + random() % 40), 8, 16};
        std::string stream;
        for (int i = 0; i < 400; ++i) stream += pieces[random() % pieces.size()];
        const std::size_t redraw_at = random() % stream.size();
        Vt session = make_vt(size);
        Vt twin = make_vt(size);
        for (std::size_t at = 0; at < redraw_at;) {
            const std::size_t chunk = std::min<std::size_t>(1 + random() % 64, redraw_at - at);
            feed(session, std::string_view(stream).substr(at, chunk));
            at += chunk;
        }
        feed(twin, std::string_view(stream).substr(0, redraw_at));
        Vt client = make_vt(size);
        client.write(session.redraw());
        // A client rebuilt exactly must stay exact whatever comes next: any
        // state the comparison cannot see and the redraw lost would show.
        const bool exact = test_support::screen_differences(session, client).empty();
        EXPECT_EQ(test_support::screen_differences(session, client, 12, test_support::all_engine_limits), "")
            << "the client's screen";
        const std::string rest = stream.substr(redraw_at);
        for (Vt* vt : {&session, &twin, &client}) feed(*vt, rest);
        if (exact) {
            EXPECT_EQ(test_support::screen_differences(session, client), "") << "the client, afterwards";
        }
        EXPECT_EQ(test_support::screen_differences(twin, session), "") << "the session, redrawn";
        if (HasFailure()) break;
        exact_streams += expect_rebuilt(session, twin, size, test_support::all_engine_limits) && exact;
        if (HasFailure()) break;
    }
    // Most streams leave no state the engine cannot rebuild, and are followed to the end.
    EXPECT_GT(exact_streams, 50) << exact_streams;
}

// ---- the scrollback cache ----------------------------------------------------------

// Lines of scrollback numbered from `first`: some coloured, some long enough
// to wrap at 80 columns and some with wide characters, as a shell's output has.
std::string numbered_lines(int first, int count) {
    std::string out;
    for (int i = first; i < first + count; ++i) {
        out += "\x1b[3" + std::to_string(i % 8) + "m" + std::to_string(i) + "\x1b[0m";
        if (i % 7 == 0) out += " " + std::string(60 + i % 90, static_cast<char>('a' + i % 26));
        if (i % 11 == 0) out += " 中文 \x1b[4mu\x1b[0m";
        out += "\r\n";
    }
    return out;
}

// A session whose redraws are cached, as attaches redraw it, and a twin fed
// the same output that is only ever redrawn in full. Whatever the cache
// holds, the session's cached redraw must be its full redraw byte for byte;
// the full redraws of session and twin must agree too, and so must the two
// cell by cell, which shows the viewport the cache pins changes nothing else;
// and a client's terminal rebuilt from the cached redraw agrees with the session.
struct CachedPair {
    explicit CachedPair(GridSize size) : size(size), session(make_vt(size)), twin(make_vt(size)) {}

    void write(std::string_view output) {
        feed(session, output);
        feed(twin, output);
    }
    void resize(GridSize to) {
        ASSERT_TRUE(session.resize(to));
        ASSERT_TRUE(twin.resize(to));
        size = to;
    }
    // The cached redraw, after checking it as above; cell by cell only when
    // `cells` is set, as reading every cell takes longest.
    Redraw expect_cached_is_full(test_support::EngineLimits accepted = {}, bool cells = true) {
        Redraw cached = session.cached_redraw();
        const Bytes full = session.redraw();
        EXPECT_FALSE(cached.empty());
        EXPECT_TRUE(cached.joined() == full) << "the cached redraw differs from the full one";
        EXPECT_TRUE(twin.redraw() == full) << "the twin's full redraw differs";
        if (!cells) return cached;
        // The engine keeps the scrollback budget of the size it was made at,
        // and rows a resize made may take more of it than printing them
        // would: the client's terminal is made with room for any scrollback.
        Vt client = make_vt({2'000, 1'000, 8, 16});
        EXPECT_TRUE(client.resize(size));
        client.write(cached.joined());
        const auto state = test_support::read_screen(session);
        auto described = [](const std::vector<std::string>& differences) {
            std::string out;
            for (const auto& difference : differences) out += difference + "\n";
            return out;
        };
        EXPECT_EQ(described(test_support::differences(test_support::read_screen(twin), state)), "") << "the twin";
        EXPECT_EQ(described(test_support::differences(state, test_support::read_screen(client), 12, accepted)), "")
            << "the client";
        return cached;
    }

    GridSize size;
    Vt session;
    Vt twin;
};

// The bytes of b in pieces it shares with a: the same buffers, not copies.
std::size_t shared_bytes(const Redraw& a, const Redraw& b) {
    std::size_t shared = 0;
    for (const auto& piece : b.pieces) {
        if (std::find(a.pieces.begin(), a.pieces.end(), piece) != a.pieces.end()) shared += piece->size();
    }
    return shared;
}

// Once a redraw has cached the scrollback, the next one sends the same
// buffers for it and formats only the rows that came since; every change
// to the rows of the scrollback is seen, and what the cache then holds is
// dropped or trimmed to what the engine still holds.
TEST(VtCachedRedraw, ReusesTheScrollbackUntilItsRowsChange) {
    const std::string fill = numbered_lines(0, 1'500);
    // Rows that switching to 132 columns and back leaves as they were, but
    // made anew, with every page in its place: the cache must not count on them.
    auto short_lines = [](int first, int count) {
        std::string out;
        for (int i = first; i < first + count; ++i) out += "\x1b[3" + std::to_string(i % 8) + "mrow " + std::to_string(i) + "\r\n";
        return out;
    };
    const std::string short_fill = short_lines(0, 1'500);
    // Past the screen, so the viewport stays on its row through the switches.
    const std::string short_more = short_lines(1'500, 300);
    struct Case {
        const char* name;
        GridSize size;
        std::string before;
        std::function<void(CachedPair&)> change;
        bool keeps_pieces;  // some pieces of the first redraw are sent again
    };
    auto output = [](std::string text) { return [text](CachedPair& pair) { pair.write(text); }; };
    const Case cases[] = {
        {"more output", grid_80x24, fill, output(numbered_lines(3'000, 500)), true},
        {"output on the alternate screen and back", grid_80x24, fill,
         output("\x1b[?1049h" + numbered_lines(0, 100) + "\x1b[?1049l" + numbered_lines(3'000, 40)), true},
        // 19 pages of 576 rows at 80 columns; past them the oldest go.
        {"output that drops the oldest pages", grid_80x24, numbered_lines(0, 10'500),
         output(numbered_lines(10'500, 1'500)), true},
        {"output that drops every page the cache holds", grid_80x24, fill, output(numbered_lines(3'000, 12'000)),
         false},
        {"the scrollback erased", grid_80x24, fill, output("\x1b[3J" + numbered_lines(5'000, 3'500)), false},
        {"a reset", grid_80x24, fill, output("\x1b" "c\x1b[?2027h" + numbered_lines(5'000, 3'500)), false},
        {"132 columns and back at 80", grid_80x24, short_fill, output(short_more + "\x1b[?40h\x1b[?3h\x1b[?3l"), false},
        {"80 columns and back at 132", {132, 24, 9, 18}, short_fill, output(short_more + "\x1b[?40h\x1b[?3l\x1b[?3h"),
         false},
        {"132 columns from 100", {100, 24, 9, 18}, fill, output("\x1b[?40h\x1b[?3h" + numbered_lines(3'000, 50)),
         false},
        {"132-column mode refused", grid_80x24, fill, output("\x1b[?3h\x1b[?3l" + numbered_lines(3'000, 50)), true},
        {"narrower", grid_80x24, fill, [](CachedPair& pair) { pair.resize({60, 24, 9, 18}); }, false},
        {"more rows", grid_80x24, fill, [](CachedPair& pair) { pair.resize({80, 40, 9, 18}); }, false},
        {"a resize on the alternate screen", grid_80x24, fill + "\x1b[?1049hfull screen",
         [](CachedPair& pair) {
             pair.resize({100, 30, 9, 18});
             pair.write("\x1b[?1049l");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CachedPair pair(c.size);
        pair.write(c.before);
        // Erasing the scrollback leaves rows whose marks disagree; a row of
        // the top may be a continuation once its line's first rows are gone.
        const test_support::EngineLimits marks{.row_marks = true};
        const Redraw first = pair.expect_cached_is_full(marks);
        EXPECT_GT(pair.session.scrollback_cache_bytes(), 0u);
        const Redraw again = pair.expect_cached_is_full(marks, false);
        // All but the palette and modes, the rows of the last group or two
        // of the scrollback, the screens and the cursors.
        EXPECT_LT(again.size() - shared_bytes(first, again), 24'000u);
        c.change(pair);
        const Redraw after = pair.expect_cached_is_full(marks);
        EXPECT_EQ(shared_bytes(first, after) > 0, c.keeps_pieces);
        pair.write(numbered_lines(20'000, 300));
        pair.expect_cached_is_full(marks, false);
    }
}

// Every recorded program's output, after a scrollback of shell output and
// with cached redraws at three places in it, as attaches in the middle of
// a program would come, sends what a full redraw sends.
TEST(VtCachedRedraw, MatchesTheFullRedrawOfEveryRecording) {
    constexpr GridSize size{110, 41, 8, 16};
    for (const auto& [name, output] : recordings()) {
        SCOPED_TRACE(name);
        CachedPair pair(size);
        pair.write(numbered_lines(0, 400));
        for (std::size_t third = 0; third < 3; ++third) {
            const std::size_t from = third * output.size() / 3;
            const std::size_t to = third == 2 ? output.size() : (third + 1) * output.size() / 3;
            pair.write(std::string_view(output).substr(from, to - from));
            // ncmpcpp and vim leave rows on the alternate screen whose marks disagree.
            pair.expect_cached_is_full({.row_marks = true}, third == 2);
        }
        if (HasFailure()) break;
    }
}

// A redraw that builds the cache a step at a time, as an attach does between
// its turns with the state lock, with output and pruning in between, sends
// what a full redraw sends.
TEST(VtCachedRedraw, BuildsTheCacheInSteps) {
    CachedPair pair({120, 30, 8, 16});
    pair.write(numbered_lines(0, 9'000));
    int steps = 0;
    for (int line = 9'000; pair.session.extend_scrollback_cache(100) && steps < 1'000; line += 40, ++steps) {
        pair.write(numbered_lines(line, 40));
    }
    EXPECT_GT(steps, 50);
    EXPECT_LT(steps, 1'000) << "the cache never caught up";
    EXPECT_GT(pair.session.scrollback_cache_bytes(), 0u);
    pair.expect_cached_is_full();
    // On the alternate screen no step adds anything; the redraw still can.
    pair.write("\x1b[?1049h" + numbered_lines(0, 10));
    EXPECT_FALSE(pair.session.extend_scrollback_cache(100));
    pair.expect_cached_is_full();
}

// Seeded random sequences of what changes a scrollback, with cached redraws
// (whole, or built in steps) in between: pieces of the recordings, runs of
// lines that wrap and drop the oldest pages, resizes to widths the column
// mode switches to and from, erasing the scrollback, resets, switches to
// 132 or 80 columns and back within one write, and the alternate screen.
TEST(VtCachedRedraw, FollowsRandomSequencesOfOutputResizesAndErases) {
    const auto pieces = recorded_pieces();
    ASSERT_GT(pieces.size(), 1000u);
    const GridSize sizes[] = {grid_80x24, {132, 30, 8, 16}, {60, 20, 8, 16}, {100, 40, 8, 16}};
    int line = 0;
    for (std::uint32_t seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        CachedPair pair(sizes[random() % std::size(sizes)]);
        for (int event = 0; event < 14 && !HasFailure(); ++event) {
            std::string output;
            switch (random() % 9) {
                case 0:
                case 1:
                    for (int i = 0; i < 200; ++i) output += pieces[random() % pieces.size()];
                    output += "\x1b[?1049l\x1b[0m\x1b[r\x1b[?6l\x1b[?7h\r\n";
                    break;
                case 2:
                case 3:
                    output = numbered_lines(line, static_cast<int>(random() % 5'000));
                    break;
                case 4:
                    pair.resize(sizes[random() % std::size(sizes)]);
                    break;
                case 5:
                    // A reset turns grapheme clustering off, which a client's
                    // terminal cannot be told; it is turned on again.
                    output = random() % 2 ? "\x1b[3J" : "\x1b" "c\x1b[?2027h";
                    break;
                case 6:
                    // Back at 132 only from 132: a reset keeps the width the
                    // mode set, and a client could not be given it.
                    output = test_support::read_screen(pair.session).cols == 132 && pair.size.cols == 132
                                 ? "\x1b[?40h\x1b[?3l\x1b[?3h"
                                 : "\x1b[?40h\x1b[?3h\x1b[?3l";
                    break;
                case 7:
                    output = "\x1b[?1049h" + numbered_lines(line, 30) + (random() % 2 ? "\x1b[?1049l" : "");
                    break;
                case 8:
                    for (int step = 0; step < 20 && pair.session.extend_scrollback_cache(150); ++step) {
                        pair.write(numbered_lines(line, 20));
                        line += 20;
                    }
                    break;
            }
            line += 6'000;
            pair.write(output);
            pair.expect_cached_is_full(test_support::all_engine_limits, event % 4 == 3);
        }
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace tavrel::vt
