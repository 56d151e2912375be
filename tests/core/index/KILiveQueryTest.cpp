// Live queries over a created index whose write path feeds them: the report table, registration
// and snapshots, the early verdicts, folder moves, and a model run under concurrency.
#include "core/index/KILiveQuery.h"

#include <gtest/gtest.h>
#include <host/QVPlistBytes.h>
#include <host/QVStoreOIDArray.h>
#include <kestrum/KIQuery.h>
#include <kestrum/KIMaintenance.h>
#include <kestrum/KIResultQueue.h>
#include <kestrum/KIUserCtx.h>
#include <kestrum/KestrumIndex.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "common/valuesets/RLEOIDArray.h"
#include "core/index/BulkTestUtil.h"
#include "core/index/KICISelect.h"
#include "core/index/KIContentIndexHooks.h"
#include "core/index/KILiveIndex.h"
#include "core/index/KIMerge.h"
#include "core/sched/KIJob.h"
#include "core/sched/KIResultQueue.h"
#include "paths/FileTree.h"
#include "paths/KIPersistentIDStore.h"
#include "query/KIQuery.h"
#include "query/search/KIQueryPipe.h"
#include "query/search/KIQueryPipeBatch.h"
#include "store/DBCommon.h"
#include "support/TestLog.h"

namespace {

using namespace bulktest;
using updatetest::array;
using updatetest::dict;
using updatetest::str;

// The tag given to the queues here comes back in the upper 32 bits of each result header, where
// decode checks it.
constexpr uint32_t kTag = 9;

// One batch as the caller sees it.
struct Report {
    // Command is 1 for an addition, 2 for a change and 3 for a removal; a first run's plain
    // results carry 0. The marker is the 16-bit value from the result header that goes with it.
    uint32_t kind = 0, command = 0;
    uint16_t marker = 0;
    std::vector<oid_t> ids;
    std::vector<std::string> titles;  // first value of each plist element ("" for none)
    // Ids and titles are compared in order, so a batch with the right items in another order
    // counts as different.
    bool operator==(const Report &o) const {
        return kind == o.kind && command == o.command && marker == o.marker && ids == o.ids &&
               titles == o.titles;
    }
};
// GoogleTest uses this operator to print reports when a comparison fails. The stream is set back
// to decimal after the marker so that the ids stay readable.
std::ostream &operator<<(std::ostream &os, const Report &r) {
    os << "{k" << r.kind << " m" << r.command << " " << std::hex << r.marker << std::dec << " [";
    for (oid_t id : r.ids) os << id << " ";
    os << "] (";
    for (auto &t : r.titles) os << t << " ";
    return os << ")}";
}

// The ids are packed in groups, each led by one header word: the tag in the upper 32 bits, the
// marker in the next 16 and the number of ids in the low 16. For tag 9, 0x90DE10001 is a removal
// group with one id.
Report decode(const KIResultBatch *b) {
    Report r;
    r.kind = b->kind;
    r.command = b->resultCommand;
    if (auto oids = reinterpret_cast<QVStoreOIDArrayRef>(uintptr_t(b->primary))) {
        uint64_t *w = QVStoreOIDArrayGetVector(oids);
        const TSIndex n = QVStoreOIDArrayGetVectorCount(oids);
        for (TSIndex i = 0; i < n;) {
            EXPECT_EQ(w[i] >> 32, kTag);
            // With several groups in one batch the marker of the last one is kept, while the ids
            // of all of them are collected.
            r.marker = uint16_t(w[i] >> 16);
            const TSIndex c = TSIndex(w[i] & 0xFFFF);
            for (TSIndex j = 0; j < c; ++j) r.ids.push_back(w[i + 1 + j]);
            // Stepping over the header and its ids lands on the next header; a group of three ids
            // moves i on by four.
            i += c + 1;
        }
    }
    auto plist = reinterpret_cast<QVPlistBytesRef>(uintptr_t(b->secondary));
    // Copy returns a reference that this function owns, hence the release at the end. Removals
    // have no plist, so top may stay null.
    TSTypeRef top = plist && QVPlistBytesGetPlistCount(plist)
                        ? QVPlistBytesCopyPlistAtIndex(plist, 0)
                        : nullptr;
    if (top && TSGetTypeID(top) == TSArrayGetTypeID()) {
        // A leading null, then one element (its values) per id.
        for (TSIndex i = 1; i < TSArrayGetCount(TSArrayRef(top)); ++i) {
            auto v = TSTypeRef(TSArrayGetValueAtIndex(TSArrayRef(top), i));
            std::string text;
            if (v && TSGetTypeID(v) == TSArrayGetTypeID() && TSArrayGetCount(TSArrayRef(v))) {
                auto first = TSTypeRef(TSArrayGetValueAtIndex(TSArrayRef(v), 0));
                char buf[256];
                if (first && TSGetTypeID(first) == TSStringGetTypeID() &&
                    TSStringGetCString(TSStringRef(first), buf, sizeof buf, kTSStringEncodingUTF8))
                    text = buf;
            }
            // An element without a readable string still adds an empty title, which keeps titles
            // and ids aligned by position.
            r.titles.push_back(text);
        }
    }
    if (top) TSRelease(top);
    return r;
}

Report added(oid_t id, const char *title) {
    return {kKIResultBatchCommand, 1, 0xADD, {id}, {title}};
}
Report changed(oid_t id, const char *title) {
    return {kKIResultBatchCommand, 2, 0xC8D, {id}, {title}};
}
// A removal is sent without any values, so its title list is empty and not a list with one empty
// string.
Report removed(oid_t id) { return {kKIResultBatchCommand, 3, 0xDE1, {id}, {}}; }

// Replays a query's batches: per item, an add only of an absent item, a change or removal only
// of a present one.
struct Replay {
    std::set<oid_t> present;
    int violations = 0;
    // Violations are counted without stopping, and the set is updated either way, so one wrong
    // report does not hide those after it. For example, add 5, add 5, remove 5 gives one violation
    // and ends empty.
    void apply(const Report &r) {
        for (oid_t id : r.ids) {
            if (id == 0) continue;  // a search's batch leads with a placeholder
            // A first run's results come as plain results.
            if (r.command == 1 || (r.command == 0 && r.kind == kKIResultBatchResults))
                violations += !present.insert(id).second;
            if (r.command == 2) violations += !present.count(id);
            // The erase count is 0 for an absent id, which turns a removal of something never
            // added into one violation.
            if (r.command == 3) violations += !present.erase(id);
        }
    }
};

// A token user context whose permission cache says yes to allowed and no to denied.
// With a credential, the user is uid (and its group): ids not in the caches are checked on the
// volume as that user.
struct User {
    // The caches are declared before the context because members are initialised in this order and
    // the constructors pass both arrays to it. allow and deny later change these same arrays while
    // queries use the context.
    RLEOIDMutableArrayRef allowed = RLEOIDArrayCreateMutable(nullptr, 0);
    RLEOIDMutableArrayRef denied = RLEOIDArrayCreateMutable(nullptr, 0);
    KIUserCtxRef ref;
    User() {
        ref = KIUserCtxCreate(nullptr, 7, nullptr, nullptr, nullptr, allowed, QVCredential{},
                              denied, nullptr, nullptr, nullptr);
    }
    // The caches start empty here, so an id that was neither allowed nor denied is judged by the
    // file's owner and mode on the volume.
    explicit User(uint32_t uid) {
        QVCredential cred{};
        cred.uid = uid;
        cred.group_count = 1;
        cred.groups[0] = uid;
        ref = KIUserCtxCreate(nullptr, 0, nullptr, nullptr, nullptr, allowed, cred, denied, nullptr,
                              nullptr, nullptr);
    }
    ~User() {
        TSRelease(ref);
        TSRelease(allowed);
        TSRelease(denied);
    }
    void allow(oid_t id) {
        // The id is taken out of the opposite cache first, so it never ends up in both and the
        // answer does not depend on which one is looked at first.
        RLEOIDArrayRemoveOid(denied, id);
        RLEOIDArrayAddOid(allowed, id);
    }
    void deny(oid_t id) {
        RLEOIDArrayRemoveOid(allowed, id);
        RLEOIDArrayAddOid(denied, id);
    }
};

// One live query on its own queue and pipe, registered with the index.
struct Live {
    // The index is borrowed and must outlive this object. The queue, pipe, query and registration
    // are owned and given back in the destructor.
    KIRef index;
    KIResultQueueRef queue = ki_resultqueue_create(kTag);
    ki_querypipe_ref pipe;
    KIQueryRef query;
    ki_livequery_ref reg = nullptr;

    Live(KIRef index, const char *text, KIUserCtxRef user, uint32_t options = 0,
         TSArrayRef scopes = nullptr, bool registerIt = true)
        : index(index) {
        pipe = ki_create_querypipe(queue, nullptr, 1, 2, user, false);
        updatetest::Value q = str(text);
        // Title is the one fetched attribute, which is why the first value of each plist element
        // can be compared as the title.
        updatetest::Value fetch = array({str("kQVItemTitle")});
        query = ki::query::query_create(q.as<TSStringRef>(), nullptr, scopes, nullptr,
                                        fetch.as<TSArrayRef>(), user, options | kKIQueryLive, 0,
                                        nullptr, nullptr, nullptr, nullptr);
        EXPECT_NE(query, nullptr) << text;
        // Without registration the query and its pipe exist but no fan-out reaches them.
        if (registerIt) reg = ki_add_livequery(index, query, pipe);
    }
    // The order matters: cancelling first takes the query out of the fan-outs, draining then frees
    // the batches still waiting, and after that the query, pipe and queue can go.
    ~Live() {
        cancel();
        drain();
        ki::query::query_release(query);
        ki_querypipe_release(pipe);
        ki_resultqueue_release(queue);
    }
    void cancel() {
        // A null registration makes a second cancel do nothing, so a test may cancel by itself and
        // leave the destructor to call it again.
        if (!reg) return;
        ki_remove_livequery(index, reg);
        ki_livequery_release(reg);
        reg = nullptr;
    }
    // The pipe's collected results are what the caller is taken to have. Putting an id there by
    // hand makes the next matching update a change instead of an addition, without running a
    // search.
    void hold(oid_t id) { RLEOIDArrayAddOid(ki_querypipe_collected_results(pipe), id); }
    bool holds(oid_t id) {
        return RLEOIDArrayContainsOid(ki_querypipe_collected_results(pipe), id);
    }
    std::vector<Report> drain() {
        std::vector<Report> out;
        // The timeout is 0, so this takes what is queued at this moment and does not wait. Tests
        // that go through the work queues have to drain those first.
        while (KIResultBatch *b = ki_resultqueue_dequeue(queue, 0)) {
            out.push_back(decode(b));
            ki_resultbatch_free(b);
        }
        return out;
    }
};

struct LiveQueries : ::testing::Test {
    // The runners are set for the whole process and point at statics of single tests, so they are
    // removed after each test to keep them out of the next one.
    void TearDown() override { ki_set_live_query_runners(nullptr); }
};

// Items written straight into the store (the table drives the fan-out entries itself).
db_obj *read(BulkIndex &b, oid_t oid) {
    // Gives null when the item is not in the store. Otherwise the caller owns the object and has
    // to release it.
    db_obj *o = nullptr;
    if (db_get_obj(b.index->store, oid, &o) != 0) return nullptr;
    return o;
}

// Stores (or replaces) an item with its title.
void put(BulkIndex &b, oid_t oid, const char *title, uint64_t docId = 0) {
    db_obj *o = db_create_obj(b.index->store, 256);
    ASSERT_NE(o, nullptr);
    o->oid = oid;
    o->parent_oid = 2;
    o->docId = docId;
    // The object pointer is passed by address because adding a field may replace the object; the
    // code after this must use o as it then stands. The stored length includes the terminating
    // zero.
    ASSERT_EQ(db_add_field(b.index->store, &o, 0, "kQVItemTitle", 0, 0, DBF_STRING, title,
                           std::strlen(title) + 1),
              0);
    int err = db_store_obj(b.index->store, o, 1);
    // Result 17 from the store leads to an update of the existing item, which is how the tests can
    // put the same id again with another title.
    if (err == 17) err = db_update_obj(b.index->store, o, 3);
    EXPECT_EQ(err, 0);
    db_release_obj(o);
}

// This calls the fan-out directly on the test's thread, so the reports are in the queue when it
// returns and no work queue needs draining.
void update(BulkIndex &b, oid_t oid, ki_live_query_metadata_t md = {}) {
    db_obj *o = read(b, oid);
    ASSERT_NE(o, nullptr);
    ki_perform_livequeries_updates(b.index, o, &md);
    db_release_obj(o);
}

// What is reported depends on whether the caller held the item and on whether it matches and is
// allowed now. Held and matching gives a change, held and failing a removal, not held and matching
// an addition, and neither gives nothing.
TEST_F(LiveQueries, EachChangeReportsWhatTheTableSays) {
    BulkIndex b;
    User user;
    struct Row {
        const char *change;
        bool held;
        const char *title;  // the item's title now ("" for no object)
        bool allowed;
        std::vector<Report> expected;
    };
    const oid_t id = 700, other = 701;
    // Two rows are easy to get wrong. A permission change of an item that is held and still
    // allowed reports nothing, as no value changed. A reassignment of an item that was not held
    // reports nothing for the new id, even though it matches.
    const Row rows[] = {
        {"update", false, "match-1", true, {added(id, "match-1")}},
        {"update", true, "match-2", true, {changed(id, "match-2")}},
        {"update", true, "nope", true, {removed(id)}},
        {"update", false, "nope", true, {}},
        {"update", true, "match-3", false, {removed(id)}},
        {"update", false, "match-3", false, {}},
        {"deletion", true, "", true, {removed(id)}},
        {"deletion", false, "", true, {}},
        {"reassignment", true, "match-4", true, {removed(id), added(other, "match-4")}},
        {"reassignment", false, "match-4", true, {}},
        {"permission", true, "match-5", false, {removed(id)}},
        {"permission", false, "match-5", true, {added(id, "match-5")}},
        {"permission", true, "match-5", true, {}},
        {"permission", false, "match-5", false, {}},
    };
    for (const Row &r : rows) {
        // Each row gets its own query, so its held set starts empty and no report from an earlier
        // row is left in the queue.
        Live live(b.index, "kQVItemTitle == \"match*\"", user.ref);
        if (r.held) live.hold(id);
        if (r.allowed)
            user.allow(id), user.allow(other);
        else
            user.deny(id), user.deny(other);
        const std::string change = r.change;
        if (change == "update") {
            put(b, id, r.title);
            update(b, id);
        } else if (change == "deletion") {
            ki_perform_livequeries_deletions(b.index, id);
        } else if (change == "reassignment") {
            // The object is stored under the new id before the fan-out is told, because the
            // addition for 701 takes its title from that object; the removal for 700 needs just
            // the id.
            put(b, other, r.title);
            db_obj *o = read(b, other);
            ki_perform_livequeries_reassignments(b.index, id, other, o);
            db_release_obj(o);
        } else {
            put(b, id, r.title);
            ki_perform_livequeries_permchanges(b.index, id);
        }
        // The whole sequence is compared, so an extra report or a reversed removal and addition
        // fails as well.
        EXPECT_EQ(live.drain(), r.expected)
            << r.change << " held " << r.held << " " << r.title << " allowed " << r.allowed;
    }
}

// The first run's answer for an item, read before a change whose live report came first: it
// gives way to what the report decided, and arrives as read when no change came between.
TEST_F(LiveQueries, AFirstRunsOlderAnswerGivesWayToTheLiveReportsOfLaterChanges) {
    BulkIndex b;
    User user;
    struct Row {
        const char *what;
        std::vector<const char *> titles;  // the changes, each told live ("" a deletion)
        std::vector<Report> expected;      // after them, the first run's answer
    };
    const oid_t id = 710;
    // A first run's answer is a plain result: command 0, the added marker and no values. That is
    // what tells it from a live addition of the same id.
    const Report firstRun{kKIResultBatchResults, 0, 0xADD, {id}, {}};
    const Row rows[] = {
        {"no change", {}, {firstRun}},
        {"deleted", {""}, {}},
        {"changed to not match", {"nope"}, {}},
        {"changed and still matching", {"match-2"}, {added(id, "match-2")}},
        {"changed twice, last not matching", {"match-2", "nope"},
         {added(id, "match-2"), removed(id)}},
    };
    user.allow(id);
    for (const Row &r : rows) {
        Live live(b.index, "kQVItemTitle == \"match*\"", user.ref);  // its first run still open
        // The live reports are made before the first run's answer is pushed, which imitates a
        // search that read the item early and delivered it late.
        for (const char *title : r.titles) {
            if (*title) {
                put(b, id, title);
                update(b, id);
            } else {
                ki_perform_livequeries_deletions(b.index, id);
            }
        }
        PartialQueryResults batch;
        // The words must come from malloc, because the array is told below to free them that way.
        auto *words = static_cast<uint64_t *>(std::malloc(2 * sizeof(uint64_t)));
        ASSERT_NE(words, nullptr);
        words[0] = ki_result_seq_header(kTag, kKIResultSeqAdded, 1);
        words[1] = id;
        batch.oids = QVStoreOIDArrayCreateMutableWithOids(nullptr, words, 2, 2);
        QVStoreOIDArraySetShouldUseMalloc(batch.oids, true);
        // The late answer goes through the same pipe as the live reports, and there it is dropped.
        // After match-2 and then nope, the queue holds one addition and one removal, and the stale
        // answer must not bring the item back.
        ki_querypipe_addresults(live.pipe, &batch, kKIQueryResultPlain, false, live.query);
        EXPECT_EQ(live.drain(), r.expected) << r.what;
    }
}

TEST_F(LiveQueries, TheRemovalBatchIsExact) {
    BulkIndex b;
    Live live(b.index, "kQVItemTitle == \"x\"", nullptr);
    // A removal is sent for held items alone, so the id has to be held before the deletion.
    live.hold(42);
    ki_perform_livequeries_deletions(b.index, 42);
    KIResultBatch *batch = ki_resultqueue_dequeue(live.queue, 0);
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->kind, uint32_t(kKIResultBatchCommand));
    EXPECT_EQ(batch->resultCommand, 3u);
    EXPECT_EQ(batch->secondary, 0u);
    uint64_t cookie[2];
    std::memcpy(cookie, batch->storeCookie, sizeof cookie);
    // The two cookie words equal the 1 and 2 that Live passes when it creates the pipe.
    EXPECT_EQ(cookie[0], 1u);
    EXPECT_EQ(cookie[1], 2u);
    auto oids = reinterpret_cast<QVStoreOIDArrayRef>(uintptr_t(batch->primary));
    ASSERT_EQ(QVStoreOIDArrayGetVectorCount(oids), 2);
    // The header is tag 9 in the upper half, marker 0x0DE1 above the low 16 bits and a count of 1.
    EXPECT_EQ(QVStoreOIDArrayGetVector(oids)[0], (uint64_t(kTag) << 32) | 0x0DE10001u);
    EXPECT_EQ(QVStoreOIDArrayGetVector(oids)[1], 42u);
    ki_resultbatch_free(batch);
    // The removal also takes the id out of the held set; if it stayed, a second deletion would be
    // reported again.
    EXPECT_FALSE(live.holds(42));
}

TEST_F(LiveQueries, RegistrationIsOneMemberPerQueryAndEmptyFanOutsDoNothing) {
    BulkIndex b;
    const uint64_t before = ki_livequery_sequence(b.index);
    put(b, 5, "match");
    update(b, 5);  // no live query: only the sequence moves
    // The sequence moves even when nobody listens, so a query registered later can still tell that
    // a change came before it.
    EXPECT_EQ(ki_livequery_sequence(b.index), before + 1);
    ki_perform_livequeries_deletions(b.index, 5);
    ki_perform_livequeries_permchanges(b.index, 5);
    Live live(b.index, "kQVItemTitle == \"match\"", nullptr);
    // Adding the same query and pipe again gives another reference but no second member, so each
    // change is still reported once. Each returned reference needs its own release.
    ki_livequery_ref again = ki_add_livequery(b.index, live.query, live.pipe);
    EXPECT_EQ(ki_livequery_count(b.index), 1u);
    query_node_t shared = live.query->sharedLiveNode;
    ki_livequery_ref third = ki_add_livequery(b.index, live.query, live.pipe);
    EXPECT_EQ(live.query->sharedLiveNode, shared);  // made once
    ki_livequery_release(third);
    ki_livequery_release(again);
    // One cancel ends the membership although the query was added three times, because there was
    // one member all along.
    live.cancel();
    EXPECT_EQ(ki_livequery_count(b.index), 0u);
}

TEST_F(LiveQueries, EqualSubtreesOfQueriesWithOneLanguagesKeyShareNodes) {
    BulkIndex b;
    // The first query has a second condition that the other lacks, so the whole trees differ and
    // sharing can come from the title leaf alone.
    Live a(b.index, "kQVItemTitle == \"m*\" && kQVItemDisplayName == \"q\"", nullptr);
    Live c(b.index, "kQVItemTitle == \"m*\"", nullptr);
    EXPECT_EQ(a.query->sharedSet, c.query->sharedSet);
    std::set<query_node_t> leavesA;
    // The walk gathers every node it visits, and the check below then looks for the other query's
    // root among them by address. A mere copy of an equal leaf would not be found.
    db_query_tree_apply_block(
        a.query->sharedLiveNode,
        [&](query_node_t n) -> intptr_t {
            leavesA.insert(n);
            return 0;
        },
        nullptr);
    EXPECT_TRUE(leavesA.count(c.query->sharedLiveNode)) << "the leaf is one node";
}

TEST_F(LiveQueries, AThousandAndTwentyFourQueriesGoThroughTheHeapSnapshot) {
    BulkIndex b;
    std::vector<std::unique_ptr<Live>> lives;
    for (int i = 0; i < 1024; ++i)
        lives.push_back(std::make_unique<Live>(b.index, "kQVItemTitle == \"h*\"", nullptr));
    // The counter covers the whole process, so the test compares against its value just before the
    // update and not against a fixed number.
    const uint64_t heap = ki::testing::live_heap_snapshots();
    put(b, 9, "hit");
    update(b, 9);
    EXPECT_EQ(ki::testing::live_heap_snapshots(), heap + 1);
    for (auto &l : lives) EXPECT_EQ(l->drain(), std::vector<Report>{added(9, "hit")});
    // Destroying one Live unregisters it. With 1023 members left, the next update must leave the
    // counter where it was, which pins the limit between 1023 and 1024.
    lives.pop_back();  // 1023: the stack again
    update(b, 9);
    EXPECT_EQ(ki::testing::live_heap_snapshots(), heap + 1);
}

TEST_F(LiveQueries, AQueryCancelledDuringAPushStillGetsItAndIsFreedAfter) {
    BulkIndex b;
    auto live = std::make_unique<Live>(b.index, "kQVItemTitle == \"c*\"", nullptr);
    // The test keeps its own reference because the trigger stays attached to the queue, and
    // destroying the Live gives up that object's reference before the test ends.
    KIResultQueueRef queue = ki_resultqueue_retain(live->queue);
    // Cancelled from inside the push: the queue's wake-up fires while the fan-out holds its
    // snapshot reference.
    struct Ctx {
        Live *live;
        bool fired = false;
    } ctx{live.get()};
    ASSERT_TRUE(ki_resultqueue_set_wakeup_trigger(
        queue,
        [](void *c, Boolean) {
            auto *x = static_cast<Ctx *>(c);
            // The cancel is done once; any later wake-up, such as one during the teardown, returns
            // here without touching the query.
            if (x->fired) return;
            x->fired = true;
            x->live->cancel();  // the set drops its reference; the snapshot holds one
        },
        &ctx));
    put(b, 3, "cat");
    update(b, 3);
    EXPECT_TRUE(ctx.fired);
    EXPECT_EQ(ki_livequery_count(b.index), 0u);
    // The batch was already on its way when the query was cancelled, so it is still delivered in
    // full, while the member count is 0.
    EXPECT_EQ(live->drain(), std::vector<Report>{added(3, "cat")});
    live.reset();
    ki_resultqueue_release(queue);
}

TEST_F(LiveQueries, EarlyVerdicts) {
    BulkIndex b;
    User user;
    user.allow(20);
    put(b, 20, "early");
    struct Case {
        const char *what;
        uint32_t options;
        ki_live_query_metadata_t md;
        bool denied;
        size_t reports;
    };
    // The two flags work in opposite directions. Support files are left out unless option 0x80
    // asks for them, while items with object flag 0x40 are reported unless option 0x100 shuts them
    // out.
    const Case cases[] = {
        {"a support file without option 0x80", 0, {0, 0, nullptr, 0, kKILiveSupportFile}, false, 0},
        {"a support file with option 0x80", 0x80, {0, 0, nullptr, 0, kKILiveSupportFile}, false, 1},
        {"object flag 0x40 with option 0x100",
         0x100,
         {0, 0, nullptr, 0, kKILiveObjectFlag40},
         false,
         0},
        {"object flag 0x40 without option 0x100",
         0,
         {0, 0, nullptr, 0, kKILiveObjectFlag40},
         false,
         1},
        {"in the denied cache", 0, {}, true, 0},
    };
    // Allow or deny is set anew for each case, so the denied case leaves nothing behind if cases
    // are added after it.
    for (const Case &c : cases) {
        if (c.denied)
            user.deny(20);
        else
            user.allow(20);
        Live live(b.index, "kQVItemTitle == \"early\"", user.ref, c.options);
        update(b, 20, c.md);
        // The title matches in each case, so a count of 0 can come from the early verdict alone.
        EXPECT_EQ(live.drain().size(), c.reports) << c.what;
    }
}

TEST_F(LiveQueries, AContextWithoutPermissionChecksSeesWhatItsFirstRunSees) {
    BulkIndex b;
    put(b, 30, "open");
    Live live(b.index, "kQVItemTitle == \"open\"", nullptr);
    update(b, 30);
    EXPECT_EQ(live.drain(), std::vector<Report>{added(30, "open")});
    // The update made the item held. With no permission checks it stays visible, so a permission
    // change has nothing to report.
    ki_perform_livequeries_permchanges(b.index, 30);
    EXPECT_TRUE(live.drain().empty());
}

TEST_F(LiveQueries, AContentLeafWithoutIndexedTextFailsAndItsNegationMatches) {
    BulkIndex b;
    put(b, 40, "text");
    Live plain(b.index, "kQVItemTextContent == \"word\"", nullptr);
    Live negated(b.index, "kQVItemTextContent != \"word\"", nullptr);
    // The default metadata says the text is not indexed. The content leaf then counts as failed
    // instead of unknown, and so its negation is true and the item is added.
    update(b, 40);  // text not indexed
    EXPECT_TRUE(plain.drain().empty());
    EXPECT_EQ(negated.drain(), std::vector<Report>{added(40, "text")});
}

TEST_F(LiveQueries, ADeferredItemOfAContentOnlyQueryWaitsForTheBulkPass) {
    BulkIndex b;
    // The runner is a lambda without captures, so its record has to be a static, cleared at the
    // start for a repeated run.
    static std::vector<std::pair<uint32_t, KIQueryRef>> searches;
    searches.clear();
    static const ki_live_query_runners runners = {
        nullptr, [](KIRef, ContentIndexRef ci, KIQueryRef q, ki_querypipe_ref,
                    const ki_querynode_pair *pair) {
            EXPECT_TRUE(pair->primary->source & 1);
            // The runner may be called without a content index; the record then holds id 0.
            searches.push_back({ci ? ContentIndexGetId(ci) : 0, q});
        }};
    ki_set_live_query_runners(&runners);
    put(b, 50, "deferred");
    Live content(b.index, "kQVItemTextContent == \"word\"", nullptr);
    Live title(b.index, "kQVItemTitle == \"deferred\"", nullptr);
    ki_live_query_metadata_t md;
    // Deferred content means that the text cannot be tested yet. A query that depends on text in
    // every group has to wait for the bulk pass, while the title query can be answered at once.
    md.contentDeferred = 1;
    md.textIndexed = 1;
    update(b, 50, md);
    EXPECT_TRUE(content.drain().empty());  // every group uses the content index
    EXPECT_EQ(title.drain(), std::vector<Report>{added(50, "deferred")});
    ki_perform_livequeries_bulk_updates(b.index, nullptr);
    // One search, and it belongs to the content query: the title query had its answer during the
    // update, and a second search would risk a duplicate.
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].second, content.query);
}

// A folder moved: the re-run gets the scopes the table says, through a child pipe whose
// direction is the mode.
TEST_F(LiveQueries, MovesReRunOverTheScopesTheirModeGives) {
    BulkIndex b;
    // The tree is top/in/ex on one side and out/f on the other. Folder f is the one that moves;
    // the others serve as scopes, exclusions and old parents.
    const uint64_t top = b.item("top", true), in = b.item("top/in", true),
                   ex = b.item("top/in/ex", true), out = b.item("out", true),
                   f = b.item("out/f", true);
    ASSERT_NE(top * in * ex * out * f, 0u);
    static std::vector<std::string> reruns;
    static std::vector<bool> adding;
    static std::vector<oid_t> found;  // what the re-run's search finds under the new scopes
    static const ki_live_query_runners runners = {
        [](KIQueryRef q, KIRef, TSArrayRef scopes, ki_querypipe_ref child) {
            // The scope list is flattened to text so that the test can look for a path in it
            // whatever the nesting.
            TSStringRef d = TSCopyDescription(scopes);
            char buf[2048];
            TSStringGetCString(d, buf, sizeof buf, kTSStringEncodingUTF8);
            TSRelease(d);
            reruns.push_back(buf);
            adding.push_back(ki_querypipe_adding(child));
            // While found is empty the re-run acts like a search without results, which is all the
            // table below needs; the last part fills it.
            if (found.empty()) return;
            PartialQueryResults batch;
            batch.start(kTag, kKIResultSeqAdded, TSIndex(found.size()));
            for (oid_t id : found) batch.add_oid(id);
            batch.end();
            ki_querypipe_addresults(child, &batch, kKIQueryResultPlain, false, q);
        },
        nullptr};
    ki_set_live_query_runners(&runners);
    auto p = [&](const char *rel) { return str(b.host.volumeDir.path(rel).c_str()); };
    struct Case {
        const char *what;
        updatetest::Value scopes;
        const char *from;  // relative path moved to
        const char *to;
        size_t reruns;
        bool adding;
        std::string mustHave;  // in the re-run's scope list
    };
    // A plain string is a scope folder; an inner array is a folder followed by the sub-folders it
    // leaves out. The cases form a chain, since each starts where the previous one left the
    // folder: out/f, top/in/f, top/in/ex/f, out/f, top/in/ex/f, top/in/ex/g. Reordering them would
    // make a rename fail.
    Case cases[] = {
        {"into a scope folder", array({p("top")}), "out/f", "top/in/f", 1, true, "top/in/f"},
        {"into an excluded sub-folder: removal mode", array({array({p("top"), p("top/in/ex")})}),
         "top/in/f", "top/in/ex/f", 1, false, "top/in/ex/f"},
        {"out of every scope", array({p("top")}), "top/in/ex/f", "out/f", 1, false, "out/f"},
        {"excluded under one scope, kept by an earlier one",
         array({p("top/in/ex"), array({p("top"), p("top/in/ex")})}), "out/f", "top/in/ex/f", 1,
         true, "top/in/ex/f"},
        {"inside a folder that is no scope", array({p("out")}), "top/in/ex/f", "top/in/ex/g", 0,
         true, ""},
    };
    for (Case &c : cases) {
        reruns.clear();
        adding.clear();
        // The context carries the real user id, since the ids are not in its caches and are
        // checked on the volume.
        User user(getuid());
        Live live(b.index, "kQVItemTitle == \"*\"", user.ref, 0, c.scopes.as<TSArrayRef>());
        const std::string from = b.host.volumeDir.path(c.from), to = b.host.volumeDir.path(c.to);
        // The volume changes first and the persistent-id store is told next, so that the look-up
        // of the new path below finds the folder's id.
        ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << c.what;
        KIPersistentIDStoreRename(b.host.psid, from.c_str(), to.c_str(), nullptr);
        const uint64_t moved =
            KIPersistentIDStoreGetOIDForCPath(b.host.psid, to.c_str(), 0, nullptr, 0);
        // The parent is found by cutting the old path at its last slash: out/f gives out.
        const oid_t oldParent = KIPersistentIDStoreGetOIDForCPath(
            b.host.psid, from.substr(0, from.rfind('/')).c_str(), 0, nullptr, 0);
        // The list runs from the moved folder to its old parent and then to id 2. The old place
        // comes from here, while the new place is found through the moved id.
        const oid_t path[] = {moved, oldParent, 2};
        ki_perform_livequeries_directory_updates(b.index, 3, path, 0, nullptr);
        EXPECT_EQ(reruns.size(), c.reruns) << c.what;
        // The case that expects no re-run has nothing recorded to inspect, so the mode and scope
        // checks are skipped for it.
        if (!reruns.empty() && c.reruns) {
            EXPECT_EQ(adding[0], c.adding) << c.what;
            EXPECT_NE(reruns[0].find(b.host.volumeDir.path(c.mustHave)), std::string::npos)
                << c.what << ": " << reruns[0];
        }
    }

    // A removal-mode re-run reports each item the caller held once, and nothing it never held.
    reruns.clear();
    // Item 901 is found twice and 903 was never held. Right handling gives one removal each for
    // 901 and 902 and nothing for 903.
    found = {901, 902, 903, 901};
    User user(getuid());
    Live live(b.index, "kQVItemTitle == \"*\"", user.ref, 0, array({p("top")}).as<TSArrayRef>());
    live.hold(901), live.hold(902);
    // This starts from top/in/ex/g, the place where the last case of the table left the folder,
    // and takes it out of the scope top.
    const std::string from = b.host.volumeDir.path("top/in/ex/g"),
                      to = b.host.volumeDir.path("out/g");
    ASSERT_EQ(rename(from.c_str(), to.c_str()), 0);
    KIPersistentIDStoreRename(b.host.psid, from.c_str(), to.c_str(), nullptr);
    const oid_t path[] = {KIPersistentIDStoreGetOIDForCPath(b.host.psid, to.c_str(), 0, nullptr, 0),
                          ex, 2};
    ki_perform_livequeries_directory_updates(b.index, 3, path, 0, nullptr);
    // Emptied as soon as the re-run is done, so that no later run of the static runner pushes
    // these ids again.
    found.clear();
    ASSERT_EQ(reruns.size(), 1u);
    Replay replay;
    // The replay starts with the two held items. A second removal of 901 or one of 903 would count
    // as a violation, and a missing one would leave the set not empty.
    replay.present = {901, 902};
    for (const Report &r : live.drain()) {
        EXPECT_EQ(r.command, 3u);
        replay.apply(r);
    }
    EXPECT_EQ(replay.violations, 0);
    EXPECT_TRUE(replay.present.empty());
    EXPECT_FALSE(live.holds(901) || live.holds(902) || live.holds(903));
}

// As root: user A's folder turned 0700 hides its items from user B, whose context keeps no
// permission caches, so every check goes to the volume; the host notes each item's change
// through the exported entry, which tells the live queries on the write path's queue.
TEST_F(LiveQueries, AFolderTurnedPrivateLeavesAndReentersAnotherUsersResultsOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as two users";
    BulkIndex b;
    const uint32_t userA = 4101, userB = 4102;
    const uint64_t folder = b.item("home", true);
    std::vector<uint64_t> items;
    for (const char *name : {"home/a", "home/b", "home/c"}) items.push_back(b.item(name));
    ASSERT_NE(folder, 0u);
    for (uint64_t id : items) ASSERT_NE(id, 0u);
    const std::string dir = b.host.volumeDir.path("home");
    // Reaching a file needs search permission on each folder above it, so the volume root must be
    // open to B or the items would be hidden from the start.
    ASSERT_EQ(chmod(b.host.volumeDir.path("").c_str(), 0755), 0);  // B may walk to the folder
    ASSERT_EQ(chown(dir.c_str(), userA, userA), 0);
    for (const char *name : {"home/a", "home/b", "home/c"}) {
        // The items themselves stay readable for everyone, which leaves the mode of the folder as
        // the one thing that decides what B sees.
        ASSERT_EQ(chown(b.host.volumeDir.path(name).c_str(), userA, userA), 0);
        ASSERT_EQ(chmod(b.host.volumeDir.path(name).c_str(), 0644), 0);
    }
    QVCredential cred{};
    cred.uid = userB;
    cred.group_count = 1;
    cred.groups[0] = userB;
    // Both cache arguments are null, so no earlier answer can be reused after the folder's mode
    // changes.
    KIUserCtxRef user = KIUserCtxCreate(nullptr, 0, nullptr, nullptr, nullptr, nullptr, cred,
                                        nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(user, nullptr);
    Live live(b.index, "kQVItemTitle == \"doc\"", user);
    for (uint64_t id : items) {
        b.store_object(id, "doc", folder);
        KINotePermChange(b.index, id);
    }
    b.drain();
    // Each call empties the queue and counts one kind of command per item; reports of other kinds
    // taken on the way are dropped, so it is called once per phase.
    auto count = [&](uint32_t command) {
        std::map<oid_t, int> per;
        for (const Report &r : live.drain())
            if (r.command == command)
                for (oid_t id : r.ids) ++per[id];
        return per;
    };
    std::map<oid_t, int> once;
    for (uint64_t id : items) once[id] = 1;
    EXPECT_EQ(count(1), once) << "visible at first";
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    // Each item is noted twice on purpose. The first round removes it from the held set, and the
    // second must find nothing left to remove.
    for (int round = 0; round < 2; ++round)
        for (uint64_t id : items) KINotePermChange(b.index, id);
    b.drain();
    EXPECT_EQ(count(3), once) << "hidden: one removal each";
    // The same applies on the way back: the first round adds the items, and the second finds them
    // held and unchanged.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    for (int round = 0; round < 2; ++round)
        for (uint64_t id : items) KINotePermChange(b.index, id);
    b.drain();
    EXPECT_EQ(count(1), once) << "visible again: one addition each";
    TSRelease(user);
}

// Writes one item with its title (a plain-text item, so the write path tells the live queries).
bool write_titles(KIRef index, const std::vector<uint64_t> &ids,
                  const std::vector<std::string> &titles) {
    // Slot 0 of each array is a placeholder with id 0, parent 0 and no dictionary; the real items
    // start at slot 1. The count passed on includes it, so one item gives 2.
    std::vector<oid_t> oids{0}, parents{0};
    // keep owns the dictionaries while dicts holds borrowed pointers to them, so keep has to live
    // until the bulk call has returned.
    std::vector<updatetest::Value> keep;
    std::vector<TSDictionaryRef> dicts{nullptr};
    for (size_t i = 0; i < ids.size(); ++i) {
        oids.push_back(ids[i]);
        parents.push_back(2);
        keep.push_back(
            dict({{"kQVItemTitle", str(titles[i].c_str())},
                  {"kQVItemContentType", str("base.plain-text")},
                  {"kQVItemContentTypeTree", array({str("base.plain-text"), str("base.text")})}}));
        dicts.push_back(keep.back().as<TSDictionaryRef>());
    }
    return KIBulkSetAttributes(index, oids.data(), parents.data(), TSIndex(oids.size()),
                               dicts.data(), nullptr, nullptr, 0, 5, nullptr, nullptr, nullptr, 0);
}

TEST_F(LiveQueries, TheWritePathReachesTheLiveQueries) {
    BulkIndex b;
    Live live(b.index, "kQVItemTitle == \"w*\"", nullptr);
    ASSERT_TRUE(write_titles(b.index, {800}, {"written"}));
    // Draining after each step lets its report go out before the next write, so the three steps
    // show up as an addition, a change and a removal in this order.
    b.drain_all();
    ASSERT_TRUE(write_titles(b.index, {800}, {"was"}));
    b.drain_all();
    KIDeleteAttributes(b.index, 800);
    b.drain_all();
    EXPECT_EQ(live.drain(),
              (std::vector<Report>{added(800, "written"), changed(800, "was"), removed(800)}));
}

// Writes items with their titles and names under their parents (plain-text items, so the write
// path tells the live queries).
bool write_items(KIRef index, const std::vector<uint64_t> &ids,
                 const std::vector<std::string> &titles, const std::vector<std::string> &names,
                 const std::vector<uint64_t> &parents) {
    // As in write_titles, slot 0 is a placeholder. The four input vectors are read by the same
    // index, so they must have equal lengths.
    std::vector<oid_t> oids{0}, under{0};
    std::vector<updatetest::Value> keep;
    std::vector<TSDictionaryRef> dicts{nullptr};
    for (size_t i = 0; i < ids.size(); ++i) {
        oids.push_back(ids[i]);
        under.push_back(parents[i]);
        keep.push_back(
            dict({{"kQVItemTitle", str(titles[i].c_str())},
                  {"kQVItemDisplayName", str(names[i].c_str())},
                  {"kQVItemContentType", str("base.plain-text")},
                  {"kQVItemContentTypeTree", array({str("base.plain-text"), str("base.text")})}}));
        dicts.push_back(keep.back().as<TSDictionaryRef>());
    }
    return KIBulkSetAttributes(index, oids.data(), under.data(), TSIndex(oids.size()),
                               dicts.data(), nullptr, nullptr, 0, 5, nullptr, nullptr, nullptr, 0);
}

// Every string in a batch's plist bytes (the values of a coalescing query).
void collect_strings(TSTypeRef v, std::set<std::string> &out) {
    // Values may be nested to any depth; arrays are walked recursively, nulls are skipped, and a
    // string that does not fit the buffer is left out.
    if (!v) return;
    if (TSGetTypeID(v) == TSStringGetTypeID()) {
        char buf[256];
        if (TSStringGetCString(TSStringRef(v), buf, sizeof buf, kTSStringEncodingUTF8))
            out.insert(buf);
    } else if (TSGetTypeID(v) == TSArrayGetTypeID()) {
        for (TSIndex i = 0; i < TSArrayGetCount(TSArrayRef(v)); ++i)
            collect_strings(TSTypeRef(TSArrayGetValueAtIndex(TSArrayRef(v), i)), out);
    }
}
void batch_strings(const KIResultBatch *b, std::set<std::string> &out) {
    auto plist = reinterpret_cast<QVPlistBytesRef>(uintptr_t(b->secondary));
    // The end-of-results batch is turned away before its plist is touched, so callers can pass
    // each batch they take without sorting them first.
    if (b->kind == kKIResultBatchOutOfResults || !plist) return;
    for (TSIndex i = 0; i < QVPlistBytesGetPlistCount(plist); ++i) {
        TSTypeRef top = QVPlistBytesCopyPlistAtIndex(plist, i);
        collect_strings(top, out);
        if (top) TSRelease(top);
    }
}

// An item made under the volume directory whose id, read as signed, is positive (the write path
// takes no path element that is not): the name gets a suffix until the store gives such an id.
// Its relative path goes to made.
uint64_t positive_item(BulkIndex &b, const std::string &rel, bool directory, std::string *made) {
    // The names tried are rel, rel_1 and so on up to rel_63. Items with an unsuitable id stay on
    // the volume, so a caller that builds further paths has to use the name in made and not rel. A
    // result of 0 means that no try worked.
    for (int n = 0; n < 64; ++n) {
        const std::string name = n ? rel + "_" + std::to_string(n) : rel;
        const uint64_t id = b.item(name, directory);
        if (id && int64_t(id) > 0) {
            if (made) *made = name;
            return id;
        }
    }
    return 0;
}

// A fresh, not live, run of a query through KIExecuteQuery: its ids and, for a coalescing
// query, its values.
struct Fresh {
    std::set<oid_t> ids;
    std::set<std::string> values;
    // Tells a run that came to its end from one that was given up on; without it, missing ids
    // could be mistaken for a true difference.
    bool ended = false;
};
Fresh fresh_run(KIRef index, const char *text, KIUserCtxRef user, TSArrayRef scopes) {
    Fresh f;
    updatetest::Value q = str(text);
    updatetest::Value fetch = array({str("kQVItemTitle")});
    KIQueryRef query =
        ki::query::query_create(q.as<TSStringRef>(), nullptr, scopes, nullptr,
                                fetch.as<TSArrayRef>(), user, 0, 0, nullptr, nullptr, nullptr,
                                nullptr);
    EXPECT_NE(query, nullptr) << text;
    if (!query) return f;
    KIResultQueueRef queue = KIResultQueueCreate(kTag);
    KIJobRef job = KIExecuteQuery(index, query, queue, nullptr);
    // The wait is bounded: 2000 tries of 0.05 seconds are about 100 seconds. A run that never ends
    // becomes a failed expectation and not a hanging test.
    for (int spins = 0; spins < 2000 && !f.ended; ++spins) {
        KIResultBatch *b = KIResultQueueDequeue(queue, 0.05);
        if (!b) continue;
        if (b->kind == kKIResultBatchOutOfResults) f.ended = true;
        if ((b->kind == kKIResultBatchResults || b->kind == kKIResultBatchCommand) && b->primary &&
            ki_query_get_kind(query) != kKIQueryKindCoalescing)
            for (oid_t o : ki_result_ids(reinterpret_cast<QVStoreOIDArrayRef>(b->primary)))
                if (o) f.ids.insert(o);
        // Values are gathered for every kind of query, but ids just for those that are not
        // coalescing.
        batch_strings(b, f.values);
        KIResultBatchFree(b);
    }
    EXPECT_TRUE(f.ended) << text;
    // The job is cancelled before its queue and query are released, so nothing can still be
    // working with them.
    KICancel(index, job);
    KIResultQueueRelease(queue);
    ki::query::query_release(query);
    return f;
}

// A live query started through KIExecuteQuery: its first run's batches, then its live reports,
// taken from its queue by pump.
struct LiveRun {
    KIRef index;
    KIQueryRef query = nullptr;
    KIResultQueueRef queue = KIResultQueueCreate(kTag);
    KIJobRef job = nullptr;
    // These members have no lock. One thread at a time may call pump, and got, values and ended
    // may be read by another thread once that one has been joined.
    std::vector<Report> got;
    std::set<std::string> values;  // of a coalescing query
    bool ended = false;

    LiveRun(KIRef index, const char *text, KIUserCtxRef user, TSArrayRef scopes) : index(index) {
        updatetest::Value q = str(text);
        updatetest::Value fetch = array({str("kQVItemTitle")});
        query = ki::query::query_create(q.as<TSStringRef>(), nullptr, scopes, nullptr,
                                        fetch.as<TSArrayRef>(), user, kKIQueryLive, 0, nullptr,
                                        nullptr, nullptr, nullptr);
        EXPECT_NE(query, nullptr) << text;
        if (query) job = KIExecuteQuery(index, query, queue, nullptr);
        EXPECT_NE(job, nullptr) << text;
    }
    ~LiveRun() {
        // Cancelling comes first; the batches left in the queue are then taken and freed before
        // the queue and the query are released.
        if (job) KICancel(index, job);
        while (pump(0)) {
        }
        KIResultQueueRelease(queue);
        if (query) ki::query::query_release(query);
    }
    bool pump(double wait) {
        KIResultBatch *b = KIResultQueueDequeue(queue, wait);
        if (!b) return false;
        if (b->kind == kKIResultBatchOutOfResults) ended = true;
        // A coalescing query reports values without usable ids, so its batches go into a set of
        // strings. The end marker sets ended and is not recorded as a report.
        if (ki_query_get_kind(query) == kKIQueryKindCoalescing)
            batch_strings(b, values);
        else if (b->kind != kKIResultBatchOutOfResults)
            got.push_back(decode(b));
        KIResultBatchFree(b);
        return true;
    }
};

// Folders "in" and "out" under the volume root, and a folder under "out" holding four items
// titled "doc" that user may read; move_in moves that folder into "in" (volume, persistent-id
// store, KIMoveDirectories).
struct MovableFolder {
    BulkIndex &b;
    std::string inName, outName, made;
    uint64_t folder = 0;
    std::set<oid_t> ids;
    static constexpr const char *kText = "kQVItemTitle == \"doc\"";

    MovableFolder(BulkIndex &b, User &user) : b(b) {
        const uint64_t in = positive_item(b, "in", true, &inName),
                       out = positive_item(b, "out", true, &outName);
        EXPECT_NE(in * out, 0u);
        // Creating the folder on the volume does not file it in the index's directory store. Its
        // parent is set here so that a scoped search can place the items below it.
        EXPECT_EQ(directoryStoreSetParent(b.index->dirStore, in, 2), 0);
        EXPECT_EQ(directoryStoreSetParent(b.index->dirStore, out, 2), 0);
        folder = positive_item(b, outName + "/m", true, &made);
        EXPECT_NE(folder, 0u);
        EXPECT_EQ(directoryStoreSetParent(b.index->dirStore, folder, out), 0);
        for (int j = 0; j < 4; ++j) {
            const oid_t id = positive_item(b, made + "/x" + std::to_string(j), false, nullptr);
            EXPECT_NE(id, 0u);
            user.allow(id);
            // Each item is allowed before it is written and then written under the folder's id, so
            // its place in a scope follows the folder when that moves.
            EXPECT_TRUE(write_items(b.index, {id}, {"doc"}, {"n"}, {folder}));
            ids.insert(id);
        }
        b.drain_all();
    }
    void move_in() {
        // The target keeps the part of the path after the out folder: with out and out/m, the rest
        // is /m and the target is in/m. made and outName carry any suffix from positive_item, so
        // the lengths agree.
        const std::string from = b.host.volumeDir.path(made),
                          to = b.host.volumeDir.path(inName) + made.substr(outName.size());
        ASSERT_EQ(rename(from.c_str(), to.c_str()), 0);
        KIPersistentIDStoreRename(b.host.psid, from.c_str(), to.c_str(), nullptr);
        // The list of ids ends with a zero, and its size is given in bytes: 16 for one folder and
        // the terminator.
        const uint64_t list[] = {folder, 0};
        ASSERT_TRUE(KIMoveDirectories(b.index, list, sizeof list));
        b.drain();
    }
    Fresh search(KIUserCtxRef user, const std::string &scope) {
        updatetest::Value scopes = array({str(b.host.volumeDir.path(scope).c_str())});
        return fresh_run(b.index, kText, user, scopes.as<TSArrayRef>());
    }
};

// A folder moved into the scope while the content indexes holding its items are being merged:
// their directory stores still file it under its old parent until the merge ends, and a scoped
// search finds it through the overlay of the moves; after the overlay's replay, through the
// stores themselves.
TEST_F(LiveQueries, AScopedSearchFindsAFolderMovedDuringAMerge) {
    kitest::QuietLog quiet;
    BulkIndex b;
    User user(getuid());
    MovableFolder f(b, user);
    // The sync writes the items out before the merge is imitated, so they are in content indexes
    // that the overlay will cover.
    ASSERT_TRUE(KISyncIndex(b.index));
    b.drain_all();
    // A merge of every content index starts.
    const ki_content_index_ops &ops = ki_ci_ops();
    // Ids are taken from both the sync and the live set, so whichever index holds the items is
    // marked as merging.
    std::vector<uint32_t> merging;
    ContentIndexRef first = nullptr;
    for (ContentIndexList *list : {b.index->syncSet, b.index->liveSet})
        for (uint32_t i = 0; i < ops.list_count(list); ++i)
            if (ContentIndex *c = ops.list_at(list, i)) {
                merging.push_back(ops.ci_id(c));
                if (!first) first = reinterpret_cast<ContentIndexRef>(c);
            }
    ASSERT_NE(first, nullptr);
    // From here on a move is recorded in the overlay, while the directory stores of these content
    // indexes keep the old parent. The order is essential: a move before this call would go
    // straight to the stores and the overlay would not be tested.
    setUpOverlay(b.index, merging.data(), uint32_t(merging.size()));
    f.move_in();
    b.drain_all();
    EXPECT_EQ(f.search(user.ref, f.inName).ids, f.ids) << "during the merge";
    // The old place is checked too, since an overlay that just added the new parent would still
    // find the items there.
    EXPECT_TRUE(f.search(user.ref, f.outName).ids.empty());
    // Ends the imitated merge: the recorded moves are replayed into the stores, and the search
    // that follows has to do without the overlay.
    mergeOverlay(b.index, first);
    EXPECT_EQ(f.search(user.ref, f.inName).ids, f.ids) << "once the moves are replayed";
}

// What a merge's steps run: merged once the merged index is built, installed once it is in its
// list and the queries run again, before the merge replays the moves it recorded.
struct MergeWindow {
    std::function<void()> merged, installed;
};
// The merge step hook is a plain function pointer that can carry no context, so it reaches the
// test's callbacks through this global. Null means that no test is listening.
MergeWindow *gMergeWindow = nullptr;

// The merge of the folder's frozen content index, with the folder moved in while it runs: the
// merged index is built from the directories as they were, and once it is installed, until the
// merge replays the moves, a scoped search still reads it through the overlay.
TEST_F(LiveQueries, AScopedSearchFindsAFolderMovedDuringAMergeOnceTheMergedIndexIsInstalled) {
    kitest::QuietLog quiet;
    BulkIndex b;
    User user(getuid());
    MovableFolder f(b, user);
    // A new live index freezes the one that holds the folder's items, which gives the merge a
    // content index that takes no more writes.
    ASSERT_NE(new_live_index(b.index, true, 0), nullptr);
    ASSERT_TRUE(KISyncIndex(b.index));
    b.drain_all();
    b.drain(kKIQueueFlush);  // the merge starts once the sync has ended, as when a sync issues it
    const ki_content_index_ops &ops = ki_ci_ops();
    // All four items were written one after the other before the freeze, so the index that holds
    // the first id stands for the rest.
    const uint64_t doc = ki_indexIdForOID(b.index, *f.ids.begin());
    ContentIndex *holder = ki_indexForDocId(b.index, doc);
    ASSERT_NE(holder, nullptr);
    uint32_t position = 0;
    // The merge has to be told which set its input is in, so the answer comes from looking the
    // holder up in the live set.
    const bool live = ops.find(b.index->liveSet, holder, &position);
    Fresh installed, outsideInstalled;
    // Both callbacks run inside the merge, on its own thread, while this thread waits in the drain
    // below. That wait is what allows them to use the test's locals.
    MergeWindow window{[&] { f.move_in(); },
                       [&] {
                           installed = f.search(user.ref, f.inName);
                           outsideInstalled = f.search(user.ref, f.outName);
                       }};
    gMergeWindow = &window;
    ki::testing::gMergeStep = [](const char *name) {
        if (!gMergeWindow) return;
        // The step temporaries triggers the move, when the merged index has already been built
        // from the old directories. The step replay-moves triggers the search, before the replay
        // has corrected them.
        if (std::strcmp(name, "temporaries") == 0) gMergeWindow->merged();
        if (std::strcmp(name, "replay-moves") == 0) gMergeWindow->installed();
    };
    struct Job {
        KIRef index;
        ContentIndexRef ci;
        bool live;
        ContentIndexRef merged = nullptr;
    } job{b.index, reinterpret_cast<ContentIndexRef>(holder), live};
    // The merge is run as work on the compaction queue and not called directly. Its result comes
    // back through job, which stays valid because the drain waits for it.
    ki_enqueue_work(
        b.index->workqueues.queues[kKIQueueCompaction],
        [](void *p, Boolean) {
            auto *j = static_cast<Job *>(p);
            j->merged = ki_mergeOneIndex(j->index, j->ci, j->live);
        },
        &job);
    b.drain(kKIQueueCompaction);
    // The hook is taken off before the window goes out of scope; a later merge would otherwise
    // call into a dead stack frame.
    ki::testing::gMergeStep = nullptr;
    gMergeWindow = nullptr;
    ASSERT_NE(job.merged, nullptr);
    EXPECT_EQ(installed.ids, f.ids) << "installed, the moves not yet replayed";
    EXPECT_TRUE(outsideInstalled.ids.empty());
    b.drain_all();
    EXPECT_EQ(f.search(user.ref, f.inName).ids, f.ids) << "once the moves are replayed";
    EXPECT_TRUE(f.search(user.ref, f.outName).ids.empty());
}

// 8 live queries (scoped and unscoped; title and name leaves, negated, grouped, coalescing) while
// 4 writers make 10,000 creates, updates, renames, deletions and permission changes of items in
// four folders that a mover moves in and out of the scope folder, and 2 threads register and
// cancel queries. The 8 start through KIExecuteQuery once the writers are under way, so their
// first runs race the changes. Once drained, each query's replayed batches (first run and live
// reports) equal a fresh run of it and the model, and no item was added twice or removed while
// absent.
TEST_F(LiveQueries, ReplayedBatchesEqualAFreshRunUnderConcurrentWritersAndRegistrations) {
    kitest::QuietLog quiet;
    BulkIndex b;
    User user(getuid());
    std::string inName, outName;
    const uint64_t in = positive_item(b, "in", true, &inName),
                   out = positive_item(b, "out", true, &outName);
    ASSERT_NE(in * out, 0u);
    ASSERT_EQ(directoryStoreSetParent(b.index->dirStore, in, 2), 0);
    ASSERT_EQ(directoryStoreSetParent(b.index->dirStore, out, 2), 0);
    constexpr int kFolders = 4;
    std::vector<uint64_t> folders;
    std::vector<std::string> folderNames;
    std::vector<bool> folderIn;  // where each folder is now (the mover's)
    for (int k = 0; k < kFolders; ++k) {
        // Folders 0 and 1 start inside the scope and 2 and 3 outside, so the scoped queries have
        // both kinds from the beginning.
        const bool inside = k < 2;
        const std::string top = inside ? inName : outName;
        std::string made;
        folders.push_back(positive_item(b, top + "/m" + std::to_string(k), true, &made));
        ASSERT_NE(folders.back(), 0u);
        // Keeps just the folder's own name: in/m0 becomes m0, which the mover can put under either
        // top folder.
        folderNames.push_back(made.substr(top.size() + 1));
        ASSERT_EQ(directoryStoreSetParent(b.index->dirStore, folders.back(), inside ? in : out),
                  0);
        // Once the threads run, the mover alone reads and writes this vector. The final check
        // reads it after the mover has been joined.
        folderIn.push_back(inside);
    }
    struct Item {
        std::string title, name;
        int folder = 0;
        // allowed is separate from exists, so an item that is deleted while denied is still denied
        // when it is created again.
        bool exists = false, allowed = true;
    };
    using Pred = std::function<bool(const Item &)>;
    // The predicates below capture these helpers by reference, so they have to stay in scope as
    // long as the queries are used.
    auto starts = [](const std::string &t, const char *p) { return t.rfind(p, 0) == 0; };
    auto ends = [](const std::string &t, char c) { return !t.empty() && t.back() == c; };
    auto has = [](const std::string &t, char c) { return t.find(c) != std::string::npos; };
    struct Query {
        const char *text;
        bool scoped;
        Pred pred;
    };
    // Each text is paired with a predicate that states the same condition for the model; change
    // one and the other must follow. The test for names beginning with n has no counterpart in its
    // predicate because every generated name starts with n.
    const std::vector<Query> queries = {
        {"kQVItemTitle == \"a*\"", false, [&](const Item &i) { return starts(i.title, "a"); }},
        {"kQVItemTitle == \"*b*\"", true, [&](const Item &i) { return has(i.title, 'b'); }},
        {"kQVItemDisplayName == \"n*\" && kQVItemTitle != \"a*\"", true,
         [&](const Item &i) { return !starts(i.title, "a"); }},
        {"kQVItemTitle == \"a*\" || kQVItemTitle == \"c*\"", false,
         [&](const Item &i) { return starts(i.title, "a") || starts(i.title, "c"); }},
        {"kQVItemDisplayName == \"n1*\" || kQVItemDisplayName == \"n2*\"", false,
         [&](const Item &i) { return starts(i.name, "n1") || starts(i.name, "n2"); }},
        {"kQVItemTitle == \"a*\"", true, [&](const Item &i) { return starts(i.title, "a"); }},
        {"(kQVItemTitle == \"b*\" || kQVItemTitle == \"*a\") && kQVItemDisplayName != \"n3*\"",
         false,
         [&](const Item &i) {
             return (starts(i.title, "b") || ends(i.title, 'a')) && !starts(i.name, "n3");
         }},
        {"@kQVItemTitle == \"*c*\"", true, [&](const Item &i) { return has(i.title, 'c'); }},
    };
    const std::string scopeDir = b.host.volumeDir.path(inName);
    updatetest::Value scopes = array({str(scopeDir.c_str())});
    // The pointer is borrowed from scopes, which therefore has to outlive the queries made with
    // it.
    auto scopes_of = [&](const Query &q) { return q.scoped ? scopes.as<TSArrayRef>() : nullptr; };

    constexpr int kWriters = 4, kOpsPerWriter = 2500, kIdsPerWriter = 48;
    // Each writer has its own model and its own ids, so no two threads change the same entry and
    // no lock is needed. The order of changes to one item is thus also known exactly.
    std::vector<std::map<oid_t, Item>> models(kWriters);
    std::vector<std::vector<oid_t>> idsOf(kWriters);
    for (int w = 0; w < kWriters; ++w)
        for (int j = 0; j < kIdsPerWriter; ++j) {
            // Items are spread over the folders by writer and number: item 2 of writer 1 goes to
            // folder 3. Each folder thus gets items of all four writers.
            const int k = (w + j) % kFolders;
            const std::string rel = (folderIn[size_t(k)] ? inName : outName) + "/" +
                                    folderNames[size_t(k)] + "/w" + std::to_string(w) + "_" +
                                    std::to_string(j);
            const oid_t id = positive_item(b, rel, false, nullptr);
            ASSERT_NE(id, 0u) << rel;
            idsOf[size_t(w)].push_back(id);
            // Every entry is made before the threads start, as existing is false until a writer
            // first creates the item in the index.
            models[size_t(w)][id].folder = k;
        }
    struct PermChange {
        KIRef index;
        oid_t oid;
    };
    std::atomic<bool> writing{true};
    std::vector<std::thread> churn;
    for (int t = 0; t < 2; ++t)
        churn.emplace_back([&, t] {
            int n = 0;
            while (writing.load()) {
                // The two threads start one query apart and step through the list, so different
                // kinds are being registered at the same time.
                const Query &q = queries[size_t((t + n++) % queries.size())];
                // Its constructor registers the query and the end of this iteration cancels it,
                // often while a fan-out is running. Its reports are not checked; it is there to
                // disturb the set.
                Live extra(b.index, q.text, user.ref, 0, scopes_of(q));
                std::this_thread::yield();
            }
        });
    // The mover: a folder in or out of the scope folder, on the volume, in the persistent-id
    // store and through KIMoveDirectories; the next move waits until this one has run.
    std::thread mover([&] {
        // The seed is fixed, so the choice of folders is the same in each run while the timing
        // against the writers still varies.
        std::mt19937 rng(77);
        for (int move = 0; move < 24 && writing.load(); ++move) {
            const int k = int(rng() % kFolders);
            const std::string name = "/" + folderNames[size_t(k)];
            const std::string from =
                                  b.host.volumeDir.path(folderIn[size_t(k)] ? inName : outName) +
                                  name,
                              to = b.host.volumeDir.path(folderIn[size_t(k)] ? outName : inName) +
                                   name;
            // An ASSERT inside a thread's lambda ends that lambda alone; the rest of the test
            // carries on and the failure is still recorded.
            ASSERT_EQ(rename(from.c_str(), to.c_str()), 0);
            KIPersistentIDStoreRename(b.host.psid, from.c_str(), to.c_str(), nullptr);
            // Flipped after the rename, since both paths above are worked out from the old value.
            folderIn[size_t(k)] = !folderIn[size_t(k)];
            const uint64_t list[] = {folders[size_t(k)], 0};
            ASSERT_TRUE(KIMoveDirectories(b.index, list, sizeof list));
            b.drain();
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> opsDone{0};
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            std::mt19937 rng(uint32_t(1000 + w));
            auto &model = models[size_t(w)];
            const char *letters = "abc";
            auto title = [&] {
                std::string t;
                // Titles have one to three letters out of a, b and c. So few possibilities make
                // items enter and leave the queries' results often.
                for (int n = 1 + int(rng() % 3); n > 0; --n) t += letters[rng() % 3];
                return t;
            };
            for (int op = 0; op < kOpsPerWriter; ++op, ++opsDone) {
                const oid_t id = idsOf[size_t(w)][rng() % kIdsPerWriter];
                Item &it = model[id];
                // Of twenty values, ten write a new title, three rename, three delete and four
                // flip the permission. An item that does not exist is created whatever the draw,
                // so the other branches can rely on it being there.
                const unsigned kind = rng() % 20;
                if (kind < 10 || !it.exists) {
                    it.title = title();
                    // The name is drawn when the item is created and kept by later title writes,
                    // which makes the rename branch the one that changes it.
                    if (!it.exists) it.name = "n" + std::to_string(rng() % 4);
                    it.exists = true;
                    // The permission is in the cache before the write is queued, so the report for
                    // it does not depend on a check of the volume.
                    if (it.allowed) user.allow(id);
                    ASSERT_TRUE(write_items(b.index, {id}, {it.title}, {it.name},
                                            {folders[size_t(it.folder)]}));
                } else if (kind < 13) {
                    // A rename: the item's name changes, its title stays.
                    it.name = "n" + std::to_string(rng() % 4) + it.name.substr(1);
                    // The new digit goes in front of the old ones, so a name n2 with a draw of 1
                    // becomes n12 and moves between the prefixes that the queries test.
                    ASSERT_TRUE(write_items(b.index, {id}, {it.title}, {it.name},
                                            {folders[size_t(it.folder)]}));
                } else if (kind < 16) {
                    it.exists = false;
                    KIDeleteAttributes(b.index, id);
                } else {
                    // A permission change, noted on the write path's queue in its order.
                    it.allowed = !it.allowed;
                    // The context is on the heap because the work runs after this iteration has
                    // ended; Flip::run deletes it.
                    auto *c = new PermChange{b.index, id};
                    struct Flip {
                        static void run(void *ctx, Boolean) {
                            auto *pc = static_cast<PermChange *>(ctx);
                            ki_perform_livequeries_permchanges(pc->index, pc->oid);
                            delete pc;
                        }
                    };
                    // The cache changes before the work is queued, so the fan-out that follows
                    // sees the new permission and not the old one.
                    if (it.allowed)
                        user.allow(id);
                    else
                        user.deny(id);
                    ki_enqueue_work(b.index->workqueues.queues[kKIQueueSetAttributes], Flip::run,
                                    c);
                }
            }
        });
    // The queries start while the writers run, so their first runs race the changes; a pump
    // takes their batches meanwhile.
    while (opsDone.load() < kWriters * kOpsPerWriter / 4) std::this_thread::yield();
    // By now a quarter of the 10,000 operations are done, so the first runs have items to find and
    // many changes still to come.
    std::vector<std::unique_ptr<LiveRun>> lives;
    for (auto &q : queries)
        lives.push_back(std::make_unique<LiveRun>(b.index, q.text, user.ref, scopes_of(q)));
    // The last query is the one written with a leading @; the check makes sure that it really took
    // the path that compares values instead of ids.
    EXPECT_EQ(ki_query_get_kind(lives.back()->query), uint32_t(kKIQueryKindCoalescing));
    std::atomic<bool> pumping{true};
    std::thread pump([&] {
        // Batches are taken while the writers run, so the queues do not hold everything until the
        // end. The short wait keeps one quiet query from delaying the others.
        while (pumping.load())
            for (auto &l : lives) (void)l->pump(0.001);
    });
    for (auto &t : writers) t.join();
    // The writers and the mover have to be finished before the drain, or new work could arrive
    // behind it.
    mover.join();
    b.drain_all();
    // The registering threads go on through the first drain and are stopped afterwards; a second
    // drain takes care of what was still queued.
    writing = false;
    for (auto &t : churn) t.join();
    b.drain_all();
    pumping = false;
    // The pump thread must be gone before this thread calls pump on the same objects, since they
    // are not locked.
    pump.join();
    for (auto &l : lives) {
        // Up to 1200 waits of 0.05 seconds give a first run about a minute to end. The loop after
        // it then collects the reports still queued.
        for (int spins = 0; spins < 1200 && !l->ended; ++spins) (void)l->pump(0.05);
        EXPECT_TRUE(l->ended) << "the first run ended";
        while (l->pump(0)) {
        }
    }
    for (size_t q = 0; q < queries.size(); ++q) {
        SCOPED_TRACE(queries[q].text);
        const Query &query = queries[q];
        std::set<oid_t> model;
        std::set<std::string> modelValues;
        for (auto &m : models)
            for (auto &[id, it] : m)
                if (it.exists && it.allowed && (!query.scoped || folderIn[size_t(it.folder)]) &&
                    query.pred(it)) {
                    model.insert(id);
                    modelValues.insert(it.title);
                }
        const Fresh fresh = fresh_run(b.index, query.text, user.ref, scopes_of(query));
        if (ki_query_get_kind(lives[q]->query) == kKIQueryKindCoalescing) {
            // Values are only ever added: the live values hold every value of a fresh run, whose
            // values are the model's.
            const std::set<std::string> &live = lives[q]->values;
            // The live set may hold more than the fresh one, because a title that has since
            // disappeared is not taken back. It is checked for containing the fresh values and not
            // for being equal.
            for (const std::string &v : fresh.values) EXPECT_TRUE(live.count(v)) << v;
            EXPECT_EQ(fresh.values, modelValues);
            continue;
        }
        // Replaying from an empty set tests the order of the reports as well as their outcome. An
        // item added twice and removed later would end up right but still count as a violation.
        Replay replay;
        for (const Report &r : lives[q]->got) replay.apply(r);
        EXPECT_EQ(replay.violations, 0);
        EXPECT_EQ(replay.present, model);
        // The model and the fresh run are two separate references. If both differ from the replay,
        // the live reports are suspect; if they differ from each other, the search or the model
        // is.
        EXPECT_EQ(replay.present, fresh.ids);
    }
}

}  // namespace
