// Document-id remapping in the index core: the rewrite of stored document ids, what it leaves
// alone, a stop by cancel or a failed update (the remapping stays decoded and in the property),
// and the retiring sync that deletes the remapping's file.
#include "core/index/KIRemap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>

#include "OpenIndexFixture.h"
#include "UpdateTestUtil.h"
#include "contentindex/ContentIndexCommon.h"
#include "core/index/KIProperties.h"
#include "core/index/KISync.h"
#include "core/sched/KIScheduler.h"
#include "paths/FileTree.h"
#include "store/DBCommon.h"
#include "store/DBObject.h"
#include "store/datastore/DBInterface.h"

namespace {

using namespace updatetest;

// Runs once after the last test of the program, so the global schedulers outlast each fixture that
// uses them.
struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

constexpr uint64_t kItem = 0x5151;

// Starts each test with one item whose document id agrees in the store and the live content index.
// Tests then change the stored id alone and watch what the remapping does with it.
struct Remap : indextest::OpenIndex {
    ContentIndexRef live = nullptr;
    uint64_t doc = 0;  // the item's document in the live index

    void SetUp() override {
        OpenIndex::SetUp();
        // Resumed before any work is queued, because drain() waits without a timeout.
        ki_scheduler_resume(index->workqueues.schedulers[1], __FILE__, __LINE__);
        ASSERT_EQ(directoryStoreSetParent(index->dirStore, kItem, 2), 0);
        Value attrs = dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                            {"kQVItemTextContent", str("tidal charts")}});
        ASSERT_TRUE(KISetAttributes(index, kItem, attrs.as<TSDictionaryRef>(), nullptr));
        // The attributes are applied on a queue; the live index and the stored document id are
        // read only once that work is done.
        drain(kKIQueueSetAttributes);
        live = index->liveSet->items[0];
        ASSERT_EQ(ContentIndexFlushCache(live, false, nullptr, nullptr), 0);
        doc = stored_doc();
        // Zero is what stored_doc() gives for a missing object, so it can't serve as the expected
        // id.
        ASSERT_NE(doc, 0u);
        ASSERT_EQ(ContentIndexGetOIDForDocId(live, doc), kItem);
    }
    void TearDown() override {
        // The injected error is a global and would otherwise reach the next test if this one ended
        // early.
        ki::testing::gRemapUpdateError.store(0);
        OpenIndex::TearDown();
    }
    // Queues a marker behind the work already there and blocks until it has run. The promise lives
    // on this stack frame, so the wait can't be dropped.
    void drain(int slot) {
        std::promise<void> done;
        ki_enqueue_work(
            index->workqueues.queues[slot],
            [](void *p, Boolean) { static_cast<std::promise<void> *>(p)->set_value(); }, &done);
        done.get_future().wait();
    }
    uint64_t stored_doc() {
        db_obj *o = nullptr;
        if (db_get_obj(index->store, kItem, &o) != 0 || !o) return 0;
        const uint64_t d = o->docId;
        db_release_obj(o);
        return d;
    }
    // Changes the store only. The content index keeps the item under its real id, which is how a
    // stale id such as 999 is staged.
    void set_stored_doc(uint64_t d) {
        db_obj *o = nullptr;
        ASSERT_EQ(db_get_obj(index->store, kItem, &o), 0);
        o->docId = d;
        ASSERT_EQ(db_update_obj(index->store, o, 1), 0);
        db_release_obj(o);
    }
    // A remapping of one old id to new: entries {first = old - 1, count 2, {0, 1}}, base new - 1.
    ContentIndexRemappingRef one_pair(uint64_t old, uint64_t fresh, uint64_t number) {
        // With old 999 and fresh 7, the entry starts at 998 and the base is 6. Id 999 is at offset
        // 1, whose new id 1 added to the base gives 7.
        auto *c = static_cast<DocIDRemappingContext *>(calloc(1, sizeof(DocIDRemappingContext)));
        c->count = 1;
        c->entries = static_cast<DocIdRemappingEntry *>(calloc(1, sizeof(DocIdRemappingEntry)));
        c->entries[0].first = old - 1;
        c->entries[0].count = 2;
        c->entries[0].newIds = static_cast<uint32_t *>(calloc(2, sizeof(uint32_t)));
        c->entries[0].newIds[1] = 1;
        ContentIndexRemappingRef r = CIRemappingCreateWithContext(nullptr, fresh - 1, c);
        CIRemappingSetNumber(r, number);
        // One byte is enough, as the test looks only at whether the file exists.
        EXPECT_TRUE(dir.write("remapping" + std::to_string(number), kitest::Bytes{0}));
        // The list keeps the reference from the create call; the returned pointer is borrowed.
        KIMutexLock lock(index->remappingLock);
        index->remappings.push_back(r);
        return r;
    }
    size_t decoded() {
        KIMutexLock lock(index->remappingLock);
        return index->remappings.size();
    }
    // Guarded by schlock, unlike the decoded list, which has remappingLock. A list not yet made
    // counts as empty.
    size_t exhausted() {
        KIMutexLock lk(schlock);
        return index->exhaustedRemappings ? index->exhaustedRemappings->size() : 0;
    }
};

TEST_F(Remap, EachPairIsRewrittenLeftOrStoppedAsItsObjectSays) {
    struct Case {
        const char *what;
        uint64_t stored;  // the object's document id before
        uint64_t old;     // the pair's old id
        int updateError;  // injected into the object update
        bool cancel;
        uint64_t storedAfter;  // 0: the item's live document
        bool retired;
    };
    // In the identity pair both zeros fall back to the live document, so the id maps to itself.
    // The 555 row shows that a pair that doesn't match its object still lets the remapping retire.
    const Case cases[] = {
        {"identity pair", 0, 0, 0, false, 0, true},
        {"its old id: rewritten", 999, 999, 0, false, 0, true},
        {"another document id: left", 555, 999, 0, false, 555, true},
        {"a failed update: stopped before it", 999, 999, 5, false, 999, false},
        {"canceled", 999, 999, 0, true, 999, false},
    };
    uint64_t number = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stored) set_stored_doc(c.stored);
        const uint64_t old = c.old ? c.old : doc;
        ContentIndexRemappingRef r = one_pair(old, doc, ++number);
        ki::testing::gRemapUpdateError.store(c.updateError);
        // Set before the call, so the remapping finds the cancel already there.
        if (c.cancel) index->ownCancel.set();
        const size_t before = exhausted();
        ki_remapForIndex(ki_remap_ctx_create(index, live, r), false);
        // Cleared before the syncs below, which use the same index.
        index->ownCancel.clear();
        ki::testing::gRemapUpdateError.store(0);
        EXPECT_EQ(stored_doc(), c.storedAfter ? c.storedAfter : doc);
        // The retiring sync may already have run and emptied the exhausted list, so an empty
        // decoded list counts as retired too. This holds because each round starts with no
        // remapping decoded.
        EXPECT_EQ(exhausted() > before || decoded() == 0, c.retired);
        // The file goes only when the flush queue gets to the retiring sync, so the check has to
        // wait for it.
        drain(kKIQueueFlush);  // the retiring sync
        const std::string file = "remapping" + std::to_string(number);
        EXPECT_EQ(dir.exists(file), !c.retired) << "the retiring sync deletes the file";
        if (!c.retired) {
            // A remapping still in use is saved with the next sync and read back at open.
            ki_sync_ctx *s = ki_sync_request_create(index);
            s->force = true;
            syncIndex(s, false);
            TSTypeRef data = ki_copy_property(index, TSSTR("kIndexRemappingData"));
            ASSERT_NE(data, nullptr);
            TSTypeRef list =
                TSDictionaryGetValue(static_cast<TSDictionaryRef>(data), TSSTR("kIndexRemappings"));
            ASSERT_NE(list, nullptr);
            // A stopped remapping must be saved as well as kept in memory: here one decoded, one
            // in the property.
            EXPECT_EQ(size_t(TSArrayGetCount(static_cast<TSArrayRef>(list))), decoded());
            TSRelease(data);
            KIMutexLock lock(index->remappingLock);
            // Releases the list's references and empties it; a leftover would spoil the next
            // round's decoded() == 0 test.
            for (ContentIndexRemappingRef left : index->remappings) TSRelease(left);
            index->remappings.clear();
        }
        // Undoes ids such as 555 or 999, so that a case with stored 0 finds the live document.
        set_stored_doc(doc);
    }
}

}  // namespace
