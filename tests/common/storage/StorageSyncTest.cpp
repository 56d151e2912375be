// Storage syncing and readers: dirty-chunk marking, page syncs that push only dirty chunks (msync
// calls counted), bit vectors, shared read windows across growth, reader faults on a truncated
// file, and the file-backed array of 32-bit values.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/storage/BitVector.h"
#include "common/storage/StorageSync.h"
#include "common/storage/StorageTestUtil.h"

namespace {

using namespace storage_test;

// Comes to 131072 bytes, which is why the tests count 1 MiB as eight chunks and 4 MiB as 32.
constexpr uint64_t kChunk = kStorageChunkSize;

// Reads only below count, so a freed or cleared vector gives the empty set.
std::set<int64_t> set_bits(const bit_vector &v) {
    std::set<int64_t> bits;
    for (int64_t i = 0; i < v.count; ++i)
        if (bit_vector_get(&v, i)) bits.insert(i);
    return bits;
}

// Every msync of the storage modules, recorded; optionally failing.
std::vector<size_t> gMsyncLengths;
// An errno value that recording_msync reports instead of syncing; 0 lets the real msync run.
int gMsyncError = 0;
int recording_msync(void *address, size_t length, int flags) {
    // Recorded before the failure is decided, so a failed push counts as a call too.
    gMsyncLengths.push_back(length);
    if (gMsyncError) {
        errno = gMsyncError;
        return -1;
    }
    return msync(address, length, flags);
}

// Fixture around one storage in a scratch directory. The msync hook and its records are globals
// that outlive a test, so SetUp resets them and TearDown takes the hook off, including the
// different hook one test installs for itself.
class StorageSyncing : public ::testing::Test {
protected:
    void SetUp() override {
        gMsyncLengths.clear();
        gMsyncError = 0;
        storage_set_msync_function(recording_msync);
    }
    void TearDown() override {
        storage_set_msync_function(nullptr);
        storageClose(&s);
    }
    void create(uint64_t initialSize, const char *name = "store") {
        // Puts the struct into its starting state before storageInit opens the file. The free
        // region starts at 64, so the first block a test allocates lies at offset 64.
        _storageInit(&s, true);
        ASSERT_TRUE(storageInit(&s, initialSize, 0, 64, 34359738368ull, file_in(dir, name), true, 0,
                                false, false, 95));
    }
    // Drops the list of free blocks that the allocation wrote to; tests that need dirty chunks
    // mark them themselves.
    offset_t alloc(uint64_t size) {
        offset_t dirty[kStorageDirtyListSize];
        uint32_t count = 0;
        return storageAllocOffset(&s, size, dirty, &count);
    }

    ScratchDir dir;
    storage_t s{};
};

TEST_F(StorageSyncing, OffsetsMarkTheirChunkAndTheNextWhenTheLinkReachesIt) {
    create(1 << 20);
    struct Case {
        offset_t offset;
        std::set<int64_t> chunks;
    };
    // An offset marks its own chunk and the chunk of offset + 8, the end of the link stored there.
    // The end counts inclusively: 131064 + 8 = 131072 already lies in chunk 1, while 131056 + 8 =
    // 131064 stays in chunk 0.
    const Case cases[] = {
        {kChunk - 8, {0, 1}},  {kChunk - 16, {0}},       {0, {0}},
        {3 * kChunk + 5, {3}}, {2 * kChunk - 1, {1, 2}},
    };
    for (const Case &c : cases) {
        // Freeing leaves an empty vector that can be filled again, so no bits carry over from the
        // previous case.
        bit_vector_free(&s.dirtyChunks);
        dirtyStorageOffsets(&s, &c.offset, 1);
        EXPECT_EQ(set_bits(s.dirtyChunks), c.chunks) << c.offset;
    }
}

TEST_F(StorageSyncing, PagesMarkEveryChunkTheirHeaderSizeCovers) {
    create(1 << 20);
    auto *memory = static_cast<uint8_t *>(s._window1.memory);
    struct Case {
        int32_t version;
        offset_t offset;
        uint8_t sizeByte;   // version 95: size 64 << (byte 2 & 31)
        uint32_t sizeWord;  // version 63: size word at byte 4, plus 8
        std::set<int64_t> chunks;
    };
    // The page's end counts inclusively here as well. With size byte 11 the page has 64 << 11 =
    // 131072 bytes, so from 4096 it ends at 135168, in chunk 1. In version 63, a size word of 92
    // gives 100 bytes, which end exactly on the boundary and mark chunk 2; 80 gives 88 bytes and
    // stops 12 short. The damaged size is cut to the 1 MiB window, whose end falls in chunk 8.
    const Case cases[] = {
        {95, kChunk - 64, 0, 0, {0, 1}},  // 64 bytes ending on the boundary
        {95, kChunk - 128, 0, 0, {0}},
        {95, 4096, 11, 0, {0, 1}},                    // 128 KiB page
        {95, 4096, 13, 0, {0, 1, 2, 3, 4}},           // 512 KiB page spans five chunks
        {95, 0, 31, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8}},  // damaged size: bounded by the window
        {63, 2 * kChunk - 100, 0, 80, {1}},
        {63, 2 * kChunk - 100, 0, 92, {1, 2}},
    };
    for (const Case &c : cases) {
        bit_vector_free(&s.dirtyChunks);
        // The version decides which header bytes hold the page size, so it has to be set before
        // the page is marked.
        s.version = c.version;
        uint8_t *page = memory + c.offset;
        std::memset(page, 0, 8);
        page[2] = c.sizeByte;
        std::memcpy(page + 4, &c.sizeWord, 4);
        dirtyStoragePage(&s, page);
        EXPECT_EQ(set_bits(s.dirtyChunks), c.chunks) << c.version << " " << c.offset;
    }
    bit_vector_free(&s.dirtyChunks);
    // An address outside the window belongs to no chunk, so marking it must leave the vector
    // empty.
    uint8_t outside[8] = {};
    dirtyStoragePage(&s, outside);
    EXPECT_EQ(s.dirtyChunks.count, 0);
}

TEST_F(StorageSyncing, PageSyncPushesOnlyDirtyChunks) {
    create(1 << 20);
    // Set by hand so that the sync sees a nearly full file without allocations. 1048476 bytes
    // reach into chunk 7.
    s._freeRegion = (1 << 20) - 100;  // eight chunks in use
    auto *memory = static_cast<uint8_t *>(s._window1.memory);
    const offset_t written[] = {kChunk + 100, 5 * kChunk + 8, 7 * kChunk + 1};
    for (offset_t o : written) memory[o] = 0x42;
    dirtyStorageOffsets(&s, written, 3);
    ASSERT_EQ(storageSyncPages(&s, &s.dirtyChunks, kChunk), 0);
    // Chunks 1, 5 and 7 go out in separate calls of a full chunk, even though the used region ends
    // 100 bytes before the end of chunk 7.
    EXPECT_EQ(gMsyncLengths, (std::vector<size_t>{kChunk, kChunk, kChunk}));

    // A vector whose count ends before the last chunk covers only its chunks.
    gMsyncLengths.clear();
    bit_vector_free(&s.dirtyChunks);
    bit_vector_set(&s.dirtyChunks, 2);
    // The count is the highest set bit plus one, so chunks 3 to 7 lie beyond the vector and must
    // be taken as clean.
    ASSERT_EQ(s.dirtyChunks.count, 3);
    ASSERT_EQ(storageSyncPages(&s, &s.dirtyChunks, kChunk), 0);
    EXPECT_EQ(gMsyncLengths.size(), 1u);

    // Nothing dirty, nothing pushed; a whole-window sync is one call over the window.
    gMsyncLengths.clear();
    bit_vector_clear(&s.dirtyChunks);
    ASSERT_EQ(storageSyncPages(&s, &s.dirtyChunks, kChunk), 0);
    EXPECT_TRUE(gMsyncLengths.empty());
    ASSERT_EQ(storageSync(&s, true, false), 0);
    // One length of 1 MiB: this path ignores the dirty bits and does not stop at the free region.
    EXPECT_EQ(gMsyncLengths, (std::vector<size_t>{1 << 20}));
}

TEST_F(StorageSyncing, FailedPushEndsThePageSyncWithItsError) {
    create(1 << 20);
    s._freeRegion = 1 << 20;
    const offset_t written[] = {0, 4 * kChunk};
    dirtyStorageOffsets(&s, written, 2);
    gMsyncError = EIO;
    // The result is the errno value itself, not -1.
    EXPECT_EQ(storageSyncPages(&s, &s.dirtyChunks, kChunk), EIO);
    // Chunk 4 was dirty too, but the failure on chunk 0 ends the sync before it is tried.
    EXPECT_EQ(gMsyncLengths.size(), 1u);
    EXPECT_EQ(storageSync(&s, true, false), EIO);
}

// Many dirty chunks are pushed side by side: each exactly once, no clean one; a failed push ends
// the sync with the error of the first chunk that failed, also when a later one failed too.
std::mutex gPushedLock;
std::multiset<uint32_t> gPushed;  // chunk numbers, read from the first word of each chunk
// Changed by the test between syncs only, so the pushing threads can read it without the lock.
std::set<uint32_t> gFailing;
// Identifies a chunk by its first word, so it works only when pushes start on a chunk boundary and
// the test has written the chunk numbers there.
int marking_msync(void *address, size_t length, int flags) {
    uint32_t chunk;
    std::memcpy(&chunk, address, sizeof chunk);
    {
        // Pushes may run on several threads at once; the lock covers the record but not the msync,
        // so they can still overlap.
        std::lock_guard<std::mutex> hold(gPushedLock);
        gPushed.insert(chunk);
    }
    if (gFailing.count(chunk)) {
        // Chunk 9 fails with a different error from the others, which lets the test tell whose
        // failure was returned.
        errno = chunk == 9 ? ENOSPC : EIO;
        return -1;
    }
    return msync(address, length, flags);
}

TEST_F(StorageSyncing, ManyDirtyChunksArePushedSideBySideOnceEach) {
    create(4 << 20);
    s._freeRegion = 4 << 20;  // 32 chunks
    auto *memory = static_cast<uint8_t *>(s._window1.memory);
    // Gives marking_msync the number it looks up in each chunk.
    for (uint32_t c = 0; c < 32; ++c) std::memcpy(memory + c * kChunk, &c, sizeof c);
    std::multiset<uint32_t> dirty;
    for (uint32_t c = 1; c < 32; c += 2) {
        // 64 bytes into the chunk keeps clear of the number in the first word and far from the
        // next chunk, so exactly the odd chunks become dirty.
        const offset_t o = c * kChunk + 64;
        dirtyStorageOffsets(&s, &o, 1);
        dirty.insert(c);
    }
    storage_set_msync_function(marking_msync);
    struct Case {
        std::set<uint32_t> failing;
        int error;
    };
    // With 7 and 9 failing, the answer is 7's EIO; with 9 and 31 it is 9's ENOSPC, whichever
    // thread finishes first. The four cases share one dirty vector, so they also rely on a sync
    // leaving the bits set; clearing them is up to the caller.
    const Case cases[] = {{{}, 0}, {{7, 9}, EIO}, {{9, 31}, ENOSPC}, {{1}, EIO}};
    for (const Case &c : cases) {
        gPushed.clear();
        gFailing = c.failing;
        EXPECT_EQ(storageSyncPages(&s, &s.dirtyChunks, kChunk), c.error);
        if (c.failing.empty()) {
            EXPECT_EQ(gPushed, dirty);
        }
        for (uint32_t chunk : gPushed) EXPECT_EQ(chunk % 2, 1u) << chunk;
        for (uint32_t chunk : dirty) {
            // Chunks up to the first failing one must have been pushed exactly once. Later ones
            // depend on timing: they may have been under way already or never started, so nothing
            // is asked of them.
            if (!c.failing.empty() && chunk <= *c.failing.begin()) {
                EXPECT_EQ(gPushed.count(chunk), 1u) << chunk;
            }
        }
    }
    gFailing.clear();
}

TEST(BitVector, GrowsByDoublingFromThirtyTwo) {
    bit_vector v{};
    EXPECT_FALSE(bit_vector_get(&v, 0));
    bit_vector_set(&v, 5);
    EXPECT_EQ(v.capacity, 32);
    EXPECT_EQ(v.count, 6);
    // Bit 100 needs two doublings, 32 to 64 to 128. The count becomes 101, and setting the lower
    // bit 40 afterwards leaves it there.
    bit_vector_set(&v, 100);
    EXPECT_EQ(v.capacity, 128);
    EXPECT_EQ(v.count, 101);
    bit_vector_set(&v, 40);
    EXPECT_EQ(v.count, 101);
    EXPECT_EQ(set_bits(v), (std::set<int64_t>{5, 40, 100}));
    // Reading outside the range on either side gives false, while writing a negative index
    // asserts.
    EXPECT_FALSE(bit_vector_get(&v, 101));
    EXPECT_FALSE(bit_vector_get(&v, -1));
    EXPECT_EQ(catching_asserts([&] {
                  bit_vector_set(&v, -1);
                  return 0;
              }),
              kAsserted);
    // Clearing keeps the allocation for reuse; only freeing gives it up.
    bit_vector_clear(&v);
    EXPECT_EQ(v.count, 0);
    EXPECT_EQ(v.capacity, 128);
    bit_vector_free(&v);
    EXPECT_EQ(v.bits, nullptr);
}

// ---- Readers ----

bool unmapped(const void *address) {
    unsigned char vec;
    // mincore fails with ENOMEM when the range holds unmapped pages. The address must be
    // page-aligned, which the start of a mapping is.
    return mincore(const_cast<void *>(address), 4096, &vec) == -1 && errno == ENOMEM;
}

TEST_F(StorageSyncing, ReadersKeepTheirWindowWhileTheWriterGrows) {
    create(65536);
    const offset_t marked = alloc(8);
    std::memcpy(storageResolvePtr(&s, marked, 8), "marked!", 8);

    storage_reader_t first, second;
    storage_reader_init(&s, &first);
    storage_reader_init(&s, &second);
    ASSERT_TRUE(first.valid);
    ASSERT_EQ(first.mode, 0);
    ASSERT_EQ(first.window, second.window);
    storage_reader_window_t *old = first.window;
    void *oldMemory = old->memory;
    EXPECT_EQ(old->mappedEnd, 65536u);
    EXPECT_EQ(old->refCount.load(), 3);  // the storage's and two readers'

    // The writer grows the file twice.
    while (s._size < 262144) ASSERT_NE(alloc(30000), 0u);
    EXPECT_EQ(first.window, old);
    EXPECT_EQ(old->mappedEnd, 65536u);
    // On growth the storage gave up its own reference to the old window, so just the two readers
    // keep it mapped.
    EXPECT_EQ(old->refCount.load(), 2);
    EXPECT_STREQ(static_cast<char *>(storage_reader_ptr(&first, marked, 8)), "marked!");
    // 65532 + 8 = 65540 passes the 65536 bytes of this reader's window, although the file itself
    // is longer by now.
    EXPECT_EQ(storage_reader_ptr(&first, 65536 - 4, 8), nullptr);  // past the old window

    storage_reader_t later;
    storage_reader_init(&s, &later);
    ASSERT_NE(later.window, old);
    EXPECT_EQ(later.window->mappedEnd, s._size);
    EXPECT_STREQ(static_cast<char *>(storage_reader_ptr(&later, marked, 8)), "marked!");

    storage_reader_destroy(&first);
    // The second reader still holds the old window; the unmapping comes with the last reference.
    EXPECT_FALSE(unmapped(oldMemory));
    storage_reader_destroy(&second);
    EXPECT_TRUE(unmapped(oldMemory));
    storage_reader_destroy(&later);
}

TEST_F(StorageSyncing, ConcurrentReaderNeverFaultsWhileTheFileGrows) {
    create(65536);
    const offset_t marked = alloc(8);
    std::memcpy(storageResolvePtr(&s, marked, 8), "steady!", 8);
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0}, wrong{0};
    std::thread reader([&] {
        auto *r = static_cast<storage_reader_t *>(calloc(1, sizeof(storage_reader_t)));
        while (!done.load()) {
            storage_reader_init(&s, r);
            // A missing pointer or wrong bytes give 1 and a fault gives kFaulted, so a nonzero
            // result covers both kinds of failure.
            const int rc = ci_guarded_call(sStorageReaderExceptionCallbacks, r, kFaulted, [&] {
                const char *p = static_cast<const char *>(storage_reader_ptr(r, marked, 8));
                return p && std::memcmp(p, "steady!", 8) == 0 ? 0 : 1;
            });
            if (rc != 0) wrong.fetch_add(1);
            storage_reader_destroy(r);
            rounds.fetch_add(1);
        }
        storage_reader_free(r);
    });
    // Each growth waits for the reader to map and read again in between.
    while (s._size < (8u << 20)) {
        // Two rounds are needed because one may be in progress when the counter is read. With seen
        // at 5, round 6 may have begun before the last growth, but round 7 surely began after it.
        const int seen = rounds.load();
        while (rounds.load() < seen + 2) std::this_thread::yield();
        // Leaves the loop rather than the test, so the reader is still stopped and joined;
        // destroying a joinable std::thread would end the process. The size check below then
        // reports the failed allocation.
        if (alloc(200000) == 0) break;
    }
    done.store(true);
    reader.join();
    EXPECT_GE(s._size, 8u << 20);
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(StorageSyncing, ReaderOfATruncatedFileGetsAnErrorAndDropsItsWindow) {
    create(65536, "cut");
    const offset_t far = alloc(40000);
    storage_reader_t reader;
    storage_reader_init(&s, &reader);
    ASSERT_TRUE(reader.valid);
    // Kept aside because the clean-up after the fault sets reader.window to null, and the
    // reference count is checked afterwards.
    storage_reader_window_t *window = reader.window;
    ASSERT_TRUE(dir.truncate("cut", 0));
    EXPECT_EQ(ci_guarded_call(sStorageReaderExceptionCallbacks, &reader, kFaulted,
                              [&] {
                                  auto *p = static_cast<volatile uint8_t *>(
                                      storage_reader_ptr(&reader, far, 40000));
                                  // Touching a mapped page that lies wholly past the end of the
                                  // file raises SIGBUS. The volatile read makes sure the access
                                  // really happens.
                                  return static_cast<int>(p[20000]);
                              }),
              kFaulted);
    EXPECT_EQ(reader.window, nullptr);
    EXPECT_EQ(window->refCount.load(), 1);  // only the storage's reference is left
    // A reader's fault costs that reader its window but leaves the storage open for others.
    EXPECT_FALSE(s.closed);
}

TEST_F(StorageSyncing, ReadersOfAReadOnlyStorageUseItsOwnWindow) {
    {
        create(65536, "ro");
        std::memcpy(storageResolvePtr(&s, alloc(8), 8), "sealed", 7);
        // Syncs the file before it is closed and opened again read-only.
        ASSERT_EQ(storageSync(&s, true, true), 0);
        storageClose(&s);
    }
    _storageInit(&s, true);
    storageReadInit(&s, file_in(dir, "ro", O_RDONLY), 65536, 0);
    storageMapInit(&s);
    storage_reader_t reader;
    storage_reader_init(&s, &reader);
    EXPECT_EQ(reader.mode, 1);
    // Mode 1 reads through the storage's own mapping and holds no counted window, so the storage
    // has to stay open as long as the reader is used.
    EXPECT_EQ(reader.window, nullptr);
    EXPECT_STREQ(static_cast<char *>(storage_reader_ptr(&reader, 64, 7)), "sealed");
    EXPECT_EQ(storageSyncPages(&s, &s.dirtyChunks, kChunk), 0);
    EXPECT_NE(storageTruncate(&s), 0);  // never truncated
    EXPECT_EQ(_storageExpand(&s, 8), false);
    storage_reader_destroy(&reader);
}

// ---- uint32_map_t ----

TEST(Uint32Map, SizesTheFileToTheArrayAndKeepsItsValues) {
    ScratchDir dir;
    uint32_map_t map;
    ASSERT_TRUE(uint32_map_init(&map, file_in(dir, "ids"), 1000, 1 << 20));
    // 1000 values of 4 bytes, with no rounding up to a page.
    EXPECT_EQ(dir.size_of("ids"), 4000);
    auto *values = static_cast<uint32_t *>(storageResolvePtr(&map.storage, 0, 4000));
    for (uint32_t i = 0; i < 1000; ++i) values[i] = i * 7919;
    // Dropping the pages from memory loses nothing: they come back from the file.
    ASSERT_EQ(storageDeactivateAll(&map.storage, false), 0);
    // Read through the same pointer as before: the mapping stays in place and the page is loaded
    // again on access.
    EXPECT_EQ(values[999], 999u * 7919);
    ASSERT_EQ(storageSync(&map.storage, true, false), 0);
    uint32_map_destroy(&map);

    ASSERT_TRUE(uint32_map_init(&map, file_in(dir, "ids"), 2000, 1 << 20));  // grown, kept
    EXPECT_EQ(dir.size_of("ids"), 8000);
    // Resolved anew, because the earlier pointer belonged to the map destroyed above.
    values = static_cast<uint32_t *>(storageResolvePtr(&map.storage, 0, 8000));
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(values[i], i * 7919);
    // The bytes added by growing the file read as zero, so new entries start at 0.
    EXPECT_EQ(values[1999], 0u);
    uint32_map_destroy(&map);
}

}  // namespace
