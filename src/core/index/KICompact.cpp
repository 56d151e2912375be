// Compaction of frozen content indexes, the open's merge and compaction scheduling, and the swap
// of a split live index. The compaction lock suspends Preheat, Flush, Set Attributes and the three
// index-query schedulers in that order (resumed in reverse), after clearing merge active so that
// an update waiting for disk space can finish and let the suspension through.
#include "core/index/KICompact.h"

#include <cstdio>
#include <string>

#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "core/index/KICISelect.h"
#include "core/index/KIHostClosure.h"
#include "core/index/KIItemOps.h"
#include "core/index/KILiveIndex.h"
#include "core/index/KILiveQuery.h"
#include "core/index/KIMerge.h"
#include "core/index/KIMergeIssue.h"
#include "core/index/KIProperties.h"
#include "core/index/KISync.h"

namespace {

void call_slot(KIRef index, void (*KIIndexCallbacks::*slot)(void *)) {
    const KIIndexCallbacks *cb = ki_callbacks(index);
    if (cb && cb->*slot) (cb->*slot)(cb->context);
}

constexpr int kCompactSlots[] = {kKISchedPreheat,       kKISchedFlush,
                                 kKISchedSetAttributes, kKISchedThrottledIndexQuery,
                                 kKISchedIndexQuery,    kKISchedFastIndexQuery};

}  // namespace

void ki_compact_lock(void *context) {
    auto *index = static_cast<KIRef>(context);
    if (!index) return;
    ki_merge_deactivate(index);
    for (int slot : kCompactSlots) ki_suspend_scheduler(index, slot);
}

void ki_compact_unlock(void *context) {
    auto *index = static_cast<KIRef>(context);
    if (!index) return;
    ki_merge_reactivate(index);
    for (int i = int(std::size(kCompactSlots)); i-- > 0;)
        ki_resume_scheduler(index, kCompactSlots[i]);
}

bool ki_compact_cancel(void *context) {
    auto *index = static_cast<KIRef>(context);
    return index && ki_merge_stop_requested(index);
}

CICompactCallbacks ki_compact_callbacks(KIRef index) {
    return CICompactCallbacks{ki_compact_lock, ki_compact_unlock, ki_compact_cancel, index};
}

int ki_compact_one(KIRef index, ContentIndexRef ci, bool *corrupt) {
    const uint32_t id = ContentIndexGetId(ci);
    setUpOverlay(index, &id, 1);
    *corrupt = false;
    const int err = ContentIndexCompact(ci, index->has_flag(kKIFlagOption1) ? 1 : 0, corrupt,
                                        ki_compact_callbacks(index));
    mergeOverlay(index, nullptr);
    if (auto f = ki::testing::gMergeStep.load(); err == 0 && f) f("compacted");
    return err;
}

bool CompactIndexes(KIRef index, ki_merge_request *request, uint32_t start,
                    ContentIndexList *list) {
    if (index->has_flag(kKIFlagLowLatency)) return true;
    ki_merge_set_flags(index, true, true);
    call_slot(index, &KIIndexCallbacks::activityBegin);
    const uint32_t n = request ? request->count : (list ? list->count : 0);
    bool done = false, failed = false, corrupt = false;
    uint32_t i = 0;
    ContentIndexRef failedIndex = nullptr;
    for (; i < n && list && start + i < list->count; ++i) {
        ContentIndexRef ci = list->items[start + i];
        if (!ci) continue;
        done = true;
        if (ContentIndexCompacted(ci)) continue;
        if (!ContentIndexReadOnly(ci)) {
            if (!request) continue;
            request->vacuum = false;
            request->count = i;
            break;
        }
        if (ki_compact_one(index, ci, &corrupt) != 0 && request) {
            failed = true;
            failedIndex = ci;
            break;
        }
    }
    if (failed) {
        if (corrupt) {
            request->count = 0;
            ki_recycleForBadIndex(index, reinterpret_cast<ContentIndex *>(failedIndex),
                                  "compact err");
        } else {
            request->count = i;
        }
        request->vacuum = false;
    }
    call_slot(index, &KIIndexCallbacks::activityEnd);
    bool stopped;
    {
        KIMutexLock lock(mergeMutex);
        stopped = index->mergeStopRequest.load() != 0;
        index->mergeRunning.store(false);
        index->compactionInProgress.store(false);
        mergeCond.notify_all();
    }
    return done && !stopped && !failed;
}

void ki_compactReadOnlyIndexes1(void *context, Boolean canceled) {
    auto *r = static_cast<ki_merge_request *>(context);
    if (canceled) return ki_merge_request_finish(r);
    ki_enqueue_work(r->index->workqueues.queues[kKIQueueFlush], ki_compactReadOnlyIndexes2, r);
}

void ki_compactReadOnlyIndexes2(void *context, Boolean canceled) {
    auto *r = static_cast<ki_merge_request *>(context);
    if (canceled) return ki_merge_request_finish(r);
    ki_merge_sync(r->index);
    ki_enqueue_work(r->index->workqueues.queues[kKIQueueCompaction], ki_compactReadOnlyIndexes3, r);
}

void ki_compactReadOnlyIndexes3(void *context, Boolean canceled) {
    auto *r = static_cast<ki_merge_request *>(context);
    KIRef index = r->index;
    int saved = -1;
    if (!canceled && setDir(index->dirFd, &saved)) {
        ContentIndexList **place = ki_list_place(index, r->live);
        _checkIndexSet(index, ki_list_load(place));
        ContentIndexList *copy = ki_list_copy(ki_list_load(place));
        if (copy && copy->count) (void)CompactIndexes(index, nullptr, 0, copy);
        ContentIndexListFree(copy);
        resetDir(saved);
    }
    ki_merge_request_finish(r);
}

// ---- The open's maintenance ----

namespace {

// Newest first, how many of the last index's transaction the indexes before it share.
int same_transaction_run(const ContentIndexList *list) {
    if (!list || list->count < 2) return 0;
    const uint32_t t = ContentIndexGetTransactionId(list->items[list->count - 1]);
    int run = 0;
    for (uint32_t i = list->count - 1; i-- > 0;) {
        if (ContentIndexGetTransactionId(list->items[i]) != t) break;
        run++;
    }
    return run;
}

bool any_not_compacted(const ContentIndexList *list) {
    for (uint32_t i = 0; list && i < list->count; ++i)
        if (!ContentIndexCompacted(list->items[i]) && !ContentIndexWritable(list->items[i]))
            return true;
    return false;
}

void queue_compaction(KIRef index, bool live) {
    ki_workqueue *setAttributes = index->workqueues.queues[kKIQueueSetAttributes];
    if (!setAttributes) return;
    ki_merge_request *r = ki_merge_request_create(index, live);
    if (r) ki_enqueue_work(setAttributes, ki_compactReadOnlyIndexes1, r);
}

}  // namespace

void ki_schedule_open_maintenance(KIRef index, int) {
    if (!index->workqueues.queues[kKIQueueCompaction]) return;
    disableWritingForAllButLastOfRunsOfTransaction(index->syncSet);
    disableWritingForAllButLastOfRunsOfTransaction(index->liveSet);
    if (ki::testing::gSkipOpenMaintenance) return;
    const bool lowLatency = index->has_flag(kKIFlagLowLatency);
    ContentIndexList *live = index->liveSet;
    if (live && live->count >= 2) {
        const int notCompacted = lowLatency ? 0 : indexSetGetNotCompactCount(live);
        const int notMerged = indexSetGetNotMergedCount(live);
        const int run = same_transaction_run(live);
        if (notCompacted >= 10)
            holdAndIssueMerge(index, uint32_t(notCompacted), live, true);
        else if (notMerged >= 11)
            holdAndIssueMerge(index, uint32_t(notMerged), live, true);
        else if (run >= 6)
            holdAndIssueMerge(index, uint32_t(run - 1), live, true);
        else if (!lowLatency && any_not_compacted(live))
            queue_compaction(index, true);
    }
    ContentIndexList *sync = index->syncSet;
    if (sync && sync->count >= 2) {
        bool anyWritable = false;
        for (uint32_t i = 0; i < sync->count; ++i)
            anyWritable = anyWritable || ContentIndexWritable(sync->items[i]);
        const int notCompacted = lowLatency ? 0 : indexSetGetNotCompactCount(sync);
        const int notMerged = indexSetGetNotMergedCount(sync);
        if (!anyWritable)
            holdAndIssueMerge(index, sync->count / 2, sync, false);
        else if (notCompacted >= 10)
            holdAndIssueMerge(index, uint32_t(notCompacted), sync, false);
        else if (notMerged >= 11)
            holdAndIssueMerge(index, uint32_t(notMerged), sync, false);
        else if (sync->count >= 26)
            holdAndIssueMerge(index, sync->count / 2, sync, false);
        else if (!lowLatency && any_not_compacted(sync))
            queue_compaction(index, false);
    }
}

// ---- The swap of a split live index ----

namespace {

bool on_battery_with_block(KIRef index) {
    const KIIndexCallbacks *cb = ki_callbacks(index);
    return ki_on_battery() && cb && cb->run;
}

struct SwapBlock {
    ContentIndex *ci;
    uint32_t id;
    bool live;
};

void run_swap_block(KIRef index, void *payload) {
    auto *b = static_cast<SwapBlock *>(payload);
    if (flush_index_ctx *ctx = ki_flush_ctx_create(index, b->ci)) {
        ctx->contentIndexId = b->id;
        ctx->live = b->live;
        ctx->holdToken = ki_take_hold(index, "_swapIndex block");
        ki_enqueue_work(index->workqueues.queues[kKIQueueCompaction], _swapIndex2, ctx);
    }
    delete b;
}
void drop_swap_block(void *payload) { delete static_cast<SwapBlock *>(payload); }

ContentIndexRef find_by_id(ContentIndexList *list, uint32_t id, uint32_t *position) {
    const uint32_t at = FindIndexes(id, list);
    if (!list || at >= list->count) return nullptr;
    *position = at;
    return list->items[at];
}

std::string prefix_of(const char *pattern, uint32_t position) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, pattern, int(position));
    return buffer;
}

}  // namespace

void _swapIndex(void *context, Boolean canceled) {
    auto *ctx = static_cast<flush_index_ctx *>(context);
    KIRef index = ctx->index;
    if (canceled) {
        kiLogDebug(LOG_CI, "Skipped flushing\n");
        return ki_flush_ctx_finish(ctx);
    }
    if (&ki_ci_ops() != &ki_content_index_interface_ops()) {
        // The swap rebuilds the interface's own lists; over another hook table it has none.
        kiLogInfo(LOG_STORE, "swap of content index %u skipped: no content-index lists",
                  ctx->contentIndexId);
        return ki_flush_ctx_finish(ctx);
    }
    ki_suspend_scheduler(index, kKISchedSetAttributes);
    uint32_t spot = 0;
    ContentIndexList **place = &index->syncSet;
    const char *pattern = "%d.";
    ContentIndexList *old = ki_list_load(place);
    ContentIndexRef ci = find_by_id(old, ctx->contentIndexId, &spot);
    if (!ci || !ContentIndexWritable(ci)) {
        place = &index->liveSet;
        pattern = "live.%d.";
        old = ki_list_load(place);
        ci = find_by_id(old, ctx->contentIndexId, &spot);
        if (ci && ContentIndexWritable(ci)) ctx->live = true;
    }
    int saved = -1;
    if (!ci || !ContentIndexWritable(ci) || !setDir(index->dirFd, &saved)) {
        ki_resume_scheduler(index, kKISchedSetAttributes);
        return ki_flush_ctx_finish(ctx);
    }
    const std::string temp = "tmp." + std::to_string(index->swapCounter.fetch_add(1)) + ".";
    ContentIndexRef made = ki_ci_create(index, temp.c_str(), ContentIndexMaxDocId(ci),
                                        ContentIndexGetTransactionId(ci), ctx->live);
    if (!made) {
        resetDir(saved);
        ki_resume_scheduler(index, kKISchedSetAttributes);
        return ki_flush_ctx_finish(ctx);
    }
    ContentIndexSetEmergency(made, ContentIndexGetEmergency(ci));
    ContentIndexList *list = ki_list_copy(old);
    if (!ctx->live)
        for (uint32_t i = 0; i < spot; ++i)
            KI_CHECK(__FILE__, !ContentIndexWritable(list->items[i]),
                     "!ContentIndexWritable(indexSet->index[i])");
    if (spot + 1 != list->count) KI_CHECK(__FILE__, ctx->live, "!found");
    ContentIndexListAppend(list, made);  // room at the end; the tail moves up below
    for (uint32_t i = list->count - 1; i > spot + 1; --i) {
        list->items[i] = list->items[i - 1];
        const std::string p = prefix_of(pattern, i);
        (void)ContentIndexChangePrefix(list->items[i], p.c_str());
    }
    const std::string p = prefix_of(pattern, spot + 1);
    (void)ContentIndexChangePrefix(made, p.c_str());
    list->items[spot + 1] = made;
    KI_CHECK(__FILE__, list->items[spot] == ci, "indexSet->index[spot-1]==ctx->idx");
    if (old->writable >= 0 && uint32_t(old->writable) >= spot) list->writable = old->writable + 1;
    ContentIndexList *expected = old;
    KI_CHECK(__FILE__,
             std::atomic_ref<ContentIndexList *>(*place).compare_exchange_strong(
                 expected, list, std::memory_order_acq_rel),
             "OSAtomicCompareAndSwapPtrBarrier(oldIndexSet,indexSet,(void* volatile*)indexSetPtr)",
             "this thread should be the only writer while the others are suspended");
    ki_cleanup(index, old);
    index->setGeneration.fetch_add(1);
    ContentIndexDisableUpdates(ci);
    KI_CHECK(__FILE__, !ContentIndexWritable(ci), "!ContentIndexWritable(ctx->idx)");
    resetDir(saved);
    ki_resume_scheduler(index, kKISchedSetAttributes);
    if (ki_sync_ctx *request = ki_sync_request_create(index)) {
        request->force = true;
        syncIndex(request, false);
    }
    ki_perform_livequeries_bulk_updates(index, ci);  // the frozen index's deferred items
    ctx->contentIndex = reinterpret_cast<ContentIndex *>(ci);
    if (index->backupPathSeen.load() && ctx->live) return ki_flush_ctx_finish(ctx);
    if (on_battery_with_block(index)) {
        auto *b = new SwapBlock{ctx->contentIndex, ctx->contentIndexId, ctx->live};
        if (!ki_host_closure_hand(index, 0, run_swap_block, drop_swap_block, b)) delete b;
        return ki_flush_ctx_finish(ctx);
    }
    ki_enqueue_work(index->workqueues.queues[kKIQueueCompaction], _swapIndex2, ctx);
}

void _swapIndex2(void *context, Boolean canceled) {
    auto *ctx = static_cast<flush_index_ctx *>(context);
    KIRef index = ctx->index;
    if (canceled) {
        kiLogDebug(LOG_CI, "Skipped compacting\n");
        return ki_flush_ctx_finish(ctx);
    }
    uint32_t position = 0;
    bool live = false;
    ContentIndexList *list = ki_list_load(&index->syncSet);
    ContentIndexRef ci = find_by_id(list, ctx->contentIndexId, &position);
    if (!ci) {
        list = ki_list_load(&index->liveSet);
        ci = find_by_id(list, ctx->contentIndexId, &position);
        live = true;
    }
    int saved = -1;
    if (!ci || !setDir(index->dirFd, &saved)) return ki_flush_ctx_finish(ctx);
    call_slot(index, &KIIndexCallbacks::activityBegin);
    bool compacted = true;
    if (!index->has_flag(kKIFlagLowLatency)) {
        disableProcMon();
        bool corrupt = false;
        compacted = ki_compact_one(index, ci, &corrupt) == 0;
        enableProcMon();
        if (!compacted && corrupt) {
            ki_recycleForBadIndex(index, reinterpret_cast<ContentIndex *>(ci), "compact err");
            call_slot(index, &KIIndexCallbacks::activityEnd);
            resetDir(saved);
            return ki_flush_ctx_finish(ctx);
        }
    }
    call_slot(index, &KIIndexCallbacks::activityEnd);
    list = ki_list_load(live ? &index->liveSet : &index->syncSet);
    position = FindIndexes(ctx->contentIndexId, list);
    const int32_t n = position < list->count ? count_IndexSet(list, int32_t(position),
                                                              int32_t(ContentIndexMergeCount(ci)))
                                             : 0;
    if (n < 5) {
        if (live && compacted && ContentIndexDeleteCount(ci) > 0)
            (void)ki_mergeOneIndex(index, ci, true);
    } else if (ki_merge_request *r = ki_merge_request_create(index, live)) {
        const uint32_t first = position + 1 - uint32_t(n);
        r->anchor = ContentIndexGetId(list->items[first]);
        r->count = uint32_t(n);
        uint64_t span = 0, deleted = 0;
        for (uint32_t i = first; i <= position; ++i) {
            span += ContentIndexMaxDocId(list->items[i]) - ContentIndexBaseDocId(list->items[i]);
            deleted += ContentIndexDeleteCount(list->items[i]);
        }
        r->vacuum = live && span < 4 * deleted;
        r->issuer = "void _swapIndex2(struct flush_index_ctx *, Boolean)";
        r->reason = kKIMergeCount;
        r->traceInDarkWake = ctx->traceInDarkWake ? 1 : 0;
        r->startTime = uint64_t(time(nullptr));
        r->suspendedHoldQueue = ctx->holdQueue;
        ctx->holdQueue = nullptr;
        if (!r->suspendedHoldQueue && (n > 10 || list->count > 20))
            r->suspendedHoldQueue = getHoldQueue(index, true);
        r->group = ctx->group;
        ctx->group = nullptr;
        r->holdToken = ctx->holdToken;
        ctx->holdToken = 0;
        if (!r->group && !r->holdToken) r->holdToken = ki_take_hold(index, r->issuer);
        ki_enqueue_work(index->workqueues.queues[kKIQueueCompaction], ki_mergeIndex, r);
    }
    resetDir(saved);
    ki_flush_ctx_finish(ctx);
}
