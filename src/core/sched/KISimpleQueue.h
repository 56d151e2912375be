// A growable ring of non-null pointers with its own mutex and condition: the store of a result
// queue. The "locked" forms expect the caller to hold the queue's mutex.
#pragma once

#include <cstdint>

#include "base/KICancel.h"
#include "base/KIMutex.h"

struct ki_simple_queue {
    const char *label;  // "simple queue" while alive, "destroyed simple queue" after
    KIMutex mutex;
    KICondVar cond;
    uint32_t size GUARDED_BY(mutex);  // power of two
    uint32_t start GUARDED_BY(mutex);
    uint32_t end GUARDED_BY(mutex);
    uint32_t waiters GUARDED_BY(mutex);
    void **slots PT_GUARDED_BY(mutex) GUARDED_BY(mutex);
};

// Null when size is not a power of two or memory is short.
ki_simple_queue *ki_create_queue(uint32_t size);
void ki_destroy_queue(ki_simple_queue *queue, void (*freeFunction)(void *entry));
// False (nothing changed) when the ring cannot grow or entry is null.
[[nodiscard]] bool ki_enqueue_locked(ki_simple_queue *queue, void *entry) REQUIRES(queue->mutex);
// The same, leaving the waiters asleep: *wake is set when a thread waits, for a
// ki_simplequeue_wake_all once the caller has released the mutex (a waiter woken while the
// mutex is still held would at once block on it again).
[[nodiscard]] bool ki_enqueue_locked_unwoken(ki_simple_queue *queue, void *entry, bool *wake)
    REQUIRES(queue->mutex);
// Wakes every thread waiting in ki_dequeue_wait_locked; the caller keeps the queue alive.
void ki_simplequeue_wake_all(ki_simple_queue *queue) EXCLUDES(queue->mutex);
void *ki_dequeue_locked(ki_simple_queue *queue) REQUIRES(queue->mutex);
void *ki_dequeue_wait(ki_simple_queue *queue, uint32_t seconds) EXCLUDES(queue->mutex);
// Waits with the mutex held (released while waiting) for an entry, up to seconds. A wait also
// ends when *stop is set; whoever sets it does so under the mutex and then calls
// ki_simplequeue_wake_all_locked. A wait that ends on stop takes nothing.
void *ki_dequeue_wait_locked(ki_simple_queue *queue, float seconds,
                             const KICancelFlag *stop = nullptr) REQUIRES(queue->mutex);
// Wakes every thread waiting in ki_dequeue_wait_locked.
void ki_simplequeue_wake_all_locked(ki_simple_queue *queue) REQUIRES(queue->mutex);
bool ki_queue_isempty_locked(ki_simple_queue *queue) REQUIRES(queue->mutex);
uint32_t ki_simplequeue_count_locked(ki_simple_queue *queue) REQUIRES(queue->mutex);
uint32_t ki_simplequeue_count(ki_simple_queue *queue) EXCLUDES(queue->mutex);
