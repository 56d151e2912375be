// Content-index choice and the flush with its split decision, over content indexes of a test
// hook table (each one a small record) installed in an index created for the test.
#include "core/index/KICISelect.h"

#include <gtest/gtest.h>

#include <vector>

#include "OpenIndexFixture.h"

namespace {

using indextest::OpenIndex;

struct FakeCI {
    uint32_t id = 1;
    uint64_t base = 1, count = 0;
    bool writable = true, valid = true, compacted = false;
    uint32_t merges = 0, transaction = 0;
    uint64_t deletes = 0, size = 0;
    uint8_t split = 0;
    int flushResult = 0;
    std::atomic<int> flushes{0}, issued{0}, invalidated{0};
};
struct FakeList {
    std::vector<FakeCI *> items;
    uint32_t current = ~0u;
};

FakeCI *F(const ContentIndex *c) {
    return reinterpret_cast<FakeCI *>(const_cast<ContentIndex *>(c));
}
const FakeList *L(const ContentIndexList *l) { return reinterpret_cast<const FakeList *>(l); }
ContentIndex *C(FakeCI *f) { return reinterpret_cast<ContentIndex *>(f); }
ContentIndexList *LL(FakeList *l) { return reinterpret_cast<ContentIndexList *>(l); }

ki_content_index_ops fake_ops() {
    ki_content_index_ops o = ki_default_ci_ops();
    o.list_count = [](const ContentIndexList *l) { return l ? uint32_t(L(l)->items.size()) : 0u; };
    o.list_at = [](const ContentIndexList *l, uint32_t i) {
        return l && i < L(l)->items.size() ? C(L(l)->items[i]) : nullptr;
    };
    o.list_current = [](const ContentIndexList *l) { return l ? L(l)->current : ~0u; };
    o.find = [](const ContentIndexList *l, const void *ci, uint32_t *pos) {
        for (uint32_t i = 0; l && i < L(l)->items.size(); i++)
            if (C(L(l)->items[i]) == ci) return *pos = i, true;
        return false;
    };
    o.list_free = [](ContentIndexList *) {};
    o.ci_valid = [](const ContentIndex *c) { return F(c)->valid; };
    o.ci_writable = [](const ContentIndex *c) { return F(c)->writable; };
    o.ci_id = [](const ContentIndex *c) { return F(c)->id; };
    o.ci_base_docid = [](const ContentIndex *c) { return F(c)->base; };
    o.ci_max_docid = [](const ContentIndex *c) { return F(c)->base + F(c)->count; };
    o.ci_transaction_id = [](const ContentIndex *c) { return F(c)->transaction; };
    o.ci_emergency = [](const ContentIndex *) { return false; };
    o.ci_merge_count = [](const ContentIndex *c) { return F(c)->merges; };
    o.ci_compacted = [](const ContentIndex *c) { return F(c)->compacted; };
    o.ci_delete_count = [](const ContentIndex *c) { return F(c)->deletes; };
    o.ci_split_state = [](const ContentIndex *c) { return F(c)->split; };
    o.ci_set_issued_split = [](ContentIndex *c) {
        F(c)->issued++;
        F(c)->split |= 0x4;
    };
    o.ci_calculate_size = [](ContentIndex *c, bool) { return F(c)->size; };
    o.ci_should_flush = [](ContentIndex *, bool, uint32_t) { return false; };
    o.ci_flush = [](ContentIndex *c, bool, bool (*)(void *), void *) {
        F(c)->flushes++;
        return F(c)->flushResult;
    };
    o.ci_docid_for_oid = [](ContentIndex *c, uint64_t oid) {
        return oid == F(c)->id * 1000 ? F(c)->base : 0;
    };
    o.ci_make_invalid = [](ContentIndex *c) { F(c)->invalidated++; };
    return o;
}
const ki_content_index_ops kFakeOps = fake_ops();

struct CISelect : OpenIndex {
    FakeList sync, live;
    // The index's own content indexes, set aside while the fakes stand in and closed with it.
    ContentIndexList *realSync = nullptr, *realLive = nullptr;
    void SetUp() override {
        OpenIndex::SetUp();
        realSync = index->syncSet, realLive = index->liveSet;
        ki_set_content_index_ops(&kFakeOps);
        index->syncSet = LL(&sync);
        index->liveSet = LL(&live);
    }
    void TearDown() override {
        if (index) {
            ki_workqueue_drain(index->workqueues.queues[kKIQueueFlush]);
            ki_set_content_index_ops(nullptr);
            index->syncSet = realSync, index->liveSet = realLive;
        }
        OpenIndex::TearDown();
        ki_set_content_index_ops(nullptr);
    }
    void drained() {
        ASSERT_TRUE(eventually([&] { return counts.dropped == counts.taken; }));
    }
};

TEST_F(CISelect, AFlushAskedTwiceRunsOnce) {
    FakeCI ci;
    live.items = {&ci};
    EXPECT_TRUE(ki_schedule_flush(index, C(&ci), __FILE__, __LINE__, __func__));
    EXPECT_FALSE(ki_schedule_flush(index, C(&ci), __FILE__, __LINE__, __func__))
        << "a flush is pending already";
    drained();
    EXPECT_EQ(ci.flushes.load(), 1);

    // Two contexts for one request: the second finds its pending bit clear and only lets go.
    index->flushPending.fetch_or(1u << kKIFlushPendingBit);
    for (int i = 0; i < 2; i++) {
        flush_index_ctx *ctx = ki_flush_ctx_create(index, C(&ci));
        ctx->holdToken = index->callbacks->takeHold(index->callbacks->context, "", 0, "");
        ki_enqueue_work(index->workqueues.queues[kKIQueueFlush], _flushCache, ctx);
    }
    drained();
    EXPECT_EQ(ci.flushes.load(), 2);
    EXPECT_EQ(counts.begins.load(), 2);
    EXPECT_EQ(counts.ends.load(), 2);
}

TEST_F(CISelect, AFlushOfAChangedOrFrozenIndexFlushesNothing) {
    FakeCI ci;
    live.items = {&ci};
    flush_index_ctx *ctx = ki_flush_ctx_create(index, C(&ci));
    ci.id = 2;  // replaced meanwhile
    index->flushPending.fetch_or(1u << kKIFlushPendingBit);
    _flushCache(ctx, false);
    ci.id = 1;
    ci.writable = false;
    index->flushPending.fetch_or(1u << kKIFlushPendingBit);
    _flushCache(ki_flush_ctx_create(index, C(&ci)), false);
    EXPECT_EQ(ci.flushes.load(), 0);
    EXPECT_EQ(ci.issued.load(), 0);
}

TEST_F(CISelect, SplitIsIssuedOnceAndNeverAgain) {
    FakeCI ci;
    ci.split = 0x2;
    live.items = {&ci};
    for (int i = 0; i < 2; i++) {
        index->flushPending.fetch_or(1u << kKIFlushPendingBit);
        _flushCache(ki_flush_ctx_create(index, C(&ci)), false);
    }
    EXPECT_EQ(ci.flushes.load(), 2);
    EXPECT_EQ(ci.issued.load(), 1) << "split state 0x4 stops the second";
    EXPECT_EQ(counts.taken.load(), 1) << "the split took a hold for the swap";
    EXPECT_EQ(counts.dropped.load(), 1) << "the swap seam gave it back";
}

TEST_F(CISelect, AFailedFlushMakesTheIndexUnavailable) {
    struct Case {
        int result;
        int told;  // host callbacks: low space posts a notification instead
    };
    for (const Case c : {Case{5, 1}, Case{28, 0}}) {
        index->unavailable.store(false);
        counts.unavailable.store(0);
        FakeCI ci;
        ci.flushResult = c.result;
        live.items = {&ci};
        index->flushPending.fetch_or(1u << kKIFlushPendingBit);
        _flushCache(ki_flush_ctx_create(index, C(&ci)), false);
        EXPECT_TRUE(index->unavailable.load()) << c.result;
        EXPECT_EQ(counts.unavailable.load(), c.told) << c.result;
        live.items.clear();
    }
}

TEST(SplitCode, FollowsStateTimeDeletionsAndFreeSpace) {
    struct Case {
        uint8_t state;
        double seconds;
        uint64_t size, deleted, span;
        uint32_t shift;
        int64_t freeBytes;
        uint32_t code;
    };
    const uint64_t big = 0x80001;
    const Case cases[] = {
        {0, 1, 100, 0, 10, 0, 1LL << 40, 0},          // small, no reason
        {0x2, 1, 100, 0, 10, 0, 1LL << 40, 2},        // asked to split now
        {0x1, 15, 100, 0, 10, 0, 1LL << 40, 1},       // slow flush
        {0x1, 14, 100, 0, 10, 0, 1LL << 40, 0},       // not slow enough
        {0, 1, big, 81, 100, 0, 1LL << 40, 2},        // more than four fifths deleted
        {0, 1, big, 80, 100, 0, 1LL << 40, 0},        // exactly four fifths
        {0, 1, 0x80000, 99, 100, 0, 1LL << 40, 0},    // not above the size bound
        {0, 1, big, 0, 100, 0, int64_t(big) - 1, 2},  // larger than the free space
        {0, 1, 0x10001, 0, 100, 3, 0x10000, 2},       // bound shifted by the volume's bits
        {0, 1, 0x10001, 0, 100, 2, 0x10000, 0},
        {0, 1, big, 0, 100, 0, -1, 0},  // free space unknown
    };
    for (const Case &c : cases)
        EXPECT_EQ(
            ki_split_code(c.state, c.seconds, c.size, c.deleted, c.span, c.shift, c.freeBytes),
            c.code)
            << int(c.state) << " " << c.size << " " << c.deleted << " " << c.freeBytes;
}

TEST_F(CISelect, LimitsAndLookupsRunFromTheSyncSetIntoTheLiveSet) {
    FakeCI a, b, c, d;
    a.id = 1, a.base = 1, a.count = 99;
    b.id = 2, b.base = 100, b.count = 100;
    c.id = 3, c.base = 200, c.count = 50;
    d.id = 4, d.base = 250, d.count = 10;
    sync.items = {&a, &b};
    live.items = {&c, &d};
    EXPECT_EQ(ki_getIndexDocIdLimit(index, C(&a)), 100u);
    EXPECT_EQ(ki_getIndexDocIdLimit(index, C(&b)), 200u) << "newest sync: oldest live's base";
    EXPECT_EQ(ki_getIndexDocIdLimit(index, C(&c)), 250u);
    EXPECT_EQ(ki_getIndexDocIdLimit(index, C(&d)), 0u) << "the newest of all";
    FakeCI stranger;
    EXPECT_EQ(ki_getIndexDocIdLimit(index, C(&stranger)), 0u);

    const std::pair<uint64_t, FakeCI *> docs[] = {{1, &a},        {99, &a},    {100, &b},
                                                  {199, &b},      {200, &c},   {259, &d},
                                                  {260, nullptr}, {0, nullptr}};
    for (const auto &[doc, want] : docs) EXPECT_EQ(ki_indexForDocId(index, doc), C(want)) << doc;
    EXPECT_EQ(ki_indexIdForOID(index, 3000), 200u);
    EXPECT_EQ(ki_indexIdForOID(index, 1000), 1u);
    EXPECT_EQ(ki_indexIdForOID(index, 77), 0u);

    // The update goes to the newest live index unless a current index is set.
    EXPECT_EQ(ki_getSyncIndex(index, 0), C(&d));
    live.current = 0;
    EXPECT_EQ(ki_getSyncIndex(index, 0), C(&c));
    sync.current = 1;
    EXPECT_EQ(ki_getSyncIndex(index, 0), C(&b));
    a.writable = b.writable = false;  // frozen from the newest down
    EXPECT_EQ(ki_getSyncIndex(index, 0), C(&c)) << "a frozen sync current is passed over";
}

TEST_F(CISelect, CountStopsAtTheFirstIndexMergedMoreOften) {
    FakeCI f[5];
    const uint32_t merges[] = {0, 5, 1, 2, 0};
    for (int i = 0; i < 5; i++) {
        f[i].merges = merges[i];
        live.items.push_back(&f[i]);
    }
    EXPECT_EQ(count_IndexSet(LL(&live), 4, 2), 3);
    EXPECT_EQ(count_IndexSet(LL(&live), 4, 5), 5);
    EXPECT_EQ(count_IndexSet(LL(&live), 1, 2), 0);
    EXPECT_EQ(count_IndexSet(LL(&live), -1, 9), 0);
}

TEST_F(CISelect, OverlapAndOrderFaultsRecycleTheOlderIndex) {
    FakeCI a, b;
    a.base = 100, a.count = 50;
    b.base = 120, b.count = 10;
    live.items = {&a, &b};
    _checkIndexSet(index, LL(&live));
    EXPECT_EQ(a.invalidated.load(), 1);
    EXPECT_EQ(b.invalidated.load(), 0);
    EXPECT_EQ(counts.unavailable.load(), 1);
    a.base = 200;
    _checkIndexSet(index, LL(&live));
    EXPECT_EQ(a.invalidated.load(), 2) << "order fault";
    EXPECT_EQ(counts.unavailable.load(), 1) << "the host is told once";
}

}  // namespace
