// Queries through KIExecuteQuery on an index of generated items (title, size, a few words of
// text): a selective query (one size in a thousand), a broad one (half the items by a text word)
// and one on the scan path (a value every item has, with fetch attributes and option 0x80), each
// timed from the call to the out-of-results batch, reported with p50 and p95 of the iterations.
// Baseline: one full scan of the store with the same tree, in the same run. KESTRUM_QUERY_ITEMS
// sets the item count (default 20000). Objects evaluated per second: the parallel reading of every
// object (run under taskset -c 0, 0-3 and 0-14 for 1, 4 and 15 threads) beside the store scan.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KIQuery.h>
#include <kestrum/KIResultQueue.h>
#include <kestrum/KestrumIndex.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "BenchIndex.h"
#include "core/index/KIContentIndexHooks.h"
#include "core/index/KISearchCtxMetadata.h"
#include "core/index/KISetAttributes.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIJobRef.h"
#include "core/sched/KIScheduler.h"
#include "host/dispatch/Dispatch.h"
#include "paths/FileTree.h"
#include "query/KIQuery.h"
#include "query/KIQueryNode.h"
#include "query/QueryEval.h"
#include "query/QueryTree.h"
#include "query/search/KIQueryPipe.h"
#include "query/search/KIQueryPipeBatch.h"
#include "store/datastore/DBInterface.h"

namespace {

const char *const kWords[] = {"harbour", "acorn", "lime", "kiwi", "beacon", "meadow"};

size_t item_count() {
    const char *e = std::getenv("KESTRUM_QUERY_ITEMS");
    const long n = e ? std::atol(e) : 0;
    return n > 0 ? size_t(n) : 20000;
}

using kibench::cstr;
using kibench::set;

// The shared fixture with the generated items, all applied before the first query.
struct Index : kibench::Index {
    size_t items = 0;
    // The content-index operations are set before the index is made.
    Index()
        : kibench::Index(
              (ki_set_content_index_ops(&ki_content_index_interface_ops()), "query-index")) {
        if (!index) return;
        items = item_count();
        for (size_t i = 0; i < items; ++i) {
            TSMutableDictionaryRef d = TSDictionaryCreateMutable(
                nullptr, 0, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
            const int64_t size = int64_t(i % 1000);
            TSTypeRef type[1] = {cstr("public.item")};
            set(d, "kQVItemContentTypeTree",
                TSArrayCreate(nullptr, type, 1, &kTSTypeArrayCallBacks));
            TSRelease(type[0]);
            set(d, "kQVItemTitle", cstr("title " + std::to_string(i)));
            set(d, "kQVItemLogicalSize", TSNumberCreate(nullptr, kTSNumberSInt64Type, &size));
            std::string text = kWords[i % 2];
            text += std::string(" ") + kWords[2 + i % 4];
            set(d, "kQVItemTextContent", cstr(text));
            (void)directoryStoreSetParent(index->dirStore, 0x10000 + i, 2);
            KISetAttributes(index, 0x10000 + i, d, nullptr);
            TSRelease(d);
        }
        drain();
        for (int waits = 0; waits < 2400 && db_get_object_count(index->store) < items; ++waits)
            usleep(50000);
    }
};

Index &shared() {
    static Index *index = new Index;
    return *index;
}

// One query to its out-of-results batch; the number of results.
size_t run(KIRef index, KIQueryRef q) {
    KIResultQueueRef queue = KIResultQueueCreate(0);
    KIJobRef job = KIExecuteQuery(index, q, queue, nullptr);
    size_t results = 0;
    for (bool ended = false; !ended;) {
        KIResultBatch *b = KIResultQueueDequeue(queue, 1.0);
        if (!b) continue;
        if (b->kind == kKIResultBatchResults)
            results += ki_result_ids(reinterpret_cast<QVStoreOIDArrayRef>(b->primary)).size();
        ended = b->kind == kKIResultBatchOutOfResults || b->kind == kKIResultBatchOutOfResultsExtra;
        KIResultBatchFree(b);
    }
    KICancel(index, job);
    KIResultQueueRelease(queue);
    return results;
}

void percentiles(benchmark::State &state, std::vector<double> &ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void query_bench(benchmark::State &state, const char *text, uint32_t options, bool fetch) {
    Index &ix = shared();
    if (!ix.index) {
        state.SkipWithError("no index");
        return;
    }
    TSStringRef s = cstr(text);
    TSArrayRef attrs = nullptr;
    if (fetch) {
        TSTypeRef names[1] = {cstr("kQVItemTitle")};
        attrs = TSArrayCreate(nullptr, names, 1, &kTSTypeArrayCallBacks);
        TSRelease(names[0]);
    }
    KIQueryRef q =
        KIQueryCreate(s, nullptr, nullptr, attrs, nullptr, options, 0, nullptr, nullptr, nullptr);
    TSRelease(s);
    if (attrs) TSRelease(attrs);
    std::vector<double> ms;
    size_t results = 0;
    for (auto _ : state) {
        const auto t = std::chrono::steady_clock::now();
        results = run(ix.index, q);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t)
                         .count());
    }
    percentiles(state, ms);
    state.counters["results"] = double(results);
    state.SetItemsProcessed(int64_t(state.iterations() * ix.items));
    KIQueryRelease(q);
}

void BM_ExecuteSelective(benchmark::State &state) {
    query_bench(state, "kQVItemLogicalSize == 777", 0, false);
}
void BM_ExecuteBroad(benchmark::State &state) {
    query_bench(state, "kQVItemTextContent == \"acorn\"", 0, false);
}
void BM_ExecuteScanPath(benchmark::State &state) {
    query_bench(state, "kQVItemLogicalSize >= 0 || kQVItemLogicalSize < 0", 0x80, true);
}

// Baseline: the store scanned once with the same tree (every object evaluated).
void BM_StoreScanSameTree(benchmark::State &state) {
    Index &ix = shared();
    if (!ix.index) {
        state.SkipWithError("no index");
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t = std::chrono::steady_clock::now();
        query_node_t tree = db_make_query_node("kQVItemLogicalSize >= 0 || kQVItemLogicalSize < 0");
        db_query *scan =
            db_open_query_with_expr(ix.index->store, 0, tree, nullptr, db_query_scan_eval);
        size_t found = 0;
        for (int r = kDBMore; scan && r == kDBMore;) {
            r = db_read_query(scan);
            found += size_t(std::max(0, db_query_get_result_count(scan)));
            if (r != kDBMore) break;
        }
        state.counters["results"] = double(found);
        if (scan) db_close_query(scan, nullptr);
        db_free_query_node(tree);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t)
                         .count());
    }
    percentiles(state, ms);
    state.SetItemsProcessed(int64_t(state.iterations() * ix.items));
}

// Objects evaluated per second by the metadata search's parallel reading: every id of the store
// read page by page and evaluated with the tree in slices on the compute pool (one thread per
// processor the process may use: run under taskset for 1, 4 and 15), beside the full store scan.
constexpr const char *kEveryObject = "kQVItemLogicalSize >= 0 || kQVItemLogicalSize < 0";

void BM_ReadAndEvaluate(benchmark::State &state) {
    Index &ix = shared();
    if (!ix.index) return state.SkipWithError("no index");
    TSStringRef s = cstr(kEveryObject);
    KIQueryRef q =
        KIQueryCreate(s, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr);
    TSRelease(s);
    KIResultQueueRef queue = KIResultQueueCreate(0);
    KIJobRef job = ki_create_jobref();
    ki_querypipe_ref pipe = ki_create_querypipe(queue, job, 0, 0, nullptr, false);
    ki_querynode primary = translateSDBQuery(ki_query_get_working(q));
    std::vector<oid_t> ids;
    for (size_t i = 0; i < ix.items; ++i) ids.push_back(0x10000 + i);
    const std::vector<uint8_t> groups(ids.size(), 0);
    size_t results = 0;
    for (auto _ : state) {
        auto *ctx = new KISearchCtx_METADATA;
        ctx->vinitContext(q, ix.index, primary, nullptr, nullptr, 0, nullptr, nullptr, pipe,
                          nullptr, nullptr, 0);
        ctx->needsObjectStore = true;  // every object is evaluated
        PartialQueryResults batch;
        batch.sent = ki_querypipe_collected_results(pipe);
        KISearchCtx_METADATA::readSDBForOids(ctx, ids.data(), groups.data(), nullptr, ids.size(),
                                             nullptr, &batch, false);
        results = ki_result_ids(batch.oids).size();
        delete ctx;
    }
    state.counters["results"] = double(results);
    state.counters["threads"] = double(ki_dispatch_cpu_count());
    state.counters["objects_per_s"] =
        benchmark::Counter(double(state.iterations() * ix.items), benchmark::Counter::kIsRate);
    kiquerynode_release(primary);
    ki_querypipe_release(pipe);
    ki_release_qid(job);  // a new job carries two references
    ki_release_qid(job);
    KIResultQueueRelease(queue);
    KIQueryRelease(q);
}

void BM_StoreScanObjectsPerSecond(benchmark::State &state) {
    Index &ix = shared();
    if (!ix.index) return state.SkipWithError("no index");
    for (auto _ : state) {
        query_node_t tree = db_make_query_node(kEveryObject);
        db_query *scan =
            db_open_query_with_expr(ix.index->store, 0, tree, nullptr, db_query_scan_eval);
        for (int r = kDBMore; scan && r == kDBMore;) r = db_read_query(scan);
        if (scan) db_close_query(scan, nullptr);
        db_free_query_node(tree);
    }
    state.counters["objects_per_s"] =
        benchmark::Counter(double(state.iterations() * ix.items), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ExecuteSelective)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExecuteBroad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExecuteScanPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreScanSameTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAndEvaluate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreScanObjectsPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
