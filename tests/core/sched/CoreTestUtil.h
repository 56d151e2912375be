// Helpers of the core tests: hand-offs through semaphores with a hang guard, and call records
// that count how often and how (canceled or not) a work function ran.
#pragma once

#include <kestrum/KITypes.h>

#include <atomic>
#include <vector>

#include "core/sched/KIScheduler.h"
#include "host/dispatch/Dispatch.h"

namespace coretest {

constexpr ki_dispatch_time_t kLong = 60ull * KI_NSEC_PER_SEC;  // a hang guard, not a timing

inline bool wait_sem(ki_dispatch_semaphore_t s) {
    return ki_dispatch_semaphore_wait(s, ki_dispatch_time(KI_DISPATCH_TIME_NOW, kLong)) == 0;
}
inline bool wait_group(ki_dispatch_group_t g) {
    return ki_dispatch_group_wait(g, ki_dispatch_time(KI_DISPATCH_TIME_NOW, kLong)) == 0;
}

// One record per unit; done is signalled on every call.
struct Call {
    std::atomic<int> calls{0};
    std::atomic<int> canceledCalls{0};
    ki_dispatch_semaphore_t done = nullptr;
};

inline void record(void *context, Boolean canceled) {
    auto *c = static_cast<Call *>(context);
    c->calls.fetch_add(1);
    if (canceled) c->canceledCalls.fetch_add(1);
    ki_dispatch_semaphore_signal(c->done);
}

// Queues one recording unit per call on queue, each signalling done.
inline void enqueue_calls(ki_workqueue *queue, std::vector<Call> &calls,
                          ki_dispatch_semaphore_t done) {
    for (Call &c : calls) {
        c.done = done;
        ki_enqueue_work(queue, record, &c);
    }
}

}  // namespace coretest
