// Deletions: what an absent item and a reused document id keep, sizes and live queries of a
// stored one, bulk deletions in batches of 1024, and the token, group and completion that an
// empty, a finished and a cancelled bulk deletion each give back once.
#include "core/index/KIDelete.h"

#include <gtest/gtest.h>
#include <kestrum/RLEOIDArray.h>

#include <atomic>

#include "base/KILog.h"
#include "core/index/BulkTestUtil.h"
#include "core/index/KISizes.h"
#include "host/dispatch/Dispatch.h"
#include "support/TestLog.h"

namespace {

using namespace bulktest;

struct Delete : ::testing::Test {
    void SetUp() override { install_recorders(); }
    void TearDown() override { remove_recorders(); }
};

std::vector<uint64_t> deleted_docs() {
    std::lock_guard<std::mutex> l(ci_at(0).m);
    return ci_at(0).deleted;
}
std::vector<uint64_t> live_deletions() {
    std::lock_guard<std::mutex> l(seam_log().m);
    return seam_log().liveDeletions;
}

TEST_F(Delete, WhatEachKindOfItemLoses) {
    struct Case {
        const char *what;
        bool stored;
        uint64_t docOwner;  // the object id the content index records for document 100 (0: none)
        bool lookUp;
        std::vector<uint64_t> docsDeleted;
        bool liveQueriesTold;
    };
    const Case cases[] = {
        {"absent: only its icon cache", false, 0, false, {}, false},
        {"absent, looked up by id: its document", false, 500, true, {100}, false},
        {"stored with its own document", true, 500, false, {100}, true},
        {"stored, its document id now another item's", true, 777, false, {}, true},
        {"stored, another's id, looked up: its own document", true, 777, true, {200}, true},
    };
    for (const Case &c : cases) {
        install_recorders();
        BulkIndex b;
        {
            std::lock_guard<std::mutex> l(ci_at(0).m);
            if (c.docOwner) ci_at(0).oidOfDoc[100] = c.docOwner;
            if (c.docOwner == 500) ci_at(0).docOfOid[500] = 100;
            if (c.docOwner == 777) {
                ci_at(0).oidOfDoc[200] = 500;
                ci_at(0).docOfOid[500] = 200;
            }
        }
        if (c.stored) b.store_object(500, "doomed", 2, 100);
        _KIDeleteAttributes(b.index, 500, c.lookUp);
        b.drain();
        EXPECT_FALSE(b.has_object(500)) << c.what;
        EXPECT_EQ(deleted_docs(), c.docsDeleted) << c.what;
        EXPECT_EQ(live_deletions().size(), c.liveQueriesTold ? 1u : 0u) << c.what;
    }
}

TEST_F(Delete, ObjectIdZeroAndAnIndexWithoutTheQueueQueueNothing) {
    BulkIndex b;
    KIDeleteAttributes(b.index, 0);
    KIDeleteAttributes(nullptr, 5);
    KIBulkDeleteAttributes(b.index, nullptr, 3);
    EXPECT_EQ(ki_workqueue_pending(b.index->workqueues.queues[kKIQueueSetAttributes]), 0u);
}

TEST_F(Delete, AStoredItemGivesBackItsGroupsSize) {
    BulkIndex b;
    b.store_object(600, "sized");
    db_obj *o = nullptr;
    ASSERT_EQ(db_get_obj(b.index->store, 600, &o), 0);
    const uint8_t group = 5;
    const uint64_t size = 4096;
    ASSERT_EQ(db_add_field(b.index->store, &o, 0, "_kQVItemGroupId", 0, 0, DBF_UINT8, &group, 1),
              0);
    ASSERT_EQ(
        db_add_field(b.index->store, &o, 0, "kQVItemPhysicalSize", 0, 0, DBF_UINT64, &size, 8), 0);
    ASSERT_EQ(db_update_obj(b.index->store, o, 3), 0);
    std::free(o);
    int64_t before[kKISizeGroups] = {};
    before[5] = 10000;
    ki_set_sizes(b.index, before);
    KIDeleteAttributes(b.index, 600);
    b.drain();
    int64_t after[kKISizeGroups] = {};
    ki_copy_sizes(b.index, after);
    EXPECT_EQ(after[5], 10000 - 4096);
}

TEST_F(Delete, ThreeThousandIdsRunInThreeBatchesAndAskForACacheCleanUp) {
    BulkIndex b(false);
    std::vector<oid_t> ids;
    for (uint64_t id = 1000; id < 4000; ++id) {
        b.store_object(id, nullptr);
        ids.push_back(id);
    }
    RLEOIDArrayRef array = RLEOIDArrayCreate(nullptr, ids.data(), TSIndex(ids.size()));
    _KIBulkDeleteAttributes(b.index, kKIQueueSetAttributes, array, false, 0, 0, nullptr, false,
                            nullptr, nullptr);
    // Queued behind the first batch: each batch queues the next behind whatever waits.
    std::atomic<size_t> afterFirst{0};
    struct Probe {
        BulkIndex *b;
        std::atomic<size_t> *seen;
    } probe{&b, &afterFirst};
    ki_enqueue_work(
        b.index->workqueues.queues[kKIQueueSetAttributes],
        [](void *p, Boolean) {
            auto *pr = static_cast<Probe *>(p);
            size_t gone = 0;
            for (uint64_t id = 1000; id < 4000; ++id) gone += !pr->b->has_object(id);
            pr->seen->store(gone);
        },
        &probe);
    b.resume();
    b.drain_all();
    EXPECT_EQ(afterFirst.load(), ki::testing::kBulkDeleteBatch);
    for (uint64_t id : {1000ull, 2500ull, 3999ull}) EXPECT_FALSE(b.has_object(id)) << id;
    std::lock_guard<std::mutex> l(seam_log().m);
    EXPECT_EQ(seam_log().cacheCleanups, 1);
    TSRelease(array);
}

TEST_F(Delete, AnIdAboveTheLargestStoredOneEndsTheDeletion) {
    BulkIndex b;
    b.store_object(10, nullptr);
    b.store_object(20, nullptr);
    const oid_t ids[] = {10, 20, 30, 40};
    kitest::LogCapture log(LOG_GENERAL, 4);
    KIBulkDeleteAttributes(b.index, ids, 4);
    b.drain_all();
    EXPECT_FALSE(b.has_object(10));
    EXPECT_FALSE(b.has_object(20));
    EXPECT_TRUE(log.contains("oid:30 > max_oid:20")) << log.text();
}

struct GiveBack {
    std::atomic<int> completions{0};
    static void done(void *c) { static_cast<GiveBack *>(c)->completions++; }
};

TEST_F(Delete, EmptyFinishedAndCancelledDeletionsGiveBackTokenGroupAndCompletionOnce) {
    struct Case {
        const char *what;
        bool empty;
        bool cancel;
    };
    for (const Case &c : {Case{"empty", true, false}, Case{"finished", false, false},
                          Case{"cancelled", false, true}}) {
        auto b = std::make_unique<BulkIndex>(!c.cancel);
        b->store_object(7, nullptr);
        const oid_t one = 7;
        RLEOIDArrayRef array = RLEOIDArrayCreate(nullptr, &one, c.empty ? 0 : 1);
        ki_dispatch_group_t group = ki_dispatch_group_create();
        ki_dispatch_group_enter(group);
        GiveBack g;
        _KIBulkDeleteAttributes(b->index, kKIQueueSetAttributes, array, true, 0, 42,
                                ki_dispatch_retain(group), true, GiveBack::done, &g);
        if (c.cancel)
            b->close();  // the queued deletion runs cancelled
        else
            b->drain_all();
        EXPECT_EQ(ki_dispatch_group_wait(group, KI_DISPATCH_TIME_FOREVER), 0) << c.what;
        EXPECT_EQ(g.completions.load(), 1) << c.what;
        EXPECT_EQ(b->holdsDropped.load(), 1) << c.what;
        EXPECT_EQ(b->traces.load(), c.cancel ? 0 : 1) << c.what;  // traced only when it ran
        ki_dispatch_release(group);
        TSRelease(array);
    }
}

}  // namespace

namespace {

// Object ids are unsigned 64-bit values: ids past 2^63 are below the largest id as well.
TEST_F(Delete, BulkDeletionTakesIdsPastTwoToTheSixtyThird) {
    BulkIndex b;
    const uint64_t high = uint64_t(1) << 63;
    for (uint64_t oid : {high + 5, high + 6}) b.store_object(oid, "t");
    const oid_t ids[] = {0, oid_t(high + 5), oid_t(high + 6)};
    KIBulkDeleteAttributes(b.index, ids, 3);
    b.drain_all();
    EXPECT_FALSE(b.has_object(high + 5));
    EXPECT_FALSE(b.has_object(high + 6));
}

}  // namespace
