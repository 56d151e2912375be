// Shutdown, close and process termination: a second shutdown answers -1, a close shuts down by
// itself, the bulk shutdown of one spindle flushes the disk once per phase and leaves its indexes
// allocated, and the last index of a spindle takes the spindle's roots with it.
#include "core/index/KIShutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "IndexTestUtil.h"
#include "core/sched/KIScheduler.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"
#include "support/CrashHarness.h"
#include "support/TestLog.h"

namespace {

using indextest::Host;
using kitest::ScratchDir;

struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

struct Answers {
    std::atomic<int> calls{0}, last{-9};
    static void note(void *c, int result) {
        auto *a = static_cast<Answers *>(c);
        a->last = result;
        a->calls++;
    }
};

bool eventually(const std::function<bool()> &done) {
    for (int i = 0; i < 2000 && !done(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

void store_item(KIRef index, uint64_t oid) {
    db_obj *o = db_create_obj(index->store, 64);
    o->oid = oid;
    ASSERT_EQ(db_store_obj(index->store, o, 0), 0);
    db_release_obj(o);
}

TEST(Shutdown, ASecondShutdownAnswersAtOnceAndTheCloseOnlyWaits) {
    ScratchDir dir("kishut");
    Host host;
    KIRef index = nullptr;
    ASSERT_EQ(host.create(dir.path(), &index), 1) << _KIGetErrorString();
    store_item(index, 4242);
    Answers first, second;
    KIShutdownIndex(index, Answers::note, &first);
    KIShutdownIndex(index, Answers::note, &second);
    EXPECT_EQ(second.calls.load(), 1) << "answered at once";
    EXPECT_EQ(second.last.load(), -1);
    ASSERT_TRUE(eventually([&] { return first.calls.load() == 1; }));
    EXPECT_EQ(first.last.load(), 0);
    Answers third;
    KIShutdownIndex(index, Answers::note, &third);
    EXPECT_EQ(third.last.load(), -1) << "a shut-down index";
    // A sync asked of a shut-down index is queued on drained queues and dropped there.
    (void)KISyncIndex(index);
    EXPECT_EQ(KICloseIndex(index), 0);
    EXPECT_EQ(host.releases.load(), 1);
    // What the shutdown committed comes back.
    ASSERT_GE(host.open(dir.fd(), &index), 0) << _KIGetErrorString();
    EXPECT_EQ(db_get_obj(index->store, 4242, nullptr), 0);
    EXPECT_EQ(KICloseIndex(index), 0);
}

TEST(Shutdown, TheLastIndexOfASpindleTakesItsRootsAlong) {
    ScratchDir a("kishuta"), b("kishutb");
    Host hostA, hostB;
    hostA.volume.firstWord = hostA.indexVolume.firstWord = 77;
    hostB.volume.firstWord = hostB.indexVolume.firstWord = 77;
    const size_t before = ki_global_scheduler_count(0);
    KIRef one = nullptr, two = nullptr;
    ASSERT_EQ(hostA.create(a.path(), &one), 1);
    ASSERT_EQ(hostB.create(b.path(), &two), 1);
    EXPECT_EQ(ki_global_scheduler_count(0), before + 1) << "one Shutdown root for the spindle";
    EXPECT_EQ(KICloseIndex(one), 0);
    EXPECT_EQ(ki_global_scheduler_count(0), before + 1) << "the other index still uses it";
    EXPECT_EQ(KICloseIndex(two), 0);
    for (int row = 0; row < kKISettingsRows; ++row)
        EXPECT_LE(ki_global_scheduler_count(row), before) << row;
    // The next open on that spindle makes new roots.
    ASSERT_GE(hostA.open(a.fd(), &one), 0) << _KIGetErrorString();
    EXPECT_EQ(ki_global_scheduler_count(0), before + 1);
    EXPECT_EQ(KICloseIndex(one), 0);
}

// Termination is process-wide and leaves indexes allocated: it runs in a child.
TEST(Shutdown, TerminationShutsASpindleDownInBulkAndTheCloseDoesNotFree) {
    kitest::QuietLog quiet;
    ScratchDir a("kiterma"), b("kitermb");
    const kitest::ChildEnd end = kitest::run_child(kitest::Stop::none(), [&] {
        Host hostA, hostB;
        for (Host *h : {&hostA, &hostB}) h->volume.firstWord = h->indexVolume.firstWord = 91;
        KIRef one = nullptr, two = nullptr;
        ASSERT_EQ(hostA.create(a.path(), &one), 1);
        ASSERT_EQ(hostB.create(b.path(), &two), 1);
        store_item(one, 501);
        store_item(two, 502);
        const int flushes = ki::testing::gBulkFullFlushes.load();
        KIProcessTerminating();
        ASSERT_TRUE(
            eventually([&] { return one->shutdownDone.load() && two->shutdownDone.load(); }));
        // At most one full flush per phase for both indexes together.
        EXPECT_LE(ki::testing::gBulkFullFlushes.load() - flushes, 2);
        const int alive = ki::testing::live_index_count();
        EXPECT_EQ(KICloseIndex(one), 0);
        EXPECT_EQ(KICloseIndex(two), 0);
        EXPECT_EQ(ki::testing::live_index_count(), alive) << "the records stay until the exit";
        EXPECT_TRUE(one->terminating.load());
    });
    EXPECT_TRUE(end.as_planned()) << end.describe();
    // Both indexes hold what they had when the process ended.
    for (auto [dir, oid] : {std::pair<ScratchDir *, uint64_t>{&a, 501}, {&b, 502}}) {
        const kitest::ChildEnd check = kitest::run_child(kitest::Stop::none(), [&] {
            Host host;
            KIRef index = nullptr;
            ASSERT_GE(host.open(dir->fd(), &index), 0) << _KIGetErrorString();
            EXPECT_EQ(db_get_obj(index->store, oid, nullptr), 0);
            EXPECT_EQ(KICloseIndex(index), 0);
        });
        EXPECT_TRUE(check.as_planned()) << check.describe();
    }
}

}  // namespace
