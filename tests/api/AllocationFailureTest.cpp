// Exported functions short of memory: each gives its documented failure result (or, where it has
// none, still does its work) and leaves no half-done state behind.
#include <gtest/gtest.h>
#include <kestrum/KIResultQueue.h>
#include <kestrum/KISort.h>
#include <kestrum/KestrumIndex.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "api/FailingNew.h"

namespace {

std::vector<oid_t> random_ids(size_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<oid_t> v(n);
    for (auto &id : v) id = rng();
    return v;
}

bool signed_less(oid_t a, oid_t b) { return static_cast<int64_t>(a) < static_cast<int64_t>(b); }

// Whichever allocation of the calling thread fails (a job record, a group, a partition's
// bookkeeping, a helper's queue item), the sort waits for the pieces already queued and the array
// comes back sorted.
TEST(AllocationFailure, QsortOidsStillSortsWhereverAnAllocationFails) {
    // The sequential sort allocates nothing: with every allocation refused it sorts and asks
    // for none.
    {
        std::vector<oid_t> v = random_ids(1000, 1000);
        std::vector<oid_t> want = v;
        std::sort(want.begin(), want.end(), signed_less);
        kitest::FailAllocationsAfter limit(0);
        qsort_oids(v.data(), static_cast<int64_t>(v.size()));
        EXPECT_FALSE(limit.refused());
        ASSERT_TRUE(v == want);
    }
    // The parallel one allocates about a hundred times on this thread.
    const struct {
        size_t n;
        long allocations;
    } kSizes[] = {{300000, 120}};
    for (auto [n, allocations] : kSizes) {
        bool sawRefusal = false;
        for (long after = 0; after < allocations; ++after) {
            std::vector<oid_t> v = random_ids(n, static_cast<uint32_t>(n + after));
            std::vector<oid_t> want = v;
            std::sort(want.begin(), want.end(), signed_less);
            {
                kitest::FailAllocationsAfter limit(after);
                qsort_oids(v.data(), static_cast<int64_t>(v.size()));
                sawRefusal = sawRefusal || limit.refused();
            }
            ASSERT_TRUE(v == want) << "n=" << n << " after=" << after;
        }
        EXPECT_TRUE(sawRefusal) << "n=" << n;
    }
}

// Each allocation of the create in turn fails: NULL with the reason, and nothing held (the leak
// check of the sanitizer run sees the rest).
TEST(AllocationFailure, ResultQueueCreateGivesNullWithTheReason) {
    bool sawSuccess = false;
    for (long after = 0; after < 8 && !sawSuccess; ++after) {
        KIResultQueueRef q;
        {
            kitest::FailAllocationsAfter limit(after);
            q = KIResultQueueCreate(1);
            if (limit.refused()) {
                EXPECT_EQ(q, nullptr) << after;
                EXPECT_STREQ(_KIGetErrorString(), "KIResultQueueCreate: out of memory") << after;
            }
        }
        if (q) {
            sawSuccess = true;
            KIResultQueueRelease(q);
        }
    }
    EXPECT_TRUE(sawSuccess);
}

}  // namespace
