// Accumulated sizes: write-back adjustments, the recount a negative counter queues, and the
// stored form in the metadata object.
#include "core/index/KISizes.h"

#include <gtest/gtest.h>

#include "OpenIndexFixture.h"
#include "core/index/KIStoreMetadata.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"

namespace {

using indextest::OpenIndex;

struct Sizes : OpenIndex {
    // Writes the object straight to the store without calling ki_sizes_adjust, so the counters
    // stay as they were until a recount reads the store.
    void store_item(uint64_t oid, int group, uint64_t size) {
        db_obj *obj = db_create_obj(index->store, 128);
        obj->oid = oid;
        const uint8_t g = uint8_t(group);
        ASSERT_EQ(db_add_field(index->store, &obj, 0, "_kQVItemGroupId", 0, 0, DBF_UINT8, &g, 1),
                  0);
        ASSERT_EQ(db_add_field(index->store, &obj, 0, "kQVItemPhysicalSize", 0, 0, DBF_UINT64,
                               &size, sizeof size),
                  0);
        ASSERT_EQ(db_store_obj(index->store, obj, 0), 0);
        db_release_obj(obj);
    }
    // Takes a fresh copy of the counters on each call, so a result obtained before a recount
    // finishes does not follow it.
    std::vector<int64_t> sizes() {
        int64_t s[kKISizeGroups];
        ki_copy_sizes(index, s);
        return {s, s + kKISizeGroups};
    }
};

TEST_F(Sizes, AdjustmentsFollowGroupAndSizeChanges) {
    struct Step {
        uint32_t oldGroup;
        uint64_t oldSize;
        uint32_t newGroup;
        uint64_t newSize;
        int64_t group3, group5;
    };
    // The rows run in order on one index, each starting from the counters the previous one left:
    // the move to group 5 takes 150 off group 3, giving 0, and adds 150 to group 5.
    const Step steps[] = {
        {0, 0, 3, 100, 100, 0},    // new item in group 3
        {3, 100, 3, 150, 150, 0},  // grew
        {3, 150, 5, 150, 0, 150},  // moved to group 5
        {5, 150, 19, 10, 0, 0},    // to a group that is not counted
        {19, 10, 19, 99, 0, 0},
    };
    for (const Step &s : steps) {
        EXPECT_FALSE(ki_sizes_adjust(index, s.oldGroup, s.oldSize, s.newGroup, s.newSize));
        EXPECT_EQ(sizes()[3], s.group3);
        EXPECT_EQ(sizes()[5], s.group5);
    }
    EXPECT_EQ(counts.taken.load(), 0) << "no recount was queued";
}

TEST_F(Sizes, ANegativeCounterQueuesOneRecountThatRestoresTheSums) {
    store_item(100, 2, 1000);
    store_item(101, 2, 234);
    store_item(102, 7, 50);
    store_item(103, 19, 999999);  // above 18: not counted
    store_item(104, 0, 5);
    // The counters know nothing of those items: a shrink drives group 2 below zero.
    EXPECT_TRUE(ki_sizes_adjust(index, 2, 500, 2, 100));
    // Group 2 went from 0 to -400 (less 500, plus 100). The recount runs on a queue, so the sums
    // may be read only once its hold has been dropped.
    ASSERT_TRUE(eventually([&] { return counts.dropped.load() == 1; }));
    EXPECT_EQ(counts.taken.load(), 1) << "one recount per write-back";
    std::vector<int64_t> expected(kKISizeGroups, 0);
    // Group 2 is 1000 + 234. Group 0 is counted like the others, while the item in group 19
    // appears nowhere.
    expected[2] = 1234, expected[7] = 50, expected[0] = 5;
    EXPECT_EQ(sizes(), expected);
}

TEST_F(Sizes, AThresholdQueuesOnlyWhenTheSumExceedsIt) {
    int64_t s[kKISizeGroups] = {};
    s[1] = 40, s[2] = 50;
    ki_set_sizes(index, s);
    // The counters sum to 40 + 50 = 90. A threshold of 100 or of exactly 90 queues nothing; 89 is
    // the first one exceeded.
    KIRecomputeSizes(index, 100);
    KIRecomputeSizes(index, 90);
    EXPECT_EQ(counts.taken.load(), 0);
    KIRecomputeSizes(index, 89);
    EXPECT_EQ(counts.taken.load(), 1);
    s[1] = -1;  // a negative counter restarts the sum above the threshold
    ki_set_sizes(index, s);
    KIRecomputeSizes(index, 1000);
    EXPECT_EQ(counts.taken.load(), 2);
    ASSERT_TRUE(eventually([&] { return counts.dropped.load() == 2; }));
    EXPECT_EQ(sizes(), std::vector<int64_t>(kKISizeGroups, 0)) << "an empty store sums to 0";
}

TEST_F(Sizes, ACanceledRecountKeepsTheCountersAndGivesTheHoldBack) {
    int64_t s[kKISizeGroups] = {};
    s[4] = 77;
    ki_set_sizes(index, s);
    // Cancelled before the request: the sum of 77 exceeds the threshold of 0, so a hold is still
    // taken and must come back although nothing is recounted.
    ki_workqueue_cancel(index->workqueues.queues[kKIQueueCompaction]);
    KIRecomputeSizes(index, 0);
    ASSERT_TRUE(eventually([&] { return counts.dropped.load() == 1; }));
    EXPECT_EQ(sizes()[4], 77);
}

TEST_F(Sizes, StoredCountersComeBackInBothForms) {
    int64_t s[kKISizeGroups];
    // Each group gets its own value (1, 1001, 2001 and so on), so a counter restored into the
    // wrong slot would show.
    for (int g = 0; g < kKISizeGroups; g++) s[g] = g * 1000 + 1;
    ki_set_sizes(index, s);
    ASSERT_EQ(ki_storesizes(index), 0);
    // Zeroed in memory so that the values compared below can only come from the store.
    ki_set_sizes(index, std::vector<int64_t>(kKISizeGroups, 0).data());
    ASSERT_TRUE(ki_restore_sizes(index));
    EXPECT_EQ(sizes(), std::vector<int64_t>(s, s + kKISizeGroups));

    // The older form: 19 unsigned 32-bit counters, widened.
    uint32_t narrow[kKISizeGroups];
    // These values have the top bit set: group 1 holds 0xfffffff1, which must widen to 4294967281;
    // a sign-extending read would give -15.
    for (int g = 0; g < kKISizeGroups; g++) narrow[g] = 0xfffffff0u + uint32_t(g % 4);
    db_obj *meta = ki_create_indexmetadata(index, true);
    ASSERT_NE(meta, nullptr);
    // Replaces the field ki_storesizes wrote above, so the next restore finds the narrow counters.
    ASSERT_EQ(db_add_field(index->store, &meta, DB_ADD_REPLACE, "kQVStoreAccumulatedSizes", 0,
                           0x108, DBF_RAW, narrow, sizeof narrow),
              0);
    ASSERT_EQ(db_update_obj(index->store, meta, 0), 0);
    db_release_obj(meta);
    ASSERT_TRUE(ki_restore_sizes(index));
    EXPECT_EQ(sizes()[1], int64_t(0xfffffff1u));
}

}  // namespace
