// Queues, pools and their bookkeeping. A non-root queue with runnable items posts "tickets" to its
// target; a ticket, run there, drains the queue's items, so the target's own width, order and
// suspension govern the whole chain. Locks nest only from a queue to its target.
#include "host/dispatch/Dispatch.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/KILog.h"
#include "host/credentials/QVCredential.h"
#include "host/credentials/ThreadIdentity.h"

const char kKISchedulerThrottled[] = "kKISchedulerThrottled";
const char kKIGlobalQueuePriorityKey[] = "kKIGlobalQueuePriorityKey";

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kItemBarrier = 1;
constexpr uint32_t kItemSync = 2;
// Items one ticket runs before it goes to the back of its target again.
constexpr unsigned kDrainBatch = 128;
constexpr auto kIdleTimeout = std::chrono::seconds(5);
// How long an idle pool thread polls for work before it sleeps.
constexpr auto kSpinTime = std::chrono::microseconds(20);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

struct Item {
    Item *next;
    ki_dispatch_function_t fn;
    void *ctx;
    uint32_t flags;
};

// A sync item whose function runs on the waiting caller: the draining thread hands over the
// queue (state 1) and waits until the caller is done (state 2). Both sides drop a reference.
struct SyncWaiter {
    std::atomic<int> refs{2};
    std::mutex m;
    std::condition_variable cv;
    int state = 0;  // guarded by m
    void release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
};

class Pool;

// What the calling thread runs inside, innermost first: pool work, a ticket draining a queue, or
// a sync (or apply) call on a queue.
enum class FrameKind { kPool, kDrain, kSync };
struct Frame {
    ki_dispatch_queue_s *queue;
    Frame *prev;
    FrameKind kind;
};
thread_local Frame *tls_frame = nullptr;
thread_local Pool *tls_pool = nullptr;  // the pool this thread works for, if any

ki_dispatch_time_t now_ns() {
    return static_cast<ki_dispatch_time_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

Clock::time_point to_time_point(ki_dispatch_time_t t) {
    return Clock::time_point(std::chrono::nanoseconds(static_cast<int64_t>(t)));
}

struct Specific {
    const void *key;
    void *value;
    ki_dispatch_function_t destructor;
};

// Queue locks are held for a few instructions by producers and drains on other cores: a lock that
// spins briefly before sleeping avoids a futex round trip per hand-off.
class QueueLock {
public:
    QueueLock() {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_, &a);
        pthread_mutexattr_destroy(&a);
    }
    ~QueueLock() { pthread_mutex_destroy(&m_); }
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }

private:
    pthread_mutex_t m_;
};

}  // namespace

struct ki_dispatch_queue_s {
    std::atomic<int32_t> refs{1};
    bool root = false;
    Pool *pool = nullptr;  // roots only
    std::string label;
    uint32_t width = 1;

    QueueLock lock;  // guards everything below
    Item *head = nullptr;
    Item *tail = nullptr;
    uint64_t pending = 0;                // items in the list
    uint32_t posted = 0;                 // tickets waiting on the target
    uint32_t active = 0;                 // tickets draining (and sync calls holding a slot)
    uint32_t running = 0;                // items executing
    bool barrier_running = false;        // a barrier (or barrier sync) runs alone
    bool self_ref = false;               // one reference kept while work is queued or in flight
    std::atomic<uint32_t> suspended{0};  // written under lock; read by drains below without it
    ki_dispatch_queue_s *target = nullptr;
    std::vector<Specific> specifics;
    Item *free_items = nullptr;  // records of finished items, reused by later pushes
    uint32_t free_count = 0;
};

namespace {

// ---- Pools ----

class Pool {
public:
    Pool(const ki_dispatch_pool_attr &attr, ki_dispatch_queue_s *queue)
        : attr_(attr), label_(attr.label ? attr.label : "pool"), queue_(queue) {
        attr_.label = label_.c_str();
        if (attr_.max_active == 0) attr_.max_active = 1;
        if (attr_.max_threads < attr_.max_active) attr_.max_threads = attr_.max_active;
    }

    void push(Item *item) {
        bool wake;
        {
            std::lock_guard lk(m_);
            item->next = nullptr;
            if (tail_)
                tail_->next = item;
            else
                head_ = item;
            tail_ = item;
            has_work_.store(true, std::memory_order_relaxed);
            wake = add_worker_locked();
        }
        // After the unlock, so that the woken thread does not run into the held lock.
        if (wake) cv_.notify_one();
    }

    // A worker of this pool enters or leaves a wait of this layer: while it waits it does not
    // count against max_active, so work it may be waiting for still finds a thread.
    void enter_blocked() {
        bool wake = false;
        {
            std::lock_guard lk(m_);
            ++blocked_;
            if (head_) wake = add_worker_locked();
        }
        if (wake) cv_.notify_one();
    }
    void leave_blocked() {
        std::lock_guard lk(m_);
        --blocked_;
    }

    // Work is about to come: a sleeping thread wakes now and polls, so that the push finds it
    // awake. Nothing happens while work waits, a thread polls, or no thread sleeps unasked.
    void prewake() {
        {
            std::lock_guard lk(m_);
            if (head_ || spinning_ > 0 || idle_ <= wakeups_) return;
            ++wakeups_;
            ++prewakes_;
            ++spinning_;  // pushes meanwhile are left to the thread that wakes
        }
        cv_.notify_one();
    }

    ki_dispatch_queue_s *queue() const { return queue_; }

    // Fork handlers: the pool's lock is held across fork(); the child, which has none of the
    // parent's threads, starts with a fresh lock, condition and thread counts, and the work
    // still listed runs on threads the next push starts.
    void lock_for_fork() { m_.lock(); }
    void unlock_after_fork() { m_.unlock(); }
    void reset_in_child() {
        new (&m_) std::mutex;
        new (&cv_) std::condition_variable;
        total_ = idle_ = wakeups_ = blocked_ = spinning_ = spin_claims_ = prewakes_ = 0;
    }

private:
    // Leaves new work to a spinning thread, or wakes an idle one (true: the caller notifies once
    // it has unlocked), or starts one, within the bounds.
    bool add_worker_locked() {
        if (spinning_ > spin_claims_) {
            ++spin_claims_;
            return false;
        }
        if (idle_ > wakeups_) {
            ++wakeups_;
            return true;
        }
        uint32_t busy = total_ - idle_ - blocked_ + wakeups_;
        if (busy >= attr_.max_active || total_ >= attr_.max_threads) return false;
        ++total_;
        auto *start = new (std::nothrow) Start{this, {}, false};
        if (!start) {
            --total_;
            return false;
        }
        start->known = host::capture_base_identity(start->identity) == 0;
        pthread_attr_t pa;
        pthread_attr_init(&pa);
        pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
        pthread_t t;
        int err = pthread_create(&t, &pa, &Pool::thread_main, start);
        pthread_attr_destroy(&pa);
        if (err != 0) {
            delete start;
            --total_;  // the next push tries again
            kiLogError(LOG_SCHEDULER, "cannot start a thread for %s: %d", label_.c_str(), err);
        }
        return false;
    }

    // Polls for work with the lock released; the caller counted this thread in spinning_.
    void spin_unlocked(std::unique_lock<std::mutex> &lk) {
        lk.unlock();
        spin_for_work();
        lk.lock();
        --spinning_;
        spin_claims_ = 0;
    }

    // Polls for work without the lock for a short bounded time.
    void spin_for_work() const {
        const auto end = Clock::now() + kSpinTime;
        do {
            for (int i = 0; i < 16; ++i) {
                if (has_work_.load(std::memory_order_relaxed)) return;
                cpu_relax();
            }
        } while (Clock::now() < end);
    }

    // What a new thread needs from its creator: its pool, and the identity the creator has
    // outside any credential switch.
    struct Start {
        Pool *pool;
        host::ThreadIdentity identity;
        bool known;
    };

    static void *thread_main(void *arg) {
        auto *start = static_cast<Start *>(arg);
        Pool *pool = start->pool;
        if (start->known) take_identity(start->identity, pool->label_);
        delete start;
        pool->work();
        return nullptr;
    }

    // A new thread inherits its creator's file-system identity, and the creator may be acting as
    // a caller: the thread takes the creator's own identity instead.
    static void take_identity(const host::ThreadIdentity &want, const std::string &label) {
        host::ThreadIdentity now;
        if (host::capture_thread_identity(now) == 0 && now.uid == want.uid &&
            now.gid == want.gid && now.groups == want.groups)
            return;
        if (int err = host::set_thread_identity(want))
            kiLogError(LOG_SCHEDULER, "a thread of %s keeps its creator's identity: %d",
                       label.c_str(), err);
    }

    void set_up_thread() {
        char name[16];
        std::snprintf(name, sizeof name, "%s", label_.c_str());
        pthread_setname_np(pthread_self(), name);
        // A new thread inherits its creator's priorities, and the creator may be a lowered
        // thread of another pool: a pool that keeps priorities takes the main thread's instead.
        constexpr int kWhoProcess = 1;  // with a thread id: that one thread
        constexpr int kClassShift = 13;
        pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
        int nice_value = attr_.nice;
        if (nice_value == KI_NICE_KEEP) {
            errno = 0;
            nice_value = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
            if (errno != 0) nice_value = KI_NICE_KEEP;
        }
        if (nice_value != KI_NICE_KEEP &&
            getpriority(PRIO_PROCESS, static_cast<id_t>(tid)) != nice_value &&
            setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_value) != 0)
            kiLogDebug(LOG_SCHEDULER, "setpriority %d: %d", nice_value, errno);
        long io_value = -1;
        if (attr_.io_class != KI_IO_CLASS_KEEP)
            io_value = (static_cast<long>(attr_.io_class) << kClassShift) | (attr_.io_level & 7);
        else
            io_value = syscall(SYS_ioprio_get, kWhoProcess, getpid());
        if (io_value >= 0 && syscall(SYS_ioprio_get, kWhoProcess, tid) != io_value &&
            syscall(SYS_ioprio_set, kWhoProcess, tid, io_value) != 0)
            kiLogDebug(LOG_SCHEDULER, "ioprio_set %ld: %d", io_value, errno);
        if (attr_.thread_start) attr_.thread_start(attr_.thread_start_context);
    }

    void work() {
        set_up_thread();
        tls_pool = this;
        Frame frame{queue_, nullptr, FrameKind::kPool};
        std::unique_lock lk(m_);
        for (;;) {
            // One thread of the pool at a time polls briefly before it sleeps: work that follows
            // soon after needs no wake-up. Work pushed meanwhile is left to it (add_worker_locked),
            // and it looks at the list under the lock before it sleeps, so none is missed.
            if (!head_ && spinning_ == 0) {
                ++spinning_;
                spin_unlocked(lk);
            }
            while (!head_) {
                ++idle_;
                auto status = cv_.wait_for(lk, kIdleTimeout);
                --idle_;
                if (wakeups_ > 0) --wakeups_;
                wakeups_ = std::min(wakeups_, idle_);
                if (prewakes_ > 0) {
                    // Whichever thread woke takes the poll a pre-wake counted in spinning_.
                    --prewakes_;
                    spin_unlocked(lk);
                    continue;
                }
                if (!head_ && status == std::cv_status::timeout) {
                    --total_;
                    return;
                }
            }
            Item *item = head_;
            head_ = item->next;
            if (!head_) {
                tail_ = nullptr;
                has_work_.store(false, std::memory_order_relaxed);
            }
            lk.unlock();
            tls_frame = &frame;
            item->fn(item->ctx);
            tls_frame = nullptr;
            delete item;
            lk.lock();
        }
    }

    ki_dispatch_pool_attr attr_;
    std::string label_;
    ki_dispatch_queue_s *queue_;

    std::mutex m_;  // guards the list and the counts
    std::condition_variable cv_;
    Item *head_ = nullptr;
    Item *tail_ = nullptr;
    uint32_t total_ = 0;    // live threads
    uint32_t idle_ = 0;     // threads waiting for work
    uint32_t wakeups_ = 0;  // notifications not yet taken up by an idle thread
    uint32_t blocked_ = 0;  // threads inside a wait of this layer
    uint32_t spinning_ = 0;     // threads polling before they sleep (at most one)
    uint32_t spin_claims_ = 0;  // pushes left to the spinning thread
    uint32_t prewakes_ = 0;     // pre-wake notifications whose thread has not woken yet
    std::atomic<bool> has_work_{false};  // head_ is set; written under the lock
};

// Marks the calling pool thread as waiting for the scope's length.
class BlockingScope {
public:
    BlockingScope() : pool_(tls_pool) {
        if (pool_) pool_->enter_blocked();
    }
    ~BlockingScope() {
        if (pool_) pool_->leave_blocked();
    }
    BlockingScope(const BlockingScope &) = delete;
    BlockingScope &operator=(const BlockingScope &) = delete;

private:
    Pool *pool_;
};

// Every pool ever made (pools live for the process), for the fork handlers.
std::mutex gPoolsLock;
std::vector<Pool *> &all_pools() {
    static auto *pools = new std::vector<Pool *>;
    return *pools;
}

void pools_prepare_fork() {
    gPoolsLock.lock();
    for (Pool *pool : all_pools()) pool->lock_for_fork();
}
void pools_parent_after_fork() {
    for (Pool *pool : all_pools()) pool->unlock_after_fork();
    gPoolsLock.unlock();
}
void pools_child_after_fork() {
    new (&gPoolsLock) std::mutex;
    for (Pool *pool : all_pools()) pool->reset_in_child();
}

ki_dispatch_queue_s *make_pool(const ki_dispatch_pool_attr &attr) {
    static std::once_flag fork_handlers;
    std::call_once(fork_handlers, [] {
        pthread_atfork(pools_prepare_fork, pools_parent_after_fork, pools_child_after_fork);
    });
    auto q = std::make_unique<ki_dispatch_queue_s>();
    q->root = true;
    q->label = attr.label ? attr.label : "pool";
    q->width = UINT32_MAX;
    auto pool = std::make_unique<Pool>(attr, q.get());
    {
        std::lock_guard lk(gPoolsLock);
        all_pools().push_back(pool.get());  // may throw: then both are freed
    }
    q->pool = pool.release();
    return q.release();
}

constexpr int kGlobalCount = 8;
ki_dispatch_queue_s **global_queues() {
    static ki_dispatch_queue_s **queues = [] {
        static ki_dispatch_queue_s *table[kGlobalCount];
        struct Row {
            const char *label;
            int nice;
            int io_class;
        };
        const Row rows[4] = {{"ki.global.high", KI_NICE_KEEP, KI_IO_CLASS_KEEP},
                             {"ki.global.default", KI_NICE_KEEP, KI_IO_CLASS_KEEP},
                             {"ki.global.low", 5, KI_IO_CLASS_KEEP},
                             {"ki.global.bg", 19, KI_IO_CLASS_IDLE}};
        uint32_t cpus = ki_dispatch_cpu_count();
        // Pools made before a failed allocation stay in the table for the next attempt.
        for (int i = 0; i < 4; ++i) {
            ki_dispatch_pool_attr a = ki_dispatch_pool_attr_default(rows[i].label);
            a.nice = rows[i].nice;
            a.io_class = rows[i].io_class;
            if (!table[i]) table[i] = make_pool(a);
            std::string oc = std::string(rows[i].label) + ".oc";
            a.label = oc.c_str();
            a.max_active = a.max_threads = 2 * cpus + 64;
            if (!table[4 + i]) table[4 + i] = make_pool(a);
        }
        return table;
    }();
    return queues;
}

// ---- Queue internals ----

void queue_push(ki_dispatch_queue_s *q, Item *item);
void drain_ticket(void *ctx);

// Keeps one reference while the queue has queued or running work. Returns true when the caller
// must drop that reference after unlocking.
[[nodiscard]] bool update_self_ref_locked(ki_dispatch_queue_s *q) {
    bool busy = q->head != nullptr || q->posted + q->active > 0;
    if (busy && !q->self_ref) {
        q->self_ref = true;
        q->refs.fetch_add(1, std::memory_order_relaxed);
    } else if (!busy && q->self_ref) {
        q->self_ref = false;
        return true;
    }
    return false;
}

// Posts as many tickets as the queue's state allows.
void wakeup_locked(ki_dispatch_queue_s *q) {
    while (q->suspended.load(std::memory_order_relaxed) == 0 && q->head && !q->barrier_running &&
           q->posted + q->active < q->width && q->posted < q->pending &&
           !((q->head->flags & kItemBarrier) && q->posted + q->active > 0)) {
        ++q->posted;
        queue_push(q->target, new Item{nullptr, drain_ticket, q, 0});
    }
}

void queue_free(ki_dispatch_queue_s *q) {
    while (Item *it = q->free_items) {
        q->free_items = it->next;
        delete it;
    }
    for (const Specific &s : q->specifics)
        if (s.destructor) s.destructor(s.value);
    ki_dispatch_release(q->target);
    delete q;
}

void append_locked(ki_dispatch_queue_s *q, Item *item) {
    item->next = nullptr;
    if (q->tail)
        q->tail->next = item;
    else
        q->head = item;
    q->tail = item;
    ++q->pending;
    (void)update_self_ref_locked(q);  // takes the reference; the queue now holds an item
    wakeup_locked(q);
}

void queue_push(ki_dispatch_queue_s *q, Item *item) {
    if (q->root) {
        q->pool->push(item);
        return;
    }
    std::lock_guard lk(q->lock);
    append_locked(q, item);
}

// Queues a new item, taking its record from the queue's spares when it has one.
void queue_push_new(ki_dispatch_queue_s *q, ki_dispatch_function_t fn, void *ctx, uint32_t flags) {
    if (q->root) {
        q->pool->push(new Item{nullptr, fn, ctx, flags});
        return;
    }
    std::lock_guard lk(q->lock);
    Item *item = q->free_items;
    if (item) {
        q->free_items = item->next;
        --q->free_count;
        *item = Item{nullptr, fn, ctx, flags};
    } else {
        item = new Item{nullptr, fn, ctx, flags};
    }
    append_locked(q, item);
}

constexpr uint32_t kSpareItems = 256;

// Keeps finished records (a chain) as spares, up to a bound.
void keep_spares_locked(ki_dispatch_queue_s *q, Item *chain) {
    while (chain) {
        Item *next = chain->next;
        if (q->free_count < kSpareItems) {
            chain->next = q->free_items;
            q->free_items = chain;
            ++q->free_count;
        } else {
            delete chain;
        }
        chain = next;
    }
}

bool ancestors_suspended(const Frame *f) {
    for (; f && f->kind == FrameKind::kDrain; f = f->prev)
        if (f->queue->suspended.load(std::memory_order_relaxed)) return true;
    return false;
}

void run_sync_handoff(Item *item) {
    auto *w = static_cast<SyncWaiter *>(item->ctx);
    {
        std::lock_guard lk(w->m);
        w->state = 1;
    }
    // Each side wakes the other once the lock is free, so that the woken thread does not block
    // on it again; each holds its reference until it is done with the record.
    w->cv.notify_one();
    {
        std::unique_lock lk(w->m);
        BlockingScope blocking;
        w->cv.wait(lk, [w] { return w->state == 2; });
    }
    w->release();
}

void execute_item(Item *item) {
    if (item->flags & kItemSync)
        run_sync_handoff(item);
    else
        item->fn(item->ctx);
}

// A serial queue takes runs of items under one lock. Suspension (its own or an ancestor's) is
// still seen before every item; the rest of a run goes back in front, in order. A retarget is
// seen between runs.
void drain_serial_locked(ki_dispatch_queue_s *q, Frame &frame, ki_dispatch_queue_s *below,
                         std::unique_lock<QueueLock> &lk) {
    unsigned n = 0;
    while (n < kDrainBatch) {
        if (q->suspended.load(std::memory_order_relaxed) || q->target != below ||
            ancestors_suspended(frame.prev))
            return;
        Item *first = q->head;
        if (!first) return;
        Item *last = first;
        unsigned k = 1;
        while (last->next && n + k < kDrainBatch) {
            last = last->next;
            ++k;
        }
        q->head = last->next;
        if (!q->head) q->tail = nullptr;
        last->next = nullptr;
        q->pending -= k;
        ++q->running;
        lk.unlock();
        tls_frame = &frame;
        Item *it = first;
        Item *done = nullptr;
        while (it) {
            Item *next = it->next;
            execute_item(it);
            it->next = done;
            done = it;
            ++n;
            it = next;
            if (it &&
                (q->suspended.load(std::memory_order_relaxed) || ancestors_suspended(frame.prev)))
                break;
        }
        tls_frame = frame.prev;
        lk.lock();
        --q->running;
        keep_spares_locked(q, done);
        if (it) {
            Item *rest_tail = it;
            unsigned back = 1;
            while (rest_tail->next) {
                rest_tail = rest_tail->next;
                ++back;
            }
            rest_tail->next = q->head;
            if (!q->head) q->tail = rest_tail;
            q->head = it;
            q->pending += back;
            return;
        }
    }
}

// A ticket: runs items of q on the thread (and inside the queues) of its target.
void drain_ticket(void *ctx) {
    auto *q = static_cast<ki_dispatch_queue_s *>(ctx);
    Frame frame{q, tls_frame, FrameKind::kDrain};
    ki_dispatch_queue_s *below = frame.prev ? frame.prev->queue : nullptr;
    std::unique_lock lk(q->lock);
    --q->posted;
    ++q->active;
    if (q->width == 1) {
        drain_serial_locked(q, frame, below, lk);
        --q->active;
        wakeup_locked(q);
        bool drop = update_self_ref_locked(q);
        lk.unlock();
        if (drop) ki_dispatch_release(q);
        return;
    }
    for (unsigned n = 0; n < kDrainBatch; ++n) {
        if (q->suspended.load(std::memory_order_relaxed) || q->target != below ||
            ancestors_suspended(frame.prev))
            break;
        Item *item = q->head;
        if (!item) break;
        bool barrier = (item->flags & kItemBarrier) != 0;
        if (barrier) {
            if (q->running > 0) break;  // the last running item's ticket reposts
            q->barrier_running = true;
        } else if (q->barrier_running) {
            break;
        }
        q->head = item->next;
        if (!q->head) q->tail = nullptr;
        --q->pending;
        ++q->running;
        lk.unlock();
        tls_frame = &frame;
        execute_item(item);
        tls_frame = frame.prev;
        lk.lock();
        item->next = nullptr;
        keep_spares_locked(q, item);
        --q->running;
        if (barrier) {
            q->barrier_running = false;
            wakeup_locked(q);  // let the rest run side by side again
        }
    }
    --q->active;
    wakeup_locked(q);
    bool drop = update_self_ref_locked(q);
    lk.unlock();
    if (drop) ki_dispatch_release(q);
}

// Walks q's target chain; visit(queue) returning true stops the walk. Each step holds a
// reference, so a retarget elsewhere cannot free a queue under the walk.
template <class Visit>
void walk_chain(ki_dispatch_queue_s *q, Visit visit) {
    ki_dispatch_queue_s *cur = ki_dispatch_retain(q);
    while (cur) {
        if (visit(cur)) {
            ki_dispatch_release(cur);
            return;
        }
        ki_dispatch_queue_s *next = nullptr;
        if (!cur->root) {
            std::lock_guard lk(cur->lock);
            next = ki_dispatch_retain(cur->target);
        }
        ki_dispatch_release(cur);
        cur = next;
    }
}

bool thread_runs_on(ki_dispatch_queue_s *x) {
    for (Frame *f = tls_frame; f; f = f->prev)
        if (f->queue == x) return true;
    return false;
}

// True when this thread already holds x exclusively: it runs on x, or inside a sync on x or on a
// queue whose chain contains x.
bool thread_holds_serial(ki_dispatch_queue_s *x) {
    if (x->root || x->width != 1) return false;
    for (Frame *f = tls_frame; f; f = f->prev) {
        if (f->queue == x) return true;
        if (f->kind == FrameKind::kSync) {
            bool found = false;
            walk_chain(f->queue, [&](ki_dispatch_queue_s *c) { return found = (c == x); });
            if (found) return true;
        }
    }
    return false;
}

struct Held {
    ki_dispatch_queue_s *queue;
    bool barrier;
};

void release_slot(ki_dispatch_queue_s *q, bool barrier) {
    bool drop;
    {
        std::lock_guard lk(q->lock);
        --q->active;
        --q->running;
        if (barrier) q->barrier_running = false;
        wakeup_locked(q);
        drop = update_self_ref_locked(q);
    }
    if (drop) ki_dispatch_release(q);
}

// Takes a slot on q and on every queue of its chain when all are idle, in order; a barrier slot
// on q itself when asked (a serial queue is exclusive anyway). Returns the count held; on failure
// it gives everything back and returns 0.
// With whole set, a queue of the chain this thread already runs on fails the take instead.
size_t try_acquire_chain(ki_dispatch_queue_s *q, bool barrier, Held *held, size_t capacity,
                         bool whole = false) {
    size_t n = 0;
    ki_dispatch_queue_s *cur = ki_dispatch_retain(q);
    while (!cur->root) {
        // An ancestor this thread already runs on is held, and so is everything above it.
        const bool runs_on = (n > 0 || whole) && thread_runs_on(cur);
        if (runs_on && !whole) break;
        bool as_barrier = barrier && n == 0;
        bool ok = n < capacity && !runs_on;
        ki_dispatch_queue_s *next = nullptr;
        if (ok) {
            std::lock_guard lk(cur->lock);
            uint32_t inflight = cur->posted + cur->active;
            ok = cur->suspended.load(std::memory_order_relaxed) == 0 && !cur->head &&
                 !cur->barrier_running && (as_barrier ? inflight == 0 : inflight < cur->width);
            if (ok) {
                ++cur->active;
                ++cur->running;
                if (as_barrier) cur->barrier_running = true;
                (void)update_self_ref_locked(cur);  // takes the reference, never drops it
                next = ki_dispatch_retain(cur->target);
            }
        }
        if (!ok) {
            ki_dispatch_release(cur);
            for (size_t i = n; i-- > 0;) release_slot(held[i].queue, held[i].barrier);
            return 0;
        }
        held[n++] = {cur, as_barrier};
        ki_dispatch_release(cur);  // the slot's self reference keeps it
        cur = next;
    }
    ki_dispatch_release(cur);
    return n;
}

constexpr size_t kMaxHeld = 16;

// Runs fn on the calling thread inside the slots taken by try_acquire_chain, then gives them back
// (also when fn throws, so that the chain is not left held).
void run_held(ki_dispatch_queue_s *q, void *ctx, ki_dispatch_function_t fn, const Held *held,
              size_t n) {
    struct Scope {
        Frame frame;
        const Held *held;
        size_t n;
        ~Scope() {
            tls_frame = frame.prev;
            for (size_t i = 0; i < n; ++i) release_slot(held[i].queue, held[i].barrier);
        }
    } scope{{q, tls_frame, FrameKind::kSync}, held, n};
    tls_frame = &scope.frame;
    fn(ctx);
}

void sync_impl(ki_dispatch_queue_s *q, void *ctx, ki_dispatch_function_t fn, bool barrier) {
    Frame frame{q, tls_frame, FrameKind::kSync};
    if (q->root) {
        tls_frame = &frame;
        fn(ctx);
        tls_frame = frame.prev;
        return;
    }
    Held held[kMaxHeld];
    if (size_t n = try_acquire_chain(q, barrier, held, kMaxHeld)) {
        run_held(q, ctx, fn, held, n);
        return;
    }
    bool deadlock = false;
    walk_chain(q, [&](ki_dispatch_queue_s *c) { return deadlock = thread_holds_serial(c); });
    KI_ASSERT(!deadlock, "sync onto %s from a thread that holds it", q->label.c_str());

    auto *w = new SyncWaiter;
    queue_push_new(q, nullptr, w, kItemSync | (barrier ? kItemBarrier : 0));
    {
        std::unique_lock lk(w->m);
        BlockingScope blocking;
        w->cv.wait(lk, [w] { return w->state == 1; });
    }
    tls_frame = &frame;
    fn(ctx);
    tls_frame = frame.prev;
    {
        std::lock_guard lk(w->m);
        w->state = 2;
    }
    w->cv.notify_one();
    w->release();
}

// ---- Timers ----

class TimerThread {
public:
    void add(ki_dispatch_time_t when, ki_dispatch_queue_t queue, void *ctx,
             ki_dispatch_function_t fn) {
        std::lock_guard lk(m_);
        entries_.push_back({when, ki_dispatch_retain(queue), ctx, fn, seq_++});
        std::push_heap(entries_.begin(), entries_.end(), later);
        if (!started_) {
            started_ = true;
            std::thread(&TimerThread::run, this).detach();
        }
        cv_.notify_one();
    }

private:
    struct Entry {
        ki_dispatch_time_t when;
        ki_dispatch_queue_t queue;
        void *ctx;
        ki_dispatch_function_t fn;
        uint64_t seq;  // equal times fire in the order asked
    };
    static bool later(const Entry &a, const Entry &b) {
        return a.when != b.when ? a.when > b.when : a.seq > b.seq;
    }

    void run() {
        pthread_setname_np(pthread_self(), "ki.timer");
        std::unique_lock lk(m_);
        for (;;) {
            if (entries_.empty()) {
                cv_.wait(lk);
                continue;
            }
            ki_dispatch_time_t when = entries_.front().when;
            if (now_ns() < when) {
                cv_.wait_until(lk, to_time_point(when));
                continue;
            }
            std::pop_heap(entries_.begin(), entries_.end(), later);
            Entry e = entries_.back();
            entries_.pop_back();
            lk.unlock();
            ki_dispatch_async_f(e.queue, e.ctx, e.fn);
            ki_dispatch_release(e.queue);
            lk.lock();
        }
    }

    std::mutex m_;  // guards entries_, seq_, started_
    std::condition_variable cv_;
    std::vector<Entry> entries_;
    uint64_t seq_ = 0;
    bool started_ = false;
};

TimerThread &timer_thread() {
    static TimerThread *t = new TimerThread;  // lives as long as the process
    return *t;
}

// ---- Parallel loops ----

struct ApplyState {
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::atomic<int> refs{1};
    size_t iterations;
    void *ctx;
    ki_dispatch_apply_function_t fn;
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;  // guarded by m

    void run() {
        for (;;) {
            size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= iterations) return;
            fn(ctx, i);
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == iterations) {
                {
                    std::lock_guard lk(m);
                    finished = true;
                }
                // Once the lock is free; this runner's reference keeps the state alive.
                cv.notify_all();
            }
        }
    }
    void release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
};

void apply_helper(void *ctx) {
    auto *st = static_cast<ApplyState *>(ctx);
    st->run();
    st->release();
}

}  // namespace

// ---- Public functions ----

ki_dispatch_time_t ki_dispatch_time(ki_dispatch_time_t base, int64_t delta_ns) {
    if (base == KI_DISPATCH_TIME_FOREVER) return base;
    if (base == KI_DISPATCH_TIME_NOW) base = now_ns();
    if (delta_ns >= 0) {
        uint64_t d = static_cast<uint64_t>(delta_ns);
        return base > KI_DISPATCH_TIME_FOREVER - 1 - d ? KI_DISPATCH_TIME_FOREVER - 1 : base + d;
    }
    uint64_t d = static_cast<uint64_t>(-(delta_ns + 1)) + 1;
    return base > d ? base - d : 1;
}

uint32_t ki_dispatch_cpu_count() {
    static const uint32_t count = [] {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0) {
            int n = CPU_COUNT(&set);
            if (n > 0) return static_cast<uint32_t>(n);
        }
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? static_cast<uint32_t>(n) : 1u;
    }();
    return count;
}

ki_dispatch_pool_attr ki_dispatch_pool_attr_default(const char *label) {
    uint32_t cpus = ki_dispatch_cpu_count();
    return {label, cpus, cpus + 64, KI_NICE_KEEP, KI_IO_CLASS_KEEP, 0, nullptr, nullptr};
}

ki_dispatch_pool_attr ki_dispatch_pool_attr_throttled(const char *label) {
    ki_dispatch_pool_attr a = ki_dispatch_pool_attr_default(label);
    a.nice = 19;
    a.io_class = KI_IO_CLASS_IDLE;
    return a;
}

ki_dispatch_pool_attr ki_dispatch_pool_attr_passive(const char *label) {
    ki_dispatch_pool_attr a = ki_dispatch_pool_attr_default(label);
    a.nice = 10;
    a.io_class = KI_IO_CLASS_BEST_EFFORT;
    a.io_level = 7;
    return a;
}

ki_dispatch_queue_t ki_dispatch_pool_create(const ki_dispatch_pool_attr *attr) {
    return make_pool(*attr);
}

ki_dispatch_queue_t ki_dispatch_get_global_queue(long priority, unsigned long flags) {
    int i = priority >= KI_QUEUE_PRIORITY_HIGH      ? 0
            : priority >= KI_QUEUE_PRIORITY_DEFAULT ? 1
            : priority >= KI_QUEUE_PRIORITY_LOW     ? 2
                                                    : 3;
    if (flags & KI_QUEUE_OVERCOMMIT) i += 4;
    return global_queues()[i];
}

ki_dispatch_queue_t ki_dispatch_queue_create(const char *label, uint32_t width) {
    auto *q = new ki_dispatch_queue_s;
    q->label = label ? label : "";
    q->width = width == 0 ? UINT32_MAX : width;
    q->target = ki_dispatch_get_global_queue(KI_QUEUE_PRIORITY_DEFAULT,
                                             width == 1 ? KI_QUEUE_OVERCOMMIT : 0);
    return q;
}

const char *ki_dispatch_queue_get_label(ki_dispatch_queue_t queue) { return queue->label.c_str(); }

uint32_t ki_dispatch_queue_get_width(ki_dispatch_queue_t queue) { return queue->width; }

void ki_dispatch_set_target_queue(ki_dispatch_queue_t queue, ki_dispatch_queue_t target) {
    if (queue->root) return;
    if (!target)
        target = ki_dispatch_get_global_queue(KI_QUEUE_PRIORITY_DEFAULT,
                                              queue->width == 1 ? KI_QUEUE_OVERCOMMIT : 0);
    bool cycle = false;
    walk_chain(target, [&](ki_dispatch_queue_s *c) { return cycle = (c == queue); });
    KI_ASSERT(!cycle, "target chain of %s would loop", queue->label.c_str());
    ki_dispatch_retain(target);
    ki_dispatch_queue_s *old;
    {
        std::lock_guard lk(queue->lock);
        old = queue->target;
        queue->target = target;
    }
    ki_dispatch_release(old);
}

void ki_dispatch_suspend(ki_dispatch_queue_t queue) {
    if (queue->root) return;
    std::lock_guard lk(queue->lock);
    queue->suspended.fetch_add(1, std::memory_order_relaxed);
}

void ki_dispatch_resume(ki_dispatch_queue_t queue) {
    if (queue->root) return;
    std::lock_guard lk(queue->lock);
    uint32_t before = queue->suspended.load(std::memory_order_relaxed);
    KI_ASSERT(before > 0, "resume of %s, which is not suspended", queue->label.c_str());
    queue->suspended.store(before - 1, std::memory_order_relaxed);
    if (before == 1) wakeup_locked(queue);
}

ki_dispatch_queue_t ki_dispatch_retain(ki_dispatch_queue_t queue) {
    if (queue && !queue->root) queue->refs.fetch_add(1, std::memory_order_relaxed);
    return queue;
}

void ki_dispatch_release(ki_dispatch_queue_t queue) {
    if (!queue || queue->root) return;
    int32_t before = queue->refs.fetch_sub(1, std::memory_order_acq_rel);
    KI_ASSERT(before > 0, "over-release of queue %s", queue->label.c_str());
    if (before == 1) queue_free(queue);
}

void ki_dispatch_async_f(ki_dispatch_queue_t queue, void *context, ki_dispatch_function_t fn) {
    queue_push_new(queue, fn, context, 0);
}

void ki_dispatch_barrier_async_f(ki_dispatch_queue_t queue, void *context,
                                 ki_dispatch_function_t fn) {
    queue_push_new(queue, fn, context, kItemBarrier);
}

void ki_dispatch_sync_f(ki_dispatch_queue_t queue, void *context, ki_dispatch_function_t fn) {
    sync_impl(queue, context, fn, false);
}

void ki_dispatch_barrier_sync_f(ki_dispatch_queue_t queue, void *context,
                                ki_dispatch_function_t fn) {
    sync_impl(queue, context, fn, true);
}

namespace {

bool sync_if_idle(ki_dispatch_queue_s *queue, void *context, ki_dispatch_function_t fn,
                  bool barrier) {
    if (queue->root) return false;
    Held held[kMaxHeld];
    size_t n = try_acquire_chain(queue, barrier, held, kMaxHeld, true);
    if (n == 0) return false;
    run_held(queue, context, fn, held, n);
    return true;
}

}  // namespace

void ki_dispatch_prewake(ki_dispatch_queue_t queue) {
    walk_chain(queue, [](ki_dispatch_queue_s *c) {
        if (c->root) c->pool->prewake();
        return c->root;
    });
}

bool ki_dispatch_sync_if_idle_f(ki_dispatch_queue_t queue, void *context,
                                ki_dispatch_function_t fn) {
    return sync_if_idle(queue, context, fn, false);
}

bool ki_dispatch_barrier_sync_if_idle_f(ki_dispatch_queue_t queue, void *context,
                                        ki_dispatch_function_t fn) {
    return sync_if_idle(queue, context, fn, true);
}

void ki_dispatch_after_f(ki_dispatch_time_t when, ki_dispatch_queue_t queue, void *context,
                         ki_dispatch_function_t fn) {
    if (when == KI_DISPATCH_TIME_FOREVER) return;  // never comes: nothing to queue
    if (when == KI_DISPATCH_TIME_NOW) {
        ki_dispatch_async_f(queue, context, fn);
        return;
    }
    timer_thread().add(when, queue, context, fn);
}

void ki_dispatch_apply_f(size_t iterations, ki_dispatch_queue_t queue, void *context,
                         ki_dispatch_apply_function_t fn) {
    if (iterations == 0) return;
    if (!queue->root && queue->width == 1) {
        struct Loop {
            size_t n;
            void *ctx;
            ki_dispatch_apply_function_t fn;
        } loop{iterations, context, fn};
        ki_dispatch_sync_f(queue, &loop, [](void *p) {
            auto *l = static_cast<Loop *>(p);
            for (size_t i = 0; i < l->n; ++i) l->fn(l->ctx, i);
        });
        return;
    }
    auto *st = new ApplyState;
    st->iterations = iterations;
    st->ctx = context;
    st->fn = fn;
    size_t helpers = std::min<size_t>(iterations - 1, ki_dispatch_cpu_count() - 1);
    helpers = std::min<size_t>(helpers, queue->width - 1);
    st->refs.store(static_cast<int>(helpers) + 1, std::memory_order_relaxed);
    size_t queued = 0;
    try {
        for (; queued < helpers; ++queued) ki_dispatch_async_f(queue, st, apply_helper);
    } catch (const std::exception &) {
        // No memory for another helper's item: the helpers queued and this thread do the rest.
        st->refs.fetch_sub(static_cast<int>(helpers - queued), std::memory_order_relaxed);
    }
    Frame frame{queue, tls_frame, FrameKind::kSync};
    tls_frame = &frame;
    st->run();
    tls_frame = frame.prev;
    {
        std::unique_lock lk(st->m);
        if (!st->finished) {
            BlockingScope blocking;
            st->cv.wait(lk, [st] { return st->finished; });
        }
    }
    st->release();
}

void ki_dispatch_queue_set_specific(ki_dispatch_queue_t queue, const void *key, void *context,
                                    ki_dispatch_function_t destructor) {
    Specific old{nullptr, nullptr, nullptr};
    {
        std::lock_guard lk(queue->lock);
        auto it = std::find_if(queue->specifics.begin(), queue->specifics.end(),
                               [key](const Specific &s) { return s.key == key; });
        if (it != queue->specifics.end()) {
            old = *it;
            if (context)
                *it = {key, context, destructor};
            else
                queue->specifics.erase(it);
        } else if (context) {
            queue->specifics.push_back({key, context, destructor});
        }
    }
    if (old.destructor) old.destructor(old.value);
}

void *ki_dispatch_queue_get_specific(ki_dispatch_queue_t queue, const void *key) {
    std::lock_guard lk(queue->lock);
    for (const Specific &s : queue->specifics)
        if (s.key == key) return s.value;
    return nullptr;
}

void *ki_dispatch_get_specific(const void *key) {
    if (!tls_frame) return nullptr;
    void *value = nullptr;
    walk_chain(tls_frame->queue, [&](ki_dispatch_queue_s *c) {
        value = ki_dispatch_queue_get_specific(c, key);
        return value != nullptr;
    });
    return value;
}

// ---- Groups ----

struct ki_dispatch_group_s {
    struct Notify {
        ki_dispatch_queue_t queue;
        void *ctx;
        ki_dispatch_function_t fn;
    };
    std::atomic<int32_t> refs{1};
    std::mutex m;  // guards count and notifies
    std::condition_variable cv;
    int64_t count = 0;
    std::vector<Notify> notifies;
};

ki_dispatch_group_t ki_dispatch_group_create() { return new ki_dispatch_group_s; }

ki_dispatch_group_t ki_dispatch_retain(ki_dispatch_group_t group) {
    if (group) group->refs.fetch_add(1, std::memory_order_relaxed);
    return group;
}

void ki_dispatch_release(ki_dispatch_group_t group) {
    if (!group) return;
    int32_t before = group->refs.fetch_sub(1, std::memory_order_acq_rel);
    KI_ASSERT(before > 0, "over-release of a group");
    if (before == 1) {
        for (auto &n : group->notifies) ki_dispatch_release(n.queue);
        delete group;
    }
}

void ki_dispatch_group_enter(ki_dispatch_group_t group) {
    std::lock_guard lk(group->m);
    ++group->count;
}

void ki_dispatch_group_leave(ki_dispatch_group_t group) {
    ki_dispatch_retain(group);  // a waiter may release it the moment the count reaches 0
    bool emptied = false;
    {
        std::lock_guard lk(group->m);
        KI_ASSERT(group->count > 0, "group left more often than entered");
        if (--group->count == 0) {
            // Queued before any waiter wakes, so a wait that returns has them in line.
            for (auto &n : group->notifies) {
                ki_dispatch_async_f(n.queue, n.ctx, n.fn);
                ki_dispatch_release(n.queue);
            }
            group->notifies.clear();
            emptied = true;
        }
    }
    // Waiters wake once the lock is free, so that they do not block on it again.
    if (emptied) group->cv.notify_all();
    ki_dispatch_release(group);
}

long ki_dispatch_group_wait(ki_dispatch_group_t group, ki_dispatch_time_t timeout) {
    std::unique_lock lk(group->m);
    if (group->count == 0) return 0;
    if (timeout == KI_DISPATCH_TIME_NOW) return ETIMEDOUT;
    BlockingScope blocking;
    auto empty = [group] { return group->count == 0; };
    if (timeout == KI_DISPATCH_TIME_FOREVER) {
        group->cv.wait(lk, empty);
        return 0;
    }
    return group->cv.wait_until(lk, to_time_point(timeout), empty) ? 0 : ETIMEDOUT;
}

void ki_dispatch_group_notify_f(ki_dispatch_group_t group, ki_dispatch_queue_t queue, void *context,
                                ki_dispatch_function_t fn) {
    {
        std::lock_guard lk(group->m);
        if (group->count > 0) {
            group->notifies.push_back({ki_dispatch_retain(queue), context, fn});
            return;
        }
    }
    ki_dispatch_async_f(queue, context, fn);
}

namespace {
struct GroupWork {
    ki_dispatch_group_t group;
    void *ctx;
    ki_dispatch_function_t fn;
};
void group_work(void *p) {
    auto *w = static_cast<GroupWork *>(p);
    w->fn(w->ctx);
    ki_dispatch_group_leave(w->group);
    ki_dispatch_release(w->group);
    delete w;
}
}  // namespace

void ki_dispatch_group_async_f(ki_dispatch_group_t group, ki_dispatch_queue_t queue, void *context,
                               ki_dispatch_function_t fn) {
    // Entered before the work is queued (it may run at once), left again should queueing fail: a
    // waiter never waits for work that was never queued.
    auto *work = new GroupWork{group, context, fn};
    ki_dispatch_retain(group);
    ki_dispatch_group_enter(group);
    try {
        ki_dispatch_async_f(queue, work, group_work);
    } catch (const std::exception &) {
        ki_dispatch_group_leave(group);
        ki_dispatch_release(group);
        delete work;
        throw;
    }
}

// ---- Semaphores ----

struct ki_dispatch_semaphore_s {
    std::atomic<int32_t> refs{1};
    std::mutex m;  // guards value
    std::condition_variable cv;
    long value = 0;
    uint32_t waiters = 0;
};

ki_dispatch_semaphore_t ki_dispatch_semaphore_create(long value) {
    if (value < 0) return nullptr;
    auto *s = new ki_dispatch_semaphore_s;
    s->value = value;
    return s;
}

ki_dispatch_semaphore_t ki_dispatch_retain(ki_dispatch_semaphore_t semaphore) {
    if (semaphore) semaphore->refs.fetch_add(1, std::memory_order_relaxed);
    return semaphore;
}

void ki_dispatch_release(ki_dispatch_semaphore_t semaphore) {
    if (!semaphore) return;
    int32_t before = semaphore->refs.fetch_sub(1, std::memory_order_acq_rel);
    KI_ASSERT(before > 0, "over-release of a semaphore");
    if (before == 1) delete semaphore;
}

long ki_dispatch_semaphore_wait(ki_dispatch_semaphore_t s, ki_dispatch_time_t timeout) {
    std::unique_lock lk(s->m);
    if (s->value > 0) {
        --s->value;
        return 0;
    }
    if (timeout == KI_DISPATCH_TIME_NOW) return ETIMEDOUT;
    BlockingScope blocking;
    auto available = [s] { return s->value > 0; };
    ++s->waiters;
    bool got = true;
    if (timeout == KI_DISPATCH_TIME_FOREVER)
        s->cv.wait(lk, available);
    else
        got = s->cv.wait_until(lk, to_time_point(timeout), available);
    --s->waiters;
    if (!got) return ETIMEDOUT;
    --s->value;
    return 0;
}

long ki_dispatch_semaphore_signal(ki_dispatch_semaphore_t s) {
    std::lock_guard lk(s->m);
    ++s->value;
    if (s->waiters == 0) return 0;
    s->cv.notify_one();
    return 1;
}
