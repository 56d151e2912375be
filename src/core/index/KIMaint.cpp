// Maintenance calls: every object id of the content indexes, the consistency check, duplicate-id
// removal, verification, the forced recovery, split and flush. The checks compare document ids, so
// they wait (re-queueing themselves) while a remapping is still decoded, and hold Flush and Set
// Attributes suspended while they walk. Nothing is deleted for an item whose lookup failed unless
// the persistent-id store confirms it gone while the volume resolves.
#include "core/index/KIMaint.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "base/KILog.h"
#include "common/files/QVFileUtil.h"
#include "common/files/fd_obj.h"
#include "common/valuesets/RLEOIDArray.h"
#include "contentindex/ContentIndexCommon.h"
#include "contentindex/ContentIndexInit.h"
#include "core/index/KICISelect.h"
#include "core/index/KIDelete.h"
#include "core/index/KIItemOps.h"
#include "core/index/KIProperties.h"
#include "core/sched/KIScheduler.h"
#include "paths/KIPersistentIDStore.h"
#include "store/DBObject.h"
#include "store/datastore/DBInterface.h"

namespace ki::testing {
// Runs maintenance on an open index: issue calls check what they need and queue a worker, which
// reads or repairs the content indexes and the object store. Work that needs more than the index
// carries a small heap request that the worker frees, also when canceled. Both checks run on the
// Compaction queue, wait there for pending remappings, work inside a Quiesce scope and record a
// property at the end. Gathering ids, split and flush use the Flush queue, while recovery acts on
// the caller's thread before it returns. Calls listed in ki_maint_ci_ops go through a table that
// can be replaced at run time.
void (*gConsistencyDone)(KIRef, const ki_consistency_counts &) = nullptr;
}  // namespace ki::testing

namespace {

ContentIndexRef ref(ContentIndex *ci) { return reinterpret_cast<ContentIndexRef>(ci); }

void preheat_ci(ContentIndex *ci, bool readAhead) { CIPreHeatIndex(ref(ci), readAhead); }
int32_t append_oids(ContentIndex *ci, uint64_t *buffer, uint32_t capacity, int64_t *cursor,
                    uint32_t group, bool flaggedOnly) {
    return ContentIndexAppendOids(ref(ci), buffer, capacity, cursor, group, flaggedOnly);
}
void add_oids(ContentIndex *ci, RLEOIDMutableArrayRef oids) { ContentIndexAddOids(ref(ci), oids); }
size_t delete_duplicates(ContentIndex *ci, KIUINT64SetRef seen) {
    return ContentIndexDeleteDuplicates(ref(ci), seen);
}
int verify_bulk(CIMetaInfo *info, ContentIndexList *syncSet, ContentIndexList *liveSet,
                uint32_t flags) {
    return ContentIndexVerifyIndexBulk(info, syncSet, liveSet, int(flags));
}
void file_names(TSMutableArrayRef names, const CIMetaInfo *info, const ContentIndexList *syncSet,
                const ContentIndexList *liveSet) {
    CIAppendFileNamesForSerialization(names, info, syncSet, liveSet);
}

const ki_maint_ci_ops kDefaults = {preheat_ci,        append_oids, add_oids,
                                   delete_duplicates, verify_bulk, file_names};
// The setter stores with release and readers load with acquire, so a thread that sees a new table
// also sees its filled entries. Just the pointer is kept: an installed table must stay alive while
// it is in use.
std::atomic<const ki_maint_ci_ops *> gOps{&kDefaults};

ki_workqueue *queue_of(KIRef index, int slot) { return index->workqueues.queues[slot]; }
ki_work_scheduler *scheduler_of(KIRef index, int slot) {
    return index->workqueues.schedulers[slot];
}
constexpr int kFlushScheduler = 0, kSetAttributesScheduler = 1;

// The result is either the caller's buffer or a constant, so it must not be used after the buffer
// is gone.
const char *index_path(KIRef index, char *buffer) {
    return index->dirFd >= 0 && faccurate_realpath(index->dirFd, buffer) ? buffer : "?";
}

// A merge appends to the list under the same lock. The answer is a snapshot, so the checks ask
// again on every run and queue themselves once more while it is true.
bool remapping_pending(KIRef index) {
    KIMutexLock l(index->remappingLock);
    return !index->remappings.empty();
}

// Suspends Flush and Set Attributes for a check; resume gives back what it took.
struct Quiesce {
    KIRef index;
    // Each flag is set when its suspend returned 0, so the destructor gives back exactly the
    // suspensions this object took and leaves those of other holders alone.
    bool flush = false, setattr = false;
    explicit Quiesce(KIRef i) : index(i) {
        if (ki_work_scheduler *s = scheduler_of(index, kFlushScheduler))
            flush = ki_scheduler_suspend(s) == 0;
        if (ki_work_scheduler *s = scheduler_of(index, kSetAttributesScheduler))
            setattr = ki_scheduler_suspend(s) == 0;
    }
    ~Quiesce() {
        if (flush) ki_scheduler_resume(scheduler_of(index, kFlushScheduler), __FILE__, __LINE__);
        if (setattr)
            ki_scheduler_resume(scheduler_of(index, kSetAttributesScheduler), __FILE__, __LINE__);
    }
    // A copy would carry the same flags and resume the schedulers a second time, so copying is
    // ruled out.
    Quiesce(const Quiesce &) = delete;
    Quiesce &operator=(const Quiesce &) = delete;
};

void set_bool_property(KIRef index, const char *key, bool value) {
    TSStringRef k = TSStringCreateWithCString(nullptr, key, kTSStringEncodingUTF8);
    ki_set_property_entry(index, k, value ? kTSBooleanTrue : kTSBooleanFalse);
    TSRelease(k);
}

// ---- All object ids ----

struct GatherRequest {
    KIRef index;
    KIAllOidsCallback callback;
    void *context;
};

// Adds the ids of the sync set and then the live set to one array and hands it to the callback.
// The callback runs once on either path, with a null array and true when canceled, and the request
// is deleted after it.
void ki_gatherOids(void *context, Boolean canceled) {
    auto *r = static_cast<GatherRequest *>(context);
    if (canceled) {
        r->callback(r->context, nullptr, true);
        delete r;
        return;
    }
    KIRef index = r->index;
    RLEOIDMutableArrayRef oids = ki::rle_array_create_mutable(nullptr);
    int saved = -1;
    const bool switched = setDir(index->dirFd, &saved);
    const ki_content_index_ops &ops = ki_ci_ops();
    // When the array could not be created, the oids test ends the loops at once and the callback
    // is told of the failure through its last argument.
    for (ContentIndexList *list : {index->syncSet, index->liveSet})
        for (uint32_t i = 0; oids && i < ops.list_count(list); ++i)
            if (ContentIndex *ci = ops.list_at(list, i)) ki_maint_ops().add_oids(ci, oids);
    if (switched) resetDir(saved);
    r->callback(r->context, oids, oids == nullptr);
    delete r;
}

// ---- Consistency check ----

struct CheckState {
    KIRef index;
    // Every object visited raises checks, and at most one of the other three counters, since each
    // branch of check_consistency ends with the return.
    ki_consistency_counts counts;
};

// Without a callback nothing is requested, yet the caller still counts the mismatch: the counters
// tell what was found, not what was imported.
void reimport(KIRef index, uint64_t oid) {
    const KIIndexCallbacks *cb = index->callbacks;
    if (cb && cb->reimport) cb->reimport(cb->context, oid_t(oid), 1, 0);
}

// Deletes only what the store confirms gone; an unresolved lookup keeps the item.
void delete_gone(CheckState *s, uint64_t oid) {
    if (!ki_item_confirmed_gone(s->index, oid)) {
        kiLogInfo(LOG_SDB, "path of oid %lld not found, volume did not confirm; kept",
                  (long long)oid);
        return;
    }
    s->counts.missingDeletes++;
    _KIDeleteAttributes(s->index, oid, false);
}

// db_apply goes on while its callback returns non-zero.
constexpr int kContinue = 1;

// Compares one stored object with the content indexes in both directions: which object holds its
// document id, and which document id its object id has. A mismatch leads to a new import when the
// path resolves and to delete_gone when it does not. Example: the store has oid 7 with document
// 50, but the index holding 50 answers oid 9. With a path, 7 is imported again and counted as
// inconsistent.
int check_consistency(datastore_info *, external_db_obj *object, void *context) {
    auto *s = static_cast<CheckState *>(context);
    KIRef index = s->index;
    s->counts.checks++;
    const uint64_t oid = object->oid, d = object->docId;
    // Neither 0 nor the all-ones value can be looked up as a document, so such an object adds to
    // checks and is otherwise left alone.
    if (d == 0 || d == ~uint64_t(0)) return kContinue;
    char buffer[kKIPersistentIDStorePathSize];
    const char *path =
        index->psid ? ki::psid_store_real_path(index->psid, oid, buffer, nullptr) : nullptr;
    const ki_content_index_ops &ops = ki_ci_ops();
    if (ContentIndex *holder = ki_indexForDocId(index, d)) {
        const uint64_t held = ops.ci_oid_for_docid(holder, d);
        // Agreement ends the check even if the path lookup failed: a missing path alone does not
        // get a matching item deleted here.
        if (held == oid) return kContinue;
        if (!path) {
            delete_gone(s, oid);
            return kContinue;
        }
        kiLogInfo(LOG_SDB,
                  "Index/sdb inconsistency for (sdb)oid %lld; index has oid %lld. doc id: %lld. "
                  "path: %s",
                  (long long)oid, (long long)held, (long long)d, path);
        // A held id of 0 means that the index covers this document id without an object for it,
        // counted as missing. Another object's id counts as inconsistent.
        reimport(index, oid);
        (held == 0 ? s->counts.missing : s->counts.inconsistent)++;
        return kContinue;
    }
    // No content index covers the stored document id, so the object id is looked up instead. A
    // result of 0 means the item is absent from the indexes; any other value is the document id
    // the store should have had.
    const uint64_t other = ki_indexIdForOID(index, oid);
    if (other == 0) {
        if (path) {
            kiLogInfo(LOG_SDB,
                      "Index/sdb inconsistency; missing item for oid:%lld docId:%lld. path: %s",
                      (long long)oid, (long long)d, path);
            reimport(index, oid);
            s->counts.missing++;
        } else {
            kiLogInfo(LOG_SDB, "Index/sdb inconsistency; deleted item in sdb oid:%lld docId:%lld.",
                      (long long)oid, (long long)d);
            delete_gone(s, oid);
        }
        return kContinue;
    }
    if (!path) {
        delete_gone(s, oid);
        return kContinue;
    }
    kiLogInfo(LOG_SDB,
              "Index/sdb inconsistency; wrong doc id for oid %lld; has %lld. Should have %lld. "
              "path:%s",
              (long long)oid, (long long)d, (long long)other, path);
    reimport(index, oid);
    s->counts.inconsistent++;
    return kContinue;
}

// Walks the whole object store with check_consistency while Flush and Set Attributes are held, so
// neither changes one side of the comparison during the walk.
void ki_consistencyCheck(void *context, Boolean canceled) {
    KIRef index = static_cast<KIRef>(context);
    if (canceled) return;
    // This comes before anything is suspended or counted, so the index alone is enough context for
    // the next run and the schedulers go on while the check waits.
    if (remapping_pending(index)) {
        ki_enqueue_work(queue_of(index, kKIQueueCompaction), ki_consistencyCheck, index);
        return;
    }
    char path[1024];
    CheckState state{index, {}};
    {
        Quiesce quiet(index);
        kiLogWarning(LOG_SDB, "Starting internal consistency check for %s",
                     index_path(index, path));
        int saved = -1;
        const bool switched = setDir(index->dirFd, &saved);
        if (int err = db_apply(index->store, check_consistency, &state))
            kiLogError(LOG_SDB, "consistency walk failed: %d", err);
        if (switched) resetDir(saved);
        kiLogWarning(LOG_SDB,
                     "Finished internal consistency check for %s. Checks: %d Missing:%d "
                     "Inconsistent:%d Missing deletes:%d",
                     path, state.counts.checks, state.counts.missing, state.counts.inconsistent,
                     state.counts.missingDeletes);
    }
    // The Quiesce scope has ended here, so the property is set and the test hook called with both
    // schedulers given back.
    set_bool_property(index, "kKIRepairedIndex", true);
    if (ki::testing::gConsistencyDone) ki::testing::gConsistencyDone(index, state.counts);
}

// ---- Duplicate ids ----

void ki_checkDuplicateOids(void *context, Boolean canceled) {
    KIRef index = static_cast<KIRef>(context);
    if (canceled) return;
    if (remapping_pending(index)) {
        ki_enqueue_work(queue_of(index, kKIQueueCompaction), ki_checkDuplicateOids, index);
        return;
    }
    char path[1024];
    size_t removed = 0;
    {
        // Suspended for the whole pass over the indexes, because the set of seen ids is built up
        // from one index to the next and must match what they contain.
        Quiesce quiet(index);
        kiLogWarning(LOG_SDB, "Starting index consistency check for %s", index_path(index, path));
        // One set serves every index. If the newest live index holds oid 7, the id enters the set
        // there, and a document for 7 in an older live index or in the sync set is then removed as
        // a duplicate.
        KIUINT64SetRef seen = KIUINT64SetCreate(nullptr);
        if (seen) {
            int saved = -1;
            const bool switched = setDir(index->dirFd, &saved);
            // Newest first: the newest document of an object id wins.
            ki_for_each_ci_newest_first(index, [&](ContentIndex *ci) {
                removed += ki_maint_ops().delete_duplicates(ci, seen);
            });
            if (switched) resetDir(saved);
            TSRelease(seen);
        }
        kiLogWarning(LOG_SDB, "Finished index consistency check for %s. Missing deletes:%d", path,
                     int(removed));
    }
    TSStringRef key =
        TSStringCreateWithCString(nullptr, "kIndexCheckDupOids", kTSStringEncodingUTF8);
    // The value is the system version, or an empty string when it is not known, so the property
    // tells under which system the check last ran.
    TSStringRef version = TSStringCreateWithCString(nullptr, sysVersionCStr ? sysVersionCStr : "",
                                                    kTSStringEncodingUTF8);
    ki_set_property_entry(index, key, version);
    TSRelease(version);
    TSRelease(key);
}

// ---- Verification ----

struct VerifyRequest {
    KIRef index;
    uint32_t flags;
};

// Verifies the sync and live sets together with the counts in metaInfo. Flush is suspended
// meanwhile, Set Attributes is not. A canceled request skips the work but is still deleted.
void ki_verify(void *context, Boolean canceled) {
    auto *r = static_cast<VerifyRequest *>(context);
    KIRef index = r->index;
    if (!canceled) {
        ki_work_scheduler *flush = scheduler_of(index, kFlushScheduler);
        const bool suspended = flush && ki_scheduler_suspend(flush) == 0;
        char path[1024];
        int saved = -1;
        const bool switched = setDir(index->dirFd, &saved);
        kiLogInfo(LOG_GENERAL, "verifying %s", index_path(index, path));
        const int err =
            ki_maint_ops().verify_bulk(&index->metaInfo, index->syncSet, index->liveSet, r->flags);
        // Both 0 and 89 leave the index in use. Any other result is logged with the generations
        // and counts and makes the index unavailable.
        if (err != 0 && err != 89) {
            const CIMetaInfo &m = index->metaInfo;
            kiLogError(LOG_GENERAL, "verify index: %s, err: %d, (%d %d) , (%d, %d)", path, err,
                       int(m.cleanGeneration), int(m.shadowedGeneration), int(m.cleanScanCount),
                       int(m.cleanLiveCount));
            // With -2 the state file is kept; the other errors remove it before the index is made
            // unavailable.
            if (err != -2) (void)unlinkat(index->dirFd, "indexState", 0);
            _ki_makeUnavailable(index, false, true, "verify err");
        }
        if (switched) resetDir(saved);
        if (suspended) ki_scheduler_resume(flush, __FILE__, __LINE__);
    }
    delete r;
}

// Shared by split and flush, which differ in the work function. It returns without queueing when
// there is no queue, no matching content index or no memory for the context; the caller is not
// told.
void queue_flush_request(KIRef index, bool live, void (*work)(void *, Boolean)) {
    ki_workqueue *q = queue_of(index, kKIQueueFlush);
    if (!q) return;
    ContentIndex *ci = live ? ki_getLiveIndex(index) : ki_getSyncIndex(index, 0);
    if (!ci) return;
    flush_index_ctx *ctx = ki_flush_ctx_create(index, ci);
    if (!ctx) return;
    ctx->live = live;
    // The flush runs only while its pending bit is set (a flush already pending absorbs it).
    if (work == _flushCache) index->flushPending.fetch_or(1u << ctx->pendingBit);
    ki_enqueue_work(q, work, ctx);
}

}  // namespace

const ki_maint_ci_ops &ki_maint_ops() { return *gOps.load(std::memory_order_acquire); }
void ki_set_maint_ops(const ki_maint_ci_ops *ops) {
    gOps.store(ops ? ops : &kDefaults, std::memory_order_release);
}
const ki_maint_ci_ops &ki_default_maint_ops() { return kDefaults; }

// The callback gets its answer in every case. Without a store, a queue or memory it runs at once
// on the caller's thread with a null array and true; otherwise it runs later from the Flush queue.
void ki_get_all_oids(KIRef index, KIAllOidsCallback callback, void *context) {
    ki_workqueue *q = queue_of(index, kKIQueueFlush);
    GatherRequest *r =
        index->store && q ? new (std::nothrow) GatherRequest{index, callback, context} : nullptr;
    if (!r) {
        callback(context, nullptr, true);
        return;
    }
    ki_enqueue_work(q, ki_gatherOids, r);
}

void ki_issue_consistency_check(KIRef index) {
    if (ki_workqueue *q = queue_of(index, kKIQueueCompaction); q && index->store)
        ki_enqueue_work(q, ki_consistencyCheck, index);
}

void ki_issue_duplicate_check(KIRef index) {
    if (ki_workqueue *q = queue_of(index, kKIQueueCompaction); q && index->store)
        ki_enqueue_work(q, ki_checkDuplicateOids, index);
}

// Unlike the neighbouring calls this one queues nothing: the state file is removed and the index
// made unavailable before it returns. An index without a store, an open directory or a known path
// is left as it is.
void ki_issue_recovery(KIRef index) {
    char path[1024];
    if (!index->store || index->dirFd < 0 || !faccurate_realpath(index->dirFd, path)) return;
    kiLogNormal(LOG_GENERAL, "Recovery issued for %s", path);
    int saved = -1;
    const bool switched = setDir(index->dirFd, &saved);
    (void)unlinkat(index->dirFd, "indexState", 0);
    if (switched) resetDir(saved);
    _ki_makeUnavailable(index, false, true, nullptr);
}

// Needs no store, unlike the two checks. If the request cannot be allocated, no verification takes
// place.
void ki_issue_verify(KIRef index, uint32_t flags) {
    ki_workqueue *q = queue_of(index, kKIQueueCompaction);
    if (!q) return;
    if (auto *r = new (std::nothrow) VerifyRequest{index, flags}) ki_enqueue_work(q, ki_verify, r);
}

// An empty set has nothing to split, so it is turned away before a context is created.
void ki_issue_split(KIRef index, bool live) {
    const ki_content_index_ops &ops = ki_ci_ops();
    if (ops.list_count(live ? index->liveSet : index->syncSet) == 0) return;
    queue_flush_request(index, live, _swapIndex);
}

void ki_issue_flush(KIRef index, bool live) { queue_flush_request(index, live, _flushCache); }
