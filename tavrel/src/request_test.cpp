// The reading of requests, spawn bodies, sizes and colour sets from JSON.
#include "request.hpp"

#include <cstring>
#include <gtest/gtest.h>

#include "protocol_text.hpp"

namespace tavrel::protocol {
namespace {

using test_support::as_bytes;
using test_support::json;
using test_support::nested;

// ---------------------------------------------------------------------------
// Request::parse

constexpr const char* id_text = "a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90";
// Dereferenced unchecked while statics are set up, so id_text must stay a form that
// TerminalId::parse accepts. Tests compare ids written in other forms with this one.
const TerminalId id = *TerminalId::parse(id_text);

// What a message comes to: a request (its variant index), a number without
// a request, or an error.
struct Outcome {
    // Inside this struct the enumerator hides the type Request, so Outcome::Request names a kind
    // of result and not a message.
    enum { Request, NoRequest, Failure } what;
    std::uint64_t req = 0;
    // Counts only when what is Request; otherwise it stays 0, which is also the index of Hello.
    std::size_t variant = 0;
};

// Checks nothing itself, so a test can use it for texts of all three kinds and compare just the
// part it cares about.
Outcome outcome(std::string_view text) {
    auto parsed = Request::parse(as_bytes(text));
    if (!parsed) return {Outcome::Failure};
    if (!parsed->request) return {Outcome::NoRequest, parsed->req};
    return {Outcome::Request, parsed->req, parsed->request->value.index()};
}

// Uses EXPECT because the ASSERT macros return without a value and so need a void function. After
// a failure it gives back a List, so a caller's std::get for another variant throws and ends that
// test instead of reading through an empty optional.
Request request(std::string_view text) {
    auto parsed = Request::parse(as_bytes(text));
    EXPECT_TRUE(parsed.ok() && parsed->request) << text;
    return parsed.ok() && parsed->request ? *parsed->request : Request{Request::List{}};
}

// The number is checked along with the missing request, since the reply to the client depends on
// it. An ASSERT leaves only this helper, so a caller's loop goes on to its next text, and the
// streamed text tells which one failed.
void expect_no_request(std::string_view text, std::uint64_t req = 1) {
    auto parsed = Request::parse(as_bytes(text));
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->req, req) << text;
    EXPECT_FALSE(parsed->request) << text;
}

// For JSON that reads but yields no number. The message is compared as well as the kind, as other
// unreadable input may share InvalidData.
void expect_without_req(std::string_view text) {
    auto parsed = Request::parse(as_bytes(text));
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidData) << text;
    EXPECT_EQ(parsed.error().message(), "a request without req") << text;
}

TEST(RequestParse, EndsInOneOfThreeOutcomes) {
    auto ok = Request::parse(as_bytes(R"({"type":"list","req":3})"));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->req, 3u);
    ASSERT_TRUE(ok->request);
    EXPECT_TRUE(std::holds_alternative<Request::List>(ok->request->value));

    // The number reads in each of these, but the type is absent, in the wrong case, no string,
    // padded with a space or unknown.
    expect_no_request(R"({"req":1})");
    expect_no_request(R"({"req":1,"type":"List"})");
    expect_no_request(R"({"req":1,"type":5})");
    expect_no_request(R"({"req":1,"type":null})");
    expect_no_request(R"({"req":1,"type":"spawn "})");
    expect_no_request(R"({"req":1,"type":"nothing"})");

    // The closing brace is missing, so the input ends inside the object and the error is
    // UnexpectedEof. The number before the break does not help, because nothing is looked up until
    // the whole payload has been read.
    auto unreadable = Request::parse(as_bytes(R"({"req":1,"type":"list")"));
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().kind(), ErrorKind::UnexpectedEof);
    auto empty = Request::parse({});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().kind(), ErrorKind::UnexpectedEof);
    // Only blanks, two values in a row, a stray character after the value, and a byte order mark
    // in front: none of them is one JSON value.
    for (const char* text : {"  ", "{} {}", "{\"req\":1,\"type\":\"list\"}x", "\xef\xbb\xbf{\"req\":1}"}) {
        EXPECT_EQ(outcome(text).what, Outcome::Failure) << text;
    }
    // White space after the value is allowed, unlike the stray x above.
    EXPECT_EQ(outcome("{\"req\":1,\"type\":\"list\"}\n").what, Outcome::Request);

    // Too deep is unreadable even when the number stands before the depth.
    EXPECT_EQ(outcome(R"({"req":1,"type":"list","x":)" + nested(126, "[", "]") + "}").what, Outcome::Request);
    // The outer object is a level too, so the limit lies between 126 and 127 arrays inside it.
    EXPECT_EQ(outcome(R"({"req":1,"type":"list","x":)" + nested(127, "[", "]") + "}").what, Outcome::Failure);
}

TEST(RequestParse, ReqMustBeAnUnsignedInteger) {
    EXPECT_EQ(outcome(R"({"req":0,"type":"list"})").req, 0u);
    // The largest 64-bit number must come through exactly; a detour through a double would round
    // it.
    EXPECT_EQ(outcome(R"({"req":18446744073709551615,"type":"list"})").req, 18446744073709551615u);
    // The first is one above the largest 64-bit number. It is still readable JSON, but not of the
    // unsigned class, so it ends as a missing number and not as a syntax error. The same goes for
    // 1.0, 1e0 and -0, though their values are whole.
    for (const char* req : {"18446744073709551616", "1.0", "1e0", "-1", "-0", "\"1\"", "null", "true", "[1]", "{}"}) {
        expect_without_req(std::string(R"({"type":"list","req":)") + req + "}");
    }
    expect_without_req(R"({"type":"close","id":"a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90"})");
    // A request has no array form, unlike the sizes and colours it carries, so ["list",1] is
    // refused along with the bare values.
    for (const char* top : {R"(["list",1])", R"("list")", "1", "true", "false", "null"}) expect_without_req(top);
}

TEST(RequestParse, MemberOrderDoesNotMatterAndRepeatsTakeTheLastValue) {
    // The first three differ only in order. The last repeats req, type and id with other values
    // first: read by its first values it would be a close with number 1, and by its last ones it
    // is the same resize as the others.
    const std::string texts[] = {
        R"({"type":"resize","req":9,"id":"ID","size":[80,24,0,0]})",
        R"({"req":9,"id":"ID","size":[80,24,0,0],"type":"resize"})",
        R"({"id":"ID","type":"resize","size":[80,24,0,0],"req":9})",
        R"({"req":1,"type":"close","id":"00000000000000000000000000000000","size":[80,24,0,0],"id":"ID","type":"resize","req":9})",
    };
    for (std::string text : texts) {
        // ID in capitals occurs once in each text, so this fills in the real id and leaves the key
        // "id" and the id of zeros alone. The loop copies each text because of this change.
        text.replace(text.rfind("ID"), 2, id_text);
        const Outcome o = outcome(text);
        ASSERT_EQ(o.what, Outcome::Request) << text;
        EXPECT_EQ(o.req, 9u);
        const Request r = request(text);
        const auto& resize = std::get<Request::Resize>(r.value);
        EXPECT_EQ(resize.id, id);
        EXPECT_EQ(resize.size, (vt::GridSize{80, 24, 0, 0}));
    }
}

TEST(RequestParse, ReadsEveryVariantWithItsFields) {
    // Zero and the empty string are values like others, not signs of absence, and the unknown
    // member extra is skipped.
    const Request hello = request(R"({"type":"hello","req":1,"protocol":0,"client":"","version":"x","extra":{}})");
    const auto& h = std::get<Request::Hello>(hello.value);
    EXPECT_EQ(h.protocol, 0u);
    EXPECT_EQ(h.client, "");
    EXPECT_EQ(h.version, "x");
    // The largest value a 32-bit field holds; one more is refused in the test of unfit fields
    // below.
    EXPECT_EQ(std::get<Request::Hello>(request(R"({"type":"hello","req":1,"protocol":4294967295,"client":"c","version":"v"})").value).protocol,
              4294967295u);

    // The formats keep their order and their empty string, as the reader does not judge the words.
    const Request attach = request(std::string(R"({"type":"attach","req":1,"formats":["vt","ghostty:0.1.0-dev",""],"id":")") + id_text + "\"}");
    EXPECT_EQ(std::get<Request::Attach>(attach.value).id, id);
    EXPECT_EQ(std::get<Request::Attach>(attach.value).formats, (std::vector<std::string>{"vt", "ghostty:0.1.0-dev", ""}));
    // The id without hyphens is accepted too. An empty list of formats is a valid value, while
    // leaving formats out is refused below.
    EXPECT_TRUE(std::get<Request::Attach>(request(R"({"type":"attach","req":1,"id":"a1b2c3d4e5f60718293a4b5c6d7e8f90","formats":[]})").value)
                    .formats.empty());

    // Begins with the quote that closes the type name, so it must be joined to a text that breaks
    // off inside that name.
    const std::string with_id = std::string(R"(","req":1,"id":")") + id_text + R"(","extra":[1,{"a":null}]})";
    EXPECT_EQ(std::get<Request::Detach>(request(R"({"type":"detach)" + with_id).value).id, id);
    EXPECT_EQ(std::get<Request::Close>(request(R"({"type":"close)" + with_id).value).id, id);
    // An id of null and a protocol that is text would fail in requests that have these fields;
    // here they must go unread.
    for (const char* unit : {"list", "subscribe_hooks", "shutdown"}) {
        const Outcome o = outcome(std::string(R"({"type":")") + unit + R"(","req":2,"id":null,"protocol":"x"})");
        EXPECT_EQ(o.what, Outcome::Request) << unit;
    }
    // The indexes pin the order of alternatives in Request::value: Hello is 0, so SubscribeHooks
    // is 8 and Shutdown 9. A new alternative placed before them changes these numbers.
    EXPECT_EQ(outcome(R"({"type":"subscribe_hooks","req":2})").variant, 8u);
    EXPECT_EQ(outcome(R"({"type":"shutdown","req":2})").variant, 9u);

    // The colours are in array form at each level, so their meaning comes from position alone. The
    // third is the cursor, and the last palette entry differs from its neighbours to show that the
    // list is read to its end.
    const Request colors = request(std::string(R"({"type":"set_colors","req":4,"id":")") + id_text +
                                   R"(","colors":[[1,2,3],[4,5,6],[7,8,9],[0,0,0],)" +
                                   R"([[0,0,0],[1,1,1],[2,2,2],[3,3,3],[4,4,4],[5,5,5],[6,6,6],[7,7,7],)" +
                                   R"([8,8,8],[9,9,9],[10,10,10],[11,11,11],[12,12,12],[13,13,13],[14,14,14],[255,255,255]]]})");
    const auto& set = std::get<Request::SetColors>(colors.value);
    EXPECT_EQ(set.colors.foreground, (colors::Rgb{1, 2, 3}));
    EXPECT_EQ(set.colors.cursor, (colors::Rgb{7, 8, 9}));
    EXPECT_EQ(set.colors.ansi[15], (colors::Rgb{255, 255, 255}));
}

TEST(RequestParse, FieldsThatDoNotFitYieldTheNumberWithoutARequest) {
    // Hides the id of the outer scope: this one is JSON text with its quotes, ready to be put
    // after a colon.
    const std::string id = std::string("\"") + id_text + "\"";
    // Each text has a valid req of 1 and breaks one rule. 4294967296 is one more than 32 bits
    // hold, and no form of number but a plain unsigned one passes. Ids are refused when null,
    // numeric, a list, under the key "ID", or with a space before or after. The size of three
    // numbers is one short, and the empty colors object lacks its required fields.
    const std::string texts[] = {
        R"({"type":"hello","req":1,"protocol":4294967296,"client":"c","version":"v"})",
        R"({"type":"hello","req":1,"protocol":1.0,"client":"c","version":"v"})",
        R"({"type":"hello","req":1,"protocol":-1,"client":"c","version":"v"})",
        R"({"type":"hello","req":1,"protocol":-0,"client":"c","version":"v"})",
        R"({"type":"hello","req":1,"protocol":"1","client":"c","version":"v"})",
        R"({"type":"hello","req":1,"protocol":1,"client":"c"})",
        R"({"type":"hello","req":1,"protocol":1,"version":"v"})",
        R"({"type":"hello","req":1,"protocol":1,"client":null,"version":"v"})",
        R"({"type":"detach","req":1})",
        R"({"type":"detach","req":1,"id":null})",
        R"({"type":"detach","req":1,"id":7})",
        R"({"type":"detach","req":1,"ID":)" + id + "}",
        R"({"type":"detach","req":1,"id":" )" + std::string(id_text) + "\"}",
        R"({"type":"detach","req":1,"id":")" + std::string(id_text) + " \"}",
        R"({"type":"detach","req":1,"id":[161,178,195,212,229,246,7,24,41,58,75,92,109,126,143,144]})",
        R"({"type":"attach","req":1,"id":)" + id + R"(,"formats":["vt",1]})",
        R"({"type":"attach","req":1,"id":)" + id + R"(,"formats":"vt"})",
        R"({"type":"attach","req":1,"id":)" + id + "}",
        R"({"type":"resize","req":1,"id":)" + id + R"(,"size":[80,24,0]})",
        R"({"type":"resize","req":1,"id":)" + id + R"(,"size":null})",
        R"({"type":"set_colors","req":1,"id":)" + id + R"(,"colors":{}})",
    };
    for (const std::string& text : texts) expect_no_request(text);
}

// ---------------------------------------------------------------------------
// Spawn bodies

std::string spawn_text(std::string_view members) {
    // The extra members go in after a complete, valid body, so they must start with a comma. As a
    // repeated member takes its last value, they can also replace one of the body, as ,"dir":""
    // does. The id is in capitals without hyphens, and the background is the one colour given as
    // an object.
    return std::string(R"({"type":"spawn","req":12,"id":"A1B2C3D4E5F60718293A4B5C6D7E8F90","dir":"/work",)"
                       R"("env":{"A":"1"},"size":{"cols":80,"rows":24,"cell_width":9,"cell_height":18},)"
                       R"("colors":{"foreground":[1,1,1],"background":{"r":2,"g":2,"b":2},"cursor":[3,3,3],)"
                       R"("selection":[4,4,4],"ansi":[)") +
           std::string(R"([0,0,0],)") + "[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0]," +
           "[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[9,9,9]]}" + std::string(members) + "}";
}

// Returns the body by value, as the Request it is taken from is gone at the end of the statement.
Spawn spawn(std::string_view members) { return std::get<Request::Spawn>(request(spawn_text(members)).value).spawn; }

TEST(SpawnRequest, ReadsTheBodyWithDefaultsForTheOptionalFields) {
    const Spawn plain = spawn("");
    EXPECT_EQ(plain.id, id);
    // The id came in as capitals without hyphens, so this shows that to_string gives one form,
    // lower case with hyphens, whatever the client wrote.
    EXPECT_EQ(plain.id.to_string(), id_text);
    EXPECT_EQ(plain.dir, "/work");
    EXPECT_FALSE(plain.command);
    EXPECT_EQ(plain.env, (std::map<std::string, std::string>{{"A", "1"}}));
    EXPECT_EQ(plain.size, (vt::GridSize{80, 24, 9, 18}));
    EXPECT_EQ(plain.colors.background, (colors::Rgb{2, 2, 2}));
    EXPECT_EQ(plain.colors.selection, (colors::Rgb{4, 4, 4}));
    EXPECT_EQ(plain.colors.ansi[15], (colors::Rgb{9, 9, 9}));
    EXPECT_TRUE(plain.meta.is_null());

    // For both optional fields an explicit null ends the same as leaving them out, though by
    // different ways: command is reset, and meta stores the null.
    EXPECT_FALSE(spawn(R"(,"command":null,"meta":null)").command);
    EXPECT_TRUE(spawn(R"(,"meta":null)").meta.is_null());
    // An empty list is a command without words and not a missing one, so it must compare equal to
    // an empty vector and not to nullopt.
    EXPECT_EQ(spawn(R"(,"command":[])").command, std::vector<std::string>{});
    EXPECT_EQ(spawn(R"(,"command":[""])").command, std::vector<std::string>{""});
    EXPECT_EQ(spawn(R"(,"command":["ls","-l"],"cwd":"/ignored","dir":"second")").command,
              (std::vector<std::string>{"ls", "-l"}));
    // Empty and zero values pass from here on: the reader checks types and ranges, not whether a
    // directory or a size is of use.
    EXPECT_EQ(spawn(R"(,"dir":"")").dir, "");
    EXPECT_EQ(spawn(R"(,"env":{})").env.size(), 0u);
    // The repeated X takes its last value, and a variable with an empty name is kept.
    EXPECT_EQ(spawn(R"(,"env":{"X":"a","":"","X":"b"})").env, (std::map<std::string, std::string>{{"", ""}, {"X", "b"}}));
    EXPECT_EQ(spawn(R"(,"size":[0,0,0,0])").size, (vt::GridSize{0, 0, 0, 0}));

    // meta is handed on as it came, with b still before a. The -0 is not of the unsigned class and
    // is written back as -0.0, so its sign is kept but not its spelling.
    const Spawn with_meta = spawn(R"(,"meta":{"b":1,"a":[-0,1.5,"s"]})");
    EXPECT_EQ(write_json(with_meta.meta), R"({"b":1,"a":[-0.0,1.5,"s"]})");
}

TEST(SpawnRequest, BodiesThatBreakARuleYieldNoRequest) {
    // Each entry repeats a member of the valid body or adds command, so it is the only thing wrong
    // with the request. An env of null is refused, while null is fine for command; an env of []
    // fails because a map has no array form.
    const char* broken[] = {
        R"(,"id":"a1b2c3d4")",
        R"(,"id":null)",
        R"(,"dir":null)",
        R"(,"dir":1)",
        R"(,"command":"ls")",
        R"(,"command":["ls",1])",
        R"(,"command":{})",
        R"(,"env":null)",
        R"(,"env":[])",
        R"(,"env":{"A":1})",
        R"(,"env":{"A":null})",
        R"(,"size":[80,24])",
        R"(,"colors":[1,2,3])",
    };
    for (const char* members : broken) expect_no_request(spawn_text(members), 12);

    // Each required member left out (renamed, so the rest stays valid).
    for (const char* name : {"\"id\"", "\"dir\"", "\"env\"", "\"size\"", "\"colors\""}) {
        // The name is sought with its quotes, so the key is found and not a part of another word.
        // Its value stays in place under a name the reader skips, which leaves the missing field
        // as the only reason to refuse.
        std::string text = spawn_text("");
        text.replace(text.find(name), std::strlen(name), "\"unknown\"");
        expect_no_request(text, 12);
    }
}

// ---------------------------------------------------------------------------
// Sizes and colour sets

TEST(GridSizeRead, ReadsObjectAndArrayFormsAndRefusesAnyOtherValue) {
    const vt::GridSize expected{80, 24, 9, 18};
    // The forms must agree whatever the order of the keys. The third gives cols twice, 1 and then
    // 80, and the last value counts.
    for (const char* text : {R"({"cols":80,"rows":24,"cell_width":9,"cell_height":18,"other":"x"})",
                             R"({"cell_height":18,"cell_width":9,"rows":24,"cols":80})",
                             R"({"cols":1,"rows":24,"cell_width":9,"cell_height":18,"cols":80})", "[80,24,9,18]"}) {
        EXPECT_EQ(read_grid_size(json(text)), expected) << text;
    }
    // 65535 is the most a 16-bit field holds; 65536 in the next list is refused and not wrapped to
    // 0.
    EXPECT_EQ(read_grid_size(json("[65535,65535,0,0]")), (vt::GridSize{65535, 65535, 0, 0}));
    // 8e1 and 80.0 equal 80 but are not written as whole numbers. The object with Cols fails
    // because that key is unknown and cols is then missing.
    for (const char* text : {"[80,24,9]", "[80,24,9,18,0]", "[65536,24,9,18]", "[-1,24,9,18]", "[80.0,24,9,18]",
                             "[8e1,24,9,18]", R"(["80",24,9,18])", "[true,24,9,18]", "[null,24,9,18]",
                             R"({"cols":80,"rows":24,"cell_width":9})", R"({"Cols":80,"rows":24,"cell_width":9,"cell_height":18})",
                             "null", "80", R"("80x24")", "true", "[]"}) {
        EXPECT_FALSE(read_grid_size(json(text))) << text;
    }
}

TEST(ColorsRead, ReadsBothFormsMixedAndRefusesIncompleteSets) {
    EXPECT_EQ(read_rgb(json("[1,2,255]")), read_rgb(json(R"({"b":255,"g":2,"r":1})")));
    // Needed beside the line above, which would also hold if both forms were refused and gave two
    // empty optionals.
    EXPECT_EQ(read_rgb(json("[1,2,255]")), (colors::Rgb{1, 2, 255}));
    for (const char* text : {"[1,2,256]", "[1,2]", "[1,2,3,4]", R"({"r":1,"g":2})", "[1,2,3.0]", "\"#010203\"", "null"}) {
        EXPECT_FALSE(read_rgb(json(text))) << text;
    }

    // Builds a palette of the given length whose entries switch form: those at even places are
    // objects of 2s, those at odd places arrays of 1s. Lengths other than 16 serve the refusals
    // below.
    auto palette = [](int entries) {
        std::string text = "[";
        for (int i = 0; i < entries; ++i) text += (i ? "," : "") + std::string(i % 2 ? "[1,1,1]" : R"({"r":2,"g":2,"b":2})");
        return text + "]";
    };
    const std::string ansi16 = palette(16);
    const auto as_object = read_colors(json(R"({"foreground":[1,2,3],"background":{"r":4,"g":5,"b":6},"cursor":[7,8,9],)"
                                            R"("selection":[10,11,12],"ansi":)" + ansi16 + "}"));
    const auto as_array = read_colors(json("[[1,2,3],{\"r\":4,\"g\":5,\"b\":6},[7,8,9],[10,11,12]," + ansi16 + "]"));
    // Comes before the comparison, which two empty results would pass, and before the dereferences
    // that need a value.
    ASSERT_TRUE(as_object);
    EXPECT_EQ(as_object, as_array);
    EXPECT_EQ(as_object->ansi[0], (colors::Rgb{2, 2, 2}));
    EXPECT_EQ(as_object->ansi[1], (colors::Rgb{1, 1, 1}));
    EXPECT_EQ(as_object->selection, (colors::Rgb{10, 11, 12}));

    // In turn: no selection, a palette one entry short, one entry too long, a palette given as an
    // object, no palette at all, and a 256 deep inside the array form. The last shows that a
    // misfit in one colour part fails the whole set.
    const std::string refused[] = {
        R"({"foreground":[1,2,3],"background":[4,5,6],"cursor":[7,8,9],"ansi":)" + ansi16 + "}",
        "[[1,2,3],[4,5,6],[7,8,9],[10,11,12]," + palette(15) + "]",
        "[[1,2,3],[4,5,6],[7,8,9],[10,11,12]," + palette(17) + "]",
        R"([[1,2,3],[4,5,6],[7,8,9],[10,11,12],{"0":[1,1,1]}])",
        "[[1,2,3],[4,5,6],[7,8,9],[10,11,12]]",
        "[[1,2,3],[4,5,6],[7,8,9],[10,11,256]," + ansi16 + "]",
    };
    for (const std::string& text : refused) EXPECT_FALSE(read_colors(json(text))) << text;
}

}  // namespace
}  // namespace tavrel::protocol
