// Queries over one content index fed the benchmark corpus: leaves from the on-disk term lookup
// (bt_findBulk and the term-id resolution of index_findBulkWith), lazy document sets combined for
// AND, OR and NOT, stepped and resolved to every object id. The baseline is a contentless FTS5
// table over the same documents answering the same queries; both report p50 and p99 latency and
// members per second. Terms are picked by document frequency from the FTS5 vocabulary (rare,
// medium, common). Every fourth corpus file is a document. KESTRUM_CORPUS names the corpus
// directory (default /tmp/kcorpus).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "BenchCorpus.h"
#include "BenchScratch.h"
#include "BenchSync.h"
#include "contentindex/CIDocSet.h"
#include "contentindex/ContentIndex.h"
#include "contentindex/ContentIndexTermIds.h"

namespace {

// Each benchmark takes its terms from world(), which indexes the corpus once into both engines
// under the same object ids, and hands them to run_ci or run_fts, which return the number of
// matches. The FTS5 load has to finish before terms are chosen, because document frequencies come
// from its vocabulary table. BM_Query times every call by itself to get the percentiles, and
// reports the match count so that the two engines can be compared. args gives both the same list
// of queries.
constexpr size_t kStride = 4;
// The content index is synced after each 1024 accepted documents, so it is built over several
// syncs instead of one at the end.
constexpr size_t kSyncBatch = 1024;
// Size of the id buffers in run_ci and also its end test: a batch shorter than this means the
// current step is drained.
constexpr size_t kResolveCapacity = 4096;

// The values travel as the first benchmark argument and index the operator table in run_fts, so
// the order here and there must agree.
enum Kind { kTerm, kAnd, kOr, kNot };

// missing serves as both flag and message: empty means the world is usable, otherwise BM_Query
// skips with this text.
struct World {
    std::string missing;
    kibench::Scratch dir{"doc-sets"};
    ContentIndexPtr ci = nullptr;
    sqlite3 *db = nullptr;
    size_t docs = 0;
    std::string rare, medium, common, second;  // second: the other term of two-term queries
};

// The lowercase ASCII term whose document count is nearest target.
std::string term_near(sqlite3 *db, int64_t target) {
    // The first pattern needs three leading lowercase letters and the second rejects a term with
    // any other character, so "abc1" passes the one and fails the other. The result is empty if no
    // term qualifies. Purely lowercase terms also let run_fts join them unquoted, since the FTS5
    // operators are uppercase.
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT term FROM v WHERE term GLOB '[a-z][a-z][a-z]*' AND term NOT GLOB "
                       "'*[^a-z]*' ORDER BY abs(doc - ?) LIMIT 1",
                       -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, target);
    std::string t;
    // The column text belongs to the statement, so it is copied before the finalize below.
    if (sqlite3_step(s) == SQLITE_ROW)
        t = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return t;
}

// Built on the first call and kept for the life of the process, so all benchmarks share one index
// and one database.
World &world() {
    static World *w = [] {
        auto *w = new World();
        int err = 0;
        w->ci =
            createIndex(w->dir.dirfd, "1.", 0, "bench", true, false, false, false, true, &err, 95);
        const std::string path = w->dir.path + "/fts.db";
        sqlite3_open(path.c_str(), &w->db);
        // With content='' the table stores only its index and not the text. The 'row' vocabulary
        // table has one row per term, whose doc column is the number of documents holding it;
        // term_near sorts on that.
        sqlite3_exec(w->db,
                     "CREATE VIRTUAL TABLE t USING fts5(body, content='', tokenize='ascii');"
                     "CREATE VIRTUAL TABLE v USING fts5vocab(t, 'row');",
                     nullptr, nullptr, nullptr);
        // One transaction spans the whole load; otherwise each insert would commit on its own.
        sqlite3_exec(w->db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(w->db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &insert, nullptr);
        uint64_t oid = 1;
        w->missing =
            kibench::for_each_corpus_file(kStride, [&](const std::string &, std::string text) {
                TSStringRef s =
                    TSStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(text.data()),
                                            TSIndex(text.size()), kTSStringEncodingUTF8, false);
                if (!s || text.empty()) return;
                // The key is the plain integer 0 in a pointer, not an object, which is why the
                // dictionary below gets no key callbacks.
                const void *keys[] = {reinterpret_cast<const void *>(uintptr_t(0))};
                const void *values[] = {s};
                TSDictionaryRef fields = TSDictionaryCreate(nullptr, keys, values, 1, nullptr,
                                                            &kTSTypeDictionaryValueCallBacks);
                // The dictionary holds its own reference to the string through the value
                // callbacks, so the local one can go.
                TSRelease(s);
                uint64_t id = 0;
                // Only a document the content index accepts is added to FTS5, with its oid as the
                // rowid, and oid advances only then. Both engines therefore number the same
                // documents from 1 without gaps.
                if (setDocumentAttributes(w->ci, 0, nullptr, 0, nullptr, oid, 3, nullptr, fields,
                                          nullptr, 0, &id, 1, nullptr, nullptr, false) == 0) {
                    sqlite3_bind_int64(insert, 1, int64_t(oid));
                    // SQLITE_STATIC avoids a copy; text outlives the step and the reset, and the
                    // next document binds afresh.
                    sqlite3_bind_text(insert, 2, text.data(), int(text.size()), SQLITE_STATIC);
                    sqlite3_step(insert);
                    sqlite3_reset(insert);
                    ++oid;
                    if (++w->docs % kSyncBatch == 0) (void)kibench::full_sync(w->ci);
                }
                TSRelease(fields);
            });
        sqlite3_finalize(insert);
        sqlite3_exec(w->db, "COMMIT", nullptr, nullptr, nullptr);
        if (w->missing.empty() && w->docs == 0) w->missing = "the corpus holds no text";
        if (!w->missing.empty()) return w;
        if (kibench::full_sync(w->ci) != 0) w->missing = "sync failed";
        // Targets for 8000 documents would be 5, 160, 8000 and, for the second term, 1000. No term
        // can occur in more documents than exist, so the target for common picks the most
        // widespread term that passes the filter.
        w->rare = term_near(w->db, 5);
        w->medium = term_near(w->db, int64_t(w->docs / 50));
        w->common = term_near(w->db, int64_t(w->docs));
        w->second = term_near(w->db, int64_t(w->docs / 8));
        return w;
    }();
    return *w;
}

// One query through the content index: lookup, sets, iterator, every object id resolved.
size_t run_ci(World &w, Kind kind, const std::string &a, const std::string &b) {
    // Sets, context and iterator are made and released within the call, so their cost is part of
    // the measured latency.
    ContentIndexPtr ci = w.ci;
    const uint32_t n = kind == kTerm ? 1 : 2;
    QueryNode patterns[2] = {};
    const std::string *terms[2] = {&a, &b};
    OQueue_offset_t queues[2];
    OQueue_offset_t *queueOf[2] = {&queues[0], &queues[1]};
    for (uint32_t i = 0; i < n; ++i) {
        // The node points into the term's own characters, so the strings behind a and b must
        // outlive the lookup.
        patterns[i] = QueryNode{0,
                                kQNAnyProperty,
                                terms[i]->c_str(),
                                nullptr,
                                uint32_t(terms[i]->size()),
                                kQNMatchTerm,
                                nullptr,
                                nullptr};
        oqinit_offset_t(&queues[i], 1024);
    }
    // find captures nothing; the patterns and their count reach it through the context pointer.
    struct Lookup {
        QueryNode *patterns;
        uint32_t n;
    } lookup{patterns, n};
    auto find = [](void *c, ContentIndex *index, OQueue_offset_t **pq, OQueue_offset_t **) {
        auto *l = static_cast<Lookup *>(c);
        return bt_findBulk(&index->trie, index->forwardStore, nullptr, l->n, l->patterns, pq,
                           nullptr, nullptr);
    };
    const uint32_t nodeFlags[2] = {0, 0};
    PayloadData *postings = nullptr;
    index_findBulkWith(ci, find, &lookup, n, nodeFlags, queueOf, nullptr, false, nullptr, &postings,
                       nullptr, nullptr);
    ContentIndexDocSetRef leaves[2] = {};
    for (uint32_t i = 0; i < n; ++i) {
        // The leaf iterates over the queue that the lookup filled for its term, so this has to
        // follow index_findBulkWith.
        leaves[i] = _ContentIndexDocSetCreate(ci, Term, 0);
        (void)PayloadIteratorInitWithOQueue(static_cast<PayloadIterator *>(leaves[i]->leaf),
                                            &queues[i], ci->payloadCount, ci->base,
                                            ci->flags & kIndexFlagCompact);
    }
    ContentIndexDocSetRef root;
    switch (kind) {
        case kTerm:
            // The extra reference keeps the root alive when the leaves are disposed below, just as
            // a combined set has to outlive them.
            root = ContentIndexDocSetRetain(leaves[0]);
            break;
        case kAnd:
            root = ContentIndexDocSetIntersectionLazy(2, leaves);
            break;
        case kOr:
            root = ContentIndexDocSetUnionLazy(2, leaves);
            break;
        default:
            // Operand order matters here: members of the first term that are not in the second,
            // matching "a NOT b" in run_fts.
            root = ContentIndexDocSetExceptLazy(leaves[0], leaves[1]);
            break;
    }
    for (ContentIndexDocSetRef l : leaves) ContentIndexDocSetDispose(l);
    ContentIndexOptimizeDocSet(root);
    ContentIndexDocSetContextRef ctx =
        ContentIndexDocSetContextCreate(clonePayloadData(&ci->postings, true), nullptr, nullptr,
                                        ci->payloadCount, ci->highestMerged, 0);
    ContentIndexDocSetIteratorRef it = ContentIndexDocSetCreateIterator(root, ctx);
    // Allocated once per thread, so later queries do not pay for it. The contents are overwritten
    // by each batch; only the counts are used.
    static thread_local std::vector<uint64_t> oids(kResolveCapacity), ids(kResolveCapacity);
    size_t total = 0;
    // Each step yields a portion, which the inner loop drains in batches: 10000 members come as
    // 4096, 4096 and 1808, and the short batch ends it. A portion of exactly 4096 takes one more
    // call that returns 0. more is tested only after draining, so the last portion is counted too.
    // A null iterator gives 0.
    for (bool more = true; it;) {
        size_t found = 0;
        more = ContentIndexDocSet_Step(it, &found) == kCIDocSetStepMore;
        for (;;) {
            size_t count = 0;
            ContentIndexDocSetResolveOIDs_Step(it, oids.data(), ids.data(), nullptr,
                                               kResolveCapacity, &count, nullptr, 0);
            total += count;
            if (count < kResolveCapacity) break;
        }
        if (!more) break;
    }
    // The iterator goes first, since it was created from both the context and the root.
    ContentIndexDocSetIteratorDispose(it);
    ContentIndexDocSetContextRelease(ctx);
    ContentIndexDocSetDispose(root);
    return total;
}

size_t run_fts(World &w, Kind kind, const std::string &a, const std::string &b) {
    // Indexed by Kind; the entry for kTerm is only a placeholder, as a single term is used as it
    // stands.
    static const char *ops[] = {"", " AND ", " OR ", " NOT "};
    const std::string q = kind == kTerm ? a : a + ops[kind] + b;
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(w.db, "SELECT rowid FROM t WHERE t MATCH ?", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, q.c_str(), -1, SQLITE_TRANSIENT);
    // Reading the rowid of each row makes the count depend on fetched data; rowids start at 1, so
    // each row adds one.
    size_t total = 0;
    while (sqlite3_step(s) == SQLITE_ROW) total += sqlite3_column_int64(s, 0) != 0;
    sqlite3_finalize(s);
    return total;
}

template <bool Fts>
void BM_Query(benchmark::State &state) {
    // The first benchmark to run builds the world here, before its timed loop.
    World &w = world();
    if (!w.missing.empty()) {
        state.SkipWithError(w.missing.c_str());
        return;
    }
    const Kind kind = Kind(state.range(0));
    // The second argument selects the frequency for single terms only; two-term queries pair the
    // common term with second.
    const std::string &a = kind != kTerm         ? w.common
                           : state.range(1) == 0 ? w.rare
                           : state.range(1) == 1 ? w.medium
                                                 : w.common;
    const std::string &b = w.second;
    std::vector<double> micros;
    size_t members = 0;
    for (auto _ : state) {
        // Each query gets its own clock reading, because percentiles need the single durations and
        // not a mean.
        const auto t0 = std::chrono::steady_clock::now();
        members = Fts ? run_fts(w, kind, a, b) : run_ci(w, kind, a, b);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    std::sort(micros.begin(), micros.end());
    // With the 200 iterations set in args, the sorted samples are read at index 100 for p50 and
    // 198 for p99, the second largest.
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["members"] = double(members);
    // The index does not change during the run, so the last count stands for each iteration.
    state.SetItemsProcessed(int64_t(members) * int64_t(state.iterations()));
    state.SetLabel(kind == kTerm ? a
                                 : a +
                                       (kind == kAnd  ? " AND "
                                        : kind == kOr ? " OR "
                                                      : " NOT ") +
                                       b);
}

void args(benchmark::internal::Benchmark *b) {
    b->Args({kTerm, 0})->Args({kTerm, 1})->Args({kTerm, 2});
    b->Args({kAnd, 2})->Args({kOr, 2})->Args({kNot, 2});
    b->Unit(benchmark::kMicrosecond)->Iterations(200);
}

}  // namespace

BENCHMARK(BM_Query<false>)->Name("BM_ContentIndexQuery")->Apply(args);
BENCHMARK(BM_Query<true>)->Name("BM_Fts5ContentlessQuery")->Apply(args);

BENCHMARK_MAIN();
