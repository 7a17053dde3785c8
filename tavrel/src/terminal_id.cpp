/*
 * Converts a session's identifier between 16 bytes and UUID text, and hashes it for unordered
 * containers. parse picks the form by length, strips what surrounds the digits and reads them in
 * one loop; to_string writes a single form, which parse reads back to the same bytes.
 */
#include "terminal_id.hpp"

#include <cstring>

namespace tavrel::protocol {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only text is folded, and only A to Z; lower must already be in lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// The splitmix64 finaliser. Clients usually make random ids, but nothing
// makes them, so every bit of the id reaches every bit of the hash rather
// than a few bytes being taken as they stand.
std::uint64_t mix64(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

}  // namespace

std::optional<TerminalId> TerminalId::parse(std::string_view text) {
    bool hyphenated = true;
    // The length decides the form and also bounds the loop below: 32 digits, 36 with four hyphens,
    // 38 with braces, 45 with the nine-character prefix.
    switch (text.size()) {
        case 32: hyphenated = false; break;
        case 36: break;
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            text = text.substr(1, 36);
            break;
        case 45:
            if (!equals_ignoring_case(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
            text.remove_prefix(9);
            break;
        default: return std::nullopt;
    }
    TerminalId id;
    std::size_t at = 0;
    for (std::uint8_t& byte : id.bytes) {
        // at counts characters: four bytes bring it to 8, the hyphen to 9, two more bytes to 13. A
        // hyphen anywhere else fails as a digit.
        if (hyphenated && (at == 8 || at == 13 || at == 18 || at == 23)) {
            if (text[at] != '-') return std::nullopt;
            ++at;
        }
        const int high = hex_digit(text[at]);
        const int low = hex_digit(text[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        byte = static_cast<std::uint8_t>(high << 4 | low);
        at += 2;
    }
    return id;
}

std::string TerminalId::to_string() const {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // i counts bytes, so these four land at characters 8, 13, 18 and 23, where parse expects
        // them.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0xf];
    }
    return text;
}

}  // namespace tavrel::protocol

std::size_t std::hash<tavrel::protocol::TerminalId>::operator()(const tavrel::protocol::TerminalId& id) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, id.bytes.data(), 8);
    std::memcpy(&low, id.bytes.data() + 8, 8);
    // Mixing low first keeps the halves apart: a bare high ^ low would be 0 for every id with two
    // equal halves.
    return static_cast<std::size_t>(tavrel::protocol::mix64(high ^ tavrel::protocol::mix64(low)));
}
