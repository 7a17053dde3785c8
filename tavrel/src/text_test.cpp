#include "text.hpp"

#include <gtest/gtest.h>

namespace tavrel::text {
namespace {

// One U+FFFD per maximal ill-formed subsequence, as Unicode recommends: a
// truncated sequence is one replacement, bytes that can begin nothing are
// one each.
TEST(FromUtf8Lossy, ReplacesEachMaximalBadSubsequenceOnce) {
    const struct {
        std::string bytes, text;
    } cases[] = {
        {"plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"a\xff" "b", "a\uFFFDb"},
        {"\x80\x80", "\uFFFD\uFFFD"},               // lone continuations
        {"\xe2\x82" "a", "\uFFFD" "a"},             // truncated three-byte sequence
        {"\xf0\x9f\x98", "\uFFFD"},                 // truncated at the end
        {"\xc0\xaf", "\uFFFD\uFFFD"},               // overlong
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},     // a surrogate
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(from_utf8_lossy(c.bytes), c.text) << c.bytes;
}

// The command line and the shell's path must be text: each boundary of the
// well-formed ranges, one byte inside and one outside.
TEST(IsUtf8, AcceptsOnlyWellFormedSequencesThroughout) {
    const struct {
        std::string bytes;
        bool text;
    } cases[] = {
        {"", true},
        {"plain \x7f", true},
        {"\xc2\x80\xdf\xbf", true},                  // U+0080, U+07FF
        {"\xc1\xbf", false},                          // overlong U+007F
        {"\xe0\xa0\x80\xef\xbf\xbf", true},          // U+0800, U+FFFF
        {"\xe0\x9f\xbf", false},                      // overlong U+07FF
        {"\xed\x9f\xbf", true},                       // U+D7FF
        {"\xed\xa0\x80", false},                      // U+D800, a surrogate
        {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},  // U+10000, U+10FFFF
        {"\xf0\x8f\xbf\xbf", false},                  // overlong U+FFFF
        {"\xf4\x90\x80\x80", false},                  // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"a\xe2\x82", false},                          // cut short at the end
        {"\xe2\x82" "a", false},                       // cut short by the next character
        {"\x80", false},                                // a lone continuation
    };
    for (const auto& c : cases) EXPECT_EQ(is_utf8(c.bytes), c.text) << quoted(c.bytes);
}

TEST(Quoted, EscapesWhatCannotBeShownAsItIs) {
    const struct {
        std::string text, quoted;
    } cases[] = {
        {"a b", "\"a b\""},
        {"", "\"\""},
        {"\xc3\xa9", "\"\xc3\xa9\""},
        {"q\"\\", "\"q\\\"\\\\\""},
        {std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
        {"\x1b[2J\x7f", "\"\\u{1b}[2J\\u{7f}\""},
        {"\xc2\x85\xe2\x80\xae", "\"\\u{85}\\u{202e}\""},  // NEL, right-to-left override
        {"a\xff", "\"a\\xff\""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::quoted(c.text), c.quoted) << c.text;
}

}  // namespace
}  // namespace tavrel::text
