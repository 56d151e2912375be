// The live-query registry of an index and its fan-out entries. A fan-out takes a snapshot of the
// set under liveQueryLock (one extra reference per member), then works through it unlocked, so a
// query cancelled during a push still gets that change and is freed when the push ends.
#include "core/index/KILiveQuery.h"

#include <host/QVStoreOIDArray.h>
#include <kestrum/KIPersistentIDStore.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/KILog.h"
#include "common/valuesets/RLEOIDArray.h"
#include "core/index/KIItemOps.h"
#include "core/index/KILiveQueryInternal.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIJob.h"
#include "core/sched/KIResultQueue.h"
#include "core/user/KIUserCtx.h"
#include "paths/FileTree.h"
#include "paths/KIPermissionCheck.h"
#include "query/KIQuery.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"

namespace {

// Registers live queries and passes changes to them: updates, bulk content, directory moves,
// deletions, replaced ids and permission changes. Each fan-out entry builds a Snapshot, walks its
// members without the registry lock, and lets the snapshot's destructor drop the references.
// Updates, bulk content and moves go straight to the per-query evaluation, while the other three
// first check what the pipe has already sent. Removals reported from here go through
// ki_livequery_remove_if_had, which takes the id out of the sent set and queues the report. The
// caller of a registration, the set and running snapshots hold separate references, and the last
// release frees the query and pipe references.
constexpr TSIndex kStackSnapshot = 1024;  // fewer members than this are copied to the stack
// A plain tally that guards no other data, so relaxed increments are enough.
std::atomic<uint64_t> gHeapSnapshots{0};

// These two callbacks let the dictionary hold a counted reference to each shared node set,
// separate from those the queries take in sharedSet.
const void *set_retain(TSAllocatorRef, const void *v) {
    query_node_unique_set_retain(static_cast<query_node_unique_set *>(const_cast<void *>(v)));
    return v;
}
void set_release(TSAllocatorRef, const void *v) {
    query_node_unique_set_release(static_cast<query_node_unique_set *>(const_cast<void *>(v)));
}
const TSDictionaryValueCallBacks kNodeSetCallbacks = {0, set_retain, set_release, nullptr, nullptr};

void hook_forget(void *pipe, KIJobRef) { ki_querypipe_forget_jobid(ki_querypipe_ref(pipe)); }
void hook_release_pipe(void *pipe) { ki_querypipe_release(ki_querypipe_ref(pipe)); }
void hook_remove(KIRef index, void *lq) { ki_remove_livequery(index, ki_livequery_ref(lq)); }
void hook_release(void *lq) { ki_livequery_release(ki_livequery_ref(lq)); }
// The hooks receive untyped pointers, so whoever calls them must pass a pipe to the first two and
// a live query to the last two; the casts check nothing.
const ki_job_query_hooks kJobHooks = {hook_forget, hook_release_pipe, hook_remove, hook_release};

// The snapshot of the set; for updates, the new sequence number too.
class Snapshot {
public:
    Snapshot(KIRef index, bool update) {
        KIMutexLock hold(index->liveQueryLock);
        // Raised under the same lock as the copy, so a query registered after this snapshot misses
        // this update, and the updates it does see carry higher numbers.
        if (update) sequence = ++index->liveSequence;
        count = index->liveQueries ? TSSetGetCount(index->liveQueries) : 0;
        if (count == 0) return;
        // 1,023 members still fit the local array; 1,024 go to the heap.
        if (count >= kStackSnapshot) {
            heap_.reset(new ki_livequery_ref[size_t(count)]);
            members_ = heap_.get();
            gHeapSnapshots.fetch_add(1, std::memory_order_relaxed);
        }
        TSSetGetValues(index->liveQueries,
                       const_cast<const void **>(reinterpret_cast<void **>(members_)));
        // The references must be taken before the lock is dropped, or a member removed meanwhile
        // could be freed while the snapshot still points to it. Relaxed order suffices because the
        // set's own reference keeps the member alive here.
        for (TSIndex i = 0; i < count; ++i)
            members_[i]->refcount.fetch_add(1, std::memory_order_relaxed);
    }
    // Runs after the constructor's lock is long released, so a last release, which tears down
    // query and pipe, does not happen under liveQueryLock.
    ~Snapshot() {
        for (TSIndex i = 0; i < count; ++i) ki_livequery_release(members_[i]);
    }
    // A copy would release the same references twice, and its members_ could point into the other
    // object's local array.
    Snapshot(const Snapshot &) = delete;
    Snapshot &operator=(const Snapshot &) = delete;
    ki_livequery_ref operator[](TSIndex i) const { return members_[i]; }

    TSIndex count = 0;
    uint64_t sequence = 0;

private:
    ki_livequery_ref local_[kStackSnapshot];
    ki_livequery_ref *members_ = local_;
    std::unique_ptr<ki_livequery_ref[]> heap_;
};

ki::PermissionIndex permission_index(KIRef index) { return {index->psid, index->dirFd, true}; }

// The pipe's user context takes precedence; the query's own is the fallback, and it may be null,
// which livequery_permschanged allows for.
KIUserCtxRef user_of(KIQueryRef q, ki_querypipe_ref pipe) {
    KIUserCtxRef user = ki_querypipe_get_userctx(pipe);
    return user ? user : _ki_query_get_user(q);
}

// The item's parent followed by the parent's ancestors; count 0 when the lookup fails.
uint32_t parent_path(KIRef index, const db_obj *obj, oid_t *out, bool writer) {
    // The count includes the parent: a lookup that finds three ancestors returns 4. Callers must
    // go by the count, since out[0] is filled even when the lookup fails, and out needs one slot
    // more than the longest stored path.
    if (!index->dirStore || !obj || !obj->parent_oid) return 0;
    out[0] = obj->parent_oid;
    const int n = writer ? directoryStoreWriterGetPath(index->dirStore, obj->parent_oid, out + 1)
                         : directoryStoreGetPath(index->dirStore, obj->parent_oid, out + 1);
    return n < 0 ? 0 : uint32_t(n) + 1;
}

void livequery_deleted(ki_querypipe_ref pipe, oid_t oid) {
    ki_livequery_remove_if_had(pipe, oid, LOG_LIVEQUERY, "Passing up deletion");
}

void livequery_reassign(KIRef index, KIQueryRef q, ki_querypipe_ref pipe, oid_t from, oid_t to,
                        db_obj *object) {
    RLEOIDMutableArrayRef sent = ki_querypipe_collected_results(pipe);
    // A pipe that never sent the old id has nothing to replace. This is a quick test without the
    // report lock; the removal below tests again under it.
    if (!sent || !ki::rle_array_contains_oid(sent, from)) return;
    KIResultQueueRef queue = ki_querypipe_get_queue(pipe);
    // The queue is stopped around both steps, so the removal of the old id and any report for the
    // object are in it before it starts again.
    if (queue) ki_resultqueue_stop(queue);
    ki_livequery_remove_if_had(pipe, from, LOG_LIVEQUERY, "Passing up deletion");
    // Without an object the reassignment amounts to a removal.
    if (object) {
        oid_t path[kReverseStoreMaxPath + 1];
        ki_live_query_metadata_t md;
        md.pathCount = parent_path(index, object, path, false);
        md.path = md.pathCount ? path : nullptr;
        (void)to;
        ki_query_evaluate_live(index, q, pipe, object, md, 0);
    }
    if (queue) ki_resultqueue_start(queue);
}

bool text_content_index_exists(datastore_info *store, db_obj *obj) {
    db_field *field = nullptr;
    void *value = nullptr;
    if (db_get_field(store, obj, "_kQVItemTextContentIndexExists", &field, &value) != 0 || !field)
        return false;
    // A value counts when it is exactly one nonzero byte; a missing field, a failed lookup or
    // another length reads as no text index.
    return field->data_len == 1 && value && *static_cast<const uint8_t *>(value) != 0;
}

void livequery_permschanged(KIRef index, KIQueryRef q, ki_querypipe_ref pipe, oid_t oid) {
    KIUserCtxRef user = user_of(q, pipe);
    bool allowed = true;  // a context without permission checks sees what its first run saw
    if (user && ki::user_ctx_allow_permission_check(user)) {
        // Here 0 means access granted. The verdict starts as 1 and is set back to 1 when the check
        // fails, so an error counts as denied.
        char verdict = 1;
        const ki::PermissionIndex perm = permission_index(index);
        if (ki::checkAccessForOIDs(1, &oid, &verdict, user, &perm, nullptr, false, false) != 0)
            verdict = 1;
        allowed = verdict == 0;
    }
    RLEOIDMutableArrayRef sent = ki_querypipe_collected_results(pipe);
    if (!allowed) {  // a removal when held; noted either way for a first run still adding
        ki_livequery_remove_if_had(pipe, oid, LOG_LIVEQUERY,
                                   "Passing up perm change; result no longer accessible!");
        return;
    }
    // An item that is still allowed and was already sent needs no new report. One not yet sent is
    // loaded and evaluated, as it may match now that the user can see it.
    const bool held = sent && ki::rle_array_contains_oid(sent, oid);
    if (held || !index->store) return;
    db_obj *obj = nullptr;
    if (db_get_obj_callback(index->store, oid, &obj, 0, ki_docIdRewriteCallback, nullptr) != 0 ||
        !obj)
        return;
    kiLogDebug(LOG_LIVEQUERY, "Re-evaluate query; oid now passes perm check.");
    // One slot more than the maximum path, because parent_path puts the parent ahead of its
    // ancestors.
    oid_t path[kReverseStoreMaxPath + 1];
    ki_live_query_metadata_t md;
    md.pathCount = parent_path(index, obj, path, true);
    md.path = md.pathCount ? path : nullptr;
    md.textIndexed = text_content_index_exists(index->store, obj);
    // Translates object flag bits into the evaluation's own: 0x60 becomes 0x3, 0x20 alone becomes
    // 0x1.
    md.flags = (obj->flags & 0x20 ? uint32_t(kKILiveSupportFile) : 0u) |
               (obj->flags & 0x40 ? uint32_t(kKILiveObjectFlag40) : 0u);
    ki_query_evaluate_live(index, q, pipe, obj, md, 0);
    // The object from the store is released after evaluation, and the path lives on this stack
    // frame, so the evaluation must not keep either pointer.
    db_release_obj(obj);
}

}  // namespace

// ---- Registrations ------------------------------------------------------------------------------

const TSSetCallBacks kKILQCallbacks = {0,       ki_livequery_retain2, ki_livequery_release2,
                                       nullptr, ki_livequery_equals,  ki_livequery_hash};

ki_livequery_ref ki_create_livequery(KIQueryRef query, ki_querypipe_ref pipe) {
    // Starts with one reference, which belongs to the caller.
    auto *lq = new __ki_livequery;
    lq->query = ki::query::query_retain(query);
    lq->pipe = ki_querypipe_retain(pipe);
    return lq;
}

void ki_livequery_release(ki_livequery_ref lq) {
    // Null is accepted. The acquire-release decrement makes the other holders' writes visible to
    // the thread that drops the last reference before it deletes the object.
    if (!lq || lq->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ki::query::query_release(lq->query);
    ki_querypipe_release(lq->pipe);
    delete lq;
}

const void *ki_livequery_retain2(TSAllocatorRef, const void *lq) {
    static_cast<__ki_livequery *>(const_cast<void *>(lq))
        ->refcount.fetch_add(1, std::memory_order_relaxed);
    return lq;
}
void ki_livequery_release2(TSAllocatorRef, const void *lq) {
    ki_livequery_release(static_cast<__ki_livequery *>(const_cast<void *>(lq)));
}
// Identity is the query pointer and the pipe plays no part, so two registrations of one query
// count as the same member. The hash uses the same pointer, as equal members must hash alike.
Boolean ki_livequery_equals(const void *a, const void *b) {
    return static_cast<const __ki_livequery *>(a)->query ==
           static_cast<const __ki_livequery *>(b)->query;
}
TSHashCode ki_livequery_hash(const void *lq) {
    return TSHashCode(uintptr_t(static_cast<const __ki_livequery *>(lq)->query));
}

ki_livequery_ref ki_add_livequery(KIRef index, KIQueryRef query, ki_querypipe_ref pipe) {
    static std::once_flag hooksOnce;
    std::call_once(hooksOnce, [] { ki_job_set_query_hooks(&kJobHooks); });
    // Done before the query enters the set, since a fan-out on another thread can evaluate it as
    // soon as the lock is released.
    query_once(query);
    ki_livequery_ref lq = ki_create_livequery(query, pipe);
    // Before any change can reach it: the first run's older answers give way to live reports.
    ki_querypipe_open_decided(pipe);
    KIMutexLock hold(index->liveQueryLock);
    // Both containers are made on the first registration, which is why the other functions treat a
    // null set as empty.
    if (!index->liveQueries) index->liveQueries = TSSetCreateMutable(nullptr, 0, &kKILQCallbacks);
    if (!index->liveNodeSets)
        index->liveNodeSets = TSDictionaryCreateMutable(nullptr, 0, &kTSTypeDictionaryKeyCallBacks,
                                                        &kNodeSetCallbacks);
    // The set takes its own reference through its retain callback, leaving the one from
    // ki_create_livequery to be returned.
    TSSetAddValue(index->liveQueries, lq);
    // A query that already has a shared set keeps it, so registering it again does not retain a
    // second node.
    if (!query->sharedSet) {
        KIUserCtxRef user = _ki_query_get_user(query);
        TSStringRef key = user ? ki::user_ctx_languages_key(user) : nullptr;
        // Queries with no user, or whose user has no languages key, share one fallback key.
        if (!key) key = TSSTR("");
        auto *set = static_cast<query_node_unique_set *>(
            const_cast<void *>(TSDictionaryGetValue(index->liveNodeSets, key)));
        if (!set) {
            set = query_node_unique_set_create(nullptr);
            if (set) {
                TSDictionarySetValue(index->liveNodeSets, key, set);
                query_node_unique_set_release(set);  // the dictionary holds it now
            }
        }
        // Sharing is optional: if the set or the shared node cannot be had, sharedSet stays as it
        // was and the query is registered all the same.
        if (set) {
            query_node_t tree = query->liveWorking ? query->liveWorking : query->working;
            if (query_node_t shared = query_node_unique_retain(set, tree)) {
                query->sharedSet = query_node_unique_set_retain(set);
                query->sharedLiveNode = shared;
            }
            // Taken while liveQueryLock is held, which fixes the order: code holding a node set's
            // mutex must not go on to take liveQueryLock.
            KIMutexLock setHold(set->mutex);
            kiLogInfo(LOG_LIVEQUERY, "live query nodes: %@", set->nodes);
        }
    }
    return lq;
}

void ki_remove_livequery(KIRef index, ki_livequery_ref lq) {
    if (!index || !lq) return;
    KIMutexLock hold(index->liveQueryLock);
    // The set finds its member by query. Snapshots taken earlier hold references of their own, so
    // a running fan-out still reaches the query.
    if (index->liveQueries) TSSetRemoveValue(index->liveQueries, lq);
}

size_t ki_livequery_count(KIRef index) {
    KIMutexLock hold(index->liveQueryLock);
    return index->liveQueries ? size_t(TSSetGetCount(index->liveQueries)) : 0;
}

uint64_t ki_livequery_sequence(KIRef index) {
    KIMutexLock hold(index->liveQueryLock);
    // Among the fan-outs, updates alone raise this number; the other five leave it unchanged.
    return index->liveSequence;
}

// Takes no lock and has the compiler's lock analysis turned off, so nothing else may be using the
// index. The pointers are cleared, which makes a second call harmless.
void ki_livequery_free_index(KIRef index) NO_THREAD_SAFETY_ANALYSIS {
    if (index->liveQueries) TSRelease(index->liveQueries);
    if (index->liveNodeSets) TSRelease(index->liveNodeSets);
    index->liveQueries = nullptr;
    index->liveNodeSets = nullptr;
}

uint64_t ki::testing::live_heap_snapshots() { return gHeapSnapshots.load(); }

// ---- Reports ------------------------------------------------------------------------------------

bool ki_livequery_remove_if_had(ki_querypipe_ref pipe, oid_t oid, uint32_t category,
                                const char *why) {
    RLEOIDMutableArrayRef sent = ki_querypipe_collected_results(pipe);
    // A pipe that does not collect its results has no record of what was sent, so no removal can
    // be reported.
    if (!sent) return false;
    KIMutexLock hold(ki_querypipe_report_lock(pipe, oid));
    // Comes before the test, so the id counts as decided even when it was never sent and the
    // function returns false.
    ki_querypipe_note_decided(pipe, oid);
    bool had = false;
    // Removal and test are one call: the callback records whether the id was present, so of two
    // threads removing the same id just one reports it.
    ki::rle_array_remove_sorted_oids(
        sent, &oid, 1,
        [](oid_t, Boolean present, void *ctx) { *static_cast<bool *>(ctx) = present; }, &had);
    if (!had) return false;
    kiLogDebug(category, "%s", why);
    KIResultBatch *b = ki_querypipe_new_batch(pipe, kKIResultBatchCommand);
    auto *words = static_cast<uint64_t *>(std::malloc(2 * sizeof(uint64_t)));
    KI_CHECK_ALLOC(__FILE__, words, "words != nullptr", "removal batch");
    // The tag fills the upper 32 bits and the lowest digit is the number of ids that follow: tag 5
    // gives 0x000000050DE10001.
    words[0] = ki_livequery_removal_word(ki_querypipe_storetag(pipe));
    words[1] = oid;
    QVStoreOIDArrayRef ids = QVStoreOIDArrayCreateMutableWithOids(nullptr, words, 2, 2);
    // The two words came from malloc, so the array has to be told before it takes charge of
    // freeing them.
    QVStoreOIDArraySetShouldUseMalloc(ids, true);
    b->primary = uint64_t(uintptr_t(ids));
    b->resultCommand = kKIQueryResultRemoved;
    KIResultQueueRef queue = ki_querypipe_get_queue(pipe);
    // The batch is still owned here when there is no queue or the queue refuses it. The result
    // stays true, as the id has already left the sent set: true means it had been sent, not that
    // the report was delivered.
    if (!queue || !ki_resultqueue_enqueue(queue, b)) {
        kiLogDebug(LOG_LIVEQUERY, "Attempt to append to queue failed. Releasing result batch");
        ki_resultbatch_free(b);
    }
    return true;
}

// ---- Fan-out ------------------------------------------------------------------------------------

void ki_perform_livequeries_updates(KIRef index, db_obj *object,
                                    const ki_live_query_metadata_t *metadata) {
    Snapshot s(index, true);
    // Stands in when the caller has no metadata: no path, no flags, content not deferred.
    const ki_live_query_metadata_t none;
    for (TSIndex i = 0; i < s.count; ++i)
        ki_query_evaluate_live(index, s[i]->query, s[i]->pipe, object, metadata ? *metadata : none,
                               s.sequence);
}

void ki_perform_livequeries_bulk_updates(KIRef index, ContentIndexRef ci) {
    Snapshot s(index, false);
    // The content index is searched for one query after another on this thread, so the caller must
    // keep it valid until the loop ends.
    for (TSIndex i = 0; i < s.count; ++i)
        ki_query_evaluate_bulk_live(index, ci, s[i]->query, s[i]->pipe);
}

void ki_perform_livequeries_directory_updates(KIRef index, uint32_t countA, const oid_t *pathA,
                                              uint32_t countB, const oid_t *pathB) {
    Snapshot s(index, false);
    // Both id paths are passed on by pointer, so they too have to stay valid until the last query
    // is done.
    for (TSIndex i = 0; i < s.count; ++i)
        ki_query_evaluate_move(index, s[i]->query, s[i]->pipe, countA, pathA, countB, pathB);
}

void ki_perform_livequeries_deletions(KIRef index, oid_t oid) {
    Snapshot s(index, false);
    for (TSIndex i = 0; i < s.count; ++i) livequery_deleted(s[i]->pipe, oid);
}

void ki_perform_livequeries_reassignments(KIRef index, oid_t oldOid, oid_t newOid, db_obj *object) {
    Snapshot s(index, false);
    // A null object is allowed and leaves pipes that sent the old id with just its removal.
    for (TSIndex i = 0; i < s.count; ++i)
        livequery_reassign(index, s[i]->query, s[i]->pipe, oldOid, newOid, object);
}

void ki_perform_livequeries_permchanges(KIRef index, oid_t oid) {
    // Id 0 names no item, so it returns before the lock is taken or any reference is counted.
    if (oid == 0) return;
    Snapshot s(index, false);
    for (TSIndex i = 0; i < s.count; ++i)
        livequery_permschanged(index, s[i]->query, s[i]->pipe, oid);
}
