// What the protocol's unit tests build their inputs from: a text as the bytes
// a reader takes, a text read as JSON, and arrays or objects nested to a
// chosen depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base.hpp"
#include "json.hpp"

namespace test_support {

// A copy, for a stream or a frame that keeps its bytes.
inline tavrel::Bytes bytes(std::string_view text) { return tavrel::Bytes(text.begin(), text.end()); }

// A view, for a reader that takes its input in place.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A text the test holds to be valid JSON, read; a text that is not fails the
// test here rather than as a puzzling null further on.
inline tavrel::protocol::Json json(std::string_view text) {
    auto value = tavrel::protocol::read_json(as_bytes(text));
    EXPECT_TRUE(value.ok()) << text << ": " << value.error().message();
    return value.ok() ? *value : tavrel::protocol::Json();
}

inline std::string nested(std::size_t depth, const char* open, const char* close, const char* core = "") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += core;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

}  // namespace test_support
