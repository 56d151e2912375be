// Throughput of a serial queue: items queued by one thread and run by the pool, against a
// mutex-and-condition hand-off queue with one consumer thread as the baseline.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "host/dispatch/Dispatch.h"

namespace {

// The four-producer benchmark queues kBatch / 4 items per thread but reports kBatch, so keep this
// divisible by 4: 100000 gives 4 x 25000.
constexpr int kBatch = 100000;

// Relaxed order is enough because the counter publishes no other data.
void count_one(void *ctx) {
    static_cast<std::atomic<long> *>(ctx)->fetch_add(1, std::memory_order_relaxed);
}

void BM_serial_queue_async(benchmark::State &state) {
    ki_dispatch_queue_t q = ki_dispatch_queue_create("bench", 1);
    std::atomic<long> ran{0};
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) ki_dispatch_async_f(q, &ran, count_one);
        // On a serial queue this empty item runs after the whole batch, so the measured time
        // covers running the items as well as queuing them.
        ki_dispatch_sync_f(q, nullptr, [](void *) {});
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    ki_dispatch_release(q);
}
// Real time, since the items may run on threads whose CPU time the benchmark thread's clock does
// not count.
BENCHMARK(BM_serial_queue_async)->Unit(benchmark::kMillisecond)->UseRealTime();

// Several producers into one serial queue.
void BM_serial_queue_async_4_producers(benchmark::State &state) {
    ki_dispatch_queue_t q = ki_dispatch_queue_create("bench", 1);
    std::atomic<long> ran{0};
    for (auto _ : state) {
        std::thread t[4];
        for (auto &th : t)
            th = std::thread([&] {
                for (int i = 0; i < kBatch / 4; ++i) ki_dispatch_async_f(q, &ran, count_one);
            });
        // Join before the closing sync item; otherwise a producer could still be queuing behind it
        // and the iteration would end early.
        for (auto &th : t) th.join();
        ki_dispatch_sync_f(q, nullptr, [](void *) {});
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    ki_dispatch_release(q);
}
BENCHMARK(BM_serial_queue_async_4_producers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_serial_queue_sync_uncontended(benchmark::State &state) {
    ki_dispatch_queue_t q = ki_dispatch_queue_create("bench", 1);
    long n = 0;
    for (auto _ : state) ki_dispatch_sync(q, [&] { ++n; });
    benchmark::DoNotOptimize(n);
    state.SetItemsProcessed(state.iterations());
    ki_dispatch_release(q);
}
BENCHMARK(BM_serial_queue_sync_uncontended);

// Baseline: a plain locked deque drained by one dedicated thread.
void BM_mutex_deque_handoff(benchmark::State &state) {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<void (*)(void *), void *>> items;
    bool stop = false;
    std::atomic<long> ran{0};
    std::thread consumer([&] {
        std::unique_lock lk(m);
        for (;;) {
            cv.wait(lk, [&] { return stop || !items.empty(); });
            // Stopping waits for an empty deque, so items already queued still run.
            if (items.empty() && stop) return;
            auto it = items.front();
            items.pop_front();
            // The item is copied out and popped first, so it can run unlocked while the producer
            // keeps adding.
            lk.unlock();
            it.first(it.second);
            lk.lock();
        }
    });
    for (auto _ : state) {
        // The counter is not reset between iterations: the first target is 100000, the second
        // 200000.
        long target = ran.load() + kBatch;
        for (int i = 0; i < kBatch; ++i) {
            std::lock_guard lk(m);
            items.emplace_back(count_one, &ran);
            cv.notify_one();
        }
        while (ran.load() < target) std::this_thread::yield();
    }
    {
        // Setting stop under the mutex keeps the consumer from missing the wakeup between testing
        // its predicate and sleeping.
        std::lock_guard lk(m);
        stop = true;
        cv.notify_one();
    }
    consumer.join();
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_mutex_deque_handoff)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
