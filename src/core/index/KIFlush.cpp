// Flushes and delayed syncs. syncIndex and the fast flush run on the Flush queue and take the
// index's sync mutex; the forced sync takes it on the caller's thread, so none of them overlap.
#include "core/index/KIFlush.h"

#include <algorithm>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "core/index/KIItemOps.h"
#include "core/index/KIProperties.h"
#include "core/index/KISync.h"
#include "host/credentials/ThreadIOPolicy.h"
#include "paths/KIPersistentIDStore.h"
#include "store/datastore/DBInterface.h"

std::atomic<uint64_t> gKIFlushAheadBytes{uint64_t(16) << 20};
std::atomic<uint64_t> gKIFlushAheadFloor{uint64_t(4) << 20};

namespace {

// Early flushes before a forced sync: the first takes sets of gKIFlushAheadBytes, each later one
// what came in during the one before once it holds a quarter as much, at least
// gKIFlushAheadFloor.
constexpr int kFlushAheadPasses = 3;
constexpr uint64_t kFlushAheadShrink = 4;

ki_workqueue *queue(KIRef index, int slot) { return index->workqueues.queues[slot]; }

bool has_queues(KIRef index, bool hold) {
    return ki_valid_index(index) && index->workqueuesBuilt && index->store &&
           queue(index, kKIQueueFlush) && queue(index, kKIQueueSetAttributes) &&
           (!hold || queue(index, kKIQueueHold));
}

// The journal a sync may delete: none while a merge defers updates (they still need it).
void detach_journal(ki_sync_ctx *request) {
    KIRef index = request->index;
    if (!index->deferringUpdates.load()) ki_sync_detach_journals(request);
}

void ki_sync_index_delayed(void *context, Boolean canceled) {
    auto *request = static_cast<ki_sync_ctx *>(context);
    if (canceled) return ki_sync_request_free(request);
    detach_journal(request);
    ki_enqueue_work(queue(request->index, kKIQueueFlush), syncIndex, request);
}

void ki_sync_index_delayed0(void *context, Boolean canceled) {
    auto *request = static_cast<ki_sync_ctx *>(context);
    if (canceled) return ki_sync_request_free(request);
    ki_enqueue_work(queue(request->index, kKIQueueSetAttributes), ki_sync_index_delayed, request);
}

void ki_flush_index_for_likely_shutdown_delayed(void *context, Boolean canceled) {
    if (canceled) return;
    ki_enqueue_work(queue(static_cast<KIRef>(context), kKIQueueFlush), fastFlushIndex, context);
}

void ki_flush_index_for_likely_shutdown_delayed0(void *context, Boolean canceled) {
    if (canceled) return;
    ki_enqueue_work(queue(static_cast<KIRef>(context), kKIQueueSetAttributes),
                    ki_flush_index_for_likely_shutdown_delayed, context);
}

void ki_sync_index_delayed_if_dirty(void *context, Boolean canceled) {
    auto *request = static_cast<ki_sync_ctx *>(context);
    if (canceled) return ki_sync_request_free(request);
    KIRef index = request->index;
    ki_dispatch_group_t group = request->group;
    request->group = nullptr;
    ki_flush_merge_check(index, request->word != 0, group);
    if (ContentIndexListsClean(index->syncSet, index->liveSet) && index->store &&
        !db_is_dirty(index->store))
        return ki_sync_request_free(request);
    detach_journal(request);
    ki_enqueue_work(queue(index, kKIQueueFlush), syncIndex, request);
}

void ki_sync_index_delayed_if_dirty0(void *context, Boolean canceled) {
    auto *request = static_cast<ki_sync_ctx *>(context);
    if (canceled) return ki_sync_request_free(request);
    ki_enqueue_work(queue(request->index, kKIQueueSetAttributes), ki_sync_index_delayed_if_dirty,
                    request);
}

// The hold queue when there is one (an index opened without it goes straight on).
void enqueue_first(KIRef index, ki_work_function_t held, ki_work_function_t direct, void *context) {
    if (ki_workqueue *hold = queue(index, kKIQueueHold))
        ki_enqueue_work(hold, held, context);
    else
        ki_enqueue_work(queue(index, kKIQueueSetAttributes), direct, context);
}

}  // namespace

bool ki_sync_index(KIRef index) {
    if (!has_queues(index, false)) return false;
    ki_sync_ctx *request = ki_sync_request_create(index);
    if (!request) return false;
    enqueue_first(index, ki_sync_index_delayed0, ki_sync_index_delayed, request);
    return true;
}

bool ki_sync_index_for_likely_shutdown(KIRef index) {
    if (!has_queues(index, true)) return false;
    ki_enqueue_work(queue(index, kKIQueueHold), ki_flush_index_for_likely_shutdown_delayed0, index);
    return true;
}

bool ki_sync_index_vaccuum_if_needed(KIRef index, bool flag, ki_dispatch_group_t group) {
    if (!has_queues(index, false)) return false;
    ki_sync_ctx *request = ki_sync_request_create(index);
    if (!request) return false;
    if (group) {
        ki_dispatch_group_enter(group);
        request->group = ki_dispatch_retain(group);
    }
    request->word = flag ? 1 : 0;
    enqueue_first(index, ki_sync_index_delayed_if_dirty0, ki_sync_index_delayed_if_dirty, request);
    return true;
}

void fastFlushIndex(void *context, Boolean canceled) {
    if (canceled) return;
    doFastFlushIndex(static_cast<KIRef>(context));
}

void doFastFlushIndex(KIRef index) {
    const int policy = QVGetThreadIOPolicy();
    (void)QVSetThreadIOPolicy(kQVIOPolicyImportant);
    ki_sync_callback_ctx cctx = ki_sync_context_fast(index);
    if (index->legacy_ci()) {
        const int32_t now = int32_t(time(nullptr));
        TSNumberRef n = TSNumberCreate(nullptr, kTSNumberSInt32Type, &now);
        ki_set_property(index, TSSTR("database.shutdowntime"), n, true, true);
        TSRelease(n);
    }
    const KIIndexCallbacks *cb = index->callbacks;
    {
        KIMutexLock lock(index->syncLock);
        int saved = -1;
        if (setDir(index->dirFd, &saved)) {
            ki_sync_store_metadata(index);
            if (cb && cb->activityBegin) cb->activityBegin(cb->context);
            const int err = ContentIndexSyncIndexBulk(&index->metaInfo, index->syncSet,
                                                      index->liveSet, true, true, index->cancel,
                                                      ki_sync_callbacks(&cctx), nullptr, nullptr);
            if (cb && cb->activityEnd) cb->activityEnd(cb->context);
            // The index stays available: the next sync tries again.
            if (err) kiLogError(LOG_GENERAL, "ContentIndexSyncIndexBulk err:%d", err);
            resetDir(saved);
        }
    }
    (void)QVSetThreadIOPolicy(policy);
}

bool ki_flush_and_sync_index(KIRef index) {
    kiLogDebug(LOG_GENERAL, "Starting forced sync!\n");
    bool done = false;
    {
        // Taken so that the forced sync never overlaps syncIndex or a fast flush.
        KIMutexLock lock(index->syncLock);
        int saved = -1;
        const KIIndexCallbacks *cb = index->callbacks;
        // Large live sets are written out first while updates go on into fresh ones: the sync
        // below holds the updates back only while it flushes and writes what came in meanwhile.
        // What came in during a long early flush is itself written out early, down to a smaller
        // threshold.
        int aheadErr = 0;
        if (setDir(index->dirFd, &saved)) {
            if (cb && cb->activityBegin) cb->activityBegin(cb->context);
            uint64_t minimum = gKIFlushAheadBytes.load();
            for (int pass = 0; pass < kFlushAheadPasses && !aheadErr; ++pass) {
                aheadErr = ContentIndexFlushAheadBulk(&index->metaInfo, index->syncSet,
                                                      index->liveSet, minimum,
                                                      lowDiskSpaceCallback, index);
                minimum = std::max(minimum / kFlushAheadShrink, gKIFlushAheadFloor.load());
            }
            // What they wrote goes to disk now, not while the sync holds the updates back.
            if (!aheadErr)
                aheadErr = ContentIndexWriteBackAheadBulk(&index->metaInfo, index->syncSet,
                                                          index->liveSet);
            // What came in during that write-back is written out too, to the device with the
            // sync's own files.
            if (!aheadErr)
                aheadErr = ContentIndexFlushAheadBulk(&index->metaInfo, index->syncSet,
                                                      index->liveSet, gKIFlushAheadFloor.load(),
                                                      lowDiskSpaceCallback, index);
            if (cb && cb->activityEnd) cb->activityEnd(cb->context);
            resetDir(saved);
        }
        if (aheadErr) {
            if (aheadErr != kKICanceledError)
                _ki_makeUnavailable(index, aheadErr == ki::kErrNoSpace, true, "flush err");
            kiLogError(LOG_GENERAL, "forced sync failed: %d", aheadErr);
        }
        // Items may only commit once the ids they use are durable.
        const int idErr =
            aheadErr || !index->psid
                ? 0
                : ki::psid_store_sync(index->psid, ki::psid_store_credential(index->psid));
        if (idErr) kiLogError(LOG_GENERAL, "forced sync: the ids did not sync (%d)", idErr);
        if (!aheadErr && !idErr && setDir(index->dirFd, &saved)) {
            ki_sync_callback_ctx cctx = ki_sync_context_fast(index);
            cctx.syncDirtyChunks = false;
            if (cb && cb->activityBegin) cb->activityBegin(cb->context);
            const int err = ContentIndexSyncIndexBulk(
                &index->metaInfo, index->syncSet, index->liveSet,
                index->initialIndexingStarted.load(), false, index->cancel,
                ki_sync_callbacks(&cctx), lowDiskSpaceCallback, index);
            if (cb && cb->activityEnd) cb->activityEnd(cb->context);
            if (err && err != kKICanceledError)
                _ki_makeUnavailable(index, err == ki::kErrNoSpace, true, "flush err");
            if (err) kiLogError(LOG_GENERAL, "forced sync failed: %d", err);
            done = err == 0;
            resetDir(saved);
        }
    }
    kiLogDebug(LOG_GENERAL, "Finished forced sync!\n");
    return done;
}
