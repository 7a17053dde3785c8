/*
 * Reads UTF-8 one character at a time and builds a validity check, a lossy conversion and a
 * quoted, escaped form on that. The three loops share one pattern: decode the front of the view,
 * act on the result, then drop the decoded length. That length is at least 1 even for malformed
 * input, so the loops end.
 */
#include "text.hpp"

#include <cstdio>
#include <optional>

namespace tavrel::text {

namespace {

constexpr char32_t replacement = 0xFFFD;

// Does not reject surrogates or values above U+10FFFF; the caller has to pass a valid code point.
// U+FFFD takes the three-byte branch and becomes EF BF BD.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Controls, and the invisible characters that hide or reorder text around
// them (soft hyphen, zero-width and bidirectional marks, separators, tags).
bool printable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c == 0xAD || c == 0x61C || c == 0x180E || c == 0xFEFF) return false;
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E)) return false;
    if ((c >= 0x2060 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
    if (c >= 0xE0000 && c <= 0xE007F) return false;
    return true;
}

}  // namespace

// Needs at least one byte, as it reads bytes[0] unchecked. On failure there is no code point, and
// the length covers the bytes that began a valid sequence, or 1 for a bad lead byte.
Decoded decode(std::string_view bytes) {
    const auto lead = static_cast<std::uint8_t>(bytes[0]);
    if (lead < 0x80) return {lead, 1};

    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    char32_t value = 0;
    // Starts at C2 because C0 and C1 could only encode values that fit in one byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;  // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;  // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return {std::nullopt, 1};
    }

    for (std::size_t i = 1; i < length; ++i) {
        // Input ends inside the character: E2 82 alone gives length 2.
        if (i >= bytes.size()) return {std::nullopt, i};
        const auto byte = static_cast<std::uint8_t>(bytes[i]);
        const std::uint8_t min = i == 1 ? low : 0x80;
        const std::uint8_t max = i == 1 ? high : 0xBF;
        // The offending byte is left out of the length because it may start the next character: E2
        // 82 41 fails with length 2, and 41 is then read as "A".
        if (byte < min || byte > max) return {std::nullopt, i};
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (byte & 0x3F);
    }
    return {value, length};
}

bool is_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const Decoded d = decode(bytes);
        if (!d.code_point) return false;
        bytes.remove_prefix(d.length);
    }
    return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a starting size: one bad byte grows to a three-byte replacement.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Decoded d = decode(bytes);
        if (d.code_point)
            out.append(bytes.substr(0, d.length));
        else
            append_utf8(out, replacement);
        bytes.remove_prefix(d.length);
    }
    return out;
}

std::string from_utf8_lossy(std::span<const std::uint8_t> bytes) {
    return from_utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    char hex[16];
    while (!text.empty()) {
        const Decoded d = decode(text);
        if (!d.code_point) {
            for (std::size_t i = 0; i < d.length; ++i) {
                // Going through uint8_t avoids sign extension; where char is signed, byte E9 would
                // otherwise print as ffffffe9.
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(static_cast<std::uint8_t>(text[i])));
                out += hex;
            }
        } else {
            const char32_t c = *d.code_point;
            switch (c) {
                case '"': out += "\\\""; break;
                // Doubled so that a literal \x41 in the text cannot be mistaken for an escaped
                // byte.
                case '\\': out += "\\\\"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\n': out += "\\n"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (printable(c)) {
                        out.append(text.substr(0, d.length));
                    } else {
                        std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
                        out += hex;
                    }
            }
        }
        text.remove_prefix(d.length);
    }
    out += '"';
    return out;
}

}  // namespace tavrel::text
