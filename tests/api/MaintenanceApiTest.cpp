// The maintenance entry points given no index (or an object that is none): error results, each
// callback and completion once, no crash.
#include <gtest/gtest.h>
#include <kestrum/KIMaintenance.h>

#include <cerrno>

namespace {

// Runs one list of maintenance calls against two bad handles, a null pointer and a zeroed block
// that is no index. Calls with a result must report EINVAL, null, 0 or false. The two that take a
// callback must still call it once, so that a caller waiting for completion is not left hanging.
// The end of the test covers a few more bad arguments outside the loop.
TEST(MaintenanceApi, BadIndexGivesErrorResultsAndCallsBack) {
    int notIndex[64] = {};
    for (KIRef bad : {static_cast<KIRef>(nullptr), reinterpret_cast<KIRef>(notIndex)}) {
        EXPECT_EQ(KISerialize(bad, 1), EINVAL);
        EXPECT_EQ(KISerializeWithTimeout(bad, 1, 1.0), EINVAL);
        EXPECT_EQ(_KISchedulerCopyDump(bad), nullptr);
        EXPECT_EQ(_KIMinimizeDiskSpace(bad), 0);
        EXPECT_FALSE(KISupportsFastScoping(bad));
        // Declared inside the loop, so each bad handle is counted from 0.
        int completions = 0;
        _KIPreHeatPermissions(
            bad, nullptr, nullptr, [](void *c) { ++*static_cast<int *>(c); }, &completions);
        EXPECT_EQ(completions, 1);
        // The canceled flag starts false, so the check below passes only if the callback ran. The
        // oids field already starts null and means something only together with the call count.
        struct Seen {
            int calls = 0;
            bool canceled = false;
            RLEOIDMutableArrayRef oids = nullptr;
        } seen;
        _KIGetAllOids(
            bad,
            [](void *c, RLEOIDMutableArrayRef oids, Boolean canceled) {
                auto *s = static_cast<Seen *>(c);
                s->calls++, s->canceled = canceled, s->oids = oids;
            },
            &seen);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_TRUE(seen.canceled);
        EXPECT_EQ(seen.oids, nullptr);
        // Calls without results return without touching anything.
        KIPreHeatIndex(bad, nullptr);
        _KIStartPreheatScheduler(bad);
        KIPreHeatPermissions(bad, nullptr, nullptr);
        KINotePermChange(bad, 5);
        _KIIssueSchedulerDump(bad);
        _KIConsistencyCheck(bad);
        _KICheckIndexForDuplicateOids(bad);
        _KIIssueRecovery(bad);
        _KIIssueCacheCleanup(bad);
        _KIIssueVerify(bad, 0);
        _KIIssueSplit(bad, true);
        _KIIssueFlush(bad, false);
    }
    EXPECT_EQ(KIDeserialize(-1, 0, KIFileOps{}), EINVAL);
    EXPECT_EQ(KISetPowerState(0x10), EINVAL);
    uint32_t a = 0, b = 0, c = 0;
    EXPECT_FALSE(KIGetPermCacheStatistics(&a, &b, &c, nullptr));
    _KIGetAllOids(nullptr, nullptr, nullptr);  // no callback: nothing to call
}

}  // namespace
