// The scan count's start of item updates: a fresh index answers 1 and its updates run, a second
// announcement keeps the newest live index without resuming twice, and what it refuses.
#include "core/index/KIScanCount.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/index/BulkTestUtil.h"
#include "core/sched/KIScheduler.h"

namespace {

using namespace bulktest;

TEST(ScanCount, AFreshIndexStartsUpdatesOnceAndRefusesANewLiveSet) {
    BulkIndex b(false);  // Set Attributes left suspended, as after an open
    ASSERT_NE(b.index, nullptr);
    ki_work_scheduler *setAttributes = b.index->workqueues.schedulers[1];
    ASSERT_GT(ki_scheduler_suspended_count(setAttributes), 0u);
    errno = 0;
    EXPECT_EQ(KISetScanCount(b.index, 10, true), 0);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_GT(ki_scheduler_suspended_count(setAttributes), 0u);  // still held back
    EXPECT_EQ(KISetScanCount(b.index, -1, false), 0);

    EXPECT_EQ(KISetScanCount(b.index, 10, false), 1);
    EXPECT_EQ(ki_scheduler_suspended_count(setAttributes), 0u);
    ASSERT_TRUE(bulk_titles(b.index, {41}, {"after the scan count"}, 0));
    b.drain_all();
    EXPECT_EQ(b.title(41), "after the scan count");
    // Announced again: the newest live index is kept, nothing is resumed a second time.
    EXPECT_NE(KISetScanCount(b.index, 0, false), 0);
    EXPECT_EQ(ki_scheduler_suspended_count(setAttributes), 0u);
    EXPECT_EQ(KISetScanCount(nullptr, 0, false), 0);
}

}  // namespace
