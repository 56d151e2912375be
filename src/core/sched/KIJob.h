// Jobs: the cancellable handle of one query or bulk fetch, carried by every unit queued for it,
// and the routing of each kind of work to its work queue. The job's mutex makes the canceled test
// and the enqueue one step, so no unit of a cancelled job runs normally and none is lost.
#pragma once

#include <kestrum/KIResultQueue.h>
#include <kestrum/KITypes.h>

#include <cstdint>

#include "core/sched/KIJobRef.h"
#include "core/sched/KIScheduler.h"

// What a job needs of the query engine when it is cancelled or freed; unset hooks are skipped.
struct ki_job_query_hooks {
    void (*forget_jobid)(void *pipe, KIJobRef job);      // the pipe forgets the job
    void (*release_pipe)(void *pipe);                    // drops the job's pipe reference
    void (*remove_livequery)(KIRef index, void *query);  // unregisters a live query
    void (*release_livequery)(void *query);
};
void ki_job_set_query_hooks(const ki_job_query_hooks *hooks);

// How an index finds its work queues (set by the index layer; tests set their own). Without one,
// or for an index it does not know (null), routines run at once with canceled set.
typedef ki_workqueues *(*ki_index_workqueues_fn)(KIRef index);
void ki_set_index_workqueues_resolver(ki_index_workqueues_fn resolver);
ki_workqueues *ki_index_workqueues(KIRef index);

// KICancel: cancels the job (NULL: nothing) and gives up the caller's reference; always true.
bool ki_job_cancel(KIRef index, KIJobRef job);

// Host work for _KISchedule...Operation, on the passive helper, throttled helper and volume
// query queues; called once as (context, canceled), at once and canceled without queues.
void ki_schedule_operation(KIRef index, KIWorkFunction function, void *context);
void ki_schedule_background_operation(KIRef index, KIWorkFunction function, void *context);
void ki_schedule_disk_operation(KIRef index, KIWorkFunction function, void *context);

// Record what the job belongs to; the pipe reference passes to the job.
void ki_job_set_index(KIJobRef job, KIRef index);
void ki_job_set_pipe(KIJobRef job, void *pipe);
void ki_job_set_livequery(KIJobRef job, void *query);
// Stores the live-query registration unless the job was cancelled: false (nothing stored) then.
bool ki_job_set_livequery_unless_canceled(KIJobRef job, void *query);
// The job's pipe with retain applied under the job's lock (NULL when it has none, or NULL job).
void *ki_job_copy_pipe(KIJobRef job, void *(*retain)(void *pipe));

void ki_enqueue_routine(KIRef index, KIJobRef job, ki_work_function_t function, void *context,
                        uint64_t tag, uint64_t jobId, int queueSlot);
// Work for the index's queue in queueSlot follows shortly: its pool readies a thread.
void ki_prewake_routine_queue(KIRef index, int queueSlot);
void ki_enqueue_routine_on_queue(ki_workqueue *queue, KIJobRef job, ki_work_function_t function,
                                 void *context, uint64_t tag, uint64_t jobId);
void ki_sdb_enqueue(KIRef index, KIJobRef job, ki_work_function_t function, void *context,
                    int priority);
void ki_fs_enqueue(KIRef index, KIJobRef job, ki_work_function_t function, void *context,
                   bool throttled);
void ki_getattr_enqueue(KIRef index, KIJobRef job, ki_work_function_t function, void *context);
void ki_setattr_enqueue(KIRef index, KIJobRef job, ki_work_function_t function, void *context,
                        uint64_t tag, uint64_t jobId);
// True when the routine was queued behind pending updates of the tag (and, with count > 0, of
// one of the job ids) on the defer queue or on Set Attributes.
bool peekTasks(KIRef index, uint64_t tag, const uint64_t *jobIds, uint32_t count, KIJobRef job,
               ki_work_function_t function, void *context);

// Steps of a synchronised operation (heap context, freed by the last step): delayed_op0 re-queues
// the context on the hold queue, whose unit ends in delayed_op_final; a cancelled step completes
// it with canceled set.
struct ki_delayed_op_ctx {
    void *argument;
    KIRef index;
    void (*completion)(void *argument, Boolean canceled);
};
void delayed_op0(void *context, Boolean canceled);
void delayed_op_final(void *context);
