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
