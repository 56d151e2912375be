// Moves over a real volume directory whose persistent-id store names the files: malformed lists,
// a file move, a parent already right, a loop dropped after 1000 retries, a childless directory,
// a move while a merge holds an overlay, and the health check.
#include "core/index/KIMove.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include "base/KILog.h"
#include "core/index/BulkTestUtil.h"
#include "paths/FileTree.h"
#include "paths/FileTree_Overlay.h"
#include "support/TestLog.h"

namespace {

using namespace bulktest;

struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

struct Move : ::testing::Test {
    void SetUp() override { install_recorders(); }
    void TearDown() override { remove_recorders(); }
};

uint64_t parent_of(BulkIndex &b, uint64_t oid) {
    db_obj *o = nullptr;
    if (db_get_obj(b.index->store, oid, &o) != 0 || !o) return 0;
    const uint64_t p = o->parent_oid;
    std::free(o);
    return p;
}

size_t repaths() {
    std::lock_guard<std::mutex> l(ci_at(0).m);
    return ci_at(0).repaths.size();
}

TEST_F(Move, MalformedListsAreRefusedBeforeAnythingIsJournalledOrQueued) {
    BulkIndex b(false);
    struct Case {
        const char *what;
        std::vector<uint64_t> words;
        size_t bytes;  // 0: all of words
        bool result;
    };
    const Case cases[] = {
        {"a group past the end", {5, 0, 6, 3, 1}, 0, false},
        {"an id without its count", {5, 0, 6}, 0, false},
        {"bytes not a multiple of 8", {5, 0}, 15, false},
        {"only id 0: nothing to move", {0, 1, 9}, 0, true},
    };
    for (const Case &c : cases) {
        const size_t bytes = c.bytes ? c.bytes : c.words.size() * 8;
        EXPECT_EQ(bool(KIMoveFiles(b.index, c.words.data(), bytes)), c.result) << c.what;
        EXPECT_EQ(bool(KIMoveDirectories(b.index, c.words.data(), bytes)), c.result) << c.what;
    }
    EXPECT_TRUE(journals(b.dir).empty());
    EXPECT_EQ(ki_workqueue_pending(b.index->workqueues.queues[kKIQueueSetAttributes]), 0u);
}

TEST_F(Move, AFileFollowsItsNewParentUnlessItIsAlreadyThere) {
    BulkIndex b;
    const uint64_t a = b.item("a", true), dest = b.item("b", true);
    const uint64_t f = b.item("a/f"), g = b.item("b/g");
    ASSERT_NE(a * dest * f * g, 0u) << "the store names no files here";
    ASSERT_EQ(directoryStoreSetParent(b.index->dirStore, a, 2), 0);
    b.store_object(f, "moved", a);
    b.store_object(g, "stays", dest);
    ASSERT_EQ(rename(b.host.volumeDir.path("a/f").c_str(), b.host.volumeDir.path("b/f").c_str()),
              0);
    const uint64_t list[] = {f, 0, g, 0};
    ASSERT_TRUE(KIMoveFiles(b.index, list, sizeof list));
    b.drain_all();
    EXPECT_EQ(parent_of(b, f), dest);
    EXPECT_EQ(parent_of(b, g), dest);
    EXPECT_EQ(directoryStoreGetParent(b.index->dirStore, dest), 2u);  // the new chain entered
    std::lock_guard<std::mutex> l(ci_at(0).m);
    ASSERT_EQ(ci_at(0).repaths.size(), 1u);  // g was left alone
    EXPECT_EQ(ci_at(0).repaths[0], (std::vector<uint64_t>{dest, 2}));
}

TEST_F(Move, ADirectoryMovedUnderItsOwnDescendantIsDroppedAfter1000Retries) {
    BulkIndex b;
    const uint64_t e = b.item("e", true), d = b.item("e/d", true);
    ASSERT_NE(e * d, 0u);
    // The reverse store still has e inside d, while the volume has d inside e.
    ASSERT_EQ(directoryStoreSetParent(b.index->dirStore, d, 2), 0);
    ASSERT_EQ(directoryStoreSetParent(b.index->dirStore, e, d), 0);
    b.store_object(d, "d", 2);
    kitest::LogCapture log;
    const uint64_t list[] = {d, 0};
    ASSERT_TRUE(KIMoveDirectories(b.index, list, sizeof list));
    b.drain_all();
    EXPECT_EQ(log.count("move dropped"), 1u) << log.text();
    EXPECT_EQ(parent_of(b, d), 2u);
    EXPECT_EQ(directoryStoreGetParent(b.index->dirStore, d), 2u);
}

TEST_F(Move, AChildlessDirectoryIsEnteredUnderItsNewParentsChain) {
    BulkIndex b;
    const uint64_t p = b.item("p", true), c = b.item("p/c", true);
    ASSERT_NE(p * c, 0u);
    b.store_object(c, "c", 2);  // recorded under the root; the reverse store knows neither
    const uint64_t list[] = {c, 0};
    ASSERT_TRUE(KIMoveDirectories(b.index, list, sizeof list));
    b.drain_all();
    EXPECT_EQ(parent_of(b, c), p);
    EXPECT_EQ(directoryStoreGetParent(b.index->dirStore, p), 2u);
    EXPECT_EQ(repaths(), 1u);
}

TEST_F(Move, AMoveBesideAMergesOverlaySkipsTheIndexesBeingMerged) {
    install_recorders(true);
    BulkIndex b;
    const uint64_t y = b.item("y", true), x = b.item("y/x", true), kid = b.item("y/x/kid");
    ASSERT_NE(y * x * kid, 0u);
    ASSERT_EQ(directoryStoreSetParent(b.index->dirStore, x, 2), 0);  // x was at the root
    ASSERT_EQ(directoryStoreSetParent(b.index->dirStore, kid, x), 0);
    ASSERT_EQ(directoryStoreSetParent(b.index->dirStore, y, 2), 0);
    b.store_object(x, "x", 2);
    DirectoryOverlay *overlay = createOverlayTree();
    {
        KIMutexLock lock(b.index->moveLock);
        b.index->overlay = overlay;
        b.index->mergingIndexIds = {1};
    }
    const uint64_t list[] = {x, 0};
    ASSERT_TRUE(KIMoveDirectories(b.index, list, sizeof list));
    b.drain_all();
    int recorded = 0;
    directoryOverlayProcessPaths(
        overlay,
        [](void *n, uint32_t, const uint64_t *, uint32_t, const uint64_t *) {
            ++*static_cast<int *>(n);
        },
        &recorded);
    EXPECT_EQ(recorded, 1);
    {
        std::lock_guard<std::mutex> l0(ci_at(0).m), l1(ci_at(1).m);
        EXPECT_TRUE(ci_at(0).moves.empty());  // id 1: being merged
        ASSERT_EQ(ci_at(1).moves.size(), 1u);
        EXPECT_EQ(ci_at(1).moves[0], (std::vector<uint64_t>{x, 2}));
    }
    EXPECT_EQ(parent_of(b, x), y);
    EXPECT_EQ(directoryStoreGetParent(b.index->dirStore, x), y);
    {
        KIMutexLock lock(b.index->moveLock);
        b.index->overlay = nullptr;
        b.index->mergingIndexIds.clear();
    }
    releaseOverlayTree(overlay);
}

TEST_F(Move, AHealthCheckReimportsAMissingItemAndMovesAMisplacedOne) {
    BulkIndex b;
    const uint64_t z = b.item("z", true), missing = b.item("gone"), misplaced = b.item("z/m");
    ASSERT_NE(z * missing * misplaced, 0u);
    b.store_object(misplaced, "m", 2);
    const uint64_t list[] = {0, 2, missing, misplaced, 0, 0};
    KIHealthCheckFiles(b.index, list, sizeof list);
    b.drain_all();
    EXPECT_EQ(parent_of(b, misplaced), z);
    std::lock_guard<std::mutex> l(b.reimportLock);
    // m carries no content type, which also makes it a candidate for another import.
    EXPECT_EQ(b.reimported, (std::vector<uint64_t>{missing, misplaced}));
}

}  // namespace
