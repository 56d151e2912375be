// The result queues' ring: growth keeps order, counts at the extremes, timed dequeue.
#include "core/sched/KISimpleQueue.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace {

// Makes recognizable entries out of small numbers; they are compared but never dereferenced. The
// tests start from 1, because a null result means that the queue is empty.
void *p(uintptr_t v) { return reinterpret_cast<void *>(v); }

TEST(SimpleQueue, GrowthFromAWrappedRingKeepsOrder) {
    ki_simple_queue *q = ki_create_queue(4);
    KIMutexLock lk(q->mutex);
    // Move start to slot 2, then fill slots 2, 3, 0, 1.
    ASSERT_TRUE(ki_enqueue_locked(q, p(100)));
    ASSERT_TRUE(ki_enqueue_locked(q, p(101)));
    EXPECT_EQ(ki_dequeue_locked(q), p(100));
    EXPECT_EQ(ki_dequeue_locked(q), p(101));
    for (uintptr_t v = 1; v <= 4; ++v) ASSERT_TRUE(ki_enqueue_locked(q, p(v)));
    EXPECT_EQ(q->start, 2u);
    EXPECT_EQ(ki_simplequeue_count_locked(q), 4u);  // full ring counts its size
    ASSERT_TRUE(ki_enqueue_locked(q, p(5)));
    EXPECT_EQ(q->size, 8u);
    EXPECT_EQ(q->start, 2u);
    // Growing from 4 to 8 keeps start at 2. Entries 1 and 2 stay in slots 2 and 3, the wrapped 3
    // and 4 move from slots 0 and 1 to 4 and 5, and the new 5 lands in slot 6.
    for (uint32_t slot = 2; slot <= 6; ++slot) EXPECT_EQ(q->slots[slot], p(slot - 1)) << slot;
    EXPECT_EQ(q->end, 7u);
    EXPECT_EQ(q->slots[0], nullptr);
    EXPECT_EQ(q->slots[1], nullptr);
    for (uintptr_t v = 1; v <= 5; ++v) EXPECT_EQ(ki_dequeue_locked(q), p(v));
    EXPECT_EQ(ki_simplequeue_count_locked(q), 0u);
    EXPECT_TRUE(ki_queue_isempty_locked(q));
    // The mutex is part of the queue, so it has to be unlocked before the queue is destroyed.
    lk.unlock();
    ki_destroy_queue(q, nullptr);
}

TEST(SimpleQueue, LongRunsThroughRepeatedGrowthStayFifo) {
    ki_simple_queue *q = ki_create_queue(4);
    uintptr_t next = 1, expect = 1;
    {
        KIMutexLock lk(q->mutex);
        for (int round = 0; round < 200; ++round) {
            for (int i = 0; i < round % 7 + 1; ++i) ASSERT_TRUE(ki_enqueue_locked(q, p(next++)));
            for (int i = 0; i < round % 5; ++i) {
                void *e = ki_dequeue_locked(q);
                if (!e) break;
                EXPECT_EQ(e, p(expect++));
            }
            // Entries are consecutive numbers, so the difference is the expected count: after 3 in
            // and 1 out, 4 - 2 = 2.
            EXPECT_EQ(ki_simplequeue_count_locked(q), next - expect);
        }
    }
    ki_destroy_queue(q, [](void *) {});
    EXPECT_FALSE(ki_create_queue(6));  // not a power of two
}

TEST(SimpleQueue, TimedDequeue) {
    ki_simple_queue *q = ki_create_queue(4);
    EXPECT_EQ(ki_dequeue_wait(q, 0), nullptr);  // empty, zero time-out: at once
    std::thread producer([q] {
        KIMutexLock lk(q->mutex);
        (void)ki_enqueue_locked(q, p(7));
    });
    // Works in either order: the entry may already be there, or it may arrive during the wait.
    EXPECT_EQ(ki_dequeue_wait(q, 60), p(7));
    producer.join();
    // Time-outs beyond any clock ("wait for ever") still wait for the entry.
    for (float seconds : {1e12f, std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(seconds);
        std::thread late([q] {
            KIMutexLock lk(q->mutex);
            (void)ki_enqueue_locked(q, p(8));
        });
        KIMutexLock lk(q->mutex);
        // The wait must give up the mutex while it sleeps, or the late thread could never add its
        // entry. In nanoseconds, 1e12 seconds is 1e21, more than 64 bits hold.
        EXPECT_EQ(ki_dequeue_wait_locked(q, seconds), p(8));
        lk.unlock();
        late.join();
    }
    ki_destroy_queue(q, nullptr);
}

}  // namespace
