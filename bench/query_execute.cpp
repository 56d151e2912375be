// Queries through KIExecuteQuery on an index of generated items (title, size, a few words of
// text): a selective query (one size in a thousand), a broad one (half the items by a text word)
// and one on the scan path (a value every item has, with fetch attributes and option 0x80), each
// timed from the call to the out-of-results batch, reported with p50 and p95 of the iterations.
// Baseline: one full scan of the store with the same tree, in the same run. KESTRUM_QUERY_ITEMS
// sets the item count (default 20000).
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

#include "BenchScratch.h"
#include "core/index/KIContentIndexHooks.h"
#include "core/index/KISetAttributes.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIScheduler.h"
#include "paths/FileTree.h"
#include "query/QueryEval.h"
#include "query/QueryTree.h"
#include "query/search/KIQueryPipeBatch.h"
#include "store/datastore/DBInterface.h"

namespace {

const char *const kWords[] = {"harbour", "acorn", "lime", "kiwi", "beacon", "meadow"};

size_t item_count() {
    const char *e = std::getenv("KESTRUM_QUERY_ITEMS");
    const long n = e ? std::atol(e) : 0;
    return n > 0 ? size_t(n) : 20000;
}

TSStringRef cstr(const std::string &s) {
    return TSStringCreateWithCString(nullptr, s.c_str(), kTSStringEncodingUTF8);
}

void set(TSMutableDictionaryRef d, const char *key, TSTypeRef v) {
    TSStringRef k = cstr(key);
    TSDictionarySetValue(d, k, v);
    TSRelease(k);
    TSRelease(v);
}

struct Index {
    kibench::Scratch volumeDir{"query-vol"};
    kibench::Scratch dir{"query-index"};
    KIVolumeParams volume{};
    KIPersistentIDStoreRef psid = nullptr;
    KIIndexCallbacks callbacks{};
    KIRef index = nullptr;
    size_t items = 0;
    Index() {
        ki_set_content_index_ops(&ki_content_index_interface_ops());
        volume.firstWord = 1;
        volume.volumeFd = volumeDir.dirfd;
        volume.capabilities = 0x18;
        psid = KIPersistentIDStoreCreate(nullptr, -1, &volume, nullptr, 0);
        callbacks.release = [](const KIIndexCallbacks *) {};
        TSStringRef path = cstr(dir.path);
        KIVolumeParams indexVolume = volume;
        if (KICreateIndex(&index, path, &volume, &indexVolume, kKIOpenCreateFallback, nullptr,
                          nullptr, nullptr, KIFileOps{}, &callbacks, psid) < 0)
            index = nullptr;
        TSRelease(path);
        if (!index) return;
        ki_scheduler_resume(index->workqueues.schedulers[1], __FILE__, __LINE__);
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
        // Every update has run once a unit queued behind them runs.
        std::promise<void> done;
        auto fut = done.get_future();
        _KIScheduleOperation(
            index, [](void *c, Boolean) { static_cast<std::promise<void> *>(c)->set_value(); },
            &done);
        fut.wait();
        for (int waits = 0; waits < 2400 && db_get_object_count(index->store) < items; ++waits)
            usleep(50000);
    }
    ~Index() {
        if (index) KICloseIndex(index);
        KIPersistentIDStoreClose(psid);
        TSRelease(psid);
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

BENCHMARK(BM_ExecuteSelective)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExecuteBroad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExecuteScanPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreScanSameTree)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
