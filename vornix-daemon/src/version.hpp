// The daemon's version, protocol number, build identifier and target platform.
#pragma once

#include <cstdint>

namespace vornix_daemon {

inline constexpr const char* version = "0.2.4";
inline constexpr std::uint32_t protocol_version = 1;

// 16 lower-case hexadecimal digits fixed when the program is built (generated).
extern const char* const build_id;

// The platform the program was built for, in the vocabulary of the hello reply.
#if defined(__APPLE__)
inline constexpr const char* build_os = "macos";
#elif defined(__linux__)
inline constexpr const char* build_os = "linux";
#else
#error "unsupported operating system"
#endif

#if defined(__aarch64__)
inline constexpr const char* build_arch = "aarch64";
#elif defined(__x86_64__)
inline constexpr const char* build_arch = "x86_64";
#else
#error "unsupported processor architecture"
#endif

}  // namespace vornix_daemon
