/*
 * Builds the benchmark's text in memory and writes byte spans to disk. Each generator starts a
 * Random from its own constant seed and appends colour sequences, words and line feeds to one
 * growing buffer. Each draw moves the shared state on, so adding, removing or reordering a draw
 * changes the bytes that follow it. Column counters track printable cells and leave out the escape
 * sequences, which is how a line keeps its width whatever its colours.
 */
#include "corpus.hpp"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace vornix_bench {

namespace {

// xorshift64*: cheap, and the same sequence on every machine.
class Random {
public:
    // The seed must not be zero: shifts and exclusive-ors of zero stay zero, and each draw would
    // then return 0.
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        // The product is returned but not stored, so the state itself advances by the three shift
        // steps alone.
        return state_ * 0x2545f4914f6cdd1dULL;
    }
    std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

private:
    std::uint64_t state_;
};

void append(tavrel::Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// One colour-setting sequence of a kind drawn at random.
void append_colour(tavrel::Bytes& out, Random& random) {
    // The longest sequence, a true colour with three-digit parts, takes 19 characters and a
    // terminating zero, so 32 bytes hold each kind.
    char sequence[32];
    switch (random.below(4)) {
        case 0: std::snprintf(sequence, sizeof sequence, "\x1b[%zum", 31 + random.below(7)); break;
        case 1: std::snprintf(sequence, sizeof sequence, "\x1b[1;%zum", 91 + random.below(7)); break;
        case 2: std::snprintf(sequence, sizeof sequence, "\x1b[38;5;%zum", random.below(256)); break;
        default:
            std::snprintf(sequence, sizeof sequence, "\x1b[38;2;%zu;%zu;%zum", random.below(256), random.below(256),
                          random.below(256));
    }
    append(out, sequence);
}

constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view punctuation = ".,:;-_/()[]{}=+*#@%&!?<>|~'\"";

void append_word(tavrel::Bytes& out, Random& random, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const bool punct = random.below(12) == 0;
        // The first 26 characters are the lower-case letters, so three in four of the
        // non-punctuation draws are lower case and the fourth picks from all 62.
        const std::string_view set = punct ? punctuation : letters.substr(0, random.below(4) == 0 ? 62 : 26);
        out.push_back(static_cast<std::uint8_t>(set[random.below(set.size())]));
    }
}

// Lines of words; coloured makes about a third of them carry colour runs.
tavrel::Bytes word_lines(std::size_t size, bool coloured_lines) {
    Random random(0x766f726e6978ULL);
    tavrel::Bytes out;
    out.reserve(size + 512);
    while (out.size() < size) {
        const std::size_t width = 20 + random.below(180);
        // Without colour the draw is skipped as well, so plain_text differs from terminal_text in
        // its words, not just in its colours.
        const bool coloured = coloured_lines && random.below(3) == 0;
        std::size_t column = 0;
        while (column < width) {
            // The word is cut to the room left: at column 15 of a 20-wide line, a draw of 8
            // becomes 5.
            const std::size_t length = std::min<std::size_t>(1 + random.below(11), width - column);
            const bool colour_run = coloured && random.below(4) == 0;
            if (colour_run) append_colour(out, random);
            append_word(out, random, length);
            if (colour_run) append(out, "\x1b[0m");
            column += length;
            if (column < width) {
                out.push_back(' ');
                ++column;
            }
        }
        out.push_back('\n');
    }
    return out;
}

}  // namespace

tavrel::Bytes terminal_text(std::size_t size) { return word_lines(size, true); }

tavrel::Bytes plain_text(std::size_t size) { return word_lines(size, false); }

tavrel::Bytes colour_rich_text(std::size_t size, std::size_t cols) {
    Random random(0x636f6c6f7572ULL);
    tavrel::Bytes out;
    // A cell takes at most 12 bytes, 11 of colour and one letter, so the slack covers the last
    // line's overshoot at normal widths.
    out.reserve(size + 16 * cols);
    while (out.size() < size) {
        for (std::size_t column = 0; column < cols; ++column) {
            append(out, "\x1b[38;5;" + std::to_string(random.below(256)) + "m");
            out.push_back(static_cast<std::uint8_t>(letters[random.below(letters.size())]));
        }
        append(out, "\x1b[0m\n");
    }
    return out;
}

tavrel::Bytes coloured_lines(std::size_t count, std::size_t cols) {
    Random random(0x73637265656eULL);
    tavrel::Bytes out;
    out.reserve(count * (cols + cols / 2));
    for (std::size_t line = 0; line < count; ++line) {
        std::size_t column = 0;
        while (column < cols) {
            const std::size_t length = std::min<std::size_t>(2 + random.below(9), cols - column);
            // Runs are not reset in between, so bold from one run lasts through the later ones
            // until the reset at the line's end.
            append_colour(out, random);
            append_word(out, random, length);
            column += length;
        }
        append(out, "\x1b[0m\n");
    }
    return out;
}

tavrel::Bytes with_carriage_returns(std::span<const std::uint8_t> text) {
    tavrel::Bytes out;
    out.reserve(text.size() + text.size() / 32);
    for (const std::uint8_t byte : text) {
        // Bytes already there are not looked at: "\n" becomes "\r\n", but "\r\n" would become
        // "\r\r\n".
        if (byte == '\n') out.push_back('\r');
        out.push_back(byte);
    }
    return out;
}

tavrel::Result<void> write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    const tavrel::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return tavrel::Error::last_os();
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than offered, so the next one continues at done; an
        // interrupted call leaves done unchanged and is repeated.
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tavrel::Error::last_os();
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace vornix_bench
