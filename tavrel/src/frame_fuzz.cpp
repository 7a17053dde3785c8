// Fuzz target for Frame::read: any byte stream is read frame by frame without
// a crash, a hang or an oversized allocation, and every frame read encodes
// back to a wire form that reads as the same frame.
#include <cstdint>
#include <cstdlib>

#include "frame.hpp"

using namespace tavrel;
using namespace tavrel::protocol;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryStream stream{{data, size}};
    // Every call consumes at least the four length bytes or ends the input, so
    // this loop ends. Reading on after an error exercises the reader on
    // streams that are out of step, as a hostile client's would be.
    while (stream.position < size) {
        auto frame = Frame::read(stream);
        if (!frame) {
            const ErrorKind kind = frame.error().kind();
            require(kind == ErrorKind::InvalidData || kind == ErrorKind::UnexpectedEof);
            require(!frame.error().message().empty());
            continue;
        }
        const Bytes wire = frame->encode();
        MemoryStream again{wire};
        auto back = Frame::read(again);
        require(back.ok() && *back == *frame && again.position == wire.size());
        if (const auto* output = std::get_if<Frame::Output>(&frame->value)) {
            require(encode_output(output->id, output->payload) == wire);
        }
    }
    return 0;
}
