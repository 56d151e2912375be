// Schedulers and work queues: trees of schedulers per kind of work, roots shared per disk
// spindle, and the work queues every exported operation runs through. Every enqueued function is
// called exactly once, as (context, canceled).
#pragma once

#include <host/Tessel.h>
#include <kestrum/KITypes.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/KIMutex.h"
#include "host/dispatch/Dispatch.h"

struct ki_work_scheduler;
struct ki_workqueue;
struct ki_scheduler_token_s;
typedef ki_scheduler_token_s *ki_scheduler_token_t;

// A unit of work: called once, with canceled set when it could not run normally.
typedef void (*ki_work_function_t)(void *context, Boolean canceled);
// A root's run loop: runs function (context, 0) for a unit of the root's tree.
typedef void (*ki_runloop_t)(ki_work_scheduler *root, ki_work_function_t function, void *context);

// Set from the "ThrottleIO" option: throttled pools take background priority and I/O.
extern std::atomic<int> gBackgroundIO;

// Flags of the child constructors.
constexpr uint32_t kKISchedulerCreateSuspended = 2;

// ---- Building the tree ----

ki_work_scheduler *ki_create_root_scheduler(const char *name, uint32_t width, bool throttled,
                                            bool passive, ki_runloop_t runLoop);
ki_work_scheduler *ki_create_scheduler(ki_dispatch_queue_t parentMQ, const char *name,
                                       uint32_t width);
ki_work_scheduler *ki_create_child_scheduler(ki_work_scheduler *parent, uint32_t flags,
                                             const char *name);
ki_workqueue *ki_create_child_queue(ki_work_scheduler *scheduler, uint32_t flags);
void ki_scheduler_add_scheduler(ki_work_scheduler *parent, ki_work_scheduler *child);
void ki_scheduler_add_workqueue(ki_work_scheduler *parent, ki_workqueue *queue);

// ---- Enqueueing ----

void ki_enqueue_work(ki_workqueue *queue, ki_work_function_t function, void *context);
void ki_enqueue_work_for_job(ki_workqueue *queue, ki_work_function_t function, void *context,
                             KIJobRef job, uint64_t tag, uint64_t jobId);
void ki_enqueue_work_bulk(ki_workqueue *queue, uint32_t count, ki_work_function_t function,
                          void **contexts, uint64_t tag, const uint64_t *jobIds);

// Runs function (argument) once every unit queued before each of its barriers has passed.
struct ki_collector {
    std::atomic<int32_t> count;
    void (*function)(void *argument);
    void *argument;
};
// A heap collector with count 1 (the caller's own reference, given up with ki_collect).
ki_collector *ki_create_collector(void (*function)(void *), void *argument);
void ki_enqueue_cleanup_if_busy(ki_workqueue *queue, ki_collector *collector);
void ki_collect(void *collector);

// ---- Suspension ----

// Returns when the scheduler is suspended: 0, or EDEADLK (with a log line and the thread's error
// text) when the caller runs a unit of the same tree, which the suspension would wait for.
[[nodiscard]] int ki_scheduler_suspend(ki_work_scheduler *scheduler);
void ki_scheduler_resume(ki_work_scheduler *scheduler, const char *file, uint32_t line);
ki_scheduler_token_t ki_scheduler_suspend_async(ki_work_scheduler *scheduler);
void ki_scheduler_resume_with_token(ki_scheduler_token_t token);
void ki_scheduler_inline_check_suspend(ki_work_scheduler *scheduler);

// ---- Stopping and tearing down ----

void ki_scheduler_set_stopped(ki_work_scheduler *scheduler);
void ki_scheduler_stop(ki_work_scheduler *scheduler, ki_dispatch_group_t group);
void ki_scheduler_drain(ki_work_scheduler *scheduler, ki_dispatch_group_t group);
void ki_scheduler_remove_scheduler(ki_work_scheduler *parent, ki_work_scheduler *child);
void ki_scheduler_remove_workqueue(ki_work_scheduler *parent, ki_workqueue *queue);
void ki_workqueue_drain(ki_workqueue *queue);
void ki_workqueue_cancel(ki_workqueue *queue);
// Frees the queue once everything queued on it has run (detached first, so with canceled set).
void ki_workqueue_destroy(ki_workqueue *queue);
ki_work_scheduler *ki_scheduler_retain(ki_work_scheduler *scheduler);
void ki_scheduler_release(ki_work_scheduler *scheduler);

// ---- Queries ----

ki_work_scheduler *ki_scheduler_root(ki_work_scheduler *scheduler);
// The root of the unit the calling thread runs, NULL outside any unit.
ki_work_scheduler *ki_scheduler_current_root();
bool ki_scheduler_serial(ki_work_scheduler *scheduler);
int32_t ki_scheduler_waiting_items(ki_work_scheduler *scheduler);
uint32_t ki_scheduler_count(ki_work_scheduler *scheduler);
ki_dispatch_queue_t ki_scheduler_get_dispatch_queue(ki_work_scheduler *scheduler);
ki_dispatch_queue_t ki_workqueue_get_dispatch_queue(ki_workqueue *queue);
ki_work_scheduler *ki_workqueue_get_parent(ki_workqueue *queue);
void ki_workqueue_set_crashfd(ki_workqueue *queue, int fd);
// Threads are kernel thread ids (0 = none): a signal sent to an id whose thread has left reaches
// no thread of another process and at worst a thread of ours that takes the same handler.
void ki_scheduler_set_thread(ki_work_scheduler *scheduler, pid_t thread);
// The running thread of the nearest scheduler up to the root that has one, or 0.
pid_t ki_scheduler_thread(ki_work_scheduler *scheduler);
// Raises the thread (0: none) to normal priority and I/O when background I/O is on.
void ki_scheduler_thread_normal_priority(pid_t thread);
bool ki_peek_queue(ki_workqueue *queue, uint64_t tag, const uint64_t *jobIds, uint32_t count);
// Appends the scheduler's one-line state to text.
void ki_scheduler_dump(ki_work_scheduler *scheduler, TSMutableStringRef text);
// Suspension count, stopped and force-resumed words (diagnostics and tests).
uint32_t ki_scheduler_suspended_count(ki_work_scheduler *scheduler);
bool ki_scheduler_is_stopped(ki_work_scheduler *scheduler);
const char *ki_scheduler_name(ki_work_scheduler *scheduler);
uint64_t ki_workqueue_pending(ki_workqueue *queue);

// ---- Run loops: one entry per kind of work, so that a stack names the work ----

void runLoop(ki_work_scheduler *root, ki_work_function_t function, void *context);
void shutdown_runLoop(ki_work_scheduler *root, ki_work_function_t function, void *context);
void preheat_runLoop(ki_work_scheduler *root, ki_work_function_t function, void *context);
void getattr_runLoop(ki_work_scheduler *root, ki_work_function_t function, void *context);
void volume_runLoop(ki_work_scheduler *root, ki_work_function_t function, void *context);
void query_runLoop(ki_work_scheduler *root, ki_work_function_t function, void *context);
void setattr_runLoop(ki_work_scheduler *root, ki_work_function_t function, void *context);
void flush_runLoop(ki_work_scheduler *root, ki_work_function_t function, void *context);
void compaction_runLoop(ki_work_scheduler *root, ki_work_function_t function, void *context);

// ---- An index's schedulers and queues ----

constexpr int kKISchedulerCount = 13;
constexpr int kKIQueueCount = 15;
enum : int {
    kKIQueueThrottledIndexQuery = 0,
    kKIQueueIndexQuery = 1,
    kKIQueueFastIndexQuery = 2,
    kKIQueueFlush = 3,
    kKIQueueSetAttributes = 4,
    kKIQueueCompaction = 5,
    kKIQueueThrottledVolumeQuery = 6,
    kKIQueueVolumeQuery = 7,
    kKIQueueFetch = 8,
    kKIQueuePreheat = 9,
    kKIQueueHelperThrottled = 10,
    kKIQueueHelperPassive = 11,
    kKIQueueDefer = 12,
    kKIQueueHold = 13,
    kKIQueueShutdown = 14,
};

// One row of the scheduler settings.
struct scheduler_settings_row {
    uint8_t suspended;
    uint8_t throttled;
    uint8_t passive;
    uint8_t perVolume;
    ki_runloop_t runLoop;
    uint32_t singleThreaded;
    const char *name;
    int32_t schedulerSlot;
    int32_t queueSlot;
};
constexpr int kKISettingsRows = 11;
extern const scheduler_settings_row scheduler_settings[kKISettingsRows];
extern const scheduler_settings_row free_scheduler_settings[2];

// The schedulers and work queues an index owns. deferLock guards the defer-queue slot, which a
// merge fills and empties while other threads peek at it.
struct ki_workqueues {
    ki_work_scheduler *schedulers[kKISchedulerCount] = {};
    ki_workqueue *queues[kKIQueueCount] = {};
    ki_scheduler_token_t preheatToken = nullptr;
    KIMutex deferLock;
};

// What building an index's tree needs to know of the index.
struct ki_workqueue_params {
    const char *indexPath;
    uint32_t openOptions;         // 4 read-only, 8 no query rows beyond 5
    int32_t volumeSpindle;        // spindle of the volume description (0 when none)
    int32_t indexSpindle;         // spindle of the index-volume description (0 when none)
    uint32_t volumeCapabilities;  // capability bits of the volume description
    uint32_t indexCapabilities;   // capability bits of the index-volume description
    bool hasVolumeDescription;
    bool hasIndexDescription;
    uint32_t queryThreadCount;  // the "QueryThreadCount" option (0 taken as 1)
    int crashFd;                // index directory descriptor for fatal-check reports, or -1
};

// Process-wide lock over the spindle tables (and, later, the set of open indexes).
extern KIMutex schlock;

// Builds the index's schedulers and queues; takes schlock itself.
void ki_create_index_workqueues(ki_workqueues *wq, const ki_workqueue_params &params);
// Stops, drains and frees an index's schedulers and queues (every queued unit runs canceled) and
// gives back the preheat token; waits until nothing of them runs, so it must not be called from a
// unit of the index's own schedulers. The queue records are freed after their last unit.
void ki_release_index_workqueues(ki_workqueues *wq);
// Removes every root of every spindle table: each is stopped, waited for, drained and released
// (not from a unit of those roots' trees).
void ki_remove_all_global_schedulers();
// Removes from every settings row the root of the spindle (the volume spindle for per-volume
// rows; shutdownRow false leaves the "Shutdown" row alone) that has no children left: stopped,
// drained and released. Not from a unit of those roots' trees.
void ki_remove_idle_spindle_roots(int32_t indexSpindle, int32_t volumeSpindle, bool shutdownRow);
// The roots of one settings row with their spindles, each retained for the caller.
std::vector<std::pair<int32_t, ki_work_scheduler *>> ki_copy_spindle_roots(int row);
// Number of roots in the spindle table of a settings row (diagnostics and tests).
size_t ki_global_scheduler_count(int row);
