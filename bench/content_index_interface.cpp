// Indexing the benchmark corpus through the content-index interface: a store opened with
// ContentIndexOpenBulk, one ContentIndexUpdateContent per file, a flush whenever
// ContentIndexShouldFlushCache says so, one ContentIndexSyncIndexBulk at the end; docs/s, bytes/s
// and the store's bytes per corpus byte. Baseline: a contentless FTS5 table of the same files in
// the same run. Also ContentIndexBaseDocId through the dispatch against a plain read of the field.
// Every fourth corpus file is a document; KESTRUM_CORPUS names the corpus directory.
#include <benchmark/benchmark.h>

#include <string>

#include "BenchDocuments.h"
#include "BenchInterfaceStore.h"
#include "contentindex/ContentIndexCommon.h"
#include "contentindex/ContentIndexCommonInternal.h"

namespace {

constexpr size_t kStride = 4;

const kibench::Documents &corpus() { return kibench::corpus_documents(kStride); }

bool skip_without_corpus(benchmark::State &state) {
    return kibench::skip_without_corpus(state, corpus());
}

using Store = kibench::InterfaceStore;

void BM_InterfaceIndexCorpus(benchmark::State &state) {
    if (skip_without_corpus(state)) return;
    double indexBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto *s = new Store();
        if (!s->ok) {
            state.SkipWithError("store not created");
            delete s;
            return;
        }
        ContentIndexRef index = s->live->items[0];
        state.ResumeTiming();
        uint64_t oid = 1;
        static const uint64_t path[] = {2};
        for (const kibench::Document &d : corpus().docs) {
            uint64_t doc = 0;
            if (ContentIndexUpdateContent(index, 1, path, 0, nullptr, oid++, 3, nullptr, d.fields,
                                          nullptr, 0, &doc, 1, false, nullptr, nullptr) != 0) {
                state.SkipWithError("update refused");
                break;
            }
            if (ContentIndexShouldFlushCache(index, false, 0) &&
                ContentIndexFlushCache(index, false, nullptr, nullptr) != 0) {
                state.SkipWithError("flush failed");
                break;
            }
        }
        if (ContentIndexSyncIndexBulk(&s->info, s->sync, s->live, false, false, nullptr, {},
                                      nullptr, nullptr) != 0)
            state.SkipWithError("sync failed");
        state.PauseTiming();
        indexBytes = double(kibench::directory_bytes(s->dir.path));
        delete s;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * corpus().docs.size()));
    state.SetBytesProcessed(int64_t(state.iterations() * corpus().bytes));
    state.counters["index_bytes_per_corpus_byte"] = indexBytes / double(corpus().bytes);
}

void BM_Fts5Contentless(benchmark::State &state) {
    if (skip_without_corpus(state)) return;
    kibench::fts5_contentless(state, corpus());
}

// The head accessor as query evaluation calls it, over a run of indexes of both kinds of call.
struct Heads {
    kibench::Scratch dir{"ci-heads"};
    std::vector<ContentIndexPtr> indexes;
    Heads() {
        for (int i = 0; i < 8; ++i) {
            int err = 0;
            const std::string prefix = std::to_string(i) + ".";
            indexes.push_back(createIndex(dir.dirfd, prefix.c_str(), uint64_t(i) * 4096, "bench",
                                          true, false, false, false, true, &err, 95));
        }
    }
};
Heads &heads() {
    static Heads *h = new Heads();
    return *h;
}

void BM_DispatchedBaseDocId(benchmark::State &state) {
    const auto &v = heads().indexes;
    uint64_t sum = 0;
    for (auto _ : state) {
        for (ContentIndexPtr ci : v) sum += ContentIndexBaseDocId(ci_ref(ci));
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * v.size()));
}

void BM_PlainBaseField(benchmark::State &state) {
    const auto &v = heads().indexes;
    uint64_t sum = 0;
    for (auto _ : state) {
        for (ContentIndexPtr ci : v) sum += ci->base;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * v.size()));
}

}  // namespace

BENCHMARK(BM_InterfaceIndexCorpus)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Fts5Contentless)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DispatchedBaseDocId);
BENCHMARK(BM_PlainBaseField);

BENCHMARK_MAIN();
