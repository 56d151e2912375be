// File-backed arena: classes with a block header, growth from 1 KiB, the read-ahead for a class's
// next free block, buddy splits without a header, the header (round trip, refusals, corrupt
// bytes), reopening, and failed growth that leaves the arena usable.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/storage/MFMalloc.h"
#include "common/storage/StorageTestUtil.h"
#include "common/streams/VInt.h"

namespace {

using namespace storage_test;

// The advice hook is a plain function without a context argument, so what it records has to live
// in a global.
std::vector<ReadAdvisory> gAdvisories;
int recording_advise(fd_ptr *, ReadAdvisory advisory) {
    gAdvisories.push_back(advisory);
    return 0;
}

class Arena : public ::testing::Test {
protected:
    void SetUp() override {
        gAdvisories.clear();
        // Advice requests are recorded from here on instead of being carried out, which lets a
        // test count them and look at their offsets.
        mf_set_read_advise_function(recording_advise);
    }
    void TearDown() override {
        mf_set_read_advise_function(nullptr);
        // This also runs after a test that closed the arena itself or whose initMF failed, so
        // closeMF has to accept an arena with nothing mapped.
        closeMF(&arena);
    }
    // The term dictionaries' arena: 1 KiB, 38-byte block headers, random access.
    void create(uint32_t baseSize = 38, const char *name = "trie") {
        // Starting from an empty MemData keeps free lists and sizes of an earlier arena from
        // leaking into the new one.
        arena = MemData{};
        ASSERT_TRUE(initMF(&arena, 1024, baseSize, file_in(dir, name), true, 1, false, false));
    }
    // Blocks are named by offset, and 0 means that the allocation failed.
    uint32_t alloc(uint64_t size) { return mmalloc(size, &arena, nullptr, nullptr); }
    // Growth can move the mapping, so a pointer from here holds only until the next allocation;
    // the offset stays valid.
    char *at(uint32_t offset) { return static_cast<char *>(arena.memory) + offset; }

    ScratchDir dir;
    MemData arena{};
};

TEST_F(Arena, BlocksCarryTheHeaderAndGoBackToTheirList) {
    create();
    // A block is the header plus 8 bytes doubled once per class: 46, 54, 70, 102 and so on. The
    // first one starts at 8, since offset 0 stands for no block.
    EXPECT_EQ(alloc(46), 8u);  // class 0: 38 + 8
    EXPECT_EQ(arena.freeRegion, 8u + 46);
    const uint32_t b = alloc(70);  // class 2: 38 + 32
    EXPECT_EQ(b, 54u);
    EXPECT_EQ(arena.freeRegion, 54u + 70);
    EXPECT_EQ(alloc(10), 124u);  // not above the header: class 0
    EXPECT_EQ(arena.size, 1024u);

    mfree(8, 46, &arena);
    mfree(b, 70, &arena);
    EXPECT_EQ(arena.freeLists[0], 8u);
    EXPECT_EQ(arena.freeLists[2], b);
    EXPECT_EQ(alloc(70), b);
    // 40 bytes need only 2 beyond the header, so the request falls into class 0 and takes the
    // freed block at 8.
    EXPECT_EQ(alloc(40), 8u);
    // With a header, splitting never happens: an empty list means carving.
    mfree(b, 70, &arena);
    const uint64_t end = arena.freeRegion;
    // The free 70-byte block would be large enough for 46 bytes but stays on its list; the new
    // block starts at the old end of the used region.
    EXPECT_EQ(alloc(46), end);
}

TEST_F(Arena, GrowsFromOneKibibyteBeforeTheLastBlockRunsShort) {
    create();
    // 1024 - 8 - 38 - 2 x 512 - 8 < 0: a 550-byte block (class 6) does not fit with its margin.
    uint32_t first = alloc(46);
    std::memcpy(at(first), "first", 6);
    EXPECT_EQ(arena.size, 1024u);
    const uint32_t big = alloc(550);
    EXPECT_EQ(big, 54u);
    EXPECT_EQ(arena.size, 2048u);
    EXPECT_EQ(dir.size_of("trie"), 2048);
    EXPECT_STREQ(at(first), "first");  // addresses recomputed from offsets after the remap
    // Filling the whole block checks that the enlarged mapping is really backed by the file.
    std::memset(at(big), 'x', 550);
    for (int i = 0; i < 200; ++i) ASSERT_NE(alloc(1000), 0u);
    // A request of 1000 takes 38 + 1024 = 1062 bytes, so 200 of them need 212400. Doubling must
    // therefore have reached at least 262144.
    EXPECT_GE(arena.size, 200u * 1062);
    EXPECT_EQ(arena.size & (arena.size - 1), 0u);  // doubling keeps a power of two
    EXPECT_STREQ(at(first), "first");
}

TEST_F(Arena, TakingAListHeadReadsAheadAtTheNextFreeBlock) {
    create();
    uint32_t blocks[3];
    // Requests of 100 and 102 bytes share this class, as 62 and 64 bytes above the header both
    // round to 64.
    for (uint32_t &b : blocks) b = alloc(100);  // class 3: 38 + 64
    (void)alloc(100);
    // A freed block becomes the head of its list, so the last one freed is the first one handed
    // out again.
    for (uint32_t b : blocks) mfree(b, 100, &arena);  // list: 2, 1, 0
    // Neither carving new blocks nor freeing them asks for read-ahead.
    ASSERT_TRUE(gAdvisories.empty());
    EXPECT_EQ(alloc(102), blocks[2]);
    ASSERT_EQ(gAdvisories.size(), 1u);
    EXPECT_EQ(gAdvisories[0].offset, static_cast<off_t>(blocks[1]));
    EXPECT_EQ(gAdvisories[0].count, 8192);
    EXPECT_EQ(alloc(102), blocks[1]);
    EXPECT_EQ(gAdvisories.back().offset, static_cast<off_t>(blocks[0]));
    EXPECT_EQ(alloc(102), blocks[0]);  // the list is empty now: nothing to read ahead
    EXPECT_EQ(gAdvisories.size(), 2u);
}

TEST_F(Arena, WithoutAHeaderLargerFreeBlocksAreSplit) {
    create(0, "plain");
    const uint32_t a = alloc(64);
    (void)alloc(8);
    mfree(a, 64, &arena);
    // Classes are 8, 16, 32 and 64 bytes here. With lists 1 and 2 empty, the 64-byte block is cut:
    // 16 bytes are returned at a, 16 go free at a + 16 and 32 at a + 32.
    EXPECT_EQ(alloc(16), a);
    EXPECT_EQ(arena.freeLists[1], a + 16);
    EXPECT_EQ(arena.freeLists[2], a + 32);
    EXPECT_EQ(alloc(32), a + 32);
    EXPECT_EQ(alloc(16), a + 16);
}

std::vector<uint8_t> stored_header(MemDataRef arena) {
    std::vector<uint8_t> bytes(kMFHeaderMaxBytes);
    uint8_t *cursor = bytes.data();
    // Storing moves the cursor past the last byte written, and the buffer, sized for the longest
    // header, is then cut to that length.
    storeHeaderToBufferMF(arena, cursor);
    bytes.resize(static_cast<size_t>(cursor - bytes.data()));
    return bytes;
}

TEST_F(Arena, HeaderRoundTripsAndReopensTheArena) {
    create();
    std::vector<uint32_t> blocks;
    for (int i = 0; i < 50; ++i) {
        // The address is looked up after each allocation, because any of them may have remapped
        // the arena.
        blocks.push_back(alloc(46 + i * 10));
        std::memset(at(blocks.back()), 'a' + i % 26, 46);
    }
    // The size passed must be the one requested, 46 + 7 * 10, since it selects the free list.
    // Freeing before the header is stored puts this block into the saved lists.
    mfree(blocks[7], 46 + 70, &arena);
    const std::vector<uint8_t> header = stored_header(&arena);
    ASSERT_EQ(syncMF(&arena), 0);
    // Only the counts and list heads of this copy are used later; its memory pointer is stale once
    // the arena is closed.
    const MemData before = arena;
    closeMF(&arena);

    arena = MemData{};
    const uint8_t *cursor = header.data();
    ASSERT_TRUE(restoreHeaderFromBufferMF(&arena, cursor, header.data() + header.size()));
    EXPECT_EQ(cursor, header.data() + header.size());
    EXPECT_EQ(arena.baseSize, before.baseSize);
    EXPECT_EQ(arena.freeRegion, before.freeRegion);
    EXPECT_EQ(arena.size, before.size);
    EXPECT_EQ(std::memcmp(arena.freeLists, before.freeLists, sizeof arena.freeLists), 0);
    // The header is restored first because it supplies the size passed here. The false after the
    // file opens the existing one, where create() passes true.
    ASSERT_TRUE(initMF(&arena, arena.size, 38, file_in(dir, "trie"), false, 1, false, false));
    for (size_t i = 0; i < blocks.size(); ++i)
        if (i != 7) {
            ASSERT_EQ(at(blocks[i])[45], 'a' + static_cast<int>(i % 26)) << i;
        }
    // Getting block 7 back shows that the restored free list is in use, not just equal in value.
    EXPECT_EQ(alloc(46 + 70), blocks[7]);
    closeMF(&arena);

    // A file shorter than the used region the header describes is refused.
    ASSERT_TRUE(dir.truncate("trie", static_cast<off_t>(before.freeRegion - 1)));
    arena = MemData{};
    cursor = header.data();
    ASSERT_TRUE(restoreHeaderFromBufferMF(&arena, cursor, header.data() + header.size()));
    EXPECT_FALSE(initMF(&arena, arena.size, 38, file_in(dir, "trie"), false, 1, false, false));
    EXPECT_EQ(arena.memory, nullptr);
}

// Hand-computed bytes: 19 form A varints, base size, free region, size, then the 16 heads.
TEST(ArenaHeader, BytesOfAHandComputedHeader) {
    MemData sample{};
    sample.baseSize = 38;
    sample.freeRegion = 300;
    sample.size = 1024;
    sample.freeLists[0] = 8;
    sample.freeLists[2] = 200;
    // Each number is stored seven bits at a time, lowest first, with the top bit set when more
    // follow. 300 is 44 + 2 * 128, giving AC 02; 1024 gives 80 08 and 200 gives C8 01.
    std::vector<uint8_t> want = {0x26, 0xAC, 0x02, 0x80, 0x08, 0x08, 0x00, 0xC8, 0x01};
    // Heads 0 to 2 are written out above; the remaining 13 of the 16 are empty.
    want.insert(want.end(), 13, 0x00);
    EXPECT_EQ(stored_header(&sample), want);

    MemData back{};
    const uint8_t *cursor = want.data();
    ASSERT_TRUE(restoreHeaderFromBufferMF(&back, cursor, want.data() + want.size()));
    EXPECT_EQ(cursor, want.data() + want.size());
    EXPECT_EQ(back.baseSize, 38u);
    EXPECT_EQ(back.freeRegion, 300u);
    EXPECT_EQ(back.size, 1024u);
    EXPECT_EQ(back.freeLists[2], 200u);
}

TEST(ArenaHeader, RefusesUnreadableOrInconsistentHeaders) {
    MemData arena{};
    std::vector<uint8_t> ones(19, 1);  // free region 1, size 1, heads 1: a head outside
    const uint8_t *cursor = ones.data();
    EXPECT_FALSE(restoreHeaderFromBufferMF(&arena, cursor, ones.data() + ones.size()));
    std::vector<uint8_t> plain(19, 0);
    // Free region 8 within size 16 and no list heads: a small consistent header that the cases
    // below spoil one at a time.
    plain[1] = 8;
    plain[2] = 16;
    cursor = plain.data();
    EXPECT_TRUE(restoreHeaderFromBufferMF(&arena, cursor, plain.data() + plain.size()));
    EXPECT_EQ(cursor, plain.data() + 19);

    std::vector<uint8_t> small = plain;
    small[2] = 4;  // size below the free region
    cursor = small.data();
    EXPECT_FALSE(restoreHeaderFromBufferMF(&arena, cursor, small.data() + small.size()));

    std::vector<uint8_t> long5 = plain;  // base size of five continued bytes
    long5[0] = 0x80;
    for (int i = 0; i < 4; ++i) long5.insert(long5.begin(), 0x80);
    cursor = long5.data();
    EXPECT_FALSE(restoreHeaderFromBufferMF(&arena, cursor, long5.data() + long5.size()));
    // Every number here takes one byte, so each shorter length cuts off at least one of them and
    // must be refused.
    for (size_t length = 0; length < plain.size(); ++length) {
        cursor = plain.data();
        EXPECT_FALSE(restoreHeaderFromBufferMF(&arena, cursor, plain.data() + length)) << length;
    }

    std::mt19937 random(1105);
    std::vector<uint8_t> good(kMFHeaderMaxBytes);
    MemData sample{};
    sample.baseSize = 38;
    sample.freeRegion = 70000;
    sample.size = 131072;
    sample.freeLists[0] = 8;
    sample.freeLists[5] = 4000;
    sample.freeLists[9] = 65000;
    good = stored_header(&sample);
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> bytes = good;
        // One to three bytes are overwritten. A draw may repeat a position or the old value, so
        // some rounds leave the header valid.
        for (int f = 1 + static_cast<int>(random() % 3); f > 0; --f)
            bytes[random() % bytes.size()] = random() & 0xFF;
        MemData back{};
        cursor = bytes.data();
        // Refusing damaged bytes is a correct outcome. What is accepted must still keep the size
        // at or above the free region and each list head inside it.
        if (!restoreHeaderFromBufferMF(&back, cursor, bytes.data() + bytes.size())) continue;
        ASSERT_GE(back.size, back.freeRegion);
        for (uint32_t head : back.freeLists) ASSERT_TRUE(head == 0 || head < back.freeRegion);
    }
}

TEST_F(Arena, FailedGrowthReturnsZeroAndLeavesTheArenaMapped) {
    create();
    const uint32_t kept = alloc(46);
    std::memcpy(at(kept), "kept", 5);
    {
        // The limit holds until the end of this block. A 900-byte request needs 1062 with its
        // header, so the file would have to grow beyond 1024 bytes.
        FileSizeLimit limit(1024);
        EXPECT_EQ(alloc(900), 0u);
    }
    ASSERT_NE(arena.memory, nullptr);
    EXPECT_EQ(arena.size, 1024u);
    EXPECT_STREQ(at(kept), "kept");
    EXPECT_NE(alloc(900), 0u);  // the limit gone, growth works again
    EXPECT_STREQ(at(kept), "kept");
}

TEST(ArenaInit, RefusesAMissingFile) {
    MemData arena{};
    EXPECT_FALSE(initMF(&arena, 1024, 38, nullptr, true, 1, false, false));
}

}  // namespace
