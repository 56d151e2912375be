// Result queues: wake-up and low-water triggers, holds on the trigger, byte accounting across
// mixed enqueue, dequeue, wait and cancel, and producers parked on the low-water mark.
#include "core/sched/KIResultQueue.h"

#include <gtest/gtest.h>
#include <host/QVPlistBytes.h>
#include <host/QVStoreOIDArray.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "TestLog.h"
#include "host/dispatch/Dispatch.h"

namespace {

KIResultBatch *make_batch(uint32_t kind) {
    auto *b = static_cast<KIResultBatch *>(calloc(1, sizeof(KIResultBatch)));
    b->kind = kind;
    return b;
}

QVPlistBytesRef plist_of(size_t n) {
    std::vector<uint8_t> bytes(n, 0x5a);
    return QVPlistBytesCreate(nullptr, bytes.data(), static_cast<TSIndex>(n));
}

QVStoreOIDArrayRef oids_of(uint64_t n) {
    auto *w = static_cast<uint64_t *>(malloc(sizeof(uint64_t) * (n + 1)));
    w[0] = (uint64_t{1} << 32) | n;
    for (uint64_t i = 1; i <= n; ++i) w[i] = 1000 + i;
    return QVStoreOIDArrayCreateMutableWithOids(nullptr, w, static_cast<TSIndex>(n + 1),
                                                static_cast<TSIndex>(n + 1));
}

// A batch of each kind with its expected charge.
KIResultBatch *batch_of(uint32_t kind, uint64_t n, int64_t *charge) {
    KIResultBatch *b = make_batch(kind);
    switch (kind) {
        case kKIResultBatchPaths:
            b->primary = reinterpret_cast<uint64_t>(malloc(80 * n + 1));
            b->secondary = n;
            *charge = 80 * static_cast<int64_t>(n);
            break;
        case kKIResultBatchResults:
        case kKIResultBatchCommand:
            b->primary = reinterpret_cast<uint64_t>(oids_of(n));
            b->secondary = n % 2 ? reinterpret_cast<uint64_t>(plist_of(n * 3)) : 0;
            *charge = 8 * static_cast<int64_t>(n) + (n % 2 ? 3 * static_cast<int64_t>(n) : 0);
            break;
        case kKIResultBatchAttributes:
        case kKIResultBatchNames:
            b->primary = reinterpret_cast<uint64_t>(plist_of(n + 1));
            *charge = static_cast<int64_t>(n + 1);
            break;
        default:  // 4, 5, 6
            b->primary = kind == kKIResultBatchCount ? n : 0;
            *charge = 1;
    }
    return b;
}

struct TriggerLog {
    std::atomic<int> calls{0};
    std::atomic<int> canceled{0};
};
void log_trigger(void *context, Boolean canceled) {
    auto *t = static_cast<TriggerLog *>(context);
    t->calls.fetch_add(1);
    if (canceled) t->canceled.fetch_add(1);
}

void push(KIResultQueueRef q, uint32_t kind = kKIResultBatchCount) {
    int64_t charge;
    ASSERT_TRUE(ki_resultqueue_enqueue(q, batch_of(kind, 3, &charge)));
}

TEST(ResultQueue, ChargesByKind) {
    struct Case {
        uint32_t kind;
        uint64_t n;
    } cases[] = {{0, 3}, {1, 5}, {1, 4}, {2, 9}, {3, 0}, {4, 0}, {5, 0}, {6, 42}, {7, 7}};
    for (const Case &c : cases) {
        int64_t charge;
        KIResultBatch *b = batch_of(c.kind, c.n, &charge);
        EXPECT_EQ(countForBatch(b), charge) << c.kind;
        KIResultBatchFree(b);
    }
    EXPECT_EQ(countForBatch(kKIResultQueueEndMarker), 0);
    KIResultBatchFree(nullptr);
    KIResultBatchFree(kKIResultQueueEndMarker);
}

TEST(ResultQueue, WakeupTrigger) {
    KIResultQueueRef q = KIResultQueueCreate(1);
    TriggerLog t;
    // Armed on an empty queue; a second arm is refused; the first append fires it once.
    EXPECT_TRUE(KIResultQueueSetWakeupTrigger(q, log_trigger, &t));
    EXPECT_FALSE(KIResultQueueSetWakeupTrigger(q, log_trigger, &t));
    EXPECT_EQ(t.calls.load(), 0);
    push(q);
    push(q);
    EXPECT_EQ(t.calls.load(), 1);
    // Batches waiting: called at once and not armed.
    EXPECT_TRUE(KIResultQueueSetWakeupTrigger(q, log_trigger, &t));
    EXPECT_EQ(t.calls.load(), 2);
    EXPECT_TRUE(KIResultQueueSetWakeupTrigger(q, log_trigger, &t));
    EXPECT_EQ(t.calls.load(), 3);
    // Held: appends do not fire; only the last start does, once.
    while (KIResultBatch *b = KIResultQueueDequeue(q, 0)) KIResultBatchFree(b);
    ki_resultqueue_stop(q);
    ki_resultqueue_stop(q);
    EXPECT_TRUE(KIResultQueueSetWakeupTrigger(q, log_trigger, &t));
    push(q);
    push(q);
    ki_resultqueue_start(q);
    EXPECT_EQ(t.calls.load(), 3);
    ki_resultqueue_start(q);
    EXPECT_EQ(t.calls.load(), 4);
    EXPECT_EQ(t.canceled.load(), 0);
    // Two batches appended together fire an armed trigger once and are both charged.
    while (KIResultBatch *b = KIResultQueueDequeue(q, 0)) KIResultBatchFree(b);
    EXPECT_TRUE(KIResultQueueSetWakeupTrigger(q, log_trigger, &t));
    int64_t c1, c2;
    EXPECT_TRUE(ki_resultqueue_enqueue2(q, batch_of(2, 5, &c1), batch_of(6, 9, &c2)));
    EXPECT_EQ(t.calls.load(), 5);
    EXPECT_EQ(ki_resultqueue_count(q), 2u);
    EXPECT_EQ(KIResultQueueGetEnqueuedSize(q), c1 + c2);
    // Armed again, then the queue is cancelled: called with canceled set; a later arm at once.
    while (KIResultBatch *b = KIResultQueueDequeue(q, 0)) KIResultBatchFree(b);
    EXPECT_TRUE(KIResultQueueSetWakeupTrigger(q, log_trigger, &t));
    KIResultQueueCancel(q);
    KIResultQueueCancel(q);
    EXPECT_EQ(t.canceled.load(), 1);
    EXPECT_TRUE(KIResultQueueSetWakeupTrigger(q, log_trigger, &t));
    EXPECT_EQ(t.canceled.load(), 2);
    EXPECT_FALSE(ki_resultqueue_isvalid(q));
    EXPECT_EQ(ki_resultqueue_canceledPtr(q)->value(), 1);
    int64_t charge;
    KIResultBatch *refused = batch_of(2, 4, &charge);
    EXPECT_FALSE(ki_resultqueue_enqueue(q, refused));
    KIResultBatchFree(refused);
    EXPECT_EQ(t.calls.load(), 7);
    KIResultQueueRelease(q);
    EXPECT_EQ(t.calls.load(), 7);  // nothing armed at release
}

TEST(ResultQueue, LowWaterTriggers) {
    KIResultQueueRef q = KIResultQueueCreate(1);
    ki_result_queue_set_lowwater_mark(q, 3);
    TriggerLog now, parked, parked2;
    push(q);
    ki_resultqueue_add_lowwater_trigger(q, log_trigger, &now);  // 1 < 3: at once
    EXPECT_EQ(now.calls.load(), 1);
    EXPECT_EQ(now.canceled.load(), 0);
    for (int i = 0; i < 3; ++i) push(q);
    ki_resultqueue_add_lowwater_trigger(q, log_trigger, &parked);  // 4 >= 3: parked
    ki_resultqueue_add_lowwater_trigger(q, log_trigger, &parked2);
    EXPECT_EQ(parked.calls.load(), 0);
    KIResultBatchFree(KIResultQueueDequeue(q, 0));  // 3 remain: not below the mark
    EXPECT_EQ(parked.calls.load(), 0);
    KIResultBatchFree(KIResultQueueDequeue(q, 0));  // 2 remain
    EXPECT_EQ(parked.calls.load(), 1);
    EXPECT_EQ(parked2.calls.load(), 1);
    EXPECT_EQ(parked.canceled.load(), 0);
    // Empty dequeue with a time-out of 0 below the mark: nothing parked, nothing fired twice.
    KIResultBatchFree(KIResultQueueDequeue(q, 0));
    KIResultBatchFree(KIResultQueueDequeue(q, 0));
    EXPECT_EQ(KIResultQueueDequeue(q, 0), nullptr);
    EXPECT_EQ(parked.calls.load(), 1);
    // Parked producers learn of a release, with canceled set; so does an armed wake-up.
    for (int i = 0; i < 4; ++i) push(q, kKIResultBatchAttributes);
    TriggerLog atRelease, wake;
    ki_resultqueue_add_lowwater_trigger(q, log_trigger, &atRelease);
    KIResultQueueRef q2 = KIResultQueueCreate(2);
    EXPECT_TRUE(KIResultQueueSetWakeupTrigger(q2, log_trigger, &wake));
    KIResultQueueRelease(q);  // frees the four batches it still holds
    KIResultQueueRelease(q2);
    EXPECT_EQ(atRelease.calls.load(), 1);
    EXPECT_EQ(atRelease.canceled.load(), 1);
    EXPECT_EQ(wake.canceled.load(), 1);
    // Cancelled queue: a new low-water trigger runs at once with canceled set.
    KIResultQueueRef q3 = KIResultQueueCreate(3);
    KIResultQueueCancel(q3);
    TriggerLog late;
    ki_resultqueue_add_lowwater_trigger(q3, log_trigger, &late);
    EXPECT_EQ(late.canceled.load(), 1);
    KIResultQueueRelease(q3);
}

TEST(ResultQueue, ByteAccountingAcrossMixedEnqueueDequeueWaitAndCancel) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        KIResultQueueRef q = KIResultQueueCreate(seed);
        EXPECT_EQ(ki_resultqueue_storetag(q), seed);
        int64_t expected = 0;
        uint32_t held = 0;
        bool canceled = false;
        for (int step = 0; step < 300; ++step) {
            const uint32_t op = rng() % 100;
            if (op < 50) {
                int64_t charge = 0;
                KIResultBatch *b = rng() % 10 == 0 ? kKIResultQueueEndMarker
                                                   : batch_of(rng() % 8, rng() % 20, &charge);
                const bool ok = ki_resultqueue_enqueue(q, b);
                EXPECT_EQ(ok, !canceled);
                if (ok) {
                    expected += charge;
                    ++held;
                } else {
                    KIResultBatchFree(b);
                }
            } else if (op < 90) {
                // Dequeue refuses a cancelled queue; the wait takes straight from the ring.
                const bool wait = op >= 70;
                KIResultBatch *b = wait ? KIWaitResults(q, 0) : KIResultQueueDequeue(q, 0);
                if (b) {
                    expected -= countForBatch(b);
                    --held;
                    KIResultBatchFree(b);
                } else {
                    EXPECT_TRUE(held == 0 || (canceled && !wait));
                }
            } else if (op == 99 && !canceled) {
                KIResultQueueCancel(q);
                canceled = true;
            }
            ASSERT_EQ(KIResultQueueGetEnqueuedSize(q), expected) << "step " << step;
            ASSERT_EQ(ki_resultqueue_count(q), held);
        }
        while (KIResultBatch *b = KIWaitResults(q, 0)) {
            expected -= countForBatch(b);
            KIResultBatchFree(b);
        }
        EXPECT_EQ(expected, 0);
        EXPECT_EQ(KIResultQueueGetEnqueuedSize(q), 0);
        KIResultQueueRelease(q);
    }
}

// Producers park on the low-water mark; a caller draining with KIWaitResults must wake them.
struct Parked {
    ki_dispatch_semaphore_t wake = ki_dispatch_semaphore_create(0);
    std::atomic<int> canceled{0};
};
void unpark(void *context, Boolean canceled) {
    auto *p = static_cast<Parked *>(context);
    if (canceled) p->canceled.fetch_add(1);
    ki_dispatch_semaphore_signal(p->wake);
}

TEST(ResultQueue, ProducersParkedOnTheLowWaterMarkWakeWhenTheCallerWaitsForResults) {
    for (int useWait = 0; useWait < 2; ++useWait) {
        KIResultQueueRef q = KIResultQueueCreate(1);
        ki_result_queue_set_lowwater_mark(q, 4);
        constexpr int kBatches = 2000;
        Parked parked;
        std::thread producer([&] {
            for (int i = 0; i < kBatches; ++i) {
                int64_t charge;
                ASSERT_TRUE(ki_resultqueue_enqueue(q, batch_of(kKIResultBatchNames, 10, &charge)));
                if (ki_resultqueue_count(q) >= 8) {
                    ki_resultqueue_add_lowwater_trigger(q, unpark, &parked);
                    ASSERT_EQ(ki_dispatch_semaphore_wait(
                                  parked.wake,
                                  ki_dispatch_time(KI_DISPATCH_TIME_NOW, 60ull * KI_NSEC_PER_SEC)),
                              0);
                }
            }
        });
        int got = 0;
        while (got < kBatches) {
            KIResultBatch *b = useWait ? KIWaitResults(q, 60) : KIResultQueueDequeue(q, 60);
            ASSERT_NE(b, nullptr);
            KIResultBatchFree(b);
            ++got;
        }
        producer.join();
        EXPECT_EQ(KIResultQueueGetEnqueuedSize(q), 0);
        EXPECT_EQ(parked.canceled.load(), 0);
        KIResultQueueRelease(q);
        ki_dispatch_release(parked.wake);
    }
}

// Long searches poll the cancel flag without the queue's lock while the caller cancels; the
// poller sees the cancel and producers are refused from then on.
TEST(ResultQueue, CancelFlagPolledWithoutTheLockSeesTheCancel) {
    KIResultQueueRef q = KIResultQueueCreate(1);
    const KICancelFlag *flag = ki_resultqueue_canceledPtr(q);
    std::atomic<bool> started{false};
    std::atomic<int> refusedAfterCancel{0};
    std::thread search([&] {
        started = true;
        while (!flag->is_set()) std::this_thread::yield();
        int64_t charge;
        KIResultBatch *late = batch_of(kKIResultBatchCount, 1, &charge);
        if (!ki_resultqueue_enqueue(q, late)) ++refusedAfterCancel;
        KIResultBatchFree(late);
    });
    while (!started) std::this_thread::yield();
    EXPECT_TRUE(ki_resultqueue_isvalid(q));
    KIResultQueueCancel(q);
    search.join();
    EXPECT_EQ(refusedAfterCancel.load(), 1);
    EXPECT_FALSE(ki_resultqueue_isvalid(q));
    KIResultQueueRelease(q);
}

// Consumers blocked on an empty queue (four in KIResultQueueDequeue, one in KIWaitResults, each
// with a 30 s time-out) all return as soon as the queue is cancelled, each batch appended before
// having been taken exactly once; consumers that come later do not wait either.
TEST(ResultQueue, CancelWakesEveryWaitingConsumer) {
    using Clock = std::chrono::steady_clock;
    constexpr double kTimeout = 30;
    constexpr uint64_t kBatches = 400;
    KIResultQueueRef q = KIResultQueueCreate(1);
    std::mutex seenLock;
    std::vector<uint64_t> seen;
    std::atomic<size_t> taken{0};
    std::vector<Clock::time_point> returned(5);
    std::vector<std::thread> consumers;
    for (int c = 0; c < 5; ++c) {
        consumers.emplace_back([&, c] {
            while (KIResultBatch *b =
                       c < 4 ? KIResultQueueDequeue(q, kTimeout) : KIWaitResults(q, kTimeout)) {
                {
                    std::lock_guard hold(seenLock);
                    seen.push_back(b->primary);
                }
                KIResultBatchFree(b);
                ++taken;
            }
            returned[c] = Clock::now();
        });
    }
    for (uint64_t i = 0; i < kBatches; ++i) {
        KIResultBatch *b = make_batch(kKIResultBatchCount);
        b->primary = i;
        ASSERT_TRUE(ki_resultqueue_enqueue(q, b));
        if (i % 50 == 0) std::this_thread::yield();
    }
    while (taken < kBatches) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all back in their waits
    const Clock::time_point canceledAt = Clock::now();
    KIResultQueueCancel(q);
    for (std::thread &t : consumers) t.join();

    double slowest = 0;
    for (const Clock::time_point &at : returned)
        slowest = std::max(slowest, std::chrono::duration<double>(at - canceledAt).count());
    std::printf("slowest consumer returned %.3f ms after the cancel\n", slowest * 1e3);
    EXPECT_LT(slowest, kTimeout / 2);  // far from the time-out, whatever the machine's load
    std::sort(seen.begin(), seen.end());
    std::vector<uint64_t> expected(kBatches);
    for (uint64_t i = 0; i < kBatches; ++i) expected[i] = i;
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(KIResultQueueGetEnqueuedSize(q), 0);

    const Clock::time_point late = Clock::now();
    EXPECT_EQ(KIResultQueueDequeue(q, kTimeout), nullptr);
    EXPECT_EQ(KIWaitResults(q, kTimeout), nullptr);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - late).count(), kTimeout / 2);
    KIResultQueueRelease(q);
}

// A consumer asleep in a long wait is woken by each hand-over, single batches and pairs alike: a
// hand-over whose wake-up got lost would leave it asleep until the watchdog cancels the queue,
// and the wait would return none.
TEST(ResultQueue, EveryHandOverWakesTheWaitingConsumer) {
    for (int pairs = 0; pairs < 2; ++pairs) {
        SCOPED_TRACE(pairs ? "enqueue2" : "enqueue");
        KIResultQueueRef q = KIResultQueueCreate(1);
        constexpr int kRounds = 300;
        std::atomic<int> taken{0};
        std::atomic<bool> done{false};
        std::thread watchdog([&] {
            for (int i = 0; i < 600 && !done.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!done.load()) KIResultQueueCancel(q);
        });
        std::thread producer([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Hands over only once the consumer took the last one, so that it waits each time.
                while (taken.load() < i * (pairs + 1) && !done.load()) std::this_thread::yield();
                KIResultBatch *a = make_batch(kKIResultBatchCount);
                a->primary = uint64_t(i);
                if (pairs) {
                    KIResultBatch *b = make_batch(kKIResultBatchCount);
                    b->primary = uint64_t(i);
                    if (!ki_resultqueue_enqueue2(q, a, b)) {
                        KIResultBatchFree(a);
                        KIResultBatchFree(b);
                    }
                } else if (!ki_resultqueue_enqueue(q, a)) {
                    KIResultBatchFree(a);
                }
            }
        });
        for (int i = 0; i < kRounds * (pairs + 1); ++i) {
            KIResultBatch *b = KIResultQueueDequeue(q, 1e6);
            if (!b) {
                ADD_FAILURE() << "batch " << i << " never woke the consumer";
                break;
            }
            EXPECT_EQ(b->primary, uint64_t(i / (pairs + 1)));
            KIResultBatchFree(b);
            taken.fetch_add(1);
        }
        done = true;
        producer.join();
        watchdog.join();
        EXPECT_EQ(KIResultQueueGetEnqueuedSize(q), 0);
        KIResultQueueRelease(q);
    }
}

TEST(ResultQueue, LastPollTimeFollowsDequeueOnly) {
    KIResultQueueRef q = KIResultQueueCreate(1);
    EXPECT_EQ(KIResultQueueGetLastPollTime(q), 0);
    EXPECT_EQ(KIWaitResults(q, 0.9), nullptr);  // cut to 0 whole seconds: no wait
    EXPECT_EQ(KIResultQueueGetLastPollTime(q), 0);
    EXPECT_EQ(KIResultQueueDequeue(q, 0), nullptr);
    EXPECT_GT(KIResultQueueGetLastPollTime(q), 0);
    KIResultQueueRetain(q);
    KIResultQueueRelease(q);
    KIResultQueueRelease(q);
}

TEST(ResultQueueDeathTest, FreeingAnInvalidKindIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            kitest::log_to_stderr();
            KIResultBatch *b = make_batch(9);
            KIResultBatchFree(b);
        },
        "Expected valid queue entry type\\. Got 9");
}

}  // namespace
