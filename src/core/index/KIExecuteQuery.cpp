// KIExecuteQuery and the registration it queues: the job, the root pipe, then on the passive
// Helper queue, for a live query, the live registration, and the stub run with its scopes.
// The job's own mutex orders storing the live registration against KICancel.
#include <cstring>

#include "base/KILog.h"
#include "core/index/KICISelect.h"
#include "core/index/KILiveQuery.h"
#include "core/index/KIQueryRun.h"
#include "core/index/KIStoreMetadata.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIJob.h"
#include "query/KIQuery.h"
#include "query/QueryScopes.h"
#include "query/search/KISearchIndex.h"

namespace {

struct RegisterWork {
    ki_query_run_ctx *run;  // the stub run takes it over
    KIJobRef job;           // the registration's reference
    KIQueryRef query;       // one reference
    ki_querypipe_ref pipe;  // one reference
};

void free_run(ki_query_run_ctx *run) {
    ki_querypipe_release(run->pipe);
    ki::query::query_release(run->query);
    delete run;
}

}  // namespace

KIJobRef ki_execute_query(KIRef index, KIQueryRef query, KIResultQueueRef queue, void *context) {
    if (!index || !query || !queue) return nullptr;
    KIJobRef job = ki_create_jobref();
    ki_job_set_index(job, index);
    const uint8_t *cookie = ki_storecookie(index);
    uint64_t words[2] = {};
    if (cookie) std::memcpy(words, cookie, sizeof words);
    ki_querypipe_ref pipe =
        ki_create_querypipe(queue, job, words[0], words[1], _ki_query_get_user(query),
                            _ki_query_needs_gather_event(query));
    kiLogInfo(LOG_QUERY, "Starting query %@", ki_query_get_querystring(query));
    ki_job_set_pipe(job, pipe);  // the job keeps the creation reference
    auto *run = new ki_query_run_ctx;
    run->index = index;
    run->query = ki::query::query_retain(query);
    run->pipe = ki_querypipe_retain(pipe);
    run->word = uint64_t(reinterpret_cast<uintptr_t>(context));
    ki_querypipe_add_process(pipe);
    // A new job carries two references: the caller's and this registration's.
    auto *work =
        new RegisterWork{run, job, ki::query::query_retain(query), ki_querypipe_retain(pipe)};
    ki_enqueue_routine(index, job, finishRegisterQuery, work, 0, 0, kKIQueueHelperPassive);
    return job;
}

void finishRegisterQuery(void *context, Boolean canceled) {
    auto *work = static_cast<RegisterWork *>(context);
    KIRef index = work->run->index;
    KIQueryRef query = work->query;
    if (!canceled && !ki_job_canceled(work->job)) {
        // A live query is registered before its first run starts searching: a change made
        // while the first run searches still reaches it (registered after, a change made once
        // the search had passed the item was lost).
        if (ki_query_islive(query) && ki_queryHasLiveScopes(query) &&
            !(index->options & (kKIOptionReadOnly | kKIOptionNoStores))) {
            if (ki_livequery_ref live = ki_add_livequery(index, query, work->pipe)) {
                if (!ki_job_set_livequery_unless_canceled(work->job, live)) {
                    ki_remove_livequery(index, live);
                    ki_livequery_release(live);
                }
            }
        }
        // The scope terms are resolved by the stub run, in its own copy of the tree.
        ki_setup_run_stubquery(work->run);
        work->run = nullptr;
    } else {
        free_run(work->run);
    }
    ki_querypipe_remove_process(work->pipe, query, nullptr);
    ki_querypipe_release(work->pipe);
    ki::query::query_release(query);
    ki_release_qid(work->job);
    delete work;
}
