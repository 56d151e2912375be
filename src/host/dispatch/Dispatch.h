// Work queues over our own thread pools: serial and width-limited queues in target chains that end
// at a pool, suspension counts, barriers, sync and async work, groups, semaphores, parallel loops
// and timers. Only pools own threads; a queue runs as work on its target, so suspending a queue
// holds everything that targets it. Work is a function and a context; C++ callables are wrapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

struct ki_dispatch_queue_s;
struct ki_dispatch_group_s;
struct ki_dispatch_semaphore_s;
typedef ki_dispatch_queue_s *ki_dispatch_queue_t;
typedef ki_dispatch_group_s *ki_dispatch_group_t;
typedef ki_dispatch_semaphore_s *ki_dispatch_semaphore_t;

typedef void (*ki_dispatch_function_t)(void *context);
typedef void (*ki_dispatch_apply_function_t)(void *context, size_t iteration);

// Points in time: nanoseconds of the monotonic clock. NOW is resolved when used.
typedef uint64_t ki_dispatch_time_t;
constexpr ki_dispatch_time_t KI_DISPATCH_TIME_NOW = 0;
constexpr ki_dispatch_time_t KI_DISPATCH_TIME_FOREVER = ~0ull;
constexpr int64_t KI_NSEC_PER_SEC = 1000000000;
constexpr int64_t KI_NSEC_PER_MSEC = 1000000;
// base (NOW or an earlier result) plus delta nanoseconds, saturating; FOREVER stays FOREVER.
ki_dispatch_time_t ki_dispatch_time(ki_dispatch_time_t base, int64_t delta_ns);

// The number of processors this process may run on (at least 1), read once.
uint32_t ki_dispatch_cpu_count();

// ---- Pools and global queues ----

// Global queues by priority; the overcommit flag gives a pool that adds a thread whenever work
// waits and no thread is free, instead of stopping at the processor count.
enum : long {
    KI_QUEUE_PRIORITY_HIGH = 2,
    KI_QUEUE_PRIORITY_DEFAULT = 0,
    KI_QUEUE_PRIORITY_LOW = -2,
    KI_QUEUE_PRIORITY_BACKGROUND = -32768,
};
constexpr unsigned long KI_QUEUE_OVERCOMMIT = 0x2;
ki_dispatch_queue_t ki_dispatch_get_global_queue(long priority, unsigned long flags);

// Linux I/O priority classes for pool threads (0 leaves the thread's class alone).
enum : int { KI_IO_CLASS_KEEP = 0, KI_IO_CLASS_BEST_EFFORT = 2, KI_IO_CLASS_IDLE = 3 };
constexpr int KI_NICE_KEEP = INT32_MIN;

struct ki_dispatch_pool_attr {
    const char *label;     // copied; also names the threads (first 15 bytes)
    uint32_t max_active;   // threads running work and not blocked in a wait of this layer
    uint32_t max_threads;  // hard bound, blocked threads included
    int nice;              // thread nice value set at thread start, or KI_NICE_KEEP
    int io_class;          // I/O priority class set at thread start, or KI_IO_CLASS_KEEP
    int io_level;          // 0 (highest) .. 7 within the class
    ki_dispatch_function_t thread_start;  // called on each new thread before any work, or null
    void *thread_start_context;
};
// Compute pool: processor-count active threads at normal priority.
ki_dispatch_pool_attr ki_dispatch_pool_attr_default(const char *label);
// Background work: lowest CPU priority and idle I/O class.
ki_dispatch_pool_attr ki_dispatch_pool_attr_throttled(const char *label);
// Passive work: low CPU priority and the lowest best-effort I/O level.
ki_dispatch_pool_attr ki_dispatch_pool_attr_passive(const char *label);
// A pool of its own, living for the rest of the process. Threads come on demand and leave after
// some seconds idle; an idle pool has no threads.
ki_dispatch_queue_t ki_dispatch_pool_create(const ki_dispatch_pool_attr *attr);

// ---- Queues ----

// width 1: serial; above 1: at most that many items at once; 0: no limit of its own. The new queue
// targets the default global queue (overcommit for a serial queue) and holds one reference.
ki_dispatch_queue_t ki_dispatch_queue_create(const char *label, uint32_t width);
const char *ki_dispatch_queue_get_label(ki_dispatch_queue_t queue);
uint32_t ki_dispatch_queue_get_width(ki_dispatch_queue_t queue);
// Null restores the default target. A queue may be retargeted while it runs: what is running
// finishes where it is, later items run on the new target. A cycle is a failed check.
void ki_dispatch_set_target_queue(ki_dispatch_queue_t queue, ki_dispatch_queue_t target);

// Suspension counts: while above 0 the queue starts no item, and nothing that targets it does
// either; running items finish. A resume below 0 is a failed check. Pools ignore both.
void ki_dispatch_suspend(ki_dispatch_queue_t queue);
void ki_dispatch_resume(ki_dispatch_queue_t queue);

ki_dispatch_queue_t ki_dispatch_retain(ki_dispatch_queue_t queue);
void ki_dispatch_release(ki_dispatch_queue_t queue);

void ki_dispatch_async_f(ki_dispatch_queue_t queue, void *context, ki_dispatch_function_t fn);
// Runs fn on the calling thread once the queue (and every queue of its chain) lets it, and
// returns after it. A thread that already runs on a queue of the chain (or inside a sync on it)
// holds that part of the chain; syncing onto a busy serial queue it holds is a failed check
// instead of a hang.
void ki_dispatch_sync_f(ki_dispatch_queue_t queue, void *context, ki_dispatch_function_t fn);
// Runs fn on the calling thread, as a sync would, only when that needs no wait and no nesting:
// the queue and every queue of its chain up to the pool are idle with nothing queued, and this
// thread runs on none of them. Otherwise returns false at once, fn not called. Not for pools.
bool ki_dispatch_sync_if_idle_f(ki_dispatch_queue_t queue, void *context,
                                ki_dispatch_function_t fn);
// The same as a barrier: the queue itself must run nothing (whatever its width).
bool ki_dispatch_barrier_sync_if_idle_f(ki_dispatch_queue_t queue, void *context,
                                        ki_dispatch_function_t fn);
// A hint that work for queue follows within microseconds: when the pool at the end of its chain
// has a sleeping thread and none polling, one wakes now and polls briefly before it sleeps again,
// so that the work, once queued, needs no wake-up. Changes no order or exclusion.
void ki_dispatch_prewake(ki_dispatch_queue_t queue);
// Barriers run alone: after every item queued before them, before any queued after them.
void ki_dispatch_barrier_async_f(ki_dispatch_queue_t queue, void *context,
                                 ki_dispatch_function_t fn);
void ki_dispatch_barrier_sync_f(ki_dispatch_queue_t queue, void *context,
                                ki_dispatch_function_t fn);
// Queues fn on queue once when has passed (never earlier), from the timer thread.
void ki_dispatch_after_f(ki_dispatch_time_t when, ki_dispatch_queue_t queue, void *context,
                         ki_dispatch_function_t fn);
// fn(context, i) for every i below iterations, in parallel on queue with the calling thread
// taking part; returns when all have run. On a serial queue it runs them in order, as one item.
void ki_dispatch_apply_f(size_t iterations, ki_dispatch_queue_t queue, void *context,
                         ki_dispatch_apply_function_t fn);

// Queue-specific values: a key is the address of any object. Setting a value replaces (and
// destroys) the previous one; null removes it; the destructor runs when the queue goes.
void ki_dispatch_queue_set_specific(ki_dispatch_queue_t queue, const void *key, void *context,
                                    ki_dispatch_function_t destructor);
void *ki_dispatch_queue_get_specific(ki_dispatch_queue_t queue, const void *key);
// The value for key on the queue the calling thread runs on, or on the first queue of its target
// chain that has one; null outside any queue.
void *ki_dispatch_get_specific(const void *key);

// Keys of the scheduler layer: whether a work queue runs for a throttled root, and which pool a
// thread belongs to (1 throttled, 2 passive).
extern const char kKISchedulerThrottled[];
extern const char kKIGlobalQueuePriorityKey[];

// ---- Groups ----

ki_dispatch_group_t ki_dispatch_group_create();
ki_dispatch_group_t ki_dispatch_retain(ki_dispatch_group_t group);
void ki_dispatch_release(ki_dispatch_group_t group);
void ki_dispatch_group_enter(ki_dispatch_group_t group);
// A leave without an enter is a failed check.
void ki_dispatch_group_leave(ki_dispatch_group_t group);
// 0 when the group emptied, ETIMEDOUT when timeout passed first.
[[nodiscard]] long ki_dispatch_group_wait(ki_dispatch_group_t group, ki_dispatch_time_t timeout);
// fn is queued on queue once the group is empty (at once when it is empty now).
void ki_dispatch_group_notify_f(ki_dispatch_group_t group, ki_dispatch_queue_t queue, void *context,
                                ki_dispatch_function_t fn);
void ki_dispatch_group_async_f(ki_dispatch_group_t group, ki_dispatch_queue_t queue, void *context,
                               ki_dispatch_function_t fn);

// ---- Counting semaphores ----

// value must not be negative.
ki_dispatch_semaphore_t ki_dispatch_semaphore_create(long value);
ki_dispatch_semaphore_t ki_dispatch_retain(ki_dispatch_semaphore_t semaphore);
void ki_dispatch_release(ki_dispatch_semaphore_t semaphore);
// 0 when a unit was taken, ETIMEDOUT when timeout passed first.
[[nodiscard]] long ki_dispatch_semaphore_wait(ki_dispatch_semaphore_t semaphore,
                                              ki_dispatch_time_t timeout);
// Returns 1 when a waiting thread was woken, else 0.
long ki_dispatch_semaphore_signal(ki_dispatch_semaphore_t semaphore);

// ---- C++ callables ----
// The callable is moved to the heap and destroyed after it ran; sync forms call it in place.

namespace host::dispatch_detail {
template <class F>
void call_and_delete(void *context) {
    F *f = static_cast<F *>(context);
    (*f)();
    delete f;
}
template <class F>
void call_in_place(void *context) {
    (*static_cast<F *>(context))();
}
template <class F>
void call_index(void *context, size_t i) {
    (*static_cast<F *>(context))(i);
}
template <class F>
using Stored = std::decay_t<F>;
}  // namespace host::dispatch_detail

template <class F>
void ki_dispatch_async(ki_dispatch_queue_t queue, F &&f) {
    using S = host::dispatch_detail::Stored<F>;
    ki_dispatch_async_f(queue, new S(std::forward<F>(f)),
                        host::dispatch_detail::call_and_delete<S>);
}
template <class F>
void ki_dispatch_barrier_async(ki_dispatch_queue_t queue, F &&f) {
    using S = host::dispatch_detail::Stored<F>;
    ki_dispatch_barrier_async_f(queue, new S(std::forward<F>(f)),
                                host::dispatch_detail::call_and_delete<S>);
}
template <class F>
void ki_dispatch_sync(ki_dispatch_queue_t queue, F &&f) {
    using S = std::remove_reference_t<F>;
    ki_dispatch_sync_f(queue, const_cast<void *>(static_cast<const void *>(&f)),
                       host::dispatch_detail::call_in_place<S>);
}
template <class F>
bool ki_dispatch_sync_if_idle(ki_dispatch_queue_t queue, F &&f) {
    using S = std::remove_reference_t<F>;
    return ki_dispatch_sync_if_idle_f(queue, const_cast<void *>(static_cast<const void *>(&f)),
                                      host::dispatch_detail::call_in_place<S>);
}
template <class F>
bool ki_dispatch_barrier_sync_if_idle(ki_dispatch_queue_t queue, F &&f) {
    using S = std::remove_reference_t<F>;
    return ki_dispatch_barrier_sync_if_idle_f(
        queue, const_cast<void *>(static_cast<const void *>(&f)),
        host::dispatch_detail::call_in_place<S>);
}
template <class F>
void ki_dispatch_barrier_sync(ki_dispatch_queue_t queue, F &&f) {
    using S = std::remove_reference_t<F>;
    ki_dispatch_barrier_sync_f(queue, const_cast<void *>(static_cast<const void *>(&f)),
                               host::dispatch_detail::call_in_place<S>);
}
template <class F>
void ki_dispatch_after(ki_dispatch_time_t when, ki_dispatch_queue_t queue, F &&f) {
    using S = host::dispatch_detail::Stored<F>;
    ki_dispatch_after_f(when, queue, new S(std::forward<F>(f)),
                        host::dispatch_detail::call_and_delete<S>);
}
template <class F>
void ki_dispatch_group_async(ki_dispatch_group_t group, ki_dispatch_queue_t queue, F &&f) {
    using S = host::dispatch_detail::Stored<F>;
    ki_dispatch_group_async_f(group, queue, new S(std::forward<F>(f)),
                              host::dispatch_detail::call_and_delete<S>);
}
template <class F>
void ki_dispatch_group_notify(ki_dispatch_group_t group, ki_dispatch_queue_t queue, F &&f) {
    using S = host::dispatch_detail::Stored<F>;
    ki_dispatch_group_notify_f(group, queue, new S(std::forward<F>(f)),
                               host::dispatch_detail::call_and_delete<S>);
}
template <class F>
void ki_dispatch_apply(size_t iterations, ki_dispatch_queue_t queue, F &&f) {
    using S = std::remove_reference_t<F>;
    ki_dispatch_apply_f(iterations, queue, const_cast<void *>(static_cast<const void *>(&f)),
                        host::dispatch_detail::call_index<S>);
}
