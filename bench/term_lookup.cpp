// Term-dictionary lookups over one content index of the benchmark corpus: an exact term, a prefix
// ("abc*") and a wildcard ("ab*yz"), case and diacritic insensitive, and a word as a text query
// looks it up (through a case- and diacritic-insensitive, word-based search context), warm (index
// open, pages cached) and cold (the index reopened after its files were dropped from the page
// cache), with
// the p50 and p99 latency of single lookups as counters. The baseline is the vocabulary table of
// an FTS5 index of the same text in the same run, queried for the same terms (prefix and wildcard
// bounded by their literal start, as the FTS5 dictionary is ordered by term).
// KESTRUM_CORPUS names the corpus directory (default /tmp/kcorpus).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchCorpus.h"
#include "BenchScratch.h"
#include "BenchSync.h"
#include "contentindex/ContentIndex.h"
#include "common/icu/ICUUtils.h"
#include "contentindex/ContentIndexTermLookup.h"

namespace {

// Times single term lookups in a content index and in an FTS5 vocabulary table built from the same
// corpus texts. The first benchmark to run builds both stores in a scratch directory, closes them
// and reopens them; later ones share that fixture. Its word list is turned into one query per
// word, which the two benchmark functions cycle through, timing only the lookup itself. Cold runs
// close, drop and reopen their store before each lookup and put the new handle back in the
// fixture. The main function releases the handles once all benchmarks are done.
constexpr size_t kStride = 8;
constexpr size_t kQueryWords = 64;
constexpr uint32_t kFold = kQNCaseInsensitive | kQNDiacriticInsensitive;

// kContext differs from kExact only on the content index side; FTS5 runs the same equality query
// for both.
enum Kind { kExact, kPrefix, kWildcard, kContext };

struct Query {
    std::string pattern;    // for the content index
    std::string low, high;  // FTS5: term >= low AND term < high (exact: low only)
    std::string glob;       // FTS5 wildcard
    // Shared ownership, because a Query is copied into the result vector and the copies must keep
    // the context alive.
    std::shared_ptr<icu_search_context> icu;  // the search context of a word (kContext)
};

struct Fixture {
    // Empty when the fixture is usable; otherwise the reason that the benchmarks report when they
    // skip.
    std::string missing;
    kibench::Scratch *dir = nullptr;
    ContentIndexPtr ci = nullptr;
    sqlite3 *db = nullptr;
    std::vector<std::string> words;

    std::string ftsPath() const { return dir->path + "/fts.db"; }
};

// Adds one document under oid; any result other than 0 counts as a refusal.
int add(ContentIndexPtr ci, TSDictionaryRef fields, uint64_t oid) {
    uint64_t id = 0;
    return setDocumentAttributes(ci, 0, nullptr, 0, nullptr, oid, 3, nullptr, fields, nullptr, 0,
                                 &id, 1, nullptr, nullptr, false);
}

ContentIndexPtr open_index(int dirfd) {
    int err = 0;
    // The name "1." and the final 95 repeat what fixture() passes to createIndex. The error code
    // is dropped here, so failure shows only as a null result.
    return openIndex(dirfd, "1.", 0, "bench", true, false, false, nullptr, &err, nullptr, 95);
}

sqlite3 *open_fts(const std::string &path) {
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    return db;
}

// Drops the cached pages of every file of the directory (none may be mapped meanwhile).
void drop_cache(const std::string &path) {
    DIR *d = opendir(path.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        // Passes over "." and ".." along with any other dot file.
        if (e->d_name[0] == '.') continue;
        // Written back first, because the kernel drops only clean pages on POSIX_FADV_DONTNEED.
        // The zero offset and length cover the whole file.
        const int fd = open((path + "/" + e->d_name).c_str(), O_RDONLY);
        if (fd < 0) continue;
        (void)fdatasync(fd);
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
    closedir(d);
}

// Query words: lower-case ASCII words of 5 to 12 letters seen at least three times, spread over
// the alphabet by taking every n-th of them in order.
std::vector<std::string> pick_words(const std::map<std::string, int> &seen) {
    std::vector<std::string> common;
    for (const auto &[w, n] : seen)
        if (n >= 3) common.push_back(w);
    std::vector<std::string> out;
    // With 1000 common words the step is 15, and indices 0, 15, ... 945 give the 64 words; the
    // size test in the loop stops it there, although index 960 exists. With fewer than 128 words
    // the step is 1 and the first 64 at most are taken.
    const size_t step = std::max<size_t>(1, common.size() / kQueryWords);
    for (size_t i = 0; i < common.size() && out.size() < kQueryWords; i += step)
        out.push_back(common[i]);
    return out;
}

Fixture *gFixture = nullptr;

Fixture &fixture() {
    // A function-local static, so the costly build runs once, on the first call, whichever
    // benchmark makes it.
    static Fixture *f = [] {
        // Published at once, so that main can release what was built even if the setup returns
        // early.
        auto *f = gFixture = new Fixture();
        f->dir = new kibench::Scratch("term-lookup");
        int err = 0;
        ContentIndexPtr ci =
            createIndex(f->dir->dirfd, "1.", 0, "bench", true, false, false, false, true, &err, 95);
        sqlite3 *db = nullptr;
        sqlite3_open(f->ftsPath().c_str(), &db);
        // content='' makes the FTS5 table keep only its index, not the texts. The 'row' vocabulary
        // has one row per distinct term, so counting its rows counts terms. BEGIN puts all inserts
        // into one transaction, ended by the COMMIT below.
        sqlite3_exec(db,
                     "CREATE VIRTUAL TABLE t USING fts5(body, content='');"
                     "CREATE VIRTUAL TABLE v USING fts5vocab(t, 'row');"
                     "BEGIN",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &insert, nullptr);
        std::map<std::string, int> seen;
        uint64_t oid = 1;
        size_t docs = 0;
        f->missing =
            kibench::for_each_corpus_file(kStride, [&](const std::string &, std::string text) {
                TSStringRef s =
                    TSStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(text.data()),
                                            TSIndex(text.size()), kTSStringEncodingUTF8, false);
                if (!s || text.empty()) return;  // not UTF-8
                // The key is the integer 0 carried in a pointer, not an address to read.
                const void *keys[] = {reinterpret_cast<const void *>(uintptr_t(0))};
                const void *values[] = {s};
                TSDictionaryRef fields = TSDictionaryCreate(nullptr, keys, values, 1, nullptr,
                                                            &kTSTypeDictionaryValueCallBacks);
                TSRelease(s);
                if (add(ci, fields, oid) != 0) f->missing = "document refused";
                TSRelease(fields);
                // The rowid equals the oid just given to the content index. It advances only here,
                // so skipped texts leave no gap and both stores number the documents alike.
                sqlite3_bind_int64(insert, 1, int64_t(oid++));
                sqlite3_bind_text(insert, 2, text.data(), int(text.size()), SQLITE_STATIC);
                if (sqlite3_step(insert) != SQLITE_DONE) f->missing = "FTS5 insert failed";
                sqlite3_reset(insert);
                ++docs;
                std::string w;
                // The added space ends a word that runs up to the end of the text. Anything but an
                // ASCII letter ends a word in the "C" locale, so "abc1def" is seen as "abc" and
                // "def", both too short to count.
                for (char c : text + " ") {
                    if (isalpha(static_cast<unsigned char>(c))) {
                        w += char(tolower(static_cast<unsigned char>(c)));
                        continue;
                    }
                    if (w.size() >= 5 && w.size() <= 12) ++seen[w];
                    w.clear();
                }
            });
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        if (f->missing.empty() && docs == 0) f->missing = "the corpus holds no text";
        // Flushed and synced before the index is freed, since the lookups run on a copy reopened
        // from the files.
        if (f->missing.empty() &&
            (index_FlushCache(ci, false, nullptr, nullptr) != 0 || kibench::full_sync(ci) != 0))
            f->missing = "content index flush or sync failed";
        freeIndex(ci);
        // Leaves ci and db null and words empty, which is why the benchmarks test missing before
        // they use any of them.
        if (!f->missing.empty()) return f;
        f->words = pick_words(seen);
        f->ci = open_index(f->dir->dirfd);
        f->db = open_fts(f->ftsPath());
        if (!f->ci || !f->db || f->words.empty()) f->missing = "could not reopen the indexes";
        return f;
    }();
    return *f;
}

// Needs a usable fixture: without words the result is empty, and the callers take an index modulo
// its size.
std::vector<Query> queries(Kind kind) {
    std::vector<Query> out;
    for (const std::string &w : fixture().words) {
        Query q;
        switch (kind) {
            case kExact:
                q.pattern = q.low = w;
                break;
            case kContext:
                q.pattern = q.low = w;
                q.icu.reset(icu_search_context_create(w.c_str(), "en", true, true, true, true),
                            icu_ctx_release);
                break;
            case kPrefix:
                // Words have at least 5 letters, so the 3-letter prefix here, and the 2 first and
                // 2 last letters below, always exist and never overlap.
                q.low = w.substr(0, 3);
                q.pattern = q.low + "*";
                break;
            case kWildcard:
                q.low = w.substr(0, 2);
                q.pattern = q.glob = q.low + "*" + w.substr(w.size() - 2);
                break;
        }
        if (kind != kExact && kind != kContext) {
            q.high = q.low;
            // Makes the exclusive upper bound of the range: prefix "rep" gives high "req", and
            // wildcard "re*rt" gives "rf". The last character is a lower-case letter, so adding
            // one cannot overflow; after 'z' comes '{'.
            q.high.back() = char(q.high.back() + 1);
        }
        out.push_back(q);
    }
    return out;
}

// Latency percentiles of the samples (microseconds) as counters.
void report(benchmark::State &state, std::vector<double> &samples, uint64_t found) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double p) {
        // The index is cut down to a whole number: of 200 samples p50 is element 100 and p99
        // element 198, counted from 0 in sorted order. The min keeps the index in range for a p of
        // 1.
        return samples[std::min(samples.size() - 1, size_t(p * samples.size()))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    // An average over all lookups, including those that found nothing.
    state.counters["terms_per_lookup"] = double(found) / double(samples.size());
    state.SetItemsProcessed(int64_t(samples.size()));
}

using Clock = std::chrono::steady_clock;

double micros(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

// One lookup; the number of terms it recorded.
uint64_t ci_lookup(ContentIndexPtr ci, const Query &q) {
    QueryNode node{};
    node.flags = kFold;
    node.propertyId = q.icu ? 0 : kQNAnyProperty;
    // The node only borrows the context and the pattern text from q, which must outlive the
    // search.
    node.icu = q.icu.get();
    node.term = q.pattern.c_str();
    node.termLength = uint32_t(q.pattern.size());
    OQueue_offset_t queue;
    oqinit_offset_t(&queue, 4);
    // bt_findBulk takes arrays of nodes and queues; this is a batch of one, with one queue for the
    // one node.
    OQueue_offset_t *queues[] = {&queue};
    int rc = 0;
    (void)bt_findBulk(&ci->trie, nullptr, nullptr, 1, &node, queues, nullptr, nullptr, &rc);
    // Read before the queue is disposed of.
    const uint64_t n = queue.top;
    oqdispose_offset_t(&queue);
    // A failed search counts as zero terms and does not stop the run, so a low terms_per_lookup
    // can also mean errors.
    return rc == 0 ? n : 0;
}

sqlite3_stmt *prepare_fts(sqlite3 *db, Kind kind) {
    // The parameters must match what queries() fills in: ?2 needs high, set for prefix and
    // wildcard, and ?3 needs glob, set for wildcard only. The range in the wildcard query limits
    // the scan, and GLOB then tests the terms inside it.
    const char *sql =
        kind == kExact || kind == kContext ? "SELECT count(*) FROM v WHERE term = ?1"
        : kind == kPrefix
            ? "SELECT count(*) FROM v WHERE term >= ?1 AND term < ?2"
            : "SELECT count(*) FROM v WHERE term >= ?1 AND term < ?2 AND term GLOB ?3";
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    return st;
}

uint64_t fts_lookup(sqlite3_stmt *st, const Query &q) {
    // SQLITE_STATIC makes SQLite use the strings in place, so q must stay unchanged until the
    // statement has been stepped and reset.
    sqlite3_bind_text(st, 1, q.low.data(), int(q.low.size()), SQLITE_STATIC);
    if (!q.high.empty()) sqlite3_bind_text(st, 2, q.high.data(), int(q.high.size()), SQLITE_STATIC);
    if (!q.glob.empty()) sqlite3_bind_text(st, 3, q.glob.data(), int(q.glob.size()), SQLITE_STATIC);
    uint64_t n = 0;
    if (sqlite3_step(st) == SQLITE_ROW) n = uint64_t(sqlite3_column_int64(st, 0));
    // Ends the read and readies the statement for the next lookup; the bindings survive a reset
    // but are set anew by each call.
    sqlite3_reset(st);
    return n;
}

void BM_ContentIndexLookup(benchmark::State &state, Kind kind, bool cold) {
    Fixture &f = fixture();
    // This test also guarantees that there is at least one word, so the modulo in the loop never
    // divides by zero.
    if (!f.missing.empty()) {
        state.SkipWithError(f.missing.c_str());
        return;
    }
    const std::vector<Query> qs = queries(kind);
    std::vector<double> samples;
    uint64_t found = 0;
    size_t next = 0;
    for (auto _ : state) {
        // Takes the queries in turn: 5000 warm iterations pass through 64 words about 78 times,
        // 200 cold ones about 3 times.
        const Query &q = qs[next++ % qs.size()];
        if (cold) {
            freeIndex(f.ci);
            drop_cache(f.dir->path);
            // Stored in the fixture, not in a local, because later benchmarks and main go on with
            // this handle.
            f.ci = open_index(f.dir->dirfd);
        }
        const auto start = Clock::now();
        found += ci_lookup(f.ci, q);
        const auto end = Clock::now();
        // Manual timing: only the span between the two clock reads counts, so the reopening above
        // stays out of the result. The library wants seconds here, while the samples are kept in
        // microseconds.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        samples.push_back(micros(start, end));
    }
    report(state, samples, found);
}

void BM_Fts5VocabLookup(benchmark::State &state, Kind kind, bool cold) {
    Fixture &f = fixture();
    if (!f.missing.empty()) {
        state.SkipWithError(f.missing.c_str());
        return;
    }
    const std::vector<Query> qs = queries(kind);
    std::vector<double> samples;
    uint64_t found = 0;
    size_t next = 0;
    sqlite3_stmt *st = prepare_fts(f.db, kind);
    for (auto _ : state) {
        const Query &q = qs[next++ % qs.size()];
        if (cold) {
            // Finalized before the close, because sqlite3_close refuses with SQLITE_BUSY while a
            // statement is open. The statement belongs to the old connection, so a new one is
            // prepared after the reopening.
            sqlite3_finalize(st);
            sqlite3_close(f.db);
            drop_cache(f.dir->path);
            f.db = open_fts(f.ftsPath());
            st = prepare_fts(f.db, kind);
        }
        const auto start = Clock::now();
        found += fts_lookup(st, q);
        const auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        samples.push_back(micros(start, end));
    }
    // Must come before main closes the connection, for the same reason.
    sqlite3_finalize(st);
    report(state, samples, found);
}

void register_all() {
    const struct {
        const char *name;
        Kind kind;
    } kinds[] = {{"term", kExact},
                 {"prefix", kPrefix},
                 {"wildcard", kWildcard},
                 {"context", kContext}};
    // Registers 16 benchmarks: warm before cold, and for each kind the content index directly
    // followed by FTS5, so that the pairs stand together in the output.
    for (const bool cold : {false, true}) {
        for (const auto &k : kinds) {
            const std::string suffix = std::string("/") + k.name + (cold ? "/cold" : "/warm");
            // Fixed counts, so the percentiles rest on a known number of samples; cold runs get
            // fewer because each iteration also reopens a store.
            const int iterations = cold ? 200 : 5000;
            benchmark::RegisterBenchmark(("BM_ContentIndexLookup" + suffix).c_str(),
                                         BM_ContentIndexLookup, k.kind, cold)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond)
                ->Iterations(iterations);
            benchmark::RegisterBenchmark(("BM_Fts5VocabLookup" + suffix).c_str(),
                                         BM_Fts5VocabLookup, k.kind, cold)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond)
                ->Iterations(iterations);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Has to precede RunSpecifiedBenchmarks, which runs only what is registered by then.
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Null if no benchmark touched the fixture, for example when a filter matched none. Calling
    // fixture() here instead would build both indexes just to free them.
    if (gFixture) {
        freeIndex(gFixture->ci);
        sqlite3_close(gFixture->db);
        // Last, after both stores are closed, as their files live in this directory.
        delete gFixture->dir;  // removes the files
    }
    return 0;
}
