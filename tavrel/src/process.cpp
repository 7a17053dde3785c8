#include "process.hpp"

#include <algorithm>
#include <cstring>

#include "platform/process_args.hpp"
#include "text.hpp"

namespace tavrel::process {

std::optional<std::vector<std::string>> args(std::int32_t pid) { return platform::process_args(pid); }

std::optional<std::vector<std::string>> parse_procargs(std::span<const std::uint8_t> data) {
    if (data.size() < 4) return std::nullopt;
    std::int32_t argc = 0;
    std::memcpy(&argc, data.data(), sizeof argc);  // the machine's byte order
    if (argc < 0) return std::nullopt;
    auto rest = data.subspan(4);
    if (rest.empty()) return std::nullopt;

    // Skip the executable path with its NUL, then the padding after it. An
    // empty argv0 is one more NUL and goes with the padding.
    const auto path_end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    if (path_end == rest.end()) return std::nullopt;
    const auto first = std::find_if(path_end, rest.end(), [](std::uint8_t b) { return b != 0; });
    if (first == rest.end()) return std::nullopt;

    std::vector<std::string> args;
    auto piece = first;
    while (args.size() < static_cast<std::size_t>(argc)) {
        const auto end = std::find(piece, rest.end(), std::uint8_t{0});
        args.push_back(text::from_utf8_lossy(std::span<const std::uint8_t>(piece, end)));
        // The piece after the last NUL counts too, even when empty.
        if (end == rest.end()) break;
        piece = end + 1;
    }
    if (args.empty()) return std::nullopt;
    return args;
}

std::optional<std::string> program_name(std::string_view argv0) {
    const std::size_t separator = argv0.find_last_of("/\\");
    std::string_view name = separator == std::string_view::npos ? argv0 : argv0.substr(separator + 1);
    while (!name.empty() && name.front() == '-') name.remove_prefix(1);
    if (name.size() >= 4 && name.ends_with(".exe")) name.remove_suffix(4);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

}  // namespace tavrel::process
