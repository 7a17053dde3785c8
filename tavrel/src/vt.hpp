// One session's terminal engine (libghostty-vt): it mirrors the shell's
// screen, answers the shell's terminal queries and redraws the screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base.hpp"
#include "colors.hpp"

namespace tavrel::vt {

struct GridSize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::uint16_t cell_width = 0;   // pixels
    std::uint16_t cell_height = 0;  // pixels
    bool operator==(const GridSize&) const = default;
};

// A cursor position on the active screen, 0-based.
struct Cursor {
    std::uint16_t col = 0;
    std::uint16_t row = 0;
    bool operator==(const Cursor&) const = default;
};

struct Effects;
struct EngineAccess;
struct ScrollbackCache;

// A redraw in the pieces it was made of: its bytes are the pieces' bytes one
// after another. Pieces of the primary screen's scrollback come from the
// scrollback cache and are shared with it.
struct Redraw {
    std::vector<SharedBytes> pieces;

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    Bytes joined() const;
};

// Where a byte stream stands between escape sequences and UTF-8 characters,
// as the engine's parser sees it, so that output can be cut where the
// parser is at rest.
class SequenceState {
public:
    // Takes one more byte; true when the stream is at rest after it.
    bool advance(std::uint8_t byte);
    bool at_rest() const { return state_ == 0 && utf8_left_ == 0; }

private:
    std::uint8_t state_ = 0;  // a state of the parser, 0 at rest
    std::uint8_t utf8_left_ = 0;  // continuation bytes the current character still needs
};

// Wraps one engine terminal. Not thread-safe: the owner serialises every call.
// Move-only; dropping it frees the engine terminal.
class Vt {
public:
    // Makes and configures an engine terminal. Zero columns or rows
    // are refused with an error and leave nothing allocated.
    static Result<Vt> create(GridSize size, const colors::TerminalColors& colors);

    Vt(Vt&& other) noexcept;
    Vt& operator=(Vt&& other) noexcept;
    Vt(const Vt&) = delete;
    Vt& operator=(const Vt&) = delete;
    ~Vt();

    void write(std::span<const std::uint8_t> data);
    // Resizes the engine terminal. When the engine refuses, the terminal,
    // size() and the size the shell is told all stay as they were.
    Result<void> resize(GridSize size);
    void set_colors(const colors::TerminalColors& colors);
    // The terminal as VT escape sequences; empty only when the engine fails,
    // as a good redraw always ends with the cursor's position. Fed to a fresh
    // terminal of the same size it rebuilds both screens with their cells,
    // soft wraps and scrollback, the cursor (a pending wrap included), the
    // saved cursor, the modes and the rest of the state the engine can show,
    // and ends with any escape sequence the shell has not finished yet, so
    // that the output after it continues as it does here. The engine shows
    // only its active screen and no saved cursor, so a redraw switches it to
    // the primary screen and restores the saved cursor to read them, and
    // then puts back everything as it was.
    Bytes redraw();
    // The same bytes as redraw(), but the rows of the primary screen's
    // scrollback come from the scrollback cache, which this first checks
    // against the engine and brings up to date: only rows the cache does not
    // hold yet, and the rest of the terminal, are formatted. The first call
    // builds the cache; it is kept until the scrollback it holds changes.
    Redraw cached_redraw();
    // Brings the scrollback cache up to date by at most about `rows` rows;
    // true while more remain. So a redraw can build most of the cache in
    // short steps, between which the owner may let the engine go on.
    // Adds nothing while the alternate screen is active.
    bool extend_scrollback_cache(std::size_t rows);
    // The bytes the scrollback cache holds.
    std::size_t scrollback_cache_bytes() const;
    // The engine's binary snapshot, or nothing when the engine cannot make one.
    std::optional<Bytes> snapshot();
    // The active screen with its scrollback as plain text, rows joined by "\n"
    // and trailing blanks dropped; what a reader sees, for comparing screens.
    Bytes plain_text();
    Cursor cursor() const;
    // Rows of scrollback the engine holds now.
    std::size_t scrollback_rows() const;

    GridSize size() const { return size_; }
    // The bytes the engine wants written back to the shell, taken whole.
    Bytes take_replies();

private:
    // Tests read the engine terminal cell by cell through it.
    friend struct EngineAccess;

    // The redraw in pieces, the scrollback from the cache when `cache` is set.
    Redraw redraw_pieces(ScrollbackCache* cache);

    Vt(void* terminal, GridSize size, std::unique_ptr<Effects> effects, const colors::TerminalColors& colors);
    // Hands colors_ to the engine; the engine's results are not looked at.
    void apply_colors();

    void* terminal_ = nullptr;
    GridSize size_;
    std::unique_ptr<Effects> effects_;
    colors::TerminalColors colors_;
    // Output held back from the engine because it ends inside an escape
    // sequence or a character: the engine sees it whole, with what follows,
    // and meanwhile its parser is at rest, so a redraw may write to it.
    Bytes unfinished_;
    SequenceState sequence_;
    // Held output grew past its bound and went to the engine unfinished.
    bool engine_mid_sequence_ = false;
    // The primary screen's scrollback as redrawn, none until a cached redraw.
    std::unique_ptr<ScrollbackCache> scrollback_cache_;
};

// The engine's version text ("0.1.0-dev"), empty when it gives none.
const std::string& engine();

// Whether a background counts as dark (single-precision luma at most 127.5).
bool is_dark(colors::Rgb background);

}  // namespace tavrel::vt
