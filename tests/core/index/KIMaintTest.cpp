// Maintenance: the consistency check repairs exactly the items whose store record and content
// index disagree and deletes nothing the volume does not confirm gone; duplicate ids leave the
// older content index; verification, recovery, flush and the text-cache clean-up.
#include "core/index/KIMaint.h"

#include <gtest/gtest.h>
#include <kestrum/KIMaintenance.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>

#include "base/KILog.h"
#include "core/index/BulkTestUtil.h"
#include "core/index/KIProperties.h"
#include "support/TestLog.h"

namespace {

using namespace bulktest;

// The recorders are in place before a test body builds its index. TearDown also runs after a
// failed ASSERT, so hooks and operations a test set do not reach the next one.
struct Maint : ::testing::Test {
    void SetUp() override { install_recorders(); }
    void TearDown() override {
        ki::testing::gConsistencyDone = nullptr;
        ki_set_maint_ops(nullptr);
        remove_recorders();
    }
};

// Points at a promise on the stack of the running test and is null between runs, so a completion
// that nobody waits for is dropped by counts_done.
std::promise<ki_consistency_counts> *gCounts = nullptr;
void counts_done(KIRef, const ki_consistency_counts &c) {
    if (gCounts) gCounts->set_value(c);
}

// Runs one consistency check to its end and returns its counters.
ki_consistency_counts run_check(BulkIndex &b) {
    // The promise and the hook must be set before the check starts, since it may finish before the
    // next statement runs.
    std::promise<ki_consistency_counts> done;
    gCounts = &done;
    ki::testing::gConsistencyDone = counts_done;
    _KIConsistencyCheck(b.index);
    // Blocks without a time limit until counts_done delivers; a check that never reports its end
    // hangs here instead of failing.
    const ki_consistency_counts c = done.get_future().get();
    gCounts = nullptr;
    // Callers look at reimports and deletions right after this returns, so work the check left on
    // the queues is run first.
    b.drain_all();
    return c;
}

// Records both directions in the recorder. With oid 0 just the document side is written, which
// gives a document that is held but belongs to no object.
void map_doc(int ci, uint64_t doc, uint64_t oid) {
    std::lock_guard<std::mutex> l(ci_at(ci).m);
    ci_at(ci).oidOfDoc[doc] = oid;
    if (oid) ci_at(ci).docOfOid[oid] = doc;
}

// The recorder spans document ids 0 to 102: 103 and above lie in no content index.
uint64_t spans_to_103(const ContentIndex *) { return 103; }

TEST_F(Maint, ConsistencyCheckRepairsExactlyTheDisagreeingItems) {
    BulkIndex b;
    // Starts from a copy of the current table, so the recorders' other operations stay in force
    // and just the highest document id changes.
    ki_content_index_ops spans = ki_ci_ops();
    spans.ci_max_docid = spans_to_103;
    ki_set_content_index_ops(&spans);
    struct Item {
        const char *name;
        bool fileStays;
        uint64_t docId;      // stored in the object
        // Two more codes: 0 stands for the item's own oid, known once the item exists, and ~0 - 1
        // for a document recorded with oid 0. Other values are recorded literally.
        uint64_t holderOid;  // what the content index records for docId (~0: it holds no docId)
        uint64_t otherDoc;   // another document the content index gives the item (0: none)
        bool reimported, deleted;
    };
    // The flags add up to the counters expected below: four reimports are 2 missing (documents 103
    // and 104, which no content index spans) plus 2 inconsistent (101 held under oid 0, 102 under
    // 999), and the two deletions are missingDeletes. The last row has no document id to compare
    // and stays untouched.
    const Item items[] = {
        {"consistent", true, 100, 0, 0, false, false},
        {"doc held without an object", true, 101, ~0ull - 1, 0, true, false},
        {"doc held for another item", true, 102, 999, 0, true, false},
        {"doc unknown, nothing for the item", true, 103, ~0ull, 0, true, false},
        {"doc unknown, another doc for the item", true, 104, ~0ull, 150, true, false},
        {"doc unknown and the file gone", false, 105, ~0ull, 0, false, true},
        {"doc held for another, the file gone", false, 106, 998, 0, false, true},
        {"no document id", true, 0, ~0ull, 0, false, false},
    };
    std::vector<uint64_t> oids;
    for (const Item &it : items) {
        const uint64_t oid = b.item(it.name);
        ASSERT_NE(oid, 0u) << it.name;
        oids.push_back(oid);
        b.store_object(oid, it.name, 2, it.docId);
        if (it.holderOid == 0) map_doc(0, it.docId, oid);
        if (it.holderOid == ~0ull - 1) map_doc(0, it.docId, 0);
        if (it.holderOid != 0 && it.holderOid < ~0ull - 1) map_doc(0, it.docId, it.holderOid);
        if (it.otherDoc) map_doc(0, it.otherDoc, oid);
        // The file goes after the oid was taken and the object stored, leaving a store record
        // whose item the volume can confirm gone.
        if (!it.fileStays) {
            ASSERT_EQ(unlink(b.host.volumeDir.path(it.name).c_str()), 0);
        }
    }
    const ki_consistency_counts c = run_check(b);
    EXPECT_EQ(c.missing, 2);
    EXPECT_EQ(c.inconsistent, 2);
    EXPECT_EQ(c.missingDeletes, 2);
    // A lower bound, one check per row, so further objects in the store would not fail the test.
    EXPECT_GE(c.checks, int(std::size(items)));
    std::set<uint64_t> reimported(b.reimported.begin(), b.reimported.end());
    for (size_t i = 0; i < std::size(items); ++i) {
        EXPECT_EQ(reimported.count(oids[i]), items[i].reimported ? 1u : 0u) << items[i].name;
        EXPECT_EQ(b.has_object(oids[i]), !items[i].deleted) << items[i].name;
    }
    TSTypeRef repaired = ki_copy_property(b.index, TSSTR("kKIRepairedIndex"));
    EXPECT_EQ(repaired, kTSBooleanTrue);
    if (repaired) TSRelease(repaired);
}

// A volume that is not there (the persistent-id store answers nothing) must not empty the index.
TEST_F(Maint, UnresolvedVolumeDeletesNothing) {
    BulkIndex b;
    std::vector<uint64_t> oids;
    for (const char *name : {"a", "b", "c"}) {
        const uint64_t oid = b.item(name);
        ASSERT_NE(oid, 0u);
        oids.push_back(oid);
        // The oid is already pushed when the size is read, so the document ids are 301, 302 and
        // 303.
        b.store_object(oid, name, 2, 300 + oids.size());  // no content index holds these
        ASSERT_EQ(unlink(b.host.volumeDir.path(name).c_str()), 0);
    }
    // The files are really gone, as in the deleted rows of the previous test, but with this store
    // closed the volume cannot confirm it. The objects must therefore survive; it is closed last
    // because the oids had to be obtained first.
    KIPersistentIDStoreClose(b.host.psid);
    const ki_consistency_counts c = run_check(b);
    EXPECT_EQ(c.missingDeletes, 0);
    for (uint64_t oid : oids) EXPECT_TRUE(b.has_object(oid)) << oid;
}

// The check compares document ids, so it waits for a decoded remapping to be retired.
TEST_F(Maint, ConsistencyCheckWaitsForPendingRemapping) {
    BulkIndex b;
    b.store_object(b.item("one"), "one", 2, 0);
    // Not a readable address: it serves to make the pending list non-empty, and nothing may look
    // inside the entry while it is listed.
    auto *fake = reinterpret_cast<ContentIndexRemapping *>(0x1);
    {
        KIMutexLock l(b.index->remappingLock);
        b.index->remappings.push_back(fake);
    }
    std::promise<ki_consistency_counts> done;
    gCounts = &done;
    ki::testing::gConsistencyDone = counts_done;
    _KIConsistencyCheck(b.index);
    auto future = done.get_future();
    // Repeated drains give a check that puts itself back on the queue many turns, so the timeout
    // below shows that it is waiting and not merely unscheduled.
    for (int i = 0; i < 20; ++i) b.drain(kKIQueueCompaction);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    {
        KIMutexLock l(b.index->remappingLock);
        // The list must be emptied before get(), which would otherwise wait forever, and before
        // the index is torn down with the fake entry in it.
        b.index->remappings.clear();
    }
    EXPECT_GE(future.get().checks, 1);
    gCounts = nullptr;
}

// Duplicate removal: newest first, so the newest document of an object id stays.
std::map<const void *, std::set<uint64_t>> gHeld;
std::vector<std::pair<const void *, uint64_t>> gRemoved;
// The seen set is shared by successive calls, so the order of calls decides who loses an id. With
// the newer index first, 11 and 20 are added; the older one then adds 10, drops 11, adds 12 and
// returns 1. In the opposite order the newer index would lose 11.
size_t fake_dedupe(ContentIndex *ci, KIUINT64SetRef seen) {
    size_t n = 0;
    std::set<uint64_t> &held = gHeld[ci];
    for (auto it = held.begin(); it != held.end();) {
        if (KIUINT64SetContainsValue(seen, *it)) {
            gRemoved.emplace_back(ci, *it);
            it = held.erase(it);
            ++n;
        } else {
            KIUINT64SetAddValue(seen, *it);
            ++it;
        }
    }
    return n;
}

int gLiveMarker = 0;  // stands for the live set; the sync set is empty
// Tells the lists apart by address alone and never reads them, which is what lets an int stand in
// for the live set; the null sync set counts 0.
uint32_t live_only(const ContentIndexList *list) {
    return list == reinterpret_cast<const ContentIndexList *>(&gLiveMarker) ? 2 : 0;
}

TEST_F(Maint, DuplicateIdsLeaveTheOlderContentIndex) {
    install_recorders(true);
    BulkIndex b;
    ContentIndex *older = ki_ci_ops().list_at(nullptr, 0), *newer = ki_ci_ops().list_at(nullptr, 1);
    ki_content_index_ops lists = ki_ci_ops();
    lists.list_count = live_only;
    ki_set_content_index_ops(&lists);
    // The index's own lists are kept aside and put back before the first ASSERT, so no early
    // return can leave the marker in place when the index is destroyed.
    ContentIndexList *const live = b.index->liveSet, *const sync = b.index->syncSet;
    b.index->liveSet = reinterpret_cast<ContentIndexList *>(&gLiveMarker);
    b.index->syncSet = nullptr;
    gHeld.clear(), gRemoved.clear();
    gHeld[older] = {10, 11, 12};
    gHeld[newer] = {11, 20};
    ki_maint_ci_ops ops = ki_default_maint_ops();
    ops.delete_duplicates = fake_dedupe;
    ki_set_maint_ops(&ops);
    kitest::LogCapture log(LOG_SDB, kKILogWarning);
    _KICheckIndexForDuplicateOids(b.index);
    b.drain(kKIQueueCompaction);
    b.index->liveSet = live;
    b.index->syncSet = sync;
    ASSERT_EQ(gRemoved.size(), 1u);
    EXPECT_EQ(gRemoved[0], std::make_pair(static_cast<const void *>(older), uint64_t(11)));
    EXPECT_EQ(gHeld[older], (std::set<uint64_t>{10, 12}));
    EXPECT_EQ(gHeld[newer], (std::set<uint64_t>{11, 20}));
    // The logged number is the sum of what fake_dedupe returned: 0 for the newer index and 1 for
    // the older.
    EXPECT_TRUE(log.contains("Missing deletes:1")) << log.text();
    TSTypeRef v = ki_copy_property(b.index, TSSTR("kIndexCheckDupOids"));
    EXPECT_NE(v, nullptr);
    if (v) TSRelease(v);
}

int gVerifyResult = 0;
int fake_verify(CIMetaInfo *, ContentIndexList *, ContentIndexList *, uint32_t) {
    return gVerifyResult;
}

TEST_F(Maint, VerifyFailuresMakeTheIndexUnavailable) {
    struct Case {
        int result;
        bool unavailable, stateKept;
    };
    // 0 and 89 leave the index available, 5 makes it unavailable and removes its state file, and
    // -2 makes it unavailable but keeps the file.
    const Case cases[] = {{0, false, true}, {89, false, true}, {5, true, false}, {-2, true, true}};
    ki_maint_ci_ops ops = ki_default_maint_ops();
    ops.verify_bulk = fake_verify;
    ki_set_maint_ops(&ops);
    for (const Case &c : cases) {
        // Each case needs a new index, because the result 5 removes "indexState".
        BulkIndex b;
        std::atomic<int> unavailable{0};
        b.host.callbacks.context = &unavailable;
        b.host.callbacks.unavailable = [](void *ctx, int) {
            static_cast<std::atomic<int> *>(ctx)->fetch_add(1);
        };
        ASSERT_TRUE(b.dir.exists("indexState"));
        gVerifyResult = c.result;
        kitest::QuietLog quiet;
        _KIIssueVerify(b.index, 0);
        b.drain(kKIQueueCompaction);
        EXPECT_EQ(unavailable.load() > 0, c.unavailable) << c.result;
        EXPECT_EQ(b.dir.exists("indexState"), c.stateKept) << c.result;
        // The counter is declared after the index and so is destroyed before it; the context must
        // stop pointing at it before the index goes.
        b.host.callbacks.context = &b;
    }
}

TEST_F(Maint, RecoveryRemovesTheMetaInformation) {
    BulkIndex b;
    std::atomic<int> unavailable{0};
    b.host.callbacks.context = &unavailable;
    b.host.callbacks.unavailable = [](void *ctx, int) {
        static_cast<std::atomic<int> *>(ctx)->fetch_add(1);
    };
    ASSERT_TRUE(b.dir.exists("indexState"));
    kitest::QuietLog quiet;
    // No queue is drained afterwards: the state file must be gone and the callback made, exactly
    // once, by the time this returns.
    _KIIssueRecovery(b.index);
    EXPECT_FALSE(b.dir.exists("indexState"));
    EXPECT_EQ(unavailable.load(), 1);
    b.host.callbacks.context = &b;
}

std::atomic<int> gFlushes{0};
int count_flush(ContentIndex *, bool, bool (*)(void *), void *) {
    gFlushes++;
    return 0;
}

TEST_F(Maint, IssuedFlushReachesTheLiveContentIndex) {
    // The counting operation is installed before the index is built, and the counter is zeroed
    // after, so flushes during construction are not counted.
    ki_content_index_ops ops = ki_ci_ops();
    ops.ci_flush = count_flush;
    ki_set_content_index_ops(&ops);
    BulkIndex b;
    gFlushes = 0;
    _KIIssueFlush(b.index, true);
    b.drain(kKIQueueFlush);
    EXPECT_EQ(gFlushes.load(), 1);
}

// Hands the array on to the waiting test, which has to release it.
void gathered(void *context, RLEOIDMutableArrayRef oids, Boolean canceled) {
    auto *p = static_cast<std::promise<std::pair<RLEOIDMutableArrayRef, bool>> *>(context);
    p->set_value({oids, bool(canceled)});
}

// Gives each content index an oid of its own: ids 1 and 2 yield 1001 and 1002, so an index left
// out shows as a missing oid.
void add_fake_oids(ContentIndex *ci, RLEOIDMutableArrayRef oids) {
    const uint32_t id = ki_ci_ops().ci_id(ci);
    RLEOIDArrayAddOid(oids, 1000 + id);
}

TEST_F(Maint, AllOidsGathersEveryContentIndex) {
    install_recorders(true);
    ki_maint_ci_ops ops = ki_default_maint_ops();
    ops.add_oids = add_fake_oids;
    ki_set_maint_ops(&ops);
    BulkIndex b;
    std::promise<std::pair<RLEOIDMutableArrayRef, bool>> done;
    _KIGetAllOids(b.index, gathered, &done);
    auto [oids, canceled] = done.get_future().get();
    ASSERT_NE(oids, nullptr);
    EXPECT_FALSE(canceled);
    EXPECT_TRUE(RLEOIDArrayContainsOid(oids, 1001));
    EXPECT_TRUE(RLEOIDArrayContainsOid(oids, 1002));
    TSRelease(oids);

    std::promise<std::pair<RLEOIDMutableArrayRef, bool>> none;
    // Without an index the callback must still come, with a null array and canceled set; otherwise
    // the get() below would never return.
    _KIGetAllOids(nullptr, gathered, &none);
    auto [noOids, noneCanceled] = none.get_future().get();
    EXPECT_EQ(noOids, nullptr);
    EXPECT_TRUE(noneCanceled);
}

// The text cache: files of items whose files are gone go, with the directories they leave
// empty; temporary files, unparsable names and files of present items stay.
TEST_F(Maint, CacheCleanupRemovesOnlyStaleFiles) {
    BulkIndex b;
    const uint64_t present = b.item("present"), gone = b.item("gone");
    ASSERT_NE(present, 0u);
    ASSERT_NE(gone, 0u);
    ASSERT_EQ(unlink(b.host.volumeDir.path("gone").c_str()), 0);
    const std::string a = "Cache/0000/0000/0000/", lone = "Cache/0000/0000/0001/";
    // Parents come before children, as mkdir makes one level at a time.
    for (const char *d : {"Cache", "Cache/0000", "Cache/0000/0000", "Cache/0000/0000/0000",
                          "Cache/0000/0000/0001", "Cache/0000/0000/toolong"})
        ASSERT_EQ(mkdir(b.dir.path(d).c_str(), 0700), 0) << d;
    // One reason to stay per entry: the item is present, the extension is not .txt, the name is no
    // number, the directory name does not fit the four-character pattern. Two of them carry the
    // gone item's oid, so the oid alone must not condemn a file.
    const std::vector<std::string> kept = {
        a + std::to_string(present) + ".txt", a + std::to_string(gone) + ".tmp", a + "notes.txt",
        "Cache/0000/0000/toolong/" + std::to_string(gone) + ".txt"};
    // The only file in its directory, so removing it must take 0001 along, while 0000 still holds
    // three files and remains.
    const std::string stale = lone + std::to_string(gone) + ".txt";
    for (const std::string &f : kept) ASSERT_TRUE(b.dir.write(f, std::string_view("t")));
    ASSERT_TRUE(b.dir.write(stale, std::string_view("t")));
    _KIIssueCacheCleanup(b.index);
    // Several drains let a clean-up that proceeds in steps, each queueing the next, reach its end.
    for (int i = 0; i < 10; ++i) b.drain(kKIQueueCompaction);
    EXPECT_FALSE(b.dir.exists(stale));
    EXPECT_FALSE(b.dir.exists("Cache/0000/0000/0001"));
    for (const std::string &f : kept) EXPECT_TRUE(b.dir.exists(f)) << f;
}

}  // namespace
