/*
 * Finds an end marker across piece boundaries and tallies the stream up to it: each piece goes
 * through the scan first, is cut at the marker's end, and is then hashed and counted.
 */
#include "stream.hpp"

#include <algorithm>
#include <string_view>

namespace vornix_bench {

std::optional<std::size_t> MarkerScan::feed(std::span<const std::uint8_t> piece) {
    // Only the seam needs a copy: the tail of the last piece and the head of this one.
    const std::size_t head = std::min(piece.size(), marker_.size() - 1);
    std::string seam = tail_;
    seam.append(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(head));
    // A match position counts from the start of the old tail, so its length comes off: marker
    // ABCD, tail xAB and piece CDy match at 1, giving 1 + 4 - 3 = 2.
    if (const auto at = seam.find(marker_); at != std::string::npos)
        return at + marker_.size() - tail_.size();
    const std::string_view text(reinterpret_cast<const char*>(piece.data()), piece.size());
    if (const auto at = text.find(marker_); at != std::string_view::npos) return at + marker_.size();
    if (piece.size() >= marker_.size() - 1) {
        tail_.assign(text.substr(piece.size() - (marker_.size() - 1)));
    } else {
        // Short pieces add up here, so a marker spread over several is still found.
        tail_ += text;
        if (tail_.size() > marker_.size() - 1) tail_.erase(0, tail_.size() - (marker_.size() - 1));
    }
    return std::nullopt;
}

bool StreamTally::feed(std::span<const std::uint8_t> piece) {
    if (ended_) return true;
    if (const auto end = scan_.feed(piece)) {
        piece = piece.first(*end);
        ended_ = true;
    }
    hash_.add(piece);
    through_marker_ += piece.size();
    return ended_;
}

}  // namespace vornix_bench
