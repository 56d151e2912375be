// Processes killed while creating, opening and closing an index: at every step the index core
// names and after each of its writes. Whatever was on disk, the next open succeeds or refuses
// with an error text, and an index that held a committed item still holds it. Every index runs
// in a child: the parent starts no work-queue thread that a fork would leave half-copied.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "core/index/IndexTestUtil.h"
#include "core/index/KestrumIndex.h"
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

const kitest::WriteCountdown kIndexWrites{&gKIIndexExitAfterWrites, 77, "index-core writes"};
const kitest::WriteCountdown kStoreWrites{&gSDB2ExitAfterWrites, 77, "object-store writes"};
constexpr oid_t kItem = 1234;

void create_index(const ScratchDir &dir) {
    Host host;
    KIRef index = nullptr;
    if (host.create(dir.path(), &index) != 1) _exit(3);
    if (KICloseIndex(index) != 0) _exit(4);
}

void open_and_close(const ScratchDir &dir) {
    Host host;
    KIRef index = nullptr;
    if (host.open(dir.fd(), &index) < 0) _exit(5);
    if (KICloseIndex(index) != 0) _exit(6);
}

// A created index holding one committed item, its record clean.
void make_base(const ScratchDir &dir) {
    Host host;
    KIRef index = nullptr;
    ASSERT_EQ(host.create(dir.path(), &index), 1) << _KIGetErrorString();
    db_obj *obj = db_create_obj(index->store, 64);
    ASSERT_NE(obj, nullptr);
    obj->oid = kItem;
    ASSERT_EQ(db_store_obj(index->store, obj, 0), 0);
    db_release_obj(obj);
    ASSERT_EQ(db_sync_datastore(index->store, true), 0);
    ASSERT_EQ(ki_set_obj_state(index, nullptr, kKIIndexStateNeedsShadow), 0);
    ASSERT_EQ(ki_set_obj_state(index, nullptr, kKIIndexStateClean), 0);
    ASSERT_EQ(KICloseIndex(index), 0);
}

// After a crash: the open succeeds or refuses with a reason; with keep, it succeeds and the item
// is there.
void check_after(const ScratchDir &dir, bool keep, const std::string &how) {
    Host host;
    KIRef index = nullptr;
    const int r = host.open(dir.fd(), &index);
    if (r < 0) {
        EXPECT_FALSE(keep) << how << ": " << _KIGetErrorString();
        EXPECT_STRNE(_KIGetErrorString(), "") << how;
        EXPECT_EQ(index, nullptr);
        // A fresh start is always possible over what was left.
        EXPECT_EQ(host.create(dir.path(), &index), 1) << how << ": " << _KIGetErrorString();
    } else if (keep) {
        EXPECT_EQ(db_get_obj(index->store, kItem, nullptr), 0) << how << ": the item is gone";
    }
    EXPECT_EQ(KICloseIndex(index), 0);
}

void install_points() { gKIIndexCrashPoint = kitest::crash_point; }

// Runs body in a child to the end; its failed checks count in the parent.
void in_child(const std::function<void()> &body) {
    const ChildEnd end = kitest::run_child(Stop::none(), body);
    EXPECT_TRUE(end.as_planned()) << end.describe();
}

// Every way to stop one run of body: at each point it passes and after each of its writes.
std::vector<Stop> every_stop(const std::function<void()> &body) {
    const ChildEnd run = kitest::run_child(Stop::counting(kIndexWrites), body);
    EXPECT_TRUE(run.as_planned()) << run.describe();
    std::vector<Stop> stops;
    std::map<std::string, long> seen;
    for (const std::string &point : run.passed)
        stops.push_back(Stop::at_point(point, ++seen[point]));
    for (long n = 1; n <= run.writes; ++n) stops.push_back(Stop::after_write(kIndexWrites, n));
    return stops;
}

TEST(IndexCrash, CreateKilledAtEveryStepAndWrite) {
    kitest::QuietLog quiet;
    install_points();
    ScratchDir probe("kiprobe");
    const std::vector<Stop> stops = every_stop([&] { create_index(probe); });
    ASSERT_GT(stops.size(), 10u);
    for (const Stop &stop : stops) {
        ScratchDir run("kirun");
        const ChildEnd end = kitest::run_child(stop, [&] { create_index(run); });
        ASSERT_TRUE(end.as_planned()) << end.describe();
        in_child([&] { check_after(run, false, stop.describe()); });
    }
}

TEST(IndexCrash, OpenAndCloseKilledAtEveryStepAndWriteKeepTheStore) {
    kitest::QuietLog quiet;
    install_points();
    ScratchDir base("kibase");
    in_child([&] { make_base(base); });
    for (bool dirtyRecord : {false, true}) {
        SCOPED_TRACE(dirtyRecord ? "dirty record" : "clean record");
        ScratchDir start("kistart");
        base.copy_to(start);
        if (dirtyRecord) {
            kitest::Bytes record = start.read("tmp.kestrum.state");
            record[1] = kKIIndexStateDirty;
            ASSERT_TRUE(start.write("tmp.kestrum.state", record));
        }
        ScratchDir probe("kiprobe");
        start.copy_to(probe);
        const std::vector<Stop> stops = every_stop([&] { open_and_close(probe); });
        ASSERT_FALSE(stops.empty());
        for (const Stop &stop : stops) {
            ScratchDir run("kirun");
            start.copy_to(run);
            const ChildEnd end = kitest::run_child(stop, [&] { open_and_close(run); });
            ASSERT_TRUE(end.as_planned()) << end.describe();
            in_child([&] { check_after(run, true, stop.describe()); });
        }
    }
}

}  // namespace
