// Object-id sorting, the parallel quicksort and partition, offset-queue splits and heaps.
#include <gtest/gtest.h>
#include <host/Tessel.h>
#include <kestrum/KISort.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "TestLog.h"
#include "common/sort/PQueue.h"

namespace {

// Failed checks write their text to stderr, where death tests look for it.
const auto *const kStderrLog =
    ::testing::AddGlobalTestEnvironment(new kitest::StderrLogEnvironment);

// Each case at this size holds two arrays of ten million ids, the sorted one and the reference
// copy.
constexpr int64_t kLarge = 10000000;

enum class Pattern { kRandom, kEqual, kSorted, kReversed, kFewDistinct, kTopBitMixed };
// SeveralSortsAtOnce picks from this array with t % 6, so it must keep at least six entries.
const Pattern kPatterns[] = {Pattern::kRandom,   Pattern::kEqual,       Pattern::kSorted,
                             Pattern::kReversed, Pattern::kFewDistinct, Pattern::kTopBitMixed};

// The seed fixes the sequence, so the same arguments give the same ids and a failing case can be
// repeated. With n at 0 the result is empty.
std::vector<oid_t> make_ids(int64_t n, Pattern p, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<oid_t> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        switch (p) {
            case Pattern::kRandom:
                // The shift clears the top bit, so these ids order the same way as signed and as
                // unsigned numbers.
                v[i] = rng() >> 1;
                break;
            case Pattern::kEqual:
                v[i] = 0x1234;
                break;
            case Pattern::kSorted:
                v[i] = static_cast<oid_t>(i) * 3;
                break;
            case Pattern::kReversed:
                // For n = 4 this gives 12, 9, 6, 3, where the sorted pattern gives 0, 3, 6, 9.
                v[i] = static_cast<oid_t>(n - i) * 3;
                break;
            case Pattern::kFewDistinct:
                v[i] = rng() % 4;
                break;
            case Pattern::kTopBitMixed:
                v[i] = rng();
                break;  // half of them negative as signed
        }
    }
    return v;
}

// The reference order comes from std::sort comparing ids as signed numbers. Equal ids cannot be
// told apart, so neither sort needs to be stable for the two results to match exactly.
void expect_signed_sorted_like_std(std::vector<oid_t> v, const char *what) {
    std::vector<oid_t> want = v;
    std::sort(want.begin(), want.end(),
              [](oid_t a, oid_t b) { return static_cast<int64_t>(a) < static_cast<int64_t>(b); });
    qsort_oids(v.data(), static_cast<int64_t>(v.size()));
    // A failure here leaves only this helper, so the caller's loop goes on with its other sizes
    // and patterns.
    ASSERT_TRUE(v == want) << what << " n=" << v.size();
}

TEST(QsortOids, MatchesStdSortForEverySizeAndPattern) {
    const int64_t sizes[] = {0, 1, 2, 2047, 2048, 100000, kLarge};
    for (int64_t n : sizes)
        for (Pattern p : kPatterns) {
            if (n == kLarge && p == Pattern::kFewDistinct) continue;  // covered at 100000
            // The size doubles as the seed. The temporary string lives until the end of the whole
            // call, which keeps the c_str() pointer valid inside the helper.
            expect_signed_sorted_like_std(make_ids(n, p, static_cast<uint32_t>(n)),
                                          ("pattern " + std::to_string(int(p))).c_str());
        }
}

TEST(QsortOids, TopBitIdsComeFirstAndCountsBelowTwoChangeNothing) {
    std::vector<oid_t> v = {5, 0x8000000000000001ull, 3, 0xFFFFFFFFFFFFFFFFull, 5};
    qsort_oids(v.data(), static_cast<int64_t>(v.size()));
    // As signed numbers the two ids with the top bit set are -2^63 + 1 and -1, so they come before
    // 3, in that order. An unsigned comparison would put them last.
    EXPECT_EQ(v, (std::vector<oid_t>{0x8000000000000001ull, 0xFFFFFFFFFFFFFFFFull, 3, 5, 5}));
    std::vector<oid_t> w = {9, 1, 5};
    // The array is out of order on purpose: any sorting would show. The count of -5 also checks
    // that a negative number is not taken for a huge unsigned length.
    for (int64_t count : {int64_t{-5}, int64_t{0}, int64_t{1}}) {
        qsort_oids(w.data(), count);
        EXPECT_EQ(w, (std::vector<oid_t>{9, 1, 5})) << count;
    }
    // There is nothing to compare afterwards; the call passes by returning without reading the ten
    // entries it was told of.
    qsort_oids(nullptr, 10);
}

// Each thread sorts an array of its own, so the sorts can disturb one another only through state
// they share inside the library.
TEST(QsortOids, SeveralSortsAtOnce) {
    std::vector<std::thread> threads;
    // The elements are char because std::vector<bool> packs its flags into shared words, and
    // threads writing neighbouring flags would race.
    std::vector<char> ok(6);
    // The lambda copies t, since the loop changes it while threads run. The vector ok is captured
    // by reference, and each thread writes only its own slot.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            std::vector<oid_t> v = make_ids(300000, kPatterns[t % 6], 77 + t);
            qsort_oids(v.data(), static_cast<int64_t>(v.size()));
            ok[t] = std::is_sorted(v.begin(), v.end(), [](oid_t a, oid_t b) {
                return static_cast<int64_t>(a) < static_cast<int64_t>(b);
            });
        });
    // Joining comes before the results are read: it makes the writes to ok visible here, and
    // destroying a thread that is still joinable would end the program.
    for (auto &t : threads) t.join();
    for (int t = 0; t < 6; ++t) EXPECT_TRUE(ok[t]) << t;
}

// A sort larger than three fifths of memory goes piece by piece: pretend the machine is small.
struct SmallMachineTraits {
    using Element = uint64_t;
    using Key = uint64_t;
    static Key key(const Element &e) { return e; }
    static constexpr int64_t kInsertionThreshold = 33;
};

TEST(ParallelQsort, PiecesLargerThanMemoryAreSortedOneAtATime) {
    // The size has to be set before the sort is called, and it is not put back afterwards. It goes
    // through this test's own traits type.
    ki::sort::SortState<SmallMachineTraits>::memory_size = 4 << 20;  // limit: 2.4 MiB of entries
    // Three million entries of eight bytes take 24,000,000 bytes. Three fifths of 4 MiB is
    // 2,516,582 bytes, so the input is more than nine times the limit.
    std::vector<uint64_t> v = make_ids(3000000, Pattern::kRandom, 8);
    std::vector<uint64_t> want = v;
    std::sort(want.begin(), want.end());
    ki::sort::parallel_qsort<SmallMachineTraits>(v.data(), static_cast<int64_t>(v.size()));
    EXPECT_TRUE(v == want);
}

// A negative first argument or a zero second one leads to the fallback of 268,435,456 bytes.
// Usable arguments are multiplied: 1000 times 4096 is 4,096,000.
TEST(ParallelQsort, UnknownMemorySizeAssumes256MiB) {
    kitest::QuietLog quiet;
    EXPECT_EQ(ki::sort::memory_from(-1, 4096), 256ull << 20);
    EXPECT_EQ(ki::sort::memory_from(1000, 0), 256ull << 20);
    EXPECT_EQ(ki::sort::memory_from(1000, 4096), 4096000u);
}

// Small and boundary sizes of both queue element types, flags and objects travelling along.
TEST(ParallelQsort, OffsetsCompareByValueAndCarryTheirFlagsAndObjects) {
    std::mt19937_64 rng(3);
    for (int64_t n : {0, 2, 17, 18, 33, 34, 500, 2047, 2048, 40000, 250000}) {
        std::vector<offset_t> v(static_cast<size_t>(n));
        // Shifting by 62 keeps only the two lowest random bits and puts them in bits 62 and 63,
        // above a value of 0 to 999. At 250000 entries a value occurs about 250 times.
        for (auto &x : v) x = (rng() % 1000) | (rng() << 62);  // many duplicates, random flags
        std::vector<offset_t> before = v;
        parallel_qsort_offset_t(v.data(), n);
        for (int64_t i = 1; i < n; ++i)
            ASSERT_LE(offset_t_GET_VALUE(v[i - 1]), offset_t_GET_VALUE(v[i])) << n;
        // Entries with equal values but different flags may end up in either order. Sorting both
        // copies as whole words removes that freedom and leaves a plain comparison of contents.
        std::sort(before.begin(), before.end());
        std::vector<offset_t> after = v;
        std::sort(after.begin(), after.end());
        ASSERT_EQ(before, after) << n;  // the whole words survive, flags included

        std::vector<PositionOffset_t> pv(static_cast<size_t>(n));
        // The object pointers are just the numbers 1 to n, distinct so that each entry can be
        // recognised. They point at nothing, so the sort may move them but must not follow them.
        for (int64_t i = 0; i < n; ++i)
            pv[i] = {rng() % 5000, reinterpret_cast<const void *>(static_cast<uintptr_t>(i + 1))};
        // The pairs are recorded before the sort. They compare by offset and then by object, so
        // ties fall into one fixed order and an object attached to the wrong offset shows up.
        std::vector<std::pair<uint64_t, uintptr_t>> pairs;
        for (auto &e : pv) pairs.push_back({e.offset, reinterpret_cast<uintptr_t>(e.object)});
        parallel_qsort_PositionOffset_t(pv.data(), n);
        std::vector<std::pair<uint64_t, uintptr_t>> sorted;
        for (int64_t i = 0; i < n; ++i) {
            if (i) {
                ASSERT_LE(pv[i - 1].offset, pv[i].offset);
            }
            sorted.push_back({pv[i].offset, reinterpret_cast<uintptr_t>(pv[i].object)});
        }
        std::sort(pairs.begin(), pairs.end());
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(pairs, sorted) << n;
    }
}

// The block-parallel partition on its own: skewed, tied and boundary-sized inputs.
TEST(ParallelPartition, SplitsAroundThePivotWithEveryEntryKept) {
    using Tr = ki::sort::OffsetTraits;
    std::mt19937_64 rng(11);
    struct Case {
        int64_t n;
        uint64_t range;  // keys drawn from [0, range)
        uint64_t pivot;
        uint32_t threads;
    };
    // Range 1 with pivot 0 makes every entry a tie. Pivot 5 in a range of 2^30 puts nearly all
    // entries above it, while pivot 998 of 1000 leaves about one in a thousand above. The last
    // case has 6 times 16384 entries for 6 threads.
    const Case cases[] = {
        {100, 50, 25, 4},        {16383, 1000, 500, 4},    {16384, 1000, 500, 4},
        {50000, 1000, 1, 15},    {50000, 1000, 999, 15},   {200001, 1, 0, 8},
        {200001, 3, 1, 3},       {300000, 1u << 30, 5, 1}, {333333, 1u << 20, 1u << 19, 15},
        {400000, 1000, 998, 15}, {98304, 2, 1, 6},
    };
    for (const Case &c : cases) {
        std::vector<offset_t> v(static_cast<size_t>(c.n));
        // No flag bits are set here, which is why the checks below can compare whole words with
        // the pivot.
        for (auto &x : v) x = rng() % c.range;
        std::vector<offset_t> before = v;
        int64_t q = ki::sort::parallel_partition<Tr>(v.data(), c.n, c.pivot,
                                                     ki::sort::high_priority_queue(), c.threads);
        // Both ends are allowed, because a skewed pivot can leave one side empty.
        ASSERT_GE(q, 0);
        ASSERT_LE(q, c.n);
        // Both loops accept equality: an entry equal to the pivot may land on either side, so q is
        // not a unique answer when there are ties.
        for (int64_t i = 0; i < q; ++i) ASSERT_LE(v[i], c.pivot) << c.n << " at " << i;
        for (int64_t i = q; i < c.n; ++i) ASSERT_GE(v[i], c.pivot) << c.n << " at " << i;
        // With the order removed, this comparison finds an entry that was lost or written twice
        // while blocks were exchanged.
        std::sort(before.begin(), before.end());
        std::sort(v.begin(), v.end());
        ASSERT_EQ(before, v) << c.n;
    }
}

// Values for a split at s: lower ones below s, upper ones in [s, 2s), some equal to s.
std::vector<offset_t> split_values(int64_t n, uint64_t s, uint32_t seed) {
    // The split point must be at least 2, because the lower values are drawn modulo s - 1.
    std::mt19937_64 rng(seed);
    std::vector<offset_t> v(static_cast<size_t>(n));
    for (auto &x : v) {
        uint64_t r = rng() % 10;
        // One entry in ten equals s, four in ten lie in 1 to s - 1, and five in ten in s to 2s -
        // 1. No value is 0, and none reaches 2s, which a sequential split rejects.
        x = r == 0 ? s : r < 5 ? 1 + rng() % (s - 1) : s + rng() % s;
        x |= (rng() & 1) << 62;
    }
    return v;
}

// Call this right after a split, before anything is pushed or consumed. The original entries are
// taken by value because they get sorted for the comparison. A failed assertion returns from this
// helper only.
void check_split(const OQueue_offset_t &q, std::vector<offset_t> original, uint64_t s,
                 bool ties_may_stay_low) {
    int64_t n = static_cast<int64_t>(original.size());
    ASSERT_EQ(q.end, n);
    // The lower part ends at top and the upper part starts at bottom, so the two meet as long as
    // nothing has been consumed.
    ASSERT_EQ(q.top, q.bottom);
    ASSERT_EQ(q.splitPoint, s);
    for (int64_t i = 0; i < q.top; ++i) {
        uint64_t v = offset_t_GET_VALUE(q.offsets[i]);
        if (ties_may_stay_low) {
            ASSERT_LE(v, s);
        } else {
            ASSERT_LT(v, s);
        }
    }
    for (int64_t i = q.top; i < n; ++i) {
        ASSERT_GE(offset_t_GET_VALUE(q.offsets[i]), s);
        // Pairs are compared from the second upper entry on. With an empty lower part top is 0,
        // and the first entry would otherwise be compared with offsets[-1].
        if (i > q.top) {
            ASSERT_LE(offset_t_GET_VALUE(q.offsets[i - 1]), offset_t_GET_VALUE(q.offsets[i]));
        }
    }
    std::vector<offset_t> now(q.offsets, q.offsets + n);
    std::sort(now.begin(), now.end());
    std::sort(original.begin(), original.end());
    ASSERT_EQ(now, original);
}

TEST(OffsetQueue, SplitPartitionsSortsTheUpperPartAndCountsSplits) {
    const uint64_t s = 1000000;
    // 99999 is the largest count held to the strict rule for ties and 100000 the first one allowed
    // to leave ties low, so both sides of that boundary are run.
    for (int64_t n : {0, 1, 10, 99999, 100000, 250000}) {
        OQueue_offset_t q;
        // Starting with room for 4 entries makes the larger counts grow the array while pushing.
        oqinit_offset_t(&q, 4);
        std::vector<offset_t> values = split_values(n, s, static_cast<uint32_t>(n));
        for (offset_t v : values) oqpush_offset_t(&q, v);
        ASSERT_EQ(oqcount_offset_t(&q), n);
        oqsplit_offset_t(&q, s);
        EXPECT_EQ(q.split, 1u);
        bool parallel = n > 99999;
        check_split(q, values, s, parallel);
        // Both paths put the same entries strictly below and strictly above s.
        int64_t below = std::count_if(values.begin(), values.end(),
                                      [&](offset_t v) { return offset_t_GET_VALUE(v) < s; });
        int64_t low_below = std::count_if(q.offsets, q.offsets + q.top,
                                          [&](offset_t v) { return offset_t_GET_VALUE(v) < s; });
        EXPECT_EQ(low_below, below) << n;

        // Consume the upper part, push smaller offsets and split the lower part again.
        q.bottom = q.end;
        int64_t lower = q.top;
        std::vector<offset_t> rest(q.offsets, q.offsets + lower);
        // A queue that has been split does not grow: pushing at full capacity is a failed check,
        // as the misuse test shows. The push therefore happens only when there is room.
        if (lower > 0 && q.top < q.size) {
            oqpush_offset_t(&q, 7);
            rest.push_back(7);
        }
        // With s at 1000000, s2 is 500001 and its double 1000002. Plain s / 2 would double to
        // exactly 1000000, the value of a tie left in the lower part, and a sequential split
        // refuses entries that large.
        const uint64_t s2 = s / 2 + 1;  // every remaining value is below 2 * s2
        oqsplit_offset_t(&q, s2);
        EXPECT_EQ(q.split, 2u);
        // The tie rule follows the number of entries left, not n. Of 250000 entries about 100000
        // fall below s, so the second split can land on either side of the boundary.
        check_split(q, rest, s2, rest.size() > 99999);
        oqdispose_offset_t(&q);
    }
}

TEST(OffsetQueue, SplitAtZeroAndEmptySplitAndMisuse) {
    OQueue_offset_t q;
    oqinit_offset_t(&q, 0);  // an empty array still grows
    for (offset_t v : {9u, 4u, 6u}) oqpush_offset_t(&q, v);
    // All three values are at or above twice 0, yet this split succeeds: the 2s limit checked
    // further down does not apply at split point 0. Every entry goes to the upper part and is
    // sorted there.
    oqsplit_offset_t(&q, 0);
    EXPECT_EQ(q.top, 0);
    EXPECT_EQ(q.bottom, 0);
    EXPECT_EQ(q.end, 3);
    EXPECT_EQ(std::vector<offset_t>(q.offsets, q.offsets + 3), (std::vector<offset_t>{4, 6, 9}));
    oqdispose_offset_t(&q);

    oqinit_offset_t(&q, 8);
    oqsplit_offset_t(&q, 100);
    EXPECT_EQ(q.top + q.bottom + q.end, 0);
    // Splitting an empty queue still counts, and its split point of 100 binds the pushes that
    // follow.
    EXPECT_EQ(q.split, 1u);
    // A death test runs its statement in a child process, so the queue in this process is
    // unchanged and stays usable for the next checks.
    EXPECT_DEATH(oqpush_offset_t(&q, 101), "splitPoint>=offset_t_GET_VALUE");
    EXPECT_DEATH(oqsort_offset_t(&q), "!queue->split");
    // Eight pushes fill the capacity exactly. The ninth would need a larger array, which is
    // refused after a split.
    for (int i = 0; i < 8; ++i) oqpush_offset_t(&q, 50);
    EXPECT_DEATH(oqpush_offset_t(&q, 50), "!queue->split");
    oqdispose_offset_t(&q);

    // Sequential split of entries at or above 2s is a failed check.
    oqinit_offset_t(&q, 8);
    oqpush_offset_t(&q, 250);
    EXPECT_DEATH(oqsplit_offset_t(&q, 100), "offset\\*2");
    oqdispose_offset_t(&q);
}

TEST(OffsetQueue, PositionOffsetsSplitWithTheirObjects) {
    OQueue_PositionOffset_t q;
    oqinit_PositionOffset_t(&q, 16);
    std::mt19937_64 rng(5);
    const uint64_t s = 5000;
    for (int i = 0; i < 120000; ++i) {
        // Offsets run from 1 to 9999, below twice the split point.
        uint64_t off = 1 + rng() % (2 * s - 1);
        // The object is computed from the offset, so each entry can be checked alone wherever it
        // ends up.
        oqpush_PositionOffset_t(&q, {off, reinterpret_cast<const void *>(off * 16)});
    }
    oqsplit_PositionOffset_t(&q, s);
    for (int64_t i = 0; i < q.end; ++i) {
        ASSERT_EQ(reinterpret_cast<uintptr_t>(q.offsets[i].object), q.offsets[i].offset * 16);
        if (i < q.top) {
            // 120000 entries are enough for ties to stay low, so an offset equal to s is accepted
            // here.
            ASSERT_LE(q.offsets[i].offset, s);
        }
        if (i > q.top) {
            ASSERT_LE(q.offsets[i - 1].offset, q.offsets[i].offset);
        }
    }
    std::free(q.offsets);  // the objects are not framework objects here
}

// Numbers whose references the test can count: each entry holds one, the test another.
struct Counted {
    std::vector<TSNumberRef> objects;
    explicit Counted(int n) {
        // The counter is 64 bits wide because the number is created from the address of i as a
        // signed 64-bit value.
        for (int64_t i = 0; i < n; ++i) {
            objects.push_back(TSNumberCreate(kTSAllocatorDefault, kTSNumberSInt64Type, &i));
            TSRetain(objects.back());  // the entry's reference
        }
    }
    ~Counted() {
        // Only the test's own reference is dropped here. The entry's reference must already be
        // gone, through a popped entry's release or a dispose.
        for (TSNumberRef o : objects) TSRelease(o);
    }
    TSIndex refs(int i) const { return TSGetRetainCount(objects[static_cast<size_t>(i)]); }
};

// Entries of the position heap pop in offset order with their objects; disposing releases the
// object of every entry still held, once.
TEST(Heap, PositionOffsetsPopWithTheirObjectsAndDisposeReleasesTheRest) {
    constexpr int kEntries = 300;
    Counted counted(kEntries);
    PQueue_PositionOffset_t h;
    pqinit_PositionOffset_t(&h, 2);
    std::mt19937 rng(4);
    std::vector<int> order(kEntries);
    for (int i = 0; i < kEntries; ++i) order[static_cast<size_t>(i)] = i;
    // The pushes come in random order while offsets still encode the index, 1000 + i, so the i-th
    // pop has a known offset and object.
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order)
        pqpush_PositionOffset_t(&h, {1000 + static_cast<uint64_t>(i), counted.objects[i]});
    EXPECT_EQ(pqcount_PositionOffset_t(&h), kEntries);
    for (int i = 0; i < kEntries / 2; ++i) {
        const PositionOffset_t e = pqpop_PositionOffset_t(&h);
        ASSERT_EQ(e.offset, 1000u + static_cast<uint64_t>(i));
        ASSERT_EQ(e.object, counted.objects[static_cast<size_t>(i)]);
        TSRelease(e.object);  // a popped entry's reference is the caller's
    }
    pqdispose_PositionOffset_t(&h);
    EXPECT_EQ(h._offsets, nullptr);
    // One reference is the test's own. A count of 2 would mean that an entry's reference was never
    // released.
    for (int i = 0; i < kEntries; ++i) ASSERT_EQ(counted.refs(i), 1) << i;
}

// Disposing an offset queue releases the objects of the entries it still holds: all of them
// before a split; after one, the lower part and the upper entries not yet consumed.
TEST(OffsetQueue, DisposeReleasesTheObjectsStillHeld) {
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split);
        constexpr int kEntries = 200;
        Counted counted(kEntries);
        OQueue_PositionOffset_t q;
        oqinit_PositionOffset_t(&q, 4);
        // Offsets are pushed from 200 down to 1, so the upper part is out of order until the split
        // sorts it.
        for (int i = kEntries - 1; i >= 0; --i)
            oqpush_PositionOffset_t(&q, {1 + static_cast<uint64_t>(i), counted.objects[i]});
        int consumed = 0;
        if (split) {
            oqsplit_PositionOffset_t(&q, 101);  // offsets 101 to 200 go up, sorted
            ASSERT_EQ(q.end - q.bottom, 100);
            for (; consumed < 30; ++consumed) {  // the consumer takes the 30 lowest
                // Consuming means reading at bottom and advancing it. Dispose then no longer
                // covers that entry, so its reference must be released here.
                const PositionOffset_t e = q.offsets[q.bottom++];
                ASSERT_EQ(e.offset, 101u + static_cast<uint64_t>(consumed));
                TSRelease(e.object);
            }
        }
        oqdispose_PositionOffset_t(&q);
        EXPECT_EQ(q.offsets, nullptr);
        // In the split round the loop released 30 objects and dispose the other 170: 100 from the
        // lower part and 70 unconsumed upper ones.
        for (int i = 0; i < kEntries; ++i) ASSERT_EQ(counted.refs(i), 1) << i;
    }
}

TEST(Heap, PopsInKeyOrderAndTracksTheLowestKey) {
    PQueue_offset_t h;
    pqinit_offset_t(&h, 4);
    // An empty heap answers 0, which is why an entry of value 0 is refused at the end of this
    // test.
    EXPECT_EQ(pqpop_offset_t(&h), 0u);
    EXPECT_EQ(h.current, ki::sort::kNoCurrent);
    pqpush_offset_t(&h, 50);
    EXPECT_EQ(h.current, 50u);
    EXPECT_EQ(h.lowered, 1);
    EXPECT_EQ(h.size, 4);
    pqpush_offset_t(&h, 70 | (1ull << 63));
    EXPECT_EQ(h.size, 8);  // this push found next + 2 at the capacity: it doubled first
    EXPECT_EQ(h.lowered, 1);
    EXPECT_EQ(pqpop_offset_t(&h), 50u);
    EXPECT_EQ(h.lowered, 0);
    // Popping leaves current at the popped key, although the lowest entry still held is 70.
    EXPECT_EQ(h.current, 50u);
    // 60 becomes the lowest entry in the heap, but lowered is judged against current, which is
    // still 50.
    pqpush_offset_t(&h, 60);
    EXPECT_EQ(h.lowered, 0);  // 60 is not below 50
    pqpush_offset_t(&h, 20);
    EXPECT_EQ(h.current, 20u);
    EXPECT_EQ(h.lowered, 1);
    EXPECT_EQ(pqpop_offset_t(&h), 20u);
    EXPECT_EQ(pqpop_offset_t(&h), 60u);
    EXPECT_EQ(pqpop_offset_t(&h), 70 | (1ull << 63));  // flags travel
    // The key is remembered without its flag, while the pop itself returned the whole word.
    EXPECT_EQ(h.lastPopped, 70u);
    EXPECT_EQ(pqcount_offset_t(&h), 0);
    pqdispose_offset_t(&h);

    std::mt19937_64 rng(9);
    pqinit_offset_t(&h, 0);  // an empty array still grows
    std::vector<uint64_t> keys;
    for (int i = 0; i < 20000; ++i) {
        // Keys start at 1 because popping a value of 0 is a failed check. With 20000 draws from
        // 3000 keys, a key occurs about seven times.
        uint64_t k = 1 + rng() % 3000;
        keys.push_back(k);
        pqpush_offset_t(&h, k | ((rng() & 1) << 62));
    }
    std::sort(keys.begin(), keys.end());
    for (uint64_t k : keys) ASSERT_EQ(offset_t_GET_VALUE(pqpop_offset_t(&h)), k);
    pqpush_offset_t(&h, 1ull << 62);  // value 0 with a flag
    // The failed check happens in the child process, so the entry is still in this heap when it is
    // disposed.
    EXPECT_DEATH(pqpop_offset_t(&h), "GET_VALUE\\(top\\) != 0");
    pqdispose_offset_t(&h);
}

}  // namespace
