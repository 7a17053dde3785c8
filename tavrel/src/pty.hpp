// What the pseudo-terminal layer shares with its owner: the launch recipe, the
// foreground process record and the one callback interface of the system.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace tavrel::pty {

// How to start a shell; built by shell::options.
struct Options {
    std::string program;
    std::string argv0;
    std::vector<std::string> args;
    std::string cwd;
    std::map<std::string, std::string> env;  // set on top of the inherited environment
    bool operator==(const Options&) const = default;
};

// The foreground process of a session's terminal.
struct Foreground {
    std::uint32_t pid = 0;  // the foreground process group, also its leader's pid
    std::string name;
    std::vector<std::string> args;
    bool operator==(const Foreground&) const = default;
};

// How a session's I/O thread reports to the session's owner. Both calls run on
// the I/O thread, one at a time, with no lock of the pseudo-terminal layer held.
class Handler {
public:
    virtual ~Handler() = default;
    // One chunk the shell wrote (1 to 65,536 bytes). Bytes appended to replies
    // are written to the shell after the current batch of events.
    virtual void output(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& replies) = 0;
    // At most once, after the last output: the shell ended or the terminal failed.
    // Not called when the session ended because its Pty was dropped.
    virtual void exit() = 0;
};

}  // namespace tavrel::pty
