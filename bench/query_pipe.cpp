// Result batches per second through a query pipe against the same batches, prebuilt, through the
// result queue alone: what the pipe's duplicate check and batch making cost over the queue.
#include <benchmark/benchmark.h>

#include "core/sched/KIJobRef.h"
#include "core/sched/KIResultQueue.h"
#include "query/search/KIQueryPipe.h"
#include "query/search/KIQueryPipeBatch.h"

namespace {

constexpr int kIds = 3000;
constexpr uint32_t kTag = 3;

// One step's batch: kIds new ids from first, each with five values.
void fill(PartialQueryResults &b, oid_t first) {
    // start hands back the plist that takes the values. Each id is followed by one array of five
    // values, so the nth array belongs to the nth id.
    QVPlistBytesRef plist = b.start(kTag, 0xADD, kIds);
    for (int i = 0; i < kIds; ++i) {
        b.add_oid(first + oid_t(i));
        QVPlistBytesBeginArray(plist);
        QVPlistBytesAddInteger(plist, i);
        QVPlistBytesAddReal(plist, i * 0.5);
        QVPlistBytesAddCString(plist, "result-name.txt", -1);
        QVPlistBytesAddDate(plist, 7.0e8 + i);
        QVPlistBytesAddInteger(plist, int64_t(first) + i);
        QVPlistBytesEndArray(plist);
    }
    b.end();
}

void BM_pipe_batches(benchmark::State &state) {
    KIResultQueueRef q = ki_resultqueue_create(kTag);
    KIJobRef job = ki_create_jobref();
    ki_querypipe_ref pipe = ki_create_querypipe(q, job, 1, 2, nullptr, false);
    // Ids never repeat between rounds: the first uses 16 to 3015, the next starts at 3016.
    // Repeated ids would meet the pipe's duplicate check and change what is measured.
    oid_t next = 16;
    for (auto _ : state) {
        // Filling 3000 rows is kept out of the timing, so only the pipe's work and the dequeue
        // count.
        state.PauseTiming();
        PartialQueryResults b;
        b.sent = ki_querypipe_collected_results(pipe);
        fill(b, next);
        next += kIds;
        state.ResumeTiming();
        ki_querypipe_addresults(pipe, &b, 0, false, nullptr);
        // Taking the batch off within the round keeps the queue from growing with the iteration
        // count.
        ki_resultbatch_free(ki_resultqueue_dequeue(q, 0));
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["ids/s"] =
        benchmark::Counter(double(state.iterations()) * kIds, benchmark::Counter::kIsRate);
    ki_querypipe_release(pipe);
    // Released twice because a new job carries two references.
    ki_release_qid(job);
    ki_release_qid(job);
    ki_resultqueue_release(q);
}

void BM_queue_prebuilt(benchmark::State &state) {
    KIResultQueueRef q = ki_resultqueue_create(kTag);
    oid_t next = 16;
    for (auto _ : state) {
        state.PauseTiming();
        PartialQueryResults b;
        fill(b, next);
        next += kIds;
        // Zeroed memory leaves every field not set below at 0.
        auto *batch = static_cast<KIResultBatch *>(calloc(1, sizeof(KIResultBatch)));
        batch->kind = kKIResultBatchResults;
        batch->primary = uint64_t(uintptr_t(b.oids));
        batch->secondary = uint64_t(uintptr_t(b.plist));
        // The batch now owns both objects. Clearing the pointers keeps b from letting go of them
        // when it leaves scope.
        b.oids = nullptr;
        b.plist = nullptr;
        state.ResumeTiming();
        // A refused batch stays with the caller, so it is freed here.
        if (!ki_resultqueue_enqueue(q, batch)) ki_resultbatch_free(batch);
        ki_resultbatch_free(ki_resultqueue_dequeue(q, 0));
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["ids/s"] =
        benchmark::Counter(double(state.iterations()) * kIds, benchmark::Counter::kIsRate);
    ki_resultqueue_release(q);
}

}  // namespace

BENCHMARK(BM_pipe_batches)->MinTime(1.0);
BENCHMARK(BM_queue_prebuilt)->MinTime(1.0);

BENCHMARK_MAIN();
