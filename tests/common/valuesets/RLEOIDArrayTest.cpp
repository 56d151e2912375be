// Exported object-id arrays: membership, bulk adds with duplicates, removal, counting, the
// iterator and its lock, the file and flattened forms (with corrupt input), and the typed sets.
#include <kestrum/KestrumIndex.h>
#include <kestrum/RLEOIDArray.h>

#include "ScratchDir.h"
#include "common/slab/VMTags.h"
#include "common/streams/VInt.h"
#include "common/valuesets/KIUINTSet.h"
#include "common/valuesets/KIValueSetSerialize.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Owns one reference and releases it at the end of the scope. The default argument is evaluated
// anew for each object, so two default Arrays never share an array. Null is accepted, which lets
// the result of a refused read be held and then tested.
struct Array {
    RLEOIDMutableArrayRef a;
    explicit Array(RLEOIDMutableArrayRef array = RLEOIDArrayCreateMutable(nullptr, 0)) : a(array) {}
    ~Array() {
        if (a) TSRelease(a);
    }
    operator RLEOIDMutableArrayRef() const { return a; }
};

std::vector<oid_t> all_oids(RLEOIDArrayRef a) {
    oid_t *oids = nullptr;
    TSIndex n = -1;
    // The list comes back in a block from malloc that the caller has to free, so it is copied into
    // a vector first.
    RLEOIDArrayGetAllOids(a, &oids, &n);
    std::vector<oid_t> out(oids, oids + n);
    free(oids);
    return out;
}

// One file in a scratch directory, open for reading and writing.
struct TempFile {
    // Declared first because path is built from it and fd from path, and members are initialised
    // in this order. The destructor body closes fd before dir is destroyed.
    kitest::ScratchDir dir;
    std::string path = dir.path("array");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ~TempFile() { close(fd); }
};

// One run-length leaf of a hand-made set: ids keys from first up, in the top-level slot whose key
// prefix is slot.
struct RunLeaf {
    uint64_t slot, first, ids;
};

// The flattened form of a set at shared depth depth (prefix 0) whose top level holds these
// leaves, each an 8-byte run: the size such bytes can claim is not bounded by their length.
std::vector<uint8_t> flattened_runs(unsigned depth, const std::vector<RunLeaf> &leaves) {
    std::vector<uint8_t> b = {0x00, uint8_t(depth)};
    // Appends v in its variable-length form. The writer starts at offset 0 of w and returns the
    // offset behind the value, which is the number of bytes to copy.
    auto vint = [&b](uint64_t v) {
        uint8_t w[9];
        b.insert(b.end(), w, w + v2_writeVInt64(w, 0, v));
    };
    // At depth 0 no group is shared, so there is no prefix to write.
    if (depth != 0) vint(0);
    for (const RunLeaf &l : leaves) {
        b.push_back(uint8_t(depth + 1));
        // The slot is written as a key prefix, not as an index from 0 to 15: slot 2 at depth 0 is
        // 2 << 60.
        vint(l.slot);
        b.insert(b.end(), {0x08, 0x02});
        // A run is two entries of eight bytes, lowest byte first: the first key, then the length
        // minus one with the top bit set. For 2^40 ids from 5 these are 5 and 2^63 + 2^40 - 1.
        for (uint64_t e : {uint64_t(l.first), uint64_t((1ull << 63) | (l.ids - 1))})
            for (int i = 0; i < 8; ++i) b.push_back(uint8_t(e >> (8 * i)));
    }
    // Unflattening counts in 8-byte words and callers pass size / 8, so the bytes are filled up to
    // a multiple of 8; otherwise the division would drop the tail.
    b.insert(b.end(), {0, 0});
    while (b.size() % 8) b.push_back(0);
    return b;
}

uint64_t physical_memory() {
    return uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
}

}  // namespace

TEST(RLEOIDArray, NewArrayIsEmptyEverywhere) {
    Array a;
    EXPECT_TRUE(RLEOIDArrayIsEmpty(a));
    EXPECT_EQ(RLEOIDArrayGetOidCount(a, 100), 0);
    EXPECT_TRUE(all_oids(a).empty());
    RLEOIDIteratorRef it = RLEOIDIteratorCreate(a);
    oid_t buf[4];
    EXPECT_EQ(RLEOIDIteratorNext(it, buf, 4), 0);
    RLEOIDIteratorDestroy(it);
    oid_t oids[] = {1, 2, 3};
    // None of the three ids is contained, so all of them are overwritten with 0, the mark of a
    // cleared place.
    RLEOIDArrayClearUncontainedOids(a, oids, 3);
    EXPECT_EQ(std::vector<oid_t>(oids, oids + 3), std::vector<oid_t>(3, 0));
    TSIndex words = 0;
    // Even an empty array flattens to one word. The block is a mapping that passes to the caller,
    // who unmaps words * 8 bytes.
    void *flat = RLEOIDArrayFlatten(a, &words);
    EXPECT_EQ(words, 1);
    munmap(flat, size_t(words) * 8);
}

TEST(RLEOIDArray, MembershipAndClearing) {
    const oid_t in[] = {5, 1ull << 40, 9, ~0ull, 0};
    Array a(RLEOIDArrayCreate(nullptr, in, 5));
    for (oid_t o : in) EXPECT_TRUE(RLEOIDArrayContainsOid(a, o));
    EXPECT_FALSE(RLEOIDArrayContainsOid(a, 6));
    EXPECT_TRUE(RLEOIDArrayContainsOid_locked(a, 9));
    TSMutableBitVectorRef bits = TSBitVectorCreateMutable(nullptr, 0);
    TSBitVectorSetCount(bits, 5);
    TSBitVectorSetBitAtIndex(bits, 1, 1);  // left as it is although 6 is absent
    const oid_t asked[] = {9, 6, 0, 1ull << 40, 8};
    // The call only turns bits on: 9, 0 and 1 << 40 are found, the bit for 6 stays as it was, and
    // 8 leaves a 0. A caller who wants exact answers has to start with cleared bits.
    RLEOIDArrayContainsOids(a, asked, 5, bits);
    std::vector<TSBit> got;
    for (TSIndex i = 0; i < 5; ++i) got.push_back(TSBitVectorGetBitAtIndex(bits, i));
    EXPECT_EQ(got, (std::vector<TSBit>{1, 1, 1, 1, 0}));
    TSRelease(bits);
    oid_t probe[] = {5, 6, ~0ull, 7};
    oid_t probe2[] = {5, 6, ~0ull, 7};
    // Both clearing calls write 0 over the ids they drop and leave the others in position. As 0 is
    // itself a valid id, a 0 in the input could not be told from a cleared place afterwards.
    RLEOIDArrayClearContainedOids(a, probe, 4);
    EXPECT_EQ(std::vector<oid_t>(probe, probe + 4), (std::vector<oid_t>{0, 6, 0, 7}));
    RLEOIDArrayClearUncontainedOids(a, probe2, 4);
    EXPECT_EQ(std::vector<oid_t>(probe2, probe2 + 4), (std::vector<oid_t>{5, 0, ~0ull, 0}));
    EXPECT_TRUE(RLEOIDArrayAddOid_locked(a, 6));
    EXPECT_FALSE(RLEOIDArrayAddOid_locked(a, 6));
    RLEOIDArrayClear(a);
    EXPECT_TRUE(RLEOIDArrayIsEmpty(a));
    EXPECT_FALSE(RLEOIDArrayContainsOid(a, 5));
    RLEOIDArrayAddOid(a, 77);
    EXPECT_EQ(all_oids(a), std::vector<oid_t>{77});
}

TEST(RLEOIDArray, AddWithDuplicates) {
    const oid_t three = 3;
    Array a(RLEOIDArrayCreate(nullptr, &three, 1)), dup;
    const oid_t in[] = {7, 3, 7};
    EXPECT_EQ(RLEOIDArrayAddOidsWithDuplicates(a, in, 3, dup), 1);
    EXPECT_EQ(all_oids(a), (std::vector<oid_t>{3, 7}));
    EXPECT_EQ(all_oids(dup), (std::vector<oid_t>{3, 7}));
    EXPECT_EQ(in[0], 7u);  // the caller's array is not sorted in place
    // The same array as its own duplicates set neither deadlocks nor loses the count.
    const oid_t more[] = {8, 3, 8, 9};
    // 8 and 9 are new. The repeated 8 and the stored 3 are reported into a itself, where they
    // already are, so the contents equal those of a plain add.
    EXPECT_EQ(RLEOIDArrayAddOidsWithDuplicates(a, more, 4, a), 2);
    EXPECT_EQ(all_oids(a), (std::vector<oid_t>{3, 7, 8, 9}));
    EXPECT_EQ(RLEOIDArrayAddOidsWithDuplicates(a, more, 0, dup), 0);
}

// Bulk adds (sorted copies, top-bit ids included) equal one-by-one adds, and the duplicates set
// holds exactly the oids present before or repeated in the input.
TEST(RLEOIDArray, BulkAddsMatchModel) {
    std::mt19937_64 rng(99);
    for (int round = 0; round < 8; ++round) {
        Array bulk, dup;
        std::set<oid_t> model, wantDup;
        std::vector<oid_t> in;
        // Even rounds use spans of 2^12, 2^20, 2^28 and 2^36, from many duplicates to few; odd
        // rounds draw from all 64-bit ids.
        uint64_t span = round % 2 ? ~0ull : (1ull << (12 + 4 * round));
        for (int batch = 0; batch < 4; ++batch) {
            in.clear();
            for (int i = 0; i < 2500; ++i) in.push_back(span == ~0ull ? rng() : rng() % span);
            for (int i = 0; i < 100; ++i) in.push_back(in[rng() % in.size()]);
            TSIndex want = 0;
            std::set<oid_t> seen;
            for (oid_t o : in) {
                // The model outlives the batch, so an id that comes back in a later batch counts
                // as a duplicate too, just as dup keeps collecting across the four calls.
                if (model.insert(o).second)
                    ++want;
                else
                    wantDup.insert(o);
            }
            EXPECT_EQ(RLEOIDArrayAddOidsWithDuplicates(bulk, in.data(), TSIndex(in.size()), dup),
                      want);
        }
        EXPECT_EQ(all_oids(bulk), std::vector<oid_t>(model.begin(), model.end()));
        EXPECT_EQ(all_oids(dup), std::vector<oid_t>(wantDup.begin(), wantDup.end()));
        Array plain;
        RLEOIDArrayAddOids(plain, in.data(), TSIndex(in.size()));
        // Sorted only after plain has taken the same ids in random order, so the two adding calls
        // can be compared on equal input.
        std::sort(in.begin(), in.end());
        Array sorted;
        RLEOIDArrayAddSortedOids(sorted, in.data(), TSIndex(in.size()));
        // in is refilled for each batch and now holds the last one only, so plain and sorted are
        // checked against that and not against the whole model.
        std::set<oid_t> last(in.begin(), in.end());
        EXPECT_EQ(all_oids(plain), std::vector<oid_t>(last.begin(), last.end()));
        EXPECT_EQ(all_oids(sorted), std::vector<oid_t>(last.begin(), last.end()));
        EXPECT_TRUE(RLEOIDArrayValidate(bulk));
    }
}

TEST(RLEOIDArray, Removal) {
    const oid_t in[] = {1, 2, 3, 10, 11};
    Array a(RLEOIDArrayCreate(nullptr, in, 5));
    const oid_t gone[] = {2, 4, 10};
    // The 9s show which flags get written: those of 2 and 10 become 1, while the absent 4 leaves
    // its flag alone. A caller has to clear the flags beforehand to read 0 as absent.
    uint8_t flags[] = {9, 9, 9};
    EXPECT_EQ(RLEOIDArrayRemoveOidsWithExistence(a, gone, 3, flags), 2);
    EXPECT_EQ(std::vector<uint8_t>(flags, flags + 3), (std::vector<uint8_t>{1, 9, 1}));
    std::vector<std::pair<oid_t, bool>> seen;
    const oid_t sorted[] = {1, 5, 11};
    // The callback hears of each id, present or not. The array is {1, 3, 11} at this point, so 5
    // is reported as false and only 3 remains afterwards.
    RLEOIDArrayRemoveSortedOids(
        a, sorted, 3,
        [](oid_t o, Boolean was, void *ctx) {
            static_cast<std::vector<std::pair<oid_t, bool>> *>(ctx)->push_back({o, was != 0});
        },
        &seen);
    EXPECT_EQ(seen, (std::vector<std::pair<oid_t, bool>>{{1, true}, {5, false}, {11, true}}));
    RLEOIDArrayRemoveOid(a, 3);
    EXPECT_TRUE(RLEOIDArrayIsEmpty(a));
    RLEOIDArrayAddOid(a, 3);
    RLEOIDArrayRemoveOids(a, in, 5);
    EXPECT_TRUE(RLEOIDArrayIsEmpty(a));
}

TEST(RLEOIDArray, CountWithLimit) {
    Array a;
    std::vector<oid_t> in;
    for (oid_t o = 0; o < 65536; ++o) in.push_back(o * 3);
    RLEOIDArrayAddSortedOids(a, in.data(), TSIndex(in.size()));
    EXPECT_EQ(RLEOIDArrayGetOidCount(a, 65537), 65536);
    EXPECT_EQ(RLEOIDArrayGetOidCount(a, TSIndex(~0ul >> 1)), 65536);
    RLEOIDArrayAddOid(a, 1);
    RLEOIDArrayAddOid(a, 4);
    // 1 and 4 are no multiples of 3, so there are now 65538 ids. Counting may stop once it reaches
    // the limit, but not below it, so both 65537 and the full count are right.
    TSIndex n = RLEOIDArrayGetOidCount(a, 65537);
    EXPECT_GE(n, 65537);
    EXPECT_LE(n, 65538);
}

// A run of 2^40 ids (one leaf, read from its flattened form) is counted without walking it.
TEST(RLEOIDArray, CountsLongRunsWhole) {
    std::vector<uint8_t> b = {0x00, 0x03, 0x00, 0x04, 0x00, 0x08, 0x02};
    for (uint64_t e : {uint64_t(5), uint64_t((1ull << 63) | ((1ull << 40) - 1))})
        for (int i = 0; i < 8; ++i) b.push_back(uint8_t(e >> (8 * i)));
    b.insert(b.end(), {0, 0});
    while (b.size() % 8) b.push_back(0);
    // 7 bytes of header, 16 of entries and 2 closing zeros make 25, padded to 32, which is 4
    // words.
    Array a(RLEOIDArrayUnflatten(nullptr, b.data(), TSIndex(b.size() / 8)));
    ASSERT_NE(a.a, nullptr);
    EXPECT_EQ(RLEOIDArrayGetOidCount(a, TSIndex(~0ul >> 1)), TSIndex(1) << 40);
    // A run adds its whole length at once, so a limit of 10 still gives 2^40. The limit lets
    // counting end early but does not cap the result.
    EXPECT_EQ(RLEOIDArrayGetOidCount(a, 10), TSIndex(1) << 40);
    TSIndex n = 0;
    // A null list pointer asks for the count alone, so no list of 2^40 ids is built.
    RLEOIDArrayGetAllOids(a, nullptr, &n);
    EXPECT_EQ(n, TSIndex(1) << 40);
    EXPECT_TRUE(RLEOIDArrayContainsOid(a, 5 + (1ull << 39)));
    EXPECT_FALSE(RLEOIDArrayContainsOid(a, 5 + (1ull << 40)));
}

// Damaged bytes can describe billions of ids in a few words: counting and lookups still answer,
// while listing them fails with ENOMEM instead of asking for the block (and never overruns it).
TEST(RLEOIDArray, HugeStoredCountsFailListingCleanly) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        uint64_t ids;  // 0: the whole key space, 2^64 ids
    };
    std::vector<RunLeaf> everything;
    // Sixteen slots with 2^60 ids each cover the whole key space.
    for (uint64_t i = 0; i < 16; ++i) everything.push_back({i << 60, 0, 1ull << 60});
    const Case cases[] = {
        {"2^32 ids", flattened_runs(3, {{0, 5, 1ull << 32}}), 1ull << 32},
        {"2^40 ids", flattened_runs(3, {{0, 5, 1ull << 40}}), 1ull << 40},
        {"2^64 ids", flattened_runs(0, everything), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Array a(RLEOIDArrayUnflatten(nullptr, c.bytes.data(), TSIndex(c.bytes.size() / 8)));
        ASSERT_NE(a.a, nullptr);
        // 2^64 does not fit a signed TSIndex, so the count has to stay at the largest value, 2^63
        // - 1, instead of wrapping to 0.
        const TSIndex most = TSIndex(~0ul >> 1);
        const TSIndex expected = c.ids == 0 ? most : TSIndex(c.ids);
        EXPECT_EQ(RLEOIDArrayGetOidCount(a, most), expected);
        TSIndex n = -1;
        RLEOIDArrayGetAllOids(a, nullptr, &n);
        EXPECT_EQ(n, expected);
        const oid_t first = c.ids == 0 ? 0 : 5;
        const oid_t last = c.ids == 0 ? ~0ull : first + c.ids - 1;
        EXPECT_TRUE(RLEOIDArrayContainsOid(a, first));
        EXPECT_TRUE(RLEOIDArrayContainsOid(a, last));
        // For the whole key space last is ~0 and last + 1 wraps to 0, which is contained, so there
        // is no id past the end to ask for.
        if (c.ids != 0) {
            EXPECT_FALSE(RLEOIDArrayContainsOid(a, last + 1));
        }

        // The comparison is made in ids: 2^32 of them need 32 GiB, so a machine with 64 GiB, room
        // for 2^33, skips that case. Listing them there could succeed, and the checks below expect
        // failure.
        if (c.ids != 0 && c.ids <= physical_memory() / sizeof(oid_t)) {
            // This machine could hold the list: only the sizes beyond it must fail.
            std::printf("skipping the listing of %s: it fits this machine's memory\n", c.name);
            continue;
        }
        // The outputs start at values that no failure reports, so the null, the 0 and the ENOMEM
        // checked below must come from this call.
        oid_t *oids = reinterpret_cast<oid_t *>(uintptr_t(1));
        n = -1;
        errno = 0;
        RLEOIDArrayGetAllOids(a, &oids, &n);
        EXPECT_EQ(oids, nullptr);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_NE(std::string(_KIGetErrorString()).find("RLEOIDArrayGetAllOids"),
                  std::string::npos);
    }
}

TEST(RLEOIDArray, IteratorBatchesOrderAndCopies) {
    Array a;
    for (oid_t o = 100; o < 125; ++o) RLEOIDArrayAddOid(a, o * 1000);
    RLEOIDIteratorRef it = RLEOIDIteratorCreate(a);
    oid_t buf[10];
    std::vector<TSIndex> sizes;
    std::vector<oid_t> got;
    for (;;) {
        TSIndex n = RLEOIDIteratorNext(it, buf, 10);
        sizes.push_back(n);
        got.insert(got.end(), buf, buf + n);
        // The loop ends on 0 and not on the short batch of 5, because it is the 0 that says the
        // iterator is finished.
        if (n == 0) break;
    }
    EXPECT_EQ(sizes, (std::vector<TSIndex>{10, 10, 5, 0}));
    EXPECT_EQ(got, all_oids(a));
    EXPECT_EQ(RLEOIDIteratorNext(it, buf, 10), 0);
    RLEOIDIteratorDestroy(it);

    Array b;
    RLEOIDArrayAddOid(b, 15ull << 16);
    RLEOIDArrayAddOid(b, 0);
    it = RLEOIDIteratorCreate(b);
    EXPECT_EQ(RLEOIDIteratorNext(it, buf, 10), 2);
    EXPECT_EQ(buf[0], 0u);
    EXPECT_EQ(buf[1], 15ull << 16);
    EXPECT_EQ(RLEOIDIteratorNext(it, buf, 10), 0);
    RLEOIDIteratorDestroy(it);
    // Asking for no oids ends the iteration and its read hold: a writer on this thread gets in.
    it = RLEOIDIteratorCreate(b);
    EXPECT_EQ(RLEOIDIteratorNext(it, buf, 0), 0);
    EXPECT_EQ(RLEOIDIteratorNext(it, buf, 10), 0);
    RLEOIDArrayAddOid(b, 5);
    RLEOIDIteratorDestroy(it);
    EXPECT_TRUE(RLEOIDArrayContainsOid(b, 5));

    // A copy after bursts and removals is independent of its source.
    Array c;
    std::mt19937_64 rng(1);
    for (int i = 0; i < 3000; ++i) RLEOIDArrayAddOid(c, (1ull << 33) + rng() % 100000);
    for (int i = 0; i < 300; ++i) RLEOIDArrayRemoveOid(c, (1ull << 33) + rng() % 100000);
    std::vector<oid_t> before = all_oids(c);
    Array d(RLEOIDArrayCreateMutableCopy(nullptr, 0, c));
    EXPECT_EQ(all_oids(d), before);
    RLEOIDArrayAddOid(d, 1);
    // Each side gets one change. before is a plain list of ids, so it still names the smallest one
    // after c has lost it.
    RLEOIDArrayRemoveOid(c, before[0]);
    EXPECT_FALSE(RLEOIDArrayContainsOid(c, 1));
    EXPECT_TRUE(RLEOIDArrayContainsOid(d, before[0]));
}

// The iterator's read hold keeps writers out until it ends, and may be released by a thread
// other than the one that took it.
TEST(RLEOIDArray, WriterWaitsForIteratorFinishedOnAnotherThread) {
    Array a;
    for (oid_t o = 0; o < 25; ++o) RLEOIDArrayAddOid(a, o);
    // The iterator has to exist before the writer starts; otherwise the write could slip in first
    // and written would be true at the check below.
    RLEOIDIteratorRef it = RLEOIDIteratorCreate(a);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        RLEOIDArrayAddOid(a, 1000);
        written = true;
    });
    oid_t buf[10];
    EXPECT_EQ(RLEOIDIteratorNext(it, buf, 10), 10);
    // The pause gives the writer time to reach the lock. A writer that starts late cannot make the
    // test fail, only make it less telling.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(written.load());
    // Readers still get in while the hold lasts.
    EXPECT_TRUE(RLEOIDArrayContainsOid(a, 3));
    // Draining takes the remaining 15 ids as 10, 5 and then 0, and that 0 ends the hold. The main
    // thread leaves the iterator alone until the join, so it is used by one thread at a time.
    std::thread finisher([&] {
        oid_t b[10];
        while (RLEOIDIteratorNext(it, b, 10) != 0) {
        }
    });
    finisher.join();
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_TRUE(RLEOIDArrayContainsOid(a, 1000));
    RLEOIDIteratorDestroy(it);

    // Destroying an unfinished iterator on another thread also ends the hold.
    it = RLEOIDIteratorCreate(a);
    EXPECT_EQ(RLEOIDIteratorNext(it, buf, 1), 1);
    // One of 26 ids was read, so the hold still stands. If destroying did not end it, the add that
    // follows would wait forever.
    std::thread([&] { RLEOIDIteratorDestroy(it); }).join();
    RLEOIDArrayAddOid(a, 2000);
    EXPECT_TRUE(RLEOIDArrayContainsOid(a, 2000));
}

TEST(RLEOIDArray, ConcurrentReadersAndWriters) {
    Array a;
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // The thread number fills the upper half of the id, so the writers never add the same
            // id and the final count is exactly 4 * 3000.
            for (oid_t o = 0; o < 3000; ++o) RLEOIDArrayAddOid(a, oid_t(t) << 32 | o);
            ++done;
        });
        threads.emplace_back([&, t] {
            oid_t buf[64];
            for (int i = 0; i < 40; ++i) {
                RLEOIDIteratorRef it = RLEOIDIteratorCreate(a);
                oid_t last = 0;
                // Without this flag the id 0 would fail the strict comparison with the starting
                // value of last.
                bool first = true;
                // Ids must ascend strictly within a pass, whatever the writers add between passes.
                // Reading up to 0 ends the hold, so the writers get their turn.
                while (TSIndex n = RLEOIDIteratorNext(it, buf, 64)) {
                    for (TSIndex j = 0; j < n; ++j) {
                        EXPECT_TRUE(first || buf[j] > last);
                        last = buf[j];
                        first = false;
                    }
                }
                RLEOIDIteratorDestroy(it);
                (void)RLEOIDArrayContainsOid(a, oid_t(t));
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(RLEOIDArrayGetOidCount(a, TSIndex(~0ul >> 1)), 12000);
}

TEST(RLEOIDArray, FileFormSequenceAndOffsets) {
    Array first, second;
    for (oid_t o = 0; o < 5000; ++o) RLEOIDArrayAddOid(first, o * 7);
    for (oid_t o = 0; o < 300; ++o) RLEOIDArrayAddOid(second, (1ull << 50) + o);
    TempFile f;
    // Serializing writes at offset and moves it behind the written bytes, so the same variable
    // places the second set directly after the first.
    off_t offset = 0;
    ASSERT_EQ(RLEOIDArraySerialize(first, f.fd, &offset), 0);
    off_t afterFirst = offset;
    ASSERT_EQ(RLEOIDArraySerialize(second, f.fd, &offset), 0);
    off_t end = offset;
    EXPECT_EQ(lseek(f.fd, 0, SEEK_END), end);

    off_t at = 0;
    Array back(RLEOIDArrayDeserialize(nullptr, f.fd, &at));
    ASSERT_NE(back.a, nullptr);
    EXPECT_EQ(all_oids(back), all_oids(first));
    EXPECT_EQ(at, afterFirst);  // the first byte after the set, not the end of what was buffered
    Array back2(RLEOIDArrayDeserialize(nullptr, f.fd, &at));
    ASSERT_NE(back2.a, nullptr);
    EXPECT_EQ(all_oids(back2), all_oids(second));
    EXPECT_EQ(at, end);
    // Without an offset the first set is read, wherever the earlier reads ended.
    Array none(RLEOIDArrayDeserialize(nullptr, f.fd, nullptr));
    EXPECT_EQ(all_oids(none), all_oids(first));

    // A second array cut short (a writer that died mid-write) is refused; the first still reads.
    ASSERT_EQ(ftruncate(f.fd, end - 3), 0);
    // The missing three bytes damage only the second set. On refusal the offset goes to the end of
    // the file, so a loop over stored sets ends instead of trying the same place again.
    at = afterFirst;
    EXPECT_EQ(RLEOIDArrayDeserialize(nullptr, f.fd, &at), nullptr);
    EXPECT_EQ(at, end - 3);
    at = 0;
    Array again(RLEOIDArrayDeserialize(nullptr, f.fd, &at));
    EXPECT_EQ(all_oids(again), all_oids(first));
    // This restores the length but not the content, since the last three bytes now read as zeros.
    // It only puts the end where the next write expects it.
    ASSERT_EQ(ftruncate(f.fd, end), 0);

    // Bytes that are not a set: none, and the offset moves to the end of the file.
    ASSERT_EQ(pwrite(f.fd, "\x00\x0C\x00\x0D\x00\x07", 6, end), 6);
    off_t bad = end;
    EXPECT_EQ(RLEOIDArrayDeserialize(nullptr, f.fd, &bad), nullptr);
    EXPECT_EQ(bad, end + 6);
}

TEST(RLEOIDArray, WriteErrorsAreReported) {
    Array a;
    RLEOIDArrayAddOid(a, 42);
    // Writes to this device fail with ENOSPC, like those to a full disk. The offset must stay put
    // on failure, as nothing there can be read back as a set.
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    off_t offset = 0;
    EXPECT_EQ(RLEOIDArraySerialize(a, full, &offset), ENOSPC);
    EXPECT_EQ(offset, 0);
    close(full);
    TempFile f;
    int ro = open(f.path.c_str(), O_RDONLY);
    EXPECT_NE(RLEOIDArraySerialize(a, ro, &offset), 0);
    EXPECT_EQ(offset, 0);
    close(ro);
    EXPECT_EQ(RLEOIDArraySerialize(a, -1, &offset), EBADF);
    off_t unchanged = 12;
    // A descriptor that cannot be read leaves the offset alone, unlike bad content, which moves it
    // to the end of the file.
    EXPECT_EQ(RLEOIDArrayDeserialize(nullptr, -1, &unchanged), nullptr);
    EXPECT_EQ(unchanged, 12);
}

TEST(RLEOIDArray, FlattenRoundTripAndValidate) {
    Array a;
    std::mt19937_64 rng(5);
    for (int i = 0; i < 20000; ++i) RLEOIDArrayAddOid(a, rng() % (1ull << 30));
    for (oid_t o = 1ull << 45; o < (1ull << 45) + 100000; ++o) RLEOIDArrayAddOid(a, o);
    TSIndex words = 0;
    int64_t tagged = my_vm_tag_usage(240);
    void *flat = RLEOIDArrayFlatten(a, &words);
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(my_vm_tag_usage(240), tagged);  // handed over: no longer the library's
    Array back(RLEOIDArrayUnflatten(nullptr, flat, words));
    ASSERT_NE(back.a, nullptr);
    EXPECT_EQ(all_oids(back), all_oids(a));
    EXPECT_TRUE(RLEOIDArrayValidate(back));
    EXPECT_EQ(RLEOIDArrayUnflatten(nullptr, flat, words - 1), nullptr);  // cut short
    EXPECT_EQ(RLEOIDArrayUnflatten(nullptr, nullptr, words), nullptr);
    EXPECT_EQ(RLEOIDArrayUnflatten(nullptr, flat, -1), nullptr);
    // Unmapped only now because the refused calls above still take flat as their input.
    munmap(flat, size_t(words) * 8);

    EXPECT_FALSE(RLEOIDArrayValidate(nullptr));
    // A live object of another type, so validation has to look at the type before it relies on
    // array fields.
    KIUINT64SetRef notAnArray = KIUINT64SetCreate(nullptr);
    EXPECT_FALSE(RLEOIDArrayValidate(reinterpret_cast<RLEOIDArrayRef>(notAnArray)));
    TSRelease(notAnArray);
}

// Random and cut bytes through both readers: refused, or an array that validates. Bounded to a
// few thousand inputs.
TEST(RLEOIDArray, ReadersSurviveCorruptBytes) {
    Array a;
    std::mt19937_64 rng(8);
    for (int i = 0; i < 2000; ++i) RLEOIDArrayAddOid(a, rng() % (1ull << 36));
    for (oid_t o = 0; o < 3000; ++o) RLEOIDArrayAddOid(a, (1ull << 40) + o);
    TSIndex words = 0;
    auto *flat = static_cast<uint8_t *>(RLEOIDArrayFlatten(a, &words));
    std::vector<uint8_t> good(flat, flat + words * 8);
    munmap(flat, size_t(words) * 8);
    TempFile f;
    int accepted = 0;
    for (int round = 0; round < 1500; ++round) {
        std::vector<uint8_t> b = good;
        // One input in three is cut to a random length, possibly 0. The others get 1 to 6 random
        // bytes, which may equal the old ones, so an input can also stay good.
        if (round % 3 == 0) {
            b.resize(rng() % b.size());
        } else {
            for (int i = 0, n = 1 + int(rng() % 6); i < n; ++i)
                b[rng() % b.size()] = uint8_t(rng());
        }
        while (b.size() % 8) b.push_back(0);
        RLEOIDArrayRef u =
            b.empty() ? nullptr : RLEOIDArrayUnflatten(nullptr, b.data(), TSIndex(b.size() / 8));
        if (round % 10 == 0) {
            // Emptied first, so that no tail of a longer earlier input follows this one.
            ASSERT_EQ(ftruncate(f.fd, 0), 0);
            ASSERT_EQ(pwrite(f.fd, b.data(), b.size(), 0), ssize_t(b.size()));
            off_t at = 0;
            RLEOIDArrayRef d = RLEOIDArrayDeserialize(nullptr, f.fd, &at);
            // Both readers got the same bytes, so they must agree on whether these form a set.
            EXPECT_EQ(d != nullptr, u != nullptr);
            if (d) {
                EXPECT_TRUE(RLEOIDArrayValidate(d));
                TSRelease(d);
            }
        }
        if (u == nullptr) continue;
        ++accepted;
        ASSERT_TRUE(RLEOIDArrayValidate(u));
        // An accepted array must also bear changes: the add falls anywhere below 2^41 and the
        // removal aims at the stored run, after which the structure is checked again.
        RLEOIDArrayAddOid(u, rng() % (1ull << 41));
        RLEOIDArrayRemoveOid(u, (1ull << 40) + rng() % 3000);
        ASSERT_TRUE(RLEOIDArrayValidate(u));
        TSRelease(u);
    }
    // Guards against a reader that refuses everything, with which the loop would pass without ever
    // testing an accepted array.
    EXPECT_GT(accepted, 0);
}

TEST(TypedSets, AddContainsIterate) {
    KIUINT32Set s32 = KIUINT32SetCreate(nullptr);
    EXPECT_TRUE(KIUINT32SetAddValue(s32, 7));
    EXPECT_FALSE(KIUINT32SetAddValue(s32, 7));
    EXPECT_TRUE(KIUINT32SetAddValue(s32, 0xFFFFFFFFu));
    EXPECT_TRUE(KIUINT32SetContainsValue(s32, 7));
    EXPECT_TRUE(KIUINT32SetContainsValue(s32, 0xFFFFFFFFu));
    EXPECT_FALSE(KIUINT32SetContainsValue(s32, 8));
    TSRelease(s32);

    KIUINT64SetRef s64 = KIUINT64SetCreate(nullptr);
    std::set<uint64_t> model;
    std::mt19937_64 rng(3);
    for (int i = 0; i < 5000; ++i) {
        uint64_t v = rng() % (1ull << 20);
        EXPECT_EQ(KIUINT64SetAddValue(s64, v), model.insert(v).second);
    }
    for (uint64_t v : model) EXPECT_TRUE(KIUINT64SetContainsValue(s64, v));
    // Carries the results through ctx: the values in order, and the largest batch seen, which is
    // held against the requested 100.
    struct Walk {
        std::vector<uint64_t> values;
        TSIndex largest = 0;
    } w;
    // The return type is spelled out because a bare false would make the lambda return bool
    // instead of Boolean. False asks for the next batch.
    KIUINT64SetIterate(
        s64,
        [](const uint64_t *v, TSIndex n, void *ctx) -> Boolean {
            auto *walk = static_cast<Walk *>(ctx);
            walk->values.insert(walk->values.end(), v, v + n);
            walk->largest = std::max(walk->largest, n);
            return false;
        },
        100, &w);
    EXPECT_EQ(w.values, std::vector<uint64_t>(model.begin(), model.end()));
    EXPECT_LE(w.largest, 100);
    TSRelease(s64);
}
