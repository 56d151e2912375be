// Crash harness: a child process changes a committed store and commits, and ends (_exit) after
// each commit step in turn, or in the middle of page write-back; the parent recovers the way the
// index core does and must find exactly the old or the new committed contents.
#include <sys/wait.h>

#include <functional>

#include "store/datastore/DatastoreTestUtil.h"

namespace {

constexpr uint64_t kBaseFirst = 2, kBaseLast = 501;

// The index core's state file: one byte, written durably before each recorded step.
void record_state(int dirfd, uint8_t state) {
    const int fd = openat(dirfd, "state", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(90);
    if (write(fd, &state, 1) != 1 || fsync(fd) != 0) _exit(91);
    close(fd);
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
    if (r != 0) _exit(92);
}

void drop(datastore_info *dst, uint64_t oid) {
    db_obj obj{};
    obj.oid = oid;
    obj.size = obj.used_bytes = kDBObjHeaderSize;
    if (db_delete_obj(dst, &obj) != 0) _exit(93);
}

// The full commit as the index core drives it; stop_after > 0 ends the process after that step.
int full_commit(datastore_info *dst, int dirfd, int stop_after) {
    int step = 0;
    auto mark = [&]() {
        if (++step == stop_after) _exit(0);
    };
    db_lock_datastore(dst);
    int did = 0;
    if (db_flush_datastore(dst, &did)) return 1;
    mark();  // 1
    db_downgrade_datastore(dst);
    record_state(dirfd, kIndexStateNeedsShadow);
    mark();  // 2
    if (db_commit_sync_datastore(dst, false)) return 2;
    mark();  // 3
    if (db_shadow_datastore(dst)) return 3;
    mark();  // 4
    record_state(dirfd, kIndexStateClean);
    mark();  // 5
    if (db_commit_shadow_datastore(dst)) return 4;
    mark();  // 6
    if (db_store_dirty_chunk_info(dst, dirfd, true, false)) return 5;
    mark();  // 7
    if (db_commit_shadow_complete_datastore(dst)) return 6;
    mark();  // 8
    db_unlock_datastore(dst);
    return 0;
}
constexpr int kFullCommitSteps = 8;

// The fast commit: the master is left behind and the journal names what it lacks.
int fast_commit(datastore_info *dst, int dirfd, int stop_after) {
    int step = 0;
    auto mark = [&]() {
        if (++step == stop_after) _exit(0);
    };
    db_lock_datastore(dst);
    int did = 0;
    if (db_flush_datastore(dst, &did)) return 1;
    mark();  // 1
    db_downgrade_datastore(dst);
    if (did && db_store_dirty_chunk_info(dst, dirfd, false, false)) return 2;
    mark();  // 2
    record_state(dirfd, kIndexStateFastFlush);
    mark();  // 3
    if (db_commit_sync_datastore(dst, true)) return 3;
    mark();  // 4
    db_unlock_datastore(dst);
    return 0;
}
constexpr int kFastCommitSteps = 4;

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
    ASSERT_EQ(full_commit(dst.get(), dir.fd(), 0), 0);
}

int run_child(const std::function<void()> &body) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// After each step of a full commit, recovery with and without the recorded state finds the old
// or the new contents; from the step that commits the shadow on, always the new.
TEST(Crash, EndAfterEachFullCommitStep) {
    ScratchDir base;
    make_base(base);
    const Contents oldC = base_contents();
    const Contents newC = changed_contents(oldC, 300);
    for (int stop = 1; stop <= kFullCommitSteps + 1; ++stop) {
        ScratchDir run;
        base.copy_to(run);
        ASSERT_EQ(run_child([&] {
                      StorePtr dst = recover(run, true);
                      if (!dst) _exit(80);
                      apply_changes(dst.get(), oldC, 300);
                      if (full_commit(dst.get(), run.fd(), stop)) _exit(81);
                      _exit(0);
                  }),
                  0)
            << "step " << stop;
        for (bool useState : {true, false}) {
            ScratchDir look;
            run.copy_to(look);
            StorePtr dst = recover(look, useState);
            ASSERT_TRUE(dst) << "step " << stop << " state " << useState;
            const std::string verdict = classify(dst.get(), oldC, newC);
            EXPECT_TRUE(verdict == "old" || verdict == "new")
                << "step " << stop << " state " << useState << ": " << verdict;
            if (stop >= 3) {
                EXPECT_EQ(verdict, "new") << "step " << stop << " state " << useState;
            }
            if (stop == 1) {
                EXPECT_EQ(verdict, "old") << "state " << useState;
            }
            // The recovered store commits again and reopens from its files alone.
            db_obj *obj = make_object(dst.get(), 5000, 3);
            ASSERT_EQ(db_store_obj(dst.get(), obj, 0x1), 0);
            std::free(obj);
            ASSERT_EQ(full_commit(dst.get(), look.fd(), 0), 0);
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
    for (int stop = 1; stop <= kFastCommitSteps + 1; ++stop) {
        ScratchDir run;
        base.copy_to(run);
        ASSERT_EQ(run_child([&] {
                      StorePtr dst = recover(run, true);
                      if (!dst) _exit(80);
                      apply_changes(dst.get(), oldC, 300);
                      if (fast_commit(dst.get(), run.fd(), stop)) _exit(81);
                      _exit(0);
                  }),
                  0);
        StorePtr dst = recover(run, true);
        ASSERT_TRUE(dst) << "step " << stop;
        const std::string verdict = classify(dst.get(), oldC, newC);
        EXPECT_TRUE(verdict == "old" || verdict == "new") << "step " << stop << ": " << verdict;
        if (stop > kFastCommitSteps) {
            EXPECT_EQ(verdict, "new");
        }
        // Any change, then a full commit: the master must now hold everything.
        db_obj *obj = make_object(dst.get(), 7000, 2);
        ASSERT_EQ(db_store_obj(dst.get(), obj, 0x1), 0);
        std::free(obj);
        ASSERT_EQ(full_commit(dst.get(), run.fd(), 0), 0);
        dst.reset();
        ASSERT_EQ(unlink(run.path(".store.db").c_str()), 0);
        StorePtr fromMaster = open_store(run);
        ASSERT_TRUE(fromMaster) << "step " << stop;
        Contents want = verdict == "new" ? newC : oldC;
        want[7000] = 2;
        EXPECT_EQ(classify(fromMaster.get(), want, want), "new") << "step " << stop;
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
    for (const auto &c : {std::pair{3, "new"}, std::pair{1, "old"}}) {
        const int stop = c.first;
        const std::string want = c.second;
        ScratchDir crashed;
        base.copy_to(crashed);
        ASSERT_EQ(run_child([&] {
                      StorePtr dst = recover(crashed, true);
                      if (!dst) _exit(80);
                      apply_changes(dst.get(), oldC, 300);
                      if (full_commit(dst.get(), crashed.fd(), stop)) _exit(81);
                      _exit(0);
                  }),
                  0);
        for (long n : {1L, 2L, 3L, 5L, 8L}) {
            ScratchDir run;
            crashed.copy_to(run);
            const int status = run_child([&] {
                gSDB2ExitAfterWrites = n;
                StorePtr dst = open_store(run);
                _exit(dst ? 0 : 80);
            });
            ASSERT_TRUE(status == 77 || status == 0) << "stop " << stop << " write " << n;
            EXPECT_NE(db_check_datastore(run.fd(), "store.db", 0x2000), -1) << "write " << n;
            StorePtr dst = open_store(run);
            ASSERT_TRUE(dst) << "stop " << stop << " write " << n;
            EXPECT_EQ(classify(dst.get(), oldC, newC), want) << "stop " << stop << " write " << n;
        }
    }
}

// The child dies right after its n-th write (page write-back during the changes, the flush or
// the copy into the master), committing step by step or with the one-call sync; recovery must
// find the old or the new contents every time.
class WriteBack : public ::testing::TestWithParam<bool> {};

int commit(datastore_info *dst, int dirfd, bool oneCall) {
    return oneCall ? db_sync_datastore(dst, false) : full_commit(dst, dirfd, 0);
}

TEST_P(WriteBack, EndInTheMiddleOfPageWriteBack) {
    const bool oneCall = GetParam();
    ScratchDir base;
    make_base(base);
    const Contents oldC = base_contents();
    constexpr uint64_t kNew = 3000;
    const Contents newC = changed_contents(oldC, kNew);

    // Count the writes of one whole run first.
    long total = 0;
    {
        ScratchDir run;
        base.copy_to(run);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(run_child([&] {
                      constexpr long kMany = 1L << 40;
                      StorePtr dst = recover(run, true);
                      if (!dst) _exit(80);
                      gSDB2ExitAfterWrites = kMany;
                      apply_changes(dst.get(), oldC, kNew);
                      if (commit(dst.get(), run.fd(), oneCall)) _exit(81);
                      const long used = kMany - gSDB2ExitAfterWrites.load();
                      if (write(fds[1], &used, sizeof used) != sizeof used) _exit(82);
                      _exit(0);
                  }),
                  0);
        ASSERT_EQ(read(fds[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
        close(fds[0]);
        close(fds[1]);
    }
    ASSERT_GT(total, 20);
    std::set<long> points;
    for (long n = 1; n <= total; n = n < 8 ? n + 1 : n + n / 3) points.insert(n);
    for (long n = total - 6; n <= total; ++n) points.insert(n);
    for (long n : points) {
        if (n < 1) continue;
        ScratchDir run;
        base.copy_to(run);
        const int status = run_child([&] {
            StorePtr dst = recover(run, true);
            if (!dst) _exit(80);
            gSDB2ExitAfterWrites = n;
            apply_changes(dst.get(), oldC, kNew);
            if (commit(dst.get(), run.fd(), oneCall)) _exit(81);
            _exit(0);
        });
        // 77: ended at write n; 0: the run wrote fewer times than counted and committed.
        ASSERT_TRUE(status == 77 || status == 0) << "write " << n << " of " << total;
        // The one-call sync records no index states: the store's own headers decide.
        StorePtr dst = recover(run, !oneCall);
        ASSERT_TRUE(dst) << "write " << n;
        const std::string verdict = classify(dst.get(), oldC, newC);
        EXPECT_TRUE(verdict == "old" || verdict == "new") << "write " << n << ": " << verdict;
        if (status == 0) {
            EXPECT_EQ(verdict, "new");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Crash, WriteBack, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "OneCallSync" : "Steps"; });

}  // namespace
