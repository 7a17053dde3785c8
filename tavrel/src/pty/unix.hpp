// Shells in pseudo-terminals: the owner's handle of a running shell and the
// routines its spawn and its I/O thread share.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "../base.hpp"
#include "../pty.hpp"
#include "../vt.hpp"

namespace tavrel::pty::unix {

struct Input;

// How much input one session holds for its shell before a writer waits (see
// InputRoom): what is queued plus what the I/O thread has taken and the
// terminal has not. Far above any paste; a program that reads nothing holds
// at most this, and its sender waits.
inline constexpr std::size_t input_limit = 4 * 1024 * 1024;

// A writer's hold on one session's input, apart from the handle, so that it
// can wait for room outside its own locks and still learn of a drop.
class InputRoom {
public:
    explicit InputRoom(std::shared_ptr<Input> input) : input_(std::move(input)) {}

    // Waits at most `limit` (none at all for 0) until the session holds less
    // than input_limit bytes for its shell, or its I/O thread has stopped,
    // or its handle has been dropped; false when the time ran out first.
    bool wait(std::chrono::milliseconds limit) const;

private:
    std::shared_ptr<Input> input_;
};

// The handle of one running shell and its "pty" I/O thread. Move-only;
// dropping it asks the I/O thread to hang the shell up and returns at once.
class Pty {
public:
    // Starts the shell on a new pseudo-terminal and its I/O thread, which
    // calls the handler from then on (possibly before spawn returns).
    static Result<Pty> spawn(const pty::Options& options, vt::GridSize size, std::unique_ptr<pty::Handler> handler);

    Pty(Pty&& other) noexcept;
    Pty& operator=(Pty&& other) noexcept;
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    ~Pty();

    // Queues bytes for the shell; never blocks on the shell and takes every
    // byte, however much is queued already (a writer that must not add
    // without end waits on room()). Once the I/O thread has stopped the
    // bytes would never be written, and are not kept.
    void write(std::span<const std::uint8_t> data);
    // Where a writer waits for the shell to take input.
    InputRoom room() const { return InputRoom(input_); }
    // Sets the terminal's window size.
    void resize(vt::GridSize size);
    // The terminal's foreground process, or none.
    std::optional<pty::Foreground> foreground() const;

    std::uint32_t pid() const { return pid_; }
    int master() const { return master_.get(); }

private:
    Pty(Fd master, std::shared_ptr<Input> input, std::uint32_t pid);
    void drop();

    Fd master_;
    std::shared_ptr<Input> input_;
    std::uint32_t pid_ = 0;
};

// The program a session runs: $SHELL when it is valid text, else the
// account's login shell, else "/bin/zsh".
std::string user_shell();

struct Passwd {
    std::string name;
    std::string dir;
    std::string shell;
};

std::optional<Passwd> passwd();

}  // namespace tavrel::pty::unix
