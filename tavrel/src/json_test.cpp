// The JSON reader and writer every part of the daemon shares: what they
// refuse, how they sort numbers and merge repeated names, and the exact text
// they write.
#include "json.hpp"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

#include "protocol_text.hpp"

namespace tavrel::protocol {
namespace {

using test_support::as_bytes;
using test_support::json;
using test_support::nested;

// ---------------------------------------------------------------------------
// read_json

TEST(ReadJson, RefusesEveryTextThatIsNotExactlyOneValue) {
    // The kind depends on whether more bytes could still complete the text. UnexpectedEof means it
    // ended too early, as "tru" does, which could become "true"; InvalidData means a byte already
    // present rules out a value, as the "x" in "{}x" does.
    struct Case {
        const char* name;
        std::string text;
        ErrorKind kind;
    };
    // Rows with a NUL give std::string an explicit length. A plain literal would end at the NUL,
    // so "{}\0x" would arrive as "{}" and be accepted.
    const Case cases[] = {
        {"empty", "", ErrorKind::UnexpectedEof},
        {"white space only", " \t\r\n", ErrorKind::UnexpectedEof},
        {"unfinished object", R"({"req":1)", ErrorKind::UnexpectedEof},
        {"unfinished string", R"("abc)", ErrorKind::UnexpectedEof},
        {"unfinished literal", "tru", ErrorKind::UnexpectedEof},
        {"unfinished escape", R"("\u00)", ErrorKind::UnexpectedEof},
        {"two values", "{} {}", ErrorKind::InvalidData},
        {"trailing byte", "{}x", ErrorKind::InvalidData},
        {"trailing NUL", std::string("{}\0", 3), ErrorKind::InvalidData},
        {"NUL before trailing bytes", std::string("{}\0x", 4), ErrorKind::InvalidData},
        {"NUL alone", std::string(1, '\0'), ErrorKind::InvalidData},
        {"trailing form feed", "{}\f", ErrorKind::InvalidData},
        {"byte-order mark", "\xef\xbb\xbf{}", ErrorKind::InvalidData},
        {"half a byte-order mark", "\xef\xbb", ErrorKind::InvalidData},
        {"lone high surrogate", R"("\ud800")", ErrorKind::InvalidData},
        {"lone low surrogate", R"("\udc00")", ErrorKind::InvalidData},
        {"high surrogate before a letter", R"("\ud83dx")", ErrorKind::InvalidData},
        {"surrogates reversed", R"("\ude00\ud83d")", ErrorKind::InvalidData},
        {"1e400", "1e400", ErrorKind::InvalidData},
        {"-1e400 inside an array", "[-1e400]", ErrorKind::InvalidData},
        {"raw control character", "\"a\x01\"", ErrorKind::InvalidData},
        {"raw line feed", "\"a\nb\"", ErrorKind::InvalidData},
        {"raw NUL", std::string("\"a\0\"", 4), ErrorKind::InvalidData},
        {"stray continuation byte", "\"\x80\"", ErrorKind::InvalidData},
        {"overlong encoding", "\"\xc0\xaf\"", ErrorKind::InvalidData},
        {"encoded surrogate", "\"\xed\xa0\x80\"", ErrorKind::InvalidData},
        {"above U+10FFFF", "\"\xf4\x90\x80\x80\"", ErrorKind::InvalidData},
        {"truncated sequence", "\"\xe2\x82\"", ErrorKind::InvalidData},
        {"non-UTF-8 outside a string", "\xff", ErrorKind::InvalidData},
        {"leading zero", "01", ErrorKind::InvalidData},
        {"trailing comma", "[1,]", ErrorKind::InvalidData},
        {"comment", "{}//", ErrorKind::InvalidData},
        {"single quotes", "'a'", ErrorKind::InvalidData},
        {"NaN", "NaN", ErrorKind::InvalidData},
    };
    for (const Case& c : cases) {
        auto value = read_json(as_bytes(c.text));
        // A text that was wrongly accepted has no error to read, so the test has to stop here,
        // before the calls to error().
        ASSERT_FALSE(value.ok()) << c.name;
        EXPECT_EQ(value.error().kind(), c.kind) << c.name << ": " << value.error().message();
        EXPECT_FALSE(value.error().message().empty()) << c.name;
    }
}

TEST(ReadJson, ReadsValidTextsWithSurroundingWhiteSpace) {
    EXPECT_EQ(json("{}\n"), Json::object());
    EXPECT_EQ(json(" \t\r\n[1] \n"), Json::array({1}));
    // The pair combines to one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes
    // four bytes in UTF-8.
    EXPECT_EQ(json(R"("\ud83d\ude00")"), "\xf0\x9f\x98\x80");
    // Sequences of two, three and four bytes, DEL and a bare solidus may all stand unescaped in a
    // string; among ASCII controls only those below 0x20 are refused raw.
    EXPECT_EQ(json("\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f/\""), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f/");
    // NUL is accepted as an escape though refused as a raw byte. The expected string needs its
    // length, since a C string would end at the NUL.
    EXPECT_EQ(json(R"("\u0000")"), std::string(1, '\0'));
    EXPECT_EQ(json("1e-400").get<double>(), 0.0);  // underflow is not overflow
}

TEST(ReadJson, NestsAtMost127Levels) {
    // The limit counts both kinds of nesting together: the second text is one array around 126
    // objects, again 127 levels.
    EXPECT_TRUE(read_json(as_bytes(nested(127, "[", "]"))).ok());
    // Objects count like arrays.
    EXPECT_TRUE(read_json(as_bytes("[" + nested(126, "{\"a\":", "}", "1") + "]")).ok());

    // The first two texts are one level too deep, the second as 1 array + 127 objects = 128. The
    // last is deep enough to exhaust the stack of a reader that recursed without a bound.
    for (const std::string& text : {nested(128, "[", "]"), "[" + nested(127, "{\"a\":", "}", "1") + "]",
                                    nested(100'000, "[", "]")}) {
        auto value = read_json(as_bytes(text));
        ASSERT_FALSE(value.ok()) << text.size();
        EXPECT_EQ(value.error().kind(), ErrorKind::InvalidData);
    }
    // An unfinished text that is already too deep is refused for its depth.
    EXPECT_EQ(read_json(as_bytes(std::string(200, '['))).error().kind(), ErrorKind::InvalidData);
}

TEST(ReadJson, SortsNumbersIntoTheThreeClasses) {
    struct Case {
        const char* text;
        Json::value_t type;
    };
    // Integers stay integers while they fit 64 bits: 18446744073709551615 is 2^64 - 1 and
    // -9223372036854775808 is -2^63, and one step beyond either becomes a float. A fraction or an
    // exponent makes a float even of a whole number, and "-0" is one because an integer can't keep
    // the sign of zero.
    const Case cases[] = {
        {"0", Json::value_t::number_unsigned},
        {"18446744073709551615", Json::value_t::number_unsigned},
        {"18446744073709551616", Json::value_t::number_float},
        {"-1", Json::value_t::number_integer},
        {"-9223372036854775808", Json::value_t::number_integer},
        {"-9223372036854775809", Json::value_t::number_float},
        {"-0", Json::value_t::number_float},
        {"1.0", Json::value_t::number_float},
        {"1e0", Json::value_t::number_float},
        {"0e5", Json::value_t::number_float},
    };
    for (const Case& c : cases) EXPECT_EQ(json(c.text).type(), c.type) << c.text;
    const Json negative_zero = json("-0");
    // -0.0 == 0.0 is true, so this comparison can't show whether the sign survived; signbit can.
    EXPECT_EQ(negative_zero.get<double>(), 0.0);
    EXPECT_TRUE(std::signbit(negative_zero.get<double>()));
}

TEST(ReadJson, RepeatedNameKeepsTheLastValueAtTheFirstPlace) {
    const Json small = json(R"({"b":1,"a":2,"b":{"x":[3]}})");
    EXPECT_EQ(write_json(small), R"({"b":{"x":[3]},"a":2})");
    // Values are replaced, not merged: the last "a" displaces the object and the array before it,
    // and no "x" survives. A null is a value like the others and doesn't remove the member.
    EXPECT_EQ(write_json(json(R"({"a":{"x":1,"x":2},"a":[0],"a":{"y":1,"y":null}})")), R"({"a":{"y":null}})");

    // Large objects find repeated names through an index; the result is the same.
    std::string text = "{";
    // Forty distinct names, k0 to k39, each with its own number. The repeats added after them hit
    // the first, the fourth and the last place.
    for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += R"("k3":"last","k39":"end","k0":[]})";
    const Json large = json(text);
    // The three repeats must add no members, and the positions read below exist only if the size
    // is right.
    ASSERT_EQ(large.size(), 40u);
    // The cast reaches the underlying container, where an index is a position. A lookup by name
    // would find the values but say nothing of their order.
    const auto& members = static_cast<const Json::object_t::Container&>(large.get_ref<const Json::object_t&>());
    EXPECT_EQ(members[0].first, "k0");
    EXPECT_EQ(members[0].second, Json::array());
    EXPECT_EQ(members[3].second, "last");
    EXPECT_EQ(members[39].second, "end");
    EXPECT_EQ(members[20].second, 20);
}

// ---------------------------------------------------------------------------
// write_json

TEST(WriteJson, EscapesOnlyWhatJsonRequires) {
    std::string all_controls;
    // Appending one character at a time keeps the leading NUL, which a literal without a length
    // would lose.
    for (char c = 0; c < 0x20; ++c) all_controls += c;
    EXPECT_EQ(write_json(all_controls),
              R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
              R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f")");
    EXPECT_EQ(write_json("a\"b\\c/d\x7f\xc3\xa9\xf0\x9f\x98\x80"), "\"a\\\"b\\\\c/d\x7f\xc3\xa9\xf0\x9f\x98\x80\"");
    EXPECT_EQ(write_json(Json::object({{"k\n\"", "v"}})), R"({"k\n\"":"v"})");
}

TEST(WriteJson, ReplacesInvalidUtf8WithoutFailing) {
    const std::string r = "\xef\xbf\xbd";  // U+FFFD
    // A sequence that starts well and is cut short gives one replacement; a byte that fits no
    // sequence gives its own. After \xed only 0x80 to 0x9f may follow, so in "\xed\xa0\x80" the
    // first byte stands alone and the other two are stray, which makes three.
    const std::pair<std::string, std::string> cases[] = {
        {"\x80", r},
        {"a\xc3", "a" + r},                      // cut at the end
        {"\xe2\x82x", r + "x"},                  // one replacement for a cut sequence
        {"\xf0\x9f\x98", r},
        {"\xc0\xaf", r + r},                     // overlong: neither byte can start a sequence
        {"\xed\xa0\x80", r + r + r},             // encoded surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},     // above U+10FFFF
        {"\xff\xfe", r + r},
        {"\xe2\x82\xac\xe2", "\xe2\x82\xac" + r},
        {"\xc3\xa9\x80\xc3\xa9", "\xc3\xa9" + r + "\xc3\xa9"},
    };
    for (const auto& [input, expected] : cases) {
        const std::string written = write_json(input);
        EXPECT_EQ(written, "\"" + expected + "\"") << written;
        // The reader refuses invalid UTF-8, so reading the text back shows that no bad byte got
        // through.
        EXPECT_TRUE(read_json(as_bytes(written)).ok()) << written;
    }
}

TEST(WriteJson, NumbersReadBackToTheSameValue) {
    // Both 64-bit limits must come back digit for digit. A detour through double would round
    // 18446744073709551615 up to 18446744073709551616.
    EXPECT_EQ(write_json(json("[0,18446744073709551615,-9223372036854775808,-1]")),
              "[0,18446744073709551615,-9223372036854775808,-1]");
    // Whole floats keep a ".0", without which 1.0 would be read back as an integer and change its
    // class.
    EXPECT_EQ(write_json(json("[1.0,-0,1e0,0.1,1e300,2.5e-5]")), "[1.0,-0.0,1.0,0.1,1e+300,2.5e-05]");
    // Among these are the ends of the range: 5e-324 is the smallest subnormal and
    // 1.7976931348623157e308 the largest finite double. 18446744073709551616.0 is 2^64, just past
    // the unsigned integers.
    for (double value : {0.1, -0.0, 1.0, 1e300, 5e-324, 1.7976931348623157e308, 123456789.123456789, 1e21, 1e16,
                         18446744073709551616.0, -2.2250738585072014e-308}) {
        const Json back = json(write_json(Json(value)));
        ASSERT_TRUE(back.is_number_float()) << value;
        const double read = back.get<double>();
        // Comparing bytes is stricter than ==, which would accept 0.0 for -0.0.
        EXPECT_EQ(std::memcmp(&read, &value, sizeof value), 0) << write_json(Json(value));
    }
}

TEST(WriteJson, IsCompactAndKeepsMemberOrder) {
    // The names are out of alphabetical order, so a writer that sorted them would fail, and the
    // empty name, string and object must survive too.
    const char* text = R"({"b":[1,{"c":null,"a":true}],"a":false,"":"","z":{}})";
    EXPECT_EQ(write_json(json(text)), text);
    EXPECT_EQ(write_json(json(" { \"b\" : 1 ,\n \"a\" : [ 2 , 3 ] } ")), R"({"b":1,"a":[2,3]})");
}

}  // namespace
}  // namespace tavrel::protocol
