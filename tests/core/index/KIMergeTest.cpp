// Merges of content indexes: planning (runs, splits, space, vacuum decisions) on small tables and
// whole merges over an index of known documents, checked by object id and by term.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "contentindex/ContentIndexCommon.h"
#include "contentindex/ContentIndexCommonInternal.h"
#include "contentindex/ContentIndexTestUtil.h"
#include "core/index/KICISelect.h"
#include "core/index/KIDelete.h"
#include "core/index/KIFlush.h"
#include "core/index/KIHostClosure.h"
#include "core/index/KILiveIndex.h"
#include "core/index/KIMerge.h"
#include "core/index/KIMergeIssue.h"
#include "core/index/MergeTestUtil.h"
#include "core/index/OpenIndexFixture.h"
#include "core/index/UpdateTestUtil.h"
#include "core/sched/KIScheduler.h"
#include "paths/FileTree.h"
#include "support/TestLog.h"

namespace {

using namespace updatetest;
using namespace mergetest;

struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

// ---- Planning over headers alone ----

struct FakeList {
    std::vector<_ContentIndexHeader> heads;
    std::vector<ContentIndexRef> refs;
    ContentIndexList list{};
    explicit FakeList(const std::vector<uint32_t> &mergeCounts) : heads(mergeCounts.size()) {
        for (size_t i = 0; i < heads.size(); ++i) {
            heads[i] = {};
            heads[i].magic = kContentIndexMagic;
            heads[i].version = kCIVersionCurrent;
            heads[i].mergeCount = mergeCounts[i];
        }
        for (auto &h : heads) refs.push_back(&h);
        list = {refs.data(), uint32_t(refs.size()), uint32_t(refs.size()), -1};
    }
};

TEST(MergePlan, APassTakesTheRunOfSimilarMergeCountsAtTheEnd) {
    struct Case {
        std::vector<uint32_t> counts;
        uint32_t n;
    };
    const Case cases[] = {
        {{3, 1, 1, 1, 0}, 4},  // the newest alone is too short: the run before joins it
        {{0, 0, 0, 0, 0, 0, 0, 0, 0}, 9},
        {{2, 2, 0, 0}, 2},
        {{5, 1}, 2},
    };
    for (const Case &c : cases) {
        FakeList f(c.counts);
        EXPECT_EQ(ki_merge_pass_run(&f.list, f.list.count, f.list.count), c.n) << c.counts.size();
    }
}

TEST(MergePlan, FreeSpaceReserveByVolumeKind) {
    struct Case {
        uint64_t block, total;
        bool boot;
        uint64_t reserve;
    };
    const Case cases[] = {
        {4096, 1000000, false, 4096 * std::min<uint64_t>(104857600 / 4096, 20000)},
        {4096, 100, false, 4096 * 2},
        {4096, 10000000, true, 536870912},
        {512, 1000, true, 512 * 50},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ki_merge_reserve(c.block, c.total, c.boot), c.reserve) << c.total;
}

TEST(MergePlan, FullVacuumDecision) {
    struct Case {
        int64_t S, D, L, E;
        bool strict, needed;
    };
    const Case cases[] = {
        {100, 80, 10, 0, true, true},   {100, 80, 10, 0, false, true},
        {100, 80, 30, 0, true, false},  {100, 80, 30, 0, false, true},
        {100, 10, 10, 0, false, false}, {100, 40, 10, 40, false, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ki_full_vacuum_needed(c.S, c.D, c.L, c.E, c.strict), c.needed)
            << c.S << " " << c.D << " " << c.L << " " << c.E << " " << c.strict;
}

// ---- Whole merges ----

struct Merges : indextest::OpenIndex {
    std::map<uint64_t, std::string> texts;  // object id -> its text
    uint64_t nextOid = 1000;
    std::atomic<int> blocks{0};

    void SetUp() override {
        host.callbacks.run = [](void *c, int, const KIIndexClosure *closure) {
            static_cast<Merges *>(c)->blocks.fetch_add(1);
            closure->function(closure->argument);
        };
        indextest::OpenIndex::SetUp();
        ASSERT_NE(KISetScanCount(index, 0, false), 0);
    }
    void TearDown() override {
        ki::testing::gMergeFreeBytes.store(-1);
        ki::testing::gMergeStep = nullptr;
        gKISystemOnBattery.store(0);
        indextest::OpenIndex::TearDown();
    }
    ContentIndexList *live() { return ki_list_load(&index->liveSet); }

    void add(int items) {
        for (int i = 0; i < items; ++i) {
            const uint64_t oid = nextOid++;
            const std::string text = text_of(oid);
            ASSERT_EQ(directoryStoreSetParent(index->dirStore, oid, 2), 0);
            Value attrs = dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                                {"kQVItemTextContent", str(text.c_str())}});
            ASSERT_TRUE(KISetAttributes(index, oid, attrs.as<TSDictionaryRef>(), nullptr));
            texts[oid] = text;
        }
        drain_updates();
    }
    // n frozen live indexes of items documents each, synced, behind the writable newest.
    void fill(int n, int items) {
        for (int k = 0; k < n; ++k) {
            add(items);
            ASSERT_NE(new_live_index(index, true, 0), nullptr);
        }
        ki_merge_sync(index);
    }
    void run_merge(uint32_t first, uint32_t count, bool vacuum) {
        ki_merge_request *r = ki_merge_request_create(index, true);
        r->anchor = ContentIndexGetId(live()->items[first]);
        r->count = count;
        r->vacuum = vacuum;
        r->reason = kKIMergeExternalForce;
        ki_enqueue_work(index->workqueues.queues[kKIQueueCompaction], ki_mergeIndex, r);
        drain(index, kKIQueueCompaction);
    }
    bool exists(const std::string &name) {
        struct stat st;
        return fstatat(dir.fd(), name.c_str(), &st, 0) == 0;
    }
    bool temporaries_left() {
        for (const auto &[name, bytes] : indextest::snapshot(dir))
            if (name.rfind("tmp.merge.", 0) == 0) return true;
        return false;
    }
};

TEST_F(Merges, NineIndexesMergeAsFiveAndFourThenTwo) {
    fill(9, 3);
    const auto before = answers(index);
    ASSERT_EQ(live()->count, 10u) << "nine filled (the created index first), the writable newest";
    kitest::LogCapture log(LOG_GENERAL, 4);
    run_merge(0, 9, false);
    EXPECT_EQ(log.count("Inner Merge - count:5"), 1u) << log.text();
    EXPECT_EQ(log.count("Inner Merge - count:4"), 1u) << log.text();
    EXPECT_EQ(log.count("Inner Merge - count:2"), 1u) << log.text();
    ASSERT_EQ(live()->count, 2u);
    EXPECT_TRUE(ContentIndexWritable(live()->items[1]));
    for (const auto &[oid, text] : texts) EXPECT_EQ(holders(index, oid), 1) << oid;
    EXPECT_EQ(answers(index), before);
    EXPECT_FALSE(temporaries_left());
    EXPECT_TRUE(exists("live.1.indexHead"));
    EXPECT_FALSE(exists("live.2.indexHead"));
    // Reopened from its files, the index still finds every document once.
    reopen();
    for (const auto &[oid, text] : texts) EXPECT_EQ(holders(index, oid), 1) << oid;
    EXPECT_EQ(answers(index), before);
}

TEST_F(Merges, AWritableIndexInsideTheRangeCutsIt) {
    fill(4, 2);
    // Ask for everything up to and with the writable newest: it stays out, and so does the one
    // just before it.
    kitest::LogCapture log(LOG_GENERAL, 4);
    run_merge(0, live()->count, false);
    EXPECT_EQ(log.count("Inner Merge - count:3"), 1u) << log.text();
    EXPECT_EQ(live()->count, 3u);
    EXPECT_TRUE(ContentIndexWritable(live()->items[live()->count - 1]));
}

TEST_F(Merges, LowFreeSpaceCancelsAndLeavesTheLists) {
    fill(3, 2);
    ContentIndexList *before = ki_list_copy(live());
    ki::testing::gMergeFreeBytes.store(0);
    kitest::LogCapture log(LOG_GENERAL, 3);
    run_merge(0, 3, false);
    EXPECT_TRUE(log.contains("Merge canceled - low disk space")) << log.text();
    ASSERT_EQ(live()->count, before->count);
    for (uint32_t i = 0; i < before->count; ++i) EXPECT_EQ(live()->items[i], before->items[i]);
    ContentIndexListFree(before);
}

// Where the merge's "remapping" step looks for the file it has just saved, and what it saw.
int gRemappingDir = -1;
std::string gRemappingName;
std::atomic<bool> gRemappingSeen{false};

TEST_F(Merges, AVacuumMergeDropsDeletedDocumentsAndSavesItsRemapping) {
    fill(2, 4);
    const uint64_t gone = texts.begin()->first;
    KIDeleteAttributes(index, gone);
    drain_updates();
    texts.erase(gone);
    int64_t number;
    {
        KIMutexLock lock(index->remappingLock);
        number = index->remappingIndex;
    }
    // Once the store is remapped, the sync that follows deletes the exhausted file, so it is
    // looked for when the merge has saved it.
    gRemappingDir = dir.fd();
    gRemappingName = "remapping" + std::to_string(number);
    gRemappingSeen = false;
    ki::testing::gMergeStep = [](const char *name) {
        struct stat st;
        if (strcmp(name, "remapping") == 0 &&
            fstatat(gRemappingDir, gRemappingName.c_str(), &st, 0) == 0)
            gRemappingSeen = true;
    };
    run_merge(0, 2, true);
    ki::testing::gMergeStep = nullptr;
    EXPECT_EQ(index->workqueues.queues[kKIQueueDefer], nullptr);
    EXPECT_FALSE(index->deferringUpdates.load());
    EXPECT_TRUE(gRemappingSeen.load()) << "numbered as before the merge";
    drain(index, kKIQueueFlush);
    EXPECT_FALSE(exists(gRemappingName)) << "exhausted, and deleted by the sync that followed";
    EXPECT_EQ(holders(index, gone), 0);
    for (const auto &[oid, text] : texts) EXPECT_EQ(holders(index, oid), 1) << oid;
    for (const auto &[word, oids] : answers(index)) EXPECT_EQ(oids.count(gone), 0u) << word;
}

TEST_F(Merges, AVacuumMergeWhoseRemappingCannotBeSavedKeepsItsSources) {
    fill(2, 3);
    KIDeleteAttributes(index, texts.begin()->first);
    drain_updates();
    texts.erase(texts.begin());
    int64_t number;
    {
        KIMutexLock lock(index->remappingLock);
        number = index->remappingIndex;
    }
    // Every name the merge may try is taken.
    for (int64_t n = number; n < number + 51; ++n) {
        const std::string name = "remapping" + std::to_string(n);
        const int fd = openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    ContentIndexList *before = ki_list_copy(live());
    kitest::LogCapture log(LOG_GENERAL, 3);
    run_merge(0, 2, true);
    EXPECT_TRUE(log.contains("open remp failed")) << log.text();
    // The sources stay; the vacuum froze the live index behind a new one before merging.
    ASSERT_EQ(live()->count, before->count + 1);
    for (uint32_t i = 0; i < before->count; ++i) EXPECT_EQ(live()->items[i], before->items[i]);
    ContentIndexListFree(before);
    EXPECT_EQ(index->workqueues.queues[kKIQueueDefer], nullptr);
    EXPECT_FALSE(temporaries_left());
    for (const auto &[oid, text] : texts) EXPECT_EQ(holders(index, oid), 1) << oid;
}

TEST_F(Merges, AnInstallWhoseMovesCannotBeNamedKeepsItsSources) {
    fill(3, 2);
    const auto before = answers(index);
    ContentIndexList *lists = ki_list_copy(live());
    // The name of the install's intent is taken by a directory.
    ASSERT_EQ(mkdirat(dir.fd(), ".tmp.kestrum.install", 0700), 0);
    kitest::LogCapture log(LOG_STATE, 3);
    run_merge(0, 3, false);
    EXPECT_TRUE(log.contains("write install intent error")) << log.text();
    ASSERT_EQ(live()->count, lists->count);
    for (uint32_t i = 0; i < lists->count; ++i) EXPECT_EQ(live()->items[i], lists->items[i]);
    ContentIndexListFree(lists);
    EXPECT_FALSE(temporaries_left());
    for (int slot = kKISchedThrottledIndexQuery; slot <= kKISchedFastIndexQuery; ++slot)
        EXPECT_EQ(ki_scheduler_suspended_count(index->workqueues.schedulers[slot]), 0u) << slot;
    EXPECT_EQ(ki_scheduler_suspended_count(index->workqueues.schedulers[kKISchedFlush]), 0u);
    // The open passes over the directory; once it is gone the merge installs.
    reopen();
    for (const auto &[oid, text] : texts) EXPECT_EQ(holders(index, oid), 1) << oid;
    ASSERT_EQ(unlinkat(dir.fd(), ".tmp.kestrum.install", AT_REMOVEDIR), 0);
    run_merge(0, 3, false);
    EXPECT_EQ(live()->count, 2u);
    EXPECT_EQ(answers(index), before);
    EXPECT_FALSE(exists(".tmp.kestrum.install"));
}

TEST_F(Merges, AConditionalCheckRightAfterAnUpdateIssuesNothing) {
    fill(6, 1);
    add(1);  // the recent-update flag is set
    const uint32_t before = live()->count;
    ki_flush_merge_check(index, false, nullptr);
    drain(index, kKIQueueHold);
    drain(index, kKIQueueSetAttributes);
    drain(index, kKIQueueFlush);
    drain(index, kKIQueueCompaction);
    EXPECT_EQ(live()->count, before);
    EXPECT_EQ(blocks.load(), 0);
}

// Six never-merged live indexes on battery: the merge check hands the host one live-merge block
// (slot 10, argument 0), which the host keeps (a copy of the two words) instead of running.
struct HeldBlocks : Merges {
    static inline KIIndexClosure handed{};
    static inline int argument = -1;
    void SetUp() override {
        Merges::SetUp();
        handed = {};
        argument = -1;
        host.callbacks.run = [](void *c, int arg, const KIIndexClosure *closure) {
            static_cast<Merges *>(c)->blocks.fetch_add(1);
            handed = *closure;
            argument = arg;
        };
    }
    void hand_live_merge_block() {
        fill(5, 1);  // five filled (the created index first) and the writable newest
        ContentIndexList *l = live();
        ASSERT_EQ(count_IndexSet(l, int32_t(l->count - 1), 0), 6);
        gKISystemOnBattery.store(1);
        for (int check = 0; check < 2; ++check) {
            index->recentUpdate.store(false);
            ki_flush_merge_check(index, false, nullptr);
            drain(index, kKIQueueHold);
            drain(index, kKIQueueSetAttributes);
            drain(index, kKIQueueFlush);
        }
        gKISystemOnBattery.store(0);
        ASSERT_NE(handed.function, nullptr);
    }
};

TEST_F(HeldBlocks, SixNeverMergedLiveIndexesOnBatteryHandTheHostOneBlock) {
    hand_live_merge_block();
    EXPECT_EQ(blocks.load(), 1) << "one block while the first is outstanding";
    EXPECT_EQ(argument, 0);
    EXPECT_TRUE(index->liveMergeDeferred.load());
    EXPECT_EQ(ki_host_closures_pending(index), 1u);
    const uint32_t before = live()->count;
    handed.function(handed.argument);
    drain(index, kKIQueueHold);
    drain(index, kKIQueueSetAttributes);
    drain(index, kKIQueueFlush);
    drain(index, kKIQueueCompaction);
    EXPECT_FALSE(index->liveMergeDeferred.load());
    EXPECT_EQ(ki_host_closures_pending(index), 0u);
    EXPECT_LT(live()->count, before) << "the block's run merged the live indexes";
    handed.function(handed.argument);  // a second run finds nothing
    EXPECT_EQ(blocks.load(), 1);
}

TEST_F(HeldBlocks, ABlockTheHostStillHoldsAtCloseIsDroppedAndItsRunDoesNothing) {
    hand_live_merge_block();
    ASSERT_EQ(ki_host_closures_pending(index), 1u);
    ASSERT_EQ(KICloseIndex(index), 0);  // frees the held request (ASan: no leak)
    index = nullptr;
    // The host runs it after the close: nothing of the freed index is touched (ASan).
    handed.function(handed.argument);
    // An index opened afterwards, perhaps at the same address, gets no work from the old ticket.
    ASSERT_GE(host.open(dir.fd(), &index), 0) << _KIGetErrorString();
    handed.function(handed.argument);
    EXPECT_EQ(ki_host_closures_pending(index), 0u);
    EXPECT_EQ(blocks.load(), 1);
}

}  // namespace
