/*
 * Drives a MappingCache through a fixture whose system calls are counted, then the process-wide
 * cache through two terminals. The counters tell a mapping served or kept by the cache from one
 * that reached the system, while mincore shows whether pages are still mapped and which are in
 * memory. The fixture gives each test an empty cache, but the counters are global, so SetUp clears
 * them, and loops over cases call it again.
 */
#include "platform/mapping_cache.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vt.hpp"

namespace tavrel::platform {
namespace {

constexpr std::size_t page = 4096;
constexpr std::size_t size = 32 * page;  // a cached size
// In pages of 4096 bytes, lengths from 16 to 64 are cached and at most 96 are kept, so three
// mappings of 32 pages fill the cache exactly and a fourth forces one out.
constexpr MappingCacheLimits limits{16 * page, 64 * page, 3 * size};
constexpr int read_write = PROT_READ | PROT_WRITE;
constexpr int private_anonymous = MAP_PRIVATE | MAP_ANONYMOUS;

// The system calls behind this process's own definitions, counted.
std::atomic<int> system_maps{0};
std::atomic<int> system_unmaps{0};

// RTLD_NEXT skips the executable's own mmap64, so the calls counted here do not pass through the
// process-wide cache.
void* counted_map(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    static const auto next = reinterpret_cast<decltype(MappingCalls::map)>(::dlsym(RTLD_NEXT, "mmap64"));
    ++system_maps;
    return next(address, length, protection, flags, fd, offset);
}

int counted_unmap(void* address, std::size_t length) {
    static const auto next = reinterpret_cast<decltype(MappingCalls::unmap)>(::dlsym(RTLD_NEXT, "munmap"));
    ++system_unmaps;
    return next(address, length);
}

// Whether every page of the range is mapped.
bool mapped(void* address, std::size_t length) {
    // One byte for each page, rounded up: 130972 bytes need 32. mincore fails when a page in the
    // range is unmapped, so false means that at least one page is gone, not that all are.
    std::vector<unsigned char> resident((length + page - 1) / page);
    return ::mincore(address, length, resident.data()) == 0;
}

bool all_zero(const void* address, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(address);
    return std::all_of(bytes, bytes + length, [](unsigned char b) { return b == 0; });
}

class MappingCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        system_maps = 0;
        system_unmaps = 0;
    }

    void* map(std::size_t length, int protection = read_write, int flags = private_anonymous, int fd = -1) {
        void* address = cache.map(nullptr, length, protection, flags, fd, 0);
        EXPECT_NE(address, MAP_FAILED) << std::strerror(errno);
        return address;
    }

    MappingCache cache{{counted_map, counted_unmap}, limits};
};

TEST_F(MappingCacheTest, KeepsAnUnmappedMappingAndHandsItBackZeroed) {
    void* first = map(size);
    std::memset(first, 0xa5, size);
    EXPECT_EQ(cache.unmap(first, size), 0);
    EXPECT_EQ(system_unmaps, 0);
    EXPECT_TRUE(mapped(first, size)) << "kept, not unmapped";
    EXPECT_EQ(cache.held_bytes(), size);

    void* again = map(size);
    EXPECT_EQ(again, first);
    EXPECT_EQ(system_maps, 1) << "the second map came from the cache";
    EXPECT_TRUE(all_zero(again, size)) << "a reused mapping reads as a fresh one";
    EXPECT_EQ(cache.held_bytes(), 0u);
    EXPECT_EQ(cache.reused(), 1u);

    // A kept mapping serves only its own size.
    ASSERT_EQ(cache.unmap(again, size), 0);
    // 33 pages is a cached size too, but the length must match exactly, so the kept 32 pages stay
    // where they are and a fresh mapping is made.
    void* other = map(size + page);
    EXPECT_NE(other, first);
    EXPECT_EQ(cache.held_bytes(), size);
    EXPECT_EQ(cache.unmap(other, size + page), 0);
}

TEST_F(MappingCacheTest, AReusedMappingTakesNoMoreMemoryThanItsLastUserWrote) {
    // A fresh mapping takes memory only where it is written; clearing a kept
    // one whole would bring all of it into memory.
    auto* first = static_cast<unsigned char*>(map(size));
    // Single pages, neighbours and both ends: clearing goes run by run, here pages 0, 1, 2-3,
    // 4-16, 17, 18-30 and 31, overwriting the runs in memory and dropping the untouched ones.
    const std::size_t written[] = {0, 2, 3, 17, 31};
    for (const std::size_t at : written) first[at * page + 100] = 0x5a;
    ASSERT_EQ(cache.unmap(first, size), 0);
    auto* again = static_cast<unsigned char*>(map(size));
    ASSERT_EQ(again, first);
    // Read before anything reads the pages, which would map them too.
    std::vector<unsigned char> resident(size / page);
    ASSERT_EQ(::mincore(again, size, resident.data()), 0);
    for (std::size_t at = 0; at < resident.size(); ++at) {
        const bool was_written = std::count(std::begin(written), std::end(written), at) > 0;
        EXPECT_EQ((resident[at] & 1) != 0, was_written) << "page " << at;
    }
    EXPECT_TRUE(all_zero(again, size));
    EXPECT_EQ(cache.unmap(again, size), 0);
}

TEST_F(MappingCacheTest, OtherMappingsPassStraightThrough) {
    const Fd file(::memfd_create("mapping-cache-test", MFD_CLOEXEC));
    ASSERT_TRUE(file) << std::strerror(errno);
    ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(size)), 0);
    struct Case {
        const char* what;
        std::size_t length;
        int protection;
        int flags;
        int fd;
    };
    // The first three miss on length (61440, 266240 and 130972 bytes); the others have a cached
    // length and miss on protection, flags or descriptor.
    const Case cases[] = {
        {"smaller than the cached sizes", limits.smallest - page, read_write, private_anonymous, -1},
        {"larger than the cached sizes", limits.largest + page, read_write, private_anonymous, -1},
        {"not whole pages", size - 100, read_write, private_anonymous, -1},
        {"read-only", size, PROT_READ, private_anonymous, -1},
        {"shared", size, read_write, MAP_SHARED | MAP_ANONYMOUS, -1},
        {"with a further flag", size, read_write, private_anonymous | MAP_NORESERVE, -1},
        {"of a file", size, read_write, MAP_PRIVATE, file.get()},
        {"of a file, shared", size, read_write, MAP_SHARED, file.get()},
    };
    for (const Case& c : cases) {
        SetUp();
        void* address = map(c.length, c.protection, c.flags, c.fd);
        EXPECT_EQ(cache.unmap(address, c.length), 0) << c.what;
        EXPECT_EQ(system_maps, 1) << c.what;
        EXPECT_EQ(system_unmaps, 1) << c.what;
        EXPECT_FALSE(mapped(address, c.length)) << c.what;
        EXPECT_EQ(cache.held_bytes(), 0u) << c.what;
    }

    // A mapping of a cached size that the cache did not hand out.
    void* outside = counted_map(nullptr, size, read_write, private_anonymous, -1, 0);
    ASSERT_NE(outside, MAP_FAILED);
    // Only the missing record of its address sends this one to the system. The length alone would
    // qualify, but unmap is not told a mapping's protection or backing, so it cannot judge a
    // mapping it did not hand out.
    EXPECT_EQ(cache.unmap(outside, size), 0);
    EXPECT_FALSE(mapped(outside, size));
    EXPECT_EQ(cache.held_bytes(), 0u);
}

TEST_F(MappingCacheTest, AMappingNoLongerWholeIsNeverKept) {
    // Each case changes part of a handed-out mapping; the rest is then
    // unmapped at its old start and size, or what is left of it.
    struct Case {
        const char* what;
        void (*change)(MappingCache&, char*);
    };
    // Each change must drop the cache's record of the mapping, even when it starts inside it: for
    // the last page, 31 pages in, the lookup steps back to the record that begins earlier and
    // still reaches over it. Were the record to stay, the final unmap could keep a range with a
    // hole and hand it out later.
    const Case cases[] = {
        {"its first page unmapped", [](MappingCache& c, char* at) { EXPECT_EQ(c.unmap(at, page), 0); }},
        {"its last page unmapped", [](MappingCache& c, char* at) { EXPECT_EQ(c.unmap(at + size - page, page), 0); }},
        {"unmapped with a shorter length", [](MappingCache& c, char* at) { EXPECT_EQ(c.unmap(at, size - page), 0); }},
        {"a range from its middle unmapped", [](MappingCache& c, char* at) {
             EXPECT_EQ(c.unmap(at + page, size - 2 * page), 0);
         }},
        {"remapped, as mremap tells", [](MappingCache& c, char* at) { c.forget(at + page, page); }},
        {"a page mapped over it with MAP_FIXED", [](MappingCache& c, char* at) {
             // MAP_FIXED makes this a map the cache does not serve, and has it forget the range
             // before the system replaces the page.
             EXPECT_EQ(c.map(at + page, page, PROT_READ, private_anonymous | MAP_FIXED, -1, 0), at + page);
         }},
    };
    for (const Case& c : cases) {
        SetUp();
        auto* at = static_cast<char*>(map(size));
        c.change(cache, at);
        (void)cache.unmap(at, size);
        EXPECT_EQ(cache.held_bytes(), 0u) << c.what;
        EXPECT_FALSE(mapped(at, size)) << c.what;
    }
}

TEST_F(MappingCacheTest, KeepsAtMostItsBoundAndGivesUpTheOldestFirst) {
    std::vector<void*> mappings;
    for (int i = 0; i < 4; ++i) mappings.push_back(map(size));
    // The fourth unmap finds 96 pages held, and 96 + 32 is over the bound, so the front of the
    // list, mappings[0], goes to the system first.
    for (void* address : mappings) EXPECT_EQ(cache.unmap(address, size), 0);
    EXPECT_EQ(cache.held_bytes(), limits.held_bytes);
    EXPECT_EQ(system_unmaps, 1);
    EXPECT_FALSE(mapped(mappings[0], size)) << "the oldest made room";
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(mapped(mappings[i], size));

    // A fixed mapping over a kept one replaces it: it is the caller's now.
    void* fixed = cache.map(mappings[3], size, read_write, private_anonymous | MAP_FIXED, -1, 0);
    ASSERT_EQ(fixed, mappings[3]);
    EXPECT_EQ(cache.held_bytes(), 2 * size);
    std::vector<void*> again;
    // The newest come back first, mappings[2] and then mappings[1]; the third map finds nothing
    // kept and is fresh.
    for (int i = 0; i < 3; ++i) again.push_back(map(size));
    EXPECT_EQ(cache.reused(), 2u);
    // Had the record stayed, the fixed mapping would have been cleared and given to a second
    // owner.
    EXPECT_EQ(std::count(again.begin(), again.end(), fixed), 0);
    for (void* address : again) EXPECT_EQ(cache.unmap(address, size), 0);
    EXPECT_EQ(cache.unmap(fixed, size), 0);
}

TEST_F(MappingCacheTest, ThreadsShareItSafely) {
    constexpr int threads = 8;
    constexpr int rounds = 200;
    std::atomic<int> dirty{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                // Two lengths compete for the same 96 pages: two kept mappings of 32 and one of 33
                // would make 97, so threads can force each other's mappings out.
                const std::size_t length = (t % 2 == 0) ? size : size + page;
                auto* at = static_cast<unsigned char*>(cache.map(nullptr, length, read_write, private_anonymous, -1, 0));
                if (static_cast<void*>(at) == MAP_FAILED) continue;
                if (!all_zero(at, length)) ++dirty;
                // t + 1 is never zero, so bytes left by an earlier user, or written by a thread
                // holding the same mapping, can show in the check above.
                std::memset(at, t + 1, length);
                (void)cache.unmap(at, length);
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(dirty, 0);
    EXPECT_LE(cache.held_bytes(), limits.held_bytes);
    EXPECT_GT(cache.reused(), 0u);
}

// The process's own definitions: the engine's pages go through the cache.
// Rows coloured in true colour, every word its own, make each page outgrow
// its style table and the full scrollback drops a page for every page
// added, so two terminals side by side keep taking each other's old pages.
TEST(ProcessMappingCache, TheEngineReusesItsPagesAndKeepsEveryRow) {
    MappingCache& process = process_mapping_cache();
    // Other code in the process shares this cache, so the test looks at the growth of the count,
    // not its value.
    const std::uint64_t reused_before = process.reused();
    colors::TerminalColors colours;
    auto first = vt::Vt::create({120, 30, 9, 18}, colours);
    auto second = vt::Vt::create({120, 30, 9, 18}, colours);
    ASSERT_TRUE(first && second);
    std::vector<std::string> shown;
    constexpr int lines = 30'000;
    for (int line = 0; line < lines; ++line) {
        std::string text = "line " + std::to_string(line);
        std::string written = text;
        for (int word = 0; word < 8; ++word) {
            // An odd multiplier takes different indices to different low 24 bits as long as they
            // are below 2^24, and the last index is 239999, so no two words share a colour. Index
            // 1 gives 177;121;55.
            const unsigned colour = static_cast<unsigned>(line * 8 + word) * 2654435761u;
            const std::string more = " w" + std::to_string(word);
            written += "\x1b[38;2;" + std::to_string(colour & 255) + ";" + std::to_string((colour >> 8) & 255) + ";" +
                       std::to_string((colour >> 16) & 255) + "m" + more;
            text += more;
        }
        // A line shows at most 34 characters, so none wraps and one row stands for one line.
        written += "\x1b[0m\r\n";
        const Bytes bytes(written.begin(), written.end());
        first->write(bytes);
        second->write(bytes);
        shown.push_back(std::move(text));
    }
    EXPECT_GT(process.reused(), reused_before);
    EXPECT_LE(process.held_bytes(), 4u << 20);
    // Whatever the reused pages held before, each terminal shows exactly the
    // last rows it was given, scrollback and screen.
    for (vt::Vt* vt : {&*first, &*second}) {
        const Bytes plain = vt->plain_text();
        std::vector<std::string> rows;
        std::string row;
        for (const std::uint8_t byte : plain) {
            if (byte != '\n') {
                row.push_back(static_cast<char>(byte));
                continue;
            }
            rows.push_back(std::move(row));
            row.clear();
        }
        // The last row has no newline after it, so the loop leaves it in row.
        rows.push_back(row);
        ASSERT_GT(rows.size(), 1'000u);
        ASSERT_LE(rows.size(), shown.size());
        const std::vector<std::string> tail(shown.end() - static_cast<std::ptrdiff_t>(rows.size()), shown.end());
        EXPECT_TRUE(rows == tail) << "first row kept: " << rows.front();
    }
}

}  // namespace
}  // namespace tavrel::platform
