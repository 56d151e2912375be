// Search contexts: initialisation, starting (scheduled or synchronous), the step loop with its
// overflow wait on the result queue's low-water trigger, and the document-set dictionaries.
#include "query/search/KISearchCtx.h"

#include <cstring>

#include "base/KILog.h"
#include "core/sched/KIJob.h"
#include "core/sched/KIJobRef.h"
#include "core/sched/KIResultQueue.h"
#include "query/KIQuery.h"
#include "query/QueryEval.h"
#include "query/search/KICallbackCtx.h"
#include "query/search/KISearchIndex.h"
#include "store/datastore/DBInterface.h"

namespace {

constexpr uint32_t kLowWaterMark = 2;

const void *docset_retain(TSAllocatorRef, const void *v) {
    return ContentIndexDocSetRetain(ContentIndexDocSetRef(const_cast<void *>(v)));
}
void docset_release(TSAllocatorRef, const void *v) {
    ContentIndexDocSetDispose(ContentIndexDocSetRef(const_cast<void *>(v)));
}
const TSDictionaryValueCallBacks kDocSetCallbacks = {0, docset_retain, docset_release, nullptr,
                                                     nullptr};

void populate(TSMutableDictionaryRef &dict, TSStringRef key, ContentIndexDocSetRef set) {
    if (!key) return;
    if (!dict)
        dict = TSDictionaryCreateMutable(nullptr, 0, &kTSTypeDictionaryKeyCallBacks,
                                         &kDocSetCallbacks);
    TSDictionarySetValue(dict, key, set);
}

ContentIndexDocSetRef lookup(TSDictionaryRef dict, TSStringRef key) {
    if (!dict || !key) return nullptr;
    return ContentIndexDocSetRef(const_cast<void *>(TSDictionaryGetValue(dict, key)));
}

void executeSearchCtx_Start(void *context, Boolean canceled);
void executeSearchCtx2(void *context, Boolean canceled);
void lowWaterRoutine(void *context, Boolean canceled);
void executeSearchContextCracked_2(KISearchCtx *ctx, search_ctx *record);

void log_wait(search_ctx *record) {
    kiLogInfo(LOG_QUERY, "Search waited %f seconds on the scheduler\n",
              TSAbsoluteTimeGetCurrent() - record->queueTime);
}

void enqueueCmd(void *context, Boolean canceled) {
    auto *record = static_cast<search_ctx *>(context);
    if (canceled) {
        executeSearchCtx_Start(record, true);
        return;
    }
    KIJobRef job = ki_querypipe_copy_jobid(record->ctx->pipe);
    record->ctx->enqueue(executeSearchCtx_Start, record, job);
    ki_release_qid(job);
}

void executeSearchCtx_Start(void *context, Boolean canceled) {
    auto *record = static_cast<search_ctx *>(context);
    KISearchCtx *ctx = record->ctx;
    if (canceled) {
        kiLogInfo(LOG_QUERY, "Search canceled while waiting on scheduler\n");
        ki_querypipe_remove_process(ctx->pipe, record->query, nullptr);
        search_ctx_free(record);
        return;
    }
    log_wait(record);
    record->stage = "executeSearchCtx_Start";
    if (ctx->preIterate()) {
        executeSearchContextCracked_2(ctx, record);
        return;
    }
    ki_querypipe_remove_process(ctx->pipe, record->query, nullptr);
    search_ctx_free(record);
}

void executeSearchCtx2(void *context, Boolean canceled) {
    auto *record = static_cast<search_ctx *>(context);
    KISearchCtx *ctx = record->ctx;
    if (!canceled) {
        log_wait(record);
        executeSearchContextCracked_2(ctx, record);
        return;
    }
    kiLogInfo(LOG_QUERY, "Search canceled while waiting on scheduler\n");
    ki_querypipe_remove_process(ctx->pipe, record->query, nullptr);
    ctx->postIterate();
    search_ctx_free(record);
}

void lowWaterRoutine(void *context, Boolean canceled) {
    auto *record = static_cast<search_ctx *>(context);
    KISearchCtx *ctx = record->ctx;
    kiLogDebug(LOG_QUERY, "Low water routine triggered");
    if (canceled) {
        ki_querypipe_remove_process(ctx->pipe, record->query, nullptr);
        search_ctx_free(record);
        return;
    }
    record->queueTime = TSAbsoluteTimeGetCurrent();
    record->stage = "lowWaterRoutine";
    KIJobRef job = ki_querypipe_copy_jobid(ctx->pipe);
    ctx->enqueue(executeSearchCtx2, record, job);
    ki_release_qid(job);
}

// Fresh partial results for one step.
void setup_batch(KISearchCtx *ctx, PartialQueryResults &batch) {
    batch.fUniqueingSets = ctx->coalescing;
    batch.attributes = ctx->fetchAttributes;
    batch.secondAttributes = ctx->rewrittenFetchAttributes;
    batch.attributeCount = ctx->fetchAttributes ? TSArrayGetCount(ctx->fetchAttributes) : 0;
    batch.sent = ki_querypipe_collected_results(ctx->pipe);
    batch.queryStartTime = ctx->query ? query_startTime(ctx->query) : 0;
}

void finish(KISearchCtx *ctx, search_ctx *record, bool lastSent) {
    ctx->postIterate();
    if (!lastSent) ki_querypipe_remove_process(ctx->pipe, record->query, nullptr);
    search_ctx_free(record);
}

void executeSearchContextCracked_2(KISearchCtx *ctx, search_ctx *record) {
    for (;;) {
        PartialQueryResults batch;
        setup_batch(ctx, batch);
        bool more = ctx->performSearch(&batch);
        bool lastSent = false;
        TSIndex n = ki_result_id_count(batch.oids);
        uint32_t command = record->synchronous ? kKIQueryResultNew : kKIQueryResultPlain;
        if (n > 0) {
            if (ctx->kind < 4 && ctx->query) query_updateTimingOnInitialResults(ctx->query);
            ki_querypipe_addresults(ctx->pipe, &batch, command, !more, record->query);
            if (ctx->kind < 4) kiLogDebug(LOG_QUERY, "Got %ld results", long(n));
            lastSent = !more;
        } else if (ctx->kind == 3) {
            kiLogDebug(LOG_QUERY, "Coalesced result set: %p", static_cast<void *>(&batch));
            ki_querypipe_addcoalescedresults(ctx->pipe, &batch, ki_search_store(ctx->index), false);
        }
        if (ctx->endGather) ki_querypipe_end_gather(ctx->pipe);
        if (!more || !ki_querypipe_is_valid(ctx->pipe)) {
            finish(ctx, record, lastSent);
            return;
        }
        if (record->synchronous) continue;
        if (ki_querypipe_overflowed(ctx->pipe)) {
            kiLogInfo(LOG_QUERY, "Result queue overflowed. Not rescheduling");
            record->stage = "executeSearchContextCracked_2 (overflow)";
            KIResultQueueRef q = ki_querypipe_get_queue(ctx->pipe);
            ki_result_queue_set_lowwater_mark(q, kLowWaterMark);
            ctx->priority = -1;
            ctx->resumeOthers();
            ki_resultqueue_add_lowwater_trigger(q, lowWaterRoutine, record);
            return;
        }
        record->stage = "executeSearchContextCracked_2";
        record->queueTime = TSAbsoluteTimeGetCurrent();
        KIJobRef job = ki_querypipe_copy_jobid(ctx->pipe);
        if (!job) {
            finish(ctx, record, false);
            return;
        }
        ctx->enqueue(executeSearchCtx2, record, job);
        ki_release_qid(job);
        return;
    }
}

}  // namespace

void search_ctx_free(search_ctx *record) {
    if (!record) return;
    if (!record->synchronous) delete record->owner;
    delete record;
}

// ---- KISearchCtx --------------------------------------------------------------------------------

KISearchCtx::~KISearchCtx() {
    if (itemsOfInterest) TSRelease(TSTypeRef(itemsOfInterest));
    if (scopes) TSRelease(TSTypeRef(scopes));
    if (fetchAttributes) TSRelease(TSTypeRef(fetchAttributes));
    if (rewrittenFetchAttributes) TSRelease(TSTypeRef(rewrittenFetchAttributes));
    if (contentMatches) TSRelease(TSTypeRef(contentMatches));
    if (pathMatches) TSRelease(TSTypeRef(pathMatches));
    if (user) TSRelease(TSTypeRef(user));
    kiquerynode_release(primary);
    kiquerynode_release(secondary);
    if (coalescing) TSRelease(TSTypeRef(coalescing));
    if (readHandle) db_release_files(db_files_token_t(readHandle));
    resumeOthers();
    for (int64_t i = 0; i < extraCount; ++i) db_free_query_node(extraNodes[i]);
    free(extraNodes);
    if (query) ki::query::query_release(query);
    ki_querypipe_release(pipe);
}

bool KISearchCtx::initContext(KIQueryRef q, KIRef idx, ki_querynode prim, ki_querynode sec,
                              TSArrayRef scopeList, uint32_t opts, const char **langs,
                              KIPathFilterRef, ki_querypipe_ref p, TSArrayRef fetch,
                              query_node_t *extra, int64_t extraN) {
    query = q ? ki::query::query_retain(q) : nullptr;
    if (query) {
        RLEOIDArrayRef items = ki_query_get_items_of_interest(query);
        if (items) itemsOfInterest = RLEOIDArrayRef(TSRetain(TSTypeRef(items)));
    }
    KIUserCtxRef u = ki_querypipe_get_userctx(p);
    user = u ? KIUserCtxRef(TSRetain(TSTypeRef(u))) : nullptr;
    pipe = ki_querypipe_retain(p);
    index = idx;
    languages = langs;
    primary = kiquerynode_retain(prim);
    secondary = sec ? kiquerynode_retain(sec) : nullptr;
    fetchAttributes = fetch ? TSArrayRef(TSRetain(TSTypeRef(fetch))) : nullptr;
    rewrittenFetchAttributes = nullptr;
    options = initialOptions = opts;
    kind = query ? ki_query_get_kind(query) : 0;
    if (opts & 0x40000) priority = -1;
    if (kind == 3)
        coalescing =
            TSDictionaryCreateMutable(nullptr, 0, nullptr, &kTSTypeDictionaryValueCallBacks);
    maxPerGroup = requestedPerGroup = query ? ki_query_get_mpg(query) : 0;
    if (scopeList && TSArrayGetCount(scopeList) > 0) {
        TSMutableArrayRef copy = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
        for (TSIndex i = 0; i < TSArrayGetCount(scopeList); ++i) {
            TSTypeRef v = TSArrayGetValueAtIndex(scopeList, i);
            if (v && TSGetTypeID(v) == TSStringGetTypeID() &&
                !TSStringHasSuffix(TSStringRef(v), TSSTR("/"))) {
                TSStringRef s = TSStringCreateWithFormat(nullptr, nullptr, TSSTR("%@/"), v);
                TSArrayAppendValue(copy, s);
                TSRelease(TSTypeRef(s));
            } else {
                TSArrayAppendValue(copy, v);
            }
        }
        scopes = copy;
        kiLogDebug(LOG_QUERY, "Scopes: %@", scopes);
    }
    extraNodes = extra;
    extraCount = extraN;
    return true;
}

ki_workqueue *KISearchCtx::queue(int slot) const {
    ki_workqueues *wq = ki_index_workqueues(index);
    return wq ? wq->queues[slot] : nullptr;
}

void KISearchCtx::suspendOthers() {
    for (int i = 0; i < priority; ++i) {
        ki_workqueue *q = queue(kKIQueueThrottledIndexQuery);
        if (!q) continue;
        kiLogInfo(LOG_QUERY, "Suspending root query scheduler");
        if (ki_work_scheduler *root = ki_scheduler_root(ki_workqueue_get_parent(q))) {
            KI_ASSERT(_stoken[i] == 0, "self->_stoken[i]==0");
            _stoken[i] = ki_scheduler_suspend_async(root);
        }
    }
    if (fsContext()) return;
    ki_workqueue *q = queue(kKIQueueVolumeQuery);
    if (!q) return;
    if (ki_work_scheduler *root = ki_scheduler_root(ki_workqueue_get_parent(q))) {
        int i = priority > 0 ? priority : 0;
        KI_ASSERT(i < 4, "i<4");
        KI_ASSERT(_stoken[i] == 0, "self->_stoken[i]==0");
        _stoken[i] = ki_scheduler_suspend_async(root);
    }
}

void KISearchCtx::resumeOthers() {
    for (auto &t : _stoken)
        if (t) {
            ki_scheduler_resume_with_token(t);
            t = nullptr;
        }
}

void KISearchCtx::executeSearchContext(KISearchCtx *ctx, bool synchronous) {
    auto *record = new search_ctx;
    record->ctx = record->owner = ctx;
    record->query = ctx->query;
    record->synchronous = synchronous;
    if (synchronous) {
        ctx->suspendOthers();
        executeSearchCtx_Start(record, false);
        return;
    }
    KIJobRef job = ki_querypipe_copy_jobid(ctx->pipe);
    if (!job) {
        search_ctx_free(record);
        return;
    }
    ki_querypipe_add_process(ctx->pipe);
    record->queueTime = TSAbsoluteTimeGetCurrent();
    record->stage = "executeSearchContextCracked";
    auto peek = ki_search_index_services().peekTasks;
    if (peek && peek(ctx->index, ctx->query ? query_tag(ctx->query) : 0, job, enqueueCmd, record)) {
        kiLogInfo(LOG_SCHEDULER, "Stalling query because the task has data in the set queue");
    } else {
        ctx->suspendOthers();
        ctx->enqueue(executeSearchCtx_Start, record, job);
    }
    ki_release_qid(job);
}

bool KISearchCtx::common_preIterate() {
    preIterateTime = TSAbsoluteTimeGetCurrent();
    readHandle = nullptr;
    if (datastore_info *store = ki_search_store(index)) readHandle = db_open_files(store);
    return true;
}

void KISearchCtx::common_postIterate() {
    if (readHandle) db_release_files(db_files_token_t(readHandle));
    readHandle = nullptr;
    postIterateTime = TSAbsoluteTimeGetCurrent();
}

int KISearchCtx::isObjectInQuery(CatInfoGotten *view, query_node_t tree, int flags) {
    if (!tree) return 1;
    QueryFunctionCallbackContext_OO cb(index, this, user, view);
    LazyGottenObject lazy(view);
    return db_eval_obj(ki_search_store(index), &lazy.lazy, tree, languages, cb.evalContext(),
                       flags != 0);
}

void KISearchCtx::populatePathMatches(TSStringRef key, ContentIndexDocSetRef set) {
    populate(pathMatches, key, set);
}
ContentIndexDocSetRef KISearchCtx::getPathMatchesDocSet(TSStringRef key) {
    return lookup(pathMatches, key);
}
void KISearchCtx::populateContentMatches(TSStringRef key, ContentIndexDocSetRef set) {
    populate(contentMatches, key, set);
}
ContentIndexDocSetRef KISearchCtx::getContentMatchesDocSet(TSStringRef key) {
    return lookup(contentMatches, key);
}
