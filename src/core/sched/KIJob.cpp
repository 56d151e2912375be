// Jobs and the routing of work to an index's queues. A job's mutex guards its canceled byte, live
// query and pipe, so that testing canceled and enqueueing is one step against ki_job_cancel.
#include "core/sched/KIJob.h"

#include <kestrum/KIResultQueue.h>

#include <atomic>
#include <mutex>

#include "base/KICancel.h"
#include "base/KILog.h"

// Keeps a reference-counted job that can be cancelled, and sends units of work to one of an
// index's queues by slot number. The enqueue calls reduce to one helper, which tests the job's
// cancel flag and appends the unit under the job's mutex; with no queue, or for a cancelled job,
// the unit's function is called at once with canceled set. Cancelling takes the same mutex to cut
// the job from its pipe and live query before it sets the flag. The hooks and the queue resolver
// are process-wide pointers and may be unset.
struct __KIJob {
    std::atomic<int32_t> refs{2};  // the caller's and the registration's
    KIRef index = nullptr;
    std::mutex mutex;  // guards the three fields below
    void *liveQuery = nullptr;
    void *pipe = nullptr;   // referenced
    KICancelFlag canceled;  // set under mutex; read without it by running units
};

namespace {

std::atomic<const ki_job_query_hooks *> gHooks{nullptr};
std::atomic<ki_index_workqueues_fn> gResolver{nullptr};

void enqueue_locked_or_cancel(KIJobRef job, ki_workqueue *queue, ki_work_function_t function,
                              void *context, uint64_t tag, uint64_t jobId) {
    // With no queue to run it, the function still gets its one call, so that it can give up its
    // context.
    if (!queue) {
        function(context, 1);
        return;
    }
    if (!job) {
        ki_enqueue_work_for_job(queue, function, context, nullptr, tag, jobId);
        return;
    }
    // The lock spans the test and the enqueue. A cancel that comes first is seen here; one that
    // comes later is seen by work_fun, which tests the job again before it calls the function.
    std::unique_lock lk(job->mutex);
    if (!job->canceled.is_set()) {
        ki_enqueue_work_for_job(queue, function, context, job, tag, jobId);
        return;
    }
    // std::mutex is not recursive and the function may use the job, so the lock is given up before
    // the call.
    lk.unlock();
    function(context, 1);
}

ki_workqueue *queue_of(KIRef index, int slot) {
    // An unset resolver, a null index, a slot outside 0 to kKIQueueCount - 1 and an empty slot all
    // end in null, which enqueueing turns into a canceled call and prewaking ignores.
    ki_workqueues *wq = ki_index_workqueues(index);
    return wq && slot >= 0 && slot < kKIQueueCount ? wq->queues[slot] : nullptr;
}

}  // namespace

void ki_job_set_query_hooks(const ki_job_query_hooks *hooks) { gHooks.store(hooks); }
void ki_set_index_workqueues_resolver(ki_index_workqueues_fn resolver) {
    gResolver.store(resolver);
}
ki_workqueues *ki_index_workqueues(KIRef index) {
    ki_index_workqueues_fn r = gResolver.load();
    return r && index ? r(index) : nullptr;
}

KIJobRef ki_create_jobref() { return new __KIJob; }

KIJobRef ki_retain_qid(KIJobRef job) {
    if (job) job->refs.fetch_add(1, std::memory_order_relaxed);
    return job;
}

void ki_release_qid(KIJobRef job) {
    // Only the call that takes the count from 1 to 0 goes on. No other holder is left then, so the
    // pipe is read without the mutex.
    if (!job || job->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const ki_job_query_hooks *h = gHooks.load();
    if (job->pipe && h && h->release_pipe) h->release_pipe(job->pipe);
    delete job;
}

bool ki_job_canceled(KIJobRef job) { return job && job->canceled.is_set(); }

// The index is not guarded by the mutex, so it has to be set before another thread can cancel the
// job.
void ki_job_set_index(KIJobRef job, KIRef index) { job->index = index; }
void ki_job_set_pipe(KIJobRef job, void *pipe) {
    std::lock_guard lk(job->mutex);
    job->pipe = pipe;
}
void *ki_job_copy_pipe(KIJobRef job, void *(*retain)(void *pipe)) {
    if (!job) return nullptr;
    // The retain runs under the lock because a cancel may drop the job's own pipe reference as
    // soon as the lock is free.
    std::lock_guard lk(job->mutex);
    return job->pipe ? retain(job->pipe) : nullptr;
}
void ki_job_set_livequery(KIJobRef job, void *query) {
    std::lock_guard lk(job->mutex);
    job->liveQuery = query;
}

bool ki_job_set_livequery_unless_canceled(KIJobRef job, void *query) {
    std::lock_guard lk(job->mutex);
    // On false nothing is stored and the cancel has already passed, so it will not remove this
    // registration; that stays with the caller.
    if (job->canceled.is_set()) return false;
    job->liveQuery = query;
    return true;
}

bool ki_job_cancel(KIRef index, KIJobRef job) {
    if (!job) return true;
    // This extra reference keeps the job, and the mutex inside it, alive until the lock is
    // released. A job with its initial two references goes 2, 3, 2, 1: the second release is the
    // caller's.
    ki_retain_qid(job);
    const ki_job_query_hooks *h = gHooks.load();
    {
        std::lock_guard lk(job->mutex);
        if (job->pipe) {
            if (h && h->forget_jobid) h->forget_jobid(job->pipe, job);
            if (h && h->release_pipe) h->release_pipe(job->pipe);
            // Cleared so that the final ki_release_qid does not release the pipe a second time.
            job->pipe = nullptr;
        }
        // A live query is removed only through the index the job belongs to; with another index it
        // stays registered.
        if (job->liveQuery && job->index == index) {
            if (h && h->remove_livequery) h->remove_livequery(index, job->liveQuery);
            if (h && h->release_livequery) h->release_livequery(job->liveQuery);
            job->liveQuery = nullptr;
        }
        job->canceled.set();
    }
    ki_release_qid(job);
    ki_release_qid(job);
    return true;
}

void ki_enqueue_routine(KIRef index, KIJobRef job, ki_work_function_t function, void *context,
                        uint64_t tag, uint64_t jobId, int queueSlot) {
    enqueue_locked_or_cancel(job, queue_of(index, queueSlot), function, context, tag, jobId);
}

void ki_prewake_routine_queue(KIRef index, int queueSlot) {
    if (ki_workqueue *q = queue_of(index, queueSlot))
        ki_dispatch_prewake(ki_workqueue_get_dispatch_queue(q));
}

void ki_enqueue_routine_on_queue(ki_workqueue *queue, KIJobRef job, ki_work_function_t function,
                                 void *context, uint64_t tag, uint64_t jobId) {
    enqueue_locked_or_cancel(job, queue, function, context, tag, jobId);
}

void ki_sdb_enqueue(KIRef index, KIJobRef job, ki_work_function_t function, void *context,
                    int priority) {
    KI_ASSERT(queue_of(index, kKIQueueIndexQuery) != nullptr,
              "ref->workqueues.queues[KI_QUERY_QUEUE_IDX]!=0");
    // Priorities of -1 and below go to the throttled queue, 0 to the normal one, 1 and above to
    // the fast one.
    const int slot = priority <= -1  ? kKIQueueThrottledIndexQuery
                     : priority == 0 ? kKIQueueIndexQuery
                                     : kKIQueueFastIndexQuery;
    ki_enqueue_routine(index, job, function, context, 0, 0, slot);
}

void ki_fs_enqueue(KIRef index, KIJobRef job, ki_work_function_t function, void *context,
                   bool throttled) {
    KI_ASSERT(queue_of(index, kKIQueueVolumeQuery) != nullptr,
              "ref->workqueues.queues[KI_FS_QUEUE_IDX]!=0");
    ki_enqueue_routine(index, job, function, context, 0, 0,
                       throttled ? kKIQueueThrottledVolumeQuery : kKIQueueVolumeQuery);
}

void ki_getattr_enqueue(KIRef index, KIJobRef job, ki_work_function_t function, void *context) {
    ki_enqueue_routine(index, job, function, context, 0, 0, kKIQueueFetch);
}

void ki_setattr_enqueue(KIRef index, KIJobRef job, ki_work_function_t function, void *context,
                        uint64_t tag, uint64_t jobId) {
    ki_enqueue_routine(index, job, function, context, tag, jobId, kKIQueueSetAttributes);
}

bool peekTasks(KIRef index, uint64_t tag, const uint64_t *jobIds, uint32_t count, KIJobRef job,
               ki_work_function_t function, void *context) {
    ki_workqueues *wq = ki_index_workqueues(index);
    if (!wq) return false;
    {
        // Held over both the peek and the append, so that the defer queue is not changed between
        // them by code that takes this lock.
        KIMutexLock lk(wq->deferLock);
        ki_workqueue *defer = wq->queues[kKIQueueDefer];
        if (defer && ki_peek_queue(defer, tag, jobIds, count)) {
            // Tag 0 keeps the routine itself out of the tag counts, so a later peek does not take
            // it for a pending update.
            ki_enqueue_routine_on_queue(defer, job, function, context, 0, 0);
            return true;
        }
    }
    ki_workqueue *set = wq->queues[kKIQueueSetAttributes];
    if (set && ki_peek_queue(set, tag, jobIds, count)) {
        ki_setattr_enqueue(index, job, function, context, 0, 0);
        return true;
    }
    // The function has not been called here, so the context still belongs to the caller.
    return false;
}

namespace {
void delayed_op_hold(void *context, Boolean canceled) {
    if (canceled) {
        auto *c = static_cast<ki_delayed_op_ctx *>(context);
        c->completion(c->argument, 1);
        delete c;
        return;
    }
    delayed_op_final(context);
}
}  // namespace

void delayed_op0(void *context, Boolean canceled) {
    auto *c = static_cast<ki_delayed_op_ctx *>(context);
    if (canceled) {
        c->completion(c->argument, 1);
        delete c;
        return;
    }
    // No job is attached, so only the state of the queue or its scheduler can cancel this step.
    // Ownership of the context passes to the hold unit.
    ki_enqueue_routine(c->index, nullptr, delayed_op_hold, c, 0, 0, kKIQueueHold);
}

void delayed_op_final(void *context) {
    auto *c = static_cast<ki_delayed_op_ctx *>(context);
    c->completion(c->argument, 0);
    delete c;
}

// ---- Helper work of the host ----

void ki_schedule_operation(KIRef index, KIWorkFunction function, void *context) {
    ki_enqueue_routine(index, nullptr, function, context, 0, 0, kKIQueueHelperPassive);
}
void ki_schedule_background_operation(KIRef index, KIWorkFunction function, void *context) {
    ki_enqueue_routine(index, nullptr, function, context, 0, 0, kKIQueueHelperThrottled);
}
void ki_schedule_disk_operation(KIRef index, KIWorkFunction function, void *context) {
    ki_enqueue_routine(index, nullptr, function, context, 0, 0, kKIQueueVolumeQuery);
}
