// Recovery and repair on open: the rebuild from the recovery copy (refusal, the files it deletes
// and keeps, the cache rule, the rebased live index, its resume), the overlay reader on good,
// damaged, random and cut files, and the temporary-file clean-up.
#include "core/index/KIRecover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "OpenIndexFixture.h"
#include "common/streams/StoreStream.h"
#include "contentindex/ContentIndexCommon.h"
#include "core/index/KISync.h"
#include "core/sched/KIScheduler.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"
#include "support/CrashHarness.h"
#include "support/TestLog.h"

namespace {

using indextest::Host;
using kitest::Bytes;
using kitest::ScratchDir;

struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

// Form A varints, as the overlay stores them.
void put(Bytes &b, uint64_t v) {
    while (v >= 0x80) b.push_back(uint8_t(v | 0x80)), v >>= 7;
    b.push_back(uint8_t(v));
}

// A host whose repair slot accepts the first `accept` items and records every request.
struct RepairHost : Host {
    std::vector<std::pair<uint64_t, int>> asked;
    int accept = 0;
    RepairHost() {
        callbacks.repair = [](void *c, oid_t oid, int kind, int) -> Boolean {
            auto *h = static_cast<RepairHost *>(c);
            h->asked.emplace_back(oid, kind);
            return int(h->asked.size()) <= h->accept;
        };
    }
};

void add_item(KIRef index, uint64_t oid, bool text, bool failed = false) {
    db_obj *o = db_create_obj(index->store, 128);
    o->oid = oid;
    const uint8_t one = 1;
    if (text) {
        ASSERT_EQ(db_add_field(index->store, &o, DB_ADD_REPLACE, "_kQVItemTextContentIndexExists",
                               0, 0, DBF_UINT8, &one, 1),
                  0);
    }
    if (failed) {
        ASSERT_EQ(db_add_field(index->store, &o, DB_ADD_REPLACE, "_kQVItemImporterResult", 0, 0,
                               DBF_UINT8, &one, 1),
                  0);
    }
    ASSERT_EQ(db_store_obj(index->store, o, 0), 0);
    db_release_obj(o);
}

// An index whose store holds items 100 (text, cached), 101 (text, no cache file), 102 (failed to
// import, cached) and 103 (no text), committed and closed; the content indexes then destroyed so
// that the next open asks for recovery.
void make_damaged(const ScratchDir &dir) {
    RepairHost host;
    KIRef index = nullptr;
    ASSERT_EQ(host.create(dir.path(), &index), 1) << _KIGetErrorString();
    add_item(index, 100, true);
    add_item(index, 101, true);
    add_item(index, 102, true, true);
    add_item(index, 103, false);
    ASSERT_TRUE(_KIFlushAndSyncIndex(index));
    ASSERT_EQ(KICloseIndex(index), 0);
    ASSERT_EQ(mkdirat(dir.fd(), "Cache", 0700), 0);
    for (const char *name : {"Cache/100", "Cache/0x66"})  // 0x66 = 102
        ASSERT_TRUE(dir.write(name, Bytes{'t'}));
    ASSERT_TRUE(dir.write("journalAttr.4", Bytes{1}));
    // Leftovers of the damaged index that the fresh one does not make again, and files that are
    // no index files.
    for (const char *name : {"9.indexPostings", "old.reverseMap", "psid.db", "notes.txt"})
        ASSERT_TRUE(dir.write(name, Bytes{1}));
    // Version 94 content indexes ask for a rebuild from the checking path.
    ASSERT_EQ(unlinkat(dir.fd(), "tmp.kestrum.state", 0), 0);
    Bytes head = dir.read("0.indexHead");
    ASSERT_GE(head.size(), 4u);
    head[0] = 94, head[1] = head[2] = head[3] = 0;
    ASSERT_TRUE(dir.write("0.indexHead", head));
}

TEST(Recovery, ARebuildDeletesIndexFilesKeepsTheRestAndAsksForReimports) {
    kitest::QuietLog quiet;
    ScratchDir dir("kirebuild");
    make_damaged(dir);
    ASSERT_TRUE(dir.exists("reverseDirectoryStore"));
    RepairHost host;
    host.accept = 3;
    KIRef index = nullptr;
    ASSERT_EQ(host.open(dir.fd(), &index), 2) << _KIGetErrorString();
    ASSERT_NE(index, nullptr);
    // Kept: the recovery copy, the journals and what is no index file; the fresh index's own
    // files stand beside them.
    EXPECT_TRUE(dir.exists("store.db.recover"));
    EXPECT_TRUE(dir.exists("journalAttr.4"));
    EXPECT_TRUE(dir.exists("Cache/100"));
    EXPECT_TRUE(dir.exists("psid.db"));
    EXPECT_TRUE(dir.exists("notes.txt"));
    EXPECT_FALSE(dir.exists("9.indexPostings"));
    EXPECT_FALSE(dir.exists("old.reverseMap"));
    // Asked: needs reimport (0) for 101 (text, no cache file) and 102 (failed), 2 for the others.
    std::map<uint64_t, int> kinds;
    for (auto [oid, kind] : host.asked) kinds[oid] = kind;
    EXPECT_EQ(kinds[101], 0);
    EXPECT_EQ(kinds[102], 0);
    EXPECT_EQ(kinds[100], 2);
    EXPECT_EQ(kinds[103], 2);
    // Three accepted: the live index starts at 1025 + 3.
    ASSERT_EQ(index->liveSet->count, 1u);
    EXPECT_EQ(ContentIndexBaseDocId(index->liveSet->items[0]), 1028u);
    EXPECT_NE(index->recoveryStore, nullptr);
    EXPECT_EQ(KICloseIndex(index), 0);

    // The next open resumes it: the copy is opened again; a second rebuild is refused.
    KIRef again = nullptr;
    ASSERT_GE(host.open(dir.fd(), &again), 0) << _KIGetErrorString();
    EXPECT_NE(again->recoveryStore, nullptr);
    EXPECT_EQ(KICloseIndex(again), 0);
}

TEST(Recovery, ARebuildInterruptedAtEachStepGoesOnAtTheNextOpen) {
    kitest::QuietLog quiet;
    gKIIndexCrashPoint = kitest::crash_point;
    for (const char *point : {"rebuild-moved", "rebuild-deleted"}) {
        SCOPED_TRACE(point);
        ScratchDir dir("kiresume");
        // Made in a child too: the stopped children start threads, which a forked child of a
        // process that ran the index's workers may not (ThreadSanitizer refuses it).
        const kitest::ChildEnd made =
            kitest::run_child(kitest::Stop::none(), [&] { make_damaged(dir); });
        ASSERT_TRUE(made.as_planned()) << made.describe();
        const kitest::ChildEnd end = kitest::run_child(kitest::Stop::at_point(point), [&] {
            RepairHost host;
            host.accept = 3;
            KIRef index = nullptr;
            (void)host.open(dir.fd(), &index);
        });
        ASSERT_TRUE(end.as_planned()) << end.describe();
        const kitest::ChildEnd again = kitest::run_child(kitest::Stop::none(), [&] {
            RepairHost host;
            host.accept = 3;
            KIRef index = nullptr;
            ASSERT_EQ(host.open(dir.fd(), &index), 2) << _KIGetErrorString();
            EXPECT_GE(host.asked.size(), 4u) << "every item of the copy is offered again";
            EXPECT_EQ(ContentIndexBaseDocId(index->liveSet->items[0]), 1028u);
            EXPECT_EQ(KICloseIndex(index), 0);
        });
        EXPECT_TRUE(again.as_planned()) << again.describe();
    }
    gKIIndexCrashPoint = nullptr;
}

TEST(Recovery, ARebuildIsRefusedOverAnExistingCopyAndTouchesNothing) {
    kitest::QuietLog quiet;
    ScratchDir dir("kirefuse");
    make_damaged(dir);
    ASSERT_TRUE(dir.write("store.db.recover", Bytes{7}));
    const auto before = indextest::snapshot(dir);
    RepairHost host;
    host.accept = 10;
    KIRef index = nullptr;
    EXPECT_EQ(host.open(dir.fd(), &index), -1);
    EXPECT_EQ(index, nullptr);
    EXPECT_TRUE(host.asked.empty());
    const auto after = indextest::snapshot(dir);
    EXPECT_EQ(after.at("store.db.recover"), Bytes{7});
    EXPECT_EQ(after.at("store.db"), before.at("store.db"));
}

TEST(Recovery, TheRebuildDeletesOnlyRegularFilesOfTheDirectoryItself) {
    kitest::QuietLog quiet;
    ScratchDir dir("kilinks");
    ScratchDir outside("kioutside");
    make_damaged(dir);
    ASSERT_TRUE(outside.write("indexVictim", Bytes{1}));
    const std::string target = outside.path() + "/indexVictim";
    ASSERT_EQ(symlinkat(target.c_str(), dir.fd(), "indexLink"), 0);
    ASSERT_EQ(mkdirat(dir.fd(), "indexDir", 0700), 0);
    ASSERT_TRUE(dir.write("indexDir/indexInside", Bytes{1}));
    RepairHost host;
    KIRef index = nullptr;
    ASSERT_EQ(host.open(dir.fd(), &index), 0) << _KIGetErrorString();
    EXPECT_TRUE(outside.exists("indexVictim"));
    struct stat st {};
    EXPECT_EQ(fstatat(dir.fd(), "indexLink", &st, AT_SYMLINK_NOFOLLOW), 0) << "the link stays";
    EXPECT_TRUE(dir.exists("indexDir/indexInside"));
    EXPECT_EQ(KICloseIndex(index), 0);
}

// ---- The overlay reader ----

// A created index (one sync and one live content index) for one overlay file.
struct OverlayRun {
    ScratchDir dir{"kioverlay"};
    Host host;
    KIRef index = nullptr;
    OverlayRun() { EXPECT_EQ(host.create(dir.path(), &index), 1) << _KIGetErrorString(); }
    ~OverlayRun() { EXPECT_EQ(KICloseIndex(index), 0); }
    int apply(const Bytes &bytes) {
        EXPECT_TRUE(dir.write("dirStore.overlay", bytes));
        return ki_apply_overlay(index->dirFd, index->syncSet, index->liveSet);
    }
    bool valid() { return index->syncSet->items[0]->valid != 0; }
};

Bytes with_move(Bytes b, uint32_t oldLength, uint32_t newLength) {
    put(b, oldLength);
    for (uint32_t i = 0; i < oldLength; ++i) put(b, 1000 + i);
    put(b, newLength);
    for (uint32_t i = 0; i < newLength; ++i) put(b, 2000 + i);
    return b;
}

TEST(Overlay, PositionsAndLengthsAreCheckedBeforeUse) {
    kitest::QuietLog quiet;
    struct Case {
        const char *what;
        Bytes bytes;
        int result;
        bool invalidated;
    };
    Bytes cut = with_move(Bytes{1, 0, 0}, 3, 2);
    cut.pop_back();
    cut.pop_back();
    const Case cases[] = {
        {"a sync-set position past its list", Bytes{5, 0, 0, 0}, -1, false},
        {"a live-set position past its list", Bytes{0, 2, 0, 0}, -1, false},
        {"an old path of 513 ids", with_move(Bytes{1, 0, 0}, 513, 2), -1, true},
        {"a new path of 513 ids", with_move(Bytes{1, 0, 0}, 3, 513), -1, true},
        {"cut inside a move", cut, -1, true},
        {"512 ids and an end",
         [] {
             Bytes b = with_move(Bytes{1, 0, 0}, 512, 2);
             put(b, 0);
             return b;
         }(),
         0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OverlayRun run;
        const int r = run.apply(c.bytes);
        EXPECT_EQ(r != 0 ? -1 : 0, c.result);
        EXPECT_EQ(!run.valid(), c.invalidated);
    }
    OverlayRun none;
    EXPECT_EQ(ki_apply_overlay(none.index->dirFd, none.index->syncSet, none.index->liveSet), 0);
}

TEST(Overlay, RandomAndCutFilesGiveAnErrorOrApplyNeverACrash) {
    kitest::QuietLog quiet;
    OverlayRun run;
    Bytes good = with_move(Bytes{1, 0, 1, 0}, 3, 2);
    put(good, 0);
    EXPECT_EQ(run.apply(good), 0);
    EXPECT_TRUE(run.valid());
    for (size_t cut = 0; cut < good.size(); ++cut)
        (void)run.apply(Bytes(good.begin(), good.begin() + cut));
    std::mt19937 rng(45);
    for (int round = 0; round < 200; ++round) {
        Bytes b(rng() % 64);
        for (uint8_t &x : b) x = uint8_t(rng());
        (void)run.apply(b);
    }
}

// ---- Temporary files ----

TEST(Recovery, TemporaryFilesAreDeletedJournalsMovedAndMarkersKept) {
    ScratchDir dir("kitmp");
    struct Case {
        const char *name;
        const char *after;  // where it is afterwards, NULL: gone
    };
    const Case cases[] = {
        {"tmp.journals.7.2", "journals.7/2"},
        {"tmp.merge.3.indexHead", nullptr},
        {"tmp.Ferrow", "tmp.Ferrow"},
        {"tmp.kestrum.state", "tmp.kestrum.state"},
        {"tmp.FrostVarnel", "tmp.FrostVarnel"},
        {"tmp.Corvane", "tmp.Corvane"},
        {"store.db", "store.db"},
        {".tmp.hidden", ".tmp.hidden"},
        {"tmp.journals.", nullptr},
    };
    for (const Case &c : cases) ASSERT_TRUE(dir.write(c.name, Bytes{1})) << c.name;
    __KIIndex index;
    index.dirFd = dir.fd();
    ki_handle_tmp_files(&index, true);
    index.dirFd = -1;
    for (const Case &c : cases) {
        const bool moved = !c.after || std::string(c.after) != c.name;
        EXPECT_TRUE(!c.after || dir.exists(c.after)) << c.name;
        EXPECT_TRUE(!moved || !dir.exists(c.name)) << c.name;
    }
    // Without move journals a journal is deleted like any other temporary file.
    ASSERT_TRUE(dir.write("tmp.journals.8.1", Bytes{1}));
    index.dirFd = dir.fd();
    ki_handle_tmp_files(&index, false);
    index.dirFd = -1;
    EXPECT_FALSE(dir.exists("tmp.journals.8.1"));
    EXPECT_FALSE(dir.exists("journals.8/1"));
}

}  // namespace
