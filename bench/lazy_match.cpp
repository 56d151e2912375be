// The whole query path of a content index: nodes matched lazily through the interface, the
// document sets stepped and every member resolved to its object id; p50, p95 and p99 per query kind
// (a rare, a medium and a common term, two terms ANDed, phrases of two and three words, prefixes
// of three to five letters and a star) over the corpus indexed through the interface, once with
// every document on disk and once with every document still in the live set, and the time to the
// first batch of ids. Baseline: a contentless FTS5 table of the same texts answering the same
// queries in the same run. Every 24th corpus file is a document; KESTRUM_CORPUS names the corpus.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BenchInterfaceStore.h"
#include "BenchQueries.h"
#include "contentindex/CIPositions.h"
#include "contentindex/ContentIndexCommon.h"
#include "contentindex/ContentIndexCommonInternal.h"

namespace {

constexpr size_t kStride = 24;
// Runs of each query per benchmark; KESTRUM_BENCH_REPEATS sets another count (for profiling).
const int kRepeats = [] {
    const char *env = getenv("KESTRUM_BENCH_REPEATS");
    return env && atoi(env) > 0 ? atoi(env) : 60;
}();

const kibench::Documents &corpus() { return kibench::corpus_documents(kStride); }

bool skip_without_corpus(benchmark::State &state) {
    return kibench::skip_without_corpus(state, corpus());
}

using kibench::Query;

const std::vector<Query> &queries() {
    static auto *q = new std::vector<Query>(kibench::make_queries(corpus()));
    return *q;
}

// A store opened through the interface holding the corpus, synced to disk or left in the live set.
struct World {
    kibench::InterfaceStore store{"lazy-match"};
    ContentIndexRef index = nullptr;
    bool ok = false;
    explicit World(bool onDisk) {
        ContentIndexDocSetSetPositionProtocol(ContentIndexDocSet_PositionRead);
        if (!store.ok) return;
        index = store.live->items[0];
        uint64_t oid = 1;
        static const uint64_t path[] = {2};
        for (const kibench::Document &d : corpus().docs) {
            uint64_t doc = 0;
            if (ContentIndexUpdateContent(index, 1, path, 0, nullptr, oid++, 3, nullptr, d.fields,
                                          nullptr, 0, &doc, 1, false, nullptr, nullptr) != 0)
                return;
            if (onDisk && ContentIndexShouldFlushCache(index, false, 0) &&
                ContentIndexFlushCache(index, false, nullptr, nullptr) != 0)
                return;
        }
        ok = !onDisk || ContentIndexSyncIndexBulk(&store.info, store.sync, store.live, false, false,
                                                  nullptr, {}, nullptr, nullptr) == 0;
    }

    size_t run(const Query &q, double *firstBatchUs) {
        return kibench::run_query(index, q, firstBatchUs);
    }
};

World &world(bool onDisk) {
    static World *disk = nullptr, *memory = nullptr;
    World *&w = onDisk ? disk : memory;
    if (!w) w = new World(onDisk);
    return *w;
}

struct Fts {
    kibench::Scratch dir{"lazy-fts5"};
    sqlite3 *db = nullptr;
    Fts() {
        sqlite3_open((dir.path + "/fts.db").c_str(), &db);
        sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body, content='')", nullptr, nullptr,
                     nullptr);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &insert, nullptr);
        int64_t rowid = 1;
        for (const kibench::Document &d : corpus().docs) {
            sqlite3_bind_int64(insert, 1, rowid++);
            sqlite3_bind_text(insert, 2, d.text.data(), int(d.text.size()), SQLITE_STATIC);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    size_t run(const Query &q, double *firstBatchUs) {
        const auto start = std::chrono::steady_clock::now();
        std::string expr;
        if (q.phrase) {
            expr = "\"";
            for (const auto &w : q.words) expr += (expr.size() > 1 ? " " : "") + w;
            expr += "\"";
        } else if (q.prefix) {
            expr = q.words[0] + "*";
        } else {
            for (const auto &w : q.words) expr += (expr.empty() ? "" : " AND ") + w;
        }
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE t MATCH ?", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, expr.c_str(), -1, SQLITE_TRANSIENT);
        size_t total = 0;
        *firstBatchUs = -1;
        while (sqlite3_step(st) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
            if (++total == 1)
                *firstBatchUs = std::chrono::duration<double, std::micro>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
        }
        sqlite3_finalize(st);
        return total;
    }
};
Fts &fts() {
    static Fts *f = new Fts();
    return *f;
}

using kibench::percentile;

template <class Run>
void measure(benchmark::State &state, Run &&run) {
    const Query &q = queries()[size_t(state.range(0))];
    state.SetLabel(q.name);
    std::vector<double> us, first;
    size_t hits = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRepeats; ++i) {
            double f = 0;
            const auto t = std::chrono::steady_clock::now();
            hits = run(q, &f);
            us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t)
                    .count());
            if (f >= 0) first.push_back(f);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRepeats);
    state.counters["p50_us"] = percentile(us, 0.5);
    state.counters["p95_us"] = percentile(us, 0.95);
    state.counters["p99_us"] = percentile(us, 0.99);
    state.counters["first_batch_p50_us"] = percentile(first, 0.5);
    state.counters["hits"] = double(hits);
}

void BM_LazyMatchOnDisk(benchmark::State &state) {
    if (skip_without_corpus(state)) return;
    World &w = world(true);
    if (!w.ok) return state.SkipWithError("corpus not indexed");
    measure(state, [&](const Query &q, double *f) { return w.run(q, f); });
}

void BM_LazyMatchLiveSet(benchmark::State &state) {
    if (skip_without_corpus(state)) return;
    World &w = world(false);
    if (!w.ok) return state.SkipWithError("corpus not indexed");
    measure(state, [&](const Query &q, double *f) { return w.run(q, f); });
}

void BM_Fts5ContentlessQuery(benchmark::State &state) {
    if (skip_without_corpus(state)) return;
    measure(state, [&](const Query &q, double *f) { return fts().run(q, f); });
}

}  // namespace

BENCHMARK(BM_LazyMatchOnDisk)->DenseRange(0, 8)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LazyMatchLiveSet)->DenseRange(0, 8)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fts5ContentlessQuery)->DenseRange(0, 8)->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
