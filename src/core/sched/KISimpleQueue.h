// A growable ring of non-null pointers with its own mutex and condition: the store of a result
// queue. The "locked" forms expect the caller to hold the queue's mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

struct ki_simple_queue {
    const char *label;  // "simple queue" while alive, "destroyed simple queue" after
    std::mutex mutex;   // guards every field below
    std::condition_variable cond;
    uint32_t size;  // power of two
    uint32_t start;
    uint32_t end;
    uint32_t waiters;
    void **slots;
};

// Null when size is not a power of two or memory is short.
ki_simple_queue *ki_create_queue(uint32_t size);
void ki_destroy_queue(ki_simple_queue *queue, void (*freeFunction)(void *entry));
// False (nothing changed) when the ring cannot grow or entry is null.
[[nodiscard]] bool ki_enqueue_locked(ki_simple_queue *queue, void *entry);
void *ki_dequeue_locked(ki_simple_queue *queue);
void *ki_dequeue_wait(ki_simple_queue *queue, uint32_t seconds);
// Waits with the mutex held by lock (released while waiting).
void *ki_dequeue_wait_locked(ki_simple_queue *queue, float seconds,
                             std::unique_lock<std::mutex> &lock);
bool ki_queue_isempty_locked(ki_simple_queue *queue);
uint32_t ki_simplequeue_count_locked(ki_simple_queue *queue);
uint32_t ki_simplequeue_count(ki_simple_queue *queue);
