// Merging content indexes built from the benchmark corpus: 2, 8 and 9 sources (9 through the
// grouping), plain and vacuum. Reports corpus bytes/s and documents/s of wall time, the wall time
// of each pass, the merge's peak RSS, and the bytes per corpus byte of the merged index's files
// beside those of the sources; the baseline is FTS5's own merge ('optimize') of a contentless
// table holding the same text in as many segments, in the same run. Then the query kinds of the
// query-path benchmark (p50 and p99 of each run to its end) over the merged index against the
// same queries over every source. Every sixteenth corpus file is a document. KESTRUM_CORPUS names
// the corpus directory (default /tmp/kcorpus).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchDocuments.h"
#include "BenchQueries.h"
#include "BenchSync.h"
#include "contentindex/CIMerging.h"
#include "contentindex/CIPositions.h"
#include "contentindex/ContentIndex.h"
#include "contentindex/ContentIndexCommon.h"
#include "contentindex/ContentIndexCommonInternal.h"
#include "contentindex/ContentIndexFrontDocs.h"
#include "contentindex/ContentIndexRemapping.h"

namespace {

constexpr size_t kStride = 16;
constexpr size_t kFlushEvery = 500;  // documents per flush inside one source
constexpr int kQueryRepeats = 30;
constexpr const char *kIndexFiles[] = {
    "indexHead",      "indexIds",          "indexGroups",           "indexPostings",
    "indexPositions", "indexDirectory",    "indexCompactDirectory", "indexArrays",
    "indexTermIds",   "indexPositionTable"};

using kibench::Document;

const kibench::Documents &corpus() { return kibench::corpus_documents(kStride); }

// Peak RSS since the last reset, in bytes (VmHWM; reset through clear_refs).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
uint64_t peak_rss() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// n frozen sources holding the corpus in contiguous parts, each flushed every kFlushEvery
// documents; built once per n.
struct Sources {
    kibench::Scratch dir{"merge-sources"};
    std::vector<ContentIndexPtr> indexes;
    std::string failure;
};

// Bytes on disk of each index file under prefix, added into bytes (by file name).
uint64_t index_file_bytes(int dirfd, const std::string &prefix,
                          std::map<std::string, double> *bytes) {
    uint64_t sum = 0;
    for (const char *name : kIndexFiles) {
        struct stat st;
        if (fstatat(dirfd, (prefix + name).c_str(), &st, 0) != 0) continue;
        sum += uint64_t(st.st_blocks) * 512;
        if (bytes) (*bytes)[name] += double(st.st_blocks) * 512;
    }
    return sum;
}

// Wall time between the merge's steps ("pass1" ... "sync", "synced" to the return), in ms.
struct PhaseClock {
    std::map<std::string, double> ms;
    std::string step;
    std::chrono::steady_clock::time_point at;
    void mark(const char *next) {
        const auto now = std::chrono::steady_clock::now();
        if (!step.empty()) ms[step] += std::chrono::duration<double, std::milli>(now - at).count();
        step = next ? next : "";
        at = now;
    }
};
PhaseClock *gClock = nullptr;
void phase_step(const char *step) {
    if (gClock && strncmp(step, "terms", 5) != 0) gClock->mark(step);
}

Sources &sources_for(int n) {
    static std::map<int, std::unique_ptr<Sources>> cache;
    auto &slot = cache[n];
    if (slot) return *slot;
    slot = std::make_unique<Sources>();
    Sources &s = *slot;
    const auto &docs = corpus().docs;
    uint64_t base = 0, oid = 1;
    const size_t per = (docs.size() + size_t(n) - 1) / size_t(n);
    for (int i = 0; i < n; ++i) {
        int err = 0;
        ContentIndexPtr ci = createIndex(s.dir.dirfd, (std::to_string(i + 1) + ".").c_str(), base,
                                         "bench", true, false, false, false, true, &err, 95);
        if (!ci) {
            s.failure = "createIndex failed";
            return s;
        }
        for (size_t d = size_t(i) * per; d < std::min(docs.size(), size_t(i + 1) * per); ++d) {
            uint64_t id = 0;
            (void)setDocumentAttributes(ci, 0, nullptr, 0, nullptr, oid++, 3, nullptr,
                                        docs[d].fields, nullptr, 0, &id, 1, nullptr, nullptr,
                                        false);
            if (oid % kFlushEvery == 0 && kibench::full_sync(ci) != 0) s.failure = "sync failed";
        }
        indexDisableUpdates(ci);
        if (kibench::full_sync(ci) != 0) s.failure = "sync failed";
        base += ci->payloadCount;
        s.indexes.push_back(ci);
    }
    return s;
}

void merge_sources(benchmark::State &state) {
    if (!corpus().missing.empty()) {
        state.SkipWithError(corpus().missing.c_str());
        return;
    }
    const int n = int(state.range(0));
    const bool vacuum = state.range(1) != 0;
    Sources &s = sources_for(n);
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    std::map<std::string, double> sourceBytes;
    uint64_t sourceTotal = 0;
    for (int i = 0; i < n; ++i)
        sourceTotal += index_file_bytes(s.dir.dirfd, std::to_string(i + 1) + ".", &sourceBytes);
    double indexBytes = 0;
    uint64_t rss = 0;
    std::map<std::string, double> fileBytes;
    PhaseClock clock;
    for (auto _ : state) {
        reset_peak_rss();
        ContentIndexRemapping *remapping = nullptr;
        gClock = &clock;
        gMergeStepHook = phase_step;
        clock.mark("setup");
        ContentIndexPtr merged = ci_current(ContentIndexMergeIndexes(
            reinterpret_cast<ContentIndexRef *>(s.indexes.data()), uint32_t(n), 0, "m.",
            vacuum ? &remapping : nullptr, nullptr, CIMergeCallbacks{}));
        clock.mark("finish");
        clock.mark(nullptr);
        gMergeStepHook = nullptr;
        gClock = nullptr;
        rss = std::max(rss, peak_rss());
        state.PauseTiming();
        if (!merged) {
            state.SkipWithError("merge failed");
            break;
        }
        fileBytes.clear();
        indexBytes = double(index_file_bytes(s.dir.dirfd, "m.", &fileBytes));
        if (remapping) TSRelease(remapping);
        _CIDeleteIndex(merged, true);
        state.ResumeTiming();
    }
    const double corpusBytes = double(corpus().bytes);
    state.SetItemsProcessed(int64_t(state.iterations() * corpus().docs.size()));
    state.SetBytesProcessed(int64_t(state.iterations() * corpus().bytes));
    state.counters["index_bytes_per_corpus_byte"] = indexBytes / corpusBytes;
    state.counters["source_bytes_per_corpus_byte"] = double(sourceTotal) / corpusBytes;
    state.counters["peak_rss_mb"] = double(rss) / (1 << 20);
    for (const char *name :
         {"indexPostings", "indexPositions", "indexArrays", "indexCompactDirectory"}) {
        state.counters[std::string(name) + "_per_corpus_byte"] = fileBytes[name] / corpusBytes;
        state.counters[std::string("source_") + name + "_per_corpus_byte"] =
            sourceBytes[name] / corpusBytes;
    }
    const double runs = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    for (const char *step : {"pass1", "translate", "pass2", "pass3", "sync"})
        state.counters[std::string(step) + "_ms"] = clock.ms[step] / runs;
    state.counters["after_sync_ms"] = clock.ms["synced"] / runs;
}

void BM_MergeIndexes(benchmark::State &state) { merge_sources(state); }

// FTS5's merge of n segments: the same text inserted in n transactions, then 'optimize'.
void BM_Fts5Optimize(benchmark::State &state) {
    if (!corpus().missing.empty()) {
        state.SkipWithError(corpus().missing.c_str());
        return;
    }
    const int n = int(state.range(0));
    const auto &docs = corpus().docs;
    double indexBytes = 0;
    uint64_t rss = 0;
    for (auto _ : state) {
        state.PauseTiming();
        kibench::Scratch dir("fts5-merge");
        const std::string path = dir.path + "/fts.db";
        sqlite3 *db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db,
                     "CREATE VIRTUAL TABLE t USING fts5(body, content='');"
                     "INSERT INTO t(t, rank) VALUES('automerge', 0);",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &insert, nullptr);
        const size_t per = (docs.size() + size_t(n) - 1) / size_t(n);
        int64_t rowid = 1;
        for (int i = 0; i < n; ++i) {
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            for (size_t d = size_t(i) * per; d < std::min(docs.size(), size_t(i + 1) * per); ++d) {
                sqlite3_bind_int64(insert, 1, rowid++);
                sqlite3_bind_text(insert, 2, docs[d].text.data(), int(docs[d].text.size()),
                                  SQLITE_STATIC);
                if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
                sqlite3_reset(insert);
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        sqlite3_finalize(insert);
        reset_peak_rss();
        state.ResumeTiming();
        if (sqlite3_exec(db, "INSERT INTO t(t) VALUES('optimize')", nullptr, nullptr, nullptr) !=
            SQLITE_OK)
            state.SkipWithError("optimize failed");
        rss = std::max(rss, peak_rss());
        state.PauseTiming();
        sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        indexBytes = double(kibench::directory_bytes(dir.path));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * docs.size()));
    state.SetBytesProcessed(int64_t(state.iterations() * corpus().bytes));
    state.counters["index_bytes_per_corpus_byte"] = indexBytes / double(corpus().bytes);
    state.counters["peak_rss_mb"] = double(rss) / (1 << 20);
}

const std::vector<kibench::Query> &queries() {
    static auto *q = new std::vector<kibench::Query>(kibench::make_queries(corpus()));
    return *q;
}

// The plain merge of the n sources, made once.
ContentIndexRef merged_for(int n) {
    static std::map<int, ContentIndexRef> cache;
    if (auto it = cache.find(n); it != cache.end()) return it->second;
    Sources &s = sources_for(n);
    ContentIndexRef m = nullptr;
    if (s.failure.empty())
        m = ContentIndexMergeIndexes(reinterpret_cast<ContentIndexRef *>(s.indexes.data()),
                                     uint32_t(n), 0, "q.", nullptr, nullptr, CIMergeCallbacks{});
    cache[n] = m;
    return m;
}

// One query kind (range 1) over every index in turn, kQueryRepeats times per iteration.
void measure_queries(benchmark::State &state, const std::vector<ContentIndexRef> &indexes) {
    ContentIndexDocSetSetPositionProtocol(ContentIndexDocSet_PositionRead);
    const kibench::Query &q = queries()[size_t(state.range(1))];
    state.SetLabel(q.name);
    std::vector<double> us;
    size_t hits = 0;
    for (auto _ : state) {
        for (int i = 0; i < kQueryRepeats; ++i) {
            const auto t = std::chrono::steady_clock::now();
            hits = 0;
            for (ContentIndexRef index : indexes) {
                double first = 0;
                hits += kibench::run_query(index, q, &first);
            }
            us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t)
                    .count());
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kQueryRepeats);
    state.counters["p50_us"] = kibench::percentile(us, 0.5);
    state.counters["p99_us"] = kibench::percentile(us, 0.99);
    state.counters["hits"] = double(hits);
}

// The query kinds over the n sources (range 0), each asked in turn, as before their merge.
void BM_QueryUnmerged(benchmark::State &state) {
    if (kibench::skip_without_corpus(state, corpus())) return;
    Sources &s = sources_for(int(state.range(0)));
    if (!s.failure.empty()) return state.SkipWithError(s.failure.c_str());
    std::vector<ContentIndexRef> indexes;
    for (ContentIndexPtr ci : s.indexes) indexes.push_back(ci_ref(ci));
    measure_queries(state, indexes);
}

// The same queries over the merge of those sources.
void BM_QueryMerged(benchmark::State &state) {
    if (kibench::skip_without_corpus(state, corpus())) return;
    ContentIndexRef merged = merged_for(int(state.range(0)));
    if (!merged) return state.SkipWithError("merge failed");
    measure_queries(state, {merged});
}

}  // namespace

BENCHMARK(BM_MergeIndexes)
    ->ArgNames({"sources", "vacuum"})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Args({9, 0})
    ->Args({9, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_Fts5Optimize)
    ->ArgNames({"sources"})
    ->Arg(2)
    ->Arg(8)
    ->Arg(9)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_QueryUnmerged)
    ->ArgNames({"sources", "query"})
    ->ArgsProduct({{2, 8}, benchmark::CreateDenseRange(0, 8, 1)})
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryMerged)
    ->ArgNames({"sources", "query"})
    ->ArgsProduct({{2, 8}, benchmark::CreateDenseRange(0, 8, 1)})
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
