// Fuzz target for Request::parse and the JSON reader and writer under it: any
// payload ends in one of the three outcomes without a crash or a hang, what
// the reader accepts the writer writes back to an equal value, and the writer
// turns any bytes into a string the reader accepts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "request.hpp"

using namespace tavrel;
using namespace tavrel::protocol;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);
    auto parsed = Request::parse(payload);
    auto value = read_json(payload);

    if (!value) {
        // Unreadable JSON is always an error of the request reader too.
        require(!parsed.ok() && parsed.error().kind() == value.error().kind());
        require(value.error().kind() == ErrorKind::InvalidData || value.error().kind() == ErrorKind::UnexpectedEof);
    } else {
        if (!parsed) require(parsed.error().message() == "a request without req");
        const std::string written = write_json(*value);
        auto reread = read_json(as_bytes(written));
        require(reread.ok() && *reread == *value && write_json(*reread) == written);
    }

    // Whatever bytes a text holds, it is written as a JSON string that reads back.
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto quoted = read_json(as_bytes(write_json(Json(text))));
    require(quoted.ok() && quoted->is_string());
    return 0;
}
