// Query objects: made (parse, preprocessing, decoration, optimisation) and made and planned into
// node pairs, per second, for one 5-leaf query; the baseline is parsing the same string alone
// with the query-string parser.
#include <benchmark/benchmark.h>

#include "query/KIQuery.h"
#include "query/QueryTree.h"

namespace {

const char kQuery[] =
    "kQVItemDisplayName == \"report*\"cd && kQVItemFSSize > 1000 && "
    "kQVItemTextContent == \"budget\" && (kQVItemContentType == \"base.pdf\" || "
    "kQVItemFSName == \"*.txt\")";

void BM_ParseQueryString(benchmark::State &state) {
    for (auto _ : state) {
        query_node_t t = db_make_query_node(kQuery);
        benchmark::DoNotOptimize(t);
        db_free_query_node(t);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseQueryString);

// Made, and with plan set also planned into node pairs, as a run would before its searches.
void create_query(benchmark::State &state, bool plan) {
    TSStringRef s = TSStringCreateWithCString(nullptr, kQuery, kTSStringEncodingUTF8);
    for (auto _ : state) {
        KIQueryRef q = ki::query::query_create(s, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0,
                                               nullptr, nullptr, nullptr, nullptr);
        int64_t count = 0;
        if (plan) benchmark::DoNotOptimize(ki::query::query_node_pairs(q, &count, false));
        benchmark::DoNotOptimize(q);
        ki::query::query_release(q);
    }
    TSRelease(s);
    state.SetItemsProcessed(state.iterations());
}

void BM_QueryCreate(benchmark::State &state) { create_query(state, false); }
BENCHMARK(BM_QueryCreate);

void BM_QueryCreateAndPlan(benchmark::State &state) { create_query(state, true); }
BENCHMARK(BM_QueryCreateAndPlan);

}  // namespace

BENCHMARK_MAIN();
