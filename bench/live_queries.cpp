// Live queries on the write path: KIBulkSetAttributes of one item, applied on Set Attributes and
// pushed to every live query of the index, with 0 (the baseline), 10, 100 and 1,000 queries that
// share one sub-tree (the shared nodes evaluate it once per update) and with 1,000 distinct
// queries. Each update matches every query; the results are drained off-line between runs.
// Wall time: the update is applied on the Set Attributes thread.
#include <benchmark/benchmark.h>
#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KIResultQueue.h>
#include <kestrum/KestrumIndex.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "BenchIndex.h"
#include "core/index/KILiveQuery.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIResultQueue.h"
#include "core/sched/KIScheduler.h"
#include "query/KIQuery.h"
#include "query/search/KIQueryPipe.h"

namespace {

using kibench::cstr;
using kibench::set;
using Index = kibench::Index;

struct LiveQuery {
    KIRef index;
    KIResultQueueRef queue = ki_resultqueue_create(1);
    ki_querypipe_ref pipe = ki_create_querypipe(queue, nullptr, 0, 0, nullptr, false);
    KIQueryRef query;
    ki_livequery_ref reg;
    LiveQuery(KIRef index, const std::string &text) : index(index) {
        TSStringRef q = cstr(text);
        query = ki::query::query_create(q, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        kKIQueryLive, 0, nullptr, nullptr, nullptr, nullptr);
        TSRelease(q);
        reg = ki_add_livequery(index, query, pipe);
    }
    ~LiveQuery() {
        ki_remove_livequery(index, reg);
        ki_livequery_release(reg);
        drain();
        ki::query::query_release(query);
        ki_querypipe_release(pipe);
        ki_resultqueue_release(queue);
    }
    void drain() {
        while (KIResultBatch *b = ki_resultqueue_dequeue(queue, 0)) ki_resultbatch_free(b);
    }
};

void update_once(KIRef index, uint64_t oid, int64_t n) {
    TSMutableDictionaryRef d = TSDictionaryCreateMutable(nullptr, 0, &kTSTypeDictionaryKeyCallBacks,
                                                         &kTSTypeDictionaryValueCallBacks);
    set(d, "kQVItemTitle", cstr("shared title"));
    set(d, "kQVItemNumberOfPages", TSNumberCreate(nullptr, kTSNumberSInt64Type, &n));
    set(d, "kQVItemContentType", cstr("base.plain-text"));
    TSMutableArrayRef tree = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    TSStringRef t1 = cstr("base.plain-text"), t2 = cstr("base.text");
    TSArrayAppendValue(tree, t1);
    TSArrayAppendValue(tree, t2);
    TSRelease(t1);
    TSRelease(t2);
    set(d, "kQVItemContentTypeTree", tree);
    const oid_t oids[] = {0, oid}, parents[] = {0, 2};
    const TSDictionaryRef dicts[] = {nullptr, d};
    std::promise<void> done;
    KIBulkSetAttributes(
        index, oids, parents, 2, dicts, nullptr, nullptr, 0, 5,
        [](void *c, Boolean) { static_cast<std::promise<void> *>(c)->set_value(); }, &done, nullptr,
        0);
    done.get_future().wait();
    TSRelease(d);
}

// state.range(0) live queries; range(1) 1: each its own sub-tree, 0: one shared sub-tree.
void BM_item_update_with_live_queries(benchmark::State &state) {
    Index ix;
    if (!ix.index) {
        state.SkipWithError("index not created");
        return;
    }
    const int count = int(state.range(0));
    const bool distinct = state.range(1) != 0;
    std::vector<std::unique_ptr<LiveQuery>> live;
    for (int i = 0; i < count; ++i) {
        const std::string text =
            distinct
                ? "kQVItemTitle == \"shared*\" && kQVItemNumberOfPages >= " + std::to_string(-1 - i)
                : "kQVItemTitle == \"shared*\" && kQVItemNumberOfPages >= 0";
        live.push_back(std::make_unique<LiveQuery>(ix.index, text));
    }
    int64_t n = 0;
    for (auto _ : state) {
        update_once(ix.index, 500, n++);
        state.PauseTiming();
        for (auto &l : live) l->drain();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["live_queries"] = count;
}

}  // namespace

BENCHMARK(BM_item_update_with_live_queries)
    ->Args({0, 0})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
