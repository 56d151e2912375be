// CIIndexSet against a std::set model over random operation sequences in both forms, plus the
// switch rule, window moves, enumeration, counting of long spans and the clipped-range log.
#include "common/indexset/CIIndexSet.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "TestLog.h"
#include "base/KILog.h"

namespace {

// Owns one reference and releases it at the end of the scope, also when an ASSERT returns early.
// Copying is off because two owners would release the same reference twice.
struct SetOwner {
    CIIndexSetRef s;
    SetOwner(uint32_t start, uint32_t end, uint32_t kind)
        : s(CIIndexSetCreateWithRange(nullptr, start, end, kind)) {}
    ~SetOwner() { TSRelease(s); }
    SetOwner(const SetOwner &) = delete;
    SetOwner &operator=(const SetOwner &) = delete;
};

// The expected state: an inclusive window and the members inside it. Unlike an enumeration, the
// model can hold id 0.
struct Model {
    uint32_t start, end;
    std::set<uint32_t> m;
    // Moving the window drops the members that fall outside it, and widening it again later does
    // not bring them back.
    void window(uint32_t s, uint32_t e) {
        start = s;
        end = e;
        std::erase_if(m, [&](uint32_t x) { return x < s || x > e; });
    }
};

// In bitmap form _count holds a marker instead of a number of members, so this must be asked
// before _count or _front is used as an array position.
bool is_bitmap(CIIndexSetRef s) { return s->_count == kCIIndexSetBitmap; }

// Ids come out in descending order and 0 means the end, so a member 0 is missing from the result.
std::vector<uint32_t> enumerate(CIIndexSetRef s, uint32_t lo, uint32_t hi) {
    std::vector<uint32_t> out;
    CIIndexSetEnumerator e;
    CIIndexSetInitializeEnumeratorForRange(s, &e, lo, hi);
    while (uint32_t id = CIIndexSetEnumeratorNext(&e)) out.push_back(id);
    CIIndexSetEnumeratorDispose(&e);
    return out;
}

// Walks the model backwards and skips 0 to match what enumerate() returns for the same range.
std::vector<uint32_t> model_range(const Model &m, uint32_t lo, uint32_t hi) {
    std::vector<uint32_t> out;
    for (auto it = m.m.rbegin(); it != m.m.rend(); ++it)
        if (*it >= lo && *it <= hi && *it != 0) out.push_back(*it);
    return out;
}

// Layout invariants of either form, then the members against the model.
void expect_same(CIIndexSetRef s, const Model &m, const std::string &where) {
    ASSERT_EQ(s->_start, m.start) << where;
    ASSERT_EQ(s->_end, m.end) << where;
    if (!is_bitmap(s)) {
        // The array form keeps a gap inside its storage: _front ids at the start and the other
        // _count - _front at the very end. With _size 16, _count 5 and _front 2, the ids sit in
        // slots 0-1 and 13-15.
        ASSERT_LE(s->_front, s->_count) << where;
        ASSERT_LE(s->_count, s->_size) << where;
        std::vector<uint32_t> all;
        for (uint32_t i = 0; i < s->_front; ++i) all.push_back(s->_data[i]);
        for (uint32_t i = s->_size - (s->_count - s->_front); i < s->_size; ++i)
            all.push_back(s->_data[i]);
        // Strictly descending across the gap, which also rules out duplicates.
        for (size_t i = 1; i < all.size(); ++i) ASSERT_GT(all[i - 1], all[i]) << where;
        for (uint32_t x : all) ASSERT_TRUE(x >= m.start && x <= m.end) << where;
    } else {
        // Rounds the number of ids up to whole 32-bit words: window 1..33 has 33 ids, and (32 +
        // 32) >> 5 gives 2. The sum is made in 64 bits because it could wrap for a very wide
        // window.
        uint32_t words = static_cast<uint32_t>((uint64_t{m.end} - m.start + 32) >> 5);
        ASSERT_EQ(s->_size, words) << where;
        // The number of bits in use in the last word, with 0 meaning that the word is full. For 33
        // ids it is 1, so bits 1 to 31 must be clear; stray bits there would be counted as
        // members.
        uint32_t used = (m.end - m.start + 1) & 31;
        if (used) {
            ASSERT_EQ(s->_data[words - 1] >> used, 0u) << where << ": bits past the window";
        }
    }
    ASSERT_EQ(enumerate(s, 0, 0xFFFFFFFF), model_range(m, 0, 0xFFFFFFFF)) << where;
    // The count includes a member 0, which the enumeration just compared cannot show.
    uint32_t expected = static_cast<uint32_t>(m.m.size());
    if (m.start != m.end) {
        ASSERT_EQ(CIIndexSetCountItemsInRange(s, m.start, m.end), expected) << where;
    }
}

// A random set over [start, end] in the asked form, with its model.
void fill_random(CIIndexSetRef s, Model &m, std::mt19937 &rng, uint32_t n) {
    // Draws can repeat, so the set may end up with fewer than n members. The window must hold
    // fewer than 2^32 ids, or the + 1 wraps to 0 and the remainder divides by zero.
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t id = m.start + rng() % (m.end - m.start + 1);
        CIIndexSetAddIndex(s, id);
        m.m.insert(id);
    }
}

// Applies 400 random operations to the set and to the model and compares them after every step.
// The seed fixes the whole sequence, so the seed and step in a failure message are enough to
// repeat it.
void random_run(uint32_t seed, uint32_t start, uint32_t width, bool startBitmap) {
    std::mt19937 rng(seed);
    Model m{start, start + width, {}};
    SetOwner owner(m.start, m.end, startBitmap ? kCIIndexSetKindBitmap : kCIIndexSetKindArray);
    CIIndexSetRef s = owner.s;
    // Inclusive at both ends and needs lo <= hi. The width is computed in 64 bits so that the full
    // 32-bit range does not wrap to 0.
    auto pick = [&](uint32_t lo, uint32_t hi) {
        return lo + static_cast<uint32_t>(rng() % (uint64_t{hi} - lo + 1));
    };
    bool sawArray = !is_bitmap(s), sawBitmap = is_bitmap(s);
    for (int step = 0; step < 400; ++step) {
        std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
        // Ranges may begin up to 20 ids outside the window on either side, so clipping is
        // exercised as well. The test before the subtraction keeps a small start from wrapping
        // round.
        uint32_t lo = pick(m.start > 20 ? m.start - 20 : 1, m.end + 20);
        uint32_t hi = pick(lo, lo + width / 3 + 1);
        uint32_t op = rng() % 12;
        if (op <= 2) {  // single ids, near each other so the gap follows
            uint32_t id = pick(m.start, m.end);
            // Steps of at most 5 keep the ids close together but can walk out of the window.
            // Adding such an id must change nothing, and removing it must report false, as erasing
            // from the model does.
            for (int k = 0; k < 8; ++k, id = pick(id > 5 ? id - 5 : 0, id + 5)) {
                if (rng() % 3) {
                    CIIndexSetAddIndex(s, id);
                    if (id >= m.start && id <= m.end) m.m.insert(id);
                } else {
                    bool was = m.m.erase(id) != 0;
                    ASSERT_EQ(CIIndexSetRemoveIndex(s, id), was) << where;
                }
                ASSERT_EQ(CIIndexSetHasIndex(s, id), m.m.count(id) != 0) << where;
            }
        } else if (op <= 5) {  // two-set operations with a set of either form
            // Half of the other sets try to share this window's end and the rest get one of their
            // own, so windows that line up and windows that are offset are both combined.
            bool sameEnd = rng() % 2;
            uint32_t oStart = pick(m.start > 30 ? m.start - 30 : 1, m.start + 30);
            uint32_t oEnd = sameEnd
                                ? std::max(m.end, oStart)
                                : pick(std::max(oStart, m.end - 30), std::max(oStart, m.end + 30));
            SetOwner other(oStart, oEnd, rng() % 2 ? kCIIndexSetKindBitmap : kCIIndexSetKindArray);
            Model om{oStart, oEnd, {}};
            fill_random(other.s, om, rng, rng() % (width / 2 + 2));
            // A two-set operation acts where the asked range and both windows overlap. For
            // 90..210, a window 100..200 and another 120..250 that is 120..200; if clo ends up
            // above chi, nothing may change.
            uint32_t clo = std::max({lo, m.start, oStart}), chi = std::min({hi, m.end, oEnd});
            if (op == 3) {
                CIIndexSetAddRange(s, other.s, lo, hi);
                for (uint32_t x : om.m)
                    if (x >= clo && x <= chi) m.m.insert(x);
            } else if (op == 4) {
                CIIndexSetRemoveRange(s, other.s, lo, hi);
                for (uint32_t x : om.m)
                    if (x >= clo && x <= chi) m.m.erase(x);
            } else {
                // Members outside clo..chi stay, even those the other set lacks, because its
                // window says nothing about them.
                CIIndexSetIntersectRanges(s, other.s, lo, hi);
                std::erase_if(
                    m.m, [&](uint32_t x) { return x >= clo && x <= chi && om.m.count(x) == 0; });
            }
            // The second operand must come through unchanged, in layout as well as in members.
            expect_same(other.s, om, where + " (other)");
        } else if (op == 6) {
            CIIndexSetAddIndexesInRange(s, lo, hi);
            for (uint64_t x = std::max(lo, m.start); x <= std::min(hi, m.end); ++x)
                m.m.insert(static_cast<uint32_t>(x));
        } else if (op == 7) {
            // Inversion does not clip: the window grows to cover lo..hi, so the model widens its
            // bounds before it toggles the ids.
            CIIndexSetInvertRange(s, lo, hi);
            m.start = std::min(m.start, lo);
            m.end = std::max(m.end, hi);
            for (uint64_t x = lo; x <= hi; ++x) {
                auto id = static_cast<uint32_t>(x);
                if (!m.m.erase(id)) m.m.insert(id);
            }
        } else if (op == 8) {
            uint32_t length = rng() % (width + 40);
            uint64_t first = pick(m.start > 20 ? m.start - 20 : 0, m.end);
            std::vector<uint8_t> bits((length + 7) / 8);
            for (auto &b : bits) b = static_cast<uint8_t>(rng() & rng());
            // A null bit vector stands for all bits set, so the whole span is added.
            bool all = rng() % 5 == 0;
            CIIndexSetAddRangeFromBitVector(s, first, length, all ? nullptr : bits.data());
            for (uint32_t k = 0; k < length; ++k) {
                // Bits run from the highest id down. With first 100 and length 10, bit 0 is id 109
                // and bit 9, found in byte 1 under mask 2, is id 100.
                uint64_t id = first + length - 1 - k;
                bool on = all || ((bits[k >> 3] >> (k & 7)) & 1);
                if (on && id >= m.start && id <= m.end) m.m.insert(static_cast<uint32_t>(id));
            }
        } else if (op == 9) {
            // lo is at least 1 here, so it does not matter that model_range leaves out id 0.
            ASSERT_EQ(CIIndexSetCountItemsInRange(s, lo, hi),
                      lo == hi ? m.m.count(lo)
                               : model_range(m, std::max(lo, m.start), std::min(hi, m.end)).size())
                << where;
            ASSERT_EQ(enumerate(s, lo, hi), model_range(m, lo, hi)) << where;
        } else if (op == 10) {  // move the window a little either way, or widen it
            uint32_t ns = pick(m.start > 40 ? m.start - 40 : 1, m.start + 40);
            // The new end is never below the new start, though the window may shrink to one id or
            // leave the old one entirely; members outside it are lost.
            uint32_t ne = std::max(ns, pick(m.end > 40 ? m.end - 40 : 1, m.end + 40));
            CIIndexSetSetIndexRange(s, ns, ne);
            m.window(ns, ne);
        } else {
            std::vector<uint32_t> ids;
            // The limit is drawn anew on each pass, so the lists are mostly short and sometimes
            // empty.
            for (uint32_t k = 0; k < rng() % 40; ++k) ids.push_back(pick(m.start, m.end));
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            bool add = rng() % 2;
            if (add) {
                CIIndexSetAddSortedIndexes(s, ids.data(), static_cast<uint32_t>(ids.size()), false);
                m.m.insert(ids.begin(), ids.end());
            } else {
                // The last argument tells the order of the ids: false for ascending, as in the add
                // above, and true for descending.
                std::reverse(ids.begin(), ids.end());
                CIIndexSetRemoveSortedIndexes(s, ids.data(), static_cast<uint32_t>(ids.size()),
                                              true);
                for (uint32_t x : ids) m.m.erase(x);
            }
        }
        expect_same(s, m, where);
        // A failed ASSERT in expect_same leaves only that function, so the run has to stop itself
        // here; going on would report every later step as well.
        if (::testing::Test::HasFatalFailure()) return;
        sawArray |= !is_bitmap(s);
        sawBitmap |= is_bitmap(s);
    }
    // An array over a window this wide is expected to turn into a bitmap during the run. Otherwise
    // the seed has tested one form only.
    if (!startBitmap && width > 64) {
        EXPECT_TRUE(sawArray && sawBitmap) << "seed " << seed;
    }
}

TEST(CIIndexSet, RandomOperationsMatchModel) {
    // Widths are one less than the number of ids. 31 fills exactly one bitmap word, 95 exactly
    // three, and 64 gives 65 ids, which leaves a single bit in use in the third word.
    const struct {
        uint32_t start, width;
        bool bitmap;
    } kRuns[] = {{1, 200, false}, {1000, 3000, false},  {77, 95, false},
                 {5, 2000, true}, {3000000, 64, false}, {1, 31, true}};
    uint32_t seed = 1;
    for (const auto &r : kRuns) {
        for (int k = 0; k < 6; ++k) {
            random_run(seed++, r.start, r.width, r.bitmap);
            if (HasFatalFailure()) return;
        }
    }
}

// Intersections of sets of very different sizes (the shorter side is looked up in the longer)
// and of like sizes, in part of the window and in all of it, for arrays and for bitmaps.
TEST(CIIndexSet, IntersectionOfUnevenAndEvenSets) {
    const struct {
        uint32_t end, setCount, otherCount;
        uint32_t kind, otherKind;
        uint32_t lo, hi;
    } kCases[] = {
        {1000000, 3, 5000, kCIIndexSetKindArray, kCIIndexSetKindArray, 1, 1000000},
        {1000000, 5000, 3, kCIIndexSetKindArray, kCIIndexSetKindArray, 1, 1000000},
        {1000000, 40, 4000, kCIIndexSetKindArray, kCIIndexSetKindArray, 250000, 750000},
        {1000000, 4000, 40, kCIIndexSetKindArray, kCIIndexSetKindArray, 250000, 750000},
        {1000000, 3000, 3000, kCIIndexSetKindArray, kCIIndexSetKindArray, 1, 1000000},
        {1000000, 3000, 3000, kCIIndexSetKindArray, kCIIndexSetKindArray, 400000, 400100},
        {1000000, 0, 100, kCIIndexSetKindArray, kCIIndexSetKindArray, 1, 1000000},
        {1000000, 100, 0, kCIIndexSetKindArray, kCIIndexSetKindArray, 1, 1000000},
        {5000, 2500, 2500, kCIIndexSetKindBitmap, kCIIndexSetKindBitmap, 1, 5000},
        {5000, 2500, 2500, kCIIndexSetKindBitmap, kCIIndexSetKindBitmap, 40, 47},
        {5000, 2500, 2500, kCIIndexSetKindBitmap, kCIIndexSetKindBitmap, 33, 4000},
        {5000, 4000, 300, kCIIndexSetKindBitmap, kCIIndexSetKindBitmap, 100, 164},
        {5000, 300, 4000, kCIIndexSetKindBitmap, kCIIndexSetKindBitmap, 2, 4999},
    };
    std::mt19937 rng(5);
    for (const auto &c : kCases) {
        const std::string where = std::to_string(c.setCount) + "/" + std::to_string(c.otherCount) +
                                  " in [" + std::to_string(c.lo) + ", " + std::to_string(c.hi) +
                                  "]";
        Model m{1, c.end, {}}, om{1, c.end, {}};
        SetOwner s(1, c.end, c.kind), other(1, c.end, c.otherKind);
        for (auto [set, model, count] :
             {std::tuple{s.s, &m, c.setCount}, std::tuple{other.s, &om, c.otherCount}}) {
            // Half of the smaller side's ids are drawn from the other side's, so that there is
            // something to keep.
            while (model->m.size() < count) {
                // The loop runs until the model has enough distinct ids, because draws repeat.
                // Each count is below the window's size, so it can finish.
                uint32_t id = 1 + rng() % c.end;
                const Model &peer = model == &m ? om : m;
                if (!peer.m.empty() && rng() % 2) {
                    auto it = peer.m.begin();
                    std::advance(it, rng() % peer.m.size());
                    id = *it;
                }
                model->m.insert(id);
            }
            std::vector<uint32_t> ids(model->m.begin(), model->m.end());
            CIIndexSetAddSortedIndexes(set, ids.data(), static_cast<uint32_t>(ids.size()), false);
        }
        // Filling must not have changed the form the case asks for. A bitmap for 1000000 ids takes
        // 31250 words, far more than an array of 5000 ids.
        ASSERT_EQ(is_bitmap(s.s), c.kind == kCIIndexSetKindBitmap) << where;
        CIIndexSetIntersectRanges(s.s, other.s, c.lo, c.hi);
        std::erase_if(m.m,
                      [&](uint32_t x) { return x >= c.lo && x <= c.hi && om.m.count(x) == 0; });
        expect_same(s.s, m, where);
        expect_same(other.s, om, where + " (other)");
    }
}

TEST(CIIndexSet, SeventeenthInsertionSwitchesToBitmap) {
    // A window of 1024 ids needs 32 bitmap words. The 16-slot array is full after 16 ids, and
    // doubling it would take 32 words too, so the next insertion switches instead.
    SetOwner o(0, 1023, kCIIndexSetKindArray);
    for (uint32_t i = 1; i <= 16; ++i) CIIndexSetAddIndex(o.s, i * 7);
    EXPECT_FALSE(is_bitmap(o.s));
    EXPECT_EQ(o.s->_size, 16u);
    CIIndexSetAddIndex(o.s, 1000);
    ASSERT_TRUE(is_bitmap(o.s));
    EXPECT_EQ(o.s->_size, 32u);
    EXPECT_EQ(CIIndexSetCountItemsInRange(o.s, 0, 1023), 17u);
    EXPECT_TRUE(CIIndexSetHasIndex(o.s, 1000));
    EXPECT_TRUE(CIIndexSetHasIndex(o.s, 112));

    // A larger window doubles the array instead.
    SetOwner big(0, 100000, kCIIndexSetKindArray);
    for (uint32_t i = 1; i <= 17; ++i) CIIndexSetAddIndex(big.s, i);
    EXPECT_FALSE(is_bitmap(big.s));
    EXPECT_EQ(big.s->_size, 32u);
}

TEST(CIIndexSet, CountingAndEnumerationEnds) {
    for (uint32_t kind : {kCIIndexSetKindArray, kCIIndexSetKindBitmap}) {
        SetOwner o(0, 500, kind);
        // Both ends of the window are members. Id 0 is counted but not enumerated, hence 5 members
        // in the counts below and 4 ids in the list.
        for (uint32_t id : {0u, 10u, 20u, 30u, 500u}) CIIndexSetAddIndex(o.s, id);
        EXPECT_EQ(CIIndexSetCountItemsInRange(o.s, 10, 10), 1u);
        EXPECT_EQ(CIIndexSetCountItemsInRange(o.s, 11, 11), 0u);
        EXPECT_EQ(CIIndexSetCountItemsInRange(o.s, 600, 600), 0u);
        EXPECT_EQ(CIIndexSetCountItemsInRange(nullptr, 10, 10), 0u);
        EXPECT_EQ(CIIndexSetCountItemsInRange(o.s, 10, 30), 3u);
        EXPECT_EQ(CIIndexSetCountItemsInRange(o.s, 0, 0xFFFFFFFF), 5u);
        EXPECT_EQ(CIIndexSetCountItemsInRange(o.s, 31, 20), 0u);
        EXPECT_EQ(enumerate(o.s, 0, 1000), (std::vector<uint32_t>{500, 30, 20, 10}))
            << "member 0 ends the enumeration";
        EXPECT_EQ(enumerate(o.s, 11, 499), (std::vector<uint32_t>{30, 20}));
        CIIndexSetEnumerator e;
        CIIndexSetInitializeEnumeratorForRange(o.s, &e, 25, 1000);
        EXPECT_EQ(CIIndexSetEnumeratorNext(&e), 500u);
        EXPECT_EQ(CIIndexSetEnumeratorNext(&e), 30u);
        EXPECT_EQ(CIIndexSetEnumeratorNext(&e), 0u);
        // Asking again after the end must keep giving 0.
        EXPECT_EQ(CIIndexSetEnumeratorNext(&e), 0u);
        CIIndexSetEnumeratorDispose(&e);
        // Disposing resets the enumerator, so it no longer points at the set.
        EXPECT_EQ(e.low, 0xFFFFFFFFu);
        EXPECT_EQ(e.set, nullptr);
    }
}

TEST(CIIndexSet, InvertTwiceRestores) {
    SetOwner o(100, 200, kCIIndexSetKindArray);
    for (uint32_t id : {101u, 150u, 199u}) CIIndexSetAddIndex(o.s, id);
    CIIndexSetInvertRange(o.s, 50, 260);
    ASSERT_TRUE(is_bitmap(o.s));
    EXPECT_EQ(o.s->_start, 50u);
    EXPECT_EQ(o.s->_end, 260u);
    // 50..260 holds 211 ids and three of them were members, which leaves 208 after the flip. The
    // second inversion brings back just those three, although the window stays widened.
    EXPECT_EQ(CIIndexSetCountItemsInRange(o.s, 50, 260), 211u - 3u);
    CIIndexSetInvertRange(o.s, 50, 260);
    EXPECT_EQ(enumerate(o.s, 0, 1000), (std::vector<uint32_t>{199, 150, 101}));
}

TEST(CIIndexSet, BitmapWindowMovesKeepMembers) {
    SetOwner o(1000, 5000, kCIIndexSetKindBitmap);
    Model m{1000, 5000, {}};
    std::mt19937 rng(3);
    fill_random(o.s, m, rng, 700);
    // 40 is no multiple of 32, so the bits cannot be moved as whole words; they have to shift
    // within words too.
    CIIndexSetSetIndexRange(o.s, 1040, 5040);
    m.window(1040, 5040);
    expect_same(o.s, m, "up by 40");
    CIIndexSetSetIndexRange(o.s, 900, 6000);
    m.window(900, 6000);
    expect_same(o.s, m, "widened");
    // Id 5500 entered the window through the widening, so its bit must start out clear.
    EXPECT_FALSE(CIIndexSetHasIndex(o.s, 5500));
}

TEST(CIIndexSet, EmptyOtherSet) {
    for (uint32_t kind : {kCIIndexSetKindArray, kCIIndexSetKindBitmap}) {
        for (uint32_t okind : {kCIIndexSetKindArray, kCIIndexSetKindBitmap}) {
            SetOwner o(1, 100, kind), empty(1, 100, okind);
            auto refill = [&] {
                for (uint32_t id = 10; id <= 90; id += 10) CIIndexSetAddIndex(o.s, id);
            };
            refill();
            CIIndexSetRemoveRange(o.s, empty.s, 1, 100);
            EXPECT_EQ(CIIndexSetCountItemsInRange(o.s, 1, 100), 9u);
            CIIndexSetAddRange(o.s, empty.s, 1, 100);
            EXPECT_EQ(CIIndexSetCountItemsInRange(o.s, 1, 100), 9u);
            // The empty set clears 30 to 60, which lie inside 25..65, and leaves the members on
            // either side.
            CIIndexSetIntersectRanges(o.s, empty.s, 25, 65);
            EXPECT_EQ(enumerate(o.s, 1, 100), (std::vector<uint32_t>{90, 80, 70, 20, 10}));
        }
    }
}

// Id 0 ends an enumeration, but the walks over another set's members must still see it.
TEST(CIIndexSet, MemberZeroInTheOtherSet) {
    for (uint32_t kind : {kCIIndexSetKindArray, kCIIndexSetKindBitmap}) {
        SetOwner other(0, 300, kCIIndexSetKindBitmap);  // a different end from the set's
        for (uint32_t id : {0u, 5u, 64u}) CIIndexSetAddIndex(other.s, id);
        SetOwner s(0, 200, kind);
        CIIndexSetAddRange(s.s, other.s, 0, 1000);
        EXPECT_TRUE(CIIndexSetHasIndex(s.s, 0));
        EXPECT_EQ(CIIndexSetCountItemsInRange(s.s, 0, 200), 3u);
        CIIndexSetAddIndex(s.s, 7);
        // 7 is dropped because the other set lacks it, 0 and 5 are kept, and 64 survives since it
        // lies outside 0..10. That makes 3 members again.
        CIIndexSetIntersectRanges(s.s, other.s, 0, 10);
        EXPECT_EQ(CIIndexSetCountItemsInRange(s.s, 0, 200), 3u);
        EXPECT_FALSE(CIIndexSetHasIndex(s.s, 7));
        CIIndexSetRemoveRange(s.s, other.s, 0, 10);
        EXPECT_FALSE(CIIndexSetHasIndex(s.s, 0));
        EXPECT_EQ(enumerate(s.s, 0, 200), std::vector<uint32_t>{64});
    }
}

TEST(CIIndexSet, RangesMissingTheWindowsAreLogged) {
    kitest::LogCapture log(LOG_CI, kKILogInfo);
    SetOwner a(100, 200, kCIIndexSetKindArray), b(300, 400, kCIIndexSetKindArray);
    CIIndexSetAddIndex(a.s, 150);
    CIIndexSetAddIndex(b.s, 350);
    // The windows 100..200 and 300..400 do not meet: the clipped range starts at 300 and ends at
    // 200, and those are the numbers the log line shows.
    CIIndexSetAddRange(a.s, b.s, 0, 1000);
    CIIndexSetIntersectRanges(a.s, b.s, 0, 1000);
    // Passing the set as its own operand gives a range that misses the window from above, 500
    // against an end of 200. Its member 150 must stay.
    CIIndexSetRemoveRange(a.s, a.s, 500, 600);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(enumerate(a.s, 0, 1000), (std::vector<uint32_t>{150}));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("300 start, end:200"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find("500 start, end:200"), std::string::npos) << lines[2];
}

TEST(CIIndexSet, PopcountOfLongSpans) {
    std::mt19937 rng(11);
    std::vector<uint32_t> words(5000);
    for (auto &w : words) w = rng() & rng() ? rng() : ~0u;
    for (uint64_t n : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 64u, 65u, 100u, 1000u, 4999u}) {
        uint64_t want = 0;
        // Both functions take the length in words. Counting from word 1 moves the start off the
        // allocation's own alignment, and n = 4999 still ends at the last word.
        for (uint64_t i = 0; i < n; ++i) want += __builtin_popcount(words[i + 1]);
        EXPECT_EQ(array_popcount32(words.data() + 1, n), want) << n;
        EXPECT_EQ(array_popcount8(words.data() + 1, n), want) << n;
    }
    // Every span length from one word to a few hundred, at ragged edges, through the set.
    SetOwner o(7, 7 + 32 * 400, kCIIndexSetKindBitmap);
    Model m{7, 7 + 32 * 400, {}};
    fill_random(o.s, m, rng, 6000);
    std::vector<uint32_t> prefix;  // members at or below each id
    // The length grows by half plus 5 each time (1, 6, 14, 26, 44, 71 and so on) while the start
    // moves by 13, so the edges fall at changing bit positions.
    for (uint32_t lo = 7, len = 1; lo + len <= m.end; lo += 13, len = len * 3 / 2 + 5) {
        uint32_t hi = lo + len;
        auto want = std::distance(m.m.lower_bound(lo), m.m.upper_bound(hi));
        ASSERT_EQ(CIIndexSetCountItemsInRange(o.s, lo, hi), static_cast<uint32_t>(want))
            << lo << ".." << hi;
    }
    // A million-id span.
    SetOwner big(1, 1000000, kCIIndexSetKindBitmap);
    CIIndexSetAddIndexesInRange(big.s, 3, 999990);
    for (uint32_t id = 5; id < 999990; id += 3) CIIndexSetRemoveIndex(big.s, id);
    // Every third id from 5 up to 999989 goes: 333328 steps and the first one make 333329. Of the
    // 999988 ids added, 666659 remain.
    uint32_t removed = (999989 - 5) / 3 + 1;
    EXPECT_EQ(CIIndexSetCountItemsInRange(big.s, 1, 1000000), 999988u - removed);
}

TEST(CIIndexSet, ExpandingRange) {
    SetOwner o(0, 0, kCIIndexSetKindArray);
    CIIndexSetAddIndexExpandingRange(o.s, 12);  // lowest set bit 2: from 8, doubled to 16
    EXPECT_EQ(o.s->_end, 16u);
    // The end lands on 128, the first power of two that reaches 100.
    CIIndexSetAddIndexExpandingRange(o.s, 100);
    EXPECT_EQ(o.s->_end, 128u);
    CIIndexSetAddIndexExpandingRange(o.s, 0x80000001u);  // doubling must stop at 32 bits
    EXPECT_EQ(o.s->_end, 0xFFFFFFFFu);
    // Members added under the smaller windows must survive each growth.
    EXPECT_EQ(enumerate(o.s, 0, 0xFFFFFFFF), (std::vector<uint32_t>{0x80000001u, 100, 12}));

    SetOwner b(50, 60, kCIIndexSetKindBitmap);
    CIIndexSetAddIndexExpandingRange(b.s, 10);  // below the window: not added
    // Doubling the end 60 gives 120, which covers 61. The start stays at 50, as only the end
    // expands.
    CIIndexSetAddIndexExpandingRange(b.s, 61);
    EXPECT_EQ(b.s->_end, 120u);
    EXPECT_EQ(enumerate(b.s, 0, 1000), (std::vector<uint32_t>{61}));
}

// The whole 32-bit window: its bitmap would have 2^27 words, so an array must not switch early.
TEST(CIIndexSet, FullWindowArrayGrows) {
    // This window has 2^32 ids, a number that wraps to 0 in 32 bits. A bitmap size worked out from
    // that would look tiny and make the array switch at once.
    SetOwner o(0, 0xFFFFFFFF, kCIIndexSetKindArray);
    // The largest id is 999 * 4000000 + 1 = 3996000001, which still fits in 32 bits, so the 1000
    // ids are distinct.
    for (uint32_t i = 0; i < 1000; ++i) CIIndexSetAddIndex(o.s, i * 4000000u + 1);
    EXPECT_FALSE(is_bitmap(o.s));
    EXPECT_EQ(CIIndexSetCountItemsInRange(o.s, 0, 0xFFFFFFFF), 1000u);
}

TEST(CIIndexSet, FrameworkTypeRegisteredOnce) {
    // Sized before the threads start, so each thread writes its own slot without a lock and the
    // storage does not move.
    std::vector<TSTypeID> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&seen, t] {
            CIIndexSetRef s = CIIndexSetCreateWithRange(nullptr, 0, 100, kCIIndexSetKindArray);
            seen[t] = TSGetTypeID(s);
            TSRelease(s);
        });
    }
    for (auto &th : threads) th.join();
    for (TSTypeID id : seen) EXPECT_EQ(id, seen[0]);
    // Equal ids alone would also pass if every registration had failed in the same way, so the
    // shared value must be a real type id.
    ASSERT_NE(seen[0], static_cast<TSTypeID>(kTSRuntimeNotATypeID));
    EXPECT_STREQ(TSRuntimeGetClassWithTypeID(seen[0])->className, "CIIndexSet");

    CIIndexSetRef s = CIIndexSetCreateWithRange(nullptr, 0, 100, kCIIndexSetKindBitmap);
    // Creation gives one reference and this adds a second, so it takes both releases below to free
    // the set.
    TSRetain(s);
    EXPECT_EQ(TSGetRetainCount(s), 2);
    TSRelease(s);
    TSRelease(s);  // frees the bitmap (checked by the leak detector)
}

}  // namespace
