// Watching a stream that arrives in pieces: where a marker ends, and how many
// bytes came before it and whether they were exactly the expected ones.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "corpus.hpp"

namespace vornix_bench {

// Finds a marker in a stream that arrives in pieces: each call says where in
// the piece the marker ends, if it does, also when it spans two pieces.
class MarkerScan {
public:
    explicit MarkerScan(std::string marker) : marker_(std::move(marker)) {}
    // The number of bytes of piece up to and including the marker's end.
    std::optional<std::size_t> feed(std::span<const std::uint8_t> piece);
    const std::string& marker() const { return marker_; }

private:
    std::string marker_;
    std::string tail_;  // the last bytes seen, shorter than the marker
};

// Counts and hashes a stream up to an end marker. The hash covers the marker
// too, so a run is intact when it equals the hash of the expected bytes
// followed by the marker: no piece of the marker needs holding back.
class StreamTally {
public:
    explicit StreamTally(std::string end_marker) : scan_(std::move(end_marker)) {}
    // True once the end marker has arrived; bytes after it are not counted.
    bool feed(std::span<const std::uint8_t> piece);
    bool ended() const { return ended_; }
    // Bytes before the marker.
    std::uint64_t delivered() const { return through_marker_ - scan_.marker().size(); }
    std::uint64_t hash() const { return hash_.value(); }

private:
    MarkerScan scan_;
    StreamHash hash_;
    std::uint64_t through_marker_ = 0;
    bool ended_ = false;
};

}  // namespace vornix_bench
