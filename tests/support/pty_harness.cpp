/*
 * Connects a real pseudo-terminal session to a test through a shared Record. The Pty owns a
 * Recorder, which writes what it is told into the Record under its mutex and signals each change;
 * the Session's waits sleep on that signal and test a condition under the same mutex. The Record
 * is shared, so it stays valid whichever of the two goes first.
 */
#include "pty_harness.hpp"

#include <algorithm>
#include <csignal>
#include <pthread.h>

namespace test_support {

namespace {

// Like the daemon: a Pty dropped after its I/O thread has ended writes its
// wake byte into a pipe without a reader, which must fail, not kill.
const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    // The value is of no use in itself: initialising the constant is what runs the call, before
    // any test starts.
    return true;
}();

}  // namespace

Recorder::~Recorder() {
    std::lock_guard lock(record_->mutex);
    record_->dropped = true;
    record_->changed.notify_all();
}

// The lock is held throughout, also while on_output runs, so that callback must not call the
// Session's waits or getters: the mutex is not recursive and they would deadlock.
void Recorder::output(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& replies) {
    std::lock_guard lock(record_->mutex);
    if (record_->exits > 0) record_->output_after_exit = true;
    if (!replies.empty()) record_->replies_not_empty = true;
    const std::string_view chunk(reinterpret_cast<const char*>(data.data()), data.size());
    record_->output.append(chunk);
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    record_->thread_name = name;
    if (record_->on_output) record_->on_output(chunk, replies);
    record_->changed.notify_all();
}

void Recorder::exit() {
    std::lock_guard lock(record_->mutex);
    ++record_->exits;
    record_->changed.notify_all();
}

// The order matters: the handler is dropped as a result of the Pty going, so waiting first would
// only use up the deadline.
Session::~Session() {
    pty.reset();
    wait_dropped();
}

bool Session::wait_for(std::function<bool(const Record&)> done, std::chrono::milliseconds deadline) {
    std::unique_lock lock(record->mutex);
    return record->changed.wait_for(lock, deadline, [&] { return done(*record); });
}

// Searches all output so far, so a needle split over two chunks is found, and one that arrived
// before the call counts too.
bool Session::wait_output(std::string_view needle, std::chrono::milliseconds deadline) {
    return wait_for([&](const Record& r) { return r.output.find(needle) != std::string::npos; }, deadline);
}

bool Session::wait_exit(std::chrono::milliseconds deadline) {
    return wait_for([](const Record& r) { return r.exits > 0; }, deadline);
}

bool Session::wait_dropped(std::chrono::milliseconds deadline) {
    return wait_for([](const Record& r) { return r.dropped; }, deadline);
}

std::string Session::output() {
    std::lock_guard lock(record->mutex);
    return record->output;
}

int Session::exits() {
    std::lock_guard lock(record->mutex);
    return record->exits;
}

void Session::write(std::string_view text) {
    pty->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

tavrel::Result<void> spawn(Session& session, const tavrel::pty::Options& options, tavrel::vt::GridSize size) {
    auto pty = tavrel::pty::unix::Pty::spawn(options, size, std::make_unique<Recorder>(session.record));
    if (!pty) return pty.error();
    session.pty.emplace(std::move(pty.value()));
    return {};
}

tavrel::pty::Options program(std::string path, std::vector<std::string> args) {
    tavrel::pty::Options options;
    // Copied before the next line moves path away.
    options.argv0 = path;
    options.program = std::move(path);
    options.args = std::move(args);
    options.cwd = "/";
    return options;
}

tavrel::pty::Options sh(std::string script) { return program("/bin/sh", {"-c", std::move(script)}); }

bool no_descriptor_added(const std::set<int>& before, std::chrono::milliseconds deadline) {
    return eventually(
        [&] {
            const auto now = open_descriptors();
            // A subset test, not equality: with {0, 1, 2, 5} before, {0, 1, 2} passes and {0, 1,
            // 2, 7} does not.
            return std::includes(before.begin(), before.end(), now.begin(), now.end());
        },
        deadline);
}

bool reaped(int pid, std::chrono::milliseconds deadline) {
    return eventually([&] { return !children().contains(pid); }, deadline);
}

}  // namespace test_support
