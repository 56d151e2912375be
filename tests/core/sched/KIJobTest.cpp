// Jobs and routing: queues chosen per kind of work, cancellation against enqueueing, peekTasks,
// the synchronised-operation steps and the exported scheduling entry points.
#include "core/sched/KIJob.h"

#include <gtest/gtest.h>
#include <kestrum/KIResultQueue.h>

#include <vector>

#include "core/sched/CoreTestUtil.h"

namespace {

using coretest::Call;
using coretest::record;
using coretest::wait_group;
using coretest::wait_sem;

// A stand-in index: the KIRef is the address of its work queues.
ki_workqueues *resolve(KIRef index) { return reinterpret_cast<ki_workqueues *>(index); }

// Each test builds its own set of work queues and passes their address as the index, so calls that
// take a KIRef reach these queues through the resolver. Tests hold work back by suspending a
// queue's scheduler, look at what is pending, then resume it and wait on the semaphore.
class Jobs : public ::testing::Test {
protected:
    void SetUp() override {
        ki_set_index_workqueues_resolver(resolve);
        ki_workqueue_params p{};
        p.indexPath = "/tmp/jobs";
        p.volumeSpindle = p.indexSpindle = 9;
        p.queryThreadCount = 2;
        p.crashFd = -1;
        ki_create_index_workqueues(&wq, p);
        index = reinterpret_cast<KIRef>(&wq);
        // Starts at 0, so a wait returns only after a work function has signalled.
        done = ki_dispatch_semaphore_create(0);
    }
    // The semaphore is released after the queues because their work functions signal it.
    void TearDown() override {
        ki_release_index_workqueues(&wq);
        ki_remove_all_global_schedulers();
        ki_set_index_workqueues_resolver(nullptr);
        ki_dispatch_release(done);
    }
    // Pending units of a queue, after its enqueue steps have passed.
    uint64_t pending(int slot) {
        (void)ki_peek_queue(wq.queues[slot], 0, nullptr, 0);
        return ki_workqueue_pending(wq.queues[slot]);
    }
    ki_work_scheduler *scheduler_of(int slot) { return ki_workqueue_get_parent(wq.queues[slot]); }

    // index points at this member, so the queues must stay in place for as long as a test uses
    // index.
    ki_workqueues wq;
    KIRef index = nullptr;
    ki_dispatch_semaphore_t done = nullptr;
};

TEST_F(Jobs, WorkGoesToTheQueueOfItsKind) {
    // The sdb rows differ in the last argument, whose sign picks the queue: 5 and 1 go to the fast
    // one, 0 to the plain one, -1 and -3 to the throttled one.
    struct Case {
        const char *what;
        void (*enqueue)(KIRef, Call *);
        int slot;
    } cases[] = {
        {"sdb 5", [](KIRef i, Call *c) { ki_sdb_enqueue(i, nullptr, record, c, 5); },
         kKIQueueFastIndexQuery},
        {"sdb 1", [](KIRef i, Call *c) { ki_sdb_enqueue(i, nullptr, record, c, 1); },
         kKIQueueFastIndexQuery},
        {"sdb 0", [](KIRef i, Call *c) { ki_sdb_enqueue(i, nullptr, record, c, 0); },
         kKIQueueIndexQuery},
        {"sdb -1", [](KIRef i, Call *c) { ki_sdb_enqueue(i, nullptr, record, c, -1); },
         kKIQueueThrottledIndexQuery},
        {"sdb -3", [](KIRef i, Call *c) { ki_sdb_enqueue(i, nullptr, record, c, -3); },
         kKIQueueThrottledIndexQuery},
        {"fs throttled", [](KIRef i, Call *c) { ki_fs_enqueue(i, nullptr, record, c, true); },
         kKIQueueThrottledVolumeQuery},
        {"fs", [](KIRef i, Call *c) { ki_fs_enqueue(i, nullptr, record, c, false); },
         kKIQueueVolumeQuery},
        {"getattr", [](KIRef i, Call *c) { ki_getattr_enqueue(i, nullptr, record, c); },
         kKIQueueFetch},
        {"schedule", [](KIRef i, Call *c) { _KIScheduleOperation(i, record, c); },
         kKIQueueHelperPassive},
        {"background", [](KIRef i, Call *c) { _KIScheduleBackgroundOperation(i, record, c); },
         kKIQueueHelperThrottled},
        {"disk", [](KIRef i, Call *c) { _KIScheduleDiskOperation(i, record, c); },
         kKIQueueVolumeQuery},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ki_work_scheduler *s = scheduler_of(c.slot);
        // Without the suspension the unit could run before it is counted as pending.
        ASSERT_EQ(ki_scheduler_suspend(s), 0);
        // The record lives on this iteration's stack, so the unit must have signalled before the
        // iteration ends.
        Call call;
        call.done = done;
        c.enqueue(index, &call);
        // Some rows share a slot, as sdb 5 and sdb 1 do, so a count of 1 also shows that the
        // earlier row's unit has left the queue.
        EXPECT_EQ(pending(c.slot), 1u);
        ki_scheduler_resume(s, __FILE__, __LINE__);
        ASSERT_TRUE(wait_sem(done));
        EXPECT_EQ(call.canceledCalls.load(), 0);
    }
}

TEST_F(Jobs, CancelledJobRoutinesRunAtOnceCanceledAndQueuedOnesRunCanceled) {
    ki_work_scheduler *s = scheduler_of(kKIQueueFetch);
    ASSERT_EQ(ki_scheduler_suspend(s), 0);
    KIJobRef job = ki_create_jobref();
    Call queued, after;
    queued.done = after.done = done;
    ki_getattr_enqueue(index, job, record, &queued);
    EXPECT_EQ(pending(kKIQueueFetch), 1u);
    EXPECT_TRUE(ki_job_canceled(job) == false);
    EXPECT_TRUE(KICancel(index, job));  // the caller's reference
    EXPECT_TRUE(ki_job_canceled(job));
    ki_getattr_enqueue(index, job, record, &after);
    // The scheduler is still suspended, so this call can only have come from inside
    // ki_getattr_enqueue.
    EXPECT_EQ(after.calls.load(), 1);  // at once, before returning
    EXPECT_EQ(after.canceledCalls.load(), 1);
    ki_scheduler_resume(s, __FILE__, __LINE__);
    // Both records signal the same semaphore. The routine that ran at once has already signalled,
    // so one wait alone could return before the queued one has run.
    ASSERT_TRUE(wait_sem(done));
    ASSERT_TRUE(wait_sem(done));
    EXPECT_EQ(queued.calls.load(), 1);
    EXPECT_EQ(queued.canceledCalls.load(), 1);
    ki_release_qid(job);  // the registration's reference
}

TEST_F(Jobs, PeekTasksQueuesBehindPendingUpdatesOfTheTag) {
    // Set Attributes is created suspended, so updates stay pending.
    Call update, behind, none, other;
    update.done = behind.done = none.done = other.done = done;
    ki_setattr_enqueue(index, nullptr, record, &update, 42, 7);
    EXPECT_EQ(pending(kKIQueueSetAttributes), 1u);
    const uint64_t seven = 7, eight = 8;
    // Tag 41 has nothing pending and, on the next line, id 8 does not match the pending 7, so both
    // calls return false and queue nothing. A null id list matches on the tag alone.
    EXPECT_FALSE(peekTasks(index, 41, nullptr, 0, nullptr, record, &none));
    EXPECT_FALSE(peekTasks(index, 42, &eight, 1, nullptr, record, &other));
    EXPECT_TRUE(peekTasks(index, 42, nullptr, 0, nullptr, record, &behind));
    // The update and the unit behind it; a unit queued by either refused call would make this 3 or
    // more.
    EXPECT_EQ(pending(kKIQueueSetAttributes), 2u);
    // Reuses the record of the refused call for id 8, which must therefore still be at zero calls.
    EXPECT_TRUE(peekTasks(index, 42, &seven, 1, nullptr, record, &other));
    EXPECT_EQ(none.calls.load() + other.calls.load(), 0);
    ki_scheduler_resume(scheduler_of(kKIQueueSetAttributes), __FILE__, __LINE__);
    // Three signals are due: update, behind and other. The record none was refused and never
    // signals.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(wait_sem(done));
    EXPECT_EQ(update.calls.load() + behind.calls.load() + other.calls.load(), 3);
    EXPECT_EQ(update.canceledCalls.load() + behind.canceledCalls.load(), 0);
}

// done has no initial value and must be set before the record is handed out.
struct Completion {
    std::atomic<int> calls{0};
    std::atomic<int> canceled{0};
    ki_dispatch_semaphore_t done;
};
// Signals last, so a waiter that wakes finds both counters already updated.
void complete(void *argument, Boolean canceled) {
    auto *c = static_cast<Completion *>(argument);
    c->calls.fetch_add(1);
    if (canceled) c->canceled.fetch_add(1);
    ki_dispatch_semaphore_signal(c->done);
}

TEST_F(Jobs, SynchronisedOperationPassesTheHoldQueue) {
    Completion c;
    c.done = done;
    // First step on Flush, second on the hold queue, which waits with Set Attributes.
    ki_enqueue_routine(index, nullptr, delayed_op0, new ki_delayed_op_ctx{&c, index, complete}, 0,
                       0, kKIQueueFlush);
    (void)ki_peek_queue(wq.queues[kKIQueueFlush], 0, nullptr, 0);
    // The second step is still held back, because the scheduler of Set Attributes has not been
    // resumed yet.
    EXPECT_EQ(c.calls.load(), 0);
    ki_scheduler_resume(scheduler_of(kKIQueueSetAttributes), __FILE__, __LINE__);
    ASSERT_TRUE(wait_sem(done));
    EXPECT_EQ(c.canceled.load(), 0);
    // A cancelled first step completes with canceled set.
    delayed_op0(new ki_delayed_op_ctx{&c, index, complete}, 1);
    // Read before the wait, so the completion must have run inside the direct call. The count was
    // 0 after the first pass, so 1 belongs to this one.
    EXPECT_EQ(c.canceled.load(), 1);
    ASSERT_TRUE(wait_sem(done));
}

// Uses no fixture, so no queues are created and the index is null. The counts are read without a
// wait because the function must run before the scheduling call returns.
TEST(JobsWithoutIndex, ScheduledOperationsOfAnUnknownIndexRunCanceled) {
    // Nothing waits on it, but record signals it on each call, so it has to exist.
    ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
    Call c;
    c.done = done;
    _KIScheduleOperation(nullptr, record, &c);
    EXPECT_EQ(c.calls.load(), 1);
    EXPECT_EQ(c.canceledCalls.load(), 1);
    ki_dispatch_release(done);
}

}  // namespace
