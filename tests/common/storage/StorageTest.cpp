// Storage maps: size classes, buddy splits and which free blocks reach the dirty list, growth steps
// across 1 GiB and failing growth, extend and grow of blocks, the header (round trip, refusals,
// corrupt bytes), reopening from a header, and faults on a file truncated while mapped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "CrashHarness.h"
#include "common/storage/Storage.h"
#include "common/storage/StorageSync.h"
#include "common/storage/StorageTestUtil.h"
#include "common/streams/VInt.h"

namespace {

using namespace storage_test;
using ki::storage::kSizeClassCount;

constexpr uint64_t kMiB = 1048576ull;
constexpr uint64_t kGiB = 1073741824ull;
constexpr uint64_t kTermMapSize = 34359738368ull;

// Fixture around one storage in a scratch directory. TearDown also runs after tests whose fault
// guard has already closed the storage, so storageClose has to accept a second call.
class StorageMap : public ::testing::Test {
protected:
    void TearDown() override { storageClose(&s); }

    // The default free region of 64 puts the first block at offset 64; offset 0 stays free to mean
    // a failed allocation or the end of a free list.
    void create(uint64_t initialSize = 65536, uint64_t freeRegion = 64,
                const char *name = "store") {
        _storageInit(&s, true);
        ASSERT_TRUE(storageInit(&s, initialSize, 0, freeRegion, kTermMapSize, file_in(dir, name),
                                true, 0, false, false, 95));
    }
    offset_t alloc(uint64_t size) {
        offset_t dirty[kStorageDirtyListSize];
        uint32_t count = 0;
        return storageAllocOffset(&s, size, dirty, &count);
    }
    // Resolves on each call because growth remaps the window; a pointer from here should not be
    // kept across an allocation.
    uint8_t *at(offset_t offset) {
        return static_cast<uint8_t *>(storageResolvePtr(&s, offset, 0));
    }
    // A free block holds the offset of the next free block in its first eight bytes, with 0 at the
    // end of the list.
    uint64_t link_of(offset_t offset) {
        uint64_t link;
        std::memcpy(&link, at(offset), sizeof link);
        return link;
    }

    ScratchDir dir;
    storage_t s{};
};

TEST_F(StorageMap, RequestsTakeTheBlockOfTheirClass) {
    create();
    struct Case {
        uint64_t request, block;
    };
    // Blocks are powers of two from 8 to 262144, in 16 classes where class n has 8 << n bytes. A
    // request of 4097 just misses 4096 and takes 8192.
    const Case cases[] = {{1, 8},   {8, 8},       {9, 16},          {16, 16},
                          {17, 32}, {4097, 8192}, {262144, 262144}, {200000, 262144}};
    for (const Case &c : cases) {
        const uint64_t before = s._freeRegion;
        // With the free lists empty, a block is carved where the used region ended, so the
        // returned offset equals the old end.
        EXPECT_EQ(alloc(c.request), before) << c.request;
        EXPECT_EQ(s._freeRegion - before, c.block) << c.request;
    }
    // 262145 is one byte above the largest class; allocating and freeing both assert on it instead
    // of reporting an error.
    EXPECT_EQ(catching_asserts([&] { return static_cast<int>(alloc(262145)); }), kAsserted);
    EXPECT_EQ(catching_asserts([&] {
                  storageFreeOffset(&s, 64, 262145);
                  return 0;
              }),
              kAsserted);
}

TEST_F(StorageMap, SplitHandsOutTheLowHalvesAndListsTheBuddiesAsDirty) {
    create();
    const offset_t a = alloc(32);
    (void)alloc(8);  // a no longer ends the used region
    storageFreeOffset(&s, a, 32);
    // Class 2 is 8 << 2 = 32 bytes.
    ASSERT_EQ(s.freeLists[2], a);
    EXPECT_EQ(s.highestFreeClass, 2u);

    offset_t dirty[kStorageDirtyListSize];
    // Starts at a wrong value to show that the call sets the count rather than adding to it.
    uint32_t count = 99;
    // Classes 0 and 1 are empty, so the 32-byte block is split twice: the upper half at a + 16
    // goes to class 1, then a + 8 goes to class 0, and the lowest 8 bytes are handed out.
    EXPECT_EQ(storageAllocOffset(&s, 8, dirty, &count), a);
    ASSERT_EQ(count, 2u);
    // Both buddies had a link written into them, so their chunks need syncing. Compared as a set
    // because the order in the list is left open.
    EXPECT_EQ((std::set<offset_t>{dirty[0], dirty[1]}), (std::set<offset_t>{a + 8, a + 16}));
    EXPECT_EQ(s.freeLists[0], a + 8);
    EXPECT_EQ(s.freeLists[1], a + 16);
    EXPECT_EQ(s.freeLists[2], 0u);
    EXPECT_EQ(link_of(a + 8), 0u);
    EXPECT_EQ(link_of(a + 16), 0u);

    // Taking list heads writes no free block: nothing is dirty.
    EXPECT_EQ(storageAllocOffset(&s, 16, dirty, &count), a + 16);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(storageAllocOffset(&s, 5, dirty, &count), a + 8);
    EXPECT_EQ(count, 0u);

    // Nothing left to split: the request carves, and the splitter stops looking above class 0.
    const uint64_t end = s._freeRegion;
    EXPECT_EQ(alloc(8), end);
    // highestFreeClass is an upper bound for the search and may lag behind: it is still 2 after
    // the lists have emptied and drops to 0 once a search finds nothing.
    EXPECT_EQ(s.highestFreeClass, 0u);
}

TEST_F(StorageMap, FreedBlocksGoToTheirListUnlessTheyEndTheUsedRegion) {
    create();
    const offset_t a = alloc(100), b = alloc(100);
    storageFreeOffset(&s, a, 100);
    // 100 bytes round up to 128, which is class 4.
    EXPECT_EQ(s.freeLists[4], a);
    const uint64_t listedLink = link_of(a);
    EXPECT_EQ(listedLink, 0u);
    storageFreeOffset(&s, b, 100);
    // b was the last block, so freeing it moves the end of the used region back to b instead of
    // listing it.
    EXPECT_EQ(s._freeRegion, b);
    EXPECT_EQ(s.freeLists[4], a);
    EXPECT_EQ(alloc(128), a);  // from the list
    EXPECT_EQ(alloc(128), b);  // carved again where b was
    EXPECT_EQ(freeListVerify(&s, 4), 0);
}

TEST_F(StorageMap, EmptyFileGrowsToOnePageOnFirstAllocation) {
    _storageInit(&s, true);
    // An initial size of 0 maps nothing yet. The free region still starts at 8, so the first block
    // does not get offset 0, which would read as a failure.
    ASSERT_TRUE(storageInit(&s, 0, 0, 8, 1048576, file_in(dir, "mig"), true, 0, false, false, 95));
    EXPECT_EQ(s._window1.memory, nullptr);
    const offset_t a = alloc(8);
    EXPECT_EQ(a, 8u);
    EXPECT_EQ(s._size, 4096u);
    EXPECT_EQ(dir.size_of("mig"), 4096);
    uint8_t *p = static_cast<uint8_t *>(storageResolvePtr(&s, a, 8));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, 8);
    EXPECT_EQ(s._window1.mappedEnd, 4096u);
}

TEST_F(StorageMap, GrowthDoublesBelowOneGibibyteThenStepsByGibibytes) {
    struct Case {
        uint64_t size, freeRegion, grown;
    };
    // Below 1 GiB the file doubles: 768 MiB becomes 1536 MiB. From 1 GiB on it grows by whole GiB,
    // so 1536 MiB becomes 2560 MiB rather than 3072.
    const Case cases[] = {
        {65536, 128, 131072},         // doubles even with room to spare
        {65536, 65536 - 16, 131072},  // just short
        {768 * kMiB, 768 * kMiB - 40, 1536 * kMiB},
        {kGiB, kGiB - 40, 2 * kGiB},
        {1536 * kMiB, 1536 * kMiB - 40, 2560 * kMiB},  // 1.5 GiB grows by 1 GiB
    };
    for (const Case &c : cases) {
        // The fixture's storage is reused, so the one from the previous case is closed first; in
        // the first round this closes a zeroed struct.
        storageClose(&s);
        create(c.size, 64, "grow");
        const offset_t first = alloc(8);
        std::memcpy(at(first), "kestrum", 8);
        // Moves the end of the used region by hand, which puts a file of any size on the edge of
        // growth without filling it.
        s._freeRegion = c.freeRegion;
        // Called directly, so it grows without asking whether the block would still fit.
        ASSERT_TRUE(_storageExpand(&s, 8)) << c.size;
        EXPECT_EQ(s._size, c.grown) << c.size;
        EXPECT_EQ(static_cast<uint64_t>(dir.size_of("grow")), c.grown) << c.size;
        EXPECT_EQ(s._window1.mappedEnd, c.grown) << c.size;
        EXPECT_STREQ(reinterpret_cast<char *>(at(first)), "kestrum") << c.size;
        // The remapped window reaches the new end of the file.
        auto *last = static_cast<volatile uint8_t *>(s._window1.memory) + c.grown - 1;
        // If the window still had its old length, writing the last byte would fault, and the guard
        // would return kFaulted instead of the 7 read back.
        EXPECT_EQ(ci_guarded_call(sStorageExceptionCallbacks, &s, kFaulted,
                                  [&] {
                                      *last = 7;
                                      return static_cast<int>(*last);
                                  }),
                  7)
            << c.size;
    }
}

TEST_F(StorageMap, FailedGrowthHalvesTheStepThenGivesUpLeavingTheStorageAsItWas) {
    create(65536, 64, "limited");
    const offset_t kept = alloc(8);
    std::memcpy(at(kept), "kept", 5);
    {
        // 98304 is 65536 + 32768: the full step of 65536 passes the limit and the halved one lands
        // exactly on it.
        FileSizeLimit limit(98304);
        // Doubling to 128 KiB fails; half the step fits under the limit.
        s._freeRegion = 65536 - 16;
        // Eight bytes would fit into the 16 left, yet the file grows: the allocator wants more
        // room at the end than the block itself takes.
        EXPECT_EQ(storageAllocOffsetFromEnd(&s, 8), 65536u - 16);
        EXPECT_EQ(s._size, 98304u);

        // Now the file is at the limit, so no growth step can succeed and the request has to fail.
        s._freeRegion = 98304 - 16;
        const uint64_t region = s._freeRegion;
        offset_t dirty[kStorageDirtyListSize];
        uint32_t count = 0;
        EXPECT_EQ(storageAllocOffset(&s, 8, dirty, &count), 0u);
        // A failed allocation must not move the end of the used region, or those bytes would be
        // lost to later requests.
        EXPECT_EQ(s._freeRegion, region);
        EXPECT_EQ(s._size, 98304u);
        // A grow that cannot allocate leaves the block, its contents and the lists alone.
        EXPECT_EQ(storageGrowOffset(&s, kept, 8, 64, dirty, &count), 0u);
        EXPECT_EQ(s.freeLists[0], 0u);
        EXPECT_STREQ(reinterpret_cast<char *>(at(kept)), "kept");
    }
    EXPECT_EQ(dir.size_of("limited"), 98304);
}

TEST_F(StorageMap, ExtendInPlaceAtTheEndOrIntoAFreeBuddy) {
    create();
    // Three neighbours of 64 bytes at 64, 128 and 192. Only c ends the used region.
    const offset_t a = alloc(64), b = alloc(64), c = alloc(64);
    // The last block extends up to the end of the file.
    EXPECT_TRUE(storageExtendOffset(&s, c, 64, 128));
    EXPECT_EQ(s._freeRegion, c + 128);
    // 192 + 65536 would pass the end of the file; extending does not grow the file to make it fit.
    EXPECT_FALSE(storageExtendOffset(&s, c, 128, s._size));
    // Any other block only into the free block right after it, at most doubling.
    EXPECT_FALSE(storageExtendOffset(&s, a, 64, 128));
    storageFreeOffset(&s, b, 64);
    // Even with b free, 64 to 256 is refused because one neighbour supplies just another 64 bytes.
    EXPECT_FALSE(storageExtendOffset(&s, a, 64, 256));
    EXPECT_TRUE(storageExtendOffset(&s, a, 64, 128));
    // The absorbed block has to leave its class 3 list, or it would be handed out again while a
    // uses it.
    EXPECT_EQ(s.freeLists[3], 0u);
}

TEST_F(StorageMap, GrowMovesContentsAndListsTheOldBlockAsDirty) {
    create();
    offset_t dirty[kStorageDirtyListSize];
    uint32_t count = 0;
    const offset_t a = alloc(16);
    std::memcpy(at(a), "0123456789abcde", 16);
    (void)alloc(8);
    // 10 and 16 bytes share the 16-byte class, so the block already has the room and stays where
    // it is.
    EXPECT_EQ(storageGrowOffset(&s, a, 10, 16, dirty, &count), a);  // one class

    // The block after a is in use, so the contents move. The copy has to come before the old block
    // is freed, since freeing writes a link over its first eight bytes.
    const offset_t moved = storageGrowOffset(&s, a, 16, 64, dirty, &count);
    ASSERT_NE(moved, 0u);
    EXPECT_NE(moved, a);
    EXPECT_STREQ(reinterpret_cast<char *>(at(moved)), "0123456789abcde");
    ASSERT_GE(count, 1u);
    // The old block comes last in the list; entries before it, if there are any, are buddies from
    // splitting.
    EXPECT_EQ(dirty[count - 1], a);
    EXPECT_EQ(s.freeLists[1], a);

    // The block ending the used region is reused in place.
    const offset_t last = alloc(32);
    std::memcpy(at(last), "end-of-the-heap", 16);
    EXPECT_EQ(storageGrowOffset(&s, last, 32, 128, dirty, &count), last);
    EXPECT_EQ(s._freeRegion, last + 128);
    EXPECT_STREQ(reinterpret_cast<char *>(at(last)), "end-of-the-heap");
    // Growing to a smaller size breaks the precondition and asserts.
    EXPECT_EQ(catching_asserts([&] {
                  return static_cast<int>(storageGrowOffset(&s, last, 128, 16, dirty, &count));
              }),
              kAsserted);
}

// ---- Header ----

std::vector<uint8_t> header_bytes(uint64_t base, uint64_t freeRegion, uint64_t size,
                                  const std::vector<uint64_t> &heads) {
    // Builds a header field by field without storageHeaderStore, so tests can check that function
    // against it and also make headers it would not produce. Classes without a given head are
    // written as 0, and the buffer is cut to the bytes used.
    std::vector<uint8_t> out(kStorageHeaderMaxBytes);
    uint8_t *cursor = out.data();
    storeVInt64(cursor, base);
    storeVInt64(cursor, freeRegion);
    storeVInt64(cursor, size);
    for (uint32_t i = 0; i < kSizeClassCount; ++i)
        storeVInt64(cursor, i < heads.size() ? heads[i] : 0);
    out.resize(static_cast<size_t>(cursor - out.data()));
    return out;
}

// Restores from a whole byte vector. The cursor is local, so tests that need to know how far the
// reading went call storageHeaderRestore themselves.
bool restore(storage_t *into, const std::vector<uint8_t> &bytes) {
    const uint8_t *cursor = bytes.data();
    return storageHeaderRestore(into, cursor, bytes.data() + bytes.size(), true);
}

TEST_F(StorageMap, HeaderRoundTripsTheAllocatorState) {
    create();
    std::vector<offset_t> blocks;
    // The requests fall into different classes and pass the initial 65536 bytes, so the stored
    // size is one reached by growth. The small block allocated next keeps the 70000-byte one from
    // ending the used region, so that freeing it puts it on a list.
    for (uint64_t size : {8, 16, 300, 5000, 8, 70000}) blocks.push_back(alloc(size));
    (void)alloc(8);
    storageFreeOffset(&s, blocks[0], 8);
    storageFreeOffset(&s, blocks[2], 300);
    storageFreeOffset(&s, blocks[5], 70000);

    uint8_t buffer[kStorageHeaderMaxBytes + 4];
    uint8_t *cursor = buffer;
    storageHeaderStore(&s, cursor);
    const size_t written = static_cast<size_t>(cursor - buffer);

    // Left uninitialised on purpose of the check: the values compared below have to come from the
    // restore. It holds allocator state only and has no file.
    storage_t back;
    const uint8_t *in = buffer;
    ASSERT_TRUE(storageHeaderRestore(&back, in, buffer + written, true));
    // The restore advances the cursor by exactly the bytes written, so data stored after a header
    // can be read on from there.
    EXPECT_EQ(static_cast<size_t>(in - buffer), written);
    EXPECT_EQ(back.baseSize, s.baseSize);
    EXPECT_EQ(back._freeRegion, s._freeRegion);
    EXPECT_EQ(back._size, s._size);
    for (uint32_t i = 0; i < kSizeClassCount; ++i) EXPECT_EQ(back.freeLists[i], s.freeLists[i]);
    // The same state encoded by header_bytes must give identical bytes; a store and restore that
    // shared a mistake would pass the checks above but not this one.
    EXPECT_EQ(header_bytes(0, s._freeRegion, s._size,
                           std::vector<uint64_t>(s.freeLists, s.freeLists + kSizeClassCount)),
              std::vector<uint8_t>(buffer, buffer + written));
}

// Hand-computed bytes: form A varints, base size first, then free region, size and the 16 heads.
TEST(StorageHeader, BytesOfAHandComputedHeader) {
    storage_t s;
    _storageInit(&s, true);
    s._freeRegion = (1ull << 35) + 8;
    s._size = 1ull << 36;
    s.freeLists[1] = 16;
    s.freeLists[15] = 1ull << 35;
    // Varints carry seven bits a byte, lowest first, with the top bit set while more follow. 2^35
    // + 8 starts with 8 | 0x80 = 0x88, then four empty groups, and bit 35 opens the sixth group as
    // 0x01. 2^36 ends in 0x02 for the same reason.
    std::vector<uint8_t> want = {0x00, 0x88, 0x80, 0x80, 0x80, 0x80, 0x01, 0x80,
                                 0x80, 0x80, 0x80, 0x80, 0x02, 0x00, 0x10};
    // Classes 2 to 14 are empty lists of one zero byte each.
    want.insert(want.end(), 13, 0x00);
    want.insert(want.end(), {0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
    uint8_t buffer[kStorageHeaderMaxBytes];
    uint8_t *cursor = buffer;
    storageHeaderStore(&s, cursor);
    EXPECT_EQ(std::vector<uint8_t>(buffer, cursor), want);

    storage_t back;
    ASSERT_TRUE(restore(&back, want));
    EXPECT_EQ(back._freeRegion, s._freeRegion);
    EXPECT_EQ(back._size, s._size);
    EXPECT_EQ(back.freeLists[1], 16u);
    EXPECT_EQ(back.freeLists[15], 1ull << 35);
}

TEST(StorageHeader, RefusesHeadersThatDoNotHoldTogether) {
    storage_t s;
    // Heads of 8 and 56 are accepted because both lie below the free region of 64.
    EXPECT_TRUE(restore(&s, header_bytes(0, 64, 4096, {0, 8, 0, 56})));
    EXPECT_TRUE(restore(&s, std::vector<uint8_t>(19, 0)));  // 19 one-byte varints

    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> badBase = header_bytes(0, 64, 4096, {});
    badBase[0] = 0x80;
    // Together with the byte changed above, the base size now begins with five bytes that all
    // announce another one, more than a 32-bit varint can have.
    for (int i = 0; i < 4; ++i) badBase.insert(badBase.begin(), 0x80);
    std::vector<uint8_t> longFree = header_bytes(0, 64, 4096, {});
    longFree.erase(longFree.begin() + 1);  // free region of eleven bytes
    longFree.insert(longFree.begin() + 1, 11, 0x81);
    // A head must lie strictly below the free region, so 64 is refused when the region ends at 64.
    // The size must be at least the free region, or the used part would reach past the file.
    const Case cases[] = {
        {"head 3 at the free region", header_bytes(0, 64, 4096, {0, 0, 0, 64})},
        {"head above the free region", header_bytes(0, 64, 4096, {0, 0, 0, 0, 0, 0, 0, 0, 900})},
        {"size below the free region", header_bytes(0, 8192, 4096, {})},
        {"base size with a fifth continued byte", badBase},
        {"free region running past ten bytes", longFree},
    };
    for (const Case &c : cases) EXPECT_FALSE(restore(&s, c.bytes)) << c.what;

    const auto good = header_bytes(0, 1 << 20, 1 << 21, {8, 4096, 0, 65536, 0, 0, 1000});
    // Each proper prefix must fail, even the one that lacks just the final zero byte of the last
    // empty list.
    for (size_t length = 0; length < good.size(); ++length)
        EXPECT_FALSE(restore(&s, std::vector<uint8_t>(good.begin(), good.begin() + length)))
            << "cut at " << length;
}

TEST(StorageHeader, CorruptBytesNeverRestoreAnInconsistentStorage) {
    const auto good = header_bytes(0, 1 << 20, 1 << 21, {8, 4096, 0, 65536, 0, 0, 1000, 77});
    // A fixed seed repeats the same 20000 inputs in each run, so a failure can be reproduced.
    std::mt19937 random(1104);
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> bytes = good;
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int f = 0; f < flips; ++f) bytes[random() % bytes.size()] = random() & 0xFF;
        if (random() % 4 == 0) bytes.resize(random() % bytes.size());
        storage_t s;
        const uint8_t *cursor = bytes.data();
        // A refused header is a fine outcome. Damage may also yield a different but consistent
        // header, so an accepted one is checked against the rules: the cursor within the bytes,
        // the size not below the free region, and each head 0 or below the free region.
        if (!storageHeaderRestore(&s, cursor, bytes.data() + bytes.size(), true)) continue;
        ASSERT_LE(cursor, bytes.data() + bytes.size());
        ASSERT_GE(s._size, s._freeRegion);
        for (uint64_t head : s.freeLists) ASSERT_TRUE(head == 0 || head < s._freeRegion);
    }
}

// ---- Reopening and damaged files ----

TEST_F(StorageMap, ReopensFromItsHeaderAndRefusesAFileShorterThanTheHeaderSays) {
    create(65536, 64, "reopen");
    std::vector<offset_t> blocks;
    for (int i = 0; i < 40; ++i) {
        blocks.push_back(alloc(4000));
        // The address is resolved after the allocation, since the 40 blocks outgrow the first
        // 65536 bytes and the window is remapped on the way.
        std::memset(at(blocks.back()), 'a' + i % 26, 4000);
    }
    const offset_t freed = blocks[3];
    storageFreeOffset(&s, freed, 4000);
    uint8_t header[kStorageHeaderMaxBytes];
    uint8_t *cursor = header;
    // Stored after the free, so the header has the freed block as a list head. Later allocations
    // do not touch these bytes, which lets reopen use them twice.
    storageHeaderStore(&s, cursor);
    const uint8_t *headerEnd = cursor;
    const uint64_t used = s._freeRegion;
    ASSERT_EQ(storageSync(&s, true, true), 0);
    storageClose(&s);

    auto reopen = [&] {
        const uint8_t *in = header;
        // The restore has to come first: it supplies the sizes and list heads, and the zero sizes
        // passed to storageInit leave them in force.
        if (!storageHeaderRestore(&s, in, headerEnd, true)) return false;
        return storageInit(&s, 0, 0, 0, kTermMapSize, file_in(dir, "reopen"), false, 0, false,
                           false, 95);
    };
    ASSERT_TRUE(reopen());
    for (size_t i = 0; i < blocks.size(); ++i)
        if (blocks[i] != freed) {
            EXPECT_EQ(at(blocks[i])[3999], 'a' + i % 26) << i;
        }
    // The restored list serves the first request and the restored free region the second, so both
    // parts of the allocator state came back.
    EXPECT_EQ(alloc(4096), freed);
    EXPECT_EQ(alloc(4096), used);
    storageClose(&s);

    // One byte less than the used region is enough to refuse the file, and the refusal must not
    // extend it, as that would put a zero byte in place of the lost one.
    ASSERT_TRUE(dir.truncate("reopen", static_cast<off_t>(used - 1)));
    EXPECT_FALSE(reopen());
    EXPECT_EQ(static_cast<uint64_t>(dir.size_of("reopen")), used - 1);  // nothing grown back
}

TEST_F(StorageMap, FileTruncatedWhileMappedGivesTheGuardedCallerAnError) {
    create(65536, 64, "cut");
    const offset_t far = alloc(40000);
    std::memset(at(far), 1, 40000);
    ASSERT_TRUE(dir.truncate("cut", 4096));
    int reached = 0;
    const int rc = ci_guarded_call(sStorageExceptionCallbacks, &s, kFaulted, [&] {
        // The address still resolves because the window keeps its old length. The fault comes with
        // the read at about 40000, beyond the 4096 bytes left in the file; reached tells the two
        // apart.
        auto *p = static_cast<volatile uint8_t *>(storageResolvePtr(&s, far, 40000));
        reached = 1;
        return static_cast<int>(p[39999]);
    });
    EXPECT_EQ(rc, kFaulted);
    EXPECT_EQ(reached, 1);
    EXPECT_TRUE(s.closed);  // the guard's clean-up closed the storage
    EXPECT_EQ(s._window1.memory, nullptr);
}

TEST_F(StorageMap, MappingThatCannotBeMadeFaultsIntoTheGuardedCaller) {
    storageReadInit(&s, file_in(dir, "huge"), 1ull << 50, 0);  // more than the address space
    // Asking for offset 0 and length 1 is a probe that answers null when the mapping fails. The
    // ordinary request below raises a fault instead, so a caller without a guard would not survive
    // it.
    EXPECT_EQ(storageResolvePtr(&s, 0, 1), nullptr);           // the probe maps without fallback
    EXPECT_EQ(ci_guarded_call(sStorageExceptionCallbacks, &s, kFaulted,
                              [&] { return storageResolvePtr(&s, 4096, 8) != nullptr ? 1 : 2; }),
              kFaulted);
    EXPECT_TRUE(s.closed);
}

TEST(StorageInitTest, RefusesAMissingFile) {
    storage_t s;
    _storageInit(&s, true);
    EXPECT_FALSE(storageInit(&s, 65536, 0, 64, kTermMapSize, nullptr, true, 0, false, false, 95));
    // Closing is allowed after a failed storageInit, as long as _storageInit has run.
    storageClose(&s);
}

// A writer killed between two commits: the committed header and every block it covers survive.
TEST(StorageCrash, WriterKilledMidCommitLosesNothingCommitted) {
    ScratchDir dir;
    constexpr int kCommitted = 300;
    const kitest::ChildEnd end = kitest::run_child(kitest::Stop::none(), [&] {
        storage_t s;
        _storageInit(&s, true);
        ASSERT_TRUE(storageInit(&s, 65536, 0, 64, kTermMapSize, file_in(dir, "crash"), true, 0,
                                false, false, 95));
        offset_t dirty[kStorageDirtyListSize];
        uint32_t count;
        // Writes blocks that can be told apart later: the number in the first four bytes and its
        // low byte in the rest. Both the free blocks changed by the allocation and the new block
        // are marked, since a page sync pushes marked chunks only.
        auto write_blocks = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                const offset_t o = storageAllocOffset(&s, 1000, dirty, &count);
                dirtyStorageOffsets(&s, dirty, count);
                auto *p = static_cast<uint8_t *>(storageResolvePtr(&s, o, 1000));
                std::memset(p, i & 0xFF, 1000);
                std::memcpy(p, &i, sizeof i);
                dirtyStorageOffsets(&s, &o, 1);
            }
        };
        write_blocks(0, kCommitted);
        // The blocks are synced before the header is written, so a header on disk does not refer
        // to blocks that are not there yet. Clearing the bits afterwards starts the next commit
        // with no dirty chunks.
        ASSERT_EQ(storageSyncPages(&s, &s.dirtyChunks, kStorageChunkSize), 0);
        bit_vector_clear(&s.dirtyChunks);
        uint8_t header[kStorageHeaderMaxBytes];
        uint8_t *cursor = header;
        storageHeaderStore(&s, cursor);
        const int h = openat(dir.fd(), "header", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(h, 0);
        ASSERT_EQ(write(h, header, cursor - header), cursor - header);
        ASSERT_EQ(fsync(h), 0);
        close(h);
        // The next commit: more blocks, a block of the first commit freed and reused, then the
        // writer dies before its header is written.
        write_blocks(kCommitted, kCommitted + 200);
        // The unfinished header goes to a file of its own, so the committed one stays whole.
        const int partial = openat(dir.fd(), "header.new", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        (void)!write(partial, header, 3);
        // SIGKILL cannot be caught, so the child ends without closing the storage or running any
        // clean-up.
        raise(SIGKILL);
    });
    // Also catches a failed assertion in the child: that would return from the lambda early, and
    // the child would not end by this signal.
    ASSERT_TRUE(end.how == kitest::ChildEnd::How::kSignaled && end.code == SIGKILL)
        << end.describe();

    uint8_t header[kStorageHeaderMaxBytes];
    const int h = openat(dir.fd(), "header", O_RDONLY);
    ASSERT_GE(h, 0);
    const ssize_t n = read(h, header, sizeof header);
    close(h);
    ASSERT_GT(n, 0);
    storage_t s;
    const uint8_t *cursor = header;
    // The bound is the number of bytes read, not the buffer's size, so a short header is refused
    // instead of being completed from stale bytes.
    ASSERT_TRUE(storageHeaderRestore(&s, cursor, header + n, true));
    ASSERT_TRUE(
        storageInit(&s, 0, 0, 0, kTermMapSize, file_in(dir, "crash"), false, 0, false, false, 95));
    // Blocks of 1000 bytes are 1024-byte blocks carved one after another from 64.
    for (int i = 0; i < kCommitted; ++i) {
        // The last committed block, 299, lies at 64 + 299 * 1024 = 306240.
        const offset_t o = 64 + static_cast<offset_t>(i) * 1024;
        const auto *p = static_cast<const uint8_t *>(storageResolvePtr(&s, o, 1000));
        int id;
        std::memcpy(&id, p, sizeof id);
        ASSERT_EQ(id, i);
        ASSERT_EQ(p[999], i & 0xFF);
    }
    // 64 + 300 * 1024 = 307264. The 200 later blocks may be in the file, but the header does not
    // cover them, so their space counts as unused again.
    EXPECT_EQ(s._freeRegion, 64 + kCommitted * 1024u);
    storageClose(&s);
}

}  // namespace
