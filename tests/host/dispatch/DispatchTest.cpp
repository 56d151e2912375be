// Queues, pools, groups, semaphores, parallel loops and timers of the dispatch layer.
#include "host/dispatch/Dispatch.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestLog.h"
#include "host/credentials/QVCredential.h"
#include "host/credentials/ThreadIdentity.h"

namespace {

// Failed checks write their text to stderr, where death tests look for it.
const auto *const kStderrLog =
    ::testing::AddGlobalTestEnvironment(new kitest::StderrLogEnvironment);

ki_dispatch_queue_t high() { return ki_dispatch_get_global_queue(KI_QUEUE_PRIORITY_HIGH, 0); }

// Waits until the queue has run everything queued on it so far.
void flush(ki_dispatch_queue_t q) {
    ki_dispatch_barrier_sync(q, [] {});
}

// Lets already-runnable work on other threads make progress; used only to give held work the
// chance to run wrongly, never to measure anything.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

TEST(Dispatch, EveryItemRunsExactlyOnceInOrderOnSerialQueues) {
    constexpr int kItems = 20000;
    struct Case {
        const char *name;
        uint32_t width;
        bool chained;  // through a concurrent middle queue to the pool
    };
    const Case cases[] = {{"serial", 1, false}, {"serial-chained", 1, true}};
    for (const Case &c : cases) {
        ki_dispatch_queue_t q = ki_dispatch_queue_create(c.name, c.width);
        ki_dispatch_queue_t mid = ki_dispatch_queue_create("mid", 4);
        if (c.chained) ki_dispatch_set_target_queue(q, mid);
        std::vector<int> order;
        order.reserve(kItems);
        std::vector<std::atomic<int>> runs(kItems);
        for (int i = 0; i < kItems; ++i)
            ki_dispatch_async(q, [&, i] {
                runs[i].fetch_add(1);
                order.push_back(i);  // serial: no lock needed
            });
        flush(q);
        ASSERT_EQ(order.size(), static_cast<size_t>(kItems)) << c.name;
        for (int i = 0; i < kItems; ++i) {
            EXPECT_EQ(runs[i].load(), 1) << c.name << " item " << i;
            EXPECT_EQ(order[i], i) << c.name;
        }
        ki_dispatch_release(q);
        ki_dispatch_release(mid);
    }
}

TEST(Dispatch, ConcurrentQueueRespectsWidthAndRunsEachItemOnce) {
    for (uint32_t width : {2u, 5u}) {
        ki_dispatch_queue_t q = ki_dispatch_queue_create("wide", width);
        std::atomic<int> inside{0}, most{0}, total{0};
        for (int i = 0; i < 400; ++i)
            ki_dispatch_async(q, [&] {
                int now = inside.fetch_add(1) + 1;
                int m = most.load();
                while (now > m && !most.compare_exchange_weak(m, now)) {
                }
                std::this_thread::yield();
                inside.fetch_sub(1);
                total.fetch_add(1);
            });
        flush(q);
        EXPECT_EQ(total.load(), 400);
        EXPECT_LE(most.load(), static_cast<int>(width));
        ki_dispatch_release(q);
    }
}

TEST(Dispatch, SuspendHoldsTheQueueAndEverythingTargetingIt) {
    ki_dispatch_queue_t parent = ki_dispatch_queue_create("parent", 1);
    ki_dispatch_queue_t child = ki_dispatch_queue_create("child", 1);
    ki_dispatch_queue_t grandchild = ki_dispatch_queue_create("grandchild", 3);
    ki_dispatch_set_target_queue(child, parent);
    ki_dispatch_set_target_queue(grandchild, child);
    ki_dispatch_queue_t other = ki_dispatch_queue_create("other", 1);

    std::atomic<int> ran{0};
    ki_dispatch_suspend(parent);
    for (int i = 0; i < 50; ++i) {
        ki_dispatch_async(child, [&] { ran++; });
        ki_dispatch_async(grandchild, [&] { ran++; });
    }
    settle();
    ki_dispatch_sync(other, [] {});  // the pools still run other work
    EXPECT_EQ(ran.load(), 0);

    // Suspending the queue itself holds it even once its target runs again.
    ki_dispatch_suspend(grandchild);
    ki_dispatch_resume(parent);
    flush(child);
    EXPECT_EQ(ran.load(), 50);
    ki_dispatch_resume(grandchild);
    flush(grandchild);
    EXPECT_EQ(ran.load(), 100);

    // A suspension taken by a running item stops the queue before its next item.
    std::vector<int> seen;
    ki_dispatch_semaphore_t first_done = ki_dispatch_semaphore_create(0);
    ki_dispatch_async(child, [&] {
        seen.push_back(1);
        ki_dispatch_suspend(child);
        ki_dispatch_semaphore_signal(first_done);
    });
    ki_dispatch_async(child, [&] { seen.push_back(2); });
    ASSERT_EQ(ki_dispatch_semaphore_wait(first_done, KI_DISPATCH_TIME_FOREVER), 0);
    settle();
    EXPECT_EQ(seen, std::vector<int>{1});
    ki_dispatch_resume(child);
    flush(child);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    ki_dispatch_release(first_done);

    for (auto q : {grandchild, child, parent, other}) ki_dispatch_release(q);
}

TEST(Dispatch, BarriersRunAloneBetweenEarlierAndLaterItems) {
    ki_dispatch_queue_t q = ki_dispatch_queue_create("concurrent", 0);
    std::atomic<int> inside{0}, before{0}, after{0};
    std::atomic<bool> overlap{false};
    int seen_before = -1, seen_after = -1;
    auto item = [&](std::atomic<int> *counter) {
        inside++;
        std::this_thread::yield();
        (*counter)++;
        inside--;
    };
    for (int round = 0; round < 20; ++round) {
        before = after = 0;
        for (int i = 0; i < 64; ++i) ki_dispatch_async(q, [&] { item(&before); });
        ki_dispatch_barrier_async(q, [&] {
            if (inside.load() != 0) overlap = true;
            seen_before = before.load();
            seen_after = after.load();
        });
        for (int i = 0; i < 64; ++i) ki_dispatch_async(q, [&] { item(&after); });
        ki_dispatch_barrier_sync(q, [&] {
            if (inside.load() != 0) overlap = true;
        });
        ASSERT_EQ(seen_before, 64) << round;
        ASSERT_EQ(seen_after, 0) << round;
        ASSERT_EQ(after.load(), 64) << round;
    }
    EXPECT_FALSE(overlap.load());
    ki_dispatch_release(q);
}

TEST(Dispatch, SyncRunsOnTheCallerAfterEarlierItems) {
    ki_dispatch_queue_t parent = ki_dispatch_queue_create("parent", 1);
    ki_dispatch_queue_t q = ki_dispatch_queue_create("serial", 1);
    ki_dispatch_set_target_queue(q, parent);
    std::atomic<int> done{0};
    for (int i = 0; i < 100; ++i) ki_dispatch_async(q, [&] { done++; });
    std::thread::id ran_on;
    int seen = -1;
    ki_dispatch_sync(q, [&] {
        ran_on = std::this_thread::get_id();
        seen = done.load();
    });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(seen, 100);

    // A sync on a sibling waits for the parent, which a sync on the other child holds.
    ki_dispatch_queue_t sibling = ki_dispatch_queue_create("sibling", 1);
    ki_dispatch_set_target_queue(sibling, parent);
    std::atomic<bool> in_first{false}, overlap{false};
    std::thread t([&] {
        for (int i = 0; i < 2000; ++i)
            ki_dispatch_sync(sibling, [&] {
                if (in_first) overlap = true;
            });
    });
    for (int i = 0; i < 2000; ++i)
        ki_dispatch_sync(q, [&] {
            in_first = true;
            std::this_thread::yield();
            in_first = false;
        });
    t.join();
    EXPECT_FALSE(overlap.load());

    // Holding the parent, a thread may sync onto an idle child of it (inline, not a hang).
    int nested = 0;
    ki_dispatch_sync(parent, [&] { ki_dispatch_sync(q, [&] { nested++; }); });
    ki_dispatch_async(parent, [&] { ki_dispatch_sync(sibling, [&] { nested++; }); });
    flush(parent);
    EXPECT_EQ(nested, 2);
    for (auto x : {sibling, q, parent}) ki_dispatch_release(x);
}

// The idle-only sync runs on the caller when nothing of the chain is queued, running or held,
// and otherwise leaves fn alone and says so.
TEST(Dispatch, SyncIfIdleRunsOnlyWhenTheWholeChainIsFree) {
    ki_dispatch_queue_t parent = ki_dispatch_queue_create("parent", 1);
    ki_dispatch_queue_t q = ki_dispatch_queue_create("leaf", 1);
    ki_dispatch_set_target_queue(q, parent);
    struct Probe {
        int calls = 0;
        std::thread::id on;
    };
    auto try_on = [](ki_dispatch_queue_t queue, Probe &p) {
        return ki_dispatch_sync_if_idle(queue, [&p] {
            p.calls++;
            p.on = std::this_thread::get_id();
        });
    };

    Probe idle;
    EXPECT_TRUE(try_on(q, idle));
    EXPECT_EQ(idle.calls, 1);
    EXPECT_EQ(idle.on, std::this_thread::get_id());

    Probe pool;
    EXPECT_FALSE(try_on(high(), pool));
    EXPECT_EQ(pool.calls, 0);

    // Held states: each must refuse without calling fn, and the queue must work afterwards.
    ki_dispatch_semaphore_t entered = ki_dispatch_semaphore_create(0);
    ki_dispatch_semaphore_t go = ki_dispatch_semaphore_create(0);
    struct Case {
        const char *what;
        ki_dispatch_queue_t suspend;  // suspended around the try, or null
        bool queued;                  // an item waits on q (behind the suspension)
        bool busy;                    // another thread runs an item on parent
    };
    const Case cases[] = {
        {"q suspended with an item", q, true, false},
        {"parent suspended", parent, false, false},
        {"parent busy on another thread", nullptr, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> ran{0};
        if (c.suspend) ki_dispatch_suspend(c.suspend);
        if (c.queued) ki_dispatch_async(q, [&] { ran++; });
        if (c.busy) {
            ki_dispatch_async(parent, [&] {
                ki_dispatch_semaphore_signal(entered);
                (void)ki_dispatch_semaphore_wait(go, KI_DISPATCH_TIME_FOREVER);
            });
            ASSERT_EQ(ki_dispatch_semaphore_wait(entered, KI_DISPATCH_TIME_FOREVER), 0);
        }
        Probe p;
        EXPECT_FALSE(try_on(q, p));
        EXPECT_EQ(p.calls, 0);
        if (c.busy) ki_dispatch_semaphore_signal(go);
        if (c.suspend) ki_dispatch_resume(c.suspend);
        flush(q);
        flush(parent);
        EXPECT_EQ(ran.load(), c.queued ? 1 : 0);
    }

    // From an item on q, or on its target, the thread holds part of the chain: no nesting.
    Probe inside_q, inside_parent;
    bool from_q = true, from_parent = true;
    ki_dispatch_async(q, [&] { from_q = try_on(q, inside_q); });
    ki_dispatch_async(parent, [&] { from_parent = try_on(q, inside_parent); });
    flush(q);
    flush(parent);
    EXPECT_FALSE(from_q);
    EXPECT_FALSE(from_parent);
    EXPECT_EQ(inside_q.calls + inside_parent.calls, 0);

    for (auto x : {entered, go}) ki_dispatch_release(x);
    for (auto x : {q, parent}) ki_dispatch_release(x);
}

// The idle-only barrier runs on the caller on a queue that runs nothing. On a wide queue with
// one item running, the idle-only sync may join it; the barrier may not.
TEST(Dispatch, BarrierIfIdleNeedsTheQueueToRunNothing) {
    ki_dispatch_queue_t q = ki_dispatch_queue_create("wide", 4);
    int plain = 0, barrier = 0;
    std::thread::id on;
    EXPECT_TRUE(ki_dispatch_barrier_sync_if_idle(q, [&] {
        barrier++;
        on = std::this_thread::get_id();
    }));
    EXPECT_EQ(on, std::this_thread::get_id());
    ki_dispatch_semaphore_t entered = ki_dispatch_semaphore_create(0);
    ki_dispatch_semaphore_t go = ki_dispatch_semaphore_create(0);
    ki_dispatch_async(q, [&] {
        ki_dispatch_semaphore_signal(entered);
        (void)ki_dispatch_semaphore_wait(go, KI_DISPATCH_TIME_FOREVER);
    });
    ASSERT_EQ(ki_dispatch_semaphore_wait(entered, KI_DISPATCH_TIME_FOREVER), 0);
    EXPECT_TRUE(ki_dispatch_sync_if_idle(q, [&] { plain++; }));
    EXPECT_FALSE(ki_dispatch_barrier_sync_if_idle(q, [&] { barrier++; }));
    ki_dispatch_semaphore_signal(go);
    flush(q);
    EXPECT_EQ(plain, 1);
    EXPECT_EQ(barrier, 1);
    for (auto x : {entered, go}) ki_dispatch_release(x);
    ki_dispatch_release(q);
}

TEST(Dispatch, SyncOntoTheQueueBeingRunIsAFailedCheck) {
    EXPECT_DEATH(
        {
            ki_dispatch_queue_t q = ki_dispatch_queue_create("self", 1);
            ki_dispatch_sync(q, [q] { ki_dispatch_sync(q, [] {}); });
        },
        "holds it");
}

TEST(Dispatch, SpecificValuesAreFoundAlongTheTargetChain) {
    static const char kKey[] = "k", kOther[] = "o";
    int root_value = 1, mid_value = 2;
    ki_dispatch_queue_t mid = ki_dispatch_queue_create("mid", 1);
    ki_dispatch_queue_t leaf = ki_dispatch_queue_create("leaf", 1);
    ki_dispatch_set_target_queue(leaf, mid);
    ki_dispatch_queue_set_specific(mid, kKey, &mid_value, nullptr);
    ki_dispatch_pool_attr attr = ki_dispatch_pool_attr_passive("test.pool");
    ki_dispatch_queue_t pool = ki_dispatch_pool_create(&attr);
    ki_dispatch_queue_set_specific(pool, kOther, &root_value, nullptr);
    ki_dispatch_set_target_queue(mid, pool);

    EXPECT_EQ(ki_dispatch_get_specific(kKey), nullptr);  // not on a queue
    void *sync_key = nullptr, *sync_other = nullptr, *async_key = nullptr, *async_other = nullptr;
    ki_dispatch_sync(leaf, [&] {
        sync_key = ki_dispatch_get_specific(kKey);
        sync_other = ki_dispatch_get_specific(kOther);
    });
    ki_dispatch_async(leaf, [&] {
        async_key = ki_dispatch_get_specific(kKey);
        async_other = ki_dispatch_get_specific(kOther);
    });
    flush(leaf);
    EXPECT_EQ(sync_key, &mid_value);
    EXPECT_EQ(sync_other, &root_value);
    EXPECT_EQ(async_key, &mid_value);
    EXPECT_EQ(async_other, &root_value);

    ki_dispatch_release(leaf);
    ki_dispatch_release(mid);

    // Replacing a value destroys the old one; so does the end of the queue.
    static int destroyed = 0;
    auto count = [](void *) { ++destroyed; };
    ki_dispatch_queue_t idle = ki_dispatch_queue_create("idle", 1);
    ki_dispatch_queue_set_specific(idle, kKey, &root_value, count);
    ki_dispatch_queue_set_specific(idle, kKey, &mid_value, count);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(ki_dispatch_queue_get_specific(idle, kKey), &mid_value);
    ki_dispatch_queue_set_specific(idle, kOther, &root_value, count);
    ki_dispatch_queue_set_specific(idle, kOther, nullptr, nullptr);
    EXPECT_EQ(destroyed, 2);
    ki_dispatch_release(idle);
    EXPECT_EQ(destroyed, 3);
}

// Every waiter wakes when the last member leaves from another thread, and the owner may free the
// group the moment its wait returns, while the leaving thread, which holds no reference of its
// own, may still be inside the leave. A wait that lasts its whole time-out was never woken.
TEST(Dispatch, GroupWaitersWakeWhenTheLastMemberLeaves) {
    using Clock = std::chrono::steady_clock;
    static constexpr int64_t kTimeout = 20 * KI_NSEC_PER_SEC;
    std::atomic<int> unwoken{0};
    auto wait_woken = [&unwoken](ki_dispatch_group_t g) {
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(ki_dispatch_group_wait(g, ki_dispatch_time(KI_DISPATCH_TIME_NOW, kTimeout)), 0);
        if (Clock::now() - start >= std::chrono::nanoseconds(kTimeout)) ++unwoken;
    };
    for (int waiters : {1, 3}) {
        for (int round = 0; round < 100 && unwoken.load() == 0; ++round) {
            ki_dispatch_group_t g = ki_dispatch_group_create();
            ki_dispatch_group_enter(g);
            std::atomic<int> waiting{0};
            std::vector<std::thread> others;
            for (int w = 1; w < waiters; ++w) {
                ki_dispatch_retain(g);
                others.emplace_back([g, &waiting, &wait_woken] {
                    ++waiting;
                    wait_woken(g);
                    ki_dispatch_release(g);
                });
            }
            while (waiting.load() < waiters - 1) std::this_thread::yield();
            std::thread leaver([g] {
                std::this_thread::yield();  // mostly after the owner is asleep
                ki_dispatch_group_leave(g);
            });
            wait_woken(g);
            ki_dispatch_release(g);
            leaver.join();
            for (std::thread &t : others) t.join();
        }
        EXPECT_EQ(unwoken.load(), 0) << waiters << " waiters";
    }
}

TEST(Dispatch, GroupWaitTimesOutUntilTheGroupEmpties) {
    ki_dispatch_group_t g = ki_dispatch_group_create();
    EXPECT_EQ(ki_dispatch_group_wait(g, KI_DISPATCH_TIME_NOW), 0);  // empty
    ki_dispatch_group_enter(g);
    EXPECT_EQ(ki_dispatch_group_wait(g, KI_DISPATCH_TIME_NOW), ETIMEDOUT);
    EXPECT_EQ(
        ki_dispatch_group_wait(g, ki_dispatch_time(KI_DISPATCH_TIME_NOW, 20 * KI_NSEC_PER_MSEC)),
        ETIMEDOUT);

    std::atomic<int> notified{0}, work{0};
    ki_dispatch_queue_t q = ki_dispatch_queue_create("notify", 1);
    ki_dispatch_group_notify(g, q, [&] { notified = work.load() + 1; });
    for (int i = 0; i < 100; ++i) ki_dispatch_group_async(g, high(), [&] { work++; });
    ki_dispatch_group_leave(g);
    EXPECT_EQ(ki_dispatch_group_wait(g, KI_DISPATCH_TIME_FOREVER), 0);
    EXPECT_EQ(work.load(), 100);
    flush(q);
    EXPECT_EQ(notified.load(), 101);  // after every member
    ki_dispatch_release(q);
    ki_dispatch_release(g);
    EXPECT_DEATH(ki_dispatch_group_leave(ki_dispatch_group_create()), "more often than entered");
}

TEST(Dispatch, SemaphoreCountsAndTimesOut) {
    ki_dispatch_semaphore_t s = ki_dispatch_semaphore_create(2);
    EXPECT_EQ(ki_dispatch_semaphore_create(-1), nullptr);
    EXPECT_EQ(ki_dispatch_semaphore_wait(s, KI_DISPATCH_TIME_NOW), 0);
    EXPECT_EQ(ki_dispatch_semaphore_wait(s, KI_DISPATCH_TIME_NOW), 0);
    EXPECT_EQ(ki_dispatch_semaphore_wait(s, ki_dispatch_time(KI_DISPATCH_TIME_NOW, 10000000)),
              ETIMEDOUT);
    ki_dispatch_async(high(), [s] { ki_dispatch_semaphore_signal(s); });
    EXPECT_EQ(ki_dispatch_semaphore_wait(s, KI_DISPATCH_TIME_FOREVER), 0);
    EXPECT_EQ(ki_dispatch_semaphore_signal(s), 0);  // nobody waits
    EXPECT_EQ(ki_dispatch_semaphore_wait(s, KI_DISPATCH_TIME_NOW), 0);

    // A bounded producer: at most 3 units in flight however fast it produces.
    ki_dispatch_semaphore_t slots = ki_dispatch_semaphore_create(3);
    std::atomic<int> in_flight{0}, most{0};
    ki_dispatch_group_t g = ki_dispatch_group_create();
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(ki_dispatch_semaphore_wait(slots, KI_DISPATCH_TIME_FOREVER), 0);
        ki_dispatch_group_async(g, high(), [&] {
            int now = ++in_flight;
            int m = most.load();
            while (now > m && !most.compare_exchange_weak(m, now)) {
            }
            --in_flight;
            ki_dispatch_semaphore_signal(slots);
        });
    }
    EXPECT_EQ(ki_dispatch_group_wait(g, KI_DISPATCH_TIME_FOREVER), 0);
    EXPECT_LE(most.load(), 3);
    for (auto x : {s, slots}) ki_dispatch_release(x);
    ki_dispatch_release(g);
}

TEST(Dispatch, ApplyRunsEveryIterationOnceWithTheCallerTakingPart) {
    for (size_t n : {size_t{1}, size_t{7}, size_t{5000}}) {
        std::vector<std::atomic<int>> hits(n);
        ki_dispatch_apply(n, high(), [&](size_t i) { hits[i]++; });
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << n << " " << i;
    }
    // A pool whose only thread is held: the caller runs every iteration itself.
    ki_dispatch_pool_attr attr = ki_dispatch_pool_attr_default("test.one");
    attr.max_active = attr.max_threads = 1;
    ki_dispatch_queue_t one = ki_dispatch_pool_create(&attr);
    ki_dispatch_semaphore_t hold = ki_dispatch_semaphore_create(0);
    ki_dispatch_semaphore_t held = ki_dispatch_semaphore_create(0);
    ki_dispatch_group_t holder = ki_dispatch_group_create();
    ki_dispatch_group_async(holder, one, [&] {
        ki_dispatch_semaphore_signal(held);
        (void)ki_dispatch_semaphore_wait(hold, KI_DISPATCH_TIME_FOREVER);
    });
    ASSERT_EQ(ki_dispatch_semaphore_wait(held, KI_DISPATCH_TIME_FOREVER), 0);
    auto me = std::this_thread::get_id();
    std::atomic<int> by_caller{0};
    ki_dispatch_apply(50, one, [&](size_t) { by_caller += std::this_thread::get_id() == me; });
    EXPECT_EQ(by_caller.load(), 50);
    ki_dispatch_semaphore_signal(hold);
    EXPECT_EQ(ki_dispatch_group_wait(holder, KI_DISPATCH_TIME_FOREVER), 0);
    ki_dispatch_release(holder);
    for (auto s : {hold, held}) ki_dispatch_release(s);

    // On a serial queue the iterations run in order.
    ki_dispatch_queue_t q = ki_dispatch_queue_create("serial", 1);
    std::vector<size_t> order;
    ki_dispatch_apply(100, q, [&](size_t i) { order.push_back(i); });
    ASSERT_EQ(order.size(), 100u);
    for (size_t i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    ki_dispatch_release(q);

    // Nested loops inside pool work still finish though every worker waits in one.
    std::atomic<int> inner{0};
    ki_dispatch_apply(64, high(),
                      [&](size_t) { ki_dispatch_apply(64, high(), [&](size_t) { inner++; }); });
    EXPECT_EQ(inner.load(), 64 * 64);
}

TEST(Dispatch, AfterFiresNoEarlierThanAsked) {
    ki_dispatch_queue_t q = ki_dispatch_queue_create("timers", 1);
    ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
    struct Timer {
        int64_t delay_ns;
        ki_dispatch_time_t asked = 0, fired = 0;
    };
    std::vector<Timer> timers = {
        {30 * KI_NSEC_PER_MSEC}, {1 * KI_NSEC_PER_MSEC}, {15 * KI_NSEC_PER_MSEC}, {0}};
    std::vector<int> order;
    for (size_t i = 0; i < timers.size(); ++i) {
        Timer &t = timers[i];
        t.asked = ki_dispatch_time(KI_DISPATCH_TIME_NOW, t.delay_ns);
        ki_dispatch_after(t.asked, q, [&, i] {
            timers[i].fired = ki_dispatch_time(KI_DISPATCH_TIME_NOW, 0);
            order.push_back(static_cast<int>(i));
            ki_dispatch_semaphore_signal(done);
        });
    }
    for (size_t i = 0; i < timers.size(); ++i)
        ASSERT_EQ(ki_dispatch_semaphore_wait(done, KI_DISPATCH_TIME_FOREVER), 0);
    for (const Timer &t : timers) EXPECT_GE(t.fired, t.asked) << t.delay_ns;
    // Timers fire in deadline order; the deadlines were taken as the loop ran.
    std::vector<int> byDeadline = {0, 1, 2, 3};
    std::stable_sort(byDeadline.begin(), byDeadline.end(),
                     [&](int a, int b) { return timers[a].asked < timers[b].asked; });
    EXPECT_EQ(order, byDeadline);
    ki_dispatch_release(q);
    ki_dispatch_release(done);
}

TEST(Dispatch, RetargetingARunningQueueLosesNothing) {
    ki_dispatch_queue_t a = ki_dispatch_queue_create("a", 1);
    ki_dispatch_queue_t b = ki_dispatch_queue_create("b", 1);
    ki_dispatch_queue_t q = ki_dispatch_queue_create("moving", 1);
    std::vector<int> order;
    for (int i = 0; i < 3000; ++i) {
        ki_dispatch_async(q, [&order, i] { order.push_back(i); });
        if (i % 100 == 0) ki_dispatch_set_target_queue(q, (i / 100) % 2 ? a : b);
    }
    ki_dispatch_suspend(a);  // what targets a now waits for a
    ki_dispatch_set_target_queue(q, a);
    ki_dispatch_async(q, [&order] { order.push_back(-1); });
    ki_dispatch_resume(a);
    flush(q);
    ASSERT_EQ(order.size(), 3001u);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(order[i], i);
    EXPECT_DEATH(ki_dispatch_set_target_queue(a, q), "would loop");
    for (auto x : {q, a, b}) ki_dispatch_release(x);
}

// Sixteen threads queue, sync, suspend and resume over one small tree at random; every item
// must run once and the serial queues must never run two items at once.
TEST(Dispatch, StressSixteenThreads) {
    constexpr int kThreads = 16;
    constexpr int kOps = 1500;
    ki_dispatch_queue_t root = ki_dispatch_queue_create("root", 4);
    ki_dispatch_queue_t serial[3];
    std::atomic<int> inside[3] = {0, 0, 0};
    for (auto &s : serial) {
        s = ki_dispatch_queue_create("leaf", 1);
        ki_dispatch_set_target_queue(s, root);
    }
    std::atomic<long> queued{0}, ran{0};
    std::atomic<bool> overlap{false};
    auto body = [&](int which) {
        if (inside[which].fetch_add(1) != 0) overlap = true;
        ran++;
        inside[which].fetch_sub(1);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int i = 0; i < kOps; ++i) {
                int which = static_cast<int>(rng() % 3);
                ki_dispatch_queue_t q = serial[which];
                switch (rng() % 6) {
                    case 0:
                    case 1:
                        queued++;
                        ki_dispatch_async(q, [&, which] { body(which); });
                        break;
                    case 2:
                        queued++;
                        ki_dispatch_sync(q, [&, which] { body(which); });
                        break;
                    case 3:
                        queued++;
                        ki_dispatch_barrier_sync(root, [&] { ran++; });
                        break;
                    default: {
                        ki_dispatch_queue_t s = rng() % 4 ? q : root;
                        ki_dispatch_suspend(s);
                        std::this_thread::yield();
                        ki_dispatch_resume(s);
                    }
                }
            }
        });
    for (auto &t : threads) t.join();
    for (auto s : serial) flush(s);
    flush(root);
    EXPECT_EQ(ran.load(), queued.load());
    EXPECT_FALSE(overlap.load());
    for (auto s : serial) ki_dispatch_release(s);
    ki_dispatch_release(root);
}

// Bursts of short items from many threads onto a small pool, each burst waited for, so that
// the pool keeps going idle (its threads polling, then sleeping) just as new work comes: an item
// whose wake-up is lost never runs and its burst's wait never returns.
TEST(Dispatch, NoWakeUpIsLostBetweenBurstsOfShortItems) {
    ki_dispatch_pool_attr attr = ki_dispatch_pool_attr_default("test.bursts");
    attr.max_active = 2;
    attr.max_threads = 2;
    ki_dispatch_queue_t pool = ki_dispatch_pool_create(&attr);
    ki_dispatch_queue_t serial = ki_dispatch_queue_create("bursts.serial", 1);
    ki_dispatch_set_target_queue(serial, pool);
    constexpr int kThreads = 8;
    constexpr int kBursts = 300;
    std::atomic<long> ran{0};
    std::atomic<int> order_breaks{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            ki_dispatch_group_t g = ki_dispatch_group_create();
            int last = -1;  // written only by this thread's serial items, which run in order
            int next = 0;
            for (int b = 0; b < kBursts; ++b) {
                int n = 1 + static_cast<int>(rng() % 4);
                for (int i = 0; i < n; ++i) {
                    ki_dispatch_group_async(g, pool, [&] { ran++; });
                    int mine = next++;
                    ki_dispatch_group_async(g, serial, [&, mine] {
                        if (mine != last + 1) order_breaks++;
                        last = mine;
                        ran++;
                    });
                }
                // A lost wake-up is only made good by an idle thread's time-out, seconds later.
                ASSERT_EQ(ki_dispatch_group_wait(g, ki_dispatch_time(KI_DISPATCH_TIME_NOW,
                                                                     3 * KI_NSEC_PER_SEC)),
                          0)
                    << "a burst was left waiting";
                if (rng() % 2) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40));
            }
            ki_dispatch_release(g);
        });
    for (auto &t : threads) t.join();
    flush(serial);
    EXPECT_EQ(order_breaks.load(), 0);
    EXPECT_GT(ran.load(), 0);
    ki_dispatch_release(serial);
}

// A suspended queue starts nothing even while a thread of its pool polls for work, and what it
// holds runs in order once resumed.
TEST(Dispatch, SuspendHoldsItemsWhileAPoolThreadPolls) {
    ki_dispatch_pool_attr attr = ki_dispatch_pool_attr_default("test.poll");
    attr.max_active = 1;
    ki_dispatch_queue_t pool = ki_dispatch_pool_create(&attr);
    ki_dispatch_queue_t q = ki_dispatch_queue_create("poll.serial", 1);
    ki_dispatch_set_target_queue(q, pool);
    std::vector<int> seen;
    for (int round = 0; round < 50; ++round) {
        ki_dispatch_sync(q, [] {});
        ki_dispatch_async(pool, [] {});  // leaves the pool thread polling right after
        ki_dispatch_suspend(q);
        ki_dispatch_async(q, [&seen, round] { seen.push_back(round); });
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        ASSERT_EQ(seen.size(), static_cast<size_t>(round));
        ki_dispatch_resume(q);
    }
    flush(q);
    ASSERT_EQ(seen.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
    ki_dispatch_release(q);
}

// CPU time (clock ticks) of every thread of the process but the caller, by thread id.
std::map<long, long> thread_cpu_ticks() {
    const long self = static_cast<long>(syscall(SYS_gettid));
    std::map<long, long> ticks;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime, stime
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        const long tid = std::stol(entry.path().filename());
        if (tid != self) ticks[tid] = utime + stime;
    }
    return ticks;
}

// Once work is done, every thread of the layer sleeps: none spins waiting for more. A thread
// seen runnable proves nothing on a loaded machine, so what counts is CPU time taken while idle.
TEST(Dispatch, IdleThreadsSleep) {
    ki_dispatch_queue_t q = ki_dispatch_queue_create("idle", 0);
    ki_dispatch_apply(1000, q, [](size_t) {});
    for (int i = 0; i < 100; ++i) ki_dispatch_async(q, [] {});
    ki_dispatch_after(ki_dispatch_time(KI_DISPATCH_TIME_NOW, 1000 * KI_NSEC_PER_SEC), q, [] {});
    flush(q);
    settle();
    const std::map<long, long> before = thread_cpu_ticks();
    // A pre-wake without work polls briefly, then that thread sleeps again.
    for (int i = 0; i < 50; ++i) {
        ki_dispatch_prewake(q);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const long tick = sysconf(_SC_CLK_TCK);
    for (const auto &[tid, ticks] : thread_cpu_ticks()) {
        const auto was = before.find(tid);
        const long used = ticks - (was == before.end() ? 0 : was->second);
        // A spinning thread takes most of the half second even on a crowded machine.
        EXPECT_LT(used * 1000 / tick, 50) << "thread " << tid << " took " << used
                                          << " ticks while idle";
    }
    ki_dispatch_release(q);
}

// A pre-wake counts its thread as polling, so pushes meanwhile are left to that thread: with one
// thread allowed, a pre-wake the pool loses track of leaves the work with nobody to run it.
TEST(Dispatch, PrewokenThreadRunsWorkPushedMeanwhile) {
    ki_dispatch_pool_attr attr = ki_dispatch_pool_attr_default("test.prewake");
    attr.max_active = attr.max_threads = 1;
    ki_dispatch_queue_t pool = ki_dispatch_pool_create(&attr);
    ki_dispatch_prewake(pool);  // no thread yet: nothing to wake
    ki_dispatch_queue_t serial = ki_dispatch_queue_create("prewake.serial", 1);
    ki_dispatch_set_target_queue(serial, pool);
    ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
    std::atomic<int> ran{0};
    for (int i = 0; i < 60; ++i) {
        // The thread asleep or polling at the pre-wake, and still waking, polling or asleep
        // again when the work comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ki_dispatch_prewake(i % 2 ? pool : serial);
        if (i % 5 == 0) ki_dispatch_prewake(pool);
        if (i % 3 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (i % 3 == 2) std::this_thread::yield();
        ki_dispatch_async(i % 2 ? pool : serial, [&] {
            ran++;
            ki_dispatch_semaphore_signal(done);
        });
        ASSERT_EQ(ki_dispatch_semaphore_wait(done, KI_DISPATCH_TIME_FOREVER), 0);
    }
    EXPECT_EQ(ran.load(), 60);
    ki_dispatch_release(done);
    ki_dispatch_release(serial);
}

TEST(Dispatch, PoolThreadsGetTheirPriorityAndStartHook) {
    static std::atomic<int> started{0};
    ki_dispatch_pool_attr attr = ki_dispatch_pool_attr_throttled("test.throttled");
    attr.thread_start = [](void *) { started++; };
    ki_dispatch_queue_t pool = ki_dispatch_pool_create(&attr);
    int nice_value = 0;
    ki_dispatch_sync(pool, [] {});  // a sync on a pool runs on the caller
    EXPECT_EQ(started.load(), 0);
    ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
    ki_dispatch_async(pool, [&] {
        errno = 0;
        nice_value = getpriority(PRIO_PROCESS, 0);
        ki_dispatch_semaphore_signal(done);
    });
    ASSERT_EQ(ki_dispatch_semaphore_wait(done, KI_DISPATCH_TIME_FOREVER), 0);
    EXPECT_EQ(nice_value, 19);
    EXPECT_GE(started.load(), 1);

    // A normal pool whose first thread is started from the lowered one runs at normal priority.
    ki_dispatch_pool_attr plain_attr = ki_dispatch_pool_attr_default("test.plain");
    ki_dispatch_queue_t plain = ki_dispatch_pool_create(&plain_attr);
    int plain_nice = -100;
    ki_dispatch_async(pool, [&] {
        ki_dispatch_async(plain, [&] {
            errno = 0;
            plain_nice = getpriority(PRIO_PROCESS, 0);
            ki_dispatch_semaphore_signal(done);
        });
    });
    ASSERT_EQ(ki_dispatch_semaphore_wait(done, KI_DISPATCH_TIME_FOREVER), 0);
    if (geteuid() == 0) {  // raising a priority back needs the privilege
        EXPECT_EQ(plain_nice, getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())));
    }
    ki_dispatch_release(done);
}

// A pool thread started by a thread that acts as another user checks file access as its
// creator's own identity, not the switched one it would inherit.
TEST(Dispatch, PoolThreadsStartWithTheirCreatorsOwnIdentity) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take another identity";
    host::ThreadIdentity own;
    ASSERT_EQ(host::capture_thread_identity(own), 0);
    ki_dispatch_pool_attr attr = ki_dispatch_pool_attr_default("test.identity");
    ki_dispatch_queue_t pool = ki_dispatch_pool_create(&attr);
    QVCredential other{};
    other.uid = 61002;
    other.groups[other.group_count++] = 61002;
    host::ThreadIdentity seen, creator;
    std::thread([&] {
        ASSERT_EQ(QVCredentialAssume(&other), 0);
        ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
        ki_dispatch_async(pool, [&] {
            EXPECT_EQ(host::capture_thread_identity(seen), 0);
            ki_dispatch_semaphore_signal(done);
        });
        EXPECT_EQ(ki_dispatch_semaphore_wait(done, KI_DISPATCH_TIME_FOREVER), 0);
        ki_dispatch_release(done);
        EXPECT_EQ(host::capture_thread_identity(creator), 0);
        EXPECT_EQ(QVCredentialRestore(&other), 0);
    }).join();
    EXPECT_EQ(creator.uid, 61002u) << "the creator keeps acting as the user";
    EXPECT_EQ(seen.uid, own.uid);
    EXPECT_EQ(seen.gid, own.gid);
    EXPECT_EQ(seen.groups, own.groups);
}

}  // namespace
