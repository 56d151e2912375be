// Live queries on the write path: KIBulkSetAttributes of one item, applied on Set Attributes and
// pushed to every live query of the index, with 0 (the baseline), 10, 100 and 1,000 queries that
// share one sub-tree (the shared nodes evaluate it once per update) and with 1,000 distinct
// queries. Each update matches every query; the results are drained off-line between runs.
// Wall time: the update is applied on the Set Attributes thread. And the bulk pass over a
// content index of 10^5 documents.
#include <benchmark/benchmark.h>
#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KIResultQueue.h>
#include <kestrum/KestrumIndex.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "BenchIndex.h"
#include "BenchScratch.h"
#include "BenchVolume.h"
#include "common/valuesets/RLEOIDArray.h"
#include "core/index/KIContentIndexHooks.h"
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

// A plain-text item's content type and its type tree.
void set_plain_text_type(TSMutableDictionaryRef d) {
    set(d, "kQVItemContentType", cstr("base.plain-text"));
    TSMutableArrayRef tree = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    TSStringRef t1 = cstr("base.plain-text"), t2 = cstr("base.text");
    TSArrayAppendValue(tree, t1);
    TSArrayAppendValue(tree, t2);
    TSRelease(t1);
    TSRelease(t2);
    set(d, "kQVItemContentTypeTree", tree);
}

void update_once(KIRef index, uint64_t oid, int64_t n) {
    TSMutableDictionaryRef d = TSDictionaryCreateMutable(nullptr, 0, &kTSTypeDictionaryKeyCallBacks,
                                                         &kTSTypeDictionaryValueCallBacks);
    set(d, "kQVItemTitle", cstr("shared title"));
    set(d, "kQVItemNumberOfPages", TSNumberCreate(nullptr, kTSNumberSInt64Type, &n));
    set_plain_text_type(d);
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

// The bulk pass over a content index of state.range(0) documents: one content query's metadata
// search of that index alone, run to its end; range(1) 1: every document matches, else 1 in 100.
// A fresh live query per pass, so each pass reports every match as new.
void BM_bulk_pass(benchmark::State &state) {
    Index ix;
    if (!ix.index) {
        state.SkipWithError("index not created");
        return;
    }
    const int64_t docs = state.range(0);
    constexpr int64_t kBatch = 1000;
    for (int64_t first = 0; first < docs; first += kBatch) {
        std::vector<oid_t> oids{0}, parents{0};
        std::vector<TSMutableDictionaryRef> dicts{nullptr};
        for (int64_t i = first; i < std::min(docs, first + kBatch); ++i) {
            TSMutableDictionaryRef d = TSDictionaryCreateMutable(
                nullptr, 0, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
            const std::string text =
                std::string(i % 100 == 0 ? "rare " : "") + "common word" + std::to_string(i);
            set(d, "kQVItemTextContent", cstr(text));
            set_plain_text_type(d);
            oids.push_back(oid_t(1000 + i));
            parents.push_back(2);
            dicts.push_back(d);
        }
        std::promise<void> done;
        KIBulkSetAttributes(
            ix.index, oids.data(), parents.data(), TSIndex(oids.size()),
            reinterpret_cast<const TSDictionaryRef *>(dicts.data()), nullptr, nullptr, 0, 5,
            [](void *c, Boolean) { static_cast<std::promise<void> *>(c)->set_value(); }, &done,
            nullptr, 0);
        done.get_future().wait();
        for (size_t i = 1; i < dicts.size(); ++i) TSRelease(dicts[i]);
    }
    // The content index holding the most documents (a flush may have split the live one).
    const ki_content_index_ops &ops = ki_ci_ops();
    ContentIndex *biggest = nullptr;
    uint64_t held = 0;
    for (ContentIndexList *list : {ix.index->syncSet, ix.index->liveSet})
        for (uint32_t i = 0; list && i < ops.list_count(list); ++i)
            if (ContentIndex *c = ops.list_at(list, i)) {
                const uint64_t n = ops.ci_max_docid(c) - ops.ci_base_docid(c);
                if (n > held) biggest = c, held = n;
            }
    auto ci = reinterpret_cast<ContentIndexRef>(biggest);
    if (!ci) {
        state.SkipWithError("no content index");
        return;
    }
    const char *text =
        state.range(1) ? "kQVItemTextContent == \"common\"" : "kQVItemTextContent == \"rare\"";
    int64_t reported = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto live = std::make_unique<LiveQuery>(ix.index, text);
        state.ResumeTiming();
        ki_perform_livequeries_bulk_updates(ix.index, ci);
        state.PauseTiming();
        reported = int64_t(
            RLEOIDArrayGetOidCount(ki_querypipe_collected_results(live->pipe), TSIndex(docs) + 1));
        live.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(held));
    state.counters["documents"] = double(held);
    state.counters["reported"] = double(reported);
}

}  // namespace

BENCHMARK(BM_bulk_pass)
    ->Args({100000, 1})
    ->Args({100000, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_item_update_with_live_queries)
    ->Args({0, 0})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
