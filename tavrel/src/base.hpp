// Shared vocabulary of the session library: errors as values, results, byte
// buffers and the one owner of a file descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavrel {

using Bytes = std::vector<std::uint8_t>;

// Bytes that several owners read and none changes: pieces of a redraw, held
// by a session's scrollback cache and by the frames queued for its clients.
using SharedBytes = std::shared_ptr<const Bytes>;

// A run of bytes inside a shared buffer, which it keeps alive.
struct SharedSlice {
    SharedBytes buffer;
    std::size_t offset = 0;
    std::size_t size = 0;
    std::span<const std::uint8_t> bytes() const { return std::span(*buffer).subspan(offset, size); }
};

enum class ErrorKind { NotFound, InvalidData, WouldBlock, Interrupted, UnexpectedEof, Other };

// An error carries either a message of its own or an operating-system error
// number; its display text is what error replies and standard error show.
class Error {
public:
    Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    // The error for an errno value; its kind follows the number.
    static Error os(int code);
    // The error for the current errno.
    static Error last_os();

    ErrorKind kind() const { return kind_; }
    std::optional<int> os_code() const { return os_code_; }
    const std::string& message() const { return message_; }

    // "No such file or directory (os error 2)" for an operating-system error,
    // the message itself otherwise.
    std::string to_string() const;

private:
    Error(ErrorKind kind, std::string message, int code)
        : kind_(kind), message_(std::move(message)), os_code_(code) {}

    ErrorKind kind_;
    std::string message_;
    std::optional<int> os_code_;
};

// A value or an Error. Checked access: value() on an error (or error() on a
// value) is a programming fault and aborts through std::get.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const Error& error() const { return std::get<1>(v_); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

// The single owner of a file descriptor: move-only, closed exactly once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

}  // namespace tavrel
