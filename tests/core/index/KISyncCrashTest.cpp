// A whole index (object store, reverse store, content indexes) killed while it takes updates and
// syncs: at every sync callback, at every step of the bulk shutdown, after the n-th write of the
// index core and of the object store, and after the n-th file write of each content-index step
// between the callbacks, in full syncs, a fast flush and the close. Every
// reopen succeeds (fast path, checking path or rebuild) and holds every item of the last
// completed sync, each item from one sync only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <string>

#include "IndexTestUtil.h"
#include "UpdateTestUtil.h"
#include "contentindex/FileWriteCountdown.h"
#include "core/index/KIFlush.h"
#include "core/index/KISetAttributes.h"
#include "core/index/KISync.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIScheduler.h"
#include "paths/FileTree.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"
#include "store/datastore/SDB2.h"
#include "support/CrashHarness.h"
#include "support/TestLog.h"

namespace {

using indextest::Host;
using kitest::ChildEnd;
using kitest::ScratchDir;
using kitest::Stop;
using namespace updatetest;

const kitest::WriteCountdown kIndexWrites{&gKIIndexExitAfterWrites, 77, "index-core writes"};
const kitest::WriteCountdown kStoreWrites{&gSDB2ExitAfterWrites, 77, "object-store writes"};
constexpr uint64_t kFirstItem = 300;
constexpr int kItems = 3, kRounds = 2;

// A host that takes every item a repair or rebuild hands it.
struct TakingHost : Host {
    TakingHost() {
        callbacks.repair = [](void *, oid_t, int, int) -> Boolean { return true; };
    }
};

void drain(KIRef index, int slot) {
    std::promise<void> done;
    ki_enqueue_work(
        index->workqueues.queues[slot],
        [](void *p, Boolean) { static_cast<std::promise<void> *>(p)->set_value(); }, &done);
    done.get_future().wait();
}

// One journalled update of the first items, title and comment alike, parents the volume root.
bool journalled(KIRef index, const char *word) {
    std::vector<oid_t> oids{0}, parents{0};
    std::vector<Value> keep;
    std::vector<TSDictionaryRef> dicts{nullptr};
    for (uint64_t i = 0; i < kItems; ++i) {
        oids.push_back(kFirstItem + i);
        parents.push_back(2);
        keep.push_back(dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                             {"kQVItemTitle", str(word)},
                             {"kQVItemComment", str(word)},
                             {"kQVItemTextContent", str("harbour tide tables")}}));
        dicts.push_back(keep.back().as<TSDictionaryRef>());
    }
    return KIBulkSetAttributes(index, oids.data(), parents.data(), TSIndex(oids.size()),
                               dicts.data(), nullptr, nullptr, kKIUpdJournal, 5, nullptr, nullptr,
                               nullptr, 0);
}

// Records the last completed sync outside the index directory, durably ("late": the late update
// is in its journal).
void mark(const ScratchDir &marks, int round, const char *name = "synced") {
    const int fd = openat(marks.fd(), name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) _exit(9);
    const char c = char('0' + round);
    if (write(fd, &c, 1) != 1 || fsync(fd) != 0) _exit(9);
    close(fd);
}

// Rounds of updates, each made durable by a full sync; then a fast flush and the close, or (with
// terminate) the bulk shutdown of the process's end.
void run_rounds(const ScratchDir &dir, const ScratchDir &marks, bool terminate = false) {
    TakingHost host;
    KIRef index = nullptr;
    if (host.open(dir.fd(), &index) < 0 || !index) _exit(3);
    ki_scheduler_resume(index->workqueues.schedulers[1], __FILE__, __LINE__);
    for (int round = 1; round <= kRounds; ++round) {
        const std::string word = "round" + std::to_string(round);
        for (uint64_t i = 0; i < kItems; ++i)
            if (directoryStoreSetParent(index->dirStore, kFirstItem + i, 2) != 0) _exit(4);
        if (!journalled(index, word.c_str())) _exit(5);
        drain(index, kKIQueueSetAttributes);
        ki_sync_ctx *request = ki_sync_request_create(index);
        request->force = true;
        ki_sync_detach_journals(request);  // deleted once the sync committed
        syncIndex(request, false);
        if (ki::testing::index_state_record(index).state() == kKIIndexStateClean)
            mark(marks, round);
    }
    if (!journalled(index, "late")) _exit(7);
    mark(marks, 0, "late");
    drain(index, kKIQueueSetAttributes);
    doFastFlushIndex(index);
    if (terminate) {
        KIProcessTerminating();
        while (!index->shutdownDone.load()) usleep(1000);
        _exit(0);  // the process ends with the index still allocated
    }
    if (KICloseIndex(index) != 0) _exit(6);
}

std::string text_of(datastore_info *store, db_obj *o, const char *name) {
    const Field f = field(store, o, name);
    if (!f.found) return "";
    if ((f.flags & 16) && f.bytes.size() >= 4) {
        uint32_t id;
        std::memcpy(&id, f.bytes.data(), 4);
        const char *s = db_get_string_for_id(store, id);
        return s ? s : "";
    }
    return std::string(f.bytes.c_str());
}

void check_after(const ScratchDir &dir, const ScratchDir &marks, const std::string &how) {
    const kitest::Bytes m = marks.read("synced");
    const int last = m.empty() ? 0 : m[0] - '0';
    TakingHost host;
    KIRef index = nullptr;
    const int r = host.open(dir.fd(), &index);
    ASSERT_GE(r, 0) << how << ": " << _KIGetErrorString();
    ASSERT_NE(index, nullptr);
    const bool rebuilt = index->recoveryStore != nullptr;
    datastore_info *store = rebuilt ? index->recoveryStore : index->store;
    // The open queued the replay of what the journals hold: applied once the queues drain.
    ki_scheduler_resume(index->workqueues.schedulers[1], __FILE__, __LINE__);
    for (int slot : {kKIQueueHold, kKIQueueSetAttributes, kKIQueueSetAttributes})
        if (index->workqueues.queues[slot]) drain(index, slot);
    const bool lateJournalled = !marks.read("late").empty();
    for (uint64_t i = 0; i < kItems && last > 0; ++i) {
        db_obj *o = nullptr;
        ASSERT_EQ(db_get_obj(store, kFirstItem + i, &o), 0) << how << ": item " << i << " lost";
        const std::string title = text_of(store, o, "kQVItemTitle");
        const std::string comment = text_of(store, o, "kQVItemComment");
        EXPECT_EQ(title, comment) << how << ": two syncs mixed in one item";
        if (title.rfind("round", 0) == 0) {
            EXPECT_GE(std::stoi(title.substr(5)), last) << how << ": an older sync came back";
        } else {
            EXPECT_EQ(title, "late") << how;
        }
        if (lateJournalled && !rebuilt) {
            EXPECT_EQ(title, "late") << how << ": a journalled update lost in the replay";
        }
        db_release_obj(o);
    }
    EXPECT_EQ(KICloseIndex(index), 0);
}

void make_base(const ScratchDir &dir) {
    Host host;
    KIRef index = nullptr;
    ASSERT_EQ(host.create(dir.path(), &index), 1) << _KIGetErrorString();
    ASSERT_EQ(KICloseIndex(index), 0);
}

void in_child(const std::function<void()> &body) {
    const ChildEnd end = kitest::run_child(Stop::none(), body);
    EXPECT_TRUE(end.as_planned()) << end.describe();
}

TEST(SyncCrash, AnIndexKilledAnywhereInItsSyncsReopensWithItsLastSync) {
    kitest::QuietLog quiet;
    gKIIndexCrashPoint = kitest::crash_point;
    ScratchDir base("kisyncbase");
    in_child([&] { make_base(base); });

    std::vector<Stop> stops;
    {
        ScratchDir probe("kisyncprobe"), marks("kisyncmarks");
        base.copy_to(probe);
        std::map<std::string, long> seen;
        const ChildEnd run =
            kitest::run_child(Stop::counting(kIndexWrites), [&] { run_rounds(probe, marks); });
        ASSERT_TRUE(run.as_planned()) << run.describe();
        for (const std::string &point : run.passed)
            stops.push_back(Stop::at_point(point, ++seen[point]));
        for (long n : kitest::spread_writes(run.writes))
            stops.push_back(Stop::after_write(kIndexWrites, n));
    }
    {
        ScratchDir probe("kisyncprobe"), marks("kisyncmarks");
        base.copy_to(probe);
        const long storeWrites =
            kitest::count_writes(kStoreWrites, [&] { run_rounds(probe, marks); });
        for (long n : kitest::spread_writes(storeWrites))
            stops.push_back(Stop::after_write(kStoreWrites, n));
    }
    // The content indexes write their data after "sync", commit their heads after "commit sync",
    // copy their shadows after "shadow" and commit them after "post shadow": the first writes of
    // each step, counted from the callback before it.
    for (const char *step :
         {"sync: sync", "sync: commit sync", "sync: shadow", "sync: post shadow"}) {
        ScratchDir probe("kisyncprobe"), marks("kisyncmarks");
        base.copy_to(probe);
        const long total = kitest::count_writes(
            citest::kFileWrites, [&] { run_rounds(probe, marks); }, step);
        ASSERT_GT(total, 0) << step;
        for (long n : {1L, 2L, 3L, 4L, 6L, 9L, 13L, 20L})
            if (n <= total) stops.push_back(Stop::after_write(citest::kFileWrites, n, step));
    }
    ASSERT_GT(stops.size(), 20u);
    for (const Stop &stop : stops) {
        ScratchDir run("kisyncrun"), marks("kisyncmarks");
        base.copy_to(run);
        const ChildEnd end = kitest::run_child(stop, [&] { run_rounds(run, marks); });
        ASSERT_TRUE(end.as_planned()) << end.describe();
        in_child([&] { check_after(run, marks, stop.describe()); });
    }
}

// A content index syncs its files and copies its shadows side by side, and its shadows are copied
// beside the object store's: killed as each of those steps starts, and after the store's first
// writes of its shadow copy, the index reopens with its last sync.
TEST(SyncCrash, AnIndexKilledWhileItsStepsRunSideBySideReopensWithItsLastSync) {
    kitest::QuietLog quiet;
    gKIIndexCrashPoint = kitest::crash_point;
    const citest::SyncStepPoints points;
    ScratchDir base("kisidebase");
    in_child([&] { make_base(base); });
    std::vector<Stop> stops;
    {
        ScratchDir probe("kisideprobe"), marks("kisidemarks");
        base.copy_to(probe);
        const ChildEnd run = kitest::run_child(Stop::none(), [&] { run_rounds(probe, marks); });
        ASSERT_TRUE(run.as_planned()) << run.describe();
        std::map<std::string, long> seen;
        for (const std::string &point : run.passed)
            if (point.find(" step ") != std::string::npos)
                stops.push_back(Stop::at_point(point, ++seen[point]));
    }
    ASSERT_GE(stops.size(), size_t(kRounds * (5 + 4))) << "every perform and copy step";
    for (long n : {1L, 2L, 3L, 5L, 8L})
        stops.push_back(Stop::after_write(kStoreWrites, n, "sync: shadow"));
    for (const Stop &stop : stops) {
        ScratchDir run("kisiderun"), marks("kisidemarks");
        base.copy_to(run);
        const ChildEnd end = kitest::run_child(stop, [&] { run_rounds(run, marks); });
        ASSERT_TRUE(end.as_planned()) << end.describe();
        in_child([&] { check_after(run, marks, stop.describe()); });
    }
}

TEST(SyncCrash, AnIndexKilledInEachPhaseOfTheBulkShutdownReopensWithItsLastSync) {
    kitest::QuietLog quiet;
    gKIIndexCrashPoint = kitest::crash_point;
    ScratchDir base("kibulkbase");
    in_child([&] { make_base(base); });
    std::vector<Stop> stops;
    {
        ScratchDir probe("kibulkprobe"), marks("kibulkmarks");
        base.copy_to(probe);
        const ChildEnd run =
            kitest::run_child(Stop::none(), [&] { run_rounds(probe, marks, true); });
        ASSERT_EQ(run.how, ChildEnd::How::kExited) << run.describe();
        for (const std::string &point : run.passed)
            if (point.rfind("bulk: ", 0) == 0) stops.push_back(Stop::at_point(point));
    }
    ASSERT_EQ(stops.size(), 4u) << "each phase of the bulk shutdown";
    for (const Stop &stop : stops) {
        ScratchDir run("kibulkrun"), marks("kibulkmarks");
        base.copy_to(run);
        const ChildEnd end = kitest::run_child(stop, [&] { run_rounds(run, marks, true); });
        ASSERT_TRUE(end.as_planned()) << end.describe();
        in_child([&] { check_after(run, marks, stop.describe()); });
    }
}

}  // namespace
