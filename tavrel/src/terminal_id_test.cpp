// The textual forms of a session's identifier, and its hash.
#include "terminal_id.hpp"

#include <gtest/gtest.h>
#include <unordered_set>

namespace tavrel::protocol {
namespace {

TEST(TerminalIdParse, ReadsTheFourFormsInEitherCase) {
    // The forms below are compared with another result of parse, so the first and last bytes are
    // pinned to literals to anchor them.
    const TerminalId expected = *TerminalId::parse("a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90");
    EXPECT_EQ(expected.bytes[0], 0xa1);
    EXPECT_EQ(expected.bytes[15], 0x90);
    const char* forms[] = {
        "a1b2c3d4e5f60718293a4b5c6d7e8f90",
        "A1B2C3D4E5F60718293A4B5C6D7E8F90",
        "a1B2c3D4-e5f6-0718-293A-4b5c6d7e8f90",
        "{a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90}",
        "{A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90}",
        "urn:uuid:a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90",
        "URN:UUID:A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90",
        "Urn:Uuid:a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90",
    };
    for (const char* form : forms) {
        auto id = TerminalId::parse(form);
        // Stops here on a refusal, as the next lines dereference id.
        ASSERT_TRUE(id) << form;
        EXPECT_EQ(*id, expected) << form;
        EXPECT_EQ(id->to_string(), "a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90");
    }
}

TEST(TerminalIdParse, RefusesEveryOtherForm) {
    // Texts of a wrong length fail at once; those of 36, 38 or 45 characters get further and fail
    // on a brace, the prefix, a hyphen's place or a digit.
    const char* refused[] = {
        "",
        " a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90",
        "a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90 ",
        "a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f9",      // 35 characters
        "a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f900",    // 37
        "a1b2c3d4e5f60718293a4b5c6d7e8f9",          // 31 digits
        "a1b2c3d4e5f60718293a4b5c6d7e8f9g",         // not hexadecimal
        "a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f9g",
        "a1b2c3d-4e5f6-0718-293a-4b5c6d7e8f90",     // hyphen out of place
        "a1b2c3d4+e5f6+0718+293a+4b5c6d7e8f90",
        "a1b2c3d4e-5f6-0718-293a-4b5c6d7e8f90",
        "{a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90",
        "(a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90)",
        "{a1b2c3d4e5f60718293a4b5c6d7e8f90}",       // braces need the hyphens
        "urn:uuid:a1b2c3d4e5f60718293a4b5c6d7e8f90",
        "urn:uuid:{a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90}",
        "uri:uuid:a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90",
        "-a1b2c3d4e5f6-0718-293a-4b5c6d7e8f90",
    };
    for (const char* text : refused) EXPECT_FALSE(TerminalId::parse(text)) << '"' << text << '"';
    // The explicit length keeps the NUL as the 36th character, so it is refused as a digit. As a C
    // string the text would end at 35 and fail for its length instead.
    EXPECT_FALSE(TerminalId::parse(std::string_view("a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f9\0", 36)));
}

TEST(TerminalIdHash, EqualIdsHashEquallyAndDistinctOnesSpread) {
    std::unordered_set<TerminalId> ids;
    std::unordered_set<std::size_t> hashes;
    for (int i = 0; i < 1000; ++i) {
        TerminalId id;
        // Each i sets one byte of a zero id: i % 16 picks the place and i / 16 + 1 the value, from
        // 1 to 63. The value is never 0, so no two ids are alike; i = 17 puts 2 into byte 1.
        id.bytes[i % 16] = static_cast<std::uint8_t>(i / 16 + 1);
        ids.insert(id);
        hashes.insert(std::hash<TerminalId>{}(id));
    }
    EXPECT_EQ(ids.size(), 1000u);
    // Stricter than a hash has to be, but the ids are fixed and the hash takes no random seed, so
    // the outcome does not vary from run to run.
    EXPECT_EQ(hashes.size(), 1000u);
    // This is the id from i = 1, built again from text, so the lookup needs both the hash and the
    // equality to agree.
    EXPECT_TRUE(ids.contains(*TerminalId::parse("00010000000000000000000000000000")));
}

}  // namespace
}  // namespace tavrel::protocol
