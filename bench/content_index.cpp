// One content index fed the benchmark corpus: documents per second through inversion and a full
// flush, the latency of a full sync (flush, perform, commit, shadow copy, shadow commit) of a
// batch, and the index's bytes per corpus byte; the baseline is a contentless FTS5 table indexing
// the same text in one transaction. Every eighth corpus file is a document: its text as field 0.
// KESTRUM_CORPUS names the corpus directory (default /tmp/kcorpus).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BenchDocuments.h"
#include "BenchSync.h"
#include "contentindex/ContentIndex.h"

namespace {

constexpr size_t kStride = 8;
constexpr size_t kSyncBatch = 256;

using kibench::Document;

const kibench::Documents &corpus() { return kibench::corpus_documents(kStride); }

bool skip_without_corpus(benchmark::State &state) {
    return kibench::skip_without_corpus(state, corpus());
}

using kibench::directory_bytes;

int add(ContentIndexPtr ci, const Document &d, uint64_t oid) {
    uint64_t id = 0;
    return setDocumentAttributes(ci, 0, nullptr, 0, nullptr, oid, 3, nullptr, d.fields, nullptr, 0,
                                 &id, 1, nullptr, nullptr, false);
}

void BM_IndexDocumentsAndFlush(benchmark::State &state) {
    if (skip_without_corpus(state)) return;
    const auto &docs = corpus().docs;
    double indexBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        kibench::Scratch dir("content-index");
        int err = 0;
        ContentIndexPtr ci =
            createIndex(dir.dirfd, "1.", 0, "bench", true, false, false, false, true, &err, 95);
        state.ResumeTiming();
        uint64_t oid = 1;
        for (const Document &d : docs)
            if (add(ci, d, oid++) != 0) state.SkipWithError("document refused");
        // The full flush (a flush from outside a sync would only write the positions out).
        ci->oidmutex.lock();
        const int flushed = index_FlushCache(ci, true, nullptr, nullptr);
        ci->oidmutex.unlock();
        if (flushed != 0) state.SkipWithError("flush failed");
        state.PauseTiming();
        if (kibench::full_sync(ci) != 0) state.SkipWithError("sync failed");
        freeIndex(ci);
        indexBytes = double(directory_bytes(dir.path));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * docs.size()));
    state.SetBytesProcessed(int64_t(state.iterations() * corpus().bytes));
    state.counters["index_bytes_per_corpus_byte"] = indexBytes / double(corpus().bytes);
}

// One full sync after each batch of documents; the time is the sync's alone.
void BM_SyncLatency(benchmark::State &state) {
    if (skip_without_corpus(state)) return;
    const auto &docs = corpus().docs;
    kibench::Scratch dir("content-index-sync");
    int err = 0;
    ContentIndexPtr ci =
        createIndex(dir.dirfd, "1.", 0, "bench", true, false, false, false, true, &err, 95);
    size_t next = 0;
    uint64_t oid = 1;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < kSyncBatch; ++i, ++next) {
            if (next == docs.size()) next = 0;
            (void)add(ci, docs[next], oid++);
        }
        state.ResumeTiming();
        if (kibench::full_sync(ci) != 0) state.SkipWithError("sync failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    freeIndex(ci);
}

void BM_Fts5Contentless(benchmark::State &state) {
    if (skip_without_corpus(state)) return;
    kibench::fts5_contentless(state, corpus());
}

}  // namespace

BENCHMARK(BM_IndexDocumentsAndFlush)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SyncLatency)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Fts5Contentless)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
