// Schedulers and work queues: every unit runs exactly once with the right canceled flag, the yield
// rule, suspension with counts and tokens, stop, drain, tags, collectors and index trees.
#include "core/sched/KIScheduler.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <random>
#include <vector>

#include <kestrum/KIResultQueue.h>
#include "core/sched/CoreTestUtil.h"
#include "core/sched/KIJob.h"

namespace {

using coretest::Call;
using coretest::record;
using coretest::wait_group;
using coretest::wait_sem;

// A unit that blocks until its gate opens.
struct Gate {
    // A test waits on entered to know that the unit is on its thread, and signals open to let it
    // end. The struct releases both semaphores itself, so a Gate has to stay alive until its unit
    // has finished with them.
    ki_dispatch_semaphore_t entered = ki_dispatch_semaphore_create(0);
    ki_dispatch_semaphore_t open = ki_dispatch_semaphore_create(0);
    ~Gate() {
        ki_dispatch_release(entered);
        ki_dispatch_release(open);
    }
};
// Ignores the canceled flag, so the unit blocks in the same way whether it runs normally or
// canceled.
void gate_fn(void *context, Boolean) {
    auto *g = static_cast<Gate *>(context);
    // Signaled before the wait on open: a test that has seen entered can rely on the unit being in
    // progress, holding its queue and a place on the root, until the test opens the gate.
    ki_dispatch_semaphore_signal(g->entered);
    (void)wait_sem(g->open);
}

void destroy_queue_and_wait(ki_workqueue *q) {
    // The extra reference keeps the dispatch queue usable after the work queue is destroyed.
    // Without it the barrier below could touch a queue whose last reference is gone.
    ki_dispatch_queue_t d = ki_dispatch_retain(ki_workqueue_get_dispatch_queue(q));
    ki_workqueue_destroy(q);
    // The empty barrier returns only after the blocks submitted earlier have finished, so the
    // caller can go on to retire the scheduler above this queue.
    ki_dispatch_barrier_sync(d, [] {});
    ki_dispatch_release(d);
}

// Stops, drains and releases one scheduler.
void retire(ki_work_scheduler *s) {
    // One group serves both phases. The wait after the stop brings it back to empty, so the second
    // wait covers the drain alone. The waits use EXPECT, so a failure is reported and the
    // scheduler is still released.
    ki_dispatch_group_t g = ki_dispatch_group_create();
    ki_scheduler_stop(s, g);
    EXPECT_TRUE(wait_group(g));
    ki_scheduler_drain(s, g);
    EXPECT_TRUE(wait_group(g));
    ki_dispatch_release(g);
    ki_scheduler_release(s);
}

// A root with children, each child with queues; torn down in order.
struct Tree {
    ki_work_scheduler *root;
    std::vector<ki_work_scheduler *> children;
    std::vector<ki_workqueue *> queues;
    // Filled in step with queues. With two children of two queues each it reads 0, 0, 1, 1, so
    // queue 2 belongs to child 1.
    std::vector<int> queueChild;  // child index of each queue, -1 for the root

    Tree(uint32_t width, int childCount, int queuesPerChild, bool throttled = false) {
        root = ki_create_root_scheduler("test root", width, throttled, false, runLoop);
        for (int c = 0; c < childCount; ++c) {
            children.push_back(ki_create_child_scheduler(root, 0, "test child"));
            for (int i = 0; i < queuesPerChild; ++i) {
                queues.push_back(ki_create_child_queue(children.back(), 0));
                queueChild.push_back(c);
            }
        }
    }
    // Leaves go first: the queues, then the children, then the root that they run on. Schedulers
    // and queues that a test adds to the vectors by hand are torn down here too, so the test must
    // not release them itself.
    ~Tree() {
        for (ki_workqueue *q : queues) destroy_queue_and_wait(q);
        for (ki_work_scheduler *s : children) retire(s);
        retire(root);
    }
};

// Holds one suspension for the length of a scope. The constructor uses the synchronous call, so
// the scheduler is already suspended when the next statement runs, and the destructor gives back
// exactly that one count. Declare it after the Tree, so that it resumes before the tree is torn
// down.
struct Suspended {
    ki_work_scheduler *s;
    explicit Suspended(ki_work_scheduler *scheduler) : s(scheduler) {
        EXPECT_EQ(ki_scheduler_suspend(s), 0);
    }
    ~Suspended() { ki_scheduler_resume(s, __FILE__, __LINE__); }
};

TEST(Scheduler, RandomStopCancelDrainSequencesRunEveryUnitOnceWithTheRightFlag) {
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // Odd seeds use a serial root and even seeds one of width 3, so both kinds get twelve of
        // the 24 sequences. Two children with two queues each give four queues.
        Tree t(seed % 2 ? 1 : 3, 2, 2);
        ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
        constexpr int kUnits = 300;
        // Sized once and never grown, because the units keep pointers to the elements.
        std::vector<Call> calls(kUnits);
        std::vector<int> unitQueue(kUnits, -1), unitJob(kUnits, -1);
        std::array<KIJobRef, 3> jobs{ki_create_jobref(), ki_create_jobref(), ki_create_jobref()};
        std::array<bool, 3> jobCanceled{};
        // These flags are only ever set, never cleared. A repeated drain, cancel or stop of the
        // same target is therefore allowed and leaves the expectation unchanged.
        std::vector<bool> queueGone(t.queues.size()), childStopped(t.children.size());
        ki_dispatch_group_t stops = ki_dispatch_group_create();
        {
            // Nothing runs normally until the root resumes, so the flag each unit must get is
            // known from the sequence alone.
            Suspended hold(t.root);
            for (int u = 0; u < kUnits; ++u) {
                calls[u].done = done;
                // Out of 100 values, 0 to 2 drain or cancel a queue, 3 and 4 stop a child, 5 to 7
                // cancel a job, and the other 92 change nothing. Whatever the draw, the iteration
                // then enqueues one unit, which may go to a queue or job that is already canceled.
                const uint32_t op = rng() % 100;
                if (op < 3) {
                    int q = static_cast<int>(rng() % t.queues.size());
                    if (rng() % 2)
                        ki_workqueue_drain(t.queues[q]);
                    else
                        ki_workqueue_cancel(t.queues[q]);
                    queueGone[q] = true;
                } else if (op < 5) {
                    int c = static_cast<int>(rng() % t.children.size());
                    ki_scheduler_stop(t.children[c], stops);
                    childStopped[c] = true;
                } else if (op < 8) {
                    int j = static_cast<int>(rng() % jobs.size());
                    // A job is canceled at most once, because the call uses up the caller's
                    // reference and a second call would have none to give.
                    if (!jobCanceled[j]) {
                        // Gives up the caller's reference; the registration's remains.
                        EXPECT_TRUE(KICancel(nullptr, jobs[j]));
                        jobCanceled[j] = true;
                    }
                }
                const int q = static_cast<int>(rng() % t.queues.size());
                // Yields -1 to 2. A value of -1 stands for a unit without a job, which takes the
                // plain enqueue call further down.
                const int j = static_cast<int>(rng() % 4) - 1;
                unitQueue[u] = q;
                unitJob[u] = j;
                if (j >= 0)
                    ki_enqueue_routine_on_queue(t.queues[q], jobs[j], record, &calls[u], 0, 0);
                else
                    ki_enqueue_work(t.queues[q], record, &calls[u]);
            }
        }
        // Each unit has to signal once, so 300 waits cover the whole run. A unit that never ran
        // shows up here as a failed wait, while one that ran twice is caught by the call count
        // below.
        for (int u = 0; u < kUnits; ++u) ASSERT_TRUE(wait_sem(done));
        EXPECT_TRUE(wait_group(stops));
        for (ki_workqueue *q : t.queues)  // every unit's completion step has passed
            ki_dispatch_barrier_sync(ki_workqueue_get_dispatch_queue(q), [] {});
        for (int u = 0; u < kUnits; ++u) {
            const int q = unitQueue[u];
            // Uses the final state of the flags, not their state when the unit was enqueued: the
            // root was held throughout, so a later cancel still reaches earlier units. A unit on
            // queue 2 without a job is expected canceled if queue 2 is gone or child 1 was
            // stopped. The test for a job index of at least 0 must come first, since -1 would
            // index outside the array.
            const bool expectCanceled = queueGone[q] || childStopped[t.queueChild[q]] ||
                                        (unitJob[u] >= 0 && jobCanceled[unitJob[u]]);
            EXPECT_EQ(calls[u].calls.load(), 1) << "unit " << u;
            EXPECT_EQ(calls[u].canceledCalls.load(), expectCanceled ? 1 : 0) << "unit " << u;
        }
        // Each job has two references to give back. This loop drops one for every job, and the
        // next drops the caller's, but only for jobs that KICancel did not already take it from.
        for (int j = 0; j < 3; ++j) ki_release_qid(jobs[j]);
        for (int j = 0; j < 3; ++j)
            if (!jobCanceled[j]) ki_release_qid(jobs[j]);
        ki_dispatch_release(stops);
        ki_dispatch_release(done);
        EXPECT_EQ(ki_scheduler_waiting_items(t.root), 0);
    }
}

// Two indexes on one spindle: their queues take turns on the root, 16 units at a time.
std::mutex gOrderLock;
// Shared by the units and the test body. The test clears it before enqueuing and reads it without
// the lock only after it has waited for all 160 signals.
std::vector<int> gOrder;
struct Tagged {
    int queue;
    ki_dispatch_semaphore_t done;
};
void note_order(void *context, Boolean) {
    auto *t = static_cast<Tagged *>(context);
    {
        std::lock_guard lk(gOrderLock);
        gOrder.push_back(t->queue);
    }
    // Comes after the push, so that a test which has counted every signal also finds every entry
    // in gOrder.
    ki_dispatch_semaphore_signal(t->done);
}

TEST(Scheduler, TwoQueuesOnOneRootAlternateEvery16Items) {
    Tree t(1, 2, 1);
    ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
    constexpr int kEach = 80;
    std::vector<Tagged> ctx;
    // The units hold pointers into this vector. Without the reservation for all 160 elements, a
    // push_back could move the storage and leave earlier units with dangling contexts.
    ctx.reserve(2 * kEach);
    gOrder.clear();
    {
        // The root is held while both queues fill. Otherwise the first queue could run many of its
        // units before the second had any, and the turns would not be predictable.
        Suspended hold(t.root);
        for (int q = 0; q < 2; ++q)
            for (int i = 0; i < kEach; ++i) {
                ctx.push_back({q, done});
                ki_enqueue_work(t.queues[q], note_order, &ctx.back());
            }
        EXPECT_EQ(ki_workqueue_get_parent(t.queues[0]), t.children[0]);  // steps have run
        EXPECT_EQ(ki_workqueue_get_parent(t.queues[1]), t.children[1]);
    }
    for (int i = 0; i < 2 * kEach; ++i) ASSERT_TRUE(wait_sem(done));
    // Folds the order into runs of equal neighbors: 0, 0, 1 becomes (0, 2), (1, 1).
    std::vector<std::pair<int, int>> runs;  // (queue, length)
    for (int q : gOrder) {
        if (runs.empty() || runs.back().first != q)
            runs.push_back({q, 1});
        else
            ++runs.back().second;
    }
    // 15 before the first yield (it precedes the 16th unit), then 16 a turn, 1 left at the end.
    ASSERT_EQ(runs.size(), 12u);
    for (size_t i = 0; i < runs.size(); ++i) {
        // Each queue's 80 units split into 15 + 4 * 16 + 1, which makes six turns, or twelve runs
        // for the two queues. Runs 0 and 1 are the opening turns of 15, runs 10 and 11 the single
        // units left over, and the eight between them are full turns.
        const int expected = i < 2 ? 15 : i >= runs.size() - 2 ? 1 : 16;
        EXPECT_EQ(runs[i].second, expected) << "run " << i;
    }
    ki_dispatch_release(done);
}

TEST(Scheduler, TokenResumedBeforeItsBarrierNeverSuspends) {
    Tree t(1, 1, 1);
    Gate gate;
    ki_enqueue_work(t.queues[0], gate_fn, &gate);
    // The unit must be running before the token is requested. On an idle tree the suspension would
    // apply at once and the pending case would not be reached.
    ASSERT_TRUE(wait_sem(gate.entered));
    ki_work_scheduler *s = t.children[0];
    ki_scheduler_token_t tok = ki_scheduler_suspend_async(s);
    ASSERT_NE(tok, nullptr);
    ki_scheduler_resume_with_token(tok);  // still pending: its barrier waits behind the gate
    ki_dispatch_semaphore_signal(gate.open);
    ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
    // Twenty units are more than one turn of 16, so the queue also has to yield and come back
    // after the token was given up early.
    std::vector<Call> calls(20);
    enqueue_calls(t.queues[0], calls, done);
    for (size_t i = 0; i < calls.size(); ++i) ASSERT_TRUE(wait_sem(done));
    EXPECT_EQ(ki_scheduler_suspended_count(s), 0u);
    for (Call &c : calls) EXPECT_EQ(c.canceledCalls.load(), 0);
    ki_scheduler_resume_with_token(nullptr);  // accepted and ignored
    ki_dispatch_release(done);
}

TEST(Scheduler, PendingTokenAndSyncRequestApplyTogether) {
    Tree t(1, 1, 1);
    Gate gate;
    ki_enqueue_work(t.queues[0], gate_fn, &gate);
    ASSERT_TRUE(wait_sem(gate.entered));
    ki_work_scheduler *s = t.children[0];
    // Requested while the gate unit still runs, so this suspension is pending when the synchronous
    // one is made.
    ki_scheduler_token_t tok = ki_scheduler_suspend_async(s);
    ki_dispatch_semaphore_signal(gate.open);
    ASSERT_EQ(ki_scheduler_suspend(s), 0);  // waits for the barrier behind the gate
    // One count comes from the token and one from the synchronous call. Each must be given back by
    // its own kind of resume, which takes the count from 2 to 1 and then to 0.
    EXPECT_EQ(ki_scheduler_suspended_count(s), 2u);
    ki_scheduler_resume_with_token(tok);
    EXPECT_EQ(ki_scheduler_suspended_count(s), 1u);
    ki_scheduler_resume(s, __FILE__, __LINE__);
    EXPECT_EQ(ki_scheduler_suspended_count(s), 0u);
    // Already suspended: a token applies at once.
    Suspended hold(s);
    tok = ki_scheduler_suspend_async(s);
    EXPECT_EQ(ki_scheduler_suspended_count(s), 2u);
    ki_scheduler_resume_with_token(tok);
}

// A token on a tree that runs nothing applies before suspend_async returns; while a unit runs,
// even on a wide tree with room for more, it waits as a barrier behind that unit.
TEST(Scheduler, TokenAppliesAtOnceOnlyOnAnIdleTree) {
    // Width 2 is the telling case: a second unit could run beside the gate unit, yet the token
    // still has to wait.
    for (const uint32_t width : {1u, 2u}) {
        SCOPED_TRACE(width);
        Tree t(width, 1, 1);
        ki_work_scheduler *root = t.root;
        ki_scheduler_token_t tok = ki_scheduler_suspend_async(root);
        ASSERT_NE(tok, nullptr);
        EXPECT_EQ(ki_scheduler_suspended_count(root), 1u);
        ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
        std::vector<Call> held(1);
        enqueue_calls(t.queues[0], held, done);
        // The suspension already counts here, so the unit stays queued until the token is given
        // back.
        EXPECT_EQ(held[0].calls.load(), 0);
        ki_scheduler_resume_with_token(tok);
        ASSERT_TRUE(wait_sem(done));
        EXPECT_EQ(ki_scheduler_suspended_count(root), 0u);

        Gate gate;
        ki_enqueue_work(t.queues[0], gate_fn, &gate);
        ASSERT_TRUE(wait_sem(gate.entered));
        tok = ki_scheduler_suspend_async(root);
        EXPECT_EQ(ki_scheduler_suspended_count(root), 0u);  // the unit still runs
        ki_dispatch_semaphore_signal(gate.open);
        // The barrier may or may not have run by now. In either order the token must leave no
        // suspension behind, which the zero count and the three uncanceled units below confirm.
        ki_scheduler_resume_with_token(tok);
        std::vector<Call> after(3);
        enqueue_calls(t.queues[0], after, done);
        for (size_t i = 0; i < after.size(); ++i) ASSERT_TRUE(wait_sem(done));
        EXPECT_EQ(ki_scheduler_suspended_count(root), 0u);
        for (Call &c : after) EXPECT_EQ(c.canceledCalls.load(), 0);
        ki_dispatch_release(done);
    }
}

TEST(Scheduler, StoppingASuspendedSchedulerResumesItForGood) {
    Tree t(1, 1, 1);
    ki_work_scheduler *s = t.children[0];
    ASSERT_EQ(ki_scheduler_suspend(s), 0);
    ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
    // Forty units pass the 16th and the 32nd, so the stopped scheduler also has to bring a yielded
    // queue back twice.
    std::vector<Call> calls(40);  // crosses the yield rule twice
    enqueue_calls(t.queues[0], calls, done);
    EXPECT_EQ(ki_scheduler_count(s), 1u);  // the enqueue steps have passed
    ki_dispatch_group_t g = ki_dispatch_group_create();
    // The test has not resumed the scheduler at this point. The stop alone has to let the 40 units
    // go, and each must arrive with its canceled flag set.
    ki_scheduler_stop(s, g);
    for (size_t i = 0; i < calls.size(); ++i) ASSERT_TRUE(wait_sem(done));
    for (Call &c : calls) EXPECT_EQ(c.canceledCalls.load(), 1);
    EXPECT_TRUE(wait_group(g));
    // The earlier suspension's resume, and more, cannot suspend it again.
    ki_scheduler_resume(s, __FILE__, __LINE__);
    // One suspension now meets two resumes, so an ordinary count would be out of balance. The test
    // asks only that the count stays above zero, not for a particular value.
    ki_scheduler_resume(s, __FILE__, __LINE__);
    EXPECT_GT(ki_scheduler_suspended_count(s), 0u);
    Call late;
    late.done = done;
    ki_enqueue_work(t.queues[0], record, &late);
    ASSERT_TRUE(wait_sem(done));
    EXPECT_EQ(late.canceledCalls.load(), 1);  // called at once on the enqueue step
    // After a stop there is nothing left to suspend, so callers must be ready for a null token.
    // Passing that null to ki_scheduler_resume_with_token is allowed.
    EXPECT_EQ(ki_scheduler_suspend_async(s), nullptr);
    ki_dispatch_release(g);
    ki_dispatch_release(done);
}

TEST(Scheduler, StopWaitsForTheRunningUnit) {
    Tree t(1, 1, 1);
    Gate gate;
    ki_enqueue_work(t.queues[0], gate_fn, &gate);
    ASSERT_TRUE(wait_sem(gate.entered));
    ki_dispatch_group_t g = ki_dispatch_group_create();
    ki_scheduler_stop(t.children[0], g);
    // Waiting with KI_DISPATCH_TIME_NOW only polls the group, and ETIMEDOUT means that the stop is
    // still outstanding. This is certain rather than a matter of timing, because the gate unit
    // cannot end before the test signals it.
    EXPECT_EQ(ki_dispatch_group_wait(g, KI_DISPATCH_TIME_NOW), ETIMEDOUT);
    EXPECT_FALSE(ki_scheduler_is_stopped(t.children[0]));
    ki_dispatch_semaphore_signal(gate.open);
    EXPECT_TRUE(wait_group(g));
    EXPECT_TRUE(ki_scheduler_is_stopped(t.children[0]));
    ki_dispatch_release(g);
}

TEST(Scheduler, StopCompletesWhenTheRunningUnitsQueueWasDetachedMeanwhile) {
    Tree t(1, 1, 1);
    Gate gate;
    ki_enqueue_work(t.queues[0], gate_fn, &gate);
    ASSERT_TRUE(wait_sem(gate.entered));
    // Draining takes the queue away from its scheduler while its unit is still running. The stop
    // that follows must still account for that unit, or the group would never empty.
    ki_workqueue_drain(t.queues[0]);
    ki_dispatch_group_t g = ki_dispatch_group_create();
    ki_scheduler_stop(t.children[0], g);
    ki_dispatch_semaphore_signal(gate.open);
    EXPECT_TRUE(wait_group(g));
    EXPECT_TRUE(ki_scheduler_is_stopped(t.children[0]));
    ki_dispatch_release(g);
}

// Suspending from a unit of the same tree would wait for that very unit.
struct SelfSuspend {
    ki_work_scheduler *target;
    // Starts at a value that is neither 0 nor EDEADLK, so a unit that never stored its result
    // cannot pass for either outcome.
    int result = -1;
    ki_dispatch_semaphore_t done;
};
void self_suspend(void *context, Boolean) {
    auto *c = static_cast<SelfSuspend *>(context);
    c->result = ki_scheduler_suspend(c->target);
    // Only a successful suspension is undone. A resume after EDEADLK would give back a count that
    // was never taken.
    if (c->result == 0) ki_scheduler_resume(c->target, __FILE__, __LINE__);
    ki_dispatch_semaphore_signal(c->done);
}

TEST(Scheduler, SyncSuspensionFromItsOwnTreeFailsInsteadOfHanging) {
    // Tree a has a serial root with two children, each with one queue; b is a separate tree with
    // its own root. A unit on b can wait for a, because nothing in a depends on that unit.
    Tree a(1, 2, 1), b(1, 1, 1);
    ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
    struct Case {
        ki_workqueue *from;
        ki_work_scheduler *target;
        int expected;
    } cases[] = {
        {a.queues[0], a.children[0], EDEADLK},  // its own scheduler
        {a.queues[0], a.root, EDEADLK},         // its root
        {a.queues[0], a.children[1], EDEADLK},  // a sibling on the same serial root
        {b.queues[0], a.children[1], 0},        // another tree
    };
    for (const Case &c : cases) {
        // The context lives on this stack frame, so the wait on done must come before the end of
        // the iteration. It also makes the unit's write to result visible here.
        SelfSuspend s{c.target, -1, done};
        ki_enqueue_work(c.from, self_suspend, &s);
        ASSERT_TRUE(wait_sem(done));
        EXPECT_EQ(s.result, c.expected);
    }
    // A refused request must not leave a count behind, or this child would stay suspended.
    EXPECT_EQ(ki_scheduler_suspended_count(a.children[0]), 0u);
    ki_dispatch_release(done);
}

TEST(Scheduler, SuspensionUnderASuspendedAncestorReturnsAtOnce) {
    Tree t(1, 1, 1);
    Gate gate;
    ki_enqueue_work(t.queues[0], gate_fn, &gate);
    ASSERT_TRUE(wait_sem(gate.entered));
    // Pending while the gate unit runs. Together with the synchronous call below, the root is
    // suspended twice, so both the resume and the token are needed at the end to reach zero.
    ki_scheduler_token_t rootTok = ki_scheduler_suspend_async(t.root);
    ki_dispatch_semaphore_signal(gate.open);
    ASSERT_EQ(ki_scheduler_suspend(t.root), 0);  // barrier behind the gate
    // The child's own barrier could not run while the root holds: applied at once.
    ASSERT_EQ(ki_scheduler_suspend(t.children[0]), 0);
    // The child has a count of its own, apart from the root's. It has to be resumed separately,
    // even though the root already held everything below it.
    EXPECT_EQ(ki_scheduler_suspended_count(t.children[0]), 1u);
    ki_scheduler_resume(t.children[0], __FILE__, __LINE__);
    ki_scheduler_resume(t.root, __FILE__, __LINE__);
    ki_scheduler_resume_with_token(rootTok);
    EXPECT_EQ(ki_scheduler_suspended_count(t.root), 0u);
}

TEST(Scheduler, DetachedQueueRunsWhatItHoldsCanceled) {
    Tree t(1, 1, 1);
    Gate gate;
    ki_enqueue_work(t.queues[0], gate_fn, &gate);
    ASSERT_TRUE(wait_sem(gate.entered));
    ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
    std::vector<Call> calls(20);  // crosses the yield rule
    enqueue_calls(t.queues[0], calls, done);
    // The drain takes effect without waiting for the gate unit: the parent is gone and the child's
    // count is 0 while that unit still blocks. The 20 units behind it stay in the queue and must
    // still be called, now as canceled.
    ki_workqueue_drain(t.queues[0]);
    EXPECT_EQ(ki_workqueue_get_parent(t.queues[0]), nullptr);
    EXPECT_EQ(ki_scheduler_count(t.children[0]), 0u);
    ki_dispatch_semaphore_signal(gate.open);
    for (size_t i = 0; i < calls.size(); ++i) ASSERT_TRUE(wait_sem(done));
    for (Call &c : calls) EXPECT_EQ(c.canceledCalls.load(), 1);
    Call late;
    late.done = done;
    ki_enqueue_work(t.queues[0], record, &late);  // no parent: called at once
    ASSERT_TRUE(wait_sem(done));
    EXPECT_EQ(late.canceledCalls.load(), 1);
    ki_dispatch_release(done);
}

TEST(Scheduler, DrainedQueueThatHadYieldedStillRunsOut) {
    // The queue yields on its 16th unit while the root is held by a token: the resume it waits
    // for sits on the root, and the drain must not leave the rest stranded.
    Tree t(1, 1, 1);
    Gate gate;
    ki_enqueue_work(t.queues[0], gate_fn, &gate);
    ASSERT_TRUE(wait_sem(gate.entered));
    ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
    std::vector<Call> calls(30);
    enqueue_calls(t.queues[0], calls, done);
    ki_scheduler_token_t tok = ki_scheduler_suspend_async(t.root);
    ki_dispatch_semaphore_signal(gate.open);
    // The gate unit is the first of the turn, so 14 more make 15, and the yield comes before the
    // 16th. Sixteen of the 30 calls are then left.
    for (int i = 0; i < 14; ++i) ASSERT_TRUE(wait_sem(done));  // up to the yield
    ki_workqueue_drain(t.queues[0]);
    // The token is still held during these waits, so the root cannot be what lets the remaining 16
    // units go. The drain itself has to set them free.
    for (size_t i = 14; i < calls.size(); ++i) ASSERT_TRUE(wait_sem(done));
    int canceled = 0;
    for (Call &c : calls) {
        EXPECT_EQ(c.calls.load(), 1);
        canceled += c.canceledCalls.load();
    }
    // The unit at the yield, calls[14], may get either flag, depending on how far it was when the
    // drain came. The 15 after it, calls[15] to calls[29], must all be canceled.
    EXPECT_GE(canceled, 15);  // at least everything behind the yield
    ki_scheduler_resume_with_token(tok);
    ki_dispatch_release(done);
}

TEST(Scheduler, SerialSchedulerTakesAPendingSuspensionBetweenTwoUnits) {
    // The token's barrier sits behind three queued units; a serial scheduler applies it as soon
    // as the running unit ends, so none of the three runs before the resume.
    Tree t(1, 1, 1);
    ki_work_scheduler *s = t.children[0];
    Gate gate;
    ki_enqueue_work(t.queues[0], gate_fn, &gate);
    ASSERT_TRUE(wait_sem(gate.entered));
    ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
    std::vector<Call> calls(3);
    enqueue_calls(t.queues[0], calls, done);
    EXPECT_EQ(ki_workqueue_get_parent(t.queues[0]), s);  // the enqueue steps have run
    ki_scheduler_token_t tok = ki_scheduler_suspend_async(s);
    ki_dispatch_semaphore_signal(gate.open);
    // Returns only once the scheduler is really suspended, which gives the checks below a fixed
    // point. Without it, a count of zero calls could merely mean that the units had not started
    // yet.
    ASSERT_EQ(ki_scheduler_suspend(s), 0);
    EXPECT_EQ(ki_scheduler_suspended_count(s), 2u);
    for (Call &c : calls) EXPECT_EQ(c.calls.load(), 0);
    // This takes the count from 2 to 1, so the units stay held until the token is given back as
    // well.
    ki_scheduler_resume(s, __FILE__, __LINE__);
    ki_scheduler_resume_with_token(tok);
    for (size_t i = 0; i < calls.size(); ++i) ASSERT_TRUE(wait_sem(done));
    for (Call &c : calls) EXPECT_EQ(c.canceledCalls.load(), 0);
    ki_dispatch_release(done);
}

TEST(Scheduler, StopRequestCancelsQueuedUnitsAndLaterEnqueuesAtOnce) {
    Tree t(1, 1, 1);
    ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
    std::vector<Call> queued(5);
    Call late;
    late.done = done;
    {
        // Holds the root, not the child, so the queued units cannot run even as canceled ones
        // while the stop request is examined.
        Suspended hold(t.root);
        enqueue_calls(t.queues[0], queued, done);
        EXPECT_EQ(ki_workqueue_get_parent(t.queues[0]), t.children[0]);
        ki_scheduler_set_stopped(t.children[0]);
        EXPECT_EQ(ki_scheduler_count(t.children[0]), 1u);  // the stop request has been set
        ki_enqueue_work(t.queues[0], record, &late);
        // The root still holds everything queued: only the enqueue step can have called it.
        ASSERT_TRUE(wait_sem(done));
        EXPECT_EQ(late.calls.load(), 1);
        EXPECT_EQ(late.canceledCalls.load(), 1);
        // The one signal taken above therefore came from late, and the five that the queued units
        // owe are still to come after the hold ends.
        for (Call &c : queued) EXPECT_EQ(c.calls.load(), 0);
    }
    for (size_t i = 0; i < queued.size(); ++i) ASSERT_TRUE(wait_sem(done));
    for (Call &c : queued) EXPECT_EQ(c.canceledCalls.load(), 1);
    ki_dispatch_release(done);
}

TEST(Scheduler, ChildrenCreatedSuspendedHoldTheirWorkUntilResumed) {
    // Starts with a bare root, because the constructor only makes children without flags. The test
    // adds its own to the tree's vectors so that the destructor tears them down.
    Tree t(1, 0, 0);
    ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
    ki_work_scheduler *held =
        ki_create_child_scheduler(t.root, kKISchedulerCreateSuspended, "held");
    t.children.push_back(held);
    ki_workqueue *onHeld = ki_create_child_queue(held, 0);
    ki_work_scheduler *live = ki_create_child_scheduler(t.root, 0, "live");
    t.children.push_back(live);
    // The same flag suspends something else here: the queue itself, under a scheduler that is
    // live. It is therefore released below through its dispatch queue, whereas held needs a
    // scheduler resume.
    ki_workqueue *deferred = ki_create_child_queue(live, kKISchedulerCreateSuspended);
    t.queues = {onHeld, deferred};
    // Being created suspended counts as one ordinary suspension, so a single resume is enough to
    // free it.
    EXPECT_EQ(ki_scheduler_suspended_count(held), 1u);
    // The root counts its direct children, both the suspended one and the live one.
    EXPECT_EQ(ki_scheduler_count(t.root), 2u);
    Call a, b;
    a.done = b.done = done;
    ki_enqueue_work(onHeld, record, &a);
    ki_enqueue_work(deferred, record, &b);
    EXPECT_EQ(ki_workqueue_get_parent(onHeld), held);
    EXPECT_EQ(ki_workqueue_get_parent(deferred), live);
    EXPECT_EQ(a.calls.load() + b.calls.load(), 0);
    ki_scheduler_resume(held, __FILE__, __LINE__);
    ki_dispatch_resume(ki_workqueue_get_dispatch_queue(deferred));
    ASSERT_TRUE(wait_sem(done));
    ASSERT_TRUE(wait_sem(done));
    EXPECT_EQ(a.calls.load() + b.calls.load(), 2);
    EXPECT_EQ(a.canceledCalls.load() + b.canceledCalls.load(), 0);
    ki_dispatch_release(done);
}

TEST(Scheduler, TagsTellWhichJobsArePending) {
    Tree t(1, 1, 1);
    ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
    std::vector<Call> calls(3);
    for (Call &c : calls) c.done = done;
    void *contexts[2] = {&calls[0], &calls[1]};
    const uint64_t ids[2] = {1, 2};
    {
        Suspended hold(t.children[0]);
        ki_enqueue_work_bulk(t.queues[0], 2, record, contexts, 7, ids);
        // Adds a second unit with tag 7 and id 2. The queue now holds the ids 1, 2 and 2 under
        // that tag.
        ki_enqueue_work_for_job(t.queues[0], record, &calls[2], nullptr, 7, 2);
        const uint64_t three = 3, two = 2;
        // With no ids given, any unit with the tag matches. With ids, the tag and one of the ids
        // must both match, so id 2 is found while id 3 is not, and tag 8 finds nothing.
        EXPECT_TRUE(ki_peek_queue(t.queues[0], 7, nullptr, 0));
        EXPECT_TRUE(ki_peek_queue(t.queues[0], 7, &two, 1));
        EXPECT_FALSE(ki_peek_queue(t.queues[0], 7, &three, 1));
        EXPECT_FALSE(ki_peek_queue(t.queues[0], 8, nullptr, 0));
        // Counts units and not distinct ids, so the two units with id 2 both count.
        EXPECT_EQ(ki_workqueue_pending(t.queues[0]), 3u);
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(wait_sem(done));
    // Completion steps ran before each unit's call returned to its queue.
    ki_dispatch_barrier_sync(ki_workqueue_get_dispatch_queue(t.queues[0]), [] {});
    EXPECT_FALSE(ki_peek_queue(t.queues[0], 7, nullptr, 0));
    EXPECT_EQ(ki_workqueue_pending(t.queues[0]), 0u);
    ki_dispatch_release(done);
}

TEST(Scheduler, CollectorRunsAfterEveryBusyQueuePassedItsBarrier) {
    // A width of at least 2 is needed for both gate units to run at the same time. On a serial
    // root the second would never signal entered while the first blocks.
    Tree t(3, 2, 1);
    Gate g0, g1;
    ki_enqueue_work(t.queues[0], gate_fn, &g0);
    ki_enqueue_work(t.queues[1], gate_fn, &g1);
    ASSERT_TRUE(wait_sem(g0.entered));
    ASSERT_TRUE(wait_sem(g1.entered));
    struct Freed {
        std::atomic<int> n{0};
        ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
    } freed;
    ki_collector *c = ki_create_collector(
        [](void *a) {
            auto *f = static_cast<Freed *>(a);
            f->n.fetch_add(1);
            ki_dispatch_semaphore_signal(f->done);
        },
        &freed);
    // Each busy queue adds its own hold on the collector. With the caller's, that makes three to
    // give back before the callback may run.
    ki_enqueue_cleanup_if_busy(t.queues[0], c);
    ki_enqueue_cleanup_if_busy(t.queues[1], c);
    // Comes after both cleanups are registered. Given up earlier, the caller's reference could be
    // the last one, and the callback would run too soon.
    ki_collect(c);  // the caller's own reference
    ki_dispatch_semaphore_signal(g0.open);
    EXPECT_EQ(freed.n.load(), 0);  // queue 1 is still busy
    ki_dispatch_semaphore_signal(g1.open);
    ASSERT_TRUE(wait_sem(freed.done));
    // The callback must run exactly once, however many queues took part.
    EXPECT_EQ(freed.n.load(), 1);
    ki_dispatch_release(freed.done);
}

TEST(Scheduler, DumpDescribesState) {
    Tree t(1, 1, 1);
    TSMutableStringRef text = TSStringCreateMutable(nullptr, 0);
    {
        // Only the root is suspended. The expected text shows that the two facts are kept apart:
        // the child has 0 suspensions of its own but still reports itself as suspended, because an
        // ancestor is.
        Suspended hold(t.root);
        ki_scheduler_dump(t.children[0], text);
    }
    char buf[512];
    ASSERT_TRUE(TSStringGetCString(text, buf, sizeof buf, kTSStringEncodingUTF8));
    EXPECT_NE(strstr(buf, "test child; 0 suspensions suspended:Yes (stop waiting: NO stopped: NO)"),
              nullptr)
        << buf;
    TSRelease(text);
}

// A throttled unit raised to normal priority by another thread, through the run loop's handler.
struct Lowered {
    Gate gate;
    ki_work_scheduler *root;
    pid_t seen = 0;
    // Outside the range of nice values, -20 to 19, so it cannot be mistaken for a value that was
    // read.
    int niceAfter = -100;
    ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
};
void lowered_unit(void *context, Boolean) {
    auto *l = static_cast<Lowered *>(context);
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
    // Asked from inside the unit, so the thread found is the one running this code. The nice value
    // was raised to 10 just before, for this thread alone, since Linux applies setpriority to a
    // single thread when given its id.
    l->seen = ki_scheduler_thread(l->root);
    ki_dispatch_semaphore_signal(l->gate.entered);
    (void)wait_sem(l->gate.open);
    // The unit reads its own nice value only after the gate has opened, by which time the test
    // thread has made its call to restore the priority.
    errno = 0;
    l->niceAfter = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    ki_dispatch_semaphore_signal(l->done);
}

TEST(Scheduler, RaisingAThrottledUnitToNormalPriority) {
    if (geteuid() != 0) GTEST_SKIP() << "raising a nice value needs privilege";
    gBackgroundIO.store(1);
    {
        Tree t(1, 1, 1, /*throttled=*/true);
        Lowered l;
        // Must be set before the unit is enqueued, since the unit reads it as soon as it starts.
        l.root = t.root;
        ki_enqueue_work(t.queues[0], lowered_unit, &l);
        ASSERT_TRUE(wait_sem(l.gate.entered));
        ASSERT_NE(l.seen, 0);
        EXPECT_EQ(ki_scheduler_thread(t.children[0]), l.seen);  // found on the root
        ki_scheduler_thread_normal_priority(l.seen);
        ki_scheduler_thread_normal_priority(0);  // none: nothing happens
        ki_dispatch_semaphore_signal(l.gate.open);
        ASSERT_TRUE(wait_sem(l.done));
        // The value went from 10 back to 0, the normal priority, although the unit never changed
        // it back itself.
        EXPECT_EQ(l.niceAfter, 0);
        ki_dispatch_release(l.done);
    }
    gBackgroundIO.store(0);
}

// ---- An index's tree ----

ki_workqueue_params params_for(const char *path, uint32_t options, int32_t spindle) {
    // Value-initialized, so fields not set below are zero or null. The path is kept as a pointer
    // only, so the string must outlive the params; the tests pass literals.
    ki_workqueue_params p{};
    p.indexPath = path;
    p.openOptions = options;
    p.volumeSpindle = spindle;
    // Volume and index get the same spindle, so a test picks which indexes share roots with this
    // one number.
    p.indexSpindle = spindle;
    p.queryThreadCount = 1;
    p.crashFd = -1;
    return p;
}

TEST(IndexWorkqueues, SlotsBySettingsRowsAndSharedSpindleRoots) {
    struct Case {
        uint32_t options;
        std::vector<int> absentQueues;
    } cases[] = {
        {0, {kKIQueueDefer}},
        {4,
         {kKIQueueFlush, kKIQueueSetAttributes, kKIQueueCompaction, kKIQueueDefer,
          kKIQueueHold}},
        {8,
         {kKIQueueIndexQuery, kKIQueueFastIndexQuery, kKIQueueFlush, kKIQueueSetAttributes,
          kKIQueueCompaction, kKIQueueDefer, kKIQueueHold}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        ki_workqueues wq;
        ki_create_index_workqueues(&wq, params_for("/tmp/idx", c.options, 3));
        for (int q = 0; q < kKIQueueCount; ++q) {
            // Both directions are checked: a listed slot must be null and every other slot must be
            // filled. A new queue slot therefore fails this test until the table takes it into
            // account.
            const bool absent =
                std::find(c.absentQueues.begin(), c.absentQueues.end(), q) != c.absentQueues.end();
            EXPECT_EQ(wq.queues[q] == nullptr, absent) << "queue " << q;
        }
        EXPECT_NE(wq.preheatToken, nullptr);
        ki_release_index_workqueues(&wq);
    }
    ki_workqueues a, b, c;
    // Indexes a and b name the same spindle and c another. The scheduler in slot 1 must share its
    // root between a and b but not with c, while the one in slot 10 is private to each index even
    // on the same spindle.
    ki_create_index_workqueues(&a, params_for("/tmp/a", 0, 1));
    ki_create_index_workqueues(&b, params_for("/tmp/b", 0, 1));
    ki_create_index_workqueues(&c, params_for("/tmp/c", 0, 2));
    EXPECT_EQ(ki_scheduler_root(a.schedulers[1]), ki_scheduler_root(b.schedulers[1]));
    EXPECT_NE(ki_scheduler_root(a.schedulers[1]), ki_scheduler_root(c.schedulers[1]));
    EXPECT_NE(ki_scheduler_root(a.schedulers[10]), ki_scheduler_root(b.schedulers[10]));
    EXPECT_EQ(ki_scheduler_root(a.schedulers[10]), a.schedulers[10]);  // Helper: its own root
    EXPECT_STREQ(ki_scheduler_name(a.schedulers[1]),
                 "Set Attributes scheduler for for index at /tmp/a");
    EXPECT_STREQ(ki_scheduler_name(ki_scheduler_root(c.schedulers[1])),
                 "Set Attributes scheduler for spindle 2");
    // Set Attributes starts suspended; the hold queue shares its scheduler.
    EXPECT_EQ(ki_scheduler_suspended_count(a.schedulers[1]), 1u);
    EXPECT_EQ(ki_workqueue_get_parent(a.queues[kKIQueueHold]), a.schedulers[1]);
    ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
    Call held;
    held.done = done;
    ki_enqueue_work(a.queues[kKIQueueSetAttributes], record, &held);
    EXPECT_EQ(held.calls.load(), 0);
    // Gives back the one suspension that the scheduler was created with. The unit then runs
    // normally, not canceled.
    ki_scheduler_resume(a.schedulers[1], __FILE__, __LINE__);
    ASSERT_TRUE(wait_sem(done));
    EXPECT_EQ(held.canceledCalls.load(), 0);
    ki_release_index_workqueues(&a);
    ki_release_index_workqueues(&b);
    ki_release_index_workqueues(&c);
    ki_remove_all_global_schedulers();
    EXPECT_EQ(ki_global_scheduler_count(8), 0u);
    ki_dispatch_release(done);
}

TEST(IndexWorkqueues, ReleasingAnIndexCancelsWhatIsQueued) {
    ki_workqueues wq;
    ki_create_index_workqueues(&wq, params_for("/tmp/r", 0, 5));
    ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
    std::vector<Call> calls(10);
    enqueue_calls(wq.queues[kKIQueueSetAttributes], calls, done);  // still suspended
    // The test never resumes the scheduler, so the release has to let the ten units go by itself
    // and flag them as canceled. Dropping them silently would leave the waits below without their
    // signals.
    ki_release_index_workqueues(&wq);
    for (size_t i = 0; i < calls.size(); ++i) ASSERT_TRUE(wait_sem(done));
    for (Call &c : calls) {
        EXPECT_EQ(c.calls.load(), 1);
        EXPECT_EQ(c.canceledCalls.load(), 1);
    }
    ki_remove_all_global_schedulers();
    ki_dispatch_release(done);
}

}  // namespace
