// Crash tests of the store file pair: a child process changes a committed store and commits,
// and ends after each commit step in turn, or right after its n-th write (page write-back, the
// flush, the copy into the master, the repair at open); the parent recovers the way the index
// core does and must find exactly the old or the new committed contents.
#include <algorithm>
#include <cerrno>

#include "CrashHarness.h"
#include "store/datastore/DatastoreTestUtil.h"

namespace {

using kitest::ChildEnd;
using kitest::crash_point;
using kitest::run_child;
using kitest::Stop;

constexpr uint64_t kBaseFirst = 2, kBaseLast = 501;

// The datastore ends the process right after the n-th write through sdb_pwrite.
const kitest::WriteCountdown kStoreWrites{&gSDB2ExitAfterWrites, 77, "store writes"};

// The index core's state file: one byte, written durably before each recorded step.
void record_state(int dirfd, uint8_t state) {
    const int fd = openat(dirfd, "state", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, &state, 1) != 1 || fsync(fd) != 0)
        ADD_FAILURE() << "recording state " << int{state} << ": " << std::strerror(errno);
    if (fd >= 0) close(fd);
}

uint8_t recorded_state(int dirfd) {
    uint8_t s = 0;
    const int fd = openat(dirfd, "state", O_RDONLY);
    if (fd >= 0) {
        if (read(fd, &s, 1) != 1) s = 0;
        close(fd);
    }
    return s;
}

void put(datastore_info *dst, uint64_t oid, uint64_t version, bool update) {
    db_obj *obj = make_object(dst, oid, version);
    const int r = update ? db_update_obj(dst, obj, 0x1) : db_store_obj(dst, obj, 0x1);
    std::free(obj);
    EXPECT_EQ(r, 0) << "storing " << oid;
}

void drop(datastore_info *dst, uint64_t oid) {
    db_obj obj{};
    obj.oid = oid;
    obj.size = obj.used_bytes = kDBObjHeaderSize;
    EXPECT_EQ(db_delete_obj(dst, &obj), 0) << "deleting " << oid;
}

// The full commit as the index core drives it, passing a stop point after each step.
int full_commit(datastore_info *dst, int dirfd) {
    db_lock_datastore(dst);
    int did = 0;
    if (db_flush_datastore(dst, &did)) return 1;
    crash_point("flushed");
    db_downgrade_datastore(dst);
    record_state(dirfd, kIndexStateNeedsShadow);
    crash_point("needs shadow recorded");
    if (db_commit_sync_datastore(dst, false)) return 2;
    crash_point("synced");  // from here on the new contents are committed
    if (db_shadow_datastore(dst)) return 3;
    crash_point("shadowed");
    record_state(dirfd, kIndexStateClean);
    crash_point("clean recorded");
    if (db_commit_shadow_datastore(dst)) return 4;
    crash_point("shadow committed");
    if (db_store_dirty_chunk_info(dst, dirfd, true, false)) return 5;
    crash_point("chunks recorded");
    if (db_commit_shadow_complete_datastore(dst)) return 6;
    crash_point("shadow completed");
    db_unlock_datastore(dst);
    return 0;
}

// The fast commit: the master is left behind and the journal names what it lacks.
int fast_commit(datastore_info *dst, int dirfd) {
    db_lock_datastore(dst);
    int did = 0;
    if (db_flush_datastore(dst, &did)) return 1;
    crash_point("fast flushed");
    db_downgrade_datastore(dst);
    if (did && db_store_dirty_chunk_info(dst, dirfd, false, false)) return 2;
    crash_point("fast chunks recorded");
    record_state(dirfd, kIndexStateFastFlush);
    crash_point("fast flush recorded");
    if (db_commit_sync_datastore(dst, true)) return 3;
    crash_point("fast synced");
    db_unlock_datastore(dst);
    return 0;
}

// Recovery as the index core runs it before opening: the recorded state first, then the open,
// then, after a fast flush, the journal.
StorePtr recover(const ScratchDir &dir, bool useState) {
    if (useState) {
        uint8_t next = 0;
        const uint8_t state = recorded_state(dir.fd());
        EXPECT_EQ(db_update_datastore_state(dir.fd(), "store.db", 0x2000, state, &next), 0);
    }
    StorePtr dst = open_store(dir);
    if (!dst) return dst;
    if (useState && recorded_state(dir.fd()) == kIndexStateFastFlush) {
        db_dirty_chunk_info info{};
        if (db_restore_dirty_chunk_info(dir.fd(), &info) == 0) {
            EXPECT_EQ(
                db_set_dirty_chunks(dst.get(), info.dirty_chunks, info.num_chunks, info.max_chunks),
                0);
        }
    }
    db_set_dirty_callback(dst.get(), [fd = dir.fd()]() {
        record_state(fd, kIndexStateDirty);
        return 0;
    });
    return dst;
}

using Contents = std::map<uint64_t, uint64_t>;  // oid -> version

Contents base_contents() {
    Contents c;
    for (uint64_t oid = kBaseFirst; oid <= kBaseLast; ++oid) c[oid] = 0;
    return c;
}

// The changes of the child: updates, deletions and new objects (in scattered order).
Contents apply_changes(datastore_info *dst, const Contents &from, uint64_t newCount) {
    Contents c = from;
    for (uint64_t oid = 2; oid <= 201; ++oid) {
        put(dst, oid, 1, true);
        c[oid] = 1;
    }
    for (uint64_t oid = 300; oid < 350; ++oid) {
        drop(dst, oid);
        c.erase(oid);
    }
    for (uint64_t i = 0; i < newCount; ++i) {
        const uint64_t oid = 600 + (i * 7919) % newCount;
        put(dst, oid, 1, false);
        c[oid] = 1;
    }
    return c;
}

// What apply_changes leaves: the contents after the child's changes.
Contents changed_contents(const Contents &from, uint64_t newCount) {
    Contents c = from;
    for (uint64_t oid = 2; oid <= 201; ++oid) c[oid] = 1;
    for (uint64_t oid = 300; oid < 350; ++oid) c.erase(oid);
    for (uint64_t oid = 600; oid < 600 + newCount; ++oid) c[oid] = 1;
    return c;
}

// "old", "new", or the first oid whose content belongs to neither.
std::string classify(datastore_info *dst, const Contents &oldC, const Contents &newC) {
    std::set<uint64_t> oids;
    for (auto &[o, v] : oldC) oids.insert(o);
    for (auto &[o, v] : newC) oids.insert(o);
    bool isOld = true, isNew = true;
    for (uint64_t oid : oids) {
        const std::string got = fetch_digest(dst, oid);
        auto want = [&](const Contents &c) {
            auto it = c.find(oid);
            return it == c.end() ? std::string() : expected_digest(dst, oid, it->second);
        };
        isOld = isOld && got == want(oldC);
        isNew = isNew && got == want(newC);
        if (!isOld && !isNew) return "mixed at oid " + std::to_string(oid);
    }
    const uint64_t count = db_get_object_count(dst);
    if (isNew && count == newC.size()) return "new";
    if (isOld && count == oldC.size()) return "old";
    return "object count " + std::to_string(count) + " matches neither";
}

void make_base(const ScratchDir &dir) {
    StorePtr dst = create_store(dir);
    ASSERT_TRUE(dst);
    for (uint64_t oid = kBaseFirst; oid <= kBaseLast; ++oid) put(dst.get(), oid, 0, false);
    ASSERT_EQ(full_commit(dst.get(), dir.fd()), 0);
}

// The child's part: recover as the index core would, make newCount new objects among the other
// changes, commit. Counted writes start at the point "changes". The store is never released,
// as a crash leaves it: a release could write.
void change_and_commit(const ScratchDir &run, uint64_t newCount,
                       int (*commit)(datastore_info *, int)) {
    datastore_info *dst = recover(run, true).release();
    ASSERT_NE(dst, nullptr);
    crash_point("changes");
    apply_changes(dst, base_contents(), newCount);
    ASSERT_EQ(commit(dst, run.fd()), 0);
}

// After each step of a full commit, recovery with and without the recorded state finds the old
// or the new contents; from the step that commits the sync on, always the new.
TEST(Crash, EndAfterEachFullCommitStep) {
    ScratchDir base;
    make_base(base);
    const Contents oldC = base_contents();
    const Contents newC = changed_contents(oldC, 300);
    ScratchDir probe;
    base.copy_to(probe);
    for (const Stop &stop :
         kitest::every_point([&] { change_and_commit(probe, 300, full_commit); })) {
        ScratchDir run;
        base.copy_to(run);
        const ChildEnd end = run_child(stop, [&] { change_and_commit(run, 300, full_commit); });
        ASSERT_TRUE(end.as_planned()) << end.describe();
        const bool synced =
            std::find(end.passed.begin(), end.passed.end(), "synced") != end.passed.end();
        for (bool useState : {true, false}) {
            ScratchDir look;
            run.copy_to(look);
            StorePtr dst = recover(look, useState);
            ASSERT_TRUE(dst) << end.describe() << ", state " << useState;
            const std::string verdict = classify(dst.get(), oldC, newC);
            EXPECT_TRUE(verdict == "old" || verdict == "new")
                << end.describe() << ", state " << useState << ": " << verdict;
            if (synced) {
                EXPECT_EQ(verdict, "new") << end.describe() << ", state " << useState;
            }
            if (end.point == "flushed") {
                EXPECT_EQ(verdict, "old") << "state " << useState;
            }
            // The recovered store commits again and reopens from its files alone.
            db_obj *obj = make_object(dst.get(), 5000, 3);
            ASSERT_EQ(db_store_obj(dst.get(), obj, 0x1), 0);
            std::free(obj);
            ASSERT_EQ(full_commit(dst.get(), look.fd()), 0);
            dst.reset();
            dst = open_store(look);
            ASSERT_TRUE(dst);
            EXPECT_EQ(fetch_digest(dst.get(), 5000), expected_digest(dst.get(), 5000, 3));
        }
    }
}

// A fast commit interrupted after each step; once recovered, a full commit must bring the
// master level with the shadow: opening from the master alone gives the same contents.
TEST(Crash, EndAfterEachFastCommitStepThenFullCommit) {
    ScratchDir base;
    make_base(base);
    const Contents oldC = base_contents();
    const Contents newC = changed_contents(oldC, 300);
    ScratchDir probe;
    base.copy_to(probe);
    for (const Stop &stop :
         kitest::every_point([&] { change_and_commit(probe, 300, fast_commit); })) {
        ScratchDir run;
        base.copy_to(run);
        const ChildEnd end = run_child(stop, [&] { change_and_commit(run, 300, fast_commit); });
        ASSERT_TRUE(end.as_planned()) << end.describe();
        StorePtr dst = recover(run, true);
        ASSERT_TRUE(dst) << end.describe();
        const std::string verdict = classify(dst.get(), oldC, newC);
        EXPECT_TRUE(verdict == "old" || verdict == "new") << end.describe() << ": " << verdict;
        if (end.completed()) {
            EXPECT_EQ(verdict, "new");
        }
        // Any change, then a full commit: the master must now hold everything.
        db_obj *obj = make_object(dst.get(), 7000, 2);
        ASSERT_EQ(db_store_obj(dst.get(), obj, 0x1), 0);
        std::free(obj);
        ASSERT_EQ(full_commit(dst.get(), run.fd()), 0);
        dst.reset();
        ASSERT_EQ(unlink(run.path(".store.db").c_str()), 0);
        StorePtr fromMaster = open_store(run);
        ASSERT_TRUE(fromMaster) << end.describe();
        Contents want = verdict == "new" ? newC : oldC;
        want[7000] = 2;
        EXPECT_EQ(classify(fromMaster.get(), want, want), "new") << end.describe();
    }
}

// The open's own repair is interrupted after its n-th write: copying the committed shadow onto
// the master (crash after the commit sync) or the master onto a dirty shadow (crash after the
// flush). Opening again must still find the contents the first recovery would have found.
TEST(Crash, EndInTheMiddleOfTheRepairAtOpen) {
    ScratchDir base;
    make_base(base);
    const Contents oldC = base_contents();
    const Contents newC = changed_contents(oldC, 300);
    for (const auto &c : {std::pair{"synced", "new"}, std::pair{"flushed", "old"}}) {
        const std::string want = c.second;
        ScratchDir crashed;
        base.copy_to(crashed);
        const ChildEnd first = run_child(Stop::at_point(c.first),
                                         [&] { change_and_commit(crashed, 300, full_commit); });
        ASSERT_TRUE(first.as_planned()) << first.describe();
        for (long n : {1L, 2L, 3L, 5L, 8L}) {
            ScratchDir run;
            crashed.copy_to(run);
            const ChildEnd end = run_child(Stop::after_write(kStoreWrites, n), [&] {
                datastore_info *dst = open_store(run).release();  // left open, as by a crash
                ASSERT_NE(dst, nullptr);
            });
            // Ended at write n, or the repair wrote fewer times and the open succeeded.
            ASSERT_TRUE(end.as_planned()) << end.describe();
            EXPECT_NE(db_check_datastore(run.fd(), "store.db", 0x2000), -1) << end.describe();
            StorePtr dst = open_store(run);
            ASSERT_TRUE(dst) << "stop " << c.first << ", " << end.describe();
            EXPECT_EQ(classify(dst.get(), oldC, newC), want)
                << "stop " << c.first << ", " << end.describe();
        }
    }
}

// The child dies right after its n-th write (page write-back during the changes, the flush or
// the copy into the master), committing step by step or with the one-call sync; recovery must
// find the old or the new contents every time.
class WriteBack : public ::testing::TestWithParam<bool> {};

int one_call_sync(datastore_info *dst, int) { return db_sync_datastore(dst, false); }

TEST_P(WriteBack, EndInTheMiddleOfPageWriteBack) {
    const bool oneCall = GetParam();
    auto *const commit = oneCall ? one_call_sync : full_commit;
    ScratchDir base;
    make_base(base);
    const Contents oldC = base_contents();
    constexpr uint64_t kNew = 3000;
    const Contents newC = changed_contents(oldC, kNew);

    long total = 0;
    {
        ScratchDir probe;
        base.copy_to(probe);
        total = kitest::count_writes(
            kStoreWrites, [&] { change_and_commit(probe, kNew, commit); }, "changes");
    }
    ASSERT_GT(total, 20);
    for (long n : kitest::spread_writes(total)) {
        ScratchDir run;
        base.copy_to(run);
        const ChildEnd end = run_child(Stop::after_write(kStoreWrites, n, "changes"),
                                       [&] { change_and_commit(run, kNew, commit); });
        // Ended at write n, or the run wrote fewer times than counted and committed.
        ASSERT_TRUE(end.as_planned()) << end.describe() << " of " << total;
        // The one-call sync records no index states: the store's own headers decide.
        StorePtr dst = recover(run, !oneCall);
        ASSERT_TRUE(dst) << end.describe();
        const std::string verdict = classify(dst.get(), oldC, newC);
        EXPECT_TRUE(verdict == "old" || verdict == "new") << end.describe() << ": " << verdict;
        if (end.completed()) {
            EXPECT_EQ(verdict, "new");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Crash, WriteBack, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "OneCallSync" : "Steps"; });

}  // namespace
