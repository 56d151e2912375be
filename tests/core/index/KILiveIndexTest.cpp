// Live content indexes, transactions, scan counts and synchronised operations over a created
// index whose lists hold real content indexes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "contentindex/ContentIndexCommon.h"
#include "core/index/KICISelect.h"
#include "core/index/KICompact.h"
#include "core/index/KIHostClosure.h"
#include "core/index/KIPower.h"
#include "core/index/KILiveIndex.h"
#include "core/index/KIMerge.h"
#include "core/index/KIMergeIssue.h"
#include "core/index/KITransaction.h"
#include "core/index/MergeTestUtil.h"
#include "core/index/OpenIndexFixture.h"
#include "core/sched/KIScheduler.h"
#include "support/TestLog.h"

namespace {

using mergetest::drain;

// GoogleTest calls TearDown once, after the last test of the program, so the global schedulers
// outlive each fixture and are removed when no test can queue work on them any more.
struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
// Registering from a static initialiser gets the environment in before the tests are run.
// GoogleTest owns the object from then on, so nothing here may delete it.
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

struct ScanCountCase {
    const char *what;
    int setup;  // 0 as created; 1 base id 0; 2 fifteen never merged; 3 empty live set
    int64_t count;
    bool newLiveSet;
    // A result of -1 is resolved in scan_count_case before the call is made, because the call
    // itself may add a newer live index with another transaction.
    int32_t result;  // -1: the newest's transaction
};

// Operations here replace a whole list by swapping in an altered copy. The two accessors therefore
// load the list again at each call, and a list pointer kept across such an operation must be taken
// as stale.
struct Live : indextest::OpenIndex {
    ContentIndexList *live() { return ki_list_load(&index->liveSet); }
    ContentIndexList *sync() { return ki_list_load(&index->syncSet); }
    // Installs a live set of n fresh content indexes with the given transactions (named by
    // position, each 2000 ids past the previous); all writable unless frozen says otherwise.
    void make_live(const std::vector<uint32_t> &transactions, std::vector<bool> frozen = {}) {
        ContentIndexList *list = ki_list_copy(nullptr);
        // The first new index starts 10 ids past the end of the last live one, so the document id
        // ranges do not overlap; each later base is 2000 further on.
        uint64_t base = ContentIndexMaxDocId(live()->items[live()->count - 1]) + 10;
        for (size_t i = 0; i < transactions.size(); ++i) {
            // Numbering goes on from the current live count. With the one index of a created
            // fixture in place, three transactions give live.1., live.2. and live.3., which match
            // the positions they get in the combined list below.
            const std::string prefix = "live." + std::to_string(i + live()->count) + ".";
            ContentIndexRef ci = ki_ci_create(index, prefix.c_str(), base, transactions[i], true);
            // An ASSERT in this helper returns from the helper alone, so a failure here leaves the
            // old live set installed while the calling test goes on.
            ASSERT_NE(ci, nullptr);
            // The frozen vector may be shorter than the transactions; positions past its end stay
            // writable.
            if (i < frozen.size() && frozen[i]) ContentIndexDisableUpdates(ci);
            ContentIndexListAppend(list, ci);
            base += 2000;
        }
        // The created index's own live index stays first.
        ContentIndexList *old = live();
        ContentIndexList *all = ki_list_copy(old);
        ContentIndexDisableUpdates(all->items[0]);
        // The list keeps the position of its current writable index apart from the state of the
        // indexes themselves. Position 0 was frozen just above, so the copied position has to be
        // cleared before the new indexes are appended.
        all->writable = -1;
        for (uint32_t i = 0; i < list->count; ++i) ContentIndexListAppend(all, list->items[i]);
        ContentIndexListFree(list);
        ASSERT_TRUE(ki_swapIndexSet(index, old, all, &index->liveSet, true));
    }
    bool file_exists(const std::string &name) {
        struct stat st;
        return fstatat(dir.fd(), name.c_str(), &st, 0) == 0;
    }
    void scan_count_case(const ScanCountCase &c) {
        SCOPED_TRACE(c.what);
        reopen();
        // A created index's live index starts at 0 and is rebased by the first scan count.
        ContentIndexRebaseDocId(live()->items[0], c.setup == 1 ? 0 : 5000);
        // Fourteen of the fifteen are frozen and the last stays writable, so the newest index can
        // still be kept by the scan count.
        if (c.setup == 2) make_live(std::vector<uint32_t>(15, 2), std::vector<bool>(14, true));
        if (c.setup == 3) {
            ContentIndexList *old = live();
            // The handles are copied out before the swap, since the old list must not be read
            // after it and each index still has to be closed.
            const std::vector<ContentIndexRef> orphans(old->items, old->items + old->count);
            ContentIndexList *empty = ki_list_copy(nullptr);
            ASSERT_TRUE(ki_swapIndexSet(index, old, empty, &index->liveSet, false));
            for (ContentIndexRef ci : orphans) _ContentIndexClose(ci);  // no list holds them now
        }
        // This is read before the call under test. An empty live set has no last item to read, so
        // a case with setup 3 has to give its result outright instead of -1.
        const int32_t expected =
            c.result >= 0 ? c.result
                          : int32_t(ContentIndexGetTransactionId(live()->items[live()->count - 1]));
        EXPECT_EQ(KISetScanCount(index, c.count, c.newLiveSet), expected);
        drain(index, kKIQueueCompaction);
        ContentIndexRef newest = live()->items[live()->count - 1];
        EXPECT_TRUE(ContentIndexWritable(newest));
        // Updates run again: the Set Attributes scheduler is no longer held.
        EXPECT_EQ(ki_scheduler_suspended_count(index->workqueues.schedulers[1]), 0u);
        // The new base is the count plus 1025: a count of 40 on an index based at 0 gives 1065.
        if (c.setup == 1) {
            EXPECT_EQ(ContentIndexBaseDocId(newest), uint64_t(c.count) + 1025);
        }
        if (c.setup == 2) {
            EXPECT_TRUE(ContentIndexGetEmergency(newest));
        }
        if (c.setup == 3) {
            EXPECT_EQ(ContentIndexBaseDocId(newest), uint64_t(c.count) + 1025);
            // The call returned 1 for this case while the index it made carries transaction 2, so
            // the returned number is one behind that of the new index.
            EXPECT_EQ(ContentIndexGetTransactionId(newest), 2u);
            EXPECT_TRUE(file_exists("live.0.indexHead"));
        }
    }
};

// The runs are 2 2, then 3 3 3, then 4. Their last members sit at positions 1, 4 and 5 of the six,
// which are the three expected to stay writable.
TEST_F(Live, DisablingAllButTheLastOfEachTransactionRunLeavesOnePerRun) {
    make_live({2, 2, 3, 3, 3, 4});
    ContentIndexList *list = ki_list_copy(live());
    // Position 0 of the copy is the created index's frozen live index; the six follow.
    disableWritingForAllButLastOfRunsOfTransaction(list);
    std::vector<bool> writable;
    for (uint32_t i = 1; i < list->count; ++i)
        writable.push_back(ContentIndexWritable(list->items[i]));
    EXPECT_EQ(writable, (std::vector<bool>{false, true, false, false, true, true}));
    EXPECT_EQ(list->writable, 2) << "the first writable one (position 1 of the six) is current";
    ContentIndexListFree(list);
}

// make_live freezes the created index and the flags freeze the first new one, which leaves those
// of transactions 3 and 4 both writable. A refusal must change neither set and must not start
// deferring updates.
TEST_F(Live, TransferIsRefusedWhileTwoLiveIndexesTakeWrites) {
    make_live({2, 3, 4}, {true, false, false});
    const uint32_t syncBefore = sync()->count, liveBefore = live()->count;
    EXPECT_FALSE(transfer_live_indexes(index));
    EXPECT_EQ(sync()->count, syncBefore);
    EXPECT_EQ(live()->count, liveBefore);
    EXPECT_FALSE(index->deferringUpdates.load());
}

TEST_F(Live, TransferMovesTheLiveSetIntoTheSyncSetAndStartsLiveZero) {
    make_live({2, 2}, {true, false});
    const uint32_t syncBefore = sync()->count, liveBefore = live()->count;
    // The highest id has to be read before the transfer, because afterwards this index is in the
    // sync set and the live set starts over.
    const uint64_t top = ContentIndexMaxDocId(live()->items[liveBefore - 1]);
    ASSERT_TRUE(transfer_live_indexes(index));
    ASSERT_EQ(sync()->count, syncBefore + liveBefore);
    for (uint32_t i = syncBefore; i < sync()->count; ++i)
        EXPECT_FALSE(ContentIndexWritable(sync()->items[i])) << i;
    ASSERT_EQ(live()->count, 1u);
    EXPECT_EQ(live()->writable, 0);
    EXPECT_EQ(ContentIndexBaseDocId(live()->items[0]), top + 1025);
    EXPECT_TRUE(file_exists("live.0.indexHead"));
    // The moved files are renamed to their position in the sync set, without the live prefix; with
    // three sync indexes the last one is 2.indexHead.
    EXPECT_TRUE(file_exists(std::to_string(sync()->count - 1) + ".indexHead"));
    EXPECT_LE(index->metaInfo.cleanLiveCount, 1u);
    EXPECT_TRUE(index->deferringUpdates.load());
    // Deferral outlasts the transfer itself. Handling the defer queue is what ends it, and the
    // queue pointer is cleared as well.
    handleDeferQueue(index);
    EXPECT_FALSE(index->deferringUpdates.load());
    EXPECT_EQ(index->workqueues.queues[kKIQueueDefer], nullptr);
}

TEST_F(Live, NewLiveIndexFreezesTheNewestAndStartsAtTheLowestGiven) {
    ContentIndexRef before = live()->items[0];
    const uint64_t top = ContentIndexMaxDocId(before);
    ContentIndexRef previous = new_live_index(index, true, top + 500);
    EXPECT_EQ(previous, before);
    EXPECT_FALSE(ContentIndexWritable(before));
    ASSERT_EQ(live()->count, 2u);
    EXPECT_EQ(live()->writable, 1);
    // The given lowest id is used exactly as passed, without the 1025 that a transfer or a scan
    // count adds.
    EXPECT_EQ(ContentIndexBaseDocId(live()->items[1]), top + 500);
    EXPECT_TRUE(file_exists("live.1.indexHead"));
}

// The new index goes in right after the swapped one, so the order 0 1 2 3 becomes 0 1 2 new 3. The
// old position 3 must give up the name live.3. and take live.4. to make room.
TEST_F(Live, SwapAtPositionTwoOfFourRenamesTheTailUp) {
    make_live({2, 2, 2}, {true, false, false});  // positions 0 (created), 1, 2, 3
    ContentIndexRef at2 = live()->items[2], at3 = live()->items[3];
    flush_index_ctx *ctx = ki_flush_ctx_create(index, reinterpret_cast<ContentIndex *>(at2));
    ctx->live = true;
    _swapIndex(ctx, false);
    drain(index, kKIQueueCompaction);
    ASSERT_EQ(live()->count, 5u);
    EXPECT_EQ(live()->items[2], at2);
    EXPECT_FALSE(ContentIndexWritable(at2));
    EXPECT_TRUE(ContentIndexWritable(live()->items[3]));
    EXPECT_EQ(ContentIndexBaseDocId(live()->items[3]), ContentIndexMaxDocId(at2));
    EXPECT_EQ(live()->items[4], at3);
    EXPECT_TRUE(file_exists("live.4.indexHead"));
    EXPECT_TRUE(file_exists("live.3.indexHead"));
}

// ---- Scan counts and transactions ----


TEST_F(Live, ScanCountsKeepRebaseOrStartLiveIndexes) {
    const ScanCountCase cases[] = {
        {"count 0 keeps the newest", 0, 0, false, -1},
        {"base 0 is rebased", 1, 40, false, 1},
        {"an empty live set starts live.0.", 3, 7, true, 1},
    };
    for (const ScanCountCase &c : cases) scan_count_case(c);
}

// Seventeen content indexes: the close's sync holds four locks of each at once.
TEST_F(Live, ScanCountWithFifteenNeverMergedKeepsTheNewestInEmergency) {
    scan_count_case({"fifteen never merged keep the newest in emergency", 2, 10, false, 2});
}

TEST_F(Live, AScanCountForAFreshLiveSetWhileOneExistsIsRefused) {
    kitest::LogCapture log;
    // Successful calls do not clear errno, so it is zeroed first; otherwise a leftover EINVAL
    // could satisfy the check.
    errno = 0;
    EXPECT_EQ(KISetScanCount(index, 5, true), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.contains("oldLiveSet->indexCount==0"));
    EXPECT_EQ(live()->count, 1u);
}

TEST_F(Live, ANewScanAfterAFrozenNewestStartsTheNextTransaction) {
    ContentIndexRef first = live()->items[0];
    // The base is moved off 0 so that this test does not run into the rebasing of an index that
    // starts at 0.
    ContentIndexRebaseDocId(first, 5000);
    const uint32_t t = ContentIndexGetTransactionId(first);
    ContentIndexDisableUpdates(first);
    // Freezing the content index does not go through the list, so the list's writable position is
    // cleared by hand to agree with it.
    live()->writable = -1;
    EXPECT_EQ(KISetScanCount(index, 100, false), int32_t(t));
    drain(index, kKIQueueCompaction);
    ASSERT_EQ(live()->count, 2u);
    ContentIndexRef made = live()->items[1];
    EXPECT_EQ(ContentIndexGetTransactionId(made), t + 1);
    EXPECT_EQ(ContentIndexBaseDocId(made), ContentIndexMaxDocId(first) + 100 + 1025);
    EXPECT_EQ(live()->writable, 1);
    EXPECT_EQ(KIGetMaxTransactionID(index), int32_t(t + 1));
}

TEST_F(Live, AScanEndingOnBatteryHandsTheHostABlockAndMergesNothing) {
    // The host callback is a lambda without captures, so what it records has to live in statics.
    // They are reset below because they outlast one run of the test.
    static std::atomic<int> handed{0};
    static std::atomic<int> argument{-1};
    static KIIndexClosure held{};
    handed = 0;
    argument = -1;
    held = {};
    host.callbacks.run = [](void *, int arg, const KIIndexClosure *closure) {
        handed.fetch_add(1);
        argument = arg;
        // The closure is copied, not its pointer kept, because the test calls it long after the
        // callback has returned.
        held = *closure;
    };
    ASSERT_NE(KISetScanCount(index, 0, false), 0);  // Set Attributes runs
    const uint32_t t = ContentIndexGetTransactionId(live()->items[0]);
    make_live({t, t});  // the first of the two ends its scan; the newest stays writable
    const uint32_t before = live()->count;
    gKISystemOnBattery.store(1);
    KIInitialIndexingEnded(index, 0);
    // The queues are drained in the order the work passes through them. Draining a later queue
    // first could find it empty before its work had arrived.
    drain(index, kKIQueueHold);
    drain(index, kKIQueueSetAttributes);
    drain(index, kKIQueueFlush);
    drain(index, kKIQueueFlush);
    drain(index, kKIQueueCompaction);
    // The battery flag is global, so it is put back before the checks, and before the closure is
    // called to let the merge go ahead.
    gKISystemOnBattery.store(0);
    EXPECT_EQ(handed.load(), 1);
    EXPECT_EQ(argument.load(), 0);
    EXPECT_EQ(live()->count, before) << "no merge while the host holds the block";
    EXPECT_EQ(ki_host_closures_pending(index), 1u);
    ASSERT_NE(held.function, nullptr);
    held.function(held.argument);  // the host's go-ahead: the scan's merge is issued
    drain(index, kKIQueueHold);
    drain(index, kKIQueueSetAttributes);
    drain(index, kKIQueueFlush);
    drain(index, kKIQueueCompaction);
    EXPECT_EQ(ki_host_closures_pending(index), 0u);
}

TEST_F(Live, TransactionsPrepareLiveIndexesAndTheFloorFollows) {
    // The first positive transaction call below makes an index of t + 1, which is why the same t
    // counts as older the second time.
    const uint32_t t = ContentIndexGetTransactionId(live()->items[0]);
    EXPECT_EQ(KISetTransactionCount(index, -1, 0, 0), 0);
    EXPECT_EQ(index->scanCount, 1) << "transaction -1 sets the floor to 1";
    // The newest's own transaction: the next one is prepared after it.
    EXPECT_EQ(KISetTransactionCount(index, int32_t(t), 300, 0), 0);
    drain(index, kKIQueueCompaction);
    ASSERT_EQ(live()->count, 2u);
    EXPECT_EQ(ContentIndexGetTransactionId(live()->items[1]), t + 1);
    EXPECT_EQ(ContentIndexBaseDocId(live()->items[1]),
              ContentIndexMaxDocId(live()->items[0]) + 300 + 1025);
    // An older transaction than the newest changes nothing.
    EXPECT_EQ(KISetTransactionCount(index, int32_t(t), 5, 0), 0);
    drain(index, kKIQueueCompaction);
    EXPECT_EQ(live()->count, 2u);
}

TEST_F(Live, BadArgumentsAreRefusedWithoutACrash) {
    errno = 0;
    EXPECT_EQ(KISetTransactionCount(nullptr, 2, 1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(KISetTransactionCount(index, 3, -5, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(KISetTransactionCount(index, -7, 1, 0), 0) << "transactions below -1 do nothing";
    EXPECT_EQ(KISetTransactionCount(index, 0x7fffffff, 1, 0), 0);
    drain(index, kKIQueueCompaction);
    // A refused scan count gives 0, whereas a refused transaction count gives -1, since 0 means
    // success there.
    EXPECT_EQ(KISetScanCount(nullptr, 1, false), 0);
    EXPECT_EQ(KISetScanCount(index, -1, false), 0);
    EXPECT_EQ(KIGetMaxTransactionID(nullptr), 0);
    // These calls return nothing to check; getting past them with a null index is the test.
    KIInitialIndexingStarted(nullptr);
    KIInitialIndexingEnded(nullptr, 3);
    _KIScanQueuesDrained(nullptr);
    _KIIssueMerge(nullptr, 1);
    _KIIssueFullMerge(nullptr);
    // Starting at -1 tells a callback that never ran from one that ran with canceled false. The
    // value is read straight after the call, so the refusal must run the callback before
    // returning.
    std::atomic<int> canceled{-1};
    KISynchedOp(
        nullptr, 2, [](void *c, Boolean x) { static_cast<std::atomic<int> *>(c)->store(x); },
        &canceled);
    EXPECT_EQ(canceled.load(), 1);
}

TEST_F(Live, SynchedOperationsCompleteAfterTheirChainOfQueues) {
    // The fixture leaves the Set Attributes scheduler held, and the chain starts there; without
    // this resume no depth would complete.
    ki_resume_scheduler(index, kKISchedSetAttributes);
    for (int32_t depth = 1; depth <= 4; ++depth) {
        SCOPED_TRACE(depth);
        // A blocker on the last queue of the chain must run first.
        const int slots[] = {kKIQueueSetAttributes, kKIQueueSetAttributes, kKIQueueFlush,
                             kKIQueueCompaction};
        // The promise keeps the blocker waiting on its queue until the synchronised operation has
        // been queued behind it. Released any earlier, the blocker could finish first and the
        // order would prove nothing.
        std::promise<void> release;
        std::shared_future<void> gate = release.get_future().share();
        std::atomic<bool> blockerDone{false}, completed{false}, order{true};
        struct Blocker {
            std::shared_future<void> gate;
            std::atomic<bool> *done;
        } blocker{gate, &blockerDone};
        ki_enqueue_work(
            index->workqueues.queues[slots[depth - 1]],
            [](void *c, Boolean) {
                auto *b = static_cast<Blocker *>(c);
                b->gate.wait();
                b->done->store(true);
            },
            &blocker);
        struct Done {
            std::atomic<bool> *blockerDone, *completed, *order;
        } done{&blockerDone, &completed, &order};
        KISynchedOp(
            index, depth,
            [](void *c, Boolean canceled) {
                auto *d = static_cast<Done *>(c);
                if (canceled || !d->blockerDone->load()) d->order->store(false);
                // The order flag is stored before completed, so once the test sees completed it
                // also sees the final verdict.
                d->completed->store(true);
            },
            &done);
        release.set_value();
        // The blocker, the flags and the context all live on this stack frame, so the iteration
        // must not end before the callback has used them.
        EXPECT_TRUE(eventually([&] { return completed.load(); }));
        EXPECT_TRUE(order.load());
    }
}

}  // namespace
