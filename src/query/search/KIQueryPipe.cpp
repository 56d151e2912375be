// Query pipes: reference and process counts, the job under jobsLock, the out-of-results batch.
#include "query/search/KIQueryPipe.h"
#include "common/valuesets/RLEOIDArray.h"

#include <kestrum/KIResultQueue.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/KIHash.h"
#include "base/KILog.h"
#include "base/KIMutex.h"
#include "core/sched/KIJob.h"
#include "core/sched/KIJobRef.h"
#include "core/sched/KIResultQueue.h"
#include "core/user/KIUserCtx.h"
#include "query/KIQuery.h"

KIMutex jobsLock;

KICollectedValues::~KICollectedValues() {
    KIScopedLock lk(lock);
    for (TSMutableSetRef set : sets)
        if (set) TSRelease(TSTypeRef(set));
}

namespace {

constexpr size_t kReportLocks = 64;
KIMutex gReportLocks[kReportLocks];

ki_querypipe_ref root_of(ki_querypipe_ref p) {
    while (p && p->parent) p = p->parent;
    return p;
}

void hook_forget(void *pipe, KIJobRef) { ki_querypipe_forget_jobid(ki_querypipe_ref(pipe)); }
void hook_release(void *pipe) { ki_querypipe_release(ki_querypipe_ref(pipe)); }
const ki_job_query_hooks kJobHooks = {hook_forget, hook_release, nullptr, nullptr};

void install_job_hooks() {
    static std::once_flag once;
    std::call_once(once, [] { ki_job_set_query_hooks(&kJobHooks); });
}

}  // namespace

ki_querypipe_ref ki_create_querypipe(KIResultQueueRef queue, KIJobRef job, uint64_t cookie1,
                                     uint64_t cookie2, KIUserCtxRef user, bool gatherEvent) {
    install_job_hooks();
    auto *p = new __ki_querypipe;
    p->queue = ki_resultqueue_retain(queue);
    {
        KIScopedLock lk(jobsLock);
        p->job = ki_retain_qid(job);
    }
    p->sent = ki::rle_array_create_mutable(nullptr);
    p->cookie[0] = cookie1;
    p->cookie[1] = cookie2;
    p->gatherEvent = gatherEvent;
    if (user) p->user = KIUserCtxRef(TSRetain(TSTypeRef(user)));
    return p;
}

ki_querypipe_ref ki_querypipe_create_child(ki_querypipe_ref parent, bool flip) {
    auto *p = new __ki_querypipe;
    p->parent = ki_querypipe_retain(parent);
    p->cookie[0] = parent->cookie[0];
    p->cookie[1] = parent->cookie[1];
    p->gather.store(parent->gather.load());
    p->flip = flip;
    if (parent->user) p->user = KIUserCtxRef(TSRetain(TSTypeRef(parent->user)));
    return p;
}

ki_querypipe_ref ki_querypipe_retain(ki_querypipe_ref p) {
    if (p) p->refcount.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void ki_querypipe_release(ki_querypipe_ref p) {
    if (!p || p->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (p->parent) {
        ki_querypipe_release(p->parent);
    } else {
        ki_resultqueue_release(p->queue);
        if (p->sent) TSRelease(TSTypeRef(p->sent));
        if (RLEOIDMutableArrayRef d = p->decided.load()) TSRelease(TSTypeRef(d));
    }
    KIJobRef job;
    {
        KIScopedLock lk(jobsLock);
        job = p->job;
        p->job = nullptr;
    }
    ki_release_qid(job);
    if (p->user) TSRelease(TSTypeRef(p->user));
    delete p;
}

KIMutex &ki_querypipe_report_lock(ki_querypipe_ref pipe, oid_t oid) {
    const uint64_t h =
        QVHashQuick64(uint64_t(uintptr_t(root_of(pipe))) ^ (oid * 0x9E3779B97F4A7C15ULL));
    return gReportLocks[h % kReportLocks];
}

KIReportLocks::KIReportLocks(ki_querypipe_ref pipe, const oid_t *ids,
                             size_t count) NO_THREAD_SAFETY_ANALYSIS {
    static_assert(kReportLocks <= 64);
    for (size_t i = 0; i < count; ++i)
        held_ |= uint64_t(1) << (&ki_querypipe_report_lock(pipe, ids[i]) - gReportLocks);
    for (size_t i = 0; i < kReportLocks; ++i)
        if (held_ >> i & 1) gReportLocks[i].lock();
}

KIReportLocks::~KIReportLocks() NO_THREAD_SAFETY_ANALYSIS {
    for (size_t i = kReportLocks; i-- > 0;)
        if (held_ >> i & 1) gReportLocks[i].unlock();
}

void ki_querypipe_open_decided(ki_querypipe_ref pipe) {
    ki_querypipe_ref p = root_of(pipe);
    if (!p) return;
    KIScopedLock lk(p->endLock);
    if (p->closed.load() || p->decided.load()) return;
    p->decided.store(ki::rle_array_create_mutable(nullptr));
}

RLEOIDMutableArrayRef ki_querypipe_decided(ki_querypipe_ref pipe) {
    ki_querypipe_ref p = root_of(pipe);
    RLEOIDMutableArrayRef d = p ? p->decided.load() : nullptr;
    return d && !p->closed.load() ? d : nullptr;
}

void ki_querypipe_note_decided(ki_querypipe_ref pipe, oid_t oid) {
    if (RLEOIDMutableArrayRef d = ki_querypipe_decided(pipe)) ki::rle_array_add_oid(d, oid);
}

KIResultQueueRef ki_querypipe_get_queue(ki_querypipe_ref p) {
    p = root_of(p);
    return p ? p->queue : nullptr;
}
bool ki_querypipe_is_valid(ki_querypipe_ref p) {
    KIResultQueueRef q = ki_querypipe_get_queue(p);
    return q && ki_resultqueue_isvalid(q);
}
bool ki_querypipe_overflowed(ki_querypipe_ref p) {
    KIResultQueueRef q = ki_querypipe_get_queue(p);
    return q && ki_resultqueue_count(q) > 10;
}
const KICancelFlag *ki_querypipe_cancelptr(ki_querypipe_ref p) {
    KIResultQueueRef q = ki_querypipe_get_queue(p);
    return q ? ki_resultqueue_canceledPtr(q) : nullptr;
}
uint32_t ki_querypipe_storetag(ki_querypipe_ref p) {
    KIResultQueueRef q = ki_querypipe_get_queue(p);
    return q ? ki_resultqueue_storetag(q) : 0;
}
RLEOIDMutableArrayRef ki_querypipe_collected_results(ki_querypipe_ref p) {
    p = root_of(p);
    return p ? p->sent : nullptr;
}
KICollectedValues &ki_querypipe_collected_values(ki_querypipe_ref p) { return root_of(p)->values; }
int64_t ki_querypipe_sentcount(ki_querypipe_ref p) { return root_of(p)->sentCount.load(); }
void ki_querypipe_setsentcount(ki_querypipe_ref p, int64_t n) { root_of(p)->sentCount.store(n); }

KIJobRef ki_querypipe_copy_jobid(ki_querypipe_ref p) {
    p = root_of(p);
    if (!p) return nullptr;
    KIScopedLock lk(jobsLock);
    return ki_retain_qid(p->job);
}

void ki_querypipe_forget_jobid(ki_querypipe_ref p) {
    KIJobRef job;
    {
        KIScopedLock lk(jobsLock);
        job = p->job;
        p->job = nullptr;
    }
    ki_release_qid(job);
}

void ki_querypipe_add_process(ki_querypipe_ref p) {
    p->processes.fetch_add(1, std::memory_order_acq_rel);
}
int32_t ki_querypipe_process_count(ki_querypipe_ref p) { return p->processes.load(); }

KIResultBatch *ki_querypipe_new_batch(ki_querypipe_ref p, uint32_t kind) {
    auto *b = static_cast<KIResultBatch *>(calloc(1, sizeof(KIResultBatch)));
    KI_ASSERT(b != nullptr);
    b->kind = kind;
    b->job = ki_querypipe_copy_jobid(p);
    memcpy(b->storeCookie, p->cookie, sizeof b->storeCookie);
    return b;
}

void ki_querypipe_enqueue(ki_querypipe_ref p, KIResultBatch *b) {
    if (!b) return;
    KIResultQueueRef q = ki_querypipe_get_queue(p);
    if (!q || !ki_resultqueue_enqueue(q, b)) {
        kiLogDebug(LOG_QUERY, "Attempt to append to queue failed. Releasing result batch");
        ki_resultbatch_free(b);
    }
}

void ki_querypipe_remove_process(ki_querypipe_ref p, KIQueryRef query, KIResultBatch *batch) {
    KIScopedLock lk(p->endLock);
    int32_t c = p->processes.fetch_sub(1, std::memory_order_acq_rel) - 1;
    bool final = c == 0 || (c == 1 && p->gatherEvent);
    if (!final || p->parent) {
        ki_querypipe_enqueue(p, batch);
        if (!final) return;
    } else {
        kiLogInfo(LOG_QUERY, "Passing up out of results");
        uint32_t kind = kKIResultBatchOutOfResults | (c == 1 ? kKIResultBatchOutOfResultsExtra : 0);
        KIResultBatch *end = ki_querypipe_new_batch(p, kind);
        if (query) end->secondary = uint64_t(uintptr_t(ki_query_copyTimingInfo(query)));
        if (batch) {
            if (!p->queue || !ki_resultqueue_enqueue2(p->queue, batch, end)) {
                kiLogDebug(LOG_QUERY, "Attempt to append to queue failed. Releasing result batch");
                ki_resultbatch_free(batch);
                ki_resultbatch_free(end);
            }
        } else {
            ki_querypipe_enqueue(p, end);
        }
    }
    p->closed.store(true);
    if (p->user) ki::KIUserCtxDropScopeCache(p->user);
}

KIUserCtxRef ki_querypipe_get_userctx(ki_querypipe_ref p) { return p->user; }
const uint64_t *ki_querypipe_cookie(ki_querypipe_ref p) { return p->cookie; }
bool ki_querypipe_closed(ki_querypipe_ref p) { return p->closed.load(); }
bool ki_querypipe_counting(ki_querypipe_ref p) { return p->counting.load(); }
bool ki_querypipe_gather(ki_querypipe_ref p) { return p->gather.load(); }
void ki_querypipe_set_counting(ki_querypipe_ref p) { p->counting.store(true); }
void ki_querypipe_end_gather(ki_querypipe_ref p) { p->gather.store(false); }
bool ki_querypipe_parented(ki_querypipe_ref p) { return p->parent != nullptr; }

bool ki_querypipe_adding(ki_querypipe_ref p) {
    bool adding = true;
    for (; p && p->parent; p = p->parent)
        if (p->flip) adding = !adding;
    return adding;
}
