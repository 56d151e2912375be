// Exported result queues and batches. A NULL queue gives the empty result (NULL, 0, false) and a
// NULL batch or the end marker frees nothing.
#include <kestrum/KIResultQueue.h>

#include "api/ApiCall.h"
#include "core/sched/KIResultQueue.h"

using ki::api::call;

extern "C" {

KI_EXPORT KIResultQueueRef KIResultQueueCreate(uint32_t storeTag) noexcept {
    return call(__func__, nullptr, [&] { return ki_resultqueue_create(storeTag); });
}

KI_EXPORT KIResultQueueRef KIResultQueueRetain(KIResultQueueRef queue) noexcept {
    if (!queue) return nullptr;
    return call(__func__, nullptr, [&] { return ki_resultqueue_retain(queue); });
}

KI_EXPORT void KIResultQueueRelease(KIResultQueueRef queue) noexcept {
    if (!queue) return;
    call(__func__, [&] { ki_resultqueue_release(queue); });
}

KI_EXPORT KIResultBatch *KIResultQueueDequeue(KIResultQueueRef queue, double timeout) noexcept {
    if (!queue) return nullptr;
    return call(__func__, nullptr, [&] { return ki_resultqueue_dequeue(queue, timeout); });
}

KI_EXPORT void KIResultQueueCancel(KIResultQueueRef queue) noexcept {
    if (!queue) return;
    call(__func__, [&] { ki_resultqueue_cancel(queue); });
}

KI_EXPORT Boolean KIResultQueueSetWakeupTrigger(KIResultQueueRef queue,
                                                KIResultQueueTrigger function,
                                                void *context) noexcept {
    if (!queue || !function) return false;
    return call(__func__, false,
                [&] { return ki_resultqueue_set_wakeup_trigger(queue, function, context); });
}

KI_EXPORT int64_t KIResultQueueGetEnqueuedSize(KIResultQueueRef queue) noexcept {
    if (!queue) return 0;
    return call(__func__, 0, [&] { return ki_resultqueue_enqueued_size(queue); });
}

KI_EXPORT double KIResultQueueGetLastPollTime(KIResultQueueRef queue) noexcept {
    if (!queue) return 0;
    return call(__func__, 0, [&] { return ki_resultqueue_last_poll_time(queue); });
}

KI_EXPORT KIResultBatch *KIWaitResults(KIResultQueueRef queue, double timeout) noexcept {
    if (!queue) return nullptr;
    return call(__func__, nullptr, [&] { return ki_resultqueue_wait(queue, timeout); });
}

KI_EXPORT void KIResultBatchFree(KIResultBatch *batch) noexcept {
    if (!batch || batch == kKIResultQueueEndMarker) return;
    call(__func__, [&] { ki_resultbatch_free(batch); });
}

}  // extern "C"
