// Work queues and result queues: enqueue-to-run latency and units per second through one queue
// and through eight queues on two spindle roots; result batches per second through a result queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/sched/KIResultQueue.h"
#include "core/sched/KIScheduler.h"

namespace {

constexpr int kBatch = 100000;

// Shared by the benchmark thread and the units it enqueues. target is a plain long, so it is set
// before the units that read it are enqueued and left alone until done is signalled.
struct Counter {
    std::atomic<long> ran{0};
    long target = 0;
    ki_dispatch_semaphore_t done = ki_dispatch_semaphore_create(0);
};

void count_unit(void *context, Boolean) {
    auto *c = static_cast<Counter *>(context);
    // fetch_add returns the old count, so adding 1 includes this unit. With a target of 100000,
    // only the unit that finds 99999 signals, giving one signal per round whatever order the units
    // finish in.
    if (c->ran.fetch_add(1, std::memory_order_relaxed) + 1 == c->target)
        ki_dispatch_semaphore_signal(c->done);
}

// Stops, then drains, waiting on the same group after each step, so draining starts only once
// stopping has finished and the release comes last.
void retire(ki_work_scheduler *s) {
    ki_dispatch_group_t g = ki_dispatch_group_create();
    ki_scheduler_stop(s, g);
    (void)ki_dispatch_group_wait(g, KI_DISPATCH_TIME_FOREVER);
    ki_scheduler_drain(s, g);
    (void)ki_dispatch_group_wait(g, KI_DISPATCH_TIME_FOREVER);
    ki_dispatch_release(g);
    ki_scheduler_release(s);
}

// Roots, one child scheduler per queue, queues spread over the roots.
struct Trees {
    std::vector<ki_work_scheduler *> roots, children;
    std::vector<ki_workqueue *> queues;
    Trees(int rootCount, int queueCount) {
        for (int r = 0; r < rootCount; ++r)
            roots.push_back(ki_create_root_scheduler("bench spindle", 1, false, false, runLoop));
        for (int q = 0; q < queueCount; ++q) {
            // With 8 queues on 2 roots, even queues go under root 0 and odd ones under root 1,
            // four each.
            children.push_back(ki_create_child_scheduler(roots[q % rootCount], 0, "bench index"));
            queues.push_back(ki_create_child_queue(children.back(), 0));
        }
    }
    ~Trees() {
        for (ki_workqueue *q : queues) {
            // The extra reference keeps the dispatch queue usable after its work queue is
            // destroyed. The empty barrier then returns only when blocks submitted earlier have
            // run.
            ki_dispatch_queue_t d = ki_dispatch_retain(ki_workqueue_get_dispatch_queue(q));
            ki_workqueue_destroy(q);
            ki_dispatch_barrier_sync(d, [] {});
            ki_dispatch_release(d);
        }
        // Children are retired before the roots they were created under.
        for (ki_work_scheduler *s : children) retire(s);
        for (ki_work_scheduler *s : roots) retire(s);
    }
};

void BM_workqueue_latency(benchmark::State &state) {
    Trees t(1, 1);
    Counter c;
    for (auto _ : state) {
        // One unit is in flight at a time: if 5 have run, the target is 6 and the next unit
        // signals.
        c.target = c.ran.load() + 1;
        ki_enqueue_work(t.queues[0], count_unit, &c);
        (void)ki_dispatch_semaphore_wait(c.done, KI_DISPATCH_TIME_FOREVER);
    }
    ki_dispatch_release(c.done);
}
// Wall time is used because the benchmark thread sleeps on the semaphore while the unit runs
// elsewhere.
BENCHMARK(BM_workqueue_latency)->Unit(benchmark::kMicrosecond)->UseRealTime();

void run_throughput(benchmark::State &state, int roots, int queues) {
    Trees t(roots, queues);
    Counter c;
    for (auto _ : state) {
        // Resetting is sound here because the previous wait returned only after all kBatch units
        // had counted themselves.
        c.ran.store(0);
        c.target = kBatch;
        // Units are dealt out in turn, so 8 queues get 12500 each.
        for (int i = 0; i < kBatch; ++i) ki_enqueue_work(t.queues[i % queues], count_unit, &c);
        (void)ki_dispatch_semaphore_wait(c.done, KI_DISPATCH_TIME_FOREVER);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    ki_dispatch_release(c.done);
}

void BM_workqueue_throughput_1_queue(benchmark::State &state) { run_throughput(state, 1, 1); }
BENCHMARK(BM_workqueue_throughput_1_queue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_workqueue_throughput_8_queues_2_roots(benchmark::State &state) {
    run_throughput(state, 2, 8);
}
BENCHMARK(BM_workqueue_throughput_8_queues_2_roots)->Unit(benchmark::kMillisecond)->UseRealTime();

// Latency with eight queues on two roots: one unit at a time, on a queue chosen in turn.
void BM_workqueue_latency_8_queues_2_roots(benchmark::State &state) {
    Trees t(2, 8);
    Counter c;
    int i = 0;
    for (auto _ : state) {
        c.target = c.ran.load() + 1;
        // Successive units alternate between the two roots, since neighbouring queues sit under
        // different ones.
        ki_enqueue_work(t.queues[i++ % 8], count_unit, &c);
        (void)ki_dispatch_semaphore_wait(c.done, KI_DISPATCH_TIME_FOREVER);
    }
    ki_dispatch_release(c.done);
}
BENCHMARK(BM_workqueue_latency_8_queues_2_roots)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A producer thread appends count batches while the caller dequeues them.
void BM_result_queue_batches(benchmark::State &state) {
    for (auto _ : state) {
        KIResultQueueRef q = KIResultQueueCreate(1);
        std::thread producer([q] {
            for (int i = 0; i < kBatch; ++i) {
                auto *b = static_cast<KIResultBatch *>(calloc(1, sizeof(KIResultBatch)));
                b->kind = kKIResultBatchCount;
                b->primary = static_cast<uint64_t>(i);
                (void)ki_resultqueue_enqueue(q, b);
            }
        });
        for (int got = 0; got < kBatch; ++got) KIResultBatchFree(KIResultQueueDequeue(q, 10));
        // The producer uses q without a reference of its own, so it must finish before the queue
        // is released.
        producer.join();
        KIResultQueueRelease(q);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_result_queue_batches)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
