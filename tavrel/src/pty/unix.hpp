// Shells in pseudo-terminals: the owner's handle of a running shell and the
// routines its spawn and its I/O thread share.
#pragma once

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

    // Queues bytes for the shell; never blocks on the shell.
    void write(std::span<const std::uint8_t> data);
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
