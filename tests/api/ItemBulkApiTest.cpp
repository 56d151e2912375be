// The bulk update, deletion, move and fetch entry points refuse a missing index or list with their
// documented empty result and touch nothing.
#include <gtest/gtest.h>
#include <kestrum/KIResultQueue.h>
#include <kestrum/KestrumIndex.h>

#include <cerrno>

namespace {

// Calls the bulk attribute, deletion, move and fetch functions with a null index and checks that
// booleans come back false and pointers null. Calls without a result only have to return. The
// fetch calls share one real queue, which is polled at the end to show that none of them posted to
// it.
TEST(ItemBulkApi, AMissingIndexOrListGivesTheEmptyResult) {
    const oid_t ids[] = {0, 5};
    // The moves size is passed in bytes, 16 here, while ids goes with a count of 2.
    const uint64_t moves[] = {5, 0};
    TSDictionaryRef dicts[] = {nullptr, nullptr};
    errno = 0;
    EXPECT_FALSE(KIBulkSetAttributes(nullptr, ids, nullptr, 2, dicts, nullptr, nullptr, 0x10, 5,
                                     nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(KIMoveFiles(nullptr, moves, sizeof moves));
    EXPECT_FALSE(KIMoveDirectories(nullptr, moves, sizeof moves));
    KIDeleteAttributes(nullptr, 5);
    KIBulkDeleteAttributes(nullptr, ids, 2);
    KIPossibleMoves(nullptr, ids, 2);
    KIPossibleMovesBulk(nullptr, moves, sizeof moves, nullptr, 0);
    KIHealthCheckFiles(nullptr, moves, sizeof moves);
    EXPECT_EQ(KIGetAttributes(nullptr, 5, nullptr, nullptr), nullptr);
    KIResultQueueRef queue = KIResultQueueCreate(0);
    EXPECT_EQ(KIBulkGetAttributes(nullptr, ids, 2, nullptr, nullptr, queue, nullptr, 0), nullptr);
    EXPECT_EQ(KIBulkGetAttributeNames(nullptr, ids, 2, nullptr, queue, nullptr, 0), nullptr);
    EXPECT_EQ(KIBulkGetPath(nullptr, ids, 2, nullptr, queue), nullptr);
    // One dequeue covers all three fetches, since a batch left by one of them would come back here
    // as non-null.
    EXPECT_EQ(KIResultQueueDequeue(queue, 0), nullptr);
    KIResultQueueRelease(queue);
}

}  // namespace
