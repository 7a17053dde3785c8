#include "unix.hpp"

#include "../text.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "../platform/descriptors.hpp"
#include "../platform/event_queue.hpp"
#include "../platform/reaper.hpp"
#include "../process.hpp"

namespace tavrel::pty::unix {

// What the handle, the I/O thread and waiting writers share. The mutex is the
// only lock of this layer; it is never held across a system call or a
// handler call.
struct Input {
    std::mutex mutex;
    std::condition_variable room;  // notified when held() falls below input_limit, and at every end
    Bytes queue;                   // guarded by mutex
    std::size_t taken = 0;         // guarded: what the I/O thread holds for the shell (its pending bytes)
    bool ended = false;            // guarded: the I/O thread has stopped
    Fd wake;                       // write end of the wake pipe
    std::atomic<bool> closed{false};

    std::size_t held() const { return queue.size() + taken; }
};

bool InputRoom::wait(std::chrono::milliseconds limit) const {
    std::unique_lock lock(input_->mutex);
    return input_->room.wait_for(lock, limit, [this] {
        return input_->ended || input_->closed.load(std::memory_order_acquire) || input_->held() < input_limit;
    });
}

namespace {

constexpr std::size_t read_size = 65536;
constexpr std::size_t events_per_wait = 8;
constexpr std::size_t wake_read_size = 64;
constexpr std::uint8_t wake_byte = 0x01;
// A program that asks the terminal questions and never reads the answers
// would have them pile up without end: while the I/O thread holds this much
// for the shell, the shell's output waits in the terminal, as on a terminal
// that cannot keep up. Writers wait at input_limit, so input alone comes
// near it only when many of them write at once.
constexpr std::size_t output_pause = 2 * input_limit;
// Linux hands pty data from the slave to the master through a work queue,
// so bytes the shell wrote just before it ended may still be on their way.
constexpr int drain_wait_ms = 50;

std::uint16_t saturated_product(std::uint16_t count, std::uint16_t cell) {
    const std::uint32_t product = std::uint32_t{count} * cell;
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(product, 65535));
}

winsize window_size(vt::GridSize size) {
    winsize result{};
    result.ws_row = size.rows;
    result.ws_col = size.cols;
    result.ws_xpixel = saturated_product(size.cols, size.cell_width);
    result.ws_ypixel = saturated_product(size.rows, size.cell_height);
    return result;
}


void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
}

// Both ends are close-on-exec from their creation: other threads fork shells
// at any moment, and a descriptor caught in a gap would leak into them.
Result<std::pair<Fd, Fd>> open_pty(vt::GridSize size) {
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return Error::last_os();
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return Error::last_os();
    char name[128];
    if (int code = ::ptsname_r(master.get(), name, sizeof name); code != 0) return Error::os(code);
    Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return Error::last_os();
    const winsize window = window_size(size);
    if (::ioctl(slave.get(), TIOCSWINSZ, &window) != 0) return Error::last_os();
    return std::pair{std::move(master), std::move(slave)};
}

Result<void> set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return Error::last_os();
    return {};
}

// The wake pipe: (read end, write end), both non-blocking.
Result<std::pair<Fd, Fd>> pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return Error::last_os();
    return std::pair{Fd(ends[0]), Fd(ends[1])};
}

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Everything the child needs, made before the fork: between fork and exec
// the child of a multi-threaded process may neither allocate nor lock.
struct Launch {
    std::vector<std::string> argv_storage;
    std::vector<std::string> env_storage;
    std::vector<std::string> candidates;  // the paths to try, in order
    std::string cwd;
    std::vector<char*> argv;
    std::vector<char*> envp;
    struct sigaction default_action {};
    sigset_t empty_mask{};
};

// The daemon's environment, then USER, LOGNAME, HOME and SHELL where the
// daemon lacks them, then the recipe's variables, which override everything.
std::vector<std::string> child_environment(const Options& options) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    auto set = [&entries](const std::string& name, const std::string& value) {
        std::string entry = name + "=" + value;
        auto same = [&name](const std::string& other) { return variable_name(other) == name; };
        auto first = std::find_if(entries.begin(), entries.end(), same);
        if (first == entries.end()) {
            entries.push_back(std::move(entry));
            return;
        }
        *first = std::move(entry);
        entries.erase(std::remove_if(first + 1, entries.end(), same), entries.end());
    };

    const std::optional<Passwd> account = passwd();
    const std::pair<const char*, std::string Passwd::*> account_fields[] = {
        {"USER", &Passwd::name}, {"LOGNAME", &Passwd::name}, {"HOME", &Passwd::dir}, {"SHELL", &Passwd::shell}};
    for (const auto& [name, field] : account_fields) {
        if (::getenv(name) == nullptr && account) set(name, (*account).*field);
    }
    for (const auto& [name, value] : options.env) set(name, value);
    return entries;
}

// The paths to try for the program, as execvp would, but along the PATH of
// the child's environment rather than the daemon's.
std::vector<std::string> program_candidates(const std::string& program, const std::vector<std::string>& env) {
    if (program.find('/') != std::string::npos) return {program};
    std::string search = "/bin:/usr/bin";
    for (const std::string& entry : env) {
        if (variable_name(entry) == "PATH" && entry.size() > 4) {
            search = entry.substr(5);
            break;
        }
    }
    std::vector<std::string> candidates;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(search.find(':', start), search.size());
        const std::string_view directory(search.data() + start, end - start);
        // An empty entry is the working directory.
        candidates.push_back(directory.empty() ? program : std::string(directory) + "/" + program);
        if (end == search.size()) break;
        start = end + 1;
    }
    return candidates;
}

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

Result<Launch> prepare_launch(const Options& options) {
    bool nul = holds_nul(options.program) || holds_nul(options.argv0) || holds_nul(options.cwd);
    for (const std::string& argument : options.args) nul = nul || holds_nul(argument);
    for (const auto& [name, value] : options.env) nul = nul || holds_nul(name) || holds_nul(value);
    if (nul) return Error(ErrorKind::InvalidData, "nul byte found in provided data");
    if (options.program.empty()) return Error::os(ENOENT);

    Launch launch;
    launch.argv_storage.push_back(options.argv0);
    launch.argv_storage.insert(launch.argv_storage.end(), options.args.begin(), options.args.end());
    launch.env_storage = child_environment(options);
    launch.candidates = program_candidates(options.program, launch.env_storage);
    launch.cwd = options.cwd;
    for (std::string& argument : launch.argv_storage) launch.argv.push_back(argument.data());
    launch.argv.push_back(nullptr);
    for (std::string& entry : launch.env_storage) launch.envp.push_back(entry.data());
    launch.envp.push_back(nullptr);
    launch.default_action.sa_handler = SIG_DFL;
    sigemptyset(&launch.default_action.sa_mask);
    sigemptyset(&launch.empty_mask);
    return launch;
}

[[noreturn]] void child_fail(int report, int code) {
    ssize_t ignored = ::write(report, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
}

// Runs in the forked child: system calls only, up to the exec. A failed
// step's errno goes to the parent through the report pipe, which the exec
// closes on success.
[[noreturn]] void run_child(const Launch& launch, int slave, int report) {
    for (int target = 0; target < 3; ++target) {
        // dup2 onto itself would keep close-on-exec set.
        const int done = slave == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(slave, target);
        if (done == -1) child_fail(report, errno);
    }
    // The daemon's own descriptors are close-on-exec already; this also keeps
    // back whatever the daemon inherited from its own parent without the flag.
    // The report pipe stays usable until the exec. A kernel without the call
    // only loses that extra care, so its failure does not stop the start.
    platform::close_on_exec_from(3);
    if (::chdir(launch.cwd.c_str()) != 0) child_fail(report, errno);
    // The daemon ignores both; the shell must die of the SIGHUP a hang-up sends.
    if (::sigaction(SIGPIPE, &launch.default_action, nullptr) != 0 ||
        ::sigaction(SIGHUP, &launch.default_action, nullptr) != 0 ||
        ::sigprocmask(SIG_SETMASK, &launch.empty_mask, nullptr) != 0) {
        child_fail(report, errno);
    }
    if (::setsid() == -1) child_fail(report, errno);
    if (::ioctl(0, TIOCSCTTY, 0) == -1) child_fail(report, errno);

    bool denied = false;
    int last = ENOENT;
    for (const std::string& path : launch.candidates) {
        ::execve(path.c_str(), launch.argv.data(), launch.envp.data());
        last = errno;
        switch (last) {
            case EACCES: denied = true; break;
            case ENOENT: case ESTALE: case ENOTDIR: case ENODEV: case ETIMEDOUT: break;
            default: child_fail(report, last);
        }
    }
    child_fail(report, denied ? EACCES : last);
}

// Starts the program on the slave; returns its process id once it has
// executed, or the error of the step that failed (no process then remains).
Result<pid_t> spawn_child(const Launch& launch, int slave) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return Error::last_os();
    Fd report_read(report[0]);
    Fd report_write(report[1]);

    const pid_t pid = ::fork();
    if (pid == -1) return Error::last_os();
    if (pid == 0) run_child(launch, slave, report_write.get());

    report_write.reset();
    // The read ends at the exec (end of file) or with the child's errno.
    // Children that other threads fork at the same moment may hold the write
    // end too, until their own exec.
    int code = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &code, sizeof code);
    } while (got == -1 && errno == EINTR);
    if (got == 0) return pid;
    if (got == static_cast<ssize_t>(sizeof code)) {
        reap(pid);
        return Error::os(code);
    }
    // A pipe cannot fail or split a 4-byte write; should it, the child's
    // state is unknown, so it is killed rather than left behind.
    Error error = got < 0 ? Error::last_os() : Error(ErrorKind::Other, "the shell's start could not be followed");
    ::kill(pid, SIGKILL);
    reap(pid);
    return error;
}

}  // namespace

// Everything the I/O thread owns. Dropping it closes its descriptors and lets
// go of the shared input; it neither signals nor waits for the child.
struct Io {
    Fd master;  // a duplicate of the handle's master, sharing its open file
    Fd wake;    // read end of the wake pipe
    pid_t child = -1;
    std::shared_ptr<Input> input;
    Bytes pending;  // bytes for the shell that no write has taken yet

    enum class End { Exited, MasterEnded, Dropped, QueueFailed };
    enum class ReadResult { Delivered, Nothing, Ended };

    static void run(Io io, std::unique_ptr<pty::Handler> handler);

    End serve(pty::Handler& handler);
    ReadResult read(std::span<std::uint8_t> buffer, pty::Handler& handler, Bytes& replies);
    void drain(std::span<std::uint8_t> buffer, pty::Handler& handler, Bytes& replies);
    bool take_input();
    bool write_pending();
    void count_taken();
    void end_input();
};

void Io::run(Io io, std::unique_ptr<pty::Handler> handler) {
    const End end = io.serve(*handler);
    io.end_input();
    // A session whose event queue failed is reported as ended too: its input
    // would otherwise be taken and silently never written.
    if (end != End::Dropped) handler->exit();
    if (end != End::Exited) ::kill(io.child, SIGHUP);  // the shell only, not its group
    // The handler (in the daemon the session's state, its engine and its
    // clients) and the descriptors go now, before the shell is collected: a
    // shell that ignores the hang-up may run for as long as it likes.
    handler.reset();
    const pid_t child = io.child;
    { Io released = std::move(io); }
    if (end == End::Exited) {
        reap(child);  // it has ended: returns at once
    } else {
        platform::reap_when_ended(child);
    }
}

Io::End Io::serve(pty::Handler& handler) {
    auto queue = platform::EventQueue::create();
    if (!queue || !queue->watch_read(master.get()) || !queue->watch_read(wake.get()) || !queue->watch_exit(child)) {
        return End::QueueFailed;
    }
    Bytes buffer(read_size);
    Bytes replies;
    bool read_interest = true;
    bool write_interest = false;
    std::array<platform::Event, events_per_wait> events;
    for (;;) {
        auto count = queue->wait(events);
        if (!count) {
            if (count.error().kind() == ErrorKind::Interrupted) continue;
            return End::QueueFailed;
        }
        for (std::size_t i = 0; i < *count; ++i) {
            const platform::Event& event = events[i];
            if (event.source == platform::Event::Source::ProcessExit) {
                drain(buffer, handler, replies);
                return End::Exited;
            }
            if (event.ident == wake.get()) {
                if (!take_input()) return End::Dropped;
            } else if (event.ident == master.get() && (event.readable || event.hang_up || event.error)) {
                // Once the slave side is closed epoll reports a hang-up on
                // every wait; the read turns it into data or the end.
                if (read(buffer, handler, replies) == ReadResult::Ended) return End::MasterEnded;
                pending.insert(pending.end(), replies.begin(), replies.end());
                replies.clear();
            }
        }
        // Replies and input gathered during the batch are written once, here.
        if (!pending.empty() && !write_pending()) return End::MasterEnded;
        count_taken();
        // Without read interest a hang-up of the terminal is still reported,
        // and read above: a shell that has gone reads no input any more.
        const bool want_read = pending.size() < output_pause;
        const bool want_write = !pending.empty();
        if (want_read != read_interest || want_write != write_interest) {
            if (!queue->set_interest(master.get(), want_read, want_write)) return End::QueueFailed;
            read_interest = want_read;
            write_interest = want_write;
        }
    }
}

Io::ReadResult Io::read(std::span<std::uint8_t> buffer, pty::Handler& handler, Bytes& replies) {
    const ssize_t n = ::read(master.get(), buffer.data(), buffer.size());
    if (n > 0) {
        handler.output(buffer.first(static_cast<std::size_t>(n)), replies);
        return ReadResult::Delivered;
    }
    if (n == -1 && (errno == EAGAIN || errno == EINTR)) return ReadResult::Nothing;
    // End of file, or EIO: Linux's way to say that the slave side has closed.
    return ReadResult::Ended;
}

// After the shell's end: every byte it wrote reaches the handler before its
// exit is reported. Reads go on until the terminal says the stream has ended;
// a would-block gets one short wait, since a background process that keeps
// the slave open would otherwise hold the session forever.
void Io::drain(std::span<std::uint8_t> buffer, pty::Handler& handler, Bytes& replies) {
    bool waited = false;
    for (;;) {
        const ReadResult result = read(buffer, handler, replies);
        if (result == ReadResult::Delivered) {
            waited = false;
            continue;
        }
        if (result == ReadResult::Ended || waited) return;
        pollfd readable{master.get(), POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&readable, 1, drain_wait_ms);
        } while (ready == -1 && errno == EINTR);
        if (ready <= 0) return;
        waited = true;
    }
}

bool Io::take_input() {
    std::uint8_t discard[wake_read_size];
    while (::read(wake.get(), discard, sizeof discard) > 0) {
    }
    if (input->closed.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(input->mutex);
    pending.insert(pending.end(), input->queue.begin(), input->queue.end());
    input->queue.clear();
    input->taken = pending.size();
    return true;
}

// Tells waiting writers what the shell has taken since: the written bytes
// leave pending, and replies may have joined it.
void Io::count_taken() {
    std::lock_guard lock(input->mutex);
    input->taken = pending.size();
    if (input->held() < input_limit) input->room.notify_all();
}

// No byte is written to the shell from here on: what is queued is let go,
// and every writer waiting for room goes on.
void Io::end_input() {
    std::lock_guard lock(input->mutex);
    input->ended = true;
    input->taken = 0;
    Bytes().swap(input->queue);
    input->room.notify_all();
}

bool Io::write_pending() {
    std::size_t written = 0;
    bool ok = true;
    while (written < pending.size()) {
        const ssize_t n = ::write(master.get(), pending.data() + written, pending.size() - written);
        if (n >= 0) {
            written += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN) {
            break;  // the rest waits for write interest
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(written));
    return ok;
}

namespace {

struct Thread {
    Io io;
    std::unique_ptr<pty::Handler> handler;
};

void* io_thread(void* argument) {
    std::unique_ptr<Thread> thread(static_cast<Thread*>(argument));
    ::pthread_setname_np(::pthread_self(), "pty");
    Io::run(std::move(thread->io), std::move(thread->handler));
    return nullptr;
}

}  // namespace

Result<Pty> Pty::spawn(const pty::Options& options, vt::GridSize size, std::unique_ptr<pty::Handler> handler) {
    auto launch = prepare_launch(options);
    if (!launch) return launch.error();
    auto terminal = open_pty(size);
    if (!terminal) return terminal.error();
    auto& [master, slave] = terminal.value();

    // What the I/O thread needs is made before the shell starts, so that
    // little can fail once a process exists.
    if (auto done = set_nonblocking(master.get()); !done) return done.error();
    auto wake = pipe();
    if (!wake) return wake.error();
    Fd io_master(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
    if (!io_master) return Error::last_os();

    auto child = spawn_child(*launch, slave.get());
    if (!child) return child.error();
    const pid_t pid = *child;
    slave.reset();  // the shell holds its own three copies

    auto input = std::make_shared<Input>();
    input->wake = std::move(wake->second);
    auto thread = std::make_unique<Thread>(
        Thread{Io{std::move(io_master), std::move(wake->first), pid, input, {}}, std::move(handler)});
    pthread_t id;
    if (const int code = ::pthread_create(&id, nullptr, &io_thread, thread.get()); code != 0) {
        // No thread will ever collect this shell: hang it up and have it
        // reaped whenever it ends.
        thread.reset();
        master.reset();
        ::kill(pid, SIGHUP);
        platform::reap_when_ended(pid);
        return Error::os(code);
    }
    thread.release();
    ::pthread_detach(id);
    return Pty(std::move(master), std::move(input), static_cast<std::uint32_t>(pid));
}

Pty::Pty(Fd master, std::shared_ptr<Input> input, std::uint32_t pid)
    : master_(std::move(master)), input_(std::move(input)), pid_(pid) {}

Pty::Pty(Pty&& other) noexcept
    : master_(std::move(other.master_)), input_(std::move(other.input_)), pid_(other.pid_) {}

Pty& Pty::operator=(Pty&& other) noexcept {
    if (this != &other) {
        drop();
        master_ = std::move(other.master_);
        input_ = std::move(other.input_);
        pid_ = other.pid_;
    }
    return *this;
}

Pty::~Pty() { drop(); }

void Pty::write(std::span<const std::uint8_t> data) {
    if (data.empty() || !input_) return;
    {
        std::lock_guard lock(input_->mutex);
        if (input_->ended) return;
        input_->queue.insert(input_->queue.end(), data.begin(), data.end());
    }
    // A full pipe means the thread is due to wake anyway; errors are ignored.
    ssize_t ignored = ::write(input_->wake.get(), &wake_byte, 1);
    (void)ignored;
}

void Pty::resize(vt::GridSize size) {
    const winsize window = window_size(size);
    ::ioctl(master_.get(), TIOCSWINSZ, &window);
}

// Reads only: the group, then its leader's arguments. Each step may find the
// process gone (it can end at any moment), and then there is no answer.
std::optional<pty::Foreground> Pty::foreground() const {
    if (!master_) return std::nullopt;
    const pid_t group = ::tcgetpgrp(master_.get());
    if (group < 1) return std::nullopt;
    auto args = process::args(group);
    if (!args) return std::nullopt;
    auto name = process::program_name(args->front());
    if (!name) return std::nullopt;
    return pty::Foreground{static_cast<std::uint32_t>(group), std::move(*name), std::move(*args)};
}

// Never waits for the I/O thread: the owner may drop the handle from inside
// the thread's own handler calls.
void Pty::drop() {
    if (!input_) return;
    input_->closed.store(true, std::memory_order_release);
    {
        // Taken so that a writer that has just found no room is already
        // waiting, and hears this.
        std::lock_guard lock(input_->mutex);
    }
    input_->room.notify_all();
    ssize_t ignored = ::write(input_->wake.get(), &wake_byte, 1);
    (void)ignored;
    master_.reset();
    input_.reset();
}

std::string user_shell() {
    if (const char* shell = ::getenv("SHELL"); shell != nullptr && text::is_utf8(shell)) return shell;
    if (auto account = passwd(); account && text::is_utf8(account->shell)) return account->shell;
    return "/bin/zsh";
}

std::optional<Passwd> passwd() {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return std::nullopt;
    auto text = [](const char* field) { return std::string(field != nullptr ? field : ""); };
    return Passwd{text(entry.pw_name), text(entry.pw_dir), text(entry.pw_shell)};
}

}  // namespace tavrel::pty::unix
