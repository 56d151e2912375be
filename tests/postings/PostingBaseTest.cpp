// Posting base: the stored forms of a posting at the edges between them, the 12-byte units the
// flush limits are told of, and many interleaved lists through the base's growth.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "postings/PostingBase.h"

namespace {

TermUpdate relative(uint32_t docId, uint32_t freq) {
    TermUpdate p{};
    p.rel.docId = docId;
    p.rel.freq = freq;
    return p;
}

TermUpdate update(uint64_t docId, uint32_t type) {
    TermUpdate p{};
    p.upd.link = 1;
    p.upd.docId = docId;
    p.upd.type = type;
    return p;
}

// A list built as the update set builds one: each new posting becomes the head, the old head
// moves into the base.
struct List {
    TermUpdate head{};
    std::vector<TermUpdate> pushed;  // oldest first

    void push(PostingBase *base, const TermUpdate &p) {
        if (!pushed.empty()) addToExistingTermUpdateList(base, &head, termUpdateIsUpdate(p));
        const uint32_t link = head.rel.link;
        head = p;
        head.rel.link = pushed.empty() ? p.rel.link : link;
        pushed.push_back(p);
    }
    void expect(const PostingBase *base) const {
        std::vector<TermUpdate> seen;
        PostingBaseForEach(base, head, [&](const TermUpdate &u) { seen.push_back(u); });
        ASSERT_EQ(seen.size(), pushed.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            const TermUpdate &want = pushed[pushed.size() - 1 - i];
            const TermUpdate &got = seen[i];
            ASSERT_EQ(termUpdateIsUpdate(got), termUpdateIsUpdate(want)) << i;
            if (termUpdateIsUpdate(want)) {
                EXPECT_EQ(got.upd.docId, want.upd.docId) << i;
                EXPECT_EQ(got.upd.type, want.upd.type) << i;
            } else {
                EXPECT_EQ(got.rel.docId, want.rel.docId) << i;
                EXPECT_EQ(got.rel.freq, want.rel.freq) << i;
            }
        }
    }
};

struct Base {
    PostingBase base;
    Base() { PostingBaseInit(&base); }
    ~Base() { PostingBaseDestroy(&base); }
};

TEST(PostingBase, StoredFormsRoundTripAtTheirBoundaries) {
    // Each posting follows a head of another form, so that every form is stored and read next
    // to every other; units: what the stored copy takes.
    const struct {
        TermUpdate p;
        uint32_t units;
    } cases[] = {
        {relative(1, 1), 1},
        {relative(0xFFFFFF, 255), 1},
        {relative(0x1000000, 1), 2},
        {relative(0xFFFFFF, 256), 2},
        {relative(5, 0), 2},
        {relative(UINT32_MAX, UINT32_MAX), 2},
        {update(1, kUpdatePostingAdded), 2},
        {update(UINT64_MAX >> 2, kUpdatePostingRemoved), 2},
        {relative(0, 7), 1},
        {update(0x1000000, kUpdatePostingAdded), 2},
        {relative(42, 3), 1},
    };
    Base b;
    List list;
    uint32_t expectedUsed = 1;
    for (size_t i = 0; i < std::size(cases); ++i) {
        list.push(&b.base, cases[i].p);
        if (i > 0) expectedUsed += cases[i - 1].units;
        EXPECT_EQ(b.base.used, expectedUsed) << "after case " << i;
        EXPECT_EQ(PostingBaseUnits(cases[i].p), cases[i].units) << i;
    }
    list.expect(&b.base);
}

TEST(PostingBase, CountsTwelveByteUnitsForTheFlushLimits) {
    const uint64_t before = PostingBaseCountedBytesAllBases();
    Base b;
    EXPECT_EQ(b.base.countedCapacity, kPostingBaseInitialUnits);
    EXPECT_EQ(PostingBaseCountedBytesAllBases() - before,
              uint64_t(kPostingBaseInitialUnits) * kPostingCountedUnitBytes);
    // Short, long and update postings: a relative posting counts one unit, an update two,
    // whatever they are stored in; the counted capacity doubles where a base of 12-byte units
    // would have grown.
    List list;
    uint64_t counted = 1;
    for (uint32_t i = 0; counted < kPostingBaseInitialUnits + 10; ++i) {
        const TermUpdate p = i % 3 == 0   ? relative(i, 1)
                             : i % 3 == 1 ? relative(0x2000000 + i, 2)
                                          : update(i + 1, kUpdatePostingAdded);
        if (!list.pushed.empty()) counted += termUpdateIsUpdate(list.head) ? 2 : 1;
        list.push(&b.base, p);
        ASSERT_EQ(b.base.countedUsed, counted);
    }
    EXPECT_EQ(b.base.countedCapacity, 2 * kPostingBaseInitialUnits);
    EXPECT_EQ(PostingBaseCountedBytesAllBases() - before,
              2 * uint64_t(kPostingBaseInitialUnits) * kPostingCountedUnitBytes);
    list.expect(&b.base);
}

TEST(PostingBase, RandomListsSurviveGrowth) {
    std::mt19937_64 rng(49);
    Base b;
    std::vector<List> lists(97);
    // Enough postings that the mapping doubles twice; values cluster at the form boundaries.
    const uint32_t ids[] = {0, 1, 0xFFFFFE, 0xFFFFFF, 0x1000000, 0x1000001, UINT32_MAX};
    const uint32_t freqs[] = {0, 1, 2, 254, 255, 256, 257, UINT32_MAX};
    for (uint32_t n = 0; n < 3 * 0xC0000; ++n) {
        List &list = lists[rng() % lists.size()];
        const uint64_t r = rng();
        TermUpdate p;
        if (r % 7 == 0) {
            p = update(1 + (rng() >> (r % 40)),
                       r & 8 ? kUpdatePostingAdded : kUpdatePostingRemoved);
        } else {
            const uint32_t id =
                r & 16 ? ids[rng() % std::size(ids)] : uint32_t(rng() >> (32 + r % 32));
            const uint32_t freq =
                r & 32 ? freqs[rng() % std::size(freqs)] : uint32_t(1 + rng() % 300);
            p = relative(id, freq);
        }
        list.push(&b.base, p);
    }
    EXPECT_GT(b.base.capacity, 2 * 0xC0000u);
    for (const List &list : lists) list.expect(&b.base);
}

}  // namespace
