// Reuse of the terminal engine's page mappings. The engine maps every page of
// its grid with mmap64 and unmaps it with munmap, and it has no allocator hook
// for them. On output with many distinct styles a page's style table fills up
// and the engine maps a larger page, copies the rows over and unmaps the old
// one; once the scrollback is full it unmaps the oldest page as each new one
// is mapped. Fresh mappings cost system calls, page faults and zeroing by the
// kernel every time, a large share of the engine's parse time.
//
// mapping_cache.cpp defines mmap64 (and mmap, the same call here), munmap and
// mremap for the whole process and routes them through one MappingCache, in
// front of libc's (or a sanitizer's, which stands in front of libc's). It is
// linked into each executable on purpose, as an object library: nothing names
// those definitions, so a static library would never pull them in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <sys/types.h>
#include <vector>

namespace tavrel::platform {

// The system calls the cache stands in front of.
struct MappingCalls {
    void* (*map)(void* address, std::size_t length, int protection, int flags, int fd, off_t offset);
    int (*unmap)(void* address, std::size_t length);
};

struct MappingCacheLimits {
    std::size_t smallest;    // cached sizes: from this...
    std::size_t largest;     // ...to this, in whole pages
    std::size_t held_bytes;  // at most this much kept in all
};

// A bounded free list of private anonymous read-write mappings of the sizes
// within its limits. An unmap of such a mapping, whole, as it was handed out
// by map, keeps it instead while there is room; a map of exactly the same size
// and kind hands a kept one back, zeroed as a fresh mapping is. Every other
// call, and every call while the list is full, goes straight to the system.
// Thread-safe: one lock, held only for the book-keeping.
class MappingCache {
public:
    MappingCache(MappingCalls calls, MappingCacheLimits limits);
    ~MappingCache();
    MappingCache(const MappingCache&) = delete;
    MappingCache& operator=(const MappingCache&) = delete;

    // Same contract as mmap and munmap.
    void* map(void* address, std::size_t length, int protection, int flags, int fd, off_t offset);
    int unmap(void* address, std::size_t length);
    // The range is about to change under a call the cache does not make
    // (mremap): mappings there are no longer as the cache knew them.
    void forget(void* address, std::size_t length);

    std::size_t held_bytes() const;
    std::uint64_t reused() const;

private:
    struct Held {
        void* address;
        std::size_t length;
    };

    bool cacheable(std::size_t length) const;
    void forget_locked(std::uintptr_t start, std::size_t length);

    const MappingCalls calls_;
    const MappingCacheLimits limits_;
    mutable std::mutex lock_;
    std::map<std::uintptr_t, std::size_t> handed_out_;  // by start address: length
    std::vector<Held> held_;                            // oldest first
    std::size_t held_bytes_ = 0;
    std::uint64_t reused_ = 0;
};

// The cache in front of the process's own mmap64 and munmap: the engine's
// standard page is 576 KiB and the larger pages of a growing style table
// follow it; at most 4 MiB is kept.
MappingCache& process_mapping_cache();

}  // namespace tavrel::platform
