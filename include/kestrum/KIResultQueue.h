/* Result queues, result batches, jobs and the exported scheduling entry points. Producers append
   batches on work threads; the caller dequeues them and frees each with KIResultBatchFree. */
#ifndef KESTRUM_KIRESULTQUEUE_H
#define KESTRUM_KIRESULTQUEUE_H

#include <kestrum/KITypes.h>

KI_EXTERN_C_BEGIN

/* Work and triggers are called once as (context, canceled). */
typedef void (*KIWorkFunction)(void *context, Boolean canceled);
typedef void (*KIResultQueueTrigger)(void *context, Boolean canceled);

/* Kinds of result batches. */
enum {
    kKIResultBatchPaths = 0,        /* primary: heap block of path records; secondary: count */
    kKIResultBatchResults = 1,      /* primary: QVStoreOIDArrayRef; secondary: plist bytes or 0 */
    kKIResultBatchAttributes = 2,   /* primary: plist bytes */
    kKIResultBatchNames = 3,        /* primary: plist bytes */
    kKIResultBatchOutOfResults = 4, /* secondary: timing information or 0 */
    kKIResultBatchOutOfResultsExtra = 5,
    kKIResultBatchCount = 6,  /* primary: the count */
    kKIResultBatchCommand = 7 /* as kind 1, for a non-zero result command */
};

/* Size charged per path record of kind 0. */
#define kKIResultPathRecordCharge 80

/* End marker of a cancelled bulk attribute fetch: an entry, not a batch; never freed. */
#define kKIResultQueueEndMarker ((KIResultBatch *)~(uintptr_t)0)

/* Batches are malloc blocks; KIResultBatchFree frees the payloads and the block. */
typedef struct KIResultBatch {
    uint32_t kind;
    KIJobRef job;            /* a reference the batch owns, or NULL */
    uint8_t storeCookie[16]; /* identity of the index's object store */
    uint64_t primary;
    uint64_t secondary;
    uint64_t uniqueCount;   /* counting queries: results after duplicates were removed */
    uint32_t resultCommand; /* kind 7 */
} KIResultBatch;

KI_EXPORT KIResultQueueRef KIResultQueueCreate(uint32_t storeTag) KI_NOEXCEPT;
KI_EXPORT KIResultQueueRef KIResultQueueRetain(KIResultQueueRef queue) KI_NOEXCEPT;
KI_EXPORT void KIResultQueueRelease(KIResultQueueRef queue) KI_NOEXCEPT;
/* The oldest batch, waiting up to timeout seconds (0: no wait); NULL when none or canceled. */
KI_EXPORT KIResultBatch *KIResultQueueDequeue(KIResultQueueRef queue, double timeout) KI_NOEXCEPT;
/* Also wakes every thread waiting in KIResultQueueDequeue or KIWaitResults: they return NULL. */
KI_EXPORT void KIResultQueueCancel(KIResultQueueRef queue) KI_NOEXCEPT;
/* False when a trigger is already armed. */
KI_EXPORT Boolean KIResultQueueSetWakeupTrigger(KIResultQueueRef queue,
                                                KIResultQueueTrigger function,
                                                void *context) KI_NOEXCEPT;
KI_EXPORT int64_t KIResultQueueGetEnqueuedSize(KIResultQueueRef queue) KI_NOEXCEPT;
KI_EXPORT double KIResultQueueGetLastPollTime(KIResultQueueRef queue) KI_NOEXCEPT;
/* Waits whole seconds (the time-out cut) for a batch; NULL on time-out or a cancel. */
KI_EXPORT KIResultBatch *KIWaitResults(KIResultQueueRef queue, double timeout) KI_NOEXCEPT;
KI_EXPORT void KIResultBatchFree(KIResultBatch *batch) KI_NOEXCEPT;

/* Cancels the job and gives up the caller's reference; always true. */
KI_EXPORT Boolean KICancel(KIRef index, KIJobRef job) KI_NOEXCEPT;

KI_EXPORT void _KIScheduleOperation(KIRef index, KIWorkFunction function,
                                    void *context) KI_NOEXCEPT;
KI_EXPORT void _KIScheduleDiskOperation(KIRef index, KIWorkFunction function,
                                        void *context) KI_NOEXCEPT;
KI_EXPORT void _KIScheduleBackgroundOperation(KIRef index, KIWorkFunction function,
                                              void *context) KI_NOEXCEPT;

KI_EXTERN_C_END

#endif
