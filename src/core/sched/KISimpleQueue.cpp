// The result queues' ring: doubles when full so that the entries stay in order from start.
#include "core/sched/KISimpleQueue.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/KILog.h"

namespace {

// Failed checks of the ring carry this module word.
constexpr char kModule[] = "KISimpleQueue";

constexpr double kMaxWaitSeconds = 1e9;  // about 31 years

void check_bounds(const ki_simple_queue *q) REQUIRES(q->mutex) {
    KI_CHECK(kModule, q->start == (q->start & (q->size - 1)),
             "queue->start == (queue->start&(queue->size-1))");
    KI_CHECK(kModule, q->end == (q->end & (q->size - 1)),
             "queue->end == (queue->end&(queue->size-1))");
}

bool grow(ki_simple_queue *q) REQUIRES(q->mutex) {
    const uint32_t old = q->size;
    if (old > (UINT32_MAX >> 1)) return false;
    auto *slots = static_cast<void **>(realloc(q->slots, sizeof(void *) * old * 2));
    if (!slots) return false;
    q->slots = slots;
    q->size = old * 2;
    // Entries of slots 0 .. start-1 move right after the old size, contiguous from start.
    memcpy(slots + old, slots, sizeof(void *) * q->start);
    memset(slots, 0, sizeof(void *) * q->start);
    q->end = q->start + old;
    memset(slots + q->end, 0, sizeof(void *) * (q->size - q->end));
    return true;
}

}  // namespace

ki_simple_queue *ki_create_queue(uint32_t size) {
    if (size == 0 || (size & (size - 1))) return nullptr;
    auto *slots = static_cast<void **>(calloc(size, sizeof(void *)));
    if (!slots) return nullptr;
    auto *q = new (std::nothrow) ki_simple_queue;
    if (!q) {
        free(slots);
        return nullptr;
    }
    KIMutexLock lk(q->mutex);  // not shared yet; taken so that the analysis sees every access held
    q->slots = slots;
    q->label = "simple queue";
    q->size = size;
    q->start = q->end = q->waiters = 0;
    return q;
}

// The owner's last step: no other thread reaches the queue, and the entries are freed without the
// mutex (a free function may take locks of its own).
void ki_destroy_queue(ki_simple_queue *q, void (*freeFunction)(void *)) NO_THREAD_SAFETY_ANALYSIS {
    if (!q) return;
    q->label = "destroyed simple queue";
    while (void *entry = ki_dequeue_locked(q))
        if (freeFunction) freeFunction(entry);
    free(q->slots);
    delete q;
}

bool ki_enqueue_locked_unwoken(ki_simple_queue *q, void *entry, bool *wake) {
    if (!entry) return false;
    check_bounds(q);
    if (q->slots[q->end] && !grow(q)) return false;
    q->slots[q->end] = entry;
    q->end = (q->end + 1) & (q->size - 1);
    kiLogDebug(LOG_GENERAL, "Enqueueing result: %d %d\n", q->start, q->end);
    if (q->waiters) *wake = true;
    return true;
}

bool ki_enqueue_locked(ki_simple_queue *q, void *entry) {
    bool wake = false;
    if (!ki_enqueue_locked_unwoken(q, entry, &wake)) return false;
    if (wake) q->cond.notify_all();
    return true;
}

void *ki_dequeue_locked(ki_simple_queue *q) {
    check_bounds(q);
    void *entry = q->slots[q->start];
    if (!entry) return nullptr;
    q->slots[q->start] = nullptr;
    q->start = (q->start + 1) & (q->size - 1);
    return entry;
}

void *ki_dequeue_wait_locked(ki_simple_queue *q, float seconds, const KICancelFlag *stop) {
    check_bounds(q);
    if (!q->slots[q->start] && seconds > 0 && !ki_canceled(stop)) {
        // Longer time-outs ("for ever") would overflow the clock and time out at once.
        const double wait = std::min(static_cast<double>(seconds), kMaxWaitSeconds);
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(wait));
        ++q->waiters;
        while (!q->slots[q->start] && !ki_canceled(stop)) {
            if (!q->cond.wait_until(q->mutex, deadline)) break;
        }
        --q->waiters;
        if (ki_canceled(stop)) return nullptr;
    }
    return ki_dequeue_locked(q);
}

void ki_simplequeue_wake_all_locked(ki_simple_queue *q) {
    if (q->waiters) q->cond.notify_all();
}

void ki_simplequeue_wake_all(ki_simple_queue *q) { q->cond.notify_all(); }

void *ki_dequeue_wait(ki_simple_queue *q, uint32_t seconds) {
    KIMutexLock lk(q->mutex);
    return ki_dequeue_wait_locked(q, static_cast<float>(seconds));
}

bool ki_queue_isempty_locked(ki_simple_queue *q) {
    check_bounds(q);
    return q->slots[q->start] == nullptr;
}

uint32_t ki_simplequeue_count_locked(ki_simple_queue *q) {
    check_bounds(q);
    if (q->end > q->start) return q->end - q->start;
    if (q->end < q->start) return q->size + q->end - q->start;
    return q->slots[q->start] ? q->size : 0;
}

uint32_t ki_simplequeue_count(ki_simple_queue *q) {
    KIMutexLock lk(q->mutex);
    return ki_simplequeue_count_locked(q);
}
