// Linux with glibc: the engine calls mmap64, munmap and mremap from libc.
#include "platform/mapping_cache.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tavrel::platform {

namespace {

constexpr int read_write = PROT_READ | PROT_WRITE;
constexpr int private_anonymous = MAP_PRIVATE | MAP_ANONYMOUS;
constexpr std::size_t most_pages_checked = 1024;

std::size_t page_size() {
    static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Makes a kept mapping read as zeros, as a fresh one does, at the least cost
// in time and memory. The pages in memory are the ones its last user wrote;
// clearing them in place spares the faults and kernel zeroing that the next
// user's writes would otherwise bring. The others are still untouched, and
// reading them gives zeros, unless they were swapped out: dropping them makes
// sure without bringing them into memory, so that the mapping stays as small
// as a fresh one.
void clear(void* address, std::size_t length) {
    auto* const start = static_cast<unsigned char*>(address);
    const std::size_t page = page_size();
    const std::size_t pages = length / page;
    std::array<unsigned char, most_pages_checked> resident{};
    if (pages > resident.size() || ::mincore(address, length, resident.data()) != 0) {
        std::memset(address, 0, length);
        return;
    }
    for (std::size_t first = 0; first < pages;) {
        const bool in_memory = (resident[first] & 1) != 0;
        std::size_t end = first + 1;
        while (end < pages && ((resident[end] & 1) != 0) == in_memory) ++end;
        unsigned char* const run = start + first * page;
        const std::size_t run_length = (end - first) * page;
        if (in_memory || ::madvise(run, run_length, MADV_DONTNEED) != 0) std::memset(run, 0, run_length);
        first = end;
    }
}

}  // namespace

MappingCache::MappingCache(MappingCalls calls, MappingCacheLimits limits) : calls_(calls), limits_(limits) {
    // The list never grows past this, so keeping a mapping never allocates.
    held_.reserve(limits.held_bytes / limits.smallest + 1);
}

// Unmapping a kept mapping can fail, though it is whole: the kernel may have
// merged it with a neighbour, and splitting that fails with ENOMEM once the
// process has as many mappings as it may. The pages then stay mapped and no
// longer counted, which costs memory and breaks nothing; the result is not
// checked.
MappingCache::~MappingCache() {
    for (const Held& held : held_) (void)calls_.unmap(held.address, held.length);
}

bool MappingCache::cacheable(std::size_t length) const {
    return length >= limits_.smallest && length <= limits_.largest && length <= limits_.held_bytes &&
           length % page_size() == 0;
}

void* MappingCache::map(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    const bool ours = cacheable(length) && protection == read_write && flags == private_anonymous && fd == -1 &&
                      offset == 0;
    if (!ours) {
        // A fixed mapping replaces whatever was there, kept mappings included.
        if ((flags & MAP_FIXED) != 0) forget(address, length);
        return calls_.map(address, length, protection, flags, fd, offset);
    }
    // Without MAP_FIXED the address is only a hint, which a kept mapping may ignore.
    void* reuse = nullptr;
    {
        std::lock_guard guard(lock_);
        for (auto held = held_.rbegin(); held != held_.rend(); ++held) {
            if (held->length != length) continue;
            reuse = held->address;
            held_.erase(std::next(held).base());
            held_bytes_ -= length;
            break;
        }
        if (reuse != nullptr) {
            try {
                handed_out_.emplace(reinterpret_cast<std::uintptr_t>(reuse), length);
            } catch (const std::bad_alloc&) {
                // Untracked, it is simply never kept again.
            }
            ++reused_;
        }
    }
    if (reuse != nullptr) {
        clear(reuse, length);
        return reuse;
    }
    void* fresh = calls_.map(address, length, protection, flags, fd, offset);
    if (fresh != MAP_FAILED) {
        std::lock_guard guard(lock_);
        try {
            handed_out_.emplace(reinterpret_cast<std::uintptr_t>(fresh), length);
        } catch (const std::bad_alloc&) {
        }
    }
    return fresh;
}

int MappingCache::unmap(void* address, std::size_t length) {
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    {
        std::lock_guard guard(lock_);
        const auto found = handed_out_.find(start);
        if (found != handed_out_.end() && found->second == length && cacheable(length)) {
            handed_out_.erase(found);
            // Full: the oldest kept mappings make room, the likeliest to be
            // asked for again being the sizes the engine used last. An unmap
            // that fails leaves its pages mapped, as in the destructor.
            while (held_bytes_ + length > limits_.held_bytes) {
                (void)calls_.unmap(held_.front().address, held_.front().length);
                held_bytes_ -= held_.front().length;
                held_.erase(held_.begin());
            }
            held_.push_back({address, length});
            held_bytes_ += length;
            return 0;
        }
        forget_locked(start, length);
    }
    return calls_.unmap(address, length);
}

void MappingCache::forget(void* address, std::size_t length) {
    std::lock_guard guard(lock_);
    forget_locked(reinterpret_cast<std::uintptr_t>(address), length);
}

void MappingCache::forget_locked(std::uintptr_t start, std::size_t length) {
    if (length == 0) return;
    const std::uintptr_t end = length > UINTPTR_MAX - start ? UINTPTR_MAX : start + length;
    auto at = handed_out_.upper_bound(start);
    if (at != handed_out_.begin() && std::prev(at)->first + std::prev(at)->second > start) --at;
    while (at != handed_out_.end() && at->first < end) at = handed_out_.erase(at);
    // Kept mappings belong to no caller, so only a stray call lands on one;
    // whatever it did, the cache no longer knows what is there.
    for (auto held = held_.begin(); held != held_.end();) {
        const auto held_start = reinterpret_cast<std::uintptr_t>(held->address);
        if (held_start < end && held_start + held->length > start) {
            held_bytes_ -= held->length;
            held = held_.erase(held);
        } else {
            ++held;
        }
    }
}

std::size_t MappingCache::held_bytes() const {
    std::lock_guard guard(lock_);
    return held_bytes_;
}

std::uint64_t MappingCache::reused() const {
    std::lock_guard guard(lock_);
    return reused_;
}

namespace {

template <class Function>
Function next_definition(const char* name) {
    // The next definition after this executable's own: libc's, or a
    // sanitizer's interceptor in front of it.
    void* found = ::dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        std::fprintf(stderr, "vornix: no %s to stand in front of\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

using MremapFunction = void* (*)(void*, std::size_t, std::size_t, int, ...);

MremapFunction system_mremap() {
    static const auto call = next_definition<MremapFunction>("mremap");
    return call;
}

}  // namespace

MappingCache& process_mapping_cache() {
    // Never destroyed: threads may still unmap pages while the process exits.
    alignas(MappingCache) static unsigned char storage[sizeof(MappingCache)];
    static MappingCache* const cache = new (storage) MappingCache(
        {next_definition<decltype(MappingCalls::map)>("mmap64"), next_definition<decltype(MappingCalls::unmap)>("munmap")},
        {576 * 1024, 1024 * 1024, 4 * 1024 * 1024});
    return *cache;
}

}  // namespace tavrel::platform

namespace {

// A sanitizer's runtime maps memory through these definitions while it starts
// up, before code built for it may run: ThreadSanitizer's symbolizer does, and
// the function-entry hook of instrumented code crashes then. Until this
// executable's own initialisation has run, every call goes straight to the
// kernel, as the runtime would make it itself. The entry points and the flag's
// reader are left uninstrumented so that they can tell; the flag is read with
// the compiler's atomic built-in, which stays uninstrumented there too.
bool cache_ready = false;

[[gnu::constructor]] void make_cache_ready() {
    (void)tavrel::platform::process_mapping_cache();
    __atomic_store_n(&cache_ready, true, __ATOMIC_RELEASE);
}

[[gnu::no_sanitize("thread")]] bool ready() { return __atomic_load_n(&cache_ready, __ATOMIC_ACQUIRE); }

}  // namespace

// The process's own definitions, found before libc's by every library.
extern "C" {

[[gnu::no_sanitize("thread")]] void* mmap64(void* address, size_t length, int protection, int flags, int fd,
                                            off64_t offset) noexcept {
    if (!ready()) return reinterpret_cast<void*>(::syscall(SYS_mmap, address, length, protection, flags, fd, offset));
    return tavrel::platform::process_mapping_cache().map(address, length, protection, flags, fd, offset);
}

[[gnu::no_sanitize("thread")]] void* mmap(void* address, size_t length, int protection, int flags, int fd,
                                          off_t offset) noexcept {
    return mmap64(address, length, protection, flags, fd, offset);
}

[[gnu::no_sanitize("thread")]] int munmap(void* address, size_t length) noexcept {
    if (!ready()) return static_cast<int>(::syscall(SYS_munmap, address, length));
    return tavrel::platform::process_mapping_cache().unmap(address, length);
}

[[gnu::no_sanitize("thread")]] void* mremap(void* old_address, size_t old_length, size_t new_length, int flags,
                                            ...) noexcept {
    void* new_address = nullptr;
    if ((flags & MREMAP_FIXED) != 0) {
        std::va_list rest;
        va_start(rest, flags);
        new_address = va_arg(rest, void*);
        va_end(rest);
    }
    if (!ready()) {
        return reinterpret_cast<void*>(::syscall(SYS_mremap, old_address, old_length, new_length, flags, new_address));
    }
    // Whether it moves, grows or shrinks, the old range is no longer a
    // mapping the cache handed out, and a fixed target replaces what was there.
    auto& cache = tavrel::platform::process_mapping_cache();
    cache.forget(old_address, old_length);
    if ((flags & MREMAP_FIXED) != 0) cache.forget(new_address, new_length);
    return tavrel::platform::system_mremap()(old_address, old_length, new_length, flags, new_address);
}

}  // extern "C"
