// Slab allocator and tag accounting: slab sizes, the dedicated-slab threshold, usage figures,
// reuse of untagged standard slabs and the per-tag counters.
#include "common/slab/slab_allocator.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/slab/VMTags.h"

namespace {

// Checks slab chains by their exact sizes, addresses and links, and the per-tag counters by the
// bytes mapped. A chain is held by a pointer to its newest slab; slab_new() may replace that
// pointer, so it takes its address, and slab_destroy() gives up the whole chain. Tagged slabs show
// up in my_vm_tag_usage(), while untagged ones of the two fixed sizes go to reuse lists. Counters
// and lists outlive a single test, so the tests compare against a value taken at their start.
constexpr int kTag = 245;

// The payload starts directly behind the header, which is also where current points in an empty
// slab.
char *data_of(slab_t s) { return reinterpret_cast<char *>(s) + sizeof(slab_header); }
// Measured from the header on, so the result is the full slab size and not just the usable part.
size_t size_of(slab_t s) { return static_cast<size_t>(s->end - reinterpret_cast<char *>(s)); }

TEST(SlabAllocator, FreshSlabUsage) {
    slab_t s = slab_create(kTag);
    ASSERT_NE(s, nullptr);
    size_t used = 0, total = 0;
    slab_usage(s, &used, &total);
    // An empty slab already counts its 24-byte header as used.
    EXPECT_EQ(used, 24u);
    EXPECT_EQ(total, 32768u);
    EXPECT_EQ(s->next, nullptr);
    EXPECT_EQ(s->current, data_of(s));
    slab_destroy(s, kTag);
}

TEST(SlabAllocator, StandardAndDedicatedThreshold) {
    const int64_t before = my_vm_tag_usage(kTag);
    slab_t s = slab_create(kTag);
    slab_t first = s;

    // The largest standard request fills a new 1 MiB slab exactly.
    char *block = static_cast<char *>(slab_new(&s, 1048576 - 24, kTag));
    ASSERT_NE(s, first);
    EXPECT_EQ(block, data_of(s));
    EXPECT_EQ(size_of(s), 1048576u);
    EXPECT_EQ(s->current, s->end);
    EXPECT_EQ(s->next, first);
    slab_t standard = s;

    // One byte more gets a dedicated slab behind the newest, which stays current.
    char *big = static_cast<char *>(slab_new(&s, 1048553, kTag));
    EXPECT_EQ(s, standard);
    // The chain is now standard, dedicated, first. Keeping the standard slab in front leaves it as
    // the one later requests try.
    slab_t dedicated = standard->next;
    ASSERT_NE(dedicated, first);
    EXPECT_EQ(big, data_of(dedicated));
    EXPECT_EQ(size_of(dedicated), 1048577u);
    EXPECT_EQ(dedicated->current, dedicated->end);
    EXPECT_EQ(dedicated->next, first);
    memset(big, 0xA5, 1048553);  // the whole block is writable

    size_t used = 0, total = 0;
    slab_usage(s, &used, &total);
    EXPECT_EQ(total, 32768u + 1048576u + 1048577u);
    // The first slab adds only its header, as nothing was placed in it; the other two are full.
    EXPECT_EQ(used, 24u + 1048576u + 1048577u);
    // The counter follows mapped bytes, so it matches total and not used.
    EXPECT_EQ(my_vm_tag_usage(kTag) - before, static_cast<int64_t>(total));

    slab_destroy(s, kTag);
    EXPECT_EQ(my_vm_tag_usage(kTag), before);
}

TEST(SlabAllocator, ResetKeepsNewestEmpty) {
    const int64_t before = my_vm_tag_usage(kTag);
    slab_t s = slab_create(kTag);
    (void)slab_new(&s, 100, kTag);
    (void)slab_new(&s, 2000000, kTag);
    // Even the 100-byte request moved on from the small first slab to a 1 MiB one. The
    // 2000000-byte block went behind that, so the newest slab is the standard one.
    slab_t newest = s;
    slab_reset(&s, kTag);
    EXPECT_EQ(s, newest);
    EXPECT_EQ(s->next, nullptr);
    size_t used = 0, total = 0;
    slab_usage(s, &used, &total);
    EXPECT_EQ(used, 24u);
    EXPECT_EQ(total, 1048576u);
    // The slabs given up by the reset have also left the counter.
    EXPECT_EQ(my_vm_tag_usage(kTag) - before, 1048576);
    slab_destroy(s, kTag);
    EXPECT_EQ(my_vm_tag_usage(kTag), before);
}

TEST(SlabAllocator, UntaggedStandardSlabsAreReused) {
    slab_t s = slab_create(kVMTagNone);
    (void)slab_new(&s, 10, kVMTagNone);
    (void)slab_new(&s, 1048553, kVMTagNone);  // dedicated: unmapped, not kept
    slab_t big = s;
    // The order is standard, dedicated, small, so the small slab is two links behind the newest.
    slab_t small = s->next->next;
    // Other tests may have left slabs on the lists, so only the difference is checked.
    const size_t smallBefore = ki::slab_reuse_count(kSlabInitialSize);
    const size_t bigBefore = ki::slab_reuse_count(kSlabStandardSize);
    slab_destroy(s, kVMTagNone);
    EXPECT_EQ(ki::slab_reuse_count(kSlabInitialSize), smallBefore + 1);
    EXPECT_EQ(ki::slab_reuse_count(kSlabStandardSize), bigBefore + 1);

    slab_t again = slab_create(kVMTagNone);
    EXPECT_EQ(again, small);
    // A reused slab has to come back rewound and unlinked, or it would carry over its old fill
    // level and chain.
    EXPECT_EQ(again->current, data_of(again));
    EXPECT_EQ(again->next, nullptr);
    (void)slab_new(&again, 10, kVMTagNone);
    EXPECT_EQ(again, big);
    slab_destroy(again, kVMTagNone);
}

TEST(SlabAllocator, ReuseListsUnderContention) {
    std::vector<std::thread> threads;
    // Six threads take and return slabs 300 times each, so they keep meeting on the same reuse
    // lists.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 300; ++i) {
                slab_t s = slab_create(kVMTagNone);
                ASSERT_NE(s, nullptr);
                auto *p = static_cast<char *>(slab_new(&s, 64, kVMTagNone));
                memset(p, t, 64);
                // Also writes to the free space behind the block, which must not overlap it.
                memset(s->current, t, 64);
                // Each thread fills with its own number, so a slab handed to two threads at once
                // would show a foreign byte.
                for (int k = 0; k < 64; ++k) ASSERT_EQ(p[k], t);
                slab_destroy(s, kVMTagNone);
            }
        });
    }
    for (auto &th : threads) th.join();
}

TEST(SlabAllocator, EvictKeepsTheChain) {
    slab_t s = slab_create(kTag);
    (void)slab_new(&s, 100000, kTag);
    (void)slab_new(&s, 3000000, kTag);
    slab_evict(s);
    size_t used = 0, total = 0;
    slab_usage(s, &used, &total);
    // Eviction leaves sizes and links alone: the 3000000-byte block still counts with its header
    // as 3000024.
    EXPECT_EQ(total, 32768u + 1048576u + 3000024u);
    slab_destroy(s, kTag);
}

TEST(VMTags, CountersOnlyForOwnTags) {
    const int64_t before = my_vm_tag_usage(241);
    EXPECT_EQ(my_vm_tag_size_add(241, 4096), before + 4096);
    // The tag travels in the same integer as the mapping flags and has to be separated from
    // MAP_PRIVATE before it is counted.
    EXPECT_EQ(my_vm_tag_flags_size_add(VM_MAKE_TAG(241) | MAP_PRIVATE, -4096), before);
    // 239 and 251 lie just outside the counted range. Such tags give 0 and keep no counter, even
    // after an add.
    for (int tag : {-1, 0, 239, 251, 255}) {
        EXPECT_EQ(my_vm_tag_size_add(tag, 100), 0) << tag;
        EXPECT_EQ(my_vm_tag_usage(tag), 0) << tag;
    }
    EXPECT_EQ(my_vm_tag_flags_size_add(VM_MAKE_TAG(-1), 100), 0);
}

TEST(VMTags, ReallocateCopiesAndCounts) {
    const int64_t before = my_vm_tag_usage(250);
    void *buffer = nullptr;
    // A null buffer with old size 0 makes this a plain allocation.
    ASSERT_EQ(my_vm_reallocate(&buffer, 0, 8192, 250), 0);
    EXPECT_EQ(my_vm_tag_usage(250) - before, 8192);
    memset(buffer, 0x5A, 8192);
    ASSERT_EQ(my_vm_reallocate(&buffer, 8192, 16384, 250), 0);
    // The old 8192 bytes are taken off again, otherwise this would be 24576.
    EXPECT_EQ(my_vm_tag_usage(250) - before, 16384);
    auto *bytes = static_cast<unsigned char *>(buffer);
    EXPECT_EQ(bytes[0], 0x5A);
    EXPECT_EQ(bytes[8191], 0x5A);
    // Beyond the copied part the new anonymous mapping reads as zero.
    EXPECT_EQ(bytes[8192], 0);
    // Shrinking copies only what fits.
    ASSERT_EQ(my_vm_reallocate(&buffer, 16384, 4096, 250), 0);
    EXPECT_EQ(static_cast<unsigned char *>(buffer)[4095], 0x5A);
    EXPECT_EQ(my_vm_tag_usage(250) - before, 4096);
    // Unmapping needs the current size, 4096, for the counter to return to its start.
    ki::vm_unmap_anon(buffer, 4096, 250);
    EXPECT_EQ(my_vm_tag_usage(250), before);

    // A mapping that cannot be made leaves the old buffer in place.
    void *kept = ki::vm_map_anon(4096, 250);
    void *place = kept;
    // Half the address range can never be mapped, which forces the failure path and its return
    // value 3.
    EXPECT_EQ(my_vm_reallocate(&place, 4096, ~size_t{0} >> 1, 250), 3);
    EXPECT_EQ(place, kept);
    void *none = nullptr;
    EXPECT_EQ(my_vm_reallocate(&none, 0, ~size_t{0} >> 1, 250), 3);
    // With no old buffer to keep, the pointer becomes MAP_FAILED and not null, so callers have to
    // go by the return value.
    EXPECT_EQ(none, MAP_FAILED);
    ki::vm_unmap_anon(kept, 4096, 250);
    EXPECT_EQ(my_vm_tag_usage(250), before);
}

// Where the kernel names anonymous mappings, a tagged slab shows up under its tag's name.
TEST(VMTags, MappingsCarryTheirTagName) {
    slab_t s = slab_create(243);
    std::ifstream maps("/proc/self/maps");
    std::string line, want = "[anon:kestrum-tag-243]";
    bool named = false;
    char start[32];
    // Each line of the maps file begins with the start address in bare hex and a dash; including
    // the dash prevents a match on a longer address.
    snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(s));
    while (std::getline(maps, line)) {
        if (line.rfind(start, 0) == 0) named = line.find(want) != std::string::npos;
    }
    slab_destroy(s, 243);
    void *probe = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Tries to name a throwaway page, which tells a kernel without this feature apart from a slab
    // that was left unnamed.
    bool supported = prctl(0x53564d41, 0, probe, 4096, "probe") == 0;
    munmap(probe, 4096);
    if (!supported) GTEST_SKIP() << "kernel without anonymous mapping names";
    EXPECT_TRUE(named);
}

}  // namespace
