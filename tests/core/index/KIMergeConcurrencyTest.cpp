// Sixteen threads updating and reading an index while live indexes are started, merged (plain and
// vacuum) and compacted on the Compaction queue: readers on the index-query queue never see a
// freed list (ASan) or an item in no content index or in two, each update lands once, and all of
// it finishes under a deadlock watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/index/KILiveIndex.h"
#include "core/index/KIMerge.h"
#include "core/index/KIMergeIssue.h"
#include "core/index/MergeTestUtil.h"
#include "core/index/OpenIndexFixture.h"
#include "core/index/UpdateTestUtil.h"
#include "paths/FileTree.h"

namespace {

using namespace updatetest;
using namespace mergetest;

struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

constexpr int kWriters = 8, kReaders = 8, kPerWriter = 24, kRounds = 6;
constexpr uint64_t kFirst = 10000;

struct Concurrent : indextest::OpenIndex {
    std::atomic<uint64_t> landed{0};  // items [kFirst, kFirst + landed) are drained
    std::atomic<int> bad{0}, reads{0};
};

// One reader unit: every drained item is held by exactly one content index of the lists it sees.
struct ReadUnit {
    Concurrent *t;
    std::promise<void> done;
};
void read_lists(void *context, Boolean) {
    auto *u = static_cast<ReadUnit *>(context);
    const uint64_t n = u->t->landed.load();
    for (uint64_t oid = kFirst; oid < kFirst + n; oid += 7)
        if (holders(u->t->index, oid) != 1) u->t->bad.fetch_add(1);
    u->t->reads.fetch_add(1);
    u->done.set_value();
}

// One maintenance round on the Compaction queue: freeze the live index behind a new one (with
// updates held, as the merges do), sync, then merge the frozen run, every other time as a vacuum.
struct RoundUnit {
    KIRef index;
    int round;
};
void round_unit(void *context, Boolean canceled) {
    auto *u = static_cast<RoundUnit *>(context);
    if (!canceled) {
        ki_suspend_scheduler(u->index, kKISchedSetAttributes);
        (void)new_live_index(u->index, true, 0);
        ki_resume_scheduler(u->index, kKISchedSetAttributes);
        ki_merge_sync(u->index);
        ContentIndexList *live = ki_list_load(&u->index->liveSet);
        if (live->count >= 3) {
            ki_merge_request *r = ki_merge_request_create(u->index, true);
            r->anchor = ContentIndexGetId(live->items[0]);
            r->count = live->count - 1;
            r->vacuum = u->round % 2 == 1;
            ki_enqueue_work(u->index->workqueues.queues[kKIQueueCompaction], ki_mergeIndex, r);
        }
    }
    delete u;
}

TEST_F(Concurrent, UpdatesAndReadersRunWhileListsAreReplaced) {
    ASSERT_NE(KISetScanCount(index, 0, false), 0);
    const uint64_t total = uint64_t(kWriters) * kPerWriter;
    for (uint64_t oid = kFirst; oid < kFirst + total; ++oid)
        ASSERT_EQ(directoryStoreSetParent(index->dirStore, oid, 2), 0);
    auto body = std::async(std::launch::async, [&] {
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        for (int r = 0; r < kReaders; ++r)
            readers.emplace_back([&] {
                while (!stop.load()) {
                    ReadUnit u{this, {}};
                    auto f = u.done.get_future();
                    ki_enqueue_work(index->workqueues.queues[kKIQueueIndexQuery], read_lists, &u);
                    f.wait();
                }
            });
        for (int round = 0; round < kRounds; ++round) {
            std::vector<std::thread> writers;
            for (int w = 0; w < kWriters; ++w)
                writers.emplace_back([&, w, round] {
                    const int per = kPerWriter / kRounds;
                    for (int i = 0; i < per; ++i) {
                        const uint64_t oid =
                            kFirst + uint64_t(round * per * kWriters + w * per + i);
                        Value attrs = dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                                            {"kQVItemTextContent", str(text_of(oid).c_str())}});
                        (void)KISetAttributes(index, oid, attrs.as<TSDictionaryRef>(), nullptr);
                    }
                });
            for (auto &t : writers) t.join();
            drain_updates();
            landed.store(uint64_t((round + 1) * (kPerWriter / kRounds) * kWriters));
            ki_enqueue_work(index->workqueues.queues[kKIQueueCompaction], round_unit,
                            new RoundUnit{index, round});
        }
        drain(index, kKIQueueCompaction);
        drain(index, kKIQueueCompaction);
        stop.store(true);
        for (auto &t : readers) t.join();
    });
    // A deadlock watchdog, not a time limit: the body either finishes or is stuck for good.
    ASSERT_EQ(body.wait_for(std::chrono::minutes(5)), std::future_status::ready) << "deadlock";
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
    for (uint64_t oid = kFirst; oid < kFirst + landed.load(); ++oid)
        EXPECT_EQ(holders(index, oid), 1) << oid;
}

}  // namespace
