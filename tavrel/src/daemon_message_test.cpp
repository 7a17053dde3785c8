// The exact text of everything the daemon says, and the frame it goes in.
#include "daemon_message.hpp"

#include "frame.hpp"
#include "request.hpp"

#include <cerrno>
#include <gtest/gtest.h>

#include "protocol_text.hpp"

namespace tavrel::protocol {
namespace {

using test_support::bytes;
using test_support::json;

// Parsed from capitals, while the text below is lower case, so every comparison also checks that
// ids are written in lower case whatever case they arrived in. The result is dereferenced
// unchecked during static initialisation, so the literal must stay a valid id.
const TerminalId id_a = *TerminalId::parse("A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90");
constexpr const char* id_a_text = "a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90";

// Each search restarts from the beginning, and the loop ends because the inserted id is lower case
// and so never contains "ID" itself. An expected text must not use those two capitals for anything
// else, or they are replaced too.
std::string with_id(std::string text) {
    for (std::size_t at; (at = text.find("ID")) != std::string::npos;) text.replace(at, 2, id_a_text);
    return text;
}

TEST(DaemonMessageSerialize, EveryMessageIsExactCompactJson) {
    // One process with arguments and one without: an empty list drops the "args" key entirely,
    // whereas a missing foreground keeps its key as null.
    const pty::Foreground vim{4242, "vim", {"vim", "notes.txt"}};
    const pty::Foreground bare{17, "sleep", {}};
    const vt::GridSize size{80, 24, 9, 18};
    // Whole strings are compared, so key order and spacing are pinned along with the values. A
    // default Response has neither "ok" nor "error", which differs from ok(5, nullptr), where "ok"
    // is present as null. The request number 18446744073709551615 is 2^64-1, which a detour
    // through a double would round. The R"x( delimiter is needed where the text itself contains
    // )", which would end a plain raw string early.
    const std::pair<DaemonMessage, std::string> cases[] = {
        {DaemonMessage::ok(5, nullptr), R"({"type":"response","req":5,"ok":null})"},
        {DaemonMessage::error(5, "say hello first"), R"({"type":"response","req":5,"error":"say hello first"})"},
        {DaemonMessage::error(18446744073709551615u, Error::os(ENOENT)),
         R"x({"type":"response","req":18446744073709551615,"error":"No such file or directory (os error 2)"})x"},
        {DaemonMessage::error(0, Error(ErrorKind::Other, "none of the snapshot formats is known")),
         R"({"type":"response","req":0,"error":"none of the snapshot formats is known"})"},
        {DaemonMessage::ok(7, Spawned{99}.serialize()), R"({"type":"response","req":7,"ok":{"pid":99}})"},
        {DaemonMessage{DaemonMessage::Response{}}, R"({"type":"response","req":0})"},
        {DaemonMessage{DaemonMessage::Exited{id_a}}, R"({"type":"exited","id":"ID"})"},
        {DaemonMessage{DaemonMessage::Foreground{id_a, std::nullopt}}, R"({"type":"foreground","id":"ID","foreground":null})"},
        {DaemonMessage{DaemonMessage::Foreground{id_a, vim}},
         R"({"type":"foreground","id":"ID","foreground":{"pid":4242,"name":"vim","args":["vim","notes.txt"]}})"},
        {DaemonMessage{DaemonMessage::Foreground{id_a, bare}},
         R"({"type":"foreground","id":"ID","foreground":{"pid":17,"name":"sleep"}})"},
        {DaemonMessage{DaemonMessage::Snapshot{id_a, "vt", size, 0}},
         R"({"type":"snapshot","id":"ID","format":"vt","size":{"cols":80,"rows":24,"cell_width":9,"cell_height":18},"len":0})"},
        {DaemonMessage{DaemonMessage::Snapshot{id_a, "ghostty:0.1.0-dev", {65535, 1, 0, 0}, 70000}},
         R"({"type":"snapshot","id":"ID","format":"ghostty:0.1.0-dev","size":{"cols":65535,"rows":1,"cell_width":0,"cell_height":0},"len":70000})"},
        {DaemonMessage{DaemonMessage::Hook{{3, std::nullopt, "claude", "", false, Json::parse(R"({"z":1,"a":[true,null]})")}}},
         R"({"type":"hook","seq":3,"terminal":null,"kind":"claude","source":"","replayed":false,"event":{"z":1,"a":[true,null]}})"},
        {DaemonMessage{DaemonMessage::Hook{{4, id_a, "main", "bg", true, "text"}}},
         R"({"type":"hook","seq":4,"terminal":"ID","kind":"main","source":"bg","replayed":true,"event":"text"})"},
    };
    for (const auto& [message, expected] : cases) EXPECT_EQ(message.serialize(), with_id(expected));
}

TEST(DaemonMessageSerialize, ResultRecordsKeepTheirKeyOrderAndNulls) {
    const vt::GridSize size{120, 40, 8, 16};
    // The empty engine must still appear as "engine":"", not be left out.
    const Hello hello{1, "0.2.4", 321, "macos", "aarch64", "", "0123456789abcdef"};
    // A record's serialize() gives a Json value that write_json turns into text, unlike
    // DaemonMessage::serialize(), which gives the text directly.
    EXPECT_EQ(write_json(hello.serialize()),
              R"({"protocol":1,"version":"0.2.4","pid":321,"os":"macos","arch":"aarch64","engine":"","build":"0123456789abcdef"})");
    EXPECT_EQ(write_json(Attached{10, std::nullopt, size}.serialize()),
              R"({"pid":10,"foreground":null,"size":{"cols":120,"rows":40,"cell_width":8,"cell_height":16}})");
    EXPECT_EQ(write_json(Attached{10, pty::Foreground{11, "top", {"top"}}, size}.serialize()),
              R"({"pid":10,"foreground":{"pid":11,"name":"top","args":["top"]},"size":{"cols":120,"rows":40,"cell_width":8,"cell_height":16}})");

    Sessions sessions;
    sessions.sessions.push_back(Session{id_a, 1, "/home/u", nullptr, std::nullopt});
    // The metadata puts "b" before "a" to show that keys are not sorted, and the integer-looking
    // -0 comes back as -0.0, keeping its sign.
    sessions.sessions.push_back(
        Session{TerminalId{}, 2, "rel/dir", *read_json(bytes(R"({"b":1,"a":{"y":-0,"x":1.5}})")), pty::Foreground{3, "sh", {}}});
    // The second id is spelled out because with_id only inserts id_a; a default TerminalId is all
    // zeros.
    EXPECT_EQ(write_json(sessions.serialize()),
              with_id(R"({"sessions":[{"id":"ID","pid":1,"dir":"/home/u","meta":null,"foreground":null},)"
                      R"({"id":"00000000-0000-0000-0000-000000000000","pid":2,"dir":"rel/dir","meta":{"b":1,"a":{"y":-0.0,"x":1.5}},"foreground":{"pid":3,"name":"sh"}}]})"));
    EXPECT_EQ(write_json(Sessions{}.serialize()), R"({"sessions":[]})");

    // Written in place as the "ok" of a response, the record reads the same.
    EXPECT_EQ(DaemonMessage::ok(9, Sessions{}.serialize()).serialize(), R"({"type":"response","req":9,"ok":{"sessions":[]}})");
}

TEST(DaemonMessageSerialize, TextsUseTheFewestEscapes) {
    DaemonMessage message = DaemonMessage::error(1, "line\nfeed\ttab\x01one\"quote\\/\x7f\x1f\r\b\f é");
    EXPECT_EQ(message.serialize(),
              R"({"type":"response","req":1,"error":"line\nfeed\ttab\u0001one\"quote\\/)"
              "\x7f"
              R"(\u001f\r\b\f é"})");
    // Text that is not UTF-8 (a directory name, say) is repaired, never refused.
    Session odd{id_a, 1, "/tmp/\xff\xfe", nullptr, std::nullopt};
    // Neither 0xff nor 0xfe can occur in UTF-8, and each becomes its own U+FFFD, so two bad bytes
    // turn into six good ones.
    EXPECT_EQ(write_json(odd.serialize()["dir"]), "\"/tmp/\xef\xbf\xbd\xef\xbf\xbd\"");
}

TEST(DaemonMessageFrame, IsTheSerializedTextAsOneMessageFrame) {
    const DaemonMessage message{DaemonMessage::Exited{id_a}};
    const std::string text = message.serialize();
    const Bytes frame = message.frame();
    EXPECT_EQ(frame, (Frame{Frame::Message{bytes(text)}}.encode()));
    // The text is 61 bytes, so the length field holds 62 with the kind byte and the frame takes 4
    // + 62 = 66 bytes. Equal capacity shows that the buffer was reserved once at that size and
    // never grew.
    EXPECT_EQ(frame.capacity(), frame.size());
    // The stream only views the buffer, so frame has to outlive it.
    MemoryStream stream{frame};
    EXPECT_EQ(*Frame::read(stream), (Frame{Frame::Message{bytes(text)}}));
}

TEST(GridSizeWrite, UsesTheDeclaredKeyOrder) {
    // The input keys are deliberately out of order, so output that merely echoed them would fail.
    const auto size = read_grid_size(json(R"({"cell_height":4,"rows":2,"cell_width":3,"cols":1})"));
    ASSERT_TRUE(size);
    EXPECT_EQ(write_json(serialize(*size)), R"({"cols":1,"rows":2,"cell_width":3,"cell_height":4})");
}

}  // namespace
}  // namespace tavrel::protocol
