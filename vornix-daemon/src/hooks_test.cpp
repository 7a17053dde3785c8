#include "hooks.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vornix_daemon::hooks {
namespace {

using tavrel::ErrorKind;
using tavrel::Result;
using tavrel::protocol::HookRecord;
using tavrel::protocol::Json;

// The lower-case hyphenated form that to_string() gives back. Tests send the same identifier in
// upper case, without hyphens, in braces or as a URN and compare the result with this text.
constexpr const char* id_text = "01234567-89ab-cdef-0123-456789abcdef";

// A stream over fixed bytes that hands them out at most `chunk` at a time, so
// that lines and bodies straddle reads; counts how far it was read.
struct Stream {
    std::string data;
    // Larger than the short texts used here, so by default the size the reader asks for is what
    // bounds a read.
    std::size_t chunk = 1 << 20;
    // Bytes handed out so far, including those the reader has buffered but not used; a test
    // compares it with the length of one post to see whether the reader took more than it needed.
    std::size_t position = 0;
    // Counts reads that returned nothing. Zero after a failure means the reader decided on the
    // bytes it had and did not ask for more.
    std::size_t reads_at_end = 0;

    // The returned function holds a pointer to this object, so the Stream must outlive it and stay
    // in place while it is used.
    ReadFunction function() {
        return [this](void* buffer, std::size_t size) -> ssize_t {
            // The smallest of what is asked for, the chunk and what is left. Twelve bytes with a
            // chunk of 5 come out as 5, 5 and 2, and then 0, which the reader takes as the end of
            // the stream.
            const std::size_t count = std::min({size, chunk, data.size() - position});
            if (count == 0) ++reads_at_end;
            std::memcpy(buffer, data.data() + position, count);
            position += count;
            return static_cast<ssize_t>(count);
        };
    }
};

// For tests that need just the outcome. Those that check how far the reader went keep a Stream of
// their own, since this one is gone on return.
Result<Request> read_text(const std::string& text, std::size_t chunk = 1 << 20) {
    Stream stream{text, chunk};
    return read_request(stream.function());
}

std::string body_of(const Request& request) { return std::string(request.body.begin(), request.body.end()); }

// `headers` must be empty or end in a line break, because Content-Length is appended straight
// after it. The length is computed from the body, so post("", "{}") carries "Content-Length: 2".
std::string post(const std::string& headers, const std::string& body) {
    return "POST /hook HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One input and all that the Request should hold afterwards. A header that is absent or ignored is
// expected as an empty string, or as nullptr for the terminal.
struct HeaderCase {
    const char* name;
    std::string text;
    const char* terminal;  // expected lower-case form, nullptr for none
    const char* kind;
    const char* source;
    const char* body;
};

TEST(HookRequest, HeaderSectionIsReadByItsLineRules) {
    const std::string id = id_text;
    // The two rows with a white-space line put a second X-Session-Kind after it: expecting "a"
    // rather than "b" proves that the section ended there, since the last value would otherwise
    // win. Values are trimmed but names are not, so a space before the colon or at the start of
    // the line makes a header unknown, and it is skipped without an error.
    const HeaderCase cases[] = {
        {"bare line feeds", "POST /hook HTTP/1.1\nX-Session-Kind: bg\nContent-Length: 2\n\n{}", nullptr, "bg", "", "{}"},
        {"carriage returns", "POST /hook HTTP/1.1\r\nX-Session-Kind: bg\r\nContent-Length: 2\r\n\r\n{}", nullptr, "bg",
         "", "{}"},
        {"no request line", "X-Background-Source: cron\r\n\r\n", nullptr, "", "cron", ""},
        {"a line of spaces ends the section", "X-Session-Kind: a\r\n   \r\nX-Session-Kind: b\r\n\r\n", nullptr, "a",
         "", ""},
        {"a line of Unicode white space ends it too", "X-Session-Kind: a\r\n\xe3\x80\x80\r\nX-Session-Kind: b\r\n\r\n",
         nullptr, "a", "", ""},
        {"values trimmed of Unicode white space", "X-Session-Kind: \xc2\xa0 main \xe3\x80\x80\t\r\n\r\n", nullptr,
         "main", "", ""},
        {"inner white space kept", "X-Session-Kind:  a  b \r\n\r\n", nullptr, "a  b", "", ""},
        {"further colons belong to the value", "X-Background-Source: a:b: c\r\n\r\n", nullptr, "", "a:b: c", ""},
        {"lines without a colon and unknown headers skipped", "garbage\r\nX-Other: 1\r\nX-Session-Kind: k\r\n\r\n",
         nullptr, "k", "", ""},
        {"names in any letter case", "x-terminal-id: " + id + "\r\nX-SESSION-KIND: k\r\nx-background-SOURCE: s\r\n\r\n",
         id_text, "k", "s", ""},
        {"identifier in upper case", "X-Terminal-Id: 01234567-89AB-CDEF-0123-456789ABCDEF\r\n\r\n", id_text, "", "",
         ""},
        {"identifier as 32 digits", "X-Terminal-Id: 0123456789abcdef0123456789abcdef\r\n\r\n", id_text, "", "", ""},
        {"identifier in braces", "X-Terminal-Id: {" + id + "}\r\n\r\n", id_text, "", "", ""},
        {"identifier as a URN", "X-Terminal-Id: urn:uuid:" + id + "\r\n\r\n", id_text, "", "", ""},
        {"empty identifier", "X-Terminal-Id:\r\n\r\n", nullptr, "", "", ""},
        {"no identifier", "X-Terminal-Id: terminal-7\r\n\r\n", nullptr, "", "", ""},
        {"space before the colon", "X-Terminal-Id : " + id + "\r\n\r\n", nullptr, "", "", ""},
        {"white space before the name", " X-Session-Kind: k\r\n\tX-Terminal-Id: " + id + "\r\n\r\n", nullptr, "", "",
         ""},
        {"a bad last identifier undoes a good one", "X-Terminal-Id: " + id + "\r\nX-Terminal-Id: nope\r\n\r\n",
         nullptr, "", "", ""},
        {"the last identifier wins",
         "X-Terminal-Id: nope\r\nX-Terminal-Id: " + id + "\r\n\r\n", id_text, "", "", ""},
        {"the last kind wins", "X-Session-Kind: one\r\nX-Session-Kind: two\r\n\r\n", nullptr, "two", "", ""},
    };
    for (const auto& test : cases) {
        // One byte at a time splits each line break and each multi-byte character across reads, 5
        // puts the splits at other places, and the last size does not split these short texts. The
        // result must not depend on where a read ends.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{1} << 20}) {
            SCOPED_TRACE(std::string(test.name) + ", read " + std::to_string(chunk) + " bytes at a time");
            const auto request = read_text(test.text, chunk);
            // A fatal check, because the lines below dereference the result; on failure it leaves
            // the test at once.
            ASSERT_TRUE(request.ok()) << request.error().to_string();
            if (test.terminal) {
                ASSERT_TRUE(request->terminal.has_value());
                EXPECT_EQ(request->terminal->to_string(), test.terminal);
            } else {
                EXPECT_FALSE(request->terminal.has_value());
            }
            EXPECT_EQ(request->kind, test.kind);
            EXPECT_EQ(request->source, test.source);
            EXPECT_EQ(body_of(*request), test.body);
        }
    }
}

TEST(HookRequest, BrokenHeaderSectionsFail) {
    // UTF-8 is checked on every line, also on the request line and on headers that are otherwise
    // ignored. The bytes c0 af are a two-byte spelling of "/", and ed a0 80 would encode the
    // surrogate U+D800; both follow the bit pattern of UTF-8 but are not well formed.
    const struct {
        const char* name;
        std::string text;
        ErrorKind kind;
    } cases[] = {
        {"nothing at all", "", ErrorKind::UnexpectedEof},
        {"end of stream before the empty line", "POST /hook HTTP/1.1\r\nContent-Length: 0\r\n", ErrorKind::UnexpectedEof},
        {"end of stream inside a line", "POST /hook HTTP/1.1\r\nContent-Len", ErrorKind::UnexpectedEof},
        {"a skipped header that is not UTF-8", "X-Other: \xff\r\n\r\n", ErrorKind::InvalidData},
        {"an overlong form", "X-Session-Kind: \xc0\xaf\r\n\r\n", ErrorKind::InvalidData},
        {"a surrogate", "X-Session-Kind: \xed\xa0\x80\r\n\r\n", ErrorKind::InvalidData},
        {"a request line that is not UTF-8", "POST /\xfe HTTP/1.1\r\n\r\n", ErrorKind::InvalidData},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto request = read_text(test.text);
        ASSERT_FALSE(request.ok());
        // The kind separates a stream that stopped too early, UnexpectedEof, from bytes that no
        // further input could make acceptable, InvalidData.
        EXPECT_EQ(request.error().kind(), test.kind) << request.error().to_string();
    }
}

TEST(HookRequest, HeaderSectionIsBoundedAt64KiB) {
    // The section counts every byte up to and including the empty line's feed.
    auto section_of = [](std::size_t size) {
        // The fixed parts take 10 and 4 bytes, so a section of 100 bytes gets 86 filler letters. A
        // size below 14 would wrap around in the unsigned subtraction, so callers pass sizes near
        // the bound.
        const std::string line = "X-Filler: ";
        const std::string end = "\r\n\r\n";
        return line + std::string(size - line.size() - end.size(), 'a') + end;
    };
    EXPECT_TRUE(read_text(section_of(max_header_section)).ok());
    // Bytes after the empty line can arrive in the same read as the section, but they do not count
    // toward its bound.
    EXPECT_TRUE(read_text(section_of(max_header_section) + "ignored past the section").ok());
    const auto over = read_text(section_of(max_header_section + 1));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind(), ErrorKind::InvalidData);
    // An endless line is refused as soon as it passes the bound.
    Stream endless{std::string(max_header_section * 4, 'a')};
    EXPECT_FALSE(read_request(endless.function()).ok());
    // The line is four times as long as the bound, so a reader that looked for its end before
    // checking the length would have run into the end of the stream.
    EXPECT_EQ(endless.reads_at_end, 0u);
}

// A reader that took a sign, a digit of another script or a number past 64
// bits would read a body of a length the sender never meant.
TEST(HookRequest, ContentLengthIsAnOptionalPlusAndDecimalDigitsWithin64Bits) {
    const struct {
        const char* value;
        std::optional<std::size_t> length;  // none: the request fails
    } cases[] = {
        {"5", 5},
        {"+5", 5},
        {" 5 ", 5},
        {"007", 7},
        {"0", 0},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-0", std::nullopt},
        {"-5", std::nullopt},
        {"++5", std::nullopt},
        {"5x", std::nullopt},
        {"5 5", std::nullopt},
        {"0x5", std::nullopt},
        {"\xd9\xa5", std::nullopt},                 // ARABIC-INDIC DIGIT FIVE
        {"18446744073709551616", std::nullopt},    // 2^64
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string("Content-Length: '") + test.value + "'");
        // The line is handed out alone, so a reader that went on after a bad
        // value would ask for more.
        Stream stream{std::string("Content-Length: ") + test.value + "\r\n", 1 << 20};
        if (test.length) stream.data += "\r\n" + std::string(*test.length, 'x') + "tail";
        const auto request = read_request(stream.function());
        if (test.length) {
            ASSERT_TRUE(request.ok()) << request.error().to_string();
            EXPECT_EQ(request->body.size(), *test.length);
        } else {
            ASSERT_FALSE(request.ok());
            EXPECT_EQ(request.error().kind(), ErrorKind::InvalidData);
            EXPECT_EQ(stream.reads_at_end, 0u) << "read on after an unreadable Content-Length";
        }
    }
}

TEST(HookRequest, BodyIsAsLongAsTheLastContentLengthSaysWithinTheLimit) {
    // Over the limit fails once the section has ended, before any body byte.
    Stream over{"Content-Length: 16777217\r\n\r\n"};
    auto request = read_request(over.function());
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error().message(), "too large");
    EXPECT_EQ(over.reads_at_end, 0u);

    // Checked only at the end of the section: a later value replaces it.
    request = read_text("Content-Length: 99999999999\r\nContent-Length: 2\r\n\r\n{}");
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(body_of(*request), "{}");
    EXPECT_FALSE(read_text("Content-Length: 2\r\nContent-Length: 18446744073709551615\r\n\r\n{}").ok());

    // Without Content-Length the body is empty and nothing more is read.
    Stream bare{"X-Session-Kind: a\r\n\r\n{\"more\": true}"};
    request = read_request(bare.function());
    ASSERT_TRUE(request.ok());
    EXPECT_TRUE(request->body.empty());

    // End of stream inside the body fails.
    EXPECT_EQ(read_text("Content-Length: 10\r\n\r\n12345").error().kind(), ErrorKind::UnexpectedEof);
}

TEST(HookRequest, BodyIsTakenFromTheBufferThenTheStreamAndNoFurther) {
    // A body larger than the read buffer: its start arrives with the header
    // section, the rest in reads of its own, and what follows is never read.
    std::string body(3 * read_buffer_size + 17, 'b');
    // Letters that repeat every 26 bytes let the comparison notice a piece copied to the wrong
    // offset, which a body of one repeated letter would hide.
    for (std::size_t k = 0; k < body.size(); ++k) body[k] = static_cast<char>('a' + k % 26);
    const std::string text = post("", body);
    Stream stream{text + "NEXT REQUEST", 1000};
    const auto request = read_request(stream.function());
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(body_of(*request), body);
    // The last reads must ask for just what the body still lacks. A read of a full buffer would
    // take some of "NEXT REQUEST" and move the position past the end of the post.
    EXPECT_EQ(stream.position, text.size());
}

// A connected pair of sockets; the test writes to `peer`.
struct SocketPair {
    tavrel::Fd ours, peer;
    SocketPair() {
        int fds[2];
        // A non-fatal check, since the fatal ones return from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours.reset(fds[0]);
        peer.reset(fds[1]);
    }
    // Meant for short texts: it runs on the test's own thread before anything reads, so a text
    // larger than the socket's buffer would block here. A fatal failure leaves this function
    // alone, not the calling test.
    void send(const std::string& text) const {
        ASSERT_EQ(::send(peer.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
};

TEST(HookRequestOverSocket, LargestBodyIsRead) {
    SocketPair pair;
    // A single JSON string whose two quotes count toward the limit, which leaves max_body - 2
    // letters for its content.
    const std::string body = "\"" + std::string(max_body - 2, 'z') + "\"";
    // The post is far too large for the socket's buffer, so it has to be sent while the main
    // thread reads; on one thread the send would wait for a reader that never starts.
    std::thread sender([&] {
        const std::string text = post("X-Session-Kind: big\r\n", body);
        for (std::size_t sent = 0; sent < text.size();) {
            const ssize_t count = ::send(pair.peer.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) return;
            sent += static_cast<std::size_t>(count);
        }
    });
    const auto request = read_request(pair.ours.get());
    // Joined before the fatal checks: if one of them returned while the thread was still joinable,
    // its destructor would end the whole process.
    sender.join();
    ASSERT_TRUE(request.ok()) << request.error().to_string();
    EXPECT_EQ(request->body.size(), max_body);
    const auto event = event_of(*request);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->get_ref<const std::string&>().size(), max_body - 2);
}

TEST(HookRequestOverSocket, SenderThatStopsFailsAfterThePause) {
    const std::string text = post("", R"({"session_id":"s"})");
    // The first cut comes right after "POST /hook", inside the request line; the second leaves 13
    // of the 18 body bytes. The pause therefore has to apply to the header section and to the body
    // alike.
    for (std::size_t cut : {std::size_t{10}, text.size() - 5}) {
        SCOPED_TRACE("stops after " + std::to_string(cut) + " bytes");
        SocketPair pair;
        pair.send(text.substr(0, cut));
        const auto start = std::chrono::steady_clock::now();
        const auto request = read_request(pair.ours.get(), std::chrono::milliseconds(200));
        ASSERT_FALSE(request.ok());
        // The peer stays open, so the reader meets silence and not the end of the stream; that is
        // why the kind is WouldBlock and not UnexpectedEof.
        EXPECT_EQ(request.error().kind(), ErrorKind::WouldBlock) << request.error().to_string();
        // Shows that the reader did wait before giving up. The 10 ms below the pause are slack for
        // timing.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    }
}

TEST(HookRequestOverSocket, TricklingSenderFailsAtTheTotalBound) {
    // Each byte comes well within the pause, but the whole post would take
    // about two seconds: the total bound ends it first.
    SocketPair pair;
    // The post is 66 bytes long, and at 30 ms for each byte it takes at least 1980 ms to send.
    const std::string text = post("X-Session-Kind: slow\r\n", "{}");
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (char c : text) {
            // `stop` is checked before each byte, so once the read has failed the sender ends
            // after about one more sleep and the join does not wait for the rest of the post.
            if (stop || ::send(pair.peer.get(), &c, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    // The pause of two seconds is never reached between bytes 30 ms apart, while the total of 300
    // ms runs out after roughly ten of them.
    const auto request = read_request(pair.ours.get(), std::chrono::seconds(2), std::chrono::milliseconds(300));
    stop = true;
    sender.join();
    EXPECT_FALSE(request.ok());
}

// The missing event cannot be confused with a body holding the JSON string "none", because that
// one is dumped with its quotes.
std::string dumped(const std::optional<Json>& event) { return event ? event->dump() : "none"; }

TEST(HookEvent, BodyIsOneJsonValueWithToolMembersTakenOut) {
    // The first row fixes the order of what remains: the last member fills the gap of a removed
    // one, so d moves into the place of tool_input, and tool_response, by then at the end, goes
    // without moving anything. Since the dumped text is compared, a removal that kept the original
    // order would fail. A blank body, or a second value after the first, gives no event.
    const struct {
        const char* body;
        const char* event;
    } cases[] = {
        {R"({"a":1,"tool_input":2,"b":3,"c":4,"tool_response":5,"d":6})", R"({"a":1,"d":6,"b":3,"c":4})"},
        {R"({"session_id":"s","tool_input":{},"hook_event_name":"PreToolUse","tool_response":[]})",
         R"({"session_id":"s","hook_event_name":"PreToolUse"})"},
        {R"({"tool_response":1,"a":2,"tool_input":3})", R"({"a":2})"},
        {R"({"tool_input":1})", R"({})"},
        {R"({"a":{"tool_input":1}})", R"({"a":{"tool_input":1}})"},  // only top-level members
        {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
        {R"([{"tool_input":1}])", R"([{"tool_input":1}])"},
        {R"("text")", R"("text")"},
        {" 7 \n", "7"},
        {"", "none"},
        {"   ", "none"},
        {"not json", "none"},
        {"{} {}", "none"},
        {R"({"a":1)", "none"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.body);
        Request request;
        // Takes the bytes without the terminating zero, as a body read from a stream would hold
        // them.
        request.body.assign(test.body, test.body + std::strlen(test.body));
        EXPECT_EQ(dumped(event_of(request)), test.event);
    }
}

// Runs raw posts through what the receiver does with each: read, parse, and
// number and file the usable ones. The records that would be relayed.
std::vector<HookRecord> receive_all(Journal& journal, const std::vector<std::string>& posts) {
    std::vector<HookRecord> relayed;
    for (const auto& text : posts) {
        const auto request = read_text(text);
        // Leaving the loop body here or at the missing event skips journal.add, which is where a
        // number is given out. An unusable post therefore leaves no gap in the numbering.
        if (!request) continue;
        auto event = event_of(*request);
        if (!event) continue;
        relayed.push_back(journal.add(*request, std::move(*event)));
    }
    return relayed;
}

std::vector<std::uint64_t> seqs(const std::vector<HookRecord>& records) {
    std::vector<std::uint64_t> result;
    for (const auto& record : records) result.push_back(record.seq);
    return result;
}

TEST(HookJournal, OnlyUsablePostsAreNumbered) {
    Journal journal;
    const auto relayed = receive_all(
        journal, {
                     post("X-Terminal-Id: " + std::string(id_text) + "\r\nX-Session-Kind: k\r\nX-Background-Source: s\r\n",
                          R"({"session_id":"a","hook_event_name":"SessionStart"})"),
                     "Content-Length: -0\r\n\r\n{}",                           // unreadable length
                     post("", ""),                                             // empty body
                     "X-Session-Kind: k\r\n\r\n",                              // no Content-Length
                     post("", "{\"session_id\":"),                            // not JSON
                     "Content-Length: 16777217\r\n\r\n",                       // too large
                     post("", "[1,2]"),                                        // JSON, but no session
                     post("X-Terminal-Id: nope\r\n", R"({"session_id":"a"})"),
                 });
    // Three of the eight posts are usable: the first, the array and the last. They get consecutive
    // numbers although five failures lie between the first two.
    EXPECT_EQ(seqs(relayed), (std::vector<std::uint64_t>{0, 1, 2}));
    // `seq` is the number the next record will get, one past the last one given out.
    EXPECT_EQ(journal.seq, 3u);

    const auto& first = relayed[0];
    ASSERT_TRUE(first.terminal.has_value());
    EXPECT_EQ(first.terminal->to_string(), id_text);
    EXPECT_EQ(first.kind, "k");
    EXPECT_EQ(first.source, "s");
    EXPECT_FALSE(first.replayed);
    EXPECT_EQ(relayed[1].event, Json::parse("[1,2]"));
    // An unreadable terminal identifier costs the record its terminal but not its number or its
    // relay.
    EXPECT_FALSE(relayed[2].terminal.has_value());

    // The array was relayed but is never replayed.
    EXPECT_EQ(seqs(journal.replay()), (std::vector<std::uint64_t>{0, 2}));
}

Json event(const std::string& session, const std::string& name) {
    return Json{{"session_id", session}, {"hook_event_name", name}};
}

// Events written as "session:Name", each optionally repeated with "*count".
std::vector<Json> events_of(const std::string& text) {
    std::vector<Json> events;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        int count = 1;
        // For "s:PreToolUse*10" the count is read as 10, and then the word is cut to
        // "s:PreToolUse". The count has to be read first, because the cut removes it.
        if (const auto star = word.find('*'); star != std::string::npos) {
            count = std::stoi(word.substr(star + 1));
            word.resize(star);
        }
        // A colon in first place, as in ":Stop", gives an empty session id. Each word needs a
        // colon: without one, the position past "not found" wraps to 0 and the whole word would
        // serve as both session and name.
        const auto colon = word.find(':');
        for (int k = 0; k < count; ++k) events.push_back(event(word.substr(0, colon), word.substr(colon + 1)));
    }
    return events;
}

// Numbers written as "0 3..10", ranges inclusive.
std::vector<std::uint64_t> numbers_of(const std::string& text) {
    std::vector<std::uint64_t> numbers;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        // "3..10" gives 3 and 10 and expands to eight numbers. Without dots the first substr takes
        // the whole word, and the range is that single number.
        const auto dots = word.find("..");
        const auto from = std::stoull(word.substr(0, dots));
        const auto to = dots == std::string::npos ? from : std::stoull(word.substr(dots + 2));
        for (auto k = from; k <= to; ++k) numbers.push_back(k);
    }
    return numbers;
}

// The journal is new, so numbering starts at 0 and each event's number is its index in the list;
// the expected numbers can be read as positions in the event text.
std::vector<std::uint64_t> replay_after(const std::vector<Json>& events) {
    Journal journal;
    for (const auto& e : events) journal.add(Request{}, e);
    return seqs(journal.replay());
}

// What a late subscriber is replayed: of each agent session its first
// record, its latest prompt and the last eight events after those, and of
// all sessions together the last 64 ends.
TEST(HookJournal, ReplayKeepsEachSessionsFirstRecordPromptAndLastEventsAndTheLastEnds) {
    const struct {
        const char* name;
        const char* events;
        const char* replay;
    } cases[] = {
        {"first and the last eight later events", "s:SessionStart s:PreToolUse*10", "0 3..10"},
        {"a prompt empties the later events", "s:SessionStart s:PreToolUse*10 s:UserPromptSubmit", "0 11"},
        {"events after the prompt are kept", "s:SessionStart s:PreToolUse*10 s:UserPromptSubmit s:Stop*2", "0 11..13"},
        {"at most eight after the prompt", "s:SessionStart s:UserPromptSubmit s:Stop*9", "0 1 3..10"},
        {"the latest prompt replaces the earlier", "s:SessionStart s:UserPromptSubmit s:Stop s:UserPromptSubmit s:Stop",
         "0 3 4"},
        {"a first prompt is the first record", "s:UserPromptSubmit", "0"},
        {"the second prompt becomes the prompt", "s:UserPromptSubmit s:Stop s:UserPromptSubmit", "0 2"},
        {"an end without an entry is retained", "s:SessionEnd", "0"},
        {"an end drops the session's records", "s:SessionStart s:Stop s:UserPromptSubmit s:Stop s:SessionEnd", "4"},
        {"an end leaves other sessions alone", "a:SessionStart s:SessionStart a:Stop s:SessionEnd", "0 2 3"},
        {"after an end the session starts anew", "s:SessionStart s:Stop s:SessionEnd s:Stop s:Stop", "2..4"},
        {"the last 64 ends remain", "s:SessionEnd*65", "1..64"},
        {"ends of all sessions share one bound", "a:SessionStart x:SessionEnd*32 y:SessionEnd*33", "0 2..65"},
        {"names that differ in case are ordinary",
         "s:SessionStart s:sessionend s:userpromptsubmit s:SESSIONEND s:Stop*5", "0..8"},
        {"an empty session id is a session", ":SessionStart :Stop", "0 1"},
        {"sessions interleave in numbering order",
         "a:SessionStart b:SessionStart a:Stop c:SessionEnd b:UserPromptSubmit a:Stop", "0..5"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(replay_after(events_of(test.events)), numbers_of(test.replay));
    }
}

// A full journal makes room for a new agent session by forgetting the one
// least recently posted to; every record filed for a session counts as a post.
TEST(HookJournal, KeepsTheAgentSessionsMostRecentlyPostedTo) {
    std::string full;  // sessions s0 to s255 start, numbered 0 to 255
    for (std::size_t n = 0; n < max_agent_sessions; ++n) full += "s" + std::to_string(n) + ":SessionStart ";
    const struct {
        const char* name;
        const char* events;  // after the journal has been filled
        const char* replay;
    } cases[] = {
        {"a new session takes the oldest one's place", "new:SessionStart", "1..256"},
        {"an event keeps a session", "s0:Stop new:SessionStart", "0 2..257"},
        {"a prompt keeps a session", "s0:UserPromptSubmit new:SessionStart", "0 2..257"},
        {"the latest record counts, not the first", "s1:Stop s0:Stop n1:SessionStart n2:SessionStart",
         "0 1 4..259"},
        {"an end makes room", "s7:SessionEnd new:SessionStart", "0..6 8..257"},
        {"a forgotten session starts anew", "new:SessionStart s0:Stop", "2..257"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(replay_after(events_of(full + test.events)), numbers_of(test.replay));
    }
}

TEST(HookJournal, EventsWithoutASessionAreNeverRetained) {
    // Each is numbered (and so relayed), but none is replayed.
    const std::vector<Json> events = {
        Json{{"session_id", 7}, {"hook_event_name", "SessionStart"}},
        Json{{"hook_event_name", "SessionEnd"}},
        Json{{"session_id", nullptr}},
        Json::array({"session_id", "s"}),
        Json("s"),
        Json(nullptr),
        Json{{"session_id", "s"}},                               // no name: an ordinary first event
        Json{{"session_id", "s"}, {"hook_event_name", 5}},       // not a string: ordinary too
    };
    // The first six events take the numbers 0 to 5 without being retained. The last two have a
    // string session id, which is enough: a missing or non-string event name does not keep an
    // event out of the journal.
    EXPECT_EQ(replay_after(events), (std::vector<std::uint64_t>{6, 7}));
}

TEST(HookJournal, ReplayCopiesMarkedAndLeavesJournalAsItWas) {
    Journal journal;
    Request request;
    request.kind = "k";
    // The numbers run from 0 to 3 with the prompt at 2, which drops the Stop at 1 and leaves 0, 2
    // and 3.
    for (int k = 0; k < 4; ++k) journal.add(request, event("s", k == 2 ? "UserPromptSubmit" : "Stop"));
    const auto first = journal.replay();
    ASSERT_EQ(seqs(first), (std::vector<std::uint64_t>{0, 2, 3}));
    for (const auto& record : first) {
        EXPECT_TRUE(record.replayed);
        EXPECT_EQ(record.kind, "k");
    }
    // A second replay gives the same numbers, so replaying takes nothing out of the journal and
    // can be repeated for each subscriber.
    EXPECT_EQ(seqs(journal.replay()), seqs(first));
    // The mark belongs to the copies handed out; the stored record must stay unmarked.
    EXPECT_FALSE(journal.sessions.at("s").first.replayed);
}

TEST(HookSubcommand, HeadHasNineLinesAndNoValueAddsLines) {
    EXPECT_EQ(post_head(id_text, "bg", "cron", 42),
              "POST /hook HTTP/1.1\r\n"
              "Host: localhost\r\n"
              "Content-Type: application/json\r\n"
              "X-Terminal-Id: 01234567-89ab-cdef-0123-456789abcdef\r\n"
              "X-Session-Kind: bg\r\n"
              "X-Background-Source: cron\r\n"
              "Content-Length: 42\r\n"
              "Connection: close\r\n"
              "\r\n");
    // A value with a line break or invalid UTF-8 is sent as empty, not shortened or escaped. A
    // line feed would start another header line, and the reader refuses a whole section that holds
    // a byte such as \xff, so sending it would lose the post along with the value. Outer spaces
    // are sent as they are and trimmed on reading.
    const struct {
        const char* value;
        const char* sent;
        const char* read_back;  // what the receiver makes of it
    } cases[] = {
        {"", "", ""},
        {" spaced out ", " spaced out ", "spaced out"},
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"bad\xff", "", ""},
        {"a\r\nContent-Length: 5", "", ""},
        {"a\nX-Session-Kind: injected", "", ""},
        {"a\r", "", ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.value);
        const std::string head = post_head(test.value, test.value, test.value, 0);
        // Searches for the lines from the kind to the length as one piece, so a line added between
        // them fails the match as well as a wrong value.
        EXPECT_NE(head.find(std::string("\r\nX-Session-Kind: ") + test.sent + "\r\nX-Background-Source: " + test.sent +
                            "\r\nContent-Length: 0\r\n"),
                  std::string::npos)
            << head;
        // Eight lines and the empty one. A lone carriage return would not change this count, so
        // the search above is what covers that row.
        EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 9);
        // Feeds the head to the real reader, which ties what the sender writes to what the
        // receiver accepts.
        const auto request = read_text(head);
        ASSERT_TRUE(request.ok());
        EXPECT_EQ(request->kind, test.read_back);
        EXPECT_EQ(request->source, test.read_back);
        EXPECT_TRUE(request->body.empty());
    }
}

}  // namespace
}  // namespace vornix_daemon::hooks
