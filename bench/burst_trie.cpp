// Burst-trie term dictionary: terms merged per second (the per-term merge driver over terms in
// ascending order, 10^5 to 10^7 of them) and exact and prefix lookups per second on 10^6 terms,
// warm and with the trie's pages dropped first (cold), beside std::map and an SQLite FTS5
// vocabulary table over the same terms. Terms are the corpus's words, extended with numbered
// forms up to the count. KESTRUM_CORPUS names the corpus directory (default /tmp/kcorpus).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "BenchCorpus.h"
#include "contentindex/BurstTrie.h"

namespace {

using kibench::corpus_dir;

// The distinct words of the manifest's files, in manifest order, until limit are found.
void collect_words(std::set<std::string> &words, size_t limit) {
    // The lambda returns bool, so returning false at the limit ends the walk over the manifest as
    // well as the current file.
    kibench::for_each_corpus_file(1, [&](const std::string &, const std::string &text) {
        // A new w for each file keeps the end of one text from joining the start of the next.
        std::string w;
        for (char c : text) {
            // Checked before each character, and a character adds at most one word, so the set
            // never grows past limit.
            if (words.size() >= limit) return false;
            if (std::isalnum(static_cast<unsigned char>(c))) {
                w += char(std::tolower(static_cast<unsigned char>(c)));
            } else if (!w.empty()) {
                // Words of 60 bytes or more are left out, but w is cleared either way so that the
                // next word starts empty.
                if (w.size() < 60) words.insert(w);
                w.clear();
            }
        }
        return true;
    });
}

// n distinct terms in ascending order, or empty without a corpus.
const std::vector<std::string> &terms(size_t n) {
    // Results are kept per n. A std::map does not move its elements when others are added, so
    // references returned earlier stay valid.
    static std::map<size_t, std::vector<std::string>> cache;
    auto it = cache.find(n);
    if (it != cache.end()) return it->second;
    // The corpus is read once for all values of n. The list is sorted and holds at most 200000
    // words.
    static std::vector<std::string> words = [] {
        std::set<std::string> w;
        collect_words(w, 200000);
        return std::vector<std::string>(w.begin(), w.end());
    }();
    std::vector<std::string> out;
    if (!words.empty()) {
        std::set<std::string> all(words.begin(), words.begin() + std::min(words.size(), n));
        // Appends 0 to every word, then 1, and so on: for the words a, b and c the order is a0,
        // b0, c0, a1. The loop tests the size of the set rather than k, because a form such as a0
        // may already be a corpus word and then adds nothing.
        for (size_t k = 0; all.size() < n; ++k)
            all.insert(words[k % words.size()] + std::to_string(k / words.size()));
        // The set hands the terms out in ascending byte order, which the trie merge and the end
        // hints of the map inserts depend on.
        out.assign(all.begin(), all.end());
    }
    return cache[n] = std::move(out);
}

bool skip_without_corpus(benchmark::State &state, const std::vector<std::string> &t) {
    if (t.empty()) {
        state.SkipWithError(("no corpus at " + corpus_dir()).c_str());
        return true;
    }
    return false;
}

// Owns a temporary directory, its descriptor and a writable trie stored in it under the name
// prefix 1. and used by the merge and lookup benchmarks.
struct TrieDir {
    std::string path;
    int fd = -1;
    Trie t;
    TrieDir() {
        char tmpl[] = "/tmp/bench-trie-XXXXXX";
        path = mkdtemp(tmpl);
        fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
        bt_initTrie(&t, true);
        if (!bt_openTrie(&t, fd, "1.", kTermInfoTypeId, false, false, 95)) abort();
    }
    // The order matters: the trie is freed before its files are deleted, the deletion needs fd
    // still open, and rmdir succeeds only on an empty directory.
    ~TrieDir() {
        bt_freeTrie(&t);
        bt_deleteTrie(fd, "1.", false);
        close(fd);
        rmdir(path.c_str());
    }
    // Feeds the terms one by one through the merge callback with a single context. They must be in
    // ascending order, and each length must fit in 16 bits; those from terms are corpus words
    // under 60 bytes plus a few digits.
    void merge(const std::vector<std::string> &ts) {
        auto *mc = new bt_merge_context;
        bt_mcontext_init(mc, &t, kTermInfoTypeId, 1, nullptr, nullptr);
        (void)bt_guarded(&t, [&] {
            for (const std::string &s : ts)
                (void)bt_mergeCallback(uint16_t(s.size()),
                                       reinterpret_cast<const uint8_t *>(s.data()), mc);
            return 0;
        });
        delete mc;
    }
    // Makes the next lookups start cold. The trie is synced first because posix_fadvise does not
    // drop dirty pages, and the mappings are released before the files are advised because pages
    // still mapped stay in the page cache.
    void drop_pages() {
        StorageWindow &w = t.flatStore._window1;
        (void)bt_syncTrie(&t);
        madvise(w.memory, w.mappedEnd - w.mappedStart, MADV_DONTNEED);
        madvise(t.bases.memory, t.bases.size, MADV_DONTNEED);
        madvise(t.baseFat, size_t(t.fatCapacity) * kFatNodeBytes, MADV_DONTNEED);
        for (const char *n : {"1.indexArrays", "1.indexCompactDirectory", "1.indexDirectory"}) {
            const int f = openat(fd, n, O_RDONLY);
            // Offset 0 with length 0 covers the file through to its end.
            posix_fadvise(f, 0, 0, POSIX_FADV_DONTNEED);
            close(f);
        }
    }
};

void BM_trie_merge(benchmark::State &state) {
    const auto &t = terms(size_t(state.range(0)));
    if (skip_without_corpus(state, t)) return;
    for (auto _ : state) {
        state.PauseTiming();
        // Allocated on the heap so that the delete can fall inside the paused section; a local
        // would be destroyed after timing had resumed.
        auto *d = new TrieDir;
        state.ResumeTiming();
        d->merge(t);
        state.PauseTiming();
        delete d;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}
// One iteration per size, since a single merge already handles up to 10^7 terms.
BENCHMARK(BM_trie_merge)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_std_map_insert(benchmark::State &state) {
    const auto &t = terms(size_t(state.range(0)));
    if (skip_without_corpus(state, t)) return;
    for (auto _ : state) {
        std::map<std::string, uint32_t> m;
        uint32_t id = 1;
        // The terms ascend, so the end is always the right hint and each insertion takes amortized
        // constant time. This is the map's best case.
        for (const std::string &s : t) m.emplace_hint(m.end(), s, id++);
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}
BENCHMARK(BM_std_map_insert)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

constexpr size_t kLookupTerms = 1000000;
// Lookups per iteration; the item rates of the lookup benchmarks count these probes.
constexpr int kBatch = 10000;

// The fixed seed makes every call pick the same terms, so the trie, the map and FTS5 answer
// identical probes. The term list must not be empty, which callers check first.
std::vector<std::string> probes(bool prefix) {
    const auto &t = terms(kLookupTerms);
    std::mt19937 rng(7);
    std::vector<std::string> p;
    for (int i = 0; i < kBatch; ++i) {
        std::string s = t[rng() % t.size()];
        // A prefix is the first four bytes, or the whole term when it is shorter.
        if (prefix) s = s.substr(0, std::min<size_t>(s.size(), 4));
        p.push_back(s);
    }
    return p;
}

// Built on the first call and shared by all four lookup variants, so the merge of 10^6 terms is
// paid once and outside the timed loops.
TrieDir &lookup_trie() {
    static TrieDir *d = [] {
        auto *d = new TrieDir;
        d->merge(terms(kLookupTerms));
        return d;
    }();
    return *d;
}

// state.range(0): 0 warm, 1 cold; range(1): 0 exact, 1 prefix (results counted as items).
void BM_trie_lookup(benchmark::State &state) {
    const auto &t = terms(kLookupTerms);
    if (skip_without_corpus(state, t)) return;
    TrieDir &d = lookup_trie();
    const bool cold = state.range(0), prefix = state.range(1);
    const std::vector<std::string> p = probes(prefix);
    int64_t found = 0;
    for (auto _ : state) {
        // Pages are dropped once per batch, not per probe, so later probes in a batch can find
        // pages that earlier ones brought in.
        if (cold) {
            state.PauseTiming();
            d.drop_pages();
            state.ResumeTiming();
        }
        for (const std::string &s : p) {
            const auto *b = reinterpret_cast<const uint8_t *>(s.data());
            if (prefix) {
                (void)bt_findPrefix(
                    &d.t, b, uint32_t(s.size()), nullptr,
                    [](uint32_t, const uint8_t *, uint64_t, uint64_t, void *c) {
                        ++*static_cast<int64_t *>(c);
                    },
                    &found);
            } else {
                uint64_t a, x;
                found += bt_findTerm(&d.t, b, uint32_t(s.size()), &a, &x) == 0;
            }
        }
    }
    // Items are the 10000 probes in both modes. Matches go into the results counter, where a
    // prefix probe may add many.
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    state.counters["results"] = double(found) / double(state.iterations());
}
BENCHMARK(BM_trie_lookup)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_std_map_lookup(benchmark::State &state) {
    const auto &t = terms(kLookupTerms);
    if (skip_without_corpus(state, t)) return;
    static const std::map<std::string, uint32_t> m = [&] {
        std::map<std::string, uint32_t> m;
        uint32_t id = 1;
        for (const std::string &s : t) m.emplace_hint(m.end(), s, id++);
        return m;
    }();
    const bool prefix = state.range(0);
    const std::vector<std::string> p = probes(prefix);
    int64_t found = 0;
    for (auto _ : state) {
        for (const std::string &s : p) {
            if (prefix) {
                // Terms sharing a prefix are adjacent in the ordered map, so the scan starts at
                // the first term not below s and ends at the first that does not begin with it.
                // Among car, cat, cat0, cats and cause, the prefix cat counts three.
                for (auto it = m.lower_bound(s);
                     it != m.end() && it->first.compare(0, s.size(), s) == 0; ++it)
                    ++found;
            } else {
                // Exact probes are drawn from the very terms in the map, so each adds 1 and
                // results comes to 10000 per iteration.
                found += m.count(s);
            }
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    state.counters["results"] = double(found) / double(state.iterations());
}
BENCHMARK(BM_std_map_lookup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The FTS5 vocabulary table of an index whose rows hold the terms, 1000 to a row.
sqlite3 *fts5_db() {
    static sqlite3 *db = [] {
        sqlite3 *db = nullptr;
        const std::string path = "/tmp/bench-trie-fts5-" + std::to_string(getpid()) + ".db";
        unlink(path.c_str());
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return (sqlite3 *)nullptr;
        // Once unlinked, the open database stays usable through its connection, and its space is
        // freed when that closes, so no file is left in /tmp.
        unlink(path.c_str());
        // Fails when SQLite lacks FTS5. The null is then kept in the static, so later runs skip
        // too without trying again.
        if (sqlite3_exec(db,
                         "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                         "CREATE VIRTUAL TABLE ft USING fts5(body, tokenize='ascii');"
                         "CREATE VIRTUAL TABLE v USING fts5vocab(ft, 'row');",
                         nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return (sqlite3 *)nullptr;
        }
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *ins;
        sqlite3_prepare_v2(db, "INSERT INTO ft(body) VALUES (?)", -1, &ins, nullptr);
        const auto &t = terms(kLookupTerms);
        // 10^6 terms make 1000 rows. The terms hold only letters and digits, so the space between
        // them is enough for the tokenizer to keep each one whole.
        for (size_t i = 0; i < t.size(); i += 1000) {
            std::string row;
            for (size_t k = i; k < std::min(t.size(), i + 1000); ++k) row += t[k] + " ";
            sqlite3_bind_text(ins, 1, row.c_str(), int(row.size()), SQLITE_TRANSIENT);
            sqlite3_step(ins);
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        return db;
    }();
    return db;
}

void BM_fts5vocab_lookup(benchmark::State &state) {
    const auto &t = terms(kLookupTerms);
    if (skip_without_corpus(state, t)) return;
    sqlite3 *db = fts5_db();
    if (!db) {
        state.SkipWithError("SQLite without FTS5");
        return;
    }
    const bool prefix = state.range(0);
    sqlite3_stmt *q;
    // The upper bound for a prefix is the prefix followed by byte ff. No ASCII term contains that
    // byte, so the range covers every term that begins with the prefix and nothing after them.
    sqlite3_prepare_v2(db,
                       prefix ? "SELECT count(*) FROM v WHERE term >= ?1 AND term < ?1 || x'ff'"
                              : "SELECT doc FROM v WHERE term = ?1",
                       -1, &q, nullptr);
    const std::vector<std::string> p = probes(prefix);
    int64_t found = 0;
    for (auto _ : state) {
        for (const std::string &s : p) {
            sqlite3_bind_text(q, 1, s.c_str(), int(s.size()), SQLITE_TRANSIENT);
            // The prefix query returns a single row holding its count, while the exact query
            // returns a row only when the term exists, which counts as 1.
            if (sqlite3_step(q) == SQLITE_ROW) found += prefix ? sqlite3_column_int64(q, 0) : 1;
            sqlite3_reset(q);
        }
    }
    sqlite3_finalize(q);
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    state.counters["results"] = double(found) / double(state.iterations());
}
BENCHMARK(BM_fts5vocab_lookup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
