// Result queues: the ring's mutex guards every field but the reference count; triggers are always
// called after the mutex is released, so a trigger may call back into the queue.
#include "core/sched/KIResultQueue.h"

#include <host/QVPlistBytes.h>
#include <host/QVStoreOIDArray.h>
#include <host/Tessel.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/KICancel.h"
#include "base/KILog.h"
#include "base/KIMutex.h"
#include "core/sched/KIJobRef.h"
#include "core/sched/KISimpleQueue.h"

namespace {

// Failed checks of the result queues carry this module word.
constexpr char kModule[] = "KIResultQueue";

struct Trigger {
    KIResultQueueTrigger function;
    void *context;
};

}  // namespace

// A ring of batches shared by producers, which append, and a consumer, which dequeues. The wake-up
// trigger tells the consumer that there is something to take; low-water triggers tell parked
// producers that the ring has run down. Both kinds fire once: they are removed from the queue
// under the mutex and called after it is released.
struct __KIResultQueue {
    ki_simple_queue *ring;  // set once; its mutex guards the fields marked so
    std::atomic<int32_t> refs{1};
    KICancelFlag canceled;  // set under the ring's mutex; polled without it by long searches
    // With 0, no low-water trigger can become due, since a count is never below 0.
    uint32_t lowWaterMark GUARDED_BY(ring->mutex) = 0;
    std::vector<Trigger> lowWater GUARDED_BY(ring->mutex);
    Trigger wakeup GUARDED_BY(ring->mutex){nullptr, nullptr};
    double lastPollTime GUARDED_BY(ring->mutex) = 0;
    int64_t enqueuedSize GUARDED_BY(ring->mutex) = 0;
    uint32_t storeTag = 0;  // set once
    // While above 0, appends still go in but the wake-up trigger is held back.
    uint32_t stopCount GUARDED_BY(ring->mutex) = 0;
};

namespace {

constexpr uint32_t kInitialRingSize = 4;
constexpr int64_t kChargePerId = 8;

// The vector is a run of groups, each a header word with a count in its low 16 bits, followed by
// that many ids. With counts 3 and 2 in six words (3, a, b, c, 2, d) the steps add 3 and then 1,
// giving 4.
int64_t oid_count(QVStoreOIDArrayRef array) {
    if (!array) return 0;
    const uint64_t *w = QVStoreOIDArrayGetVector(array);
    const int64_t n = QVStoreOIDArrayGetVectorCount(array);
    int64_t ids = 0;
    for (int64_t i = 0; i < n;) {
        const int64_t c = static_cast<int64_t>(w[i] & 0xFFFF);
        // A count that reaches past the end of the vector is cut to the words that are left.
        ids += std::min(c, n - i - 1);
        i += 1 + c;
    }
    return ids;
}

int64_t plist_bytes(uint64_t value) {
    return value ? QVPlistBytesGetLength(reinterpret_cast<QVPlistBytesRef>(value)) : 0;
}

void release_object(uint64_t value) {
    if (value) TSRelease(reinterpret_cast<TSTypeRef>(value));
}

void call_all(const std::vector<Trigger> &triggers, Boolean canceled) {
    for (const Trigger &t : triggers) t.function(t.context, canceled);
}

void free_entry(void *entry) {
    // The end marker is a sentinel pointer and not an allocated batch, so it must not reach the
    // free.
    if (entry != kKIResultQueueEndMarker) ki_resultbatch_free(static_cast<KIResultBatch *>(entry));
}

// Takes the low-water triggers when fewer than the mark remain.
bool take_lowwater_if_below(KIResultQueueRef q, std::vector<Trigger> &out)
    REQUIRES(q->ring->mutex) {
    // The test is strict: with a mark of 4, a count of 4 leaves the triggers parked and a count of
    // 3 takes them all.
    if (ki_simplequeue_count_locked(q->ring) >= q->lowWaterMark) return false;
    out.swap(q->lowWater);
    return true;
}

// The take of both dequeues: accounting and low-water triggers, as KIResultQueueDequeue documents.
KIResultBatch *take(KIResultQueueRef q, double timeout, bool poll) {
    std::vector<Trigger> fire;
    void *entry;
    {
        KIMutexLock lk(q->ring->mutex);
        if (poll) {
            // The time is recorded before the cancel test, so a poll of a canceled queue counts as
            // a poll too.
            q->lastPollTime = TSAbsoluteTimeGetCurrent();
            if (q->canceled.is_set()) return nullptr;
        }
        entry = ki_dequeue_locked(q->ring);
        if (entry) {
            take_lowwater_if_below(q, fire);
        } else if (timeout > 0) {
            bool taken = take_lowwater_if_below(q, fire);
            // A cancel ends the wait at once, and the waiter returns none.
            entry = ki_dequeue_wait_locked(q->ring, static_cast<float>(std::min(timeout, 1e9)),
                                           &q->canceled);
            // A second take after a successful first one would swap the triggers already held in
            // fire back into the queue, hence the flag.
            if (!taken) take_lowwater_if_below(q, fire);
        }
        // The charge is computed again from the batch, so a batch must not change size between
        // append and take, or the total would drift.
        if (entry && entry != kKIResultQueueEndMarker)
            q->enqueuedSize -= countForBatch(static_cast<KIResultBatch *>(entry));
    }
    call_all(fire, 0);
    return static_cast<KIResultBatch *>(entry);
}

bool append(KIResultQueueRef q, KIResultBatch *const *batches, int n) {
    Trigger fire{nullptr, nullptr};
    bool wake = false;
    {
        KIMutexLock lk(q->ring->mutex);
        // On a canceled queue nothing is appended and the batches remain the caller's to free.
        if (q->canceled.is_set()) return false;
        for (int i = 0; i < n; ++i) {
            if (!ki_enqueue_locked_unwoken(q->ring, batches[i], &wake)) {
                // Ring cannot grow: take back what this call appended, newest first.
                for (int j = i - 1; j >= 0; --j) {
                    // Steps the end back by one with wrap-around, which relies on a ring size that
                    // is a power of two: with size 4, end 0 becomes (0 + 4 - 1) & 3 = 3. Either
                    // all n batches are in the ring or none is.
                    q->ring->end = (q->ring->end + q->ring->size - 1) & (q->ring->size - 1);
                    q->ring->slots[q->ring->end] = nullptr;
                    q->enqueuedSize -= countForBatch(batches[j]);
                }
                return false;
            }
            q->enqueuedSize += countForBatch(batches[i]);
        }
        // The trigger is moved out before it is called, so it fires for one append only and the
        // callee can register the next one.
        if (q->wakeup.function && q->stopCount == 0) {
            fire = q->wakeup;
            q->wakeup = {nullptr, nullptr};
        }
    }
    // Waiters wake once the mutex is free, so that they do not block on it again; the caller's
    // reference keeps the ring alive.
    if (wake) ki_simplequeue_wake_all(q->ring);
    if (fire.function) fire.function(fire.context, 0);
    return true;
}

}  // namespace

int64_t countForBatch(const KIResultBatch *b) {
    if (!b || b == kKIResultQueueEndMarker) return 0;
    switch (b->kind) {
        case kKIResultBatchPaths:
            // For a path batch the secondary word is the number of records, not an object.
            return static_cast<int64_t>(b->secondary) * kKIResultPathRecordCharge;
        case kKIResultBatchResults:
        case kKIResultBatchCommand:
            return plist_bytes(b->secondary) +
                   kChargePerId * oid_count(reinterpret_cast<QVStoreOIDArrayRef>(b->primary));
        case kKIResultBatchAttributes:
        case kKIResultBatchNames:
            return plist_bytes(b->primary);
        case kKIResultBatchOutOfResults:
        case kKIResultBatchOutOfResultsExtra:
        case kKIResultBatchCount:
            // These kinds carry no payload to measure, but a charge of 1 keeps the queued size
            // above 0 while one waits.
            return 1;
        default:
            return 0;
    }
}

KIResultQueueRef ki_resultqueue_create(uint32_t storeTag) {
    auto *q = new __KIResultQueue;  // first: a failure here holds nothing yet
    q->ring = ki_create_queue(kInitialRingSize);
    if (!q->ring) {
        delete q;
        return nullptr;
    }
    q->storeTag = storeTag;
    return q;
}

KIResultQueueRef ki_resultqueue_retain(KIResultQueueRef q) {
    if (q) q->refs.fetch_add(1, std::memory_order_relaxed);
    return q;
}

void ki_resultqueue_release(KIResultQueueRef q) {
    // Triggers still registered when the last reference goes are called with canceled set, so that
    // whoever parked on them is released; only then are the ring and its remaining entries freed.
    if (!q || q->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::vector<Trigger> low;
    Trigger wake;
    {
        KIMutexLock lk(q->ring->mutex);  // the last reference; taken for the analysis' sake
        low.swap(q->lowWater);
        wake = q->wakeup;
    }
    call_all(low, 1);
    if (wake.function) wake.function(wake.context, 1);
    ki_destroy_queue(q->ring, free_entry);
    delete q;
}

KIResultBatch *ki_resultqueue_dequeue(KIResultQueueRef q, double timeout) {
    return q ? take(q, timeout, true) : nullptr;
}

// The timeout is cut to whole seconds: 2.7 waits 2, and 0.5 becomes 0 and does not wait. The cap
// of 1e9 keeps the value within the range of uint32_t.
KIResultBatch *ki_resultqueue_wait(KIResultQueueRef q, double timeout) {
    // Whole seconds, as before; the take keeps the byte count and low-water triggers right.
    return q ? take(q,
                    timeout > 0 ? static_cast<double>(static_cast<uint32_t>(std::min(timeout, 1e9)))
                                : 0,
                    false)
             : nullptr;
}

void ki_resultqueue_cancel(KIResultQueueRef q) {
    if (!q) return;
    std::vector<Trigger> low;
    Trigger wake{nullptr, nullptr};
    {
        KIMutexLock lk(q->ring->mutex);
        // A second cancel finds the flag set and returns, so no trigger is called twice.
        if (q->canceled.is_set()) return;
        low.swap(q->lowWater);
        wake = q->wakeup;
        q->wakeup = {nullptr, nullptr};
        q->canceled.set();
        // Consumers blocked in a wait watch the cancel flag, so they have to be woken to see it.
        ki_simplequeue_wake_all_locked(q->ring);
        kiLogInfo(LOG_QUERY, "Canceling result queue");
    }
    call_all(low, 1);
    if (wake.function) wake.function(wake.context, 1);
}

bool ki_resultqueue_set_wakeup_trigger(KIResultQueueRef q, KIResultQueueTrigger function,
                                       void *context) {
    if (!q || !function) return false;
    Boolean canceled;
    {
        KIMutexLock lk(q->ring->mutex);
        // There is room for one wake-up trigger; a second is refused until the first has fired.
        if (q->wakeup.function) return false;
        canceled = q->canceled.is_set();
        if (!canceled && (ki_queue_isempty_locked(q->ring) || q->stopCount > 0)) {
            q->wakeup = {function, context};
            return true;
        }
    }
    // Reached when there is something to take already or the queue is canceled: the trigger is
    // called on this thread and never stored.
    function(context, canceled ? 1 : 0);
    return true;
}

int64_t ki_resultqueue_enqueued_size(KIResultQueueRef q) {
    if (!q) return 0;
    KIMutexLock lk(q->ring->mutex);
    return q->enqueuedSize;
}

double ki_resultqueue_last_poll_time(KIResultQueueRef q) {
    if (!q) return 0;
    KIMutexLock lk(q->ring->mutex);
    return q->lastPollTime;
}

void ki_resultbatch_free(KIResultBatch *b) {
    if (!b || b == kKIResultQueueEndMarker) return;
    // The kind decides how the two words are released, so an unknown kind stops here before either
    // is touched.
    KI_CHECK(kModule, b->kind <= kKIResultBatchCommand, "kind <= 7",
             "Expected valid queue entry type. Got %d", b->kind);
    switch (b->kind) {
        case kKIResultBatchPaths:
            // The primary word of a path batch is plain heap memory, unlike the other kinds, whose
            // words are reference-counted objects.
            free(reinterpret_cast<void *>(b->primary));
            break;
        case kKIResultBatchResults:
        case kKIResultBatchCommand:
            release_object(b->primary);
            release_object(b->secondary);
            break;
        case kKIResultBatchAttributes:
        case kKIResultBatchNames:
            release_object(b->primary);
            break;
        case kKIResultBatchOutOfResults:
        case kKIResultBatchOutOfResultsExtra:
            release_object(b->secondary);
            break;
        default:
            break;
    }
    if (b->job) ki_release_qid(b->job);
    free(b);
}

bool ki_resultqueue_enqueue(KIResultQueueRef q, KIResultBatch *batch) {
    return append(q, &batch, 1);
}

bool ki_resultqueue_enqueue2(KIResultQueueRef q, KIResultBatch *first, KIResultBatch *second) {
    KIResultBatch *both[2] = {first, second};
    return append(q, both, 2);
}

void ki_resultqueue_stop(KIResultQueueRef q) {
    KIMutexLock lk(q->ring->mutex);
    ++q->stopCount;
}

void ki_resultqueue_start(KIResultQueueRef q) {
    Trigger fire{nullptr, nullptr};
    {
        KIMutexLock lk(q->ring->mutex);
        // A start without a matching stop leaves the count at 0 and does not wrap it.
        if (q->stopCount > 0) --q->stopCount;
        if (q->stopCount == 0 && !q->canceled.is_set() && q->enqueuedSize != 0 &&
            q->wakeup.function) {
            // Appends made during the stop did not fire the trigger, so the last start does it for
            // them.
            fire = q->wakeup;
            q->wakeup = {nullptr, nullptr};
        }
    }
    if (fire.function) fire.function(fire.context, 0);
}

void ki_resultqueue_add_lowwater_trigger(KIResultQueueRef q, KIResultQueueTrigger function,
                                         void *context) {
    Boolean canceled;
    {
        KIMutexLock lk(q->ring->mutex);
        canceled = q->canceled.is_set();
        // Parked only while the ring is at or above the mark; below it the producer may go on, so
        // its trigger is called at once.
        if (!canceled && ki_simplequeue_count_locked(q->ring) >= q->lowWaterMark) {
            KI_CHECK(kModule, q->lowWaterMark != 0, "queue->lowWaterMark!=0");
            q->lowWater.push_back({function, context});
            return;
        }
    }
    function(context, canceled ? 1 : 0);
}

void ki_result_queue_set_lowwater_mark(KIResultQueueRef q, uint32_t count) {
    KIMutexLock lk(q->ring->mutex);
    // Only the mark changes. Triggers already parked are compared with it at the next take.
    q->lowWaterMark = count;
}

uint32_t ki_resultqueue_count(KIResultQueueRef q) { return ki_simplequeue_count(q->ring); }

bool ki_resultqueue_isvalid(KIResultQueueRef q) { return !q->canceled.is_set(); }

// The pointer leads into the queue itself, so the poller needs a reference to the queue for as
// long as it reads it.
const KICancelFlag *ki_resultqueue_canceledPtr(KIResultQueueRef q) { return &q->canceled; }

uint32_t ki_resultqueue_storetag(KIResultQueueRef q) { return q->storeTag; }
