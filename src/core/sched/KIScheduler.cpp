// Schedulers and work queues over the dispatch layer. Bookkeeping of a tree passes through its
// management queues (each targets its parent's, so a tree's steps are serial); suspension state
// is under the tree mutex, one per tree (the root's), which every scheduler of the tree names as
// treeMutex(). Lock order: a management-queue step may take a tree mutex, never the reverse;
// schlock is taken before either.
#include "core/sched/KIScheduler.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>

#include "base/KILog.h"
#include "core/sched/KIJobRef.h"
#include "host/credentials/ThreadIOPolicy.h"
#include "host/faults/ContentIndexExceptionHandler.h"

// Runs units of work on trees made of a root scheduler over a thread pool, child schedulers and
// work queues. A step on the queue's management queue counts and tags a unit and posts it to the
// work queue, where work_fun admits it or calls it with canceled set and then settles the counts.
// Suspension is counted per scheduler and takes hold between units. Stopping lets running units
// finish and turns queued ones into canceled calls. Roots are shared per spindle in tables under
// schlock, apart from an index's own helper roots, and each index hangs its children on them.
std::atomic<int> gBackgroundIO{0};
KIMutex schlock;

namespace {

// Fatal checks of this module carry its name and the checked text.
constexpr char kModule[] = "KIScheduler";

// One yield step goes ahead of every sixteenth unit of a queue, so that a long queue lets others
// on the same root take a turn.
constexpr uint32_t kYieldEvery = 16;
// Stands in for the real suspension count once a stop has force-resumed the queue. Later resumes
// count down from it and in practice never reach 0, so the dispatch queue is not resumed a second
// time.
constexpr uint32_t kForceResumedCount = 0x7FFFFFFF;
constexpr int kBackgroundNice = 19;

struct TreeLock {
    KIMutex mutex;
    KICondVar cond;
};

// Lets ki_scheduler_suspend notice that it is called from a unit of the very tree it would wait
// for.
thread_local ki_work_scheduler *tCurrentRoot = nullptr;  // root of the unit this thread runs

// Functions and not constants, because SIGRTMIN is a value the C library supplies at run time.
int sig_iopol_normal() { return SIGRTMIN + 6; }
int sig_iopol_background() { return SIGRTMIN + 7; }

}  // namespace

// One asynchronous suspension. While it waits in the pending list it has two references, the
// holder's and the list's; once applied, only the holder's. The applied field tells the resume
// whether to count a suspension down or to unlink the token.
struct ki_scheduler_token_s {
    std::atomic<int32_t> refs{1};
    // Under the scheduler's tree mutex; not annotated, as the pending list that reaches a token
    // does not name its scheduler.
    uint32_t applied = 0;
    ki_work_scheduler *scheduler;  // holds a reference until the token is given back
    ki_scheduler_token_s *next = nullptr;
};

struct ki_work_scheduler {
    // Changed on the management queue with the tree mutex held; read under either.
    ki_work_scheduler *parent = nullptr;
    std::atomic<TreeLock *> tree{nullptr};  // the root's pair while attached, else ownTree
    TreeLock ownTree;
    // The mutex of the tree. The tree pointer changes on the management chain with the parent's
    // tree mutex held (attach_locked, detach_locked), and a scheduler is attached before other
    // threads suspend it, so whoever holds the mutex sees the one it took.
    KIMutex &treeMutex() const { return tree.load(std::memory_order_acquire)->mutex; }
    bool ownsLock = false;
    ki_dispatch_queue_t mq = nullptr;
    std::atomic<int32_t> refs{1};
    std::atomic<pid_t> thread{0};  // roots only: the thread in the run loop
    std::string name;
    uint32_t childCount = 0;  // management queue
    uint32_t throttled = 0;
    // Set when the last running unit has ended after a stop, whereas stopRequested is set at once.
    // Either one is enough to refuse a unit.
    std::atomic<uint32_t> stopped{0};
    uint32_t running = 0;  // management queue
    std::atomic<bool> stopRequested{false};
    ki_dispatch_group_t stopGroup = nullptr;  // management queue: the stop completion's group
    bool stopCompletion = false;
    uint32_t forceResumed GUARDED_BY(treeMutex()) = 0;
    // The number of suspensions in force. The dispatch queue itself is suspended once, when this
    // leaves 0, and resumed once, when it returns to 0.
    uint32_t suspended GUARDED_BY(treeMutex()) = 0;
    // Synchronous suspensions asked for but not yet in force; do_suspend_locked moves them into
    // suspended.
    uint32_t pendingRequests GUARDED_BY(treeMutex()) = 0;
    ki_scheduler_token_s *pendingTokens GUARDED_BY(treeMutex()) = nullptr;
    const char *resumeFile GUARDED_BY(treeMutex()) = nullptr;
    uint32_t resumeLine GUARDED_BY(treeMutex()) = 0;

    std::atomic<int32_t> waitingItems{0};  // roots: units enqueued in the tree and not finished
    uint32_t width = 1;
    ki_runloop_t runLoop = nullptr;
    ki_dispatch_queue_t wq = nullptr;
};

// A queue of units under one scheduler. Bookkeeping goes through mq, which targets the scheduler's
// management queue, while the units themselves run on wq. The canceled, yielded and detached flags
// are atomic because they are read or changed outside mq.
struct ki_workqueue {
    ki_work_scheduler *parent = nullptr;  // management queue; holds a reference
    ki_dispatch_queue_t mq = nullptr;
    ki_dispatch_queue_t wq = nullptr;
    std::atomic<int32_t> refs{1};  // the queue's own, plus one per pending yield resume
    uint64_t enqueued = 0;         // management queue
    std::atomic<uint64_t> pending{0};
    std::atomic<uint32_t> canceled{0};
    std::atomic<bool> yielded{false};   // suspended by the yield rule, resume not yet run
    std::atomic<bool> detached{false};  // drained: yields no more
    int crashFd = -1;
    // Management queue: tag -> job id -> occurrences.
    std::unordered_map<uint64_t, std::unordered_map<uint64_t, uint32_t>> *tags = nullptr;
};

namespace {

// One enqueued call. It is created by enqueue_step and deleted by work_fun, and its job, when it
// has one, is referenced for as long as it exists.
struct WorkUnit {
    ki_work_scheduler *root;       // referenced for the unit's life
    ki_work_scheduler *scheduler;  // referenced for the unit's life
    ki_workqueue *queue;
    ki_work_function_t function;
    void *context;
    KIJobRef job;
    uint64_t tag;
    uint64_t jobId;
    uint64_t crc;
};

uint64_t compute_workunit_crc(const WorkUnit &u) {
    // A plain XOR of four fields, taken at enqueue and compared before the call, so that a unit
    // overwritten in between does not lead to a jump through a damaged function pointer. The four
    // must stay unchanged after enqueue.
    return reinterpret_cast<uint64_t>(u.context) ^ reinterpret_cast<uint64_t>(u.function) ^
           reinterpret_cast<uint64_t>(u.job) ^ u.tag;
}

TreeLock *tree_of(ki_work_scheduler *s) { return s->tree.load(std::memory_order_acquire); }

bool ancestor_suspended_locked(ki_work_scheduler *s) REQUIRES(s->treeMutex()) {
    // Starts at the parent: the scheduler's own count is not looked at.
    for (ki_work_scheduler *p = s->parent; p; p = p->parent) {
        p->treeMutex().assert_held();  // an attached scheduler shares its parent's tree mutex
        if (p->suspended > 0) return true;
    }
    return false;
}

void workqueue_unref(ki_workqueue *q) {
    // The last reference can be that of a pending yield resume and not the queue's own, so the
    // parts are freed here and not in ki_workqueue_destroy.
    if (q->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    delete q->tags;
    ki_dispatch_release(q->mq);
    ki_dispatch_release(q->wq);
    delete q;
}

// ---- Priority signals ----

void set_thread_nice(int nice) {
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
}

void priority_signal_handler(int sig) {
    // The handler can interrupt code between a failed call and its reading of errno, and the
    // system calls below may change it.
    int saved = errno;
    if (sig == sig_iopol_normal()) {
        set_thread_nice(0);
        (void)QVSetThreadIOPolicy(kQVIOPolicyImportant);
    } else {
        set_thread_nice(kBackgroundNice);
        (void)QVSetThreadIOPolicy(kQVIOPolicyThrottle);
    }
    errno = saved;
}

void install_priority_handler() {
    static std::once_flag once;
    // Signal dispositions belong to the process, so one installation serves every thread.
    std::call_once(once, [] {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = priority_signal_handler;
        // System calls that can be restarted carry on after the signal and do not fail with EINTR.
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaction(sig_iopol_normal(), &sa, nullptr);
        sigaction(sig_iopol_background(), &sa, nullptr);
    });
}

void set_priority_signals(bool unblock) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig_iopol_normal());
    sigaddset(&set, sig_iopol_background());
    // pthread_sigmask returns its error and does not set errno, which is why the result itself is
    // logged.
    int err = pthread_sigmask(unblock ? SIG_UNBLOCK : SIG_BLOCK, &set, nullptr);
    if (err && unblock)
        kiLogDebug(LOG_SCHEDULER, "__pthread_workqueue_setkill(1) error: %d\n", err);
    if (err && !unblock)
        kiLogDebug(LOG_SCHEDULER, "%p __pthread_workqueue_setkill(0) error: %d\n",
                   reinterpret_cast<void *>(pthread_self()), err);
}

// ---- Pools ----

ki_dispatch_queue_t throttled_pthread_queue = nullptr;
ki_dispatch_queue_t passive_pthread_queue = nullptr;

void throttled_thread_start(void *) {
    if (gBackgroundIO.load(std::memory_order_relaxed)) {
        set_thread_nice(kBackgroundNice);
        (void)QVSetThreadIOPolicy(kQVIOPolicyThrottle);
    }
}
void passive_thread_start(void *) { (void)QVSetThreadIOPolicy(kQVIOPolicyPassive); }

void create_pools_once(const char *label) {
    // The first root created makes both pools and labels them with its own name; labels passed
    // later are ignored.
    static std::once_flag once;
    std::call_once(once, [label] {
        ki_dispatch_pool_attr t = ki_dispatch_pool_attr_default(label);
        t.thread_start = throttled_thread_start;
        throttled_pthread_queue = ki_dispatch_pool_create(&t);
        ki_dispatch_queue_set_specific(throttled_pthread_queue, kKIGlobalQueuePriorityKey,
                                       reinterpret_cast<void *>(1), nullptr);
        ki_dispatch_pool_attr p = ki_dispatch_pool_attr_default(label);
        p.thread_start = passive_thread_start;
        passive_pthread_queue = ki_dispatch_pool_create(&p);
        ki_dispatch_queue_set_specific(passive_pthread_queue, kKIGlobalQueuePriorityKey,
                                       reinterpret_cast<void *>(2), nullptr);
    });
}

// ---- Attach and detach (callers are on the parent's management chain) ----

void attach_locked(ki_work_scheduler *parent, ki_work_scheduler *child) {
    // Puts the child under the parent in three parts: the count, the parent link with the tree
    // mutex, and the target of the work queue. The parent's reference was taken by the caller and
    // is dropped in detach_locked.
    KI_CHECK(kModule, child->parent == nullptr, "child.work.scheduler->parent==0");
    uint32_t before = parent->childCount;
    ++parent->childCount;
    {
        KIMutexLock lk(parent->treeMutex());
        child->parent = parent;
        // From here on the child uses the mutex and condition of the whole tree, so one lock
        // covers a walk up its ancestors.
        child->tree.store(tree_of(parent), std::memory_order_release);
    }
    ki_dispatch_set_target_queue(child->wq, parent->wq);
    // Undoes the suspension from ki_create_scheduler. It comes after the new target is set, so
    // that nothing runs on the default target first.
    ki_dispatch_resume(child->wq);
    if (parent->childCount != before + 1)
        kiLogInfo(LOG_SCHEDULER, "%d != %d\n", parent->childCount, before + 1);
}

void detach_locked(ki_work_scheduler *parent, ki_work_scheduler *child) {
    kiLogDebug(LOG_SCHEDULER, "Remove scheduler %s from %s", child->name.c_str(),
               parent->name.c_str());
    KI_CHECK(kModule, child->parent == parent, "child->parent==scheduler");
    --parent->childCount;
    ki_dispatch_set_target_queue(child->wq, nullptr);
    {
        KIMutexLock lk(parent->treeMutex());
        child->parent = nullptr;
        // The child goes back to its own mutex, as it may outlive the tree it was part of.
        child->tree.store(&child->ownTree, std::memory_order_release);
    }
    ki_scheduler_release(parent);
}

// ---- Suspension ----

void do_suspend_locked(ki_work_scheduler *s, TreeLock *t) REQUIRES(s->treeMutex()) {
    // Brings waiting requests into force; the caller makes sure that no unit of this scheduler is
    // running. With two requests and one token pending and a count of 0, the count becomes 3 and
    // the dispatch queue is suspended once.
    if (!s->pendingRequests && !s->pendingTokens) return;
    uint32_t before = s->suspended;
    s->suspended += s->pendingRequests;
    s->pendingRequests = 0;
    for (ki_scheduler_token_s *tok = s->pendingTokens; tok;) {
        // Read first, since the link is cleared below.
        ki_scheduler_token_s *next = tok->next;
        ++s->suspended;
        tok->applied = 1;
        tok->next = nullptr;
        // The holder's reference remains: a pending token given back is unlinked first.
        tok->refs.fetch_sub(1, std::memory_order_acq_rel);
        tok = next;
    }
    s->pendingTokens = nullptr;
    if (before == 0 && s->suspended > 0) ki_dispatch_suspend(s->wq);
    // Wakes threads in ki_scheduler_suspend, including those waiting on a scheduler further down,
    // which can now apply their own request without a barrier.
    t->cond.notify_all();
}

void suspend_barrier(void *context) {
    auto *s = static_cast<ki_work_scheduler *>(context);
    // A barrier runs when earlier units are done and before later ones start, which is the point
    // at which a suspension may take hold.
    ki_scheduler_inline_check_suspend(s);
    ki_scheduler_release(s);
}

void post_suspend_barrier_locked(ki_work_scheduler *s) REQUIRES(s->treeMutex()) {
    // The reference keeps the scheduler alive until the barrier has run; suspend_barrier drops it.
    ki_scheduler_retain(s);
    ki_dispatch_barrier_async_f(s->wq, s, suspend_barrier);
}

// ---- Running a unit ----

void stop_completion_check(ki_work_scheduler *s) {
    // Called on the management chain after each drop of the running count. It ends a stop only
    // when the count is 0 and a stop waits for it; the flag is cleared first, so the group is left
    // once for its one enter.
    if (s->running != 0 || !s->stopCompletion) return;
    s->stopCompletion = false;
    s->stopped.store(1, std::memory_order_release);
    kiLogDebug(LOG_SCHEDULER, "Stopped %s\n", s->name.c_str());
    ki_dispatch_group_t g = s->stopGroup;
    s->stopGroup = nullptr;
    ki_dispatch_group_leave(g);
    ki_dispatch_release(g);
}

[[noreturn]] void bad_crc(const WorkUnit *u) {
    char dir[PATH_MAX] = "";
    // The crash descriptor's link under /proc gives the path that goes into the report; when it
    // cannot be read, the text is built without one.
    if (u->queue && u->queue->crashFd >= 0) {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", u->queue->crashFd);
        ssize_t n = readlink(link, dir, sizeof dir - 1);
        dir[n > 0 ? n : 0] = 0;
    }
    char *text = ki_assertion_text(
        kModule, __LINE__, "cu->u.crc==compute_workunit_crc(cu->u)", dir[0] ? dir : nullptr,
        "Bad CRC on work unit. %p %p %p %p %p %llx %p %p", static_cast<void *>(u->root),
        static_cast<void *>(u->scheduler), static_cast<void *>(u->queue), u->context,
        static_cast<void *>(u->job), static_cast<unsigned long long>(u->jobId),
        reinterpret_cast<void *>(u->function), reinterpret_cast<void *>(u->tag));
    if (text) {
        kiLogError(LOG_SCHEDULER, "%s", text);
        KISetCrashStr(text);
        free(text);
    }
    ki_assert_fault();
}

void remove_tag(ki_workqueue *q, uint64_t tag, uint64_t jobId) {
    if (q->tags) {
        auto it = q->tags->find(tag);
        if (it != q->tags->end()) {
            auto id = it->second.find(jobId);
            // Counts go down by one per finished unit. Two units with tag 7 and job id 3 leave a
            // 2; the first to end makes it 1, the second removes the id, and with no other id left
            // the tag goes too. A tag in the map therefore always has a pending unit.
            if (id != it->second.end() && --id->second == 0) it->second.erase(id);
            if (it->second.empty()) q->tags->erase(it);
            return;
        }
    }
    kiLogWarning(LOG_GENERAL, "Unknown tag %lx", static_cast<unsigned long>(tag));
}

void work_fun(void *context) {
    auto *u = static_cast<WorkUnit *>(context);
    // Checked before any other field is used, because the pointers below come from the same
    // memory.
    if (u->crc != compute_workunit_crc(*u)) bad_crc(u);
    ki_workqueue *q = u->queue;
    ki_work_scheduler *s = u->scheduler;
    ki_work_scheduler *root = u->root;
    // Decided once for the whole unit, so that unblocking and blocking stay paired even if
    // gBackgroundIO changes while the unit runs.
    const bool signals = root->throttled && gBackgroundIO.load(std::memory_order_relaxed);
    if (signals) set_priority_signals(true);

    bool admitted = false;
    // Admission is one step on the management chain, so a stop either sees the unit in running and
    // waits for it, or has set its flag before and the unit runs canceled. A queue that left the
    // scheduler, or was canceled, is refused in the same way.
    ki_dispatch_sync(s->mq, [&] {
        admitted = q->parent == s && !s->stopped.load(std::memory_order_acquire) &&
                   !s->stopRequested.load(std::memory_order_acquire) &&
                   !q->canceled.load(std::memory_order_acquire);
        if (admitted) {
            ++s->running;
            if (root != s) ++root->running;
        }
    });

    volatile bool called = false;  // read after a caught fault returned through the guard
    // Saved and put back because one unit can run inside another on the same thread.
    ki_work_scheduler *savedRoot = tCurrentRoot;
    tCurrentRoot = root;
    auto body = [&]() -> int {
        called = true;
        // A refused unit, or one whose job was cancelled while it waited, is called directly with
        // canceled set and not through the root's run loop.
        if (!admitted || (u->job && ki_job_canceled(u->job)))
            u->function(u->context, 1);
        else if (root->runLoop)
            root->runLoop(root, u->function, u->context);
        else
            u->function(u->context, 0);
        return 0;
    };
    const CIExceptionCallbacks none{};
    // A fault in the function comes back as an error with called already true; the unit then
    // counts as done and is not run again. The counts below are settled in that case too.
    int err = ci_guarded_call(none, nullptr, EFAULT, body, 0, q->crashFd);
    if (err && !called) {
        // The thread could not be registered with the fault guard: run unguarded, still once.
        (void)body();
    }
    tCurrentRoot = savedRoot;

    if (u->job) ki_release_qid(u->job);
    bool attached = false;
    // The second step pairs with the admission step. It runs on the root's management queue, since
    // it lowers the root's count as well as the scheduler's.
    ki_dispatch_sync(root->mq, [&] {
        attached = q->parent == s;
        q->pending.fetch_sub(1, std::memory_order_relaxed);
        if (admitted) {
            // Counted on admission, so counted off even when the queue left the scheduler since:
            // a stop waiting for it must still complete.
            --s->running;
            stop_completion_check(s);
            if (root != s) {
                --root->running;
                stop_completion_check(root);
            }
        }
        // The tag is removed only after the function has returned, so ki_peek_queue still finds a
        // unit that is running.
        if (u->tag) remove_tag(q, u->tag, u->jobId);
    });
    // With width 1 nothing else runs in this scheduler at this moment, so a pending suspension can
    // take hold now and need not wait for its barrier.
    if (attached && s->width == 1) ki_scheduler_inline_check_suspend(s);
    root->waitingItems.fetch_sub(1, std::memory_order_relaxed);
    if (signals) set_priority_signals(false);
    ki_scheduler_release(s);
    ki_scheduler_release(root);
    delete u;
}

struct YieldResume {
    ki_workqueue *queue;
};

void yield_resume(void *context) {
    auto *y = static_cast<YieldResume *>(context);
    // The exchange lets only one side resume the queue, this one or a drain that came earlier; a
    // second resume would unbalance the suspension.
    if (y->queue->yielded.exchange(false)) ki_dispatch_resume(y->queue->wq);
    workqueue_unref(y->queue);
    delete y;
}

struct YieldStep {
    ki_workqueue *queue;
    ki_work_scheduler *root;  // referenced
};

void yield_step(void *context) {
    auto *y = static_cast<YieldStep *>(context);
    ki_workqueue *q = y->queue;
    // Runs on the queue's own work queue: it suspends that queue and posts the resume to the end
    // of the root's, so that work already waiting there goes first.
    if (!q->detached.load()) {
        // Belongs to the pending resume, which may run after ki_workqueue_destroy has given up the
        // queue's own reference.
        q->refs.fetch_add(1, std::memory_order_relaxed);
        ki_dispatch_suspend(q->wq);
        q->yielded.store(true);
        ki_dispatch_async_f(y->root->wq, new YieldResume{q}, yield_resume);
        // A drain that came in between did not see the yield: undo it here.
        if (q->detached.load() && q->yielded.exchange(false)) ki_dispatch_resume(q->wq);
    }
    ki_scheduler_release(y->root);
    delete y;
}

// The enqueue step, on the queue's management queue.
// The root is found here rather than by the caller: on this queue the tree cannot change, and an
// enqueue never waits (not even when made from a step of the same tree). A refused unit is called
// with canceled set, unless refuse is false: then the step does nothing and returns false.
bool enqueue_step(ki_workqueue *q, ki_work_function_t function, void *context, KIJobRef job,
                  uint64_t tag, uint64_t jobId, bool refuse = true) {
    KI_CHECK(kModule, q != nullptr, "queue");
    // The scheduler is null when the queue has been removed from its tree; ki_scheduler_root
    // passes null through, and the unit is refused like one for a stopped scheduler.
    ki_work_scheduler *s = q->parent;
    ki_work_scheduler *root = ki_scheduler_root(s);
    if (!root || !s || s->stopped.load(std::memory_order_acquire) ||
        s->stopRequested.load(std::memory_order_acquire)) {
        if (!refuse) return false;
        function(context, 1);
        return true;
    }
    // Counts and references are taken before the unit is posted, because it may run, and give them
    // back, before the post returns.
    root->waitingItems.fetch_add(1, std::memory_order_relaxed);
    if (job) ki_retain_qid(job);
    q->pending.fetch_add(1, std::memory_order_relaxed);
    const uint64_t count = ++q->enqueued;
    auto *u = new WorkUnit{ki_scheduler_retain(root),
                           ki_scheduler_retain(s),
                           q,
                           function,
                           context,
                           job,
                           tag,
                           jobId,
                           0};
    u->crc = compute_workunit_crc(*u);
    // Tag 0 means untagged: such a unit is not recorded and cannot be found by ki_peek_queue.
    if (tag) {
        if (!q->tags)
            q->tags = new std::unordered_map<uint64_t, std::unordered_map<uint64_t, uint32_t>>;
        ++(*q->tags)[tag][jobId];
    }
    // The count includes the unit being added, so for units 16, 32 and so on the yield step is
    // posted just ahead of the unit itself.
    if (count % kYieldEvery == 0)
        ki_dispatch_async_f(q->wq, new YieldStep{q, ki_scheduler_retain(root)}, yield_step);
    ki_dispatch_async_f(q->wq, u, work_fun);
    return true;
}

}  // namespace

// ---- Building the tree ----

ki_work_scheduler *ki_create_scheduler(ki_dispatch_queue_t parentMQ, const char *name,
                                       uint32_t width) {
    auto *s = new ki_work_scheduler;
    s->name = name ? name : "";
    s->width = width ? width : 1;
    s->tree.store(&s->ownTree);
    std::string mqName = "MQ: " + s->name;
    s->mq = ki_dispatch_queue_create(mqName.c_str(), 1);
    // Targeting the parent's management queue is what makes the steps of a whole tree serial.
    if (parentMQ) ki_dispatch_set_target_queue(s->mq, parentMQ);
    s->wq = ki_dispatch_queue_create(s->name.c_str(), s->width);
    // The work queue starts suspended so that nothing runs before it has its target; the attach,
    // or ki_create_root_scheduler, resumes it.
    ki_dispatch_suspend(s->wq);
    return s;
}

ki_work_scheduler *ki_create_root_scheduler(const char *name, uint32_t width, bool throttled,
                                            bool passive, ki_runloop_t runLoop) {
    create_pools_once(name);
    ki_work_scheduler *s = ki_create_scheduler(nullptr, name, width);
    s->ownsLock = true;
    s->throttled = throttled ? 1 : 0;
    s->runLoop = runLoop;
    ki_dispatch_queue_set_specific(s->wq, kKISchedulerThrottled,
                                   reinterpret_cast<void *>(static_cast<uintptr_t>(throttled)),
                                   nullptr);
    // Throttled wins when both are asked for. With neither, the work queue keeps its default
    // target.
    if (throttled)
        ki_dispatch_set_target_queue(s->wq, throttled_pthread_queue);
    else if (passive)
        ki_dispatch_set_target_queue(s->wq, passive_pthread_queue);
    // A root has no attach step, so the suspension from its creation is lifted here.
    ki_dispatch_resume(s->wq);
    return s;
}

ki_work_scheduler *ki_create_child_scheduler(ki_work_scheduler *parent, uint32_t flags,
                                             const char *name) {
    ki_work_scheduler *s = ki_create_scheduler(parent->mq, name, parent->width);
    if (flags & kKISchedulerCreateSuspended) {
        // Suspends a second time, so that the resume in the attach leaves one suspension standing.
        // The count of 1 set below stands for it, and a single ki_scheduler_resume lifts it.
        ki_dispatch_suspend(s->wq);
        KIMutexLock lk(s->treeMutex());
        s->suspended = 1;
    }
    ki_scheduler_add_scheduler(parent, s);
    return s;
}

ki_workqueue *ki_create_child_queue(ki_work_scheduler *scheduler, uint32_t flags) {
    auto *q = new ki_workqueue;
    q->mq = ki_dispatch_queue_create("org.kestrum.index.workqueue.mq", 1);
    ki_dispatch_set_target_queue(q->mq, scheduler->mq);
    q->wq = ki_dispatch_queue_create("org.kestrum.index.workqueue", scheduler->width);
    // Lifted when ki_scheduler_add_workqueue has set the parent and target. With the suspended
    // flag a second suspension stays on, which is not counted by the scheduler and has to be
    // lifted on the dispatch queue itself.
    ki_dispatch_suspend(q->wq);
    if (flags & kKISchedulerCreateSuspended) ki_dispatch_suspend(q->wq);
    ki_scheduler_add_workqueue(scheduler, q);
    return q;
}

void ki_scheduler_add_scheduler(ki_work_scheduler *parent, ki_work_scheduler *child) {
    // This reference is the child's link to its parent, so a parent cannot go while it has
    // children.
    ki_scheduler_retain(parent);
    ki_dispatch_sync(parent->mq, [&] { attach_locked(parent, child); });
}

void ki_scheduler_add_workqueue(ki_work_scheduler *parent, ki_workqueue *queue) {
    // The queue's reference to its scheduler, given back in ki_scheduler_remove_workqueue.
    ki_scheduler_retain(parent);
    ki_dispatch_sync(parent->mq, [&] {
        uint32_t before = parent->childCount++;
        queue->parent = parent;
        ki_dispatch_set_target_queue(queue->wq, parent->wq);
        ki_dispatch_resume(queue->wq);
        if (parent->childCount != before + 1)
            kiLogInfo(LOG_SCHEDULER, "%d != %d\n", parent->childCount, before + 1);
    });
}

// ---- Enqueueing ----

void ki_enqueue_work(ki_workqueue *queue, ki_work_function_t function, void *context) {
    ki_enqueue_work_for_job(queue, function, context, nullptr, 0, 0);
}

void ki_enqueue_work_for_job(ki_workqueue *queue, ki_work_function_t function, void *context,
                             KIJobRef job, uint64_t tag, uint64_t jobId) {
    KI_CHECK(kModule, queue != nullptr, "queue");
    // An idle management chain takes the step on this thread: no hand-off to a pool thread and
    // back. A unit the step would refuse goes the queued way, so that its cancel call never runs
    // on the caller, which may hold locks the function takes.
    bool done = false;
    if (ki_dispatch_sync_if_idle(queue->mq, [&] {
            done = enqueue_step(queue, function, context, job, tag, jobId, false);
        }) &&
        done)
        return;
    // Covers the time until the queued step runs; the step then takes a separate reference for the
    // unit.
    if (job) ki_retain_qid(job);
    ki_dispatch_async(queue->mq, [=] {
        enqueue_step(queue, function, context, job, tag, jobId);
        if (job) ki_release_qid(job);
    });
}

void ki_enqueue_work_bulk(ki_workqueue *queue, uint32_t count, ki_work_function_t function,
                          void **contexts, uint64_t tag, const uint64_t *jobIds) {
    KI_CHECK(kModule, queue != nullptr, "queue");
    // All units go in within one step, so no other enqueue to this queue lands between them. Units
    // that are refused are called with canceled set before this returns.
    ki_dispatch_sync(queue->mq, [&] {
        for (uint32_t i = 0; i < count; ++i)
            enqueue_step(queue, function, contexts[i], nullptr, tag, jobIds ? jobIds[i] : 0);
    });
}

ki_collector *ki_create_collector(void (*function)(void *), void *argument) {
    auto *c = new ki_collector;
    // The first count is the creator's: the function cannot run until the creator calls ki_collect
    // as well.
    c->count.store(1);
    c->function = function;
    c->argument = argument;
    return c;
}

void ki_collect(void *context) {
    auto *c = static_cast<ki_collector *>(context);
    // Every holder passes through here and the last one runs the function. With barriers on two
    // queues the count is 3, and the function runs on the third call, on whichever thread makes
    // it.
    if (c->count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    c->function(c->argument);
    kiLogDebug(LOG_CI, "Freeing %p", context);
    delete c;
}

void ki_enqueue_cleanup_if_busy(ki_workqueue *queue, ki_collector *collector) {
    ki_dispatch_sync(queue->mq, [&] {
        // Raised before the barrier is posted, so that the barrier cannot bring the count to 0 too
        // early. The barrier is posted whether or not the queue holds units, and counts down when
        // the earlier ones are done.
        collector->count.fetch_add(1, std::memory_order_relaxed);
        ki_dispatch_barrier_async_f(queue->wq, collector, ki_collect);
    });
}

// ---- Suspension ----

int ki_scheduler_suspend(ki_work_scheduler *s) {
    KIMutexLock lk(s->treeMutex());
    TreeLock *t = tree_of(s);
    // Returns once the suspension is in force, by one of three ways: a scheduler already suspended
    // only counts up, one under a suspended ancestor is suspended directly, and any other waits
    // for a barrier behind its running units.
    if (s->suspended > 0) {
        ++s->suspended;
    } else if (ancestor_suspended_locked(s)) {
        ++s->pendingRequests;
        // Beneath a suspended ancestor a barrier would not get to run, so the request is applied
        // here.
        do_suspend_locked(s, t);
    } else {
        ki_work_scheduler *root = s;
        while (root->parent) root = root->parent;
        // A unit that waited here would hold off the barrier it waits for. The test is made only
        // on the path that waits, so a unit may still add to a suspension already in force.
        if (tCurrentRoot == root) {
            kiLogError(LOG_SCHEDULER,
                       "Synchronous suspension of %s from its own tree would wait "
                       "for itself",
                       s->name.c_str());
            _ki_set_error_str("suspension of a scheduler from a unit of its own tree");
            return EDEADLK;
        }
        // One barrier applies everything that is pending when it runs, so only the first request
        // posts one.
        const bool first = s->pendingRequests == 0 && s->pendingTokens == nullptr;
        ++s->pendingRequests;
        if (first) post_suspend_barrier_locked(s);
        while (s->suspended == 0) {
            // An ancestor may be suspended during the wait and keep the barrier from running. Its
            // suspension signals the shared condition, and the request is then applied here.
            if (ancestor_suspended_locked(s)) {
                do_suspend_locked(s, t);
                break;
            }
            t->cond.wait(lk);
        }
    }
    s->resumeFile = nullptr;
    s->resumeLine = 0;
    KI_CHECK(kModule, s->suspended > 0, "scheduler->suspended");
    return 0;
}

void ki_scheduler_resume(ki_work_scheduler *s, const char *file, uint32_t line) {
    KIMutexLock lk(s->treeMutex());
    KI_CHECK(kModule, s->suspended > 0, "scheduler->suspended");
    // Only the last of the nested resumes touches the dispatch queue; the file and line of that
    // one are kept until the next suspension.
    if (--s->suspended == 0) {
        ki_dispatch_resume(s->wq);
        s->resumeFile = file;
        s->resumeLine = line;
    }
}

ki_scheduler_token_t ki_scheduler_suspend_async(ki_work_scheduler *s) {
    // No token is given for a scheduler that is stopping. ki_scheduler_resume_with_token accepts
    // the null, so callers need no test of their own.
    if (!s || s->stopRequested.load(std::memory_order_acquire) ||
        s->stopped.load(std::memory_order_acquire))
        return nullptr;
    auto *tok = new ki_scheduler_token_s;
    // The token may outlast every other user of the scheduler, so it holds a reference until it is
    // given back.
    tok->scheduler = ki_scheduler_retain(s);
    bool first = false;
    {
        KIMutexLock lk(s->treeMutex());
        if (s->suspended > 0) {
            // Already suspended, so the token counts at once and is never put in the list.
            ++s->suspended;
            tok->applied = 1;
            return tok;
        }
        // The list's reference, dropped when the token is applied or unlinked.
        tok->refs.fetch_add(1, std::memory_order_relaxed);
        first = s->pendingTokens == nullptr && s->pendingRequests == 0;
        tok->next = s->pendingTokens;
        s->pendingTokens = tok;
    }
    // An earlier request has a barrier under way, and it will apply this token too.
    if (!first) return tok;
    // A tree that runs and holds nothing takes the barrier at once, on this thread: queued, it
    // would wake a pool thread only to apply the suspension. Requests made meanwhile rely on
    // this barrier, run or queued.
    if (!ki_dispatch_barrier_sync_if_idle(s->wq, [s] { ki_scheduler_inline_check_suspend(s); })) {
        KIMutexLock lk(s->treeMutex());
        post_suspend_barrier_locked(s);
    }
    return tok;
}

void ki_scheduler_resume_with_token(ki_scheduler_token_t tok) {
    if (!tok) return;
    ki_work_scheduler *s = tok->scheduler;
    if (s) {
        KIMutexLock lk(s->treeMutex());
        // The mutex keeps applied stable: the token is either counted and is counted down, or
        // still pending and is unlinked, so that the barrier finds nothing to apply for it.
        if (tok->applied) {
            KI_CHECK(kModule, s->suspended > 0, "scheduler->suspended");
            if (--s->suspended == 0) ki_dispatch_resume(s->wq);
        } else {
            for (ki_scheduler_token_s **p = &s->pendingTokens; *p; p = &(*p)->next) {
                if (*p == tok) {
                    *p = tok->next;
                    tok->refs.fetch_sub(1, std::memory_order_acq_rel);
                    break;
                }
            }
        }
    }
    // The scheduler is released only after its mutex has been unlocked, since this can be its last
    // reference.
    tok->scheduler = nullptr;
    if (tok->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete tok;
    ki_scheduler_release(s);
}

void ki_scheduler_inline_check_suspend(ki_work_scheduler *s) {
    KIMutexLock lk(s->treeMutex());
    do_suspend_locked(s, tree_of(s));
}

// ---- Stopping and tearing down ----

void ki_scheduler_set_stopped(ki_work_scheduler *s) {
    // The flag is set by a step, so enqueue steps posted earlier are still accepted. The reference
    // lasts until that step has run.
    ki_scheduler_retain(s);
    ki_dispatch_async(s->mq, [s] {
        s->stopRequested.store(true, std::memory_order_release);
        ki_scheduler_release(s);
    });
}

void ki_scheduler_stop(ki_work_scheduler *s, ki_dispatch_group_t group) {
    ki_scheduler_retain(s);
    // Set before the step as well, so that units and enqueues are refused while this call waits
    // for the management queue.
    s->stopRequested.store(true, std::memory_order_release);
    ki_dispatch_sync(s->mq, [&] {
        s->stopRequested.store(true, std::memory_order_release);
        // What is left in the work queue no longer depends on the parent or its pool, and runs out
        // canceled even if an ancestor is suspended.
        ki_dispatch_set_target_queue(s->wq,
                                     ki_dispatch_get_global_queue(KI_QUEUE_PRIORITY_HIGH, 0));
        {
            KIMutexLock lk(s->treeMutex());
            TreeLock *t = tree_of(s);
            // A suspended scheduler would keep its units for ever, so it is resumed by force,
            // once. The count is then made so large that holders who resume later pass the check
            // without resuming the queue again.
            if (s->suspended > 0 && !s->forceResumed) {
                KI_CHECK(kModule, s->running == 0, "scheduler->running==0");
                s->forceResumed = 1;
                s->suspended = kForceResumedCount;
                ki_dispatch_resume(s->wq);
                t->cond.notify_all();
            }
        }
        // The group is entered only when a unit is running. For an idle scheduler nothing is left
        // to wait for and a wait on the group returns at once.
        if (s->running > 0 && !s->stopCompletion && group) {
            ki_dispatch_group_enter(group);
            // Keeps the group alive until stop_completion_check leaves it, even if the caller has
            // released it by then.
            s->stopGroup = ki_dispatch_retain(group);
            s->stopCompletion = true;
        }
    });
    ki_scheduler_release(s);
}

void ki_scheduler_drain(ki_work_scheduler *s, ki_dispatch_group_t group) {
    ki_dispatch_sync(s->mq, [&] {
        if (s->parent) detach_locked(s->parent, s);
        // Held until the barrier has run, so that the scheduler outlives the units still in its
        // work queue. The group, when given, is left at the same point and tells the caller that
        // they are done.
        ki_scheduler_retain(s);
        if (group) ki_dispatch_group_enter(group);
        ki_dispatch_group_t g = group ? ki_dispatch_retain(group) : nullptr;
        ki_dispatch_barrier_async(s->wq, [s, g] {
            ki_scheduler_release(s);
            if (g) {
                ki_dispatch_group_leave(g);
                ki_dispatch_release(g);
            }
        });
    });
}

void ki_scheduler_remove_scheduler(ki_work_scheduler *parent, ki_work_scheduler *child) {
    ki_dispatch_sync(parent->mq, [&] { detach_locked(parent, child); });
}

void ki_scheduler_remove_workqueue(ki_work_scheduler *parent, ki_workqueue *queue) {
    bool detached = false;
    ki_dispatch_sync(parent->mq, [&] {
        // The queue may have been removed by another caller in the meantime; the reference to the
        // parent must be given back once only.
        if (queue->parent != parent) return;
        --parent->childCount;
        queue->parent = nullptr;
        detached = true;
    });
    if (detached) ki_scheduler_release(parent);
}

void ki_workqueue_drain(ki_workqueue *queue) {
    ki_work_scheduler *parent = nullptr;
    // Read on the management queue, where the parent changes. The enqueue steps posted before it
    // have run by then.
    ki_dispatch_sync(queue->mq, [&] { parent = queue->parent; });
    if (parent) ki_scheduler_remove_workqueue(parent, queue);
    ki_dispatch_set_target_queue(
        queue->wq, ki_dispatch_get_global_queue(KI_QUEUE_PRIORITY_DEFAULT, KI_QUEUE_OVERCOMMIT));
    // A queue that yielded waits for its resume on the root; detached, it runs out now.
    queue->detached.store(true);
    // The flag is stored before yielded is tested, while yield_step stores yielded before it tests
    // the flag again. Whichever comes second sees the other, and the exchange lets just one of
    // them resume.
    if (queue->yielded.exchange(false)) ki_dispatch_resume(queue->wq);
}

void ki_workqueue_cancel(ki_workqueue *queue) {
    // Units already admitted go on undisturbed. Those admitted later find the flag and are called
    // with canceled set.
    queue->canceled.store(1, std::memory_order_release);
}

void ki_workqueue_destroy(ki_workqueue *queue) {
    if (!queue) return;
    // Detaching first means that whatever is still queued finds its parent changed and runs
    // canceled.
    ki_workqueue_drain(queue);
    // Enqueue steps already posted put their units on the work queue before the barrier.
    ki_dispatch_sync(queue->mq, [] {});
    // The queue's own reference goes behind the last unit, since units use the queue until they
    // end.
    ki_dispatch_barrier_async(queue->wq, [queue] { workqueue_unref(queue); });
}

ki_work_scheduler *ki_scheduler_retain(ki_work_scheduler *s) {
    if (s) s->refs.fetch_add(1, std::memory_order_relaxed);
    return s;
}

void ki_scheduler_release(ki_work_scheduler *s) {
    if (!s) return;
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // An attached scheduler still counts as a child of its parent, so it is detached before it is
    // freed.
    if (ki_work_scheduler *parent = s->parent) {
        // The detach drops the child's reference to the parent while still on the parent's
        // management queue; this one keeps the parent until that step is over.
        ki_scheduler_retain(parent);
        ki_scheduler_remove_scheduler(parent, s);
        ki_scheduler_release(parent);
    }
    ki_dispatch_release(s->mq);
    bool resume;
    {
        KIMutexLock lk(s->treeMutex());  // detached: its own
        // Tokens hold a reference, so none can still be pending here.
        for (ki_scheduler_token_s *tok = s->pendingTokens; tok; tok = tok->next) {
            tok->scheduler = nullptr;
            tok->applied = 0;
        }
        // A suspended queue never drains: let what it holds run out with canceled set.
        resume = s->suspended > 0 && !s->forceResumed;
    }
    if (resume) ki_dispatch_resume(s->wq);
    ki_dispatch_release(s->wq);
    delete s;
}

// ---- Queries ----

ki_work_scheduler *ki_scheduler_current_root() { return tCurrentRoot; }

ki_work_scheduler *ki_scheduler_root(ki_work_scheduler *s) {
    while (s && s->parent) s = s->parent;
    return s;
}
bool ki_scheduler_serial(ki_work_scheduler *s) { return s->width < 2; }
int32_t ki_scheduler_waiting_items(ki_work_scheduler *s) {
    return s->waitingItems.load(std::memory_order_relaxed);
}
uint32_t ki_scheduler_count(ki_work_scheduler *s) {
    uint32_t n = 0;
    ki_dispatch_sync(s->mq, [&] { n = s->childCount; });
    return n;
}
ki_dispatch_queue_t ki_scheduler_get_dispatch_queue(ki_work_scheduler *s) { return s->wq; }
ki_dispatch_queue_t ki_workqueue_get_dispatch_queue(ki_workqueue *q) { return q->wq; }
ki_work_scheduler *ki_workqueue_get_parent(ki_workqueue *q) {
    ki_work_scheduler *p = nullptr;
    ki_dispatch_sync(q->mq, [&] { p = q->parent; });
    return p;
}
void ki_workqueue_set_crashfd(ki_workqueue *q, int fd) { q->crashFd = fd; }
void ki_scheduler_set_thread(ki_work_scheduler *s, pid_t thread) { s->thread.store(thread); }
pid_t ki_scheduler_thread(ki_work_scheduler *s) {
    // The thread is recorded on roots, so the search goes up until it finds one; 0 means that no
    // run loop is active.
    for (; s; s = s->parent)
        if (pid_t t = s->thread.load()) return t;
    return 0;
}

void ki_scheduler_thread_normal_priority(pid_t thread) {
    if (!gBackgroundIO.load(std::memory_order_relaxed) || thread == 0) return;
    // The calling thread changes itself directly and needs no signal. Another thread is signalled,
    // because its I/O policy is set from within it by the handler.
    if (thread == static_cast<pid_t>(syscall(SYS_gettid))) {
        set_thread_nice(0);
        (void)QVSetThreadIOPolicy(kQVIOPolicyImportant);
        return;
    }
    if (syscall(SYS_tgkill, getpid(), thread, sig_iopol_normal()) != 0)
        kiLogDebug(LOG_SCHEDULER, "%p pthread_kill(_SIG_IOPOL_NORMAL) error: %d\n",
                   reinterpret_cast<void *>(static_cast<uintptr_t>(thread)), errno);
}

bool ki_peek_queue(ki_workqueue *q, uint64_t tag, const uint64_t *jobIds, uint32_t count) {
    bool found = false;
    // The step runs behind the enqueue steps already posted, so their tags are seen.
    ki_dispatch_sync(q->mq, [&] {
        if (!q->tags) return;
        auto it = q->tags->find(tag);
        if (it == q->tags->end()) return;
        // With no job ids given, a pending unit of the tag is enough, whatever its id.
        if (count == 0) {
            found = true;
            return;
        }
        for (uint32_t i = 0; i < count && !found; ++i) found = it->second.count(jobIds[i]) > 0;
    });
    return found;
}

void ki_scheduler_dump(ki_work_scheduler *s, TSMutableStringRef text) {
    ki_dispatch_sync(s->mq, [&] {
        uint32_t count;
        bool any;
        {
            KIMutexLock lk(s->treeMutex());
            count = s->suspended;
            any = count > 0 || ancestor_suspended_locked(s);
        }
        char line[512];
        // snprintf cuts the line to the buffer, so a long scheduler name shortens the text and
        // does not overrun it.
        snprintf(line, sizeof line,
                 "%sScheduler %p %s; %d suspensions suspended:%s (stop waiting: "
                 "%s stopped: %s)\n",
                 "", static_cast<void *>(s), s->name.c_str(), static_cast<int>(count),
                 any ? "Yes" : "No", s->stopRequested.load() ? "YES" : "NO",
                 s->stopped.load() ? "YES" : "NO");
        TSStringAppendCString(text, line, kTSStringEncodingUTF8);
    });
}

uint32_t ki_scheduler_suspended_count(ki_work_scheduler *s) {
    KIMutexLock lk(s->treeMutex());
    return s->suspended;
}
bool ki_scheduler_is_stopped(ki_work_scheduler *s) { return s->stopped.load() != 0; }
const char *ki_scheduler_name(ki_work_scheduler *s) { return s->name.c_str(); }
uint64_t ki_workqueue_pending(ki_workqueue *q) { return q->pending.load(); }

// ---- Run loops ----

void runLoop(ki_work_scheduler *root, ki_work_function_t function, void *context) {
    // Published for ki_scheduler_thread while the function runs and reset to 0 after it. Only
    // admitted units come through here; canceled ones bypass the run loop.
    root->thread.store(static_cast<pid_t>(syscall(SYS_gettid)));
    install_priority_handler();
    function(context, 0);
    root->thread.store(0);
}
// This and the loops below all forward to runLoop, so they behave alike; the settings rows tell
// them apart by function pointer only.
void shutdown_runLoop(ki_work_scheduler *r, ki_work_function_t f, void *c) { runLoop(r, f, c); }
void preheat_runLoop(ki_work_scheduler *r, ki_work_function_t f, void *c) { runLoop(r, f, c); }
void getattr_runLoop(ki_work_scheduler *r, ki_work_function_t f, void *c) { runLoop(r, f, c); }
void volume_runLoop(ki_work_scheduler *r, ki_work_function_t f, void *c) { runLoop(r, f, c); }
void query_runLoop(ki_work_scheduler *r, ki_work_function_t f, void *c) { runLoop(r, f, c); }
void setattr_runLoop(ki_work_scheduler *r, ki_work_function_t f, void *c) { runLoop(r, f, c); }
void flush_runLoop(ki_work_scheduler *r, ki_work_function_t f, void *c) { runLoop(r, f, c); }
void compaction_runLoop(ki_work_scheduler *r, ki_work_function_t f, void *c) { runLoop(r, f, c); }

// ---- An index's tree ----

const scheduler_settings_row scheduler_settings[kKISettingsRows] = {
    {0, 0, 0, 0, shutdown_runLoop, 1, "Shutdown", 12, 14},
    {0, 1, 0, 0, preheat_runLoop, 1, "Preheat", 4, 9},
    {0, 0, 0, 0, getattr_runLoop, 1, "Fetch", 6, 8},
    {0, 1, 0, 1, volume_runLoop, 1, "Throttled Volume Query", 3, 6},
    {0, 0, 0, 1, volume_runLoop, 0, "Volume Query", 5, 7},
    {0, 1, 0, 0, query_runLoop, 1, "Throttled Index Query", 2, 0},
    {0, 0, 0, 0, query_runLoop, 0, "Index Query", 7, 1},
    {0, 0, 0, 0, query_runLoop, 0, "Fast Index Query", 8, 2},
    {1, 1, 0, 0, setattr_runLoop, 1, "Set Attributes", 1, 4},
    {0, 1, 0, 0, flush_runLoop, 1, "Flush", 0, 3},
    {0, 1, 0, 0, compaction_runLoop, 1, "Compaction", 9, 5},
};
const scheduler_settings_row free_scheduler_settings[2] = {
    {0, 1, 0, 0, runLoop, 1, "Helper", 10, 10},
    {0, 0, 1, 0, runLoop, 1, "Helper", 11, 11},
};

namespace {

// Spindle number -> root, one table per settings row. Each table holds its roots.
std::map<int32_t, ki_work_scheduler *> global_schedulers[kKISettingsRows] GUARDED_BY(schlock);

constexpr uint32_t kCapabilityParallelQueries = 0x2000;

std::string index_scheduler_name(const char *row, const char *path) {
    // The buffer allows for a path of PATH_MAX and leaves 128 bytes for the text around it.
    char buf[PATH_MAX + 128];
    snprintf(buf, sizeof buf, "%s scheduler for for index at %s", row, path ? path : "");
    return buf;
}

// Stops a root, waits for what runs in it, drains it and drops the table's reference.
void retire_root(ki_work_scheduler *root) {
    ki_dispatch_group_t g = ki_dispatch_group_create();
    // Stop and drain use the group in turn. The first wait ends when running units are done, the
    // second when the units left in the root's work queue have run out; only then is the last
    // reference dropped.
    ki_scheduler_stop(root, g);
    (void)ki_dispatch_group_wait(g, KI_DISPATCH_TIME_FOREVER);
    ki_scheduler_drain(root, g);
    (void)ki_dispatch_group_wait(g, KI_DISPATCH_TIME_FOREVER);
    ki_dispatch_release(g);
    ki_scheduler_release(root);
}

}  // namespace

void ki_create_index_workqueues(ki_workqueues *wq, const ki_workqueue_params &params) {
    {
        // Held from the lookup of a root until the index's child is attached to it. Without that,
        // ki_remove_idle_spindle_roots could find the root childless and retire it in between.
        KIMutexLock lk(schlock);
        // The helper roots belong to this index alone. They are not entered in the spindle tables,
        // and their queues hang directly on the root.
        for (const scheduler_settings_row &row : free_scheduler_settings) {
            std::string name = index_scheduler_name(row.name, params.indexPath);
            ki_work_scheduler *s =
                ki_create_root_scheduler(name.c_str(), 1, row.throttled, row.passive, row.runLoop);
            wq->schedulers[row.schedulerSlot] = s;
            wq->queues[row.queueSlot] = ki_create_child_queue(s, 0);
        }
        int rows = kKISettingsRows;
        // The options shorten the table from its end. With 8 the rows stop after Throttled Index
        // Query, with 4 after Fast Index Query; when both are set, 8 decides. Slots of rows left
        // out keep what they held.
        if (params.openOptions & 8)
            rows = 6;
        else if (params.openOptions & 4)
            rows = 8;
        for (int r = 0; r < rows; ++r) {
            const scheduler_settings_row &row = scheduler_settings[r];
            const bool perVolume = row.perVolume != 0;
            const int32_t spindle = perVolume ? params.volumeSpindle : params.indexSpindle;
            ki_work_scheduler *root;
            auto it = global_schedulers[r].find(spindle);
            if (it != global_schedulers[r].end()) {
                root = it->second;
            } else {
                uint32_t width = 1;
                if (!row.singleThreaded) {
                    // An explicit thread count above 1 is used as it is. For 0 or 1 the device
                    // decides: with a description whose capabilities include parallel queries the
                    // width is the CPU count, otherwise 1. The width is fixed by the first index
                    // that creates the root.
                    width = params.queryThreadCount ? params.queryThreadCount : 1;
                    const bool has =
                        perVolume ? params.hasVolumeDescription : params.hasIndexDescription;
                    const uint32_t caps =
                        perVolume ? params.volumeCapabilities : params.indexCapabilities;
                    if (width == 1 && has)
                        width = (caps & kCapabilityParallelQueries) ? ki_dispatch_cpu_count() : 1;
                }
                char name[256];
                snprintf(name, sizeof name, "%s scheduler for spindle %d", row.name, spindle);
                root =
                    ki_create_root_scheduler(name, width, row.throttled, row.passive, row.runLoop);
                global_schedulers[r][spindle] = root;  // the table keeps the creator's reference
            }
            // The slots have to be empty on entry; an old scheduler or queue would be overwritten
            // and its reference lost.
            KI_CHECK(kModule, wq->schedulers[row.schedulerSlot] == nullptr,
                     "newIndex->workqueues.schedulers[schedId]==0");
            KI_CHECK(kModule, wq->queues[row.queueSlot] == nullptr,
                     "newIndex->workqueues.queues[queueId]==0");
            std::string name = index_scheduler_name(row.name, params.indexPath);
            // Each index gets a child of its own under the shared root, so it can be stopped or
            // suspended without touching the other indexes on the spindle.
            ki_work_scheduler *child = ki_create_child_scheduler(
                root, row.suspended ? kKISchedulerCreateSuspended : 0, name.c_str());
            wq->schedulers[row.schedulerSlot] = child;
            wq->queues[row.queueSlot] = ki_create_child_queue(child, 0);
        }
        // Row 1 is Preheat. The suspension is put on the shared root and not on the child, so
        // preheating on a spindle waits until every index that holds it back has given its token
        // back.
        if (ki_work_scheduler *pre = wq->schedulers[scheduler_settings[1].schedulerSlot])
            wq->preheatToken = ki_scheduler_suspend_async(ki_scheduler_root(pre));
        // Row 8 is Set Attributes, which the shorter tables leave out. The hold queue hangs on
        // that row's scheduler and so shares its width and its suspensions.
        if (!(params.openOptions & 4) && !(params.openOptions & 8) &&
            wq->schedulers[scheduler_settings[8].schedulerSlot])
            wq->queues[kKIQueueHold] =
                ki_create_child_queue(wq->schedulers[scheduler_settings[8].schedulerSlot], 0);
    }
    for (int i = 0; i <= kKIQueueHold; ++i)
        if (wq->queues[i]) ki_workqueue_set_crashfd(wq->queues[i], params.crashFd);
}

void ki_release_index_workqueues(ki_workqueues *wq) {
    // Tears the index down in a fixed order: stop the schedulers, let the queues run out canceled,
    // destroy the queues, then drain and release the schedulers. One group serves all the waits,
    // since it is empty again after each.
    ki_dispatch_group_t g = ki_dispatch_group_create();
    for (ki_work_scheduler *s : wq->schedulers)
        if (s) ki_scheduler_stop(s, g);
    (void)ki_dispatch_group_wait(g, KI_DISPATCH_TIME_FOREVER);
    // Without this, the shared Preheat root would stay suspended for the other indexes on the
    // spindle.
    ki_scheduler_resume_with_token(wq->preheatToken);
    wq->preheatToken = nullptr;
    // The units still queued run canceled, and free contexts that name the index: the caller
    // frees the index next, so they have run before this returns.
    for (ki_workqueue *q : wq->queues) {
        if (!q) continue;
        ki_workqueue_drain(q);
        ki_dispatch_sync(q->mq, [] {});  // enqueue steps already posted put their units first
        ki_dispatch_group_enter(g);
        // The barrier runs when the units ahead of it are done, so the wait below covers every
        // unit still queued.
        ki_dispatch_barrier_async(q->wq, [g] { ki_dispatch_group_leave(g); });
    }
    (void)ki_dispatch_group_wait(g, KI_DISPATCH_TIME_FOREVER);
    // Destroyed only after that wait, so the queues hold no units by now. The slots are cleared
    // through the reference.
    for (ki_workqueue *&q : wq->queues) {
        ki_workqueue_destroy(q);
        q = nullptr;
    }
    // Draining detaches the children from the shared roots. This lowers the child count by which
    // ki_remove_idle_spindle_roots judges a root idle.
    for (ki_work_scheduler *s : wq->schedulers)
        if (s) ki_scheduler_drain(s, g);
    (void)ki_dispatch_group_wait(g, KI_DISPATCH_TIME_FOREVER);
    ki_dispatch_release(g);
    for (ki_work_scheduler *&s : wq->schedulers) {
        ki_scheduler_release(s);
        s = nullptr;
    }
}

void ki_remove_all_global_schedulers() {
    KIMutexLock lk(schlock);
    for (auto &table : global_schedulers) {
        for (auto &[spindle, root] : table) retire_root(root);
        // retire_root has given up the table's references, so the entries must not stay behind.
        table.clear();
    }
}

void ki_remove_idle_spindle_roots(int32_t indexSpindle, int32_t volumeSpindle, bool shutdownRow) {
    std::vector<ki_work_scheduler *> idle;
    {
        KIMutexLock lk(schlock);
        // Row 0 is Shutdown and is passed over unless the caller asks for it.
        for (int r = shutdownRow ? 0 : 1; r < kKISettingsRows; ++r) {
            const int32_t spindle = scheduler_settings[r].perVolume ? volumeSpindle : indexSpindle;
            auto it = global_schedulers[r].find(spindle);
            // A root with a child still serves some index. The count is taken under schlock, under
            // which new index children are attached, so 0 still holds when the entry is erased
            // below.
            if (it == global_schedulers[r].end() || ki_scheduler_count(it->second) != 0) continue;
            idle.push_back(it->second);
            global_schedulers[r].erase(it);
        }
    }
    // Retired outside schlock: a stopping root may run a unit that takes it.
    for (ki_work_scheduler *root : idle) retire_root(root);
}

std::vector<std::pair<int32_t, ki_work_scheduler *>> ki_copy_spindle_roots(int row) {
    std::vector<std::pair<int32_t, ki_work_scheduler *>> out;
    KIMutexLock lk(schlock);
    // A row outside the table gives an empty list. Otherwise each root in the list carries a
    // reference that the caller has to release.
    if (row < 0 || row >= kKISettingsRows) return out;
    for (auto &[spindle, root] : global_schedulers[row])
        out.emplace_back(spindle, ki_scheduler_retain(root));
    return out;
}

size_t ki_global_scheduler_count(int row) {
    KIMutexLock lk(schlock);
    // An invalid row counts as empty, in line with ki_copy_spindle_roots.
    return row >= 0 && row < kKISettingsRows ? global_schedulers[row].size() : 0;
}
