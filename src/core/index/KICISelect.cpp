// Content-index choice and the flush of the live index. Readers take the set pointers as they
// stand; only a swap (with the Set Attributes scheduler suspended) replaces a set. The flush runs
// on the Flush queue and clears its pending bit atomically, so a flush asked twice runs once.
#include "core/index/KICISelect.h"

#include <sys/statvfs.h>

#include <atomic>
#include <chrono>

#include "base/KILog.h"
#include "common/files/QVFileUtil.h"
#include "common/files/fd_obj.h"
#include "core/index/KIItemOps.h"
#include "core/index/KIMergeIssue.h"
#include "core/index/KIProperties.h"
#include "core/index/KestrumIndex.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"

namespace {

const ki_content_index_ops &ops() { return ki_ci_ops(); }

ContentIndex *at(const ContentIndexList *set, uint32_t i) { return ops().list_at(set, i); }
uint32_t count(const ContentIndexList *set) { return ops().list_count(set); }

bool contains_docid(const ContentIndex *ci, uint64_t docId) {
    return ci && docId >= ops().ci_base_docid(ci) && docId < ops().ci_max_docid(ci);
}

std::atomic<uint64_t> gTransactionMismatches{0};

bool on_battery() { return ki_on_battery(); }

uint32_t take_hold(KIRef index, const char *file, int line, const char *function) {
    const KIIndexCallbacks *cb = index->callbacks;
    return cb && cb->takeHold ? cb->takeHold(cb->context, file, line, function) : 0;
}

void call_slot(KIRef index, void (*KIIndexCallbacks::*slot)(void *)) {
    const KIIndexCallbacks *cb = index->callbacks;
    if (cb && cb->*slot) (cb->*slot)(cb->context);
}

}  // namespace

ContentIndex *ki_getLiveIndex(KIRef index) {
    const uint32_t n = count(index->liveSet);
    KI_ASSERT(n > 0, "indexSet->indexCount");
    ContentIndex *ci = at(index->liveSet, n - 1);
    KI_ASSERT(ci != nullptr, "indexSet->index[indexSet->indexCount-1]");
    KI_ASSERT(ops().ci_valid(ci),
              "ContentIndexValidIndex(indexSet->index[indexSet->indexCount-1])");
    return ci;
}

ContentIndex *ki_getSyncIndex(KIRef index, int32_t transactionId) {
    const ki_content_index_ops &o = ops();
    const uint32_t n = count(index->syncSet);
    bool frozenSeen = false;
    for (uint32_t i = n; i > 0; i--) {
        const bool writable = o.ci_writable(at(index->syncSet, i - 1));
        KI_ASSERT(!(frozenSeen && writable), "!ContentIndexWritable(indexSet->index[i-1])");
        frozenSeen = frozenSeen || !writable;
    }
    const uint32_t liveCurrent = o.list_current(index->liveSet);
    KI_ASSERT(liveCurrent == ~0u || o.ci_writable(at(index->liveSet, liveCurrent)),
              "indexLiveSet->currentIndex==~0 || "
              "ContentIndexWritable(indexLiveSet->index[indexLiveSet->currentIndex])");
    ContentIndex *choice = nullptr;
    const uint32_t syncCurrent = o.list_current(index->syncSet);
    if (syncCurrent != ~0u && o.ci_writable(at(index->syncSet, syncCurrent)))
        choice = at(index->syncSet, syncCurrent);
    else if (liveCurrent != ~0u)
        choice = at(index->liveSet, liveCurrent);
    else
        choice = ki_getLiveIndex(index);
    KI_ASSERT(o.ci_valid(choice), "ContentIndexValidIndex(cindex)");
    KI_ASSERT(o.ci_writable(choice), "ContentIndexWritable(cindex)");
    const uint32_t own = o.ci_transaction_id(choice);
    if (transactionId != 0 && uint32_t(transactionId) != own && !o.ci_emergency(choice)) {
        if (gTransactionMismatches.fetch_add(1) % 1000 == 0)
            kiLogInfo(LOG_GENERAL, "Unexpected transaction id %d != %d", transactionId, int(own));
    }
    return choice;
}

uint64_t ki_getIndexDocIdLimit(KIRef index, const ContentIndex *ci) {
    // The sync set, then the live set, as one sequence in document-id order.
    ContentIndexList *sets[2] = {index->syncSet, index->liveSet};
    bool found = false;
    for (ContentIndexList *set : sets)
        for (uint32_t i = 0, n = count(set); i < n; i++) {
            ContentIndex *c = at(set, i);
            if (found) return ops().ci_base_docid(c);
            found = c == ci;
        }
    return 0;
}

ContentIndex *ki_indexForDocId(KIRef index, uint64_t docId) {
    for (ContentIndexList *set : {index->liveSet, index->syncSet})
        for (uint32_t i = count(set); i > 0; i--)
            if (ContentIndex *c = at(set, i - 1); contains_docid(c, docId)) return c;
    return nullptr;
}

ContentIndex *ki_contentindex_fordocid(KIRef index, uint64_t docId) {
    return ki_indexForDocId(index, docId);
}

uint64_t ki_indexIdForOID(KIRef index, uint64_t oid) {
    for (ContentIndexList *set : {index->liveSet, index->syncSet})
        for (uint32_t i = count(set); i > 0; i--)
            if (ContentIndex *c = at(set, i - 1))
                if (uint64_t d = ops().ci_docid_for_oid(c, oid)) return d;
    return 0;
}

datastore_info *ki_datastore(KIRef index) { return index->store; }

bool ki_useLegacyTokenizer(KIRef index) { return index->has_flag(kKIFlagLegacyTokenizer); }

char *ki_volumeCPath(KIRef index, char *buffer) {
    if (index->volumeFd < 0) return nullptr;
    return faccurate_realpath(index->volumeFd, buffer);
}

db_obj *ki_objForOID(KIRef index, uint64_t oid) {
    if (!index->store) return nullptr;
    db_obj *obj = nullptr;
    if (db_get_obj_callback(index->store, oid, &obj, 0, ki_docIdRewriteCallback, nullptr) == 0 &&
        obj)
        return obj;
    obj = db_create_obj(index->store, 0);
    if (obj) obj->oid = oid;
    return obj;
}

void _checkIndexSet(KIRef index, ContentIndexList *set) {
    const ki_content_index_ops &o = ops();
    const uint32_t n = count(set);
    for (uint32_t i = 0; i + 1 < n; i++) {
        ContentIndex *a = at(set, i), *b = at(set, i + 1);
        if (!a || !b) continue;
        if (o.ci_base_docid(a) > o.ci_base_docid(b)) {
            kiLogError(LOG_STORE, "Unexpected index base id order, recycling");
            ki_recycleForBadIndex(index, a, "unexpected index base");
        } else if (o.ci_max_docid(a) > o.ci_base_docid(b)) {
            kiLogError(LOG_STORE,
                       "Overlapping doc ids (%lld>%lld) between indexes %d and %d out of %d. "
                       "Recycling",
                       (long long)o.ci_max_docid(a), (long long)o.ci_base_docid(b), int(i),
                       int(i + 1), int(n));
            ki_recycleForBadIndex(index, a, "overlapping doc ids");
        }
    }
}

int32_t count_IndexSet(const ContentIndexList *set, int32_t start, int32_t mergeBound) {
    if (start < 0) return 0;
    const uint32_t n = count(set);
    KI_ASSERT(uint32_t(start) < n, "startIndex < indexSet->indexCount");
    int32_t j = 0;
    for (int32_t i = start; i >= 0; i--) {
        ContentIndex *c = at(set, uint32_t(i));
        if (!c || ops().ci_merge_count(c) > uint32_t(mergeBound)) break;
        j++;
    }
    KI_ASSERT(n >= uint32_t(j), "indexSet->indexCount >= j");
    return j;
}

// ---- Flush ----

flush_index_ctx *ki_flush_ctx_create(KIRef index, ContentIndex *ci) {
    auto *ctx = new (std::nothrow) flush_index_ctx{};
    if (!ctx) return nullptr;
    ctx->index = index;
    ctx->contentIndex = ci;
    ctx->contentIndexId = ci ? ops().ci_id(ci) : 0;
    return ctx;
}

void ki_flush_ctx_finish(flush_index_ctx *ctx) {
    if (!ctx) return;
    if (ctx->holdQueue) ki_dispatch_resume(ctx->holdQueue);
    if (ctx->holdToken) {
        const KIIndexCallbacks *cb = ctx->index->callbacks;
        if (cb && cb->dropHold)
            cb->dropHold(cb->context, ctx->holdToken, __FILE__, __LINE__,
                         "void ki_flush_ctx_finish(struct flush_index_ctx *)");
    }
    if (ctx->group) {
        ki_dispatch_group_leave(ctx->group);
        ki_dispatch_release(ctx->group);
    }
    delete ctx;
}

bool ki_schedule_flush(KIRef index, ContentIndex *ci, const char *file, int line,
                       const char *function) {
    ki_workqueue *flush = index->workqueues.queues[kKIQueueFlush];
    if (!flush) return false;
    const uint32_t bit = 1u << kKIFlushPendingBit;
    if (index->flushPending.fetch_or(bit) & bit) return false;
    flush_index_ctx *ctx = ki_flush_ctx_create(index, ci);
    if (!ctx) {
        index->flushPending.fetch_and(~bit);
        return false;
    }
    kiLogInfo(LOG_STORE, "Schedule index flush.");
    ctx->holdQueue = getHoldQueue(index, true);
    ctx->holdToken = take_hold(index, file, line, function);
    ki_enqueue_work(flush, _flushCache, ctx);
    return true;
}

uint32_t ki_split_code(uint8_t splitState, double seconds, uint64_t size, uint64_t deleted,
                       uint64_t span, uint32_t shift, int64_t freeBytes) {
    uint32_t code = splitState;
    const bool slow = (code & 0x1) && seconds > 14.0;
    if (!(code & 0x2) && !slow) {
        if (size > 0x80000 && 5 * uint64_t(uint32_t(deleted)) > 4 * span)
            code = 2;
        else if (size > (uint64_t(0x80000) >> (shift & 0x3f)) && freeBytes >= 0 &&
                 uint64_t(freeBytes) < size)
            code = 2;
    }
    const bool split = (code & 0x2) || ((code & 0x1) && seconds > 14.0);
    return split ? code : 0;
}

void _flushCache(void *context, Boolean canceled) {
    auto *ctx = static_cast<flush_index_ctx *>(context);
    KIRef index = ctx->index;
    const ki_content_index_ops &o = ops();
    if (ctx->holdQueue) {
        ki_dispatch_resume(ctx->holdQueue);
        ctx->holdQueue = nullptr;
    }
    if (canceled) {
        kiLogInfo(LOG_STORE, "Skipped flushing\n");
        return ki_flush_ctx_finish(ctx);
    }
    const uint32_t bit = 1u << ctx->pendingBit;
    if (!(index->flushPending.fetch_and(~bit) & bit)) return ki_flush_ctx_finish(ctx);
    kiLogInfo(LOG_STORE, "Starting flush\n");
    const auto start = std::chrono::steady_clock::now();
    ContentIndex *ci = ctx->contentIndex;
    uint8_t splitState = 0;
    if (ci && o.ci_writable(ci) && o.ci_id(ci) == ctx->contentIndexId) {
        int saved = -1;
        int result = -1;
        if (setDir(index->dirFd, &saved)) {
            call_slot(index, &KIIndexCallbacks::activityBegin);
            result =
                o.ci_flush(ci, index->initialIndexingStarted.load(), lowDiskSpaceCallback, index);
            call_slot(index, &KIIndexCallbacks::activityEnd);
            resetDir(saved);
        }
        if (result != 0) {
            _ki_makeUnavailable(index, result == 28, true, "flush cache err");
            return ki_flush_ctx_finish(ctx);
        }
        splitState = o.ci_split_state(ci);
        if (splitState & 0x4) return ki_flush_ctx_finish(ctx);
    } else {
        ci = nullptr;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint32_t code = 0;
    if (ci) {
        struct statvfs vfs;
        const int64_t freeBytes =
            fstatvfs(index->dirFd, &vfs) == 0 ? int64_t(vfs.f_bsize) * int64_t(vfs.f_bavail) : -1;
        code = ki_split_code(splitState, seconds, o.ci_calculate_size(ci, false),
                             o.ci_delete_count(ci), o.ci_max_docid(ci) - o.ci_base_docid(ci),
                             uint32_t(index->lastWord & 0x3f), freeBytes);
    }
    if (code == 0) {
        kiLogInfo(LOG_STORE, "Finished flush\n");
        return ki_flush_ctx_finish(ctx);
    }
    // Split: count the live indexes not yet compacted and those merged fewer than 3 times.
    const uint32_t liveCount = count(index->liveSet);
    uint32_t position = 0;
    if (liveCount >= 11 && o.find(index->liveSet, ci, &position)) {
        int uncompacted = 0, young = 0;
        const bool countCompaction = !index->has_flag(kKIFlagLowLatency);
        for (uint32_t i = liveCount; countCompaction && i > 0; i--) {
            if (o.ci_compacted(at(index->liveSet, i - 1))) break;
            uncompacted++;
        }
        for (uint32_t i = liveCount; i > 0; i--) {
            if (o.ci_merge_count(at(index->liveSet, i - 1)) >= 3) break;
            young++;
        }
        const bool backup = index->backupPathSeen.load();
        bool hold = (uncompacted > 9 || young >= 11) && !on_battery() && !backup;
        hold = hold || ((uncompacted >= 20 || young >= 21) && !backup);
        if (hold && !ctx->holdQueue) ctx->holdQueue = getHoldQueue(index, true);
    }
    kiLogInfo(LOG_STORE, "Flush took %f seconds, split state %d\n", seconds, int(code));
    if (!ctx->holdToken && !ctx->group)
        ctx->holdToken = take_hold(index, __FILE__, __LINE__,
                                   "void _flushCache(struct flush_index_ctx *, Boolean)");
    o.ci_set_issued_split(ci);
    _swapIndex(ctx, false);
}
