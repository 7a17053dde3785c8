#include "pty_harness.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <pthread.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace tavrel::testing {

namespace {

// Like the daemon: a Pty dropped after its I/O thread has ended writes its
// wake byte into a pipe without a reader, which must fail, not kill.
const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

}  // namespace

Recorder::~Recorder() {
    std::lock_guard lock(record_->mutex);
    record_->dropped = true;
    record_->changed.notify_all();
}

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

Session::~Session() {
    pty.reset();
    wait_dropped();
}

bool Session::wait_for(std::function<bool(const Record&)> done, std::chrono::milliseconds deadline) {
    std::unique_lock lock(record->mutex);
    return record->changed.wait_for(lock, deadline, [&] { return done(*record); });
}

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

Result<void> spawn(Session& session, const pty::Options& options, vt::GridSize size) {
    auto pty = pty::unix::Pty::spawn(options, size, std::make_unique<Recorder>(session.record));
    if (!pty) return pty.error();
    session.pty.emplace(std::move(pty.value()));
    return {};
}

pty::Options program(std::string path, std::vector<std::string> args) {
    pty::Options options;
    options.argv0 = path;
    options.program = std::move(path);
    options.args = std::move(args);
    options.cwd = "/";
    return options;
}

pty::Options sh(std::string script) { return program("/bin/sh", {"-c", std::move(script)}); }

std::set<int> open_descriptors() {
    std::set<int> result;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return result;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') result.insert(std::atoi(entry->d_name));
    }
    result.erase(::dirfd(dir));
    ::closedir(dir);
    return result;
}

bool no_descriptor_added(const std::set<int>& before, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto now = open_descriptors();
        if (std::includes(before.begin(), before.end(), now.begin(), now.end())) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::set<int> children() {
    std::set<int> result;
    const int self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // /proc/<pid>/stat: pid (comm) state ppid ...; comm may hold spaces.
        const std::string stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        if (parent == self) result.insert(std::atoi(name.c_str()));
    }
    return result;
}

bool reaped(int pid, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (children().contains(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::map<int, std::string> descriptor_targets() {
    std::map<int, std::string> result;
    for (const int fd : open_descriptors()) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
        if (!error) result[fd] = target.string();
    }
    return result;
}

std::multiset<std::string> thread_names() {
    std::multiset<std::string> result;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::string name = read_file(entry.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        result.insert(std::move(name));
    }
    return result;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

}  // namespace tavrel::testing
