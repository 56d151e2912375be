// The argument checks of the C boundary: NULL handles and lists give each call's documented empty
// result and touch nothing.
#include <gtest/gtest.h>
#include <kestrum/KIResultQueue.h>
#include <kestrum/KestrumIndex.h>
#include <kestrum/RLEOIDArray.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "base/KILog.h"

namespace {

// Passes null arrays, lists, queues, callbacks and indexes through the C interface and checks the
// empty value that comes back. Where a call returns nothing, coming back at all is the test,
// backed by a later look at a real array. Array owns an empty mutable array and releases it at the
// end of its scope. Scheduling is the exception to doing nothing: without an index the work still
// runs, marked canceled.
struct Array {
    RLEOIDMutableArrayRef a = RLEOIDArrayCreateMutable(nullptr, 0);
    ~Array() { TSRelease(a); }
};

// A null array counts as empty but does not validate, so the two checks give opposite answers for
// it.
TEST(NullArguments, ObjectIdArrayQueriesGiveTheirEmptyResult) {
    oid_t ids[2] = {1, 2};
    EXPECT_FALSE(RLEOIDArrayContainsOid(nullptr, 1));
    EXPECT_FALSE(RLEOIDArrayContainsOid_locked(nullptr, 1));
    EXPECT_FALSE(RLEOIDArrayAddOid_locked(nullptr, 1));
    EXPECT_TRUE(RLEOIDArrayIsEmpty(nullptr));
    EXPECT_FALSE(RLEOIDArrayValidate(nullptr));
    EXPECT_EQ(RLEOIDArrayGetOidCount(nullptr, 5), 0);
    EXPECT_EQ(RLEOIDArrayAddOidsWithDuplicates(nullptr, ids, 2, nullptr), 0);
    EXPECT_EQ(RLEOIDArrayRemoveOidsWithExistence(nullptr, ids, 2, nullptr), 0);
    EXPECT_EQ(RLEOIDIteratorCreate(nullptr), nullptr);
    EXPECT_EQ(RLEOIDIteratorNext(nullptr, ids, 2), 0);
    EXPECT_EQ(RLEOIDArrayUnflatten(nullptr, nullptr, 4), nullptr);

    // Outputs are cleared even when there is nothing to list.
    oid_t *out = ids;
    // Starts at 99 so that the 0 checked below must have been written by the call. The out pointer
    // starts at ids for the same reason.
    TSIndex count = 99;
    RLEOIDArrayGetAllOids(nullptr, &out, &count);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(count, 0);
    TSIndex words = 99;
    EXPECT_EQ(RLEOIDArrayFlatten(nullptr, &words), nullptr);
    EXPECT_EQ(words, 0);

    // Clears this thread's error text, so that the string compared at the end was set by the
    // failing call.
    _ki_set_error_str(nullptr);
    errno = 0;
    // A refused write must not move the caller's offset, which goes in as 16 and has to come out
    // as 16.
    off_t at = 16;
    EXPECT_EQ(RLEOIDArraySerialize(nullptr, -1, &at), EINVAL);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(at, 16);
    EXPECT_STREQ(_KIGetErrorString(), "RLEOIDArraySerialize: no array");
}

TEST(NullArguments, ObjectIdArrayUpdatesWithoutAnArrayOrOidsChangeNothing) {
    oid_t ids[2] = {1, 2};
    RLEOIDArrayAddOid(nullptr, 1);
    RLEOIDArrayAddOids(nullptr, ids, 2);
    RLEOIDArrayAddSortedOids(nullptr, ids, 2);
    RLEOIDArrayRemoveOid(nullptr, 1);
    RLEOIDArrayRemoveOids(nullptr, ids, 2);
    RLEOIDArrayRemoveSortedOids(nullptr, ids, 2, nullptr, nullptr);
    RLEOIDArrayClear(nullptr);
    RLEOIDArrayClearContainedOids(nullptr, ids, 2);
    RLEOIDArrayClearUncontainedOids(nullptr, ids, 2);
    RLEOIDArrayContainsOids(nullptr, ids, 2, nullptr);
    RLEOIDIteratorDestroy(nullptr);

    // From here on the array is real and the list is null although its count says 2. A call that
    // trusted the count would read through the null pointer.
    Array a;
    RLEOIDArrayAddOids(a.a, nullptr, 2);
    RLEOIDArrayAddSortedOids(a.a, nullptr, 2);
    EXPECT_EQ(RLEOIDArrayAddOidsWithDuplicates(a.a, nullptr, 2, nullptr), 0);
    EXPECT_TRUE(RLEOIDArrayIsEmpty(a.a));
    // One member goes in before the removals with a null list, so a call that wrongly emptied the
    // array would change the final count of 1.
    RLEOIDArrayAddOid(a.a, 7);
    RLEOIDArrayRemoveOids(a.a, nullptr, 2);
    RLEOIDArrayClearContainedOids(a.a, nullptr, 2);
    RLEOIDArrayContainsOids(a.a, ids, 2, nullptr);
    EXPECT_EQ(RLEOIDArrayGetOidCount(a.a, 10), 1);
}

TEST(NullArguments, ObjectIdArraysMadeFromNothingAreEmpty) {
    // The count of 5 is ignored when there is no list to read. Unlike the queries on a null array,
    // creation still returns a real object, which the caller has to release.
    RLEOIDArrayRef fromNoOids = RLEOIDArrayCreate(nullptr, nullptr, 5);
    RLEOIDMutableArrayRef fromNoSource = RLEOIDArrayCreateMutableCopy(nullptr, 0, nullptr);
    for (RLEOIDArrayRef a : {fromNoOids, fromNoSource}) {
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(RLEOIDArrayIsEmpty(a));
        EXPECT_TRUE(RLEOIDArrayValidate(a));
        TSRelease(a);
    }
}

TEST(NullArguments, ResultQueueCallsWithoutAQueueGiveTheirEmptyResult) {
    EXPECT_EQ(KIResultQueueRetain(nullptr), nullptr);
    EXPECT_EQ(KIResultQueueDequeue(nullptr, 0), nullptr);
    EXPECT_EQ(KIWaitResults(nullptr, 0), nullptr);
    EXPECT_EQ(KIResultQueueGetEnqueuedSize(nullptr), 0);
    EXPECT_EQ(KIResultQueueGetLastPollTime(nullptr), 0);
    // A working trigger, so the missing queue is the reason for the refusal. The real queue
    // further down tests the reverse, with no trigger.
    KIResultQueueTrigger trigger = [](void *, Boolean) {};
    EXPECT_FALSE(KIResultQueueSetWakeupTrigger(nullptr, trigger, nullptr));
    KIResultQueueCancel(nullptr);
    KIResultQueueRelease(nullptr);
    KIResultBatchFree(nullptr);
    // The end marker may be handed to the free function just like null, so a consumer need not
    // tell it apart from a batch first.
    KIResultBatchFree(kKIResultQueueEndMarker);

    KIResultQueueRef q = KIResultQueueCreate(3);
    ASSERT_NE(q, nullptr);
    EXPECT_FALSE(KIResultQueueSetWakeupTrigger(q, nullptr, nullptr));
    KIResultQueueRelease(q);
}

TEST(NullArguments, JobsAndHostWorkWithoutTheirArguments) {
    EXPECT_TRUE(KICancel(nullptr, nullptr));
    _KIScheduleOperation(nullptr, nullptr, nullptr);
    _KIScheduleDiskOperation(nullptr, nullptr, nullptr);
    _KIScheduleBackgroundOperation(nullptr, nullptr, nullptr);

    // Without an index there are no queues: each unit runs at once, canceled, exactly once.
    struct Calls {
        int normal = 0, canceled = 0;
    } calls;
    // The increment applies to whichever counter the conditional picks, so each run is filed under
    // the flag it was given.
    KIWorkFunction count = [](void *c, Boolean canceled) {
        auto *k = static_cast<Calls *>(c);
        ++(canceled ? k->canceled : k->normal);
    };
    _KIScheduleOperation(nullptr, count, &calls);
    _KIScheduleDiskOperation(nullptr, count, &calls);
    _KIScheduleBackgroundOperation(nullptr, count, &calls);
    // The counters are read without waiting, because the work has to be finished when the schedule
    // calls return. Three calls give exactly three canceled runs.
    EXPECT_EQ(calls.normal, 0);
    EXPECT_EQ(calls.canceled, 3);
}

}  // namespace
