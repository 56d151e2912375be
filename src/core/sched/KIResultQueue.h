// Result queues, producer side: appends with byte accounting, holds on the wake-up trigger and
// low-water triggers on which producers that got too far ahead park themselves.
#pragma once

#include <kestrum/KIResultQueue.h>

#include <cstdint>

#include "base/KICancel.h"

// The queue operations behind the exported KIResultQueue... calls (src/api), same meanings; a
// NULL queue or batch does nothing.
KIResultQueueRef ki_resultqueue_create(uint32_t storeTag);
KIResultQueueRef ki_resultqueue_retain(KIResultQueueRef queue);
void ki_resultqueue_release(KIResultQueueRef queue);
KIResultBatch *ki_resultqueue_dequeue(KIResultQueueRef queue, double timeout);
// KIWaitResults: waits whole seconds; records no poll and does not refuse a canceled queue.
KIResultBatch *ki_resultqueue_wait(KIResultQueueRef queue, double timeout);
void ki_resultqueue_cancel(KIResultQueueRef queue);
bool ki_resultqueue_set_wakeup_trigger(KIResultQueueRef queue, KIResultQueueTrigger function,
                                       void *context);
int64_t ki_resultqueue_enqueued_size(KIResultQueueRef queue);
double ki_resultqueue_last_poll_time(KIResultQueueRef queue);
void ki_resultbatch_free(KIResultBatch *batch);

// False on a canceled queue (or when the ring cannot grow): the batch stays with the caller.
[[nodiscard]] bool ki_resultqueue_enqueue(KIResultQueueRef queue, KIResultBatch *batch);
[[nodiscard]] bool ki_resultqueue_enqueue2(KIResultQueueRef queue, KIResultBatch *first,
                                           KIResultBatch *second);
void ki_resultqueue_stop(KIResultQueueRef queue);
void ki_resultqueue_start(KIResultQueueRef queue);
void ki_resultqueue_add_lowwater_trigger(KIResultQueueRef queue, KIResultQueueTrigger function,
                                         void *context);
void ki_result_queue_set_lowwater_mark(KIResultQueueRef queue, uint32_t count);
uint32_t ki_resultqueue_count(KIResultQueueRef queue);
bool ki_resultqueue_isvalid(KIResultQueueRef queue);
// The queue's cancel flag, set by KIResultQueueCancel, for work that polls it without the lock.
const KICancelFlag *ki_resultqueue_canceledPtr(KIResultQueueRef queue);
uint32_t ki_resultqueue_storetag(KIResultQueueRef queue);
// The bytes a batch is charged while it waits for the caller.
int64_t countForBatch(const KIResultBatch *batch);
