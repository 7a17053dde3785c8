// Fuzz target: the hook request reader and what the receiver does with a
// post it could read (JSON, member removal, numbering, filing and replay).
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "hooks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vornix_daemon::hooks;
    // Handed out in small pieces, so that lines and the body straddle reads.
    constexpr std::size_t piece = 61;
    std::size_t position = 0;
    auto request = read_request([&](void* buffer, std::size_t wanted) -> ssize_t {
        const std::size_t count = std::min({wanted, piece, size - position});
        if (count > 0) std::memcpy(buffer, data + position, count);
        position += count;
        return static_cast<ssize_t>(count);
    });
    if (!request) return 0;
    auto event = event_of(*request);
    if (!event) return 0;
    Journal journal;
    journal.add(*request, *event);
    journal.add(*request, std::move(*event));
    (void)journal.replay();
    return 0;
}
