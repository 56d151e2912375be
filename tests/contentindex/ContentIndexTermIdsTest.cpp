// Bulk resolution of term ids against real term-id tables: queues shared between nodes, the carried
// flag bit, dropped terms, position offsets per resolved posting, cancellation and the compacted
// form's sorting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <vector>

#include "ScratchDir.h"
#include "common/files/fd_obj.h"
#include "contentindex/ContentIndexTermIds.h"

namespace {

using kitest::ScratchDir;
using Offsets = std::vector<uint64_t>;

// A term-id table of count records, term t holding records.at(t) (0 when absent).
struct Table {
    TermIdStore t{};
    // EXPECT is used because gtest's fatal ASSERT macros cannot be used in a constructor. A failed
    // step is reported and the setup goes on.
    Table(const ScratchDir &dir, const char *name, uint32_t count,
          const std::map<TermId, uint64_t> &records) {
        _termIDStoreInit(&t, true);
        EXPECT_TRUE(
            termIDStoreInit(&t, fd_create(dir.fd(), name, O_RDWR | O_CREAT), true, false, 95));
        // The call takes the number of records to add, not the final size, so the records a fresh
        // table already has are subtracted. count must not be smaller than that, or the unsigned
        // difference wraps.
        EXPECT_EQ(termIdStoreAllocBulk(&t, count - t.termIdCount), 0);
        for (const auto &[id, offset] : records) EXPECT_TRUE(termIdStoreSetOffset(&t, id, offset));
    }
    ~Table() { termIdStoreDestroy(&t); }
};

struct Queue {
    OQueue_offset_t q{};
    explicit Queue(const Offsets &values = {}) {
        oqinit_offset_t(&q, 2);
        for (uint64_t v : values) oqpush_offset_t(&q, v);
    }
    ~Queue() { oqdispose_offset_t(&q); }
    // Copies the entries from 0 up to top, so the result stays comparable after the queue changes
    // again.
    Offsets values() const { return Offsets(q.offsets, q.offsets + q.top); }
};

// A queue entry can hold this bit beside the term id. The lookup has to ignore it and the result
// has to keep it: 5 with the bit goes in, 5000 with the bit comes out.
constexpr uint64_t kBit62 = kCIOffsetCarriedBit;

// The two tables hold records for the same ids with different values, so a result shows which one
// was read: term 3 is 3000 in postings and 33 in positions. dir is declared first because members
// are built in order and both tables create their file in it.
struct Tables {
    ScratchDir dir{"term-ids"};
    // Term ids 1..9: t -> 1000 t; terms 4 and 8 have no posting; 12 records in all.
    Table postings{dir,
                   "indexTermIds",
                   12,
                   {{1, 1000}, {2, 2000}, {3, 3000}, {5, 5000}, {6, 6000}, {7, 7000}, {9, 9000}}};
    Table positions{dir,
                    "indexPositionTable",
                    12,
                    {{1, 11}, {2, 22}, {3, 33}, {5, 55}, {6, 66}, {7, 77}, {9, 99}}};
};

TEST(ResolveTermIds, QueuesBecomeOffsetsInTermIdOrder) {
    struct Case {
        const char *what;
        Offsets in;
        Offsets out;
    };
    // The table has records 0 to 11, so 12 is the first id outside it: from 12, 40 and 9 only 9
    // survives. Duplicates are kept, one offset for each entry.
    const Case cases[] = {
        {"unsorted ids", {7, 1, 3}, {1000, 3000, 7000}},
        {"terms without a posting are dropped", {8, 4, 2}, {2000}},
        {"ids at or past the table's count are dropped", {12, 40, 9}, {9000}},
        {"every term lacks postings", {4, 8, 0}, {}},
        {"bit 62 is carried", {5 | kBit62, 6}, {5000 | kBit62, 6000}},
        {"a term twice", {3, 3}, {3000, 3000}},
        {"empty", {}, {}},
    };
    for (const Case &c : cases) {
        Tables t;
        Queue q(c.in);
        OQueue_offset_t *queues[] = {&q.q};
        const uint32_t flags[] = {0};
        ASSERT_EQ(
            ci_resolve_term_ids(&t.postings.t, &t.positions.t, 1, flags, queues, nullptr, nullptr),
            0)
            << c.what;
        EXPECT_EQ(q.values(), c.out) << c.what;
    }
}

TEST(ResolveTermIds, PositionsOnlyForNodesThatWantThemOnePerPosting) {
    Tables t;
    Queue a({9, 2, 4, 6}), b({3, 1}), shared({7, 5});
    Queue posA, posB, posShared1, posShared2;
    // Nodes 2 and 3 share a posting queue: it is resolved once, for node 2.
    OQueue_offset_t *queues[] = {&a.q, &b.q, &shared.q, &shared.q};
    OQueue_offset_t *positions[] = {&posA.q, &posB.q, &posShared1.q, &posShared2.q};
    // Either bit asks for positions: node 0 has 0x40, node 2 has 0x1000, node 1 has neither. Node
    // 3 has both and still gets nothing, because its queue was already resolved.
    const uint32_t flags[] = {0x40, 0, 0x1000, 0x1040};
    ASSERT_EQ(
        ci_resolve_term_ids(&t.postings.t, &t.positions.t, 4, flags, queues, positions, nullptr),
        0);
    EXPECT_EQ(a.values(), (Offsets{2000, 6000, 9000}));
    // Entry i here belongs to entry i of the postings. Term 4 has no posting, so it must not leave
    // a position behind either, or the later entries would shift.
    EXPECT_EQ(posA.values(), (Offsets{22, 66, 99}));
    EXPECT_EQ(b.values(), (Offsets{1000, 3000}));
    EXPECT_EQ(posB.values(), Offsets{});
    EXPECT_EQ(shared.values(), (Offsets{5000, 7000}));
    EXPECT_EQ(posShared1.values(), (Offsets{55, 77}));
    EXPECT_EQ(posShared2.values(), Offsets{});

    // Without a positions table nothing is appended, postings still resolve.
    Queue c({6, 1});
    Queue posC;
    OQueue_offset_t *queues2[] = {&c.q};
    OQueue_offset_t *positions2[] = {&posC.q};
    // flags[0] is 0x40, so this node does ask for positions; only the missing table keeps posC
    // empty.
    ASSERT_EQ(ci_resolve_term_ids(&t.postings.t, nullptr, 1, flags, queues2, positions2, nullptr),
              0);
    EXPECT_EQ(c.values(), (Offsets{1000, 6000}));
    EXPECT_EQ(posC.values(), Offsets{});
}

TEST(ResolveTermIds, ACancelLeavesOnlyResolvedOffsets) {
    Tables t;
    Queue a({1, 2, 3}), b({5, 6});
    OQueue_offset_t *queues[] = {&a.q, &b.q};
    const uint32_t flags[] = {0, 0};
    // The flag is already set when the call starts.
    KICancelFlag cancel(1);
    EXPECT_EQ(
        ci_resolve_term_ids(&t.postings.t, &t.positions.t, 2, flags, queues, nullptr, &cancel),
        kCICanceled);
    // An unresolved queue is emptied, since a term id left in it would be read as an offset by the
    // caller.
    EXPECT_EQ(a.values(), Offsets{});
    EXPECT_EQ(b.values(), Offsets{});
}

TEST(ResolveTermIds, CompactedQueuesSortOnlyObjectIdPaths) {
    Queue path({30, 10, 20}), word({30, 10, 20});
    OQueue_offset_t *queues[] = {&path.q, &word.q};
    // Only the queue flagged 0x100 is sorted; the 0x40 queue keeps the order it was pushed in.
    const uint32_t flags[] = {0x100, 0x40};
    ci_sort_compacted_queues(2, flags, queues);
    EXPECT_EQ(path.values(), (Offsets{10, 20, 30}));
    EXPECT_EQ(word.values(), (Offsets{30, 10, 20}));
}

TEST(ResolveTermIds, ClearedQueueIsEmptyAndUnsplit) {
    Queue q({5, 7, 1});
    oqsplit_offset_t(&q.q, 4);
    ci_clear_offset_queue(&q.q);
    EXPECT_EQ(q.q.top, 0);
    EXPECT_EQ(q.q.split, 0u);
    EXPECT_EQ(q.q.splitPoint, ~uint64_t(0));
    // A cleared queue takes new entries without being initialised again.
    oqpush_offset_t(&q.q, 3);
    EXPECT_EQ(q.values(), Offsets{3});
}

}  // namespace

namespace {

// A count that wraps (a difference taken the wrong way round) is refused before the table grows:
// it once grew a merge's tables to tens of gigabytes.
TEST(TermIdTable, WrappedGrowthIsRefusedAndTheFileStaysSmall) {
    ScratchDir dir{"term-ids-wrap"};
    Table table{dir, "indexTermIds", 3, {{1, 1000}}};
    EXPECT_EQ(termIdStoreAllocBulk(&table.t, 0u - 1u), EOVERFLOW);
    // With the 3 existing records this sum is exactly 4294967296, which wraps to 0 in 32 bits, so
    // a check on the wrapped total alone would let it through.
    EXPECT_EQ(termIdStoreAllocBulk(&table.t, UINT32_MAX - 2), EOVERFLOW);
    EXPECT_EQ(table.t.termIdCount, 3u);
    struct stat st {};
    ASSERT_EQ(fstatat(dir.fd(), "indexTermIds", &st, 0), 0);
    EXPECT_LT(st.st_size, 1 << 20);
    // The refusals left the table usable: 3 + 2 records.
    EXPECT_EQ(termIdStoreAllocBulk(&table.t, 2), 0);
    EXPECT_EQ(table.t.termIdCount, 5u);
}

}  // namespace
