// The write path over a created index: KISetAttributes to the stored object and its document,
// the write-back rows (groups and codes, live or sync index, document ids, records too big),
// importer folding, dummies, cancellation, the one flush, many threads on two indexes, paths,
// the read-back, and refused or malformed arguments.
#include "core/index/KISetAttributes.h"
#include "core/index/KITransfer.h"
#include "postings/TermUpdateSet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/index/IndexTestUtil.h"
#include "core/index/KIAttrFields.h"
#include "store/datastore/KIFieldConvert.h"
#include "core/index/KIUpdateSeams.h"
#include "core/index/KIWriteBack.h"
#include "core/index/KestrumIndex.h"
#include "core/index/UpdateTestUtil.h"
#include "core/sched/KIScheduler.h"
#include "paths/FileTree.h"
#include "support/TestLog.h"

namespace {

using namespace updatetest;
using indextest::Host;
using kitest::ScratchDir;

// Global schedulers outlive a single index, so they are removed once, after the last test of the
// program, and not in a fixture.
struct RootsEnvironment : ::testing::Environment {
    void TearDown() override { ki_remove_all_global_schedulers(); }
};
// Registered while globals are initialised, which is before the tests run. GoogleTest takes
// ownership of the object, so it is not deleted here.
const auto *const kRoots = ::testing::AddGlobalTestEnvironment(new RootsEnvironment);

// A content index that records what it is handed. Documents get ids from 100 up.
struct FakeCI {
    // Guards the containers below. Hooks run on the update queues, and with two open indexes two
    // queues can reach the same fake at once.
    std::mutex m;
    struct Call {
        uint64_t oid;
        uint8_t group;
        std::vector<uint64_t> path;
        // The id the caller passed in, 0 for an item without a document; the id handed back is
        // kept in docs and docOfOid.
        uint64_t docId;
        uint32_t kind;
        // False for a dummy call, which carries no decoded attributes.
        bool document;
        bool hasText;
    };
    std::vector<Call> calls;
    std::set<uint64_t> docs;
    // Filled by update and not cleaned by remove_doc, so it can still name a document that docs
    // has lost.
    std::map<uint64_t, uint64_t> docOfOid;
    // Every requested deletion, including one for a document this fake never held.
    std::vector<uint64_t> deleted;
    // The next id to give out, and also what max_doc reports.
    uint64_t nextDoc = 100;
    uint64_t limit = 0;
    // Non-zero makes update fail with this value, after recording the call and without giving out
    // a document.
    int result = 0;
    bool reassign = false;  // give an indexed document a new id
    int reverts = 0;
    bool flush = false;
};
// Globals because the hooks are plain functions with no context argument that could lead them to a
// fixture.
FakeCI gLive, gSync;

// The hook table's content-index handle is opaque: the fakes stand in for it.
FakeCI *fake(const ContentIndex *ci) {
    return reinterpret_cast<FakeCI *>(const_cast<ContentIndex *>(ci));
}
ContentIndex *handle(FakeCI *f) { return reinterpret_cast<ContentIndex *>(f); }
// Ignores which index asks, so every index open in a test shares gLive. The two-index test counts
// its updates that way.
ContentIndex *live_of(ContentIndexList *) { return handle(&gLive); }
ContentIndex *sync_of(ContentIndexList *, int32_t) { return handle(&gSync); }
// Looks in the live fake first and locks one fake at a time. Null means that neither holds the
// document.
ContentIndex *holder(ContentIndexList *, ContentIndexList *, uint64_t doc) {
    for (FakeCI *f : {&gLive, &gSync}) {
        std::lock_guard<std::mutex> l(f->m);
        if (f->docs.count(doc)) return handle(f);
    }
    return nullptr;
}
// Returns 0 when neither fake knows the item, which works as "none" because the fakes' document
// ids start at 100.
uint64_t doc_for_oid(ContentIndexList *, ContentIndexList *, uint64_t oid) {
    for (FakeCI *f : {&gLive, &gSync}) {
        std::lock_guard<std::mutex> l(f->m);
        auto it = f->docOfOid.find(oid);
        if (it != f->docOfOid.end()) return it->second;
    }
    return 0;
}
bool yes(const ContentIndex *) { return true; }
uint32_t zero_txn(const ContentIndex *) { return 0; }
bool no(const ContentIndex *) { return false; }
uint64_t max_doc(const ContentIndex *ci) { return fake(ci)->nextDoc; }
uint64_t limit_of(ContentIndex *ci) { return fake(ci)->limit; }
// Stands in for indexing one item. *newDoc stays 0 unless a new id is given out, which tells the
// caller that the id it passed still holds.
int update(ContentIndex *ci, int n, const uint64_t *path, uint64_t oid, uint8_t group,
           TSDictionaryRef, TSDictionaryRef decoded, TSDictionaryRef, uint64_t docId,
           uint64_t *newDoc, uint32_t kind, bool) {
    FakeCI *f = fake(ci);
    std::lock_guard<std::mutex> l(f->m);
    *newDoc = 0;
    // Recorded before the early returns, so dummies and failing calls are counted too.
    f->calls.push_back({oid, group, std::vector<uint64_t>(path, path + n), docId, kind,
                        decoded != nullptr,
                        decoded && TSDictionaryContainsKey(decoded, ki_int_key(0))});
    // A dummy succeeds even when the fake is set to fail, since there is nothing to index.
    if (!decoded) return 0;
    if (f->result) return f->result;
    // An item that comes with a document id keeps it, unless the row asks for a reassignment.
    if (docId == 0 || f->reassign) {
        *newDoc = f->nextDoc++;
        f->docs.insert(*newDoc);
        f->docOfOid[oid] = *newDoc;
    }
    return 0;
}
// The answer tells whether the document was really there, while the request is recorded either
// way.
bool remove_doc(ContentIndex *ci, uint64_t doc, uint64_t) {
    FakeCI *f = fake(ci);
    std::lock_guard<std::mutex> l(f->m);
    f->deleted.push_back(doc);
    return f->docs.erase(doc) > 0;
}
// Just counts; the documents stay, so a test can tell a revert from a deletion.
void revert(ContentIndex *ci, uint32_t) { ++fake(ci)->reverts; }
bool should_flush(ContentIndex *ci, bool, uint32_t) { return fake(ci)->flush; }
void stamp(ContentIndex *, int64_t, bool, bool) {}

// Atomic because the hooks that raise them run on the queues' threads while the test reads them.
std::atomic<int> gCacheWrites{0}, gFlushes{0}, gUnavailable{0};
std::mutex gCacheLock;
std::vector<uint64_t> gCacheOids;
// Keeps the order of the writes, so a test can check which item was cached first.
void cache_write(KIRef, uint64_t oid, TSTypeRef) {
    std::lock_guard<std::mutex> l(gCacheLock);
    gCacheOids.push_back(oid);
    gCacheWrites++;
}
// Asks for a flush; the first ask queues it (the flush itself is the flush module's).
bool count_flush(KIRef, void *) { return gFlushes.fetch_add(1) == 0; }
void count_unavailable(KIRef, int, bool, const char *) { gUnavailable++; }

// Opens a real index in a scratch directory and replaces the content index and the side effects
// with the fakes above. The store, directory store and queues are the real ones.
struct SetAttributes : ::testing::Test {
    ScratchDir dir{"kisetattr"};
    Host host;
    KIRef index = nullptr;
    // Starts from the default table, so a hook that reset_fakes does not replace keeps its normal
    // behaviour.
    ki_content_index_ops ops = ki_default_ci_ops();
    ki_update_seams seams = ki_default_update_seams();

    void SetUp() override {
        // The hooks go in before the index is opened, so the open already meets the fakes.
        reset_fakes();
        index = open_index(dir);
        ASSERT_TRUE(index);
    }
    // Also called between the rows of a table test. Nothing may be queued at that point, as the
    // cached ids are cleared without their lock.
    void reset_fakes() {
        for (FakeCI *f : {&gLive, &gSync}) {
            std::lock_guard<std::mutex> l(f->m);
            f->calls.clear(), f->docs.clear(), f->docOfOid.clear(), f->deleted.clear();
            // Separate ranges make a document id show its origin: 100 is the first from the live
            // fake, 5000 the first from the sync fake.
            f->nextDoc = f == &gLive ? 100 : 5000;
            f->limit = 0, f->result = 0, f->reassign = false, f->reverts = 0, f->flush = false;
        }
        gCacheWrites = gFlushes = gUnavailable = 0;
        gCacheOids.clear();
        ops.live_index = live_of;
        ops.sync_index = sync_of;
        ops.index_for_docid = holder;
        ops.doc_id_for_oid = doc_for_oid;
        ops.ci_writable = yes;
        ops.ci_transaction_id = zero_txn;
        ops.ci_emergency = no;
        ops.ci_max_docid = max_doc;
        ops.doc_id_limit = limit_of;
        ops.update_content = update;
        ops.ci_delete = remove_doc;
        ops.revert_add_for_source = revert;
        ops.ci_should_flush = should_flush;
        ops.update_timestamp = stamp;
        ki_set_content_index_ops(&ops);
        seams.text_cache_write = cache_write;
        seams.schedule_flush = count_flush;
        seams.make_unavailable = count_unavailable;
        ki_set_update_seams(&seams);
    }
    void TearDown() override {
        // Closed while the hooks are still in place, so that work done by the close reaches the
        // fakes. The index is null when SetUp failed to open it.
        if (index) {
            EXPECT_EQ(KICloseIndex(index), 0);
        }
        ki_set_content_index_ops(nullptr);
        ki_set_update_seams(nullptr);
    }
    // A failed create is reported here and gives null; callers assert on the result before using
    // it.
    KIRef open_index(const ScratchDir &where) {
        KIRef out = nullptr;
        EXPECT_EQ(host.create(where.path(), &out), 1) << _KIGetErrorString();
        if (!out) return nullptr;
        // The merges resume this scheduler once their scan count is set; until then, tests do.
        ki_scheduler_resume(out->workqueues.schedulers[1], __FILE__, __LINE__);
        return out;
    }
    // Returns once every update queued before it has run.
    static void drain(KIRef which) {
        // Queues a marker behind the updates and waits for it to run. This relies on the queue
        // running its items in order, and the promise can live on the stack because the wait does
        // not end before the marker has run.
        std::promise<void> done;
        ki_enqueue_work(
            which->workqueues.queues[kKIQueueSetAttributes],
            [](void *p, Boolean) { static_cast<std::promise<void> *>(p)->set_value(); }, &done);
        done.get_future().wait();
    }
    // Any lookup error gives null, so a missing object and a failed read look the same to the
    // caller. The object found belongs to the returned pointer.
    ObjPtr stored(uint64_t oid) {
        db_obj *o = nullptr;
        if (db_get_obj(index->store, oid, &o) != 0) return nullptr;
        return ObjPtr(o);
    }
    // Path computation reads this store, so tests record a parent for an item before writing it.
    void seed_parent(uint64_t item, uint64_t parent) {
        ASSERT_TRUE(index->dirStore);
        ASSERT_EQ(directoryStoreSetParent(index->dirStore, item, parent), 0);
    }
};

// Equals 0x0001000200030005. Each 16-bit part differs, so an id that is cut short or has its
// halves swapped on the way cannot pass for the right one.
constexpr uint64_t kItem = (uint64_t(1) << 48) | (uint64_t(2) << 32) | (uint64_t(3) << 16) | 5;

// Follows one update from the public call to the store, the content index, the text cache and the
// flush request. A second item shows that the flush is asked for per update.
TEST_F(SetAttributes, AnUpdateIsStoredIndexedWithItsPathCachedAndAsksForAFlush) {
    seed_parent(100, 2);
    seed_parent(kItem, 100);
    seed_parent(kItem + 1, 100);
    // Set before the first call, because the queue may run an update as soon as it is accepted.
    gLive.flush = true;
    Value attrs = dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                        {"kQVItemTitle", str("report")},
                        {"kQVItemTextContent", str("some words")}});
    kitest::LogCapture log;
    ASSERT_TRUE(KISetAttributes(index, kItem, attrs.as<TSDictionaryRef>(), nullptr));
    ASSERT_TRUE(KISetAttributes(index, kItem + 1, attrs.as<TSDictionaryRef>(), nullptr));
    drain(index);
    ObjPtr o = stored(kItem);
    ASSERT_TRUE(o);
    // The attributes name no parent; it is filled in from the directory store.
    EXPECT_EQ(o->parent_oid, 100u);
    EXPECT_GT(o->mtime, 0u);
    // The first id of the live fake, so this update ran before the one for kItem + 1.
    EXPECT_EQ(o->docId, 100u);
    EXPECT_EQ(field(index->store, o.get(), "_kQVItemGroupId").bytes, std::string(1, char(18)));
    // Seven bytes for six letters: stored strings keep their terminating zero.
    EXPECT_EQ(field(index->store, o.get(), "kQVItemTitle").bytes, std::string("report", 7));
    EXPECT_EQ(field(index->store, o.get(), "_kQVItemTextContentIndexExists").bytes,
              std::string(1, '\1'));
    // The text itself goes to the content index; the object keeps nothing but the flag checked
    // above.
    EXPECT_FALSE(field(index->store, o.get(), "kQVItemTextContent").found);
    {
        std::lock_guard<std::mutex> l(gLive.m);
        ASSERT_FALSE(gLive.calls.empty());
        const FakeCI::Call &c = gLive.calls[0];
        EXPECT_EQ(c.oid, kItem);
        EXPECT_EQ(c.group, 18);
        // Nearest parent first and the root last, without the item itself.
        EXPECT_EQ(c.path, (std::vector<uint64_t>{100, 2}));
        EXPECT_EQ(c.kind, 5u);
        EXPECT_TRUE(c.hasText);
    }
    EXPECT_EQ(gCacheOids.front(), kItem);
    EXPECT_EQ(gFlushes.load(), 2);  // each written update whose index wants a flush asks
    EXPECT_FALSE(log.contains("ctx->source")) << log.text();  // queued with the kind it runs as
}

// Covers null, wrong types and a refused user context, then checks that none of the calls left
// work behind.
TEST_F(SetAttributes, ARefusedOrMalformedCallQueuesNothing) {
    Value attrs = dict({{"kQVItemTitle", str("x")}});
    // Cleared before a call so that the EINVAL read afterwards must come from that call and not
    // from an earlier one.
    errno = 0;
    EXPECT_FALSE(KISetAttributes(nullptr, 5, attrs.as<TSDictionaryRef>(), nullptr));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    Value notDict = array({str("x")});
    EXPECT_FALSE(KISetAttributes(index, 5, notDict.as<TSDictionaryRef>(), nullptr));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // A string passed as the user context: the argument's type is checked as well as that of the
    // attributes.
    Value notUser = str("user");
    EXPECT_FALSE(KISetAttributes(index, 5, attrs.as<TSDictionaryRef>(),
                                 (KIUserCtxRef) const_cast<void *>(notUser.ref)));
    EXPECT_EQ(errno, EINVAL);
    // Nothing to compare here; a null index simply has to be tolerated.
    KIIndexingFullyCaughtUp(nullptr);
    EXPECT_EQ(ki_getAttr(nullptr, 5, nullptr, nullptr), nullptr);
    EXPECT_EQ(ki_getAttr(index, 5, nullptr, notUser.as<TSArrayRef>()), nullptr);

    QVCredential cred{};
    // The same attributes pass elsewhere with no user context, but are refused for this user on an
    // item that has no stored object.
    cred.uid = 501;
    KIUserCtxRef user = KIUserCtxCreate(nullptr, 0, nullptr, nullptr, nullptr, nullptr, cred,
                                        nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(user);
    {
        kitest::QuietLog quiet;
        EXPECT_FALSE(KISetAttributes(index, 0x7777, attrs.as<TSDictionaryRef>(), user));
    }
    TSRelease(user);
    // Without this wait, an update queued by mistake might not have run yet and the checks below
    // would pass for the wrong reason.
    drain(index);
    EXPECT_FALSE(stored(0x7777));
    EXPECT_TRUE(gLive.calls.empty());
}

// Id 0 names no item. The update still reaches the content index once, without a document but with
// its kind, 5, and gives out no document id.
TEST_F(SetAttributes, ObjectIdZeroIsADummyThatStillCountsItsKind) {
    ASSERT_TRUE(KISetAttributes(index, 0, dict({{"kQVItemTitle", str("x")}}).as<TSDictionaryRef>(),
                                nullptr));
    drain(index);
    std::lock_guard<std::mutex> l(gLive.m);
    ASSERT_EQ(gLive.calls.size(), 1u);
    EXPECT_FALSE(gLive.calls[0].document);
    EXPECT_EQ(gLive.calls[0].kind, 5u);
}

// Calls the queue function directly with its cancel argument set, so everything happens on the
// test's thread and no drain is needed.
TEST_F(SetAttributes, ACancelledUpdateCallsItsCompletionAndWritesNothing) {
    struct Seen {
        int calls = 0;
        bool canceled = false;
    } seen;
    ki_set_attr_ctx *ctx = ki_set_attr_ctx_create(
        index, 42, dict({{"kQVItemTitle", str("x")}}).as<TSDictionaryRef>(), nullptr, 0, 5);
    ASSERT_TRUE(ctx);
    // Captures nothing, so that it converts to a plain function pointer; the counters travel
    // through completionContext instead.
    ctx->completion = [](void *c, bool canceled) {
        auto *s = static_cast<Seen *>(c);
        s->calls++;
        s->canceled = canceled;
    };
    ctx->completionContext = &seen;
    setAttributes(ctx, true);
    // Exactly once: the completion is also the caller's signal that its context is no longer in
    // use.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.canceled);
    EXPECT_FALSE(stored(42));
}

// While an importer update for an item is in flight, later updates of that item are folded into a
// waiting set instead of being queued, and the importer's own write takes them along.
TEST_F(SetAttributes, AnImporterUpdateFoldsTheUpdatesThatQueuedBehindIt) {
    seed_parent(60, 2);
    // Marks item 60 by hand, as if its importer update were already on the way. The folds below
    // are accepted because of this mark.
    ki_set_attr_note_in_flight(index, 60);
    EXPECT_TRUE(ki_set_attr_fold_pending(
        index, 60, dict({{"kQVItemComment", str("older")}}).as<TSDictionaryRef>()));
    EXPECT_TRUE(ki_set_attr_fold_pending(
        index, 60,
        dict({{"kQVItemComment", str("newer")}, {"kQVItemRating", i64(4)}}).as<TSDictionaryRef>()));
    // Item 61 is not in flight, so nothing would pick up a folded update. False tells the caller
    // to queue it.
    EXPECT_FALSE(ki_set_attr_fold_pending(index, 61, dict({}).as<TSDictionaryRef>()));
    ki_set_attr_ctx *ctx =
        ki_set_attr_ctx_create(index, 60,
                               dict({{"kQVItemContentTypeTree", array({str("public.item")})},
                                     {"kQVItemTitle", str("imported")}})
                                   .as<TSDictionaryRef>(),
                               nullptr, kKIUpdImporter, 0);
    // Queued after both folds, so the single write should carry the title from the importer and
    // the rating and comment from the waiting set.
    ki_enqueue_work(index->workqueues.queues[kKIQueueSetAttributes], setAttributes, ctx);
    drain(index);
    ObjPtr o = stored(60);
    ASSERT_TRUE(o);
    EXPECT_EQ(field(index->store, o.get(), "kQVItemTitle").bytes, std::string("imported", 9));
    // Folded values are converted like any others: the integer 4 is stored as eight bytes.
    EXPECT_EQ(field(index->store, o.get(), "kQVItemRating").bytes.size(), 8u);
    EXPECT_TRUE(field(index->store, o.get(), "kQVItemComment").found);
    // Both tables must be empty again. An entry left in flight would make later updates of the
    // item fold with no write coming to collect them.
    KIMutexLock lock(index->updates.inFlightLock);
    EXPECT_TRUE(index->updates.inFlight.empty());
    EXPECT_TRUE(index->updates.pending.empty());
}

TEST(GroupTables, RowsGiveTheirGroupsAndCodes) {
    struct Case {
        std::vector<uint32_t> ids;
        bool legacy;
        uint8_t group;
    };
    // Order and company matter: {33} alone gives 8, but {1, 33} gives 1. No ids, or just 0, falls
    // back to 18. The top bit is ignored, so 0x80000000 | 12 gives 3, the same group that row 12
    // has in the write-back test.
    const Case cases[] = {
        {{7}, false, 18},
        {{33}, false, 8},
        {{1, 33}, false, 1},
        {{0}, false, 18},
        {{200, 47}, false, 14},
        {{}, false, 18},
        {{30}, true, 8},
        {{43}, true, 14},
        {{0x80000000u | 12}, false, 3},
        {{50}, true, 18 > 14 ? 14 : 18},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ki_group_for_type_ids(nullptr, c.ids.data(), uint32_t(c.ids.size()), c.legacy),
                  c.group)
            << c.ids.size() << " " << c.legacy;
    // The code starts from the group, and the flags change it. Group 8 becomes 17 with the first
    // flag, and the second then adds 0x20, giving 49. For group 16 without the first flag the
    // result is 14 | 0x10, or 30.
    EXPECT_EQ(ki_group_code(8, false, false, false), 8);
    EXPECT_EQ(ki_group_code(8, true, false, false), 17);
    EXPECT_EQ(ki_group_code(8, true, true, false), 17 | 0x20);
    EXPECT_EQ(ki_group_code(16, false, true, true), 14 | 0x10);
    EXPECT_EQ(ki_group_code(3, true, false, true), 15);
}

// One write-back of an object built here, with the fakes' state set by the row.
struct WriteBackRow {
    const char *what;
    bool tree;  // a uniqued content-type tree of row `row`
    // Used when tree is true: the value stored, as four raw bytes, in the content type tree field.
    uint32_t row;
    int32_t kind;
    bool live;
    uint64_t docId;      // the object's document id before
    uint64_t syncLimit;  // the sync index's document-id limit
    bool staleKnown;     // the fake knows the oid under document 4000
    bool reassign;       // the content index gives a new id
    // Given to both fakes, so the failure happens whichever index is chosen.
    int ciResult;
    // Expectations.
    int result;
    // Names the fake that must receive the one update call; the other must receive none.
    bool toLive;
    uint8_t code;
    // The id in the stored object afterwards. Not looked at when result is non-zero, as nothing is
    // stored then.
    uint64_t docAfter;
    uint64_t deletedDoc;  // 0: none
};

// Calls the write-back directly on objects built by hand, which lets a row set document ids and
// limits that the public call would not produce on demand.
TEST_F(SetAttributes, WriteBackRowsChooseIndexesAndKeepDocumentIdsStraight) {
    seed_parent(300, 2);
    // Three rows start from an id on the object. 777 is held by no index: if the item is known
    // under 4000, that id is used, otherwise 777 stays. With 4000 and a reassignment the object
    // gets 5000 and document 4000 is deleted. In the limit row the sync fake reports 5000 against
    // a limit of 5001, so the live index is used.
    const WriteBackRow rows[] = {
        {"no tree: support code to the sync index", false, 0, 5, false, 0, 0, false, false, 0, 0,
         false, 17, 5000, 0},
        {"row 7 is group 18", true, 7, 5, false, 0, 0, false, false, 0, 0, false, 18, 5000, 0},
        {"group 8 goes live", true, 33, 5, false, 0, 0, false, false, 0, 0, true, 8, 100, 0},
        {"limit reached goes live", true, 12, 0, false, 0, 5001, false, false, 0, 0, true, 3, 100,
         0},
        {"stale id found by oid", true, 12, 5, false, 777, 0, true, false, 0, 0, false, 3, 4000, 0},
        {"orphaned id kept", true, 12, 5, false, 777, 0, false, false, 0, 0, false, 3, 777, 0},
        {"a new id drops the old document", true, 12, 5, false, 4000, 0, true, true, 0, 0, false, 3,
         5000, 4000},
        {"a failing content index writes nothing", true, 12, 5, false, 0, 0, false, false, 5, 5,
         false, 3, 0, 0},
    };
    kitest::QuietLog quiet;
    uint64_t oid = 1000;
    for (const WriteBackRow &r : rows) {
        SCOPED_TRACE(r.what);
        // Restarts the document ids at 100 and 5000, which the expected ids of each row count on.
        reset_fakes();
        // A new item for each row, so an object stored by an earlier row cannot be mistaken for
        // this one's.
        ++oid;
        ASSERT_EQ(directoryStoreSetParent(index->dirStore, oid, 300), 0);
        gSync.limit = r.syncLimit;
        gSync.result = gLive.result = r.ciResult;
        gSync.reassign = r.reassign;
        // Makes the sync fake hold document 4000 and know it by the item's id, so both ways of
        // finding a document lead to it.
        if (r.staleKnown) {
            gSync.docs.insert(4000);
            gSync.docOfOid[oid] = 4000;
        }
        db_obj *o = db_create_obj(index->store, 1024);
        o->oid = oid;
        o->docId = r.docId;
        if (r.tree) {
            const uint32_t row = r.row;
            // Added raw: the four bytes are the row number itself and not text to be looked up.
            // The object is passed by address, so the call can replace it.
            ASSERT_EQ(db_add_field(index->store, &o, DB_ADD_REPLACE | DB_ADD_RAW,
                                   "kQVItemContentTypeTree", 0,
                                   DB_FIELD_UNIQUED | DB_FIELD_ARRAY_VAL, DBF_STRING, &row, 4),
                      0);
        }
        ki_writeback_args a;
        a.updateKind = r.kind;
        a.live = r.live;
        a.oldAttributes = nullptr;
        // The sync fake is offered as the target in every row; the rows with toLive set show the
        // write-back turning to the live index by itself.
        const int result = ki_writeBackAndIndex(index, &gSync, a, &o);
        EXPECT_EQ(result, r.result);
        FakeCI &target = r.toLive ? gLive : gSync;
        FakeCI &other = r.toLive ? gSync : gLive;
        // Fatal, because the next checks read the first call.
        ASSERT_EQ(target.calls.size(), 1u);
        EXPECT_TRUE(other.calls.empty());
        EXPECT_EQ(target.calls[0].group, r.code);
        ObjPtr back = stored(oid);
        if (r.result == 0) {
            ASSERT_TRUE(back);
            EXPECT_EQ(back->docId, r.docAfter);
        } else {
            // The content index is asked before the store is written, so its failure leaves no
            // object behind.
            EXPECT_FALSE(back);
        }
        if (r.deletedDoc)
            EXPECT_EQ(gSync.deleted, std::vector<uint64_t>{r.deletedDoc});
        else
            EXPECT_TRUE(gSync.deleted.empty() && gLive.deleted.empty());
        // The write-back does not take the object over; it is still the caller's to free.
        std::free(o);
    }
}

// Store answers injected into the write-back: the first write of each object fails with it.
int gInjected = 0;
// Stays as set until the next case changes it; a second call reports it along with error 0.
bool gInjectedIo = false;
// Hands out the armed error once and then 0, so a write that is tried again goes through.
int inject_once(const db_obj *, bool *io) {
    const int err = gInjected;
    gInjected = 0;
    *io = gInjectedIo;
    return err;
}

// Error 7 means the record is too big. With a keywords field the write-back drops that field and
// starts over; without one it gives up. An I/O error also marks the index unavailable.
TEST_F(SetAttributes, StoreFailuresShedTheKeywordsFieldOrReportAndDropTheNewDocument) {
    seed_parent(400, 2);
    struct Case {
        const char *what;
        bool keywords;
        int err;
        bool io;
        int result;
        bool storedAfter, unavailable;
        size_t documents;  // update calls the content index saw
    };
    // The first case traced: the content index is updated, the store answers 7, the keywords go,
    // the content index is updated again and the store accepts. That makes two update calls, one
    // revert and a result of 0.
    const Case cases[] = {
        {"too big with keywords: shed and run once more", true, 7, false, 0, true, false, 2},
        {"too big without keywords: 7, index stays available", false, 7, false, 7, false, false, 1},
        {"I/O error: reported unavailable", false, 5, true, 5, false, true, 1},
        {"other error: returned, not fatal", false, 22, false, 22, false, false, 1},
    };
    kitest::QuietLog quiet;
    // A global hook, so it is cleared again at the end of the test to keep it out of the writes of
    // later tests.
    gKIWriteBackFault = inject_once;
    uint64_t oid = 400;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_fakes();
        ++oid;
        ASSERT_EQ(directoryStoreSetParent(index->dirStore, oid, 400), 0);
        db_obj *o = db_create_obj(index->store, 1024);
        o->oid = oid;
        // The one thing that separates the first two cases: the same error 7 ends in a stored
        // object here and in a failure without this field.
        if (c.keywords) {
            ASSERT_EQ(db_add_field(index->store, &o, DB_ADD_REPLACE, gKIKeywordsFieldName, 0, 0,
                                   DBF_STRING, "words", 6),
                      0);
        }
        // Armed after the object is built, right before the write-back whose first store write
        // should fail.
        gInjected = c.err;
        gInjectedIo = c.io;
        ki_writeback_args a;
        a.updateKind = 5;
        EXPECT_EQ(ki_writeBackAndIndex(index, &gSync, a, &o), c.result);
        ObjPtr back = stored(oid);
        EXPECT_EQ(bool(back), c.storedAfter);
        if (back) {
            // The object was stored by the second try, so the keywords must be gone from it.
            EXPECT_FALSE(field(index->store, back.get(), gKIKeywordsFieldName).found);
        }
        EXPECT_EQ(gUnavailable.load() > 0, c.unavailable);
        EXPECT_EQ(gSync.calls.size(), c.documents);
        // The revert belongs to the second run: it takes back what the first run counted for the
        // same item.
        EXPECT_EQ(gSync.reverts, c.documents > 1 ? 1 : 0);
        // The new document of a failed write is dropped; a retried one stays.
        EXPECT_EQ(gSync.docs.size(), c.storedAfter ? 1u : 0u);
        std::free(o);
    }
    gKIWriteBackFault = nullptr;
}

TEST_F(SetAttributes, ComputePathStopsAtTheRootAndRefusesADisputedParent) {
    seed_parent(10, 2);
    seed_parent(11, 10);
    // File-handle ids often have the top bit set; they are ids like any other.
    constexpr uint64_t kHigh = 0x8000000000000010ull, kHigher = 0xF000000000000011ull;
    seed_parent(kHigh, 2);
    seed_parent(kHigher, kHigh);
    struct Case {
        uint64_t oid, parent;
        int result;
        std::vector<uint64_t> path;
    };
    // Item 11 is given parent 2 on the object, but the directory store says 10, and the store wins
    // with {10, 2}. Item 12 has no entry there, so the object's own parent is used. The root
    // itself, 2, has an empty path.
    const Case cases[] = {
        {2, 0, 0, {}},   {10, 0, 0, {2}},     {11, 0, 0, {10, 2}},
        {12, 2, 0, {2}}, {11, 2, 0, {10, 2}},  // the reverse store's chain is the item's own
        {kHigher, 0, 0, {kHigh, 2}}, {13, kHigher, 0, {kHigher, kHigh, 2}},
    };
    for (const Case &c : cases) {
        db_obj o{};
        o.oid = c.oid;
        o.parent_oid = c.parent;
        uint64_t path[kKIMaxPath] = {};
        // A value no valid path has, since even the root gives 0; the checks therefore depend on
        // computePath setting it.
        int length = -1;
        EXPECT_EQ(computePath(index, &o, path, &length), c.result) << c.oid;
        EXPECT_EQ(std::vector<uint64_t>(path, path + length), c.path) << c.oid;
    }
}

// The answer is a pair whose second element lists the values in the order of the names asked for.
TEST_F(SetAttributes, TheReadBackListsEachNamedAttributeOrNull) {
    seed_parent(70, 2);
    ASSERT_TRUE(KISetAttributes(
        index, 70,
        dict({{"kQVItemTitle", str("t")}, {"kQVItemRating", i64(3)}}).as<TSDictionaryRef>(),
        nullptr));
    drain(index);
    // The missing name sits in the middle on purpose: its null keeps the rating in third place.
    Value names = array({str("kQVItemTitle"), str("kQVItemMissing"), str("kQVItemRating")});
    Value got(ki_getAttr(index, 70, nullptr, names.as<TSArrayRef>()));
    ASSERT_TRUE(got.ref);
    Value expect = array({null(), array({str("t"), null(), i64(3)})});
    EXPECT_TRUE(TSEqual(got.ref, expect.ref));
    // Item 71 was never written. The pair still comes back, with null in place of the whole list.
    Value none(ki_getAttr(index, 71, nullptr, names.as<TSArrayRef>()));
    EXPECT_TRUE(TSEqual(none.ref, array({null(), null()}).ref));
}

// Many writers feed two indexes while other threads use properties, the cookie and the idle
// signal. The checks are that no update is lost or applied twice and that the last value of each
// item survives.
TEST_F(SetAttributes, ThirtyTwoThreadsOnTwoIndexesApplyEachUpdateOnceLastWriteWinning) {
    ScratchDir dir2{"kisetattr2"};
    // Opened through the same fixture, so its updates land in the same live fake as those of the
    // first index.
    KIRef second = open_index(dir2);
    ASSERT_TRUE(second);
    constexpr int kThreads = 32, kItems = 2500, kRounds = 2;  // 10^4 updates
    for (KIRef which : {index, second})
        ASSERT_EQ(directoryStoreSetParent(which->dirStore, 50, 2), 0);
    // Beside the updates: properties, the cookie and the idle signal on both indexes.
    std::atomic<bool> stop{false};
    std::vector<std::thread> side;
    // One thread per index. It takes the index by value, because the loop variable is gone by the
    // time the thread runs, and the stop flag by reference.
    for (KIRef which : {index, second})
        side.emplace_back([&stop, which] {
            Value key = str("side.counter");
            for (int64_t n = 0; !stop.load(); ++n) {
                KISetProperty(which, key.as<TSStringRef>(), i64(n % 7).ref);
                if (TSTypeRef got = KICopyProperty(which, key.as<TSStringRef>())) TSRelease(got);
                EXPECT_TRUE(KIGetStoreCookie(which));
                (void)KIHasPersistentStoreCookie(which);
                KIIndexInactive(which);
            }
        });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round)
                for (int i = t; i < kItems; i += kThreads) {
                    // Odd items go to the second index and even ones to the first; the checking
                    // loop below has to split them the same way.
                    KIRef which = (i & 1) ? second : index;
                    const uint64_t oid = 100000 + uint64_t(i);
                    if (round == 0) {
                        // Needed once per item, ahead of its first update.
                        ASSERT_EQ(directoryStoreSetParent(which->dirStore, oid, 50), 0);
                    }
                    Value attrs = dict({{"kQVItemRound", i64(round)}});
                    ASSERT_TRUE(KISetAttributes(which, oid, attrs.as<TSDictionaryRef>(), nullptr));
                }
        });
    // The order counts: the writers finish first, the side threads run until then, and the queues
    // are drained when nothing more can be added to them.
    for (auto &th : threads) th.join();
    stop = true;
    for (auto &th : side) th.join();
    drain(index);
    drain(second);
    std::map<uint64_t, int> applied;
    // Read without the lock, which is possible now that the writers are joined and both queues
    // drained.
    for (const FakeCI::Call &c : gLive.calls) applied[c.oid]++;
    ASSERT_EQ(applied.size(), size_t(kItems));
    for (int i = 0; i < kItems; ++i) {
        const uint64_t oid = 100000 + uint64_t(i);
        // Two rounds, so two calls per item: fewer would be a lost update, more a repeated one.
        EXPECT_EQ(applied[oid], kRounds) << oid;
        KIRef which = (i & 1) ? second : index;
        db_obj *o = nullptr;
        ASSERT_EQ(db_get_obj(which->store, oid, &o), 0) << oid;
        // Round 1 is the last one; it is stored as the eight bytes of the integer, in memory
        // order.
        const int64_t last = kRounds - 1;
        EXPECT_EQ(field(which->store, o, "kQVItemRound").bytes,
                  std::string(reinterpret_cast<const char *>(&last), 8));
        std::free(o);
    }
    // The fixture closes just its own index, so this one is closed here.
    EXPECT_EQ(KICloseIndex(second), 0);
}

}  // namespace

namespace {

// Fills an object from the record that a separate recovery store keeps under the same id. The flag
// 0x40 and the fields come across, but the group field does not.
TEST_F(SetAttributes, RecoveryCopiesTheRecoveryStoresFieldsButTheGroup) {
    ScratchDir rdir{"kirecover"};
    datastore_info *recovery = db_create_datastore(rdir.fd(), "store.db", 0x2100, false);
    ASSERT_TRUE(recovery);
    db_obj *r = db_create_obj(recovery, 256);
    r->oid = 90;
    r->flags |= 0x40;
    const uint8_t group = 5;
    const int64_t size = 4096;
    // Stored so that there is a group to leave out; the check below would mean nothing without it.
    ASSERT_EQ(db_add_field(recovery, &r, DB_ADD_REPLACE, "_kQVItemGroupId", 0, 0x108, DBF_UINT8,
                           &group, 1),
              0);
    ASSERT_EQ(db_add_field(recovery, &r, DB_ADD_REPLACE, "kQVItemPhysicalSize", 0, 0, DBF_INT64,
                           &size, 8),
              0);
    // A uniqued string, unlike the plain integer before it: the field refers to a table of its own
    // store, so copying its raw bytes to another store would not be enough.
    ASSERT_EQ(db_add_field(recovery, &r, DB_ADD_REPLACE, "kQVItemKind", 0, DB_FIELD_UNIQUED,
                           DBF_STRING, "Folder", 7),
              0);
    ASSERT_EQ(db_store_obj(recovery, r, 1), 0);
    std::free(r);
    index->recoveryStore = recovery;  // released with the index

    db_obj *o = db_create_obj(index->store, 256);
    o->oid = 90;
    EXPECT_TRUE(ki_addRecoveryAttributes(index, &o));
    EXPECT_EQ(o->flags & 0x40, 0x40u);
    EXPECT_FALSE(field(index->store, o, "_kQVItemGroupId").found);
    EXPECT_EQ(field(index->store, o, "kQVItemPhysicalSize").bytes,
              std::string(reinterpret_cast<const char *>(&size), 8));
    const Field kind = field(index->store, o, "kQVItemKind");
    ASSERT_TRUE(kind.found);
    db_field *rec = nullptr;
    void *bytes = nullptr;
    ASSERT_EQ(db_get_field(index->store, o, "kQVItemKind", &rec, &bytes), 0);
    // Decoding through the index's own store shows that the copied value resolves there and not
    // just in the recovery store.
    Value back(decodeSDBField(index->store, o, rec, static_cast<uint8_t *>(bytes), nullptr));
    EXPECT_TRUE(TSEqual(back.ref, str("Folder").ref));
    std::free(o);

    db_obj *missing = db_create_obj(index->store, 256);
    missing->oid = 91;
    // An id the recovery store does not know gives false, which lets a caller tell "nothing
    // recovered" from a filled object.
    EXPECT_FALSE(ki_addRecoveryAttributes(index, &missing));
    std::free(missing);
}

}  // namespace

namespace {

// What a transfer's callback was handed.
struct Transferred {
    std::promise<void> done;
    // Retained copies, since the test reads them after the callback has returned.
    Value destination, source;
    bool canceled = false;
    // Counted apart from the promise, so a second call shows up in the checks.
    int calls = 0;
    static void callback(void *context, TSDictionaryRef d, TSDictionaryRef s, Boolean canceled) {
        auto *t = static_cast<Transferred *>(context);
        t->destination = Value(d ? TSRetain(d) : nullptr);
        t->source = Value(s ? TSRetain(s) : nullptr);
        t->canceled = canceled;
        // A promise can be fulfilled once and throws on a second attempt, so later calls are just
        // counted.
        if (t->calls++ == 0) t->done.set_value();
    }
};

// Writes a record straight to the store, past the queue and the content index, so that a test can
// choose the document id. A lastUsed of 0 means no date fields.
void put(datastore_info *store, uint64_t oid, uint64_t docId,
         std::initializer_list<std::pair<const char *, const char *>> tags, double lastUsed = 0) {
    db_obj *o = db_create_obj(store, 256);
    ASSERT_TRUE(o);
    o->oid = oid;
    o->docId = docId;
    // The terminating zero is stored with each text, as the update path does.
    for (const auto &[name, text] : tags)
        ASSERT_EQ(db_add_field(store, &o, DB_ADD_REPLACE, name, 0, DB_FIELD_UNPROTECT, DBF_STRING,
                               text, uint32_t(std::strlen(text) + 1)),
                  0);
    if (lastUsed != 0) {
        ASSERT_EQ(db_add_field(store, &o, DB_ADD_REPLACE, "kQVItemLastUsedDate", 0, 0, DBF_DATE,
                               &lastUsed, sizeof lastUsed),
                  0);
        // The date goes in twice, as a single value and as the first entry of the list of used
        // dates.
        ASSERT_EQ(db_add_field(store, &o, DB_ADD_REPLACE, "kQVItemUsedDates", 0, DB_FIELD_ARRAY_VAL,
                               DBF_DATE, &lastUsed, sizeof lastUsed),
                  0);
    }
    ASSERT_EQ(db_store_obj(store, o, 0), 0);
    std::free(o);
}

// The destination has no record, so the source's record is given the new id. Its document stays
// valid, which is why the content index must see no call.
TEST_F(SetAttributes, TransferToAnUnknownIdMovesTheRecordAndKeepsItsDocument) {
    put(index->store, 700, 123, {{"com_test_tag", "red"}});
    Transferred t;
    ASSERT_TRUE(KITransferAttributes(index, 701, 700, Transferred::callback, &t, false));
    // The callback may come before the work item has finished, so the test waits for it and then
    // drains the queue before looking at the store.
    t.done.get_future().wait();
    drain(index);
    EXPECT_FALSE(t.canceled);
    Value expect = dict({{"com_test_tag", str("red")}});
    // The destination now holds what the source held, so both dictionaries are the same.
    EXPECT_TRUE(t.destination.ref && TSEqual(t.destination.ref, expect.ref));
    EXPECT_TRUE(t.source.ref && TSEqual(t.source.ref, expect.ref));
    EXPECT_FALSE(stored(700));
    ObjPtr moved = stored(701);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->docId, 123u);
    EXPECT_TRUE(field(index->store, moved.get(), "com_test_tag").found);
    EXPECT_TRUE(gLive.calls.empty()) << "a reassignment indexes nothing again";
}

// Both items have records here, so fields are merged into the destination. The document is renewed
// just when something was carried over.
TEST_F(SetAttributes, TransferBetweenKnownItemsCarriesOnlyWhatTheDestinationLacks) {
    struct Row {
        const char *name;
        std::initializer_list<std::pair<const char *, const char *>> source, destination;
        double lastUsed;
        bool changed;
    };
    const Row rows[] = {
        {"nothing new", {{"com_test_tag", "red"}}, {{"com_test_tag", "red"}}, 0, false},
        {"a missing tag", {{"com_test_tag", "red"}}, {}, 0, true},
        {"only a last used date", {}, {}, 800000000.0, true},
    };
    uint64_t oid = 800;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The first row uses items 800 and 801, the next 802 and 803, so the rows do not share
        // records.
        const uint64_t src = oid++, dst = oid++;
        put(index->store, src, 0, r.source, r.lastUsed);
        put(index->store, dst, 0, r.destination);
        Transferred t;
        ASSERT_TRUE(KITransferAttributes(index, dst, src, Transferred::callback, &t, false));
        // Drains instead of waiting for the promise: in the date row the callback is not called,
        // and that wait would never end.
        drain(index);
        // For the three rows this gives 1, 1 and 0. A transfer with nothing to carry still calls
        // back, with null dictionaries, while one that moves just a last used date makes no call.
        EXPECT_EQ(t.calls, r.changed && !r.lastUsed ? 1 : r.changed ? 0 : 1);
        EXPECT_FALSE(stored(src)) << "the source is gone";
        ObjPtr d = stored(dst);
        ASSERT_TRUE(d);
        if (!r.changed) {
            EXPECT_FALSE(t.destination.ref);
            EXPECT_FALSE(t.source.ref);
            EXPECT_EQ(d->docId, 0u);
            continue;
        }
        // All bits set instead of a real document id marks the destination as due for indexing.
        EXPECT_EQ(d->docId, ~uint64_t(0)) << "indexed again";
        if (r.lastUsed) {
            const Field last = field(index->store, d.get(), "kQVItemLastUsedDate");
            ASSERT_TRUE(last.found);
            // Compared byte for byte, so the date has to arrive without any rounding.
            EXPECT_EQ(last.bytes, std::string(reinterpret_cast<const char *>(&r.lastUsed), 8));
        } else {
            EXPECT_TRUE(field(index->store, d.get(), "com_test_tag").found);
            Value expect = dict({{"com_test_tag", str("red")}});
            EXPECT_TRUE(t.destination.ref && TSEqual(t.destination.ref, expect.ref));
        }
    }
}

TEST_F(SetAttributes, TransferEdgesCallTheCallbackOnceOrRefuseTheCall) {
    Transferred missing;
    // Neither 900 nor 901 has a record. The call is still accepted, and the callback reports it
    // with null dictionaries and without the cancel flag.
    ASSERT_TRUE(KITransferAttributes(index, 901, 900, Transferred::callback, &missing, false));
    drain(index);
    EXPECT_EQ(missing.calls, 1);
    EXPECT_FALSE(missing.destination.ref);
    EXPECT_FALSE(missing.canceled);

    put(index->store, 910, 0, {{"com_test_tag", "red"}});
    put(index->store, 911, 0, {});
    Transferred kept;
    // The last argument keeps the source. Item 910 must still be there afterwards, and 911 must
    // have gained the tag.
    ASSERT_TRUE(KITransferAttributes(index, 911, 910, Transferred::callback, &kept, true));
    drain(index);
    EXPECT_TRUE(stored(910)) << "keep source";
    EXPECT_TRUE(field(index->store, stored(911).get(), "com_test_tag").found);

    auto *cancel =
        static_cast<ki_transfer_attr_ctx *>(std::calloc(1, sizeof(ki_transfer_attr_ctx)));
    Transferred canceled;
    *cancel = {index, 910, 911, Transferred::callback, &canceled, false};
    // Cancelled directly on this thread; the callback must still come, once and with the flag set,
    // so a waiting caller is not left hanging.
    transferAttributes(cancel, true);
    EXPECT_EQ(canceled.calls, 1);
    EXPECT_TRUE(canceled.canceled);

    errno = 0;
    EXPECT_FALSE(KITransferAttributes(nullptr, 2, 1, nullptr, nullptr, false));
    EXPECT_EQ(errno, EINVAL);
    // Id 0 is refused as destination and as source, whereas KISetAttributes accepts it as a dummy.
    EXPECT_FALSE(KITransferAttributes(index, 0, 1, nullptr, nullptr, false));
    EXPECT_FALSE(KITransferAttributes(index, 2, 0, nullptr, nullptr, false));
}

std::atomic<int> gMigrateFlushes{0};
// Counts the request and reports success without flushing anything.
int count_ci_flush(ContentIndex *, bool, bool (*)(void *), void *) {
    gMigrateFlushes++;
    return 0;
}

// Indexes an object directly from its stored fields, with the path and field ids supplied by the
// caller, as a migration does.
TEST_F(SetAttributes, AMigratedItemIsIndexedWithItsSearchedAndIncludedFields) {
    ops.ci_flush = count_ci_flush;
    // Installed again after ci_flush was added, so the hook is sure to be in the table in use.
    ki_set_content_index_ops(&ops);
    datastore_info *store = index->store;
    db_obj *o = db_create_obj(store, 256);
    o->oid = 1200;
    const uint8_t group = 4;
    const int64_t size = 512;
    ASSERT_EQ(
        db_add_field(store, &o, DB_ADD_REPLACE, "_kQVItemGroupId", 0, 0x108, DBF_UINT8, &group, 1),
        0);
    ASSERT_EQ(db_add_field(store, &o, DB_ADD_REPLACE, "kQVItemPhysicalSize", 0,
                           DB_FIELD_VALUE_TABLE, DBF_INT64, &size, 8),
              0);
    ASSERT_EQ(db_add_field(store, &o, DB_ADD_REPLACE, "kQVItemHidden", 0, DB_FIELD_VALUE_TABLE,
                           DBF_INT64, &size, 8),
              0);
    ASSERT_EQ(db_add_field(store, &o, DB_ADD_REPLACE, "kQVItemTitle", 0, 0, DBF_STRING, "Title", 6),
              0);
    // The caller passes field name ids and not names, so the ids are read from the records just
    // added.
    db_field *f = nullptr;
    void *v = nullptr;
    ASSERT_EQ(db_get_field(store, o, "_kQVItemGroupId", &f, &v), 0);
    const uint32_t groupId = f->name_id;
    ASSERT_EQ(db_get_field(store, o, "kQVItemPhysicalSize", &f, &v), 0);
    // Lists the physical size alone; kQVItemHidden is stored in the same way but is left out of
    // the list.
    const uint32_t included[] = {f->name_id};
    ASSERT_EQ(db_get_field(store, o, "kQVItemHidden", &f, &v), 0);
    const uint32_t hidden = f->name_id;
    const uint64_t path[] = {2, 50};

    gLive.flush = true;
    // Runs on this thread, so the recorded call can be checked straight away without a drain.
    ASSERT_EQ(ki_updateIndexForMigrate(store, &gLive, o, path, 2, groupId, included, 1, index), 0);
    ASSERT_EQ(gLive.calls.size(), 1u);
    EXPECT_EQ(gLive.calls[0].oid, 1200u);
    EXPECT_EQ(gLive.calls[0].group, 4);
    EXPECT_EQ(gLive.calls[0].kind, 8u);
    // The path is passed on as given, here {2, 50}; it is not worked out from the directory store.
    EXPECT_EQ(gLive.calls[0].path, std::vector<uint64_t>({2, 50}));
    EXPECT_EQ(gMigrateFlushes.load(), 1);
    (void)hidden;

    // Replaces group 4 with 0 in the same object. The call still succeeds, but the count of calls
    // stays at one.
    const uint8_t none = 0;
    ASSERT_EQ(
        db_add_field(store, &o, DB_ADD_REPLACE, "_kQVItemGroupId", 0, 0x108, DBF_UINT8, &none, 1),
        0);
    EXPECT_EQ(ki_updateIndexForMigrate(store, &gLive, o, path, 2, groupId, included, 1, index), 0);
    EXPECT_EQ(gLive.calls.size(), 1u) << "group 0 indexes nothing";
    EXPECT_EQ(ki_updateIndexForMigrate(store, nullptr, o, path, 2, groupId, nullptr, 0, index),
              EINVAL);
    std::free(o);
}

}  // namespace

namespace {

TEST_F(SetAttributes, ANewUniquedLocalizedValueFeedsTheLocalizedTerms) {
    std::vector<uint32_t> ids;
    // Registered before the name is stored, so that the id of the new value can be caught.
    db_add_unique_localized_field_callback(index->store,
                                           [&ids](uint32_t id) { ids.push_back(id); });
    store_localized_name(index->store, 1300, "Quarterly report");
    // If storing did not report the value by itself, this pass over the localized fields does.
    if (ids.empty()) db_tokenize_unique_localized_fields(index->store);
    ASSERT_FALSE(ids.empty());

    // The open made the index's own set; this test works on one of its own.
    TermUpdateSetRef own = std::exchange(index->localizedTerms, nullptr);
    ASSERT_NE(own, nullptr);
    ki_handle_new_unique_localized_field(index, ids.front());  // no terms kept: nothing
    index->localizedTerms = TermUpdateSetCreate(nullptr, nullptr, 0, 0, 0);
    ASSERT_TRUE(index->localizedTerms);
    ki_handle_new_unique_localized_field(index, 0xFFFFFF);  // an unknown id adds nothing
    EXPECT_EQ(TermUpdateSetTermCount(index->localizedTerms), 0u);
    // The same call as the first one, but now with a set to fill: the title splits into its words,
    // so at least two terms arrive.
    ki_handle_new_unique_localized_field(index, ids.front());
    EXPECT_GE(TermUpdateSetTermCount(index->localizedTerms), 2u) << "quarterly, report";
    // The test's set is released by the test, before the index gets its own one back.
    TermUpdateSetRelease(index->localizedTerms);
    index->localizedTerms = own;
}

}  // namespace
