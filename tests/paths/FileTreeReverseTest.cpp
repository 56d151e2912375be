// Reverse directory store: paths and parents, EnsurePath's chains and loops, state words through
// sync, shadow and open, the state requests, "reverseStore.updates", damaged and full files, a
// writer killed around its commits, and a model of 10^5 items moved and deleted at random.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "CrashHarness.h"
#include "FileSizeLimit.h"
#include "DirectoryStoreTestUtil.h"
#include "TestLog.h"

namespace {

using namespace paths_test;
using kitest::Bytes;

// The names are spelled out here as literals, so a changed file name fails these tests instead of
// being followed by them.
constexpr const char *kStore = "reverseDirectoryStore";
constexpr const char *kShadow = "reverseDirectoryStore.shadow";
constexpr const char *kUpdates = "reverseStore.updates";

// A missing or short file gives 0, the same word a dirty store carries. A check for the dirty word
// alone therefore cannot tell a dirty store from a file that is not there.
uint32_t file_word(const ScratchDir &dir, const char *name = kStore) {
    const Bytes b = dir.read(name, kDirectoryStateWordOffset, 4);
    uint32_t w = 0;
    if (b.size() == 4) std::memcpy(&w, b.data(), 4);
    return w;
}

// The shadow holds the store's first `used` bytes, but for the state word, which the store's
// commit of the shadow changes afterwards.
bool shadow_matches(const ScratchDir &dir, uint64_t used) {
    // The size check comes first because the two fills write into both buffers: `used` has to
    // reach past the state word. A shadow shorter than the store counts as a mismatch, not as a
    // match of the part they share.
    Bytes store = dir.read(kStore, 0, used), shadow = dir.read(kShadow, 0, used);
    if (store.size() != used || shadow.size() != used) return false;
    std::fill_n(store.begin() + kDirectoryStateWordOffset, 4, 0);
    std::fill_n(shadow.begin() + kDirectoryStateWordOffset, 4, 0);
    return store == shadow;
}

// The buffer has the full kReverseStoreMaxPath ids, since the callee gets no length, and is then
// cut to the returned count. The root and an unknown id both give an empty path, so a test that
// must tell them apart needs directoryStoreGetParent as well. A negative count would turn into a
// huge size here and throw.
std::vector<uint64_t> path_of(ReverseDirStoreRef rs, uint64_t id) {
    std::vector<uint64_t> out(kReverseStoreMaxPath);
    out.resize(static_cast<size_t>(directoryStoreGetPath(rs, id, out.data())));
    return out;
}

// A store in its own directory, made new or opened again.
struct Reverse {
    ScratchDir dir{"ki-reverse"};
    ReverseDirStoreRef rs = nullptr;

    Reverse() { rs = createReverseStore(dir.fd()); }
    // The destructor body runs before the members are destroyed, so the store is closed while its
    // directory still exists. Tests that close the store themselves set `rs` to null, which keeps
    // it from being freed twice.
    ~Reverse() { freeReverseDirStore(rs); }
    Reverse(const Reverse &) = delete;
    Reverse &operator=(const Reverse &) = delete;

    // The old store is closed before the open, so two handles never write the same files. When the
    // open is refused, `rs` is null and the destructor has nothing left to close. With `bits` the
    // opened store takes over the bitmap, and the caller's copy is emptied.
    bool reopen(bool recover = false, bool readOnly = false, bit_vector *bits = nullptr) {
        freeReverseDirStore(rs);
        rs = openReverseStore(dir.fd(), recover, readOnly, nullptr, bits);
        return rs != nullptr;
    }
    // A failed ASSERT in a void helper only returns from the helper. The test is marked as failed
    // but goes on with its next line.
    void set(uint64_t item, uint64_t parent) {
        ASSERT_EQ(directoryStoreSetParent(rs, item, parent), 0) << item << " -> " << parent;
    }
    // The sync the index core makes: flush, commit, shadow, commit the shadow.
    void sync(bool fast = false) {
        lockReverseStore(rs);
        downgradeReverseStore(rs);
        EXPECT_EQ(flushReverseStore(rs), 0);
        // The fast form leaves the shadow behind the store, so the list of chunks the shadow still
        // lacks goes to "reverseStore.updates". It is written before the commit, so the fast-flush
        // word reaches the store only after its list has been stored.
        if (fast) {
            EXPECT_EQ(reverseStoreStoreDirtyBitmap(rs), 0);
        }
        EXPECT_EQ(commitSyncReverseStore(rs, fast), 0);
        // The order is fixed: the shadow call is refused until the sync commit has been made, and
        // the second commit may call the store shadowed only once the copy is complete.
        if (!fast) {
            EXPECT_EQ(shadowReverseStore(rs, false, nullptr), 0);
            EXPECT_EQ(commitShadowReverseStore(rs), 0);
        }
        unlockReverseStore(rs);
    }
};

TEST(ReverseStore, NewStoreLayout) {
    Reverse r;
    ASSERT_NE(r.rs, nullptr);
    EXPECT_EQ(reverseStoreGetState(r.rs), 1);
    EXPECT_EQ(reverseStoreGetState(nullptr), 0);
    // The first 64 bytes stay zero, the header page takes 1024 and the root tree page 2048, so the
    // first free byte is 64 + 1024 + 2048 = 3136.
    EXPECT_EQ(r.rs->store._freeRegion, 1088u + 2048u);
    r.sync();
    const Bytes head = r.dir.read(kStore, 0, 1088 + 8);
    EXPECT_TRUE(std::all_of(head.begin(), head.begin() + 64, [](uint8_t b) { return b == 0; }));
    // Byte 2 of a page is its size class, and a page has 64 << class bytes: class 4 is 1024 for
    // the header, class 5 is 2048 for the root, and class 1 is the 128-byte leaf of
    // StoredBytesOfASmallStore.
    EXPECT_EQ(head[64 + 2], 4);  // header page: 1024 bytes
    EXPECT_EQ(file_word(r.dir), kIndexShutDownStateShadowed);
    // The read ends exactly at the end of the root's 8-byte page header. A longer header struct
    // would need a longer read here.
    const StorePageHeader root = *reinterpret_cast<const StorePageHeader *>(&head[1088]);
    EXPECT_EQ(root.sizeClass, 5);
    EXPECT_EQ(root.originTag, kOriginReverseRoot);
    EXPECT_EQ(root.depth, 0);
}

TEST(ReverseStore, StoredBytesOfASmallStore) {
    // 100 below the root, 101 below 100, flushed and committed: the example of the format page.
    Reverse r;
    // The format is pinned byte for byte, so a change that still round-trips but writes other
    // bytes fails here. No shadow is made: its commit would replace the state word that is
    // compared below.
    r.set(100, 2);
    r.set(101, 100);
    ASSERT_EQ(flushReverseStore(r.rs), 0);
    ASSERT_EQ(commitSyncReverseStore(r.rs, false), 0);
    // One 128-byte leaf was added behind the 3136 bytes of a new store: 3136 + 128 = 3264 = 0xcc0.
    EXPECT_EQ(r.rs->store._freeRegion, 0xcc0u);
    // The three numbers after the state word are stored 7 bits to a byte, low bits first, with the
    // top bit meaning that more follows. c0 19 is 0x40 + (0x19 << 7) = 64 + 3200 = 3264, the free
    // region; 80 80 14 is 0x14 << 14 = 327680, the size.
    Bytes header = {0x00, 0x00, 0x04, 0x00, 0xd0, 0x0d, 0x0d, 0xd0,  // state word 0xD00D0DD0
                    0x00, 0xc0, 0x19, 0x80, 0x80, 0x14};             // base, free region, size
    header.resize(32, 0x00);
    EXPECT_EQ(r.dir.read(kStore, 64, 32), header);
    // The root tree page: both ids' first hash byte is 0x0c, so slot 11 holds their leaf.
    EXPECT_EQ(r.dir.read(kStore, 1088, 8), (Bytes{0x00, 0x00, 0x05, 0x00, 0xc1, 0x0c, 0x00, 0x00}));
    // Root slots are 8 bytes wide and start behind the page header, so slot 11 is at 1088 + 8 +
    // 88. The word read there is 0x4000000000000c40: the leaf's offset 0xc40 with a flag bit far
    // above it, which is why other tests mask with kPageOffsetMask before they use an offset.
    EXPECT_EQ(r.dir.read(kStore, 1088 + 8 + 11 * 8, 8),
              (Bytes{0x40, 0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40}));
    // The leaf at 0xc40: 128 bytes at depth 1, {100, 2} in slot 2 and {101, 100} in slot 3.
    Bytes leaf(128, 0x00);
    // The first two bytes hold the bytes of entries in use, 0x20 = 2 entries of 16. Bytes 2 and 6
    // are the size class 1 and the depth 1.
    const Bytes head = {0x20, 0x00, 0x01, 0x00, 0x3c, 0x02, 0x01, 0x00};
    const Bytes items = {0x64, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0,
                         0x65, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0, 0, 0, 0, 0, 0};
    // Everything outside the header and slots 2 and 3 has to be zero, so stray bytes in unused
    // slots fail the comparison too.
    std::copy(head.begin(), head.end(), leaf.begin());
    std::copy(items.begin(), items.end(), leaf.begin() + 8 + 2 * 16);
    EXPECT_EQ(r.dir.read(kStore, 0xc40, 128), leaf);
}

TEST(ReverseStore, PathsAndParents) {
    Reverse r;
    // 10 is put below 5 before 5 itself has a parent: single entries may arrive in any order, and
    // a path is put together only when it is asked for.
    r.set(10, 5);
    r.set(5, 2);
    r.set(7, 10);
    EXPECT_EQ(path_of(r.rs, 2), std::vector<uint64_t>{});
    // A path leaves out the item itself and ends with the root's id 2.
    EXPECT_EQ(path_of(r.rs, 7), (std::vector<uint64_t>{10, 5, 2}));
    EXPECT_EQ(path_of(r.rs, 99), std::vector<uint64_t>{});
    EXPECT_EQ(directoryStoreGetParent(r.rs, 7), 10u);
    EXPECT_EQ(directoryStoreGetParent(r.rs, 99), 0u);
    uint64_t out[kReverseStoreMaxPath];
    // The writer's own lookups have to agree with the ones that go through a reader.
    EXPECT_EQ(directoryStoreWriterGetPath(r.rs, 7, out), 3);
    EXPECT_EQ(directoryStoreWriterGetParent(r.rs, 10), 5u);
    // Recording the same parent again is no change; another parent is refused, not fatal.
    EXPECT_EQ(directoryStoreSetParent(r.rs, 7, 10), 0);
    {
        kitest::QuietLog quiet;
        // 7 already has parent 10, so a plain set to 5 is refused and only the move call may
        // replace it. An item as its own parent is refused by both calls, and so is id 1 as an
        // item. These are wrong arguments, not damage, so the store must stay valid afterwards.
        EXPECT_EQ(directoryStoreSetParent(r.rs, 7, 5), ki::kErrExists);
        EXPECT_EQ(directoryStoreSetParent(r.rs, 7, 7), ki::kErrInvalid);
        EXPECT_EQ(directoryStoreSetParentForMove(r.rs, 7, 7), ki::kErrInvalid);
        EXPECT_EQ(directoryStoreSetParent(r.rs, 1, 5), ki::kErrInvalid);
    }
    EXPECT_EQ(directoryStoreSetParentForMove(r.rs, 7, 5), 0);
    EXPECT_EQ(path_of(r.rs, 7), (std::vector<uint64_t>{5, 2}));
    EXPECT_EQ(directoryStoreSetParentForMove(r.rs, 8, 5), 0);  // absent: recorded
    EXPECT_EQ(directoryStoreGetParent(r.rs, 8), 5u);
    EXPECT_FALSE(r.rs->invalid.load());
}

TEST(ReverseStore, EnsurePathExamples) {
    struct Case {
        const char *what;
        std::vector<std::pair<uint64_t, uint64_t>> stored;
        // `chain` is what the caller believes about the item's ancestors, nearest first. It goes
        // in through the same array that `after` is read from.
        uint64_t item;
        std::vector<uint64_t> chain;
        int result;
        bool looped;
        uint64_t hit;                                         // 0: not set
        std::vector<uint64_t> after;                          // parents[0..result-1] afterwards
        std::vector<std::pair<uint64_t, uint64_t>> recorded;  // entries that must exist
        std::vector<uint64_t> absent;                         // ids that must have no entry
    };
    // In the second case 7 and 10 are unknown and get recorded as 7 -> 10 and 10 -> 5. 5 is known,
    // so the walk reports it as the hit, drops the caller's 77 and goes on with the stored parent
    // 2, which gives {10, 5, 2}. In the third case 7 itself is known, so the caller's chain is not
    // used at all and 10 gets no entry. Both -1 cases must leave no entry for the item, but only
    // the real loop sets `looped`.
    const Case kCases[] = {
        {"all new: hit at the root",
         {},
         7,
         {10, 5, 2},
         3,
         false,
         2,
         {10, 5, 2},
         {{7, 10}, {10, 5}, {5, 2}},
         {}},
        {"5 known: hit at 5, the rest from the store",
         {{5, 2}},
         7,
         {10, 5, 77},
         3,
         false,
         5,
         {10, 5, 2},
         {{7, 10}, {10, 5}},
         {77}},
        {"known item: the store's chain wins",
         {{7, 4}, {4, 2}},
         7,
         {10, 5, 2},
         2,
         false,
         0,
         {4, 2},
         {{7, 4}},
         {10}},
        {"the chain comes back to the item", {{10, 5}}, 5, {10, 2}, -1, true, 0, {}, {}, {5}},
        {"item 0: nothing to do", {}, 0, {}, 0, false, 0, {}, {}, {}},
        {"a caller chain that never reaches the root", {}, 7, {10}, -1, false, 0, {}, {}, {7, 10}},
    };
    kitest::QuietLog quiet;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        Reverse r;
        for (auto [item, parent] : c.stored) r.set(item, parent);
        // The array must have room for a full path, not just for the caller's ids: the walk may
        // continue from the store and write more ids than it was given.
        std::vector<uint64_t> parents(kReverseStoreMaxPath);
        std::copy(c.chain.begin(), c.chain.end(), parents.begin());
        // Both outputs start at their "not set" values, so a case that expects false or 0 also
        // passes when the call leaves them alone.
        bool looped = false;
        uint64_t hit = 0;
        EXPECT_EQ(directoryStoreEnsurePath(r.rs, c.item, parents.data(), int(c.chain.size()),
                                           &looped, &hit),
                  c.result);
        EXPECT_EQ(looped, c.looped);
        EXPECT_EQ(hit, c.hit);
        if (c.result > 0) {
            EXPECT_EQ(std::vector<uint64_t>(parents.begin(), parents.begin() + c.result), c.after);
        }
        for (auto [item, parent] : c.recorded)
            EXPECT_EQ(directoryStoreGetParent(r.rs, item), parent);
        for (uint64_t id : c.absent) EXPECT_EQ(directoryStoreGetParent(r.rs, id), 0u) << id;
        // Neither a loop nor a chain that misses the root counts as damage, so the store stays
        // usable after every case.
        EXPECT_FALSE(r.rs->invalid.load());
    }
}

TEST(ReverseStore, EnsurePathOnASelfParentedEntryLoops) {
    Reverse r;
    // Only a move can record such an entry; a store written by another writer may hold one.
    ASSERT_EQ(r.rs->store.readOnly, 0);
    // The setters refuse an item as its own parent, so the entry 9 -> 9 is written straight into
    // its leaf. The search is told to make the leaf if there is none and gives back its offset and
    // the slot for the id.
    ASSERT_EQ(guarded(&r.rs->store,
                      [&] {
                          refPage trail{};
                          uint32_t slot = 0;
                          int error = 0;
                          (void)directoryStoreTreeFindItemOffset(&r.rs->store,
                                                                 kReverseRootPageOffset, 9, &trail,
                                                                 &slot, 0, true, &error);
                          auto *leaf = static_cast<uint8_t *>(storageResolvePtr(
                              &r.rs->store, trail.leafPageOffset & kPageOffsetMask, 8));
                          // The slot has to be freed before the entry is stored, or an entry
                          // already there would be overwritten.
                          shiftEntries(leaf, slot, directoryStorePageGetSize(leaf));
                          reinterpret_cast<CIDirectory_t *>(leaf + 8)[slot] = {9, 9};
                          // `end` counts the bytes of entries in the page, 16 for each, and has to
                          // grow with the new one to keep the page header consistent.
                          reinterpret_cast<StorePageHeader *>(leaf)->end += 16;
                          return error;
                      }),
              0);
    r.set(12, 9);
    kitest::LogCapture log;
    std::vector<uint64_t> parents(kReverseStoreMaxPath);
    bool looped = false;
    uint64_t hit = 0;
    // The chain length is 0 because 12 is known and the whole walk comes from the store: 12 -> 9,
    // and then 9 leads to itself.
    EXPECT_EQ(directoryStoreEnsurePath(r.rs, 12, parents.data(), 0, &looped, &hit), -1);
    EXPECT_TRUE(looped);
    EXPECT_TRUE(log.contains("Move would loop in reverse directory store, skipping 9 to 9"))
        << log.text();
}

TEST(ReverseStore, ChainsOf512IdsAreAcceptedAndOf513Refused) {
    for (const int length : {512, 513}) {
        SCOPED_TRACE(length);
        Reverse r;
        // item 1000 -> 1001 -> ... : `length` ids up to and including the root.
        uint64_t id = 1000;
        // With length 512 this records 1000 -> 1001 up to 1510 -> 1511 and the next line adds 1511
        // -> 2. The path of 1000 is then 1001..1511, 511 ids, and the root as the 512th, in
        // parents[511]. With 513 there is one id more than the array can hold.
        for (int i = 1; i < length; ++i, ++id) r.set(id, id + 1);
        r.set(id, 2);
        std::vector<uint64_t> parents(kReverseStoreMaxPath);
        bool looped = false;
        uint64_t hit = 0;
        kitest::LogCapture log;
        const int got = directoryStoreEnsurePath(r.rs, 1000, parents.data(), 0, &looped, &hit);
        // A chain that is too long is refused like a loop, with -1, but `looped` stays false, so a
        // caller can tell the two apart.
        EXPECT_FALSE(looped);
        if (length == 512) {
            EXPECT_EQ(got, 512);
            EXPECT_EQ(parents[511], 2u);
            EXPECT_EQ(path_of(r.rs, 1000).size(), 512u);
        } else {
            EXPECT_EQ(got, -1);
            EXPECT_TRUE(log.contains("depth<512")) << log.text();
        }
        EXPECT_FALSE(r.rs->invalid.load());
    }
}

TEST(ReverseStore, ReaderWalksStopAt512IdsOnALoop) {
    Reverse r;
    r.set(20, 21);
    // The move call does not look at ancestors: 21 is absent, so 21 -> 20 is recorded and closes
    // the ring with 20 -> 21. Avoiding loops is left to the caller, as the model test does before
    // each move.
    ASSERT_EQ(directoryStoreSetParentForMove(r.rs, 21, 20), 0);  // a loop the caller let in
    kitest::LogCapture log;
    // The 8 extra words behind the bound are zeroed so that a write past it shows up. The walk
    // would go 21, 20, 21, ... without end, and only the limit of 512 ids stops it.
    uint64_t out[kReverseStoreMaxPath + 8];
    std::fill(std::begin(out), std::end(out), 0);
    EXPECT_EQ(directoryStoreGetPath(r.rs, 20, out), kReverseStoreMaxPath);
    EXPECT_EQ(out[kReverseStoreMaxPath], 0u);  // nothing written past the bound
    EXPECT_EQ(directoryStoreWriterGetPath(r.rs, 20, out), kReverseStoreMaxPath);
    EXPECT_TRUE(log.contains("runs past 512 ids")) << log.text();
    std::vector<uint64_t> parents(kReverseStoreMaxPath);
    bool looped = false;
    uint64_t hit = 0;
    // EnsurePath on the same ring names it as a loop, where the plain path calls only stop at the
    // bound and return a full array.
    EXPECT_EQ(directoryStoreEnsurePath(r.rs, 20, parents.data(), 0, &looped, &hit), -1);
    EXPECT_TRUE(looped);
}

TEST(ReverseStore, StateWordsThroughSyncAndShadow) {
    Reverse r;
    int calls = 0;
    // The callback tells the owner that a committed store is about to differ from its files. It is
    // due once for each change from clean to dirty, not for each entry.
    reverseDirStoreSetDirtyCallback(
        r.rs, [](ReverseDirStoreRef, void *c) { ++*static_cast<int *>(c); }, &calls);
    r.set(30, 2);
    EXPECT_EQ(calls, 0);  // a new store is dirty already
    // A store with changes that were not committed cannot be shadowed: the call gives 104 and no
    // copy is made.
    EXPECT_EQ(shadowReverseStore(r.rs, false, nullptr), 104);
    ASSERT_EQ(flushReverseStore(r.rs), 0);
    ASSERT_EQ(commitSyncReverseStore(r.rs, false), 0);
    EXPECT_EQ(reverseStoreGetState(r.rs), 3);
    EXPECT_EQ(file_word(r.dir), kIndexShutDownStateSynced);
    EXPECT_EQ(reverseStoreNeedsRecover(r.dir.fd()), kIndexShutDownStateSynced);
    ASSERT_EQ(shadowReverseStore(r.rs, false, nullptr), 0);
    ASSERT_EQ(commitShadowReverseStore(r.rs), 0);
    EXPECT_EQ(reverseStoreGetState(r.rs), 4);
    EXPECT_EQ(file_word(r.dir), kIndexShutDownStateShadowed);
    // Committing again must not take the state back from shadowed (4) to synced (3), or the next
    // open would make the shadow once more for nothing.
    EXPECT_EQ(commitSyncReverseStore(r.rs, false), 0);  // nothing to commit
    EXPECT_EQ(reverseStoreGetState(r.rs), 4);
    EXPECT_EQ(shadowReverseStore(r.rs, true, nullptr), 0);

    // The first change after the commit: the callback, then 0 on the disk.
    r.set(31, 30);
    EXPECT_EQ(calls, 1);
    // The word on the disk is already dirty although nothing was flushed yet. A process that ends
    // from here on leaves a store that is known to need its shadow.
    EXPECT_EQ(file_word(r.dir), kIndexShutDownStateDirty);
    EXPECT_EQ(reverseStoreGetState(r.rs), 1);
    r.set(32, 30);
    EXPECT_EQ(calls, 1);
    r.sync(true);
    EXPECT_EQ(reverseStoreGetState(r.rs), 2);
    EXPECT_EQ(file_word(r.dir), kIndexShutDownStateFastFlush);
    EXPECT_EQ(flushReverseStore(r.rs), 0);  // nothing to write
    kitest::QuietLog quiet;
    // A fast sync commits the store but not in the state a shadow starts from, so this is refused
    // with another code than the 104 of a dirty store. A full sync has to come after the next
    // change.
    EXPECT_EQ(shadowReverseStore(r.rs, false, nullptr), ki::kErrInvalid);
}

TEST(ReverseStore, OpenInSyncedStateFinishesTheShadow) {
    for (const bool readOnly : {true, false}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        Reverse r;
        // Ids 100 to 999 go below the root and 1000 to 2999 below a tenth of their value, so 2999
        // -> 299 -> 2. That gives the shadow many pages to copy.
        for (uint64_t id = 100; id < 3000; ++id) r.set(id, id / 10 < 100 ? 2 : id / 10);
        // Stopping after the sync commit leaves the files as an interruption between the two
        // commits would: the store is complete and its shadow is missing.
        ASSERT_EQ(flushReverseStore(r.rs), 0);
        ASSERT_EQ(commitSyncReverseStore(r.rs, false), 0);
        freeReverseDirStore(r.rs);
        r.rs = nullptr;
        EXPECT_EQ(file_word(r.dir), kIndexShutDownStateSynced);
        ASSERT_TRUE(r.reopen(false, readOnly));
        if (readOnly) {
            // A read-only open may use the synced store as it is but may not write, so it creates
            // no shadow and changes no state word. Finishing the copy is left to the next writable
            // open.
            EXPECT_EQ(file_word(r.dir), kIndexShutDownStateSynced);
            EXPECT_EQ(reverseStoreGetState(r.rs), 3);
            EXPECT_FALSE(r.dir.exists(kShadow));
            kitest::QuietLog quiet;
            EXPECT_EQ(directoryStoreSetParent(r.rs, 5000, 2), ki::kErrInvalid);
        } else {
            EXPECT_EQ(file_word(r.dir), kIndexShutDownStateShadowed);
            EXPECT_EQ(reverseStoreGetState(r.rs), 4);
            const uint64_t used = r.rs->store._freeRegion;
            EXPECT_TRUE(shadow_matches(r.dir, used));
        }
        EXPECT_EQ(path_of(r.rs, 2999), (std::vector<uint64_t>{299, 2}));
    }
}

TEST(ReverseStore, StateRequests) {
    Reverse r;
    r.set(40, 2);
    r.sync();
    r.set(41, 40);  // dirty again: the store now differs from its shadow
    ASSERT_EQ(flushReverseStore(r.rs), 0);
    // The state requests work on the files through the directory, so the store is closed before
    // them and opened again to look at the entries.
    freeReverseDirStore(r.rs);
    r.rs = nullptr;
    const Bytes store = r.dir.read(kStore), shadow = r.dir.read(kShadow);
    int code = -1;
    // An unknown request is accepted, reports code 0 and touches neither file.
    EXPECT_EQ(reverseStoreUpdateState(r.dir.fd(), 5, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(r.dir.read(kStore), store);
    EXPECT_EQ(r.dir.read(kShadow), shadow);

    EXPECT_EQ(reverseStoreUpdateState(r.dir.fd(), 2, &code), 0);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(file_word(r.dir), kIndexShutDownStateFastFlush);
    // After this the word says shadowed although the shadow still lacks 41. The next request
    // depends on that difference.
    EXPECT_EQ(reverseStoreUpdateState(r.dir.fd(), 4, &code), 0);
    EXPECT_EQ(code, 4);
    EXPECT_EQ(file_word(r.dir), kIndexShutDownStateShadowed);

    // 1: the store rebuilt from the shadow: 41 is gone.
    EXPECT_EQ(reverseStoreUpdateState(r.dir.fd(), 1, &code), 0);
    // The code is the state reached, not the number asked for: requests 1 and 3 both end with
    // equal files and report 4.
    EXPECT_EQ(code, 4);
    EXPECT_EQ(file_word(r.dir), kIndexShutDownStateShadowed);
    ASSERT_TRUE(r.reopen());
    EXPECT_EQ(directoryStoreGetParent(r.rs, 40), 2u);
    EXPECT_EQ(directoryStoreGetParent(r.rs, 41), 0u);
    r.set(42, 40);
    ASSERT_EQ(flushReverseStore(r.rs), 0);
    freeReverseDirStore(r.rs);
    r.rs = nullptr;

    // 3: the shadow made equal to the store.
    EXPECT_EQ(reverseStoreUpdateState(r.dir.fd(), 3, &code), 0);
    EXPECT_EQ(code, 4);
    EXPECT_TRUE(shadow_matches(r.dir, r.dir.read(kStore).size()));
    EXPECT_EQ(file_word(r.dir), kIndexShutDownStateShadowed);

    // 1 without a shadow: the copy fails, and the store is not declared clean.
    ASSERT_EQ(unlinkat(r.dir.fd(), kShadow, 0), 0);
    kitest::LogCapture log;
    // The preset of -1 shows that a failed request leaves the code alone. The word went from
    // shadowed to dirty in the process, so a later start still sees a store that needs recovery.
    code = -1;
    EXPECT_NE(reverseStoreUpdateState(r.dir.fd(), 1, &code), 0);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(file_word(r.dir), kIndexShutDownStateDirty);
    EXPECT_TRUE(log.contains("update state (1) failed err:")) << log.text();
}

TEST(ReverseStore, OpenWithRecoverRebuildsFromTheShadow) {
    Reverse r;
    r.set(50, 2);
    r.sync();
    r.set(51, 50);
    ASSERT_EQ(flushReverseStore(r.rs), 0);
    freeReverseDirStore(r.rs);
    r.rs = nullptr;
    // In read-only mode recovery cannot rewrite the store, so the entries come from the shadow: 51
    // was flushed to the store file but is not seen. The writable open after it does rebuild the
    // store and leaves both files equal.
    ASSERT_TRUE(r.reopen(true, true));  // read-only: the shadow itself
    EXPECT_EQ(directoryStoreGetParent(r.rs, 51), 0u);
    ASSERT_TRUE(r.reopen(true, false));
    EXPECT_EQ(file_word(r.dir), kIndexShutDownStateShadowed);
    EXPECT_EQ(directoryStoreGetParent(r.rs, 50), 2u);
    EXPECT_EQ(directoryStoreGetParent(r.rs, 51), 0u);
    r.set(52, 50);
    EXPECT_EQ(path_of(r.rs, 52), (std::vector<uint64_t>{50, 2}));
}

TEST(ReverseStore, UpdatesFileBytesAndRoundTrip) {
    Reverse r;
    bit_vector &bits = r.rs->store.dirtyChunks;
    // The bits the store set while it was created are dropped, so the count depends on the two set
    // here. It is the highest index plus one, not the number of bits set: 10 for bit 9.
    bit_vector_free(&bits);
    bit_vector_set(&bits, 0);
    bit_vector_set(&bits, 9);
    ASSERT_EQ(bits.count, 10);
    ASSERT_EQ(reverseStoreStoreDirtyBitmap(r.rs), 0);
    // The file starts with the bit count, 10 = 0x0A, then the bits from the top of each byte down:
    // bit 0 is 0x80 in the first byte, bit 9 is 0x40 in the second.
    EXPECT_EQ(r.dir.read(kUpdates), (Bytes{0x0A, 0x80, 0x40}));
    bit_vector back{};
    ASSERT_EQ(reverseStoreRestoreDirtyBitmap(r.dir.fd(), &back), 0);
    EXPECT_EQ(back.count, 10);
    // The restored bitmap gets the capacity of a store's own one, not just room for the 10 bits
    // read, since an open may take it over for chunks added later.
    EXPECT_GE(back.capacity, kDirectoryDirtyBits);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(bit_vector_get(&back, i), i == 0 || i == 9) << i;
    bit_vector_free(&back);

    struct Damaged {
        Bytes bytes;
        int result;
    };
    // A count has at most five bytes. 100 bits need 13 bytes but only one follows, and ff ff ff ff
    // 0f asks for 512 MiB of bits with none behind it. The claimed count has to be checked against
    // what the file really holds.
    const Damaged kDamaged[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, ki::kErrInvalid},  // a fifth byte that goes on
        {{0x64, 0x80}, -1},                                       // 100 bits, 1 byte
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, -1},                     // 2^32 - 1 bits, none
    };
    for (const Damaged &d : kDamaged) {
        ASSERT_TRUE(r.dir.write(kUpdates, d.bytes));
        EXPECT_EQ(reverseStoreRestoreDirtyBitmap(r.dir.fd(), &back), d.result);
        // The bitmap is released after a refused restore as well, so the call has to leave it in a
        // state that can be freed.
        bit_vector_free(&back);
    }
    ASSERT_EQ(unlinkat(r.dir.fd(), kUpdates, 0), 0);
    EXPECT_EQ(reverseStoreRestoreDirtyBitmap(r.dir.fd(), &back), -1);
    kitest::QuietLog quiet;
    EXPECT_EQ(reverseStoreRestoreDirtyBitmap(r.dir.fd(), nullptr), ki::kErrInvalid);
}

TEST(ReverseStore, FastSyncKeepsItsDirtyChunksForTheNextShadow) {
    Reverse r;
    r.set(60, 2);
    r.sync();
    // All these ids miss the shadow of the first sync, because the fast sync that follows makes
    // none. Their chunks are known only from the updates file once the store is closed.
    for (uint64_t id = 1000; id < 40000; ++id) r.set(id, 60);  // past the first chunk
    r.sync(true);
    freeReverseDirStore(r.rs);
    r.rs = nullptr;
    bit_vector bits{};
    ASSERT_EQ(reverseStoreRestoreDirtyBitmap(r.dir.fd(), &bits), 0);
    ASSERT_GT(bits.count, 1);
    ASSERT_TRUE(r.reopen(false, false, &bits));
    EXPECT_EQ(bits.bits, nullptr);  // taken over
    // Taking over a bitmap makes the store dirty at once, although nothing was changed: its shadow
    // is out of date, and the next full sync has to run instead of finding nothing to commit.
    EXPECT_EQ(file_word(r.dir), kIndexShutDownStateDirty);
    r.sync();
    const uint64_t used = r.rs->store._freeRegion;
    // No entry was set after the reopen, so all that the shadow had to catch up on came from
    // before the close.
    EXPECT_TRUE(shadow_matches(r.dir, used));
}

TEST(ReverseStore, AReaderWindowIgnoresPagesAddedLater) {
    Reverse r;
    for (uint64_t id = 100; id < 200; ++id) r.set(id, 2);
    storage_reader_t reader;
    storage_reader_init(&r.rs->store, &reader);
    ASSERT_TRUE(reader.valid);
    // The window covers the file as it was mapped when the reader was set up. The store then grows
    // at least 64 KiB past that end, so that some leaves surely lie outside it.
    const uint64_t windowEnd = reader.window->mappedEnd;
    uint64_t id = 200;
    while (r.rs->store._freeRegion < windowEnd + 65536) r.set(id++, 2);
    const DirectoryStoreReader view{&r.rs->store, &reader};
    int beyond = 0;
    for (uint64_t k = 100; k < id; ++k) {
        uint64_t leaf = 0;
        // The writer's search finds where each entry really is. Only ids whose leaf starts at or
        // behind the window's end are of interest here.
        ASSERT_EQ(guarded(&r.rs->store,
                          [&] {
                              refPage trail{};
                              (void)directoryStoreTreeFindItemOffset(
                                  &r.rs->store, kReverseRootPageOffset, k, &trail, nullptr, 0,
                                  false, nullptr);
                              leaf = trail.leafPageOffset & kPageOffsetMask;
                              return 0;
                          }),
                  0);
        if (leaf < windowEnd) continue;
        ++beyond;
        const CIDirectory_t *e = nullptr;
        // The old reader must answer "not found" for such a leaf. Following the offset would read
        // outside its mapping, which the guard would report as kFaulted instead of 0.
        EXPECT_EQ(ci_guarded_call(sStorageReaderExceptionCallbacks, &reader, kFaulted,
                                  [&] {
                                      e = directoryStoreReaderTreeFindItemOffset(
                                          &view, kReverseRootPageOffset, k, 0);
                                      return 0;
                                  }),
                  0);
        EXPECT_EQ(e, nullptr) << k;
    }
    // Without this the test would pass with nothing checked if no leaf had landed outside the
    // window.
    EXPECT_GT(beyond, 0);
    storage_reader_destroy(&reader);
    EXPECT_EQ(directoryStoreGetParent(r.rs, id - 1), 2u);  // a new reader sees everything
}

TEST(ReverseStore, AFileThatCannotGrowGivesAnErrorAndLosesNothing) {
    Reverse r;
    uint64_t id = 100;
    for (; id < 1100; ++id) r.set(id, 2);
    int err = 0;
    {
        // The limit is the file's present size, so the inserts go on until the free space inside
        // it is used up and the first growth fails. It ends with this block, before the failed id
        // is tried again.
        kitest::FileSizeLimit limit(static_cast<rlim_t>(r.rs->store._size));
        kitest::QuietLog quiet;
        for (; id < 200000 && err == 0; ++id) err = directoryStoreSetParent(r.rs, id, 2);
    }
    EXPECT_EQ(err, ENOSPC);
    EXPECT_FALSE(r.rs->invalid.load());
    // The loop still adds one after the failing call: if 5000 fails, `id` is 5001 when the loop
    // ends.
    const uint64_t failed = id - 1;
    // The failed insert must leave no half-made change behind: every earlier id still has its
    // parent and the failed one has none.
    for (uint64_t k = 100; k < failed; ++k) ASSERT_EQ(directoryStoreGetParent(r.rs, k), 2u) << k;
    EXPECT_EQ(directoryStoreGetParent(r.rs, failed), 0u);
    EXPECT_EQ(directoryStoreSetParent(r.rs, failed, 2), 0);  // room again
    r.sync();
    ASSERT_TRUE(r.reopen());
    EXPECT_EQ(directoryStoreGetParent(r.rs, failed), 2u);
}

// Damage that the checks catch: refused at open, or the call fails and the store turns invalid;
// the process goes on either way.
TEST(DirectoryStoreDamage, ReversePagesMakeTheStoreInvalidNotTheProcessEnd) {
    ASSERT_NE(tree_byte(3, 0), tree_byte(70, 0));  // the open's probe passes by 70's leaf
    for (int damage = 0; damage < 3; ++damage) {
        SCOPED_TRACE(damage);
        Reverse r;
        r.set(70, 2);
        uint64_t leaf = 0;
        // The leaf's place is taken while the store is open. Page offsets are file offsets, so the
        // same number indexes the file's bytes further down.
        ASSERT_EQ(guarded(&r.rs->store,
                          [&] {
                              refPage trail{};
                              (void)directoryStoreTreeFindItemOffset(
                                  &r.rs->store, kReverseRootPageOffset, 70, &trail, nullptr, 0,
                                  false, nullptr);
                              leaf = trail.leafPageOffset & kPageOffsetMask;
                              return 0;
                          }),
                  0);
        // After a full sync the word says shadowed, so the open uses the damaged store as it is
        // and does not rebuild it from the shadow.
        r.sync();
        freeReverseDirStore(r.rs);
        r.rs = nullptr;
        Bytes file = r.dir.read(kStore);
        bool refusedAtOpen = true;
        if (damage == 0) file[1088 + 2] = 2;  // root page with a leaf's size class
        if (damage == 1) file[1088 + 6] = 3;  // root page at depth 3
        if (damage == 2) {
            // The leaf has 64 bytes: 8 of header and room for (64 - 8) / 16 = 3 entries. 48 bytes
            // in use would mean no free slot, which the checks treat as damage.
            file[leaf] = 48;  // 70's leaf page of 3 slots claims all three
            refusedAtOpen = false;
        }
        ASSERT_TRUE(r.dir.write(kStore, file));
        kitest::QuietLog quiet;
        r.rs = openReverseStore(r.dir.fd(), false, false, nullptr, nullptr);
        if (refusedAtOpen) {
            EXPECT_EQ(r.rs, nullptr);
            continue;
        }
        ASSERT_NE(r.rs, nullptr);
        // The open did not look at this leaf, so the first lookup meets the damage. It answers
        // like an unknown id, and only `invalid` tells the difference. From then on changes,
        // flush, commit and shadow all fail, so the damaged store is neither committed nor copied
        // over its shadow.
        EXPECT_EQ(directoryStoreGetParent(r.rs, 70), 0u);
        EXPECT_TRUE(r.rs->invalid.load());
        EXPECT_NE(directoryStoreSetParent(r.rs, 71, 2), 0);
        EXPECT_NE(flushReverseStore(r.rs), 0);
        EXPECT_NE(commitSyncReverseStore(r.rs, false), 0);
        EXPECT_NE(shadowReverseStore(r.rs, false, nullptr), 0);
    }
}

TEST(DirectoryStoreDamage, RandomlyDamagedReverseFilesNeverEndTheProcess) {
    Reverse base;
    // Halving gives deep paths, for instance 4999 -> 2499 -> 1249 -> 624 -> 312 -> 156 -> 2, so
    // one damaged page can break many walks.
    for (uint64_t id = 100; id < 5000; ++id) base.set(id, id < 200 ? 2 : id / 2);
    base.sync();
    freeReverseDirStore(base.rs);
    base.rs = nullptr;
    const Bytes good = base.dir.read(kStore);
    const uint64_t used = 1088 + 2048 + 200000;
    // The fixed seed makes each run flip the same bits, so a failing round can be repeated.
    std::mt19937_64 rng(122);
    kitest::QuietLog quiet;
    for (int round = 0; round < 60; ++round) {
        // Each round starts from the good bytes again, because the round before left its own
        // damage and its inserts in the file.
        Bytes file = good;
        for (int k = 0; k < 1 + round % 8; ++k)
            file[64 + rng() % std::min<uint64_t>(used, file.size() - 64)] ^=
                static_cast<uint8_t>(1u << (rng() % 8));
        ASSERT_TRUE(base.dir.write(kStore, file));
        ReverseDirStoreRef rs = openReverseStore(base.dir.fd(), false, false, nullptr, nullptr);
        // A refused open is a good result too. For the others no answer is compared, since a
        // flipped bit may give a wrong parent that looks valid; what counts is that each call
        // returns.
        if (!rs) continue;
        uint64_t out[kReverseStoreMaxPath];
        for (uint64_t id = 100; id < 5000; id += 37) (void)directoryStoreGetPath(rs, id, out);
        for (uint64_t id = 6000; id < 6100; ++id) (void)directoryStoreSetParent(rs, id, 100);
        bool looped;
        uint64_t hit;
        std::vector<uint64_t> parents(kReverseStoreMaxPath, 2);
        (void)directoryStoreEnsurePath(rs, 7000, parents.data(), 1, &looped, &hit);
        (void)flushReverseStore(rs);
        freeReverseDirStore(rs);
    }
}

TEST(ReverseStore, ReadersRunBesideAWriter) {
    Reverse r;
    // Ids 150 to 999 hang below 100 + id % 50, for instance 157 -> 107 -> 2, so each path the
    // readers ask for has two ids and ends at the root.
    for (uint64_t id = 100; id < 1000; ++id) r.set(id, id < 150 ? 2 : 100 + id % 50);
    std::atomic<bool> stop{false};
    std::atomic<long> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            uint64_t out[kReverseStoreMaxPath];
            while (!stop.load()) {
                for (uint64_t id = 150; id < 1000; id += 7) {
                    const int n = directoryStoreGetPath(r.rs, id, out);
                    // These entries do not change while the writer adds others, so a shorter path
                    // or another end means that a reader met a page in the middle of a change. The
                    // threads only count, and the main thread checks the sum after joining them.
                    if (n < 2 || out[n - 1] != 2) ++wrong;
                }
            }
        });
    for (uint64_t id = 1000; id < 30000; ++id) ASSERT_EQ(directoryStoreSetParent(r.rs, id, 100), 0);
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- A writer killed around its commits ----

// Store holding 100..199 under 2, synced and shadowed.
void write_base(const ScratchDir &dir) {
    ReverseDirStoreRef rs = createReverseStore(dir.fd());
    ASSERT_NE(rs, nullptr);
    for (uint64_t id = 100; id < 200; ++id) ASSERT_EQ(directoryStoreSetParent(rs, id, 2), 0);
    lockReverseStore(rs);
    ASSERT_EQ(flushReverseStore(rs), 0);
    // The base ends in the shadowed state. An interruption before the next commit then finds a
    // complete shadow with exactly these 100 entries.
    ASSERT_EQ(commitSyncReverseStore(rs, false), 0);
    ASSERT_EQ(shadowReverseStore(rs, false, nullptr), 0);
    ASSERT_EQ(commitShadowReverseStore(rs), 0);
    unlockReverseStore(rs);
    freeReverseDirStore(rs);
}

// Adds 200..20199 under 150 and moves 120 below 199, then syncs with stops between the steps.
void write_and_commit(const ScratchDir &dir) {
    ReverseDirStoreRef rs = openReverseStore(dir.fd(), false, false, nullptr, nullptr);
    ASSERT_NE(rs, nullptr);
    for (uint64_t id = 200; id < 20200; ++id) {
        ASSERT_EQ(directoryStoreSetParent(rs, id, 150), 0);
        // By now the first change has already set the word on the disk to dirty, while pages may
        // have reached the file in part.
        if (id == 5000) kitest::crash_point("changing");
    }
    ASSERT_EQ(directoryStoreSetParentForMove(rs, 120, 199), 0);
    lockReverseStore(rs);
    kitest::crash_point("before flush");
    ASSERT_EQ(flushReverseStore(rs), 0);
    // The new pages are flushed but the word still says dirty, so this stop has to lose the
    // changes just like the ones before it.
    kitest::crash_point("before commit");
    ASSERT_EQ(commitSyncReverseStore(rs, false), 0);
    kitest::crash_point("committed");
    ASSERT_EQ(shadowReverseStore(rs, false, nullptr), 0);
    // The shadow is complete but the word still says synced, so the next open makes the copy
    // again. That costs time and loses nothing.
    kitest::crash_point("shadowed");
    ASSERT_EQ(commitShadowReverseStore(rs), 0);
    unlockReverseStore(rs);
    freeReverseDirStore(rs);
}

// Opens as the index core does after a crash: a dirty store is rebuilt from its shadow first.
ReverseDirStoreRef reopen_after_crash(const ScratchDir &dir) {
    // Only the dirty word needs the rebuild. A synced one is left to the writable open, which
    // finishes the shadow by itself.
    const uint32_t word = reverseStoreNeedsRecover(dir.fd());
    if (word == kIndexShutDownStateDirty) {
        int code = 0;
        EXPECT_EQ(reverseStoreUpdateState(dir.fd(), 1, &code), 0);
    }
    return openReverseStore(dir.fd(), false, false, nullptr, nullptr);
}

TEST(ReverseStoreCrash, EachReopenHoldsWhatWasCommitted) {
    ScratchDir base("ki-rbase"), probe("ki-rprobe");
    write_base(base);
    base.copy_to(probe);
    const std::vector<kitest::Stop> stops = kitest::every_point([&] { write_and_commit(probe); });
    // Five named points and the run to the end. A new crash point in write_and_commit changes this
    // number and may need a place in `committed` below.
    ASSERT_EQ(stops.size(), 6u);
    for (const kitest::Stop &stop : stops) {
        SCOPED_TRACE(stop.describe());
        ScratchDir run("ki-rrun");
        // Every run gets a fresh copy of the base, so no stop sees files left by the one before.
        base.copy_to(run);
        const kitest::ChildEnd end = kitest::run_child(stop, [&] { write_and_commit(run); });
        ASSERT_TRUE(end.as_planned()) << end.describe();
        // Committed once the sync's commit reached the disk.
        const bool committed =
            end.completed() || stop.point == "committed" || stop.point == "shadowed";
        ReverseDirStoreRef rs = reopen_after_crash(run);
        ASSERT_NE(rs, nullptr);
        // Whichever way the files were brought in order, by the rebuild or by finishing the
        // shadow, the reopened store has to end in the same state.
        EXPECT_EQ(reverseStoreGetState(rs), 4);
        EXPECT_EQ(file_word(run), kIndexShutDownStateShadowed);
        for (uint64_t id = 100; id < 200; id += 7)
            EXPECT_EQ(directoryStoreGetParent(rs, id), id == 120 && committed ? 199u : 2u) << id;
        // The loop before it steps by 7 and passes from 114 to 121, so the moved item is checked
        // on its own.
        EXPECT_EQ(directoryStoreGetParent(rs, 120), committed ? 199u : 2u);
        for (uint64_t id = 200; id < 20200; id += 97)
            ASSERT_EQ(directoryStoreGetParent(rs, id), committed ? 150u : 0u) << id;
        // The reopened store takes changes and syncs.
        ASSERT_EQ(directoryStoreSetParent(rs, 30000, 2), 0);
        lockReverseStore(rs);
        EXPECT_EQ(flushReverseStore(rs), 0);
        EXPECT_EQ(commitSyncReverseStore(rs, false), 0);
        EXPECT_EQ(shadowReverseStore(rs, false, nullptr), 0);
        EXPECT_EQ(commitShadowReverseStore(rs), 0);
        unlockReverseStore(rs);
        // Taken before the close, which ends the store it is read from.
        const uint64_t used = rs->store._freeRegion;
        freeReverseDirStore(rs);
        EXPECT_TRUE(shadow_matches(run, used));
    }
}

// ---- Model: 10^5 items inserted, moved and deleted at random ----

struct Model {
    std::unordered_map<uint64_t, uint64_t> parent;  // live items
    std::unordered_map<uint64_t, std::vector<uint64_t>> children;
    // Deleted ids stay in this list, and a reused id may be in it twice, so whoever picks from it
    // has to check that the pick is still live. The root is in no `parent` entry, which is why it
    // is tested for separately.
    std::vector<uint64_t> dirs = {2};  // ids that may take children (2 first)

    // The same order as the store's path: nearest parent first, the root last. An id that is not
    // live throws, and the walk ends only because the moves never build a loop.
    std::vector<uint64_t> path(uint64_t id) const {
        std::vector<uint64_t> out;
        for (uint64_t cur = id; cur != 2;) {
            cur = parent.at(cur);
            out.push_back(cur);
        }
        return out;
    }
    // An item counts as below itself, and nothing counts as below the root 2, because the walk
    // stops before comparing it.
    bool below(uint64_t id, uint64_t ancestor) const {
        for (uint64_t cur = id; cur != 2; cur = parent.at(cur))
            if (cur == ancestor) return true;
        return false;
    }
    void link(uint64_t id, uint64_t p) {
        parent[id] = p;
        children[p].push_back(id);
    }
    void unlink(uint64_t id) {
        auto &siblings = children[parent.at(id)];
        siblings.erase(std::find(siblings.begin(), siblings.end(), id));
        parent.erase(id);
    }
    // Removes id and everything below it; returns how many went.
    size_t remove_subtree(uint64_t id) {
        std::vector<uint64_t> stack = {id};
        size_t n = 0;
        // Only the top item has to be taken out of its parent's list. For the items below it the
        // whole list goes, so it is enough to erase their parent entries.
        unlink(id);
        while (!stack.empty()) {
            const uint64_t cur = stack.back();
            stack.pop_back();
            for (uint64_t c : children[cur]) {
                parent.erase(c);
                stack.push_back(c);
            }
            children.erase(cur);
            ++n;
        }
        return n;
    }
};

// Records an item as the index core does: a known item that moved is re-parented, anything else
// gets its chain ensured. 0 or the failing call's result.
int record(ReverseDirStoreRef rs, const Model &m, uint64_t id) {
    const uint64_t p = m.parent.at(id);
    // The store is not told of deletes, so a reused id may still have the parent of its earlier
    // life. If that differs from the model's, the entry is replaced as a move; if it is the same
    // or there is none, EnsurePath fits.
    const uint64_t stored = directoryStoreWriterGetParent(rs, id);
    if (stored != 0 && stored != p) return directoryStoreSetParentForMove(rs, id, p);
    std::vector<uint64_t> chain = m.path(id);
    // EnsurePath writes the final path back into this array, so it needs full length even when the
    // known chain is short.
    chain.resize(kReverseStoreMaxPath);
    bool looped = false;
    uint64_t hit = 0;
    const int depth =
        directoryStoreEnsurePath(rs, id, chain.data(), int(m.path(id).size()), &looped, &hit);
    return depth < 0 ? -1 : 0;
}

TEST(ReverseStoreModel, RandomInsertsMovesAndDeletesOf100000Items) {
    Reverse r;
    Model m;
    std::mt19937_64 rng(5122);
    // Id 2 is the root and id 1 is refused as an item, so 3 is the first id to hand out.
    uint64_t nextId = 3;
    // Ids come back after a delete, as object ids of deleted items are reused.
    std::vector<uint64_t> freed;
    auto check = [&](const char *when) {
        uint64_t out[kReverseStoreMaxPath];
        size_t bad = 0;
        for (const auto &[id, p] : m.parent) {
            const int n = directoryStoreGetPath(r.rs, id, out);
            // The count is raised only on a mismatch, and just the first three are reported one by
            // one, so a broken tree does not flood the output. All of them are in the total
            // checked at the end.
            if (std::vector<uint64_t>(out, out + std::max(n, 0)) != m.path(id) && ++bad < 4)
                ADD_FAILURE() << when << ": path of " << id;
        }
        EXPECT_EQ(bad, 0u) << when;
    };
    size_t inserted = 0;
    std::vector<uint64_t> ever;  // every id inserted, for picking live ones
    for (int batch = 0; batch < 10; ++batch) {
        for (int op = 0; op < 15000; ++op) {
            // Of 20 values 16 insert, 2 move and 2 delete: about 120000 inserts in 150000 steps,
            // above the 100000 asked for at the end. Below 1000 live items every step inserts.
            const unsigned kind = rng() % 20;
            if (kind < 16 || m.parent.size() < 1000) {
                uint64_t id;
                if (!freed.empty() && rng() % 4 == 0) {
                    id = freed.back();
                    freed.pop_back();
                } else {
                    id = nextId++;
                }
                // The draw repeats until the directory is live. It ends because the root is always
                // in the list.
                uint64_t p = m.dirs[rng() % m.dirs.size()];
                while (p != 2 && !m.parent.count(p)) p = m.dirs[rng() % m.dirs.size()];
                m.link(id, p);
                if (rng() % 3 == 0) m.dirs.push_back(id);
                ever.push_back(id);
                ASSERT_EQ(record(r.rs, m, id), 0) << id;
                ++inserted;
            } else if (kind < 18) {
                // Move a directory below one that is not inside it.
                const uint64_t d = m.dirs[1 + rng() % (m.dirs.size() - 1)];
                const uint64_t to = m.dirs[rng() % m.dirs.size()];
                // Skipped are deleted ids, a move into itself or below itself, which would make a
                // loop the store does not refuse, and a move that changes nothing. The test for a
                // live `d` has to stay first, because the later ones look up its parent and would
                // throw.
                if (!m.parent.count(d) || (to != 2 && !m.parent.count(to)) || to == d ||
                    m.below(to, d) || m.parent.at(d) == to)
                    continue;
                // The model changes first, since `record` takes the new parent from it.
                m.unlink(d);
                m.link(d, to);
                ASSERT_EQ(record(r.rs, m, d), 0) << d;
            } else {
                // Delete an item, now and then a directory with all below it.
                const uint64_t id = ever[rng() % ever.size()];
                // `ever` also holds ids that are gone by now. A directory with children is deleted
                // in only one of eight draws, so that the tree keeps growing.
                if (!m.parent.count(id) || (!m.children[id].empty() && rng() % 8 != 0)) continue;
                // The ids are collected before the removal, which clears the child lists this walk
                // needs.
                std::vector<uint64_t> stack = {id};
                while (!stack.empty()) {
                    const uint64_t cur = stack.back();
                    stack.pop_back();
                    freed.push_back(cur);
                    for (uint64_t c : m.children[cur]) stack.push_back(c);
                }
                m.remove_subtree(id);
            }
        }
        check("after a batch");
        // The store is reopened after batches 2, 5 and 8, so later changes also run on pages that
        // were read back from the file, not only on those built in this process.
        if (batch % 3 == 2) {
            r.sync();
            ASSERT_TRUE(r.reopen());
            check("after reopen");
        }
    }
    EXPECT_GE(inserted, 100000u);
    EXPECT_GE(m.parent.size(), 50000u);
    r.sync();
    ASSERT_TRUE(r.reopen());
    check("after the last reopen");
}

}  // namespace
