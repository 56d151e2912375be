// Result queues, producer side: appends with byte accounting, holds on the wake-up trigger and
// low-water triggers on which producers that got too far ahead park themselves.
#pragma once

#include <kestrum/KIResultQueue.h>

#include <cstdint>

#include "base/KICancel.h"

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
