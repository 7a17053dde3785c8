// One session's terminal engine (libghostty-vt): it mirrors the shell's
// screen, answers the shell's terminal queries and redraws the screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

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

// Wraps one engine terminal. Not thread-safe: the owner serialises every call.
// Move-only; dropping it frees the engine terminal.
class Vt {
public:
    // Makes and configures an engine terminal ("Vt::new"). Zero columns or rows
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
    // The screen as VT escape sequences; empty only when the engine fails, as
    // a good redraw always ends with the cursor's position. Fed to a fresh
    // terminal of the same size it rebuilds the screen, its scrollback, the
    // terminal state the engine can format and the cursor position.
    Bytes redraw();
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
    Vt(void* terminal, GridSize size, std::unique_ptr<Effects> effects, const colors::TerminalColors& colors);
    // Hands colors_ to the engine; the engine's results are not looked at.
    void apply_colors();

    void* terminal_ = nullptr;
    GridSize size_;
    std::unique_ptr<Effects> effects_;
    colors::TerminalColors colors_;
};

// The engine's version text ("0.1.0-dev"), empty when it gives none.
const std::string& engine();

// Whether a background counts as dark (single-precision luma at most 127.5).
bool is_dark(colors::Rgb background);

}  // namespace tavrel::vt
