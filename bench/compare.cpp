// One corpus side by side: the example host (`kestrum index`, syncs every 5,000 files and at the
// end, commits included) against SQLite FTS5, contentless and with content, each given the same
// files (name, and the text the host takes from each, 5,000 rows per committed transaction).
// Every indexing run is a child process on a fresh directory, so peak RSS is the engine's own;
// three repetitions, medians reported. Then queries made from the corpus run on the last index
// of each engine: terms (rare: document frequency 2 to 5, medium, common), two words ANDed,
// phrases of two and three words, prefixes of three to five letters and file-name globs
// ("*.ext", "stem*"), each to its last matching id, three times (the median kept). The kestrum
// side goes through KIQueryCreate and KIExecuteQuery under the invoking user's context, file
// names through kQVItemFSName and text through kQVItemTextContent, both with the c and d
// modifiers. At the end one table: docs/s, MB/s, index size over corpus, peak RSS, p50 and p95
// per kind, and how many queries of each kind get the same hit count from every engine.
// Query words are words that both tokenizers see alike: ASCII letters only, never touching a
// digit, an apostrophe, a period, a colon or an underscore between letters, nor in camel case.
// Contentless FTS5 keeps no names, so it answers the globs by name token (a looser match) and is
// left out of their agreement.
// Corpus: $KESTRUM_CORPUS (default /tmp/kcorpus), made by bench/compare/make-corpus.sh.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kestrum/KIQuery.h>
#include <kestrum/KIResultQueue.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "BenchScratch.h"
#include "ItemText.h"
#include "Session.h"

namespace {

constexpr size_t kTextCap = 4u << 20;   // the host's text cap, applied to the peers as well
constexpr size_t kGzipCap = 16u << 20;  // and its inflation cap
constexpr int kCommitEvery = 5000;

struct Corpus {
    std::string root, why;
    std::vector<std::string> files;
    uint64_t bytes = 0;
};

thread_local Corpus *gWalk;

const Corpus &corpus() {
    static Corpus c = [] {
        Corpus c;
        const char *env = std::getenv("KESTRUM_CORPUS");
        c.root = env && *env ? env : "/tmp/kcorpus";
        struct stat st {};
        if (stat(c.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            c.why = "no corpus at " + c.root + " (bench/compare/make-corpus.sh builds it)";
            return c;
        }
        gWalk = &c;
        nftw(
            c.root.c_str(),
            [](const char *path, const struct stat *s, int type, FTW *) {
                if (type == FTW_F && S_ISREG(s->st_mode)) {
                    gWalk->files.emplace_back(path);
                    gWalk->bytes += uint64_t(s->st_size);
                }
                return 0;
            },
            64, FTW_PHYS);
        if (c.files.empty()) c.why = "empty corpus at " + c.root;
        return c;
    }();
    return c;
}

uint64_t allocated_bytes(const std::string &dir) {
    static thread_local uint64_t total;
    total = 0;
    nftw(
        dir.c_str(),
        [](const char *, const struct stat *s, int type, FTW *) {
            if (type == FTW_F) total += uint64_t(s->st_blocks) * 512;
            return 0;
        },
        64, FTW_PHYS);
    return total;
}

struct ChildRun {
    bool ok = false;
    double seconds = 0;
    long maxRssKiB = 0;
};

// Runs body in a child process (its exit status: body's result) and measures it.
template <typename F>
ChildRun in_child(F body) {
    ChildRun r;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    rusage use{};
    if (pid < 0 || wait4(pid, &status, 0, &use) != pid) return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.maxRssKiB = use.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

enum Engine { kKestrum, kFTS5Contentless, kFTS5Content, kEngines };
const char *const kEngineNames[kEngines] = {"kestrum", "FTS5 contentless", "FTS5 content"};

// Per engine: the figures of each indexing run, and the directory of the last one, kept for the
// queries.
struct IndexRun {
    double docsPerS, mbPerS, indexOverCorpus, peakRssMiB;
};
std::vector<IndexRun> gRuns[kEngines];
std::unique_ptr<kibench::Scratch> gKept[kEngines];

void report(benchmark::State &state, Engine e, const Corpus &c, const ChildRun &r,
            uint64_t indexBytes) {
    gRuns[e].push_back({double(c.files.size()) / r.seconds, double(c.bytes) / 1e6 / r.seconds,
                        double(indexBytes) / double(c.bytes), double(r.maxRssKiB) / 1024.0});
    state.SetIterationTime(r.seconds);
    state.SetItemsProcessed(int64_t(c.files.size()));
    state.SetBytesProcessed(int64_t(c.bytes));
    state.counters["docs_per_s"] = double(c.files.size()) / r.seconds;
    state.counters["MB_per_s"] = double(c.bytes) / 1e6 / r.seconds;
    state.counters["index_over_corpus"] = double(indexBytes) / double(c.bytes);
    state.counters["peak_rss_MiB"] = double(r.maxRssKiB) / 1024.0;
}

// Indexes the corpus into dir with the host; the child's figures.
ChildRun kestrum_index(const Corpus &c, const std::string &dir) {
    const std::string index = dir + "/index";
    return in_child([&] {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(KESTRUM_HOST, KESTRUM_HOST, "index", index.c_str(), c.root.c_str(), "--sync-every",
              "5000", "--no-progress", static_cast<char *>(nullptr));
        return 127;
    });
}

void BM_KestrumIndex(benchmark::State &state) {
    const Corpus &c = corpus();
    if (!c.why.empty()) return state.SkipWithError(c.why.c_str());
    for (auto _ : state) {
        auto dir = std::make_unique<kibench::Scratch>("compare-kestrum");
        const ChildRun r = kestrum_index(c, dir->path);
        if (!r.ok) return state.SkipWithError("kestrum index failed");
        report(state, kKestrum, c, r, allocated_bytes(dir->path + "/index"));
        gKept[kKestrum] = std::move(dir);
    }
}

// The text the host takes from the file at path ("" when it takes none).
std::string file_text(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) != 0) st.st_size = 0;
    std::string text = kestrum::item_text(fd, int64_t(st.st_size),
                                          std::strrchr(path.c_str(), '/') + 1, kTextCap, kGzipCap)
                           .text;
    if (fd >= 0) close(fd);
    return text;
}

int fts5_insert_all(const std::string &db, bool contentless) {
    const Corpus &c = corpus();
    sqlite3 *h = nullptr;
    if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) return 1;
    const char *create = contentless
                             ? "CREATE VIRTUAL TABLE docs USING fts5(name, body, content='')"
                             : "CREATE VIRTUAL TABLE docs USING fts5(name, body)";
    if (sqlite3_exec(h, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                     nullptr) != SQLITE_OK ||
        sqlite3_exec(h, create, nullptr, nullptr, nullptr) != SQLITE_OK)
        return 1;
    sqlite3_stmt *insert = nullptr;
    if (sqlite3_prepare_v2(h, "INSERT INTO docs(rowid, name, body) VALUES(?, ?, ?)", -1, &insert,
                           nullptr) != SQLITE_OK)
        return 1;
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    for (size_t i = 0; i < c.files.size(); ++i) {
        const std::string &path = c.files[i];
        const char *name = std::strrchr(path.c_str(), '/') + 1;
        const std::string body = file_text(path);
        sqlite3_bind_int64(insert, 1, int64_t(i) + 1);
        sqlite3_bind_text(insert, 2, name, -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, body.data(), int(body.size()), SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) return 1;
        sqlite3_reset(insert);
        if ((i + 1) % kCommitEvery == 0) {
            sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
        }
    }
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert);
    sqlite3_exec(h, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    return sqlite3_close(h) == SQLITE_OK ? 0 : 1;
}

ChildRun fts5_index(const std::string &dir, bool contentless) {
    const std::string db = dir + "/fts.db";
    return in_child([&] { return fts5_insert_all(db, contentless); });
}

void fts5(benchmark::State &state, bool contentless) {
    const Corpus &c = corpus();
    if (!c.why.empty()) return state.SkipWithError(c.why.c_str());
    const Engine e = contentless ? kFTS5Contentless : kFTS5Content;
    for (auto _ : state) {
        auto dir = std::make_unique<kibench::Scratch>(contentless ? "compare-fts5-contentless"
                                                                  : "compare-fts5-content");
        const ChildRun r = fts5_index(dir->path, contentless);
        if (!r.ok) return state.SkipWithError("FTS5 indexing failed");
        report(state, e, c, r, allocated_bytes(dir->path));
        gKept[e] = std::move(dir);
    }
}

void BM_FTS5Contentless(benchmark::State &state) { fts5(state, true); }
void BM_FTS5Content(benchmark::State &state) { fts5(state, false); }

// ---- Queries ----

enum Kind {
    kTermRare,
    kTermMedium,
    kTermCommon,
    kAndTwo,
    kPhraseTwo,
    kPhraseThree,
    kPrefix,
    kGlobExt,
    kGlobStem,
    kKinds
};
const char *const kKindNames[kKinds] = {"term_rare",  "term_medium",  "term_common",
                                        "and_two",    "phrase_two",   "phrase_three",
                                        "prefix_3_5", "glob_ext",     "glob_stem"};
constexpr size_t kPerKind = 20;

struct Query {
    Kind kind;
    std::vector<std::string> words;  // lower-case ASCII; a glob's extension or stem
};

bool token_byte(unsigned char c) { return std::isalnum(c) || c >= 0x80; }
bool joiner(unsigned char c) { return c == '.' || c == ':' || c == '\'' || c == '_'; }

// Word statistics of the corpus texts, as both engines would see the words.
struct WordStats {
    std::unordered_map<std::string, uint32_t> df;
    std::unordered_set<std::string> unclean;  // seen somewhere the tokenizers may differ
    std::vector<std::array<std::string, 3>> runs;  // three adjacent words of sampled texts
    std::map<std::string, uint32_t> extensions;
    std::vector<std::string> stems;  // first four letters of names that begin with four
};

// Adds one text: each token (a run of ASCII letters and digits and of non-ASCII bytes) is a
// word when it is ASCII letters only, 3 to 40 of them, with no lower-to-upper change and no joiner
// between it and a neighbouring token; the letter runs of other tokens are unclean.
void add_text(WordStats &w, const std::string &text, bool sample, std::mt19937 &rng) {
    std::vector<std::string> tokens;  // "" for a token that is not a word
    std::unordered_set<std::string> seen;
    const size_t n = text.size();
    auto mark_unclean = [&](size_t i, size_t j) {
        for (size_t a = i; a < j;) {
            if (!std::isalpha((unsigned char)text[a])) {
                ++a;
                continue;
            }
            size_t b = a;
            std::string run;
            while (b < j && std::isalpha((unsigned char)text[b]))
                run += char(std::tolower((unsigned char)text[b++]));
            if (run.size() >= 3) w.unclean.insert(run);
            a = b;
        }
    };
    for (size_t i = 0; i < n;) {
        if (!token_byte((unsigned char)text[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        bool alpha = true, camel = false;
        for (; j < n && token_byte((unsigned char)text[j]); ++j) {
            const unsigned char c = (unsigned char)text[j];
            alpha = alpha && std::isalpha(c);
            if (j > i && std::isupper(c) && std::islower((unsigned char)text[j - 1])) camel = true;
        }
        const bool joined = (i >= 2 && joiner((unsigned char)text[i - 1]) &&
                             token_byte((unsigned char)text[i - 2])) ||
                            (j + 1 < n && joiner((unsigned char)text[j]) &&
                             token_byte((unsigned char)text[j + 1]));
        if (alpha && !camel && !joined && j - i >= 3 && j - i <= 40) {
            std::string word;
            for (size_t k = i; k < j; ++k) word += char(std::tolower((unsigned char)text[k]));
            if (seen.insert(word).second) ++w.df[word];
            tokens.push_back(std::move(word));
        } else {
            mark_unclean(i, j);
            tokens.emplace_back();
        }
        i = j;
    }
    if (!sample || tokens.size() < 3) return;
    for (int tries = 0; tries < 8; ++tries) {
        const size_t at = std::uniform_int_distribution<size_t>(0, tokens.size() - 3)(rng);
        if (tokens[at].empty() || tokens[at + 1].empty() || tokens[at + 2].empty()) continue;
        w.runs.push_back({tokens[at], tokens[at + 1], tokens[at + 2]});
        return;
    }
}

void add_name(WordStats &w, const std::string &name) {
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size() && name.size() - dot <= 6) {
        std::string ext;
        bool ok = true;
        for (size_t k = dot + 1; k < name.size(); ++k) {
            ok = ok && std::isalnum((unsigned char)name[k]);
            ext += char(std::tolower((unsigned char)name[k]));
        }
        if (ok) ++w.extensions[ext];
    }
    if (name.size() >= 4 && std::all_of(name.begin(), name.begin() + 4,
                                        [](char c) { return std::isalpha((unsigned char)c); })) {
        std::string stem;
        for (size_t k = 0; k < 4; ++k) stem += char(std::tolower((unsigned char)name[k]));
        w.stems.push_back(stem);
    }
}

template <class T>
std::vector<T> pick(std::vector<T> from, size_t count, std::mt19937 &rng) {
    std::shuffle(from.begin(), from.end(), rng);
    if (from.size() > count) from.resize(count);
    return from;
}

const std::vector<Query> &queries() {
    static const std::vector<Query> q = [] {
        std::vector<Query> out;
        const Corpus &c = corpus();
        if (!c.why.empty()) return out;
        std::mt19937 rng(49);
        WordStats w;
        for (size_t i = 0; i < c.files.size(); ++i) {
            add_text(w, file_text(c.files[i]), i % 8 == 3, rng);
            add_name(w, std::strrchr(c.files[i].c_str(), '/') + 1);
        }
        const size_t docs = c.files.size();
        std::vector<std::pair<uint32_t, std::string>> byDf;
        for (const auto &[word, n] : w.df)
            if (!w.unclean.count(word)) byDf.push_back({n, word});
        std::sort(byDf.begin(), byDf.end());
        std::vector<std::string> rare, medium, common, broad;
        for (const auto &[n, word] : byDf) {
            if (n >= 2 && n <= 5) rare.push_back(word);
            if (n >= docs / 200 && n <= docs / 50) medium.push_back(word);
            if (n >= docs / 20) broad.push_back(word);
        }
        for (size_t k = 0; k < kPerKind && k < byDf.size(); ++k)
            common.push_back(byDf[byDf.size() - 1 - k].second);
        for (const auto &x : pick(rare, kPerKind, rng)) out.push_back({kTermRare, {x}});
        for (const auto &x : pick(medium, kPerKind, rng)) out.push_back({kTermMedium, {x}});
        for (const auto &x : common) out.push_back({kTermCommon, {x}});
        const std::vector<std::string> left = pick(medium, kPerKind, rng),
                                       right = pick(broad, kPerKind, rng);
        for (size_t k = 0; k < left.size() && k < right.size(); ++k)
            out.push_back({kAndTwo, {left[k], right[k]}});
        // The sampled occurrence of a run is clean itself, which is what a phrase needs.
        const std::vector<std::array<std::string, 3>> runs = pick(w.runs, 2 * kPerKind, rng);
        for (size_t k = 0; k < runs.size(); ++k) {
            if (k % 2 == 0)
                out.push_back({kPhraseTwo, {runs[k][0], runs[k][1]}});
            else
                out.push_back({kPhraseThree, {runs[k][0], runs[k][1], runs[k][2]}});
        }
        std::vector<std::string> prefixes;
        for (const auto &x : pick(medium, kPerKind, rng)) {
            const size_t len = 3 + prefixes.size() % 3;
            if (x.size() > len) prefixes.push_back(x.substr(0, len));
        }
        for (const auto &x : prefixes) out.push_back({kPrefix, {x}});
        std::vector<std::pair<uint32_t, std::string>> exts;
        for (const auto &[e, n] : w.extensions) exts.push_back({n, e});
        std::sort(exts.rbegin(), exts.rend());
        for (size_t k = 0; k < exts.size() && k < kPerKind / 2; ++k)
            out.push_back({kGlobExt, {exts[k].second}});
        std::sort(w.stems.begin(), w.stems.end());
        w.stems.erase(std::unique(w.stems.begin(), w.stems.end()), w.stems.end());
        for (const auto &x : pick(w.stems, kPerKind / 2, rng)) out.push_back({kGlobStem, {x}});
        return out;
    }();
    return q;
}

std::string joined(const std::vector<std::string> &words) {
    std::string s;
    for (const auto &w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

std::string kestrum_query_string(const Query &q) {
    auto text = [](const std::string &v) { return "kQVItemTextContent == \"" + v + "\"cd"; };
    auto name = [](const std::string &v) {
        return "(kQVItemFSName == \"" + v + "\"cd && kQVItemContentType != \"public.folder\")";
    };
    switch (q.kind) {
        case kAndTwo:
            return text(q.words[0]) + " && " + text(q.words[1]);
        case kPrefix:
            return text(q.words[0] + "*");
        case kGlobExt:
            return name("*." + q.words[0]);
        case kGlobStem:
            return name(q.words[0] + "*");
        default:
            return text(joined(q.words));  // a term, or a phrase
    }
}

// The FTS5 match expression, and for the table with content the name pattern that makes a glob
// exact.
std::pair<std::string, std::string> fts5_query(const Query &q) {
    auto quoted = [](const std::string &v) { return "\"" + v + "\""; };
    switch (q.kind) {
        case kAndTwo:
            return {"body:" + quoted(q.words[0]) + " AND body:" + quoted(q.words[1]), ""};
        case kPrefix:
            return {"body:" + quoted(q.words[0]) + "*", ""};
        case kGlobExt:
            return {"name:" + quoted(q.words[0]), "%." + q.words[0]};
        case kGlobStem:
            return {"name:^" + quoted(q.words[0]) + "*", q.words[0] + "%"};
        default:
            return {"body:" + quoted(joined(q.words)), ""};
    }
}

struct QueryResult {
    size_t hits = 0;
    double ms = 0;  // median of the runs
    bool ok = false;
};
std::vector<QueryResult> gResults[kEngines];

// $KESTRUM_COMPARE_KINDS (kind names, comma-separated) limits the queries run, for a profile of
// one kind; $KESTRUM_COMPARE_RUNS sets how many times each runs (3), the median kept.
bool wanted(Kind k) {
    const char *kinds = std::getenv("KESTRUM_COMPARE_KINDS");
    if (!kinds || !*kinds) return true;
    const std::string list = std::string(",") + kinds + ",";
    return list.find(std::string(",") + kKindNames[k] + ",") != std::string::npos;
}

int runs() {
    const char *n = std::getenv("KESTRUM_COMPARE_RUNS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 3;
}

// $KESTRUM_COMPARE_PERMISSIONS=keep gives the kestrum queries a user context that keeps the
// answers of its permission checks, as a long-running host would: a query's first run checks its
// items, the next two find them kept.
bool keep_permissions() {
    const char *v = std::getenv("KESTRUM_COMPARE_PERMISSIONS");
    return v && std::strcmp(v, "keep") == 0;
}

template <class Run>
QueryResult timed(Run run) {
    QueryResult r;
    std::vector<double> ms;
    for (int k = 0; k < runs(); ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        r.ok = run(&r.hits);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        if (!r.ok) break;
    }
    std::sort(ms.begin(), ms.end());
    r.ms = ms[ms.size() / 2];
    return r;
}

// The directory of engine e's last index, built now when no indexing run kept one. With
// $KESTRUM_COMPARE_KEEP set, the indexes the queries use live under that directory and are built
// only once, so later runs can time the queries alone (--benchmark_filter=Query).
const std::string *index_of(Engine e) {
    static std::string paths[kEngines];
    static const char *const stems[kEngines] = {"compare-kestrum", "compare-fts5-contentless",
                                                "compare-fts5-content"};
    const Corpus &c = corpus();
    auto build = [&](const std::string &dir) {
        const ChildRun r = e == kKestrum ? kestrum_index(c, dir)
                                         : fts5_index(dir, e == kFTS5Contentless);
        return r.ok;
    };
    if (const char *keep = std::getenv("KESTRUM_COMPARE_KEEP"); keep && *keep) {
        const std::string dir = std::string(keep) + "/" + stems[e];
        const std::string done = dir + "/built";
        if (access(done.c_str(), F_OK) != 0) {
            mkdir(keep, 0755);
            mkdir(dir.c_str(), 0755);
            if (!build(dir)) return nullptr;
            close(open(done.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
        return &(paths[e] = dir);
    }
    if (!gKept[e]) {
        auto dir = std::make_unique<kibench::Scratch>(stems[e]);
        if (!build(dir->path)) return nullptr;
        gKept[e] = std::move(dir);
    }
    return &(paths[e] = gKept[e]->path);
}

// Runs query to its out-of-results batch; the distinct ids found.
bool kestrum_run(KIRef index, KIQueryRef query, size_t *hits) {
    KIResultQueueRef queue = KIResultQueueCreate(0);
    KIJobRef job = KIExecuteQuery(index, query, queue, nullptr);
    if (!job) {
        KIResultQueueRelease(queue);
        return false;
    }
    // Every id of every batch, counted once at the end: a sort costs less than a set's node per
    // hit.
    std::vector<uint64_t> ids;
    for (bool ended = false; !ended;) {
        KIResultBatch *b = KIResultQueueDequeue(queue, 1.0);
        if (!b) continue;
        if (b->kind == kKIResultBatchResults && b->primary) {
            auto *oids = reinterpret_cast<QVStoreOIDArrayRef>(uintptr_t(b->primary));
            QVStoreOIDArrayApplyBlock(
                oids, 0, QVStoreOIDArrayGetVectorCount(oids),
                [](void *context, uint64_t *words, TSIndex count) {
                    auto *all = static_cast<std::vector<uint64_t> *>(context);
                    if (count > 1) all->insert(all->end(), words + 1, words + count);
                },
                &ids);
        }
        ended = b->kind == kKIResultBatchOutOfResults || b->kind == kKIResultBatchOutOfResultsExtra;
        KIResultBatchFree(b);
    }
    KICancel(index, job);
    KIResultQueueRelease(queue);
    std::sort(ids.begin(), ids.end());
    *hits = size_t(std::unique(ids.begin(), ids.end()) - ids.begin());
    return true;
}

void BM_QueryKestrum(benchmark::State &state) {
    const Corpus &c = corpus();
    if (!c.why.empty()) return state.SkipWithError(c.why.c_str());
    const std::vector<Query> &qs = queries();
    const std::string *dir = index_of(kKestrum);
    if (!dir) return state.SkipWithError("kestrum index failed");
    kestrum::Session session;
    std::string error;
    if (!session.open(*dir + "/index", c.root, false, &error))
        return state.SkipWithError(error.c_str());
    KIUserCtxRef user = kestrum::Session::user_context(keep_permissions());
    for (auto _ : state) {
        gResults[kKestrum].clear();
        for (const Query &q : qs) {
            if (!wanted(q.kind)) {
                gResults[kKestrum].push_back({});
                continue;
            }
            TSStringRef text = TSStringCreateWithCString(nullptr, kestrum_query_string(q).c_str(),
                                                         kTSStringEncodingUTF8);
            KIQueryRef query = KIQueryCreate(text, nullptr, nullptr, nullptr, user, 0, 0, nullptr,
                                             nullptr, nullptr);
            TSRelease(text);
            gResults[kKestrum].push_back(query ? timed([&](size_t *hits) {
                return kestrum_run(session.index(), query, hits);
            })
                                               : QueryResult{});
            KIQueryRelease(query);
        }
    }
    if (user) TSRelease(user);
    state.counters["queries"] = double(qs.size());
}

void fts5_queries(benchmark::State &state, Engine e) {
    const Corpus &c = corpus();
    if (!c.why.empty()) return state.SkipWithError(c.why.c_str());
    const std::vector<Query> &qs = queries();
    const std::string *dir = index_of(e);
    if (!dir) return state.SkipWithError("FTS5 indexing failed");
    sqlite3 *h = nullptr;
    if (sqlite3_open_v2((*dir + "/fts.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK)
        return state.SkipWithError("FTS5 open failed");
    sqlite3_stmt *match = nullptr, *named = nullptr;
    sqlite3_prepare_v2(h, "SELECT rowid FROM docs WHERE docs MATCH ?", -1, &match, nullptr);
    if (e == kFTS5Content)
        sqlite3_prepare_v2(h, "SELECT rowid FROM docs WHERE docs MATCH ? AND name LIKE ?", -1,
                           &named, nullptr);
    for (auto _ : state) {
        gResults[e].clear();
        for (const Query &q : qs) {
            if (!wanted(q.kind)) {
                gResults[e].push_back({});
                continue;
            }
            const auto [expr, pattern] = fts5_query(q);
            sqlite3_stmt *st = named && !pattern.empty() ? named : match;
            gResults[e].push_back(timed([&](size_t *hits) {
                sqlite3_reset(st);
                sqlite3_bind_text(st, 1, expr.c_str(), -1, SQLITE_TRANSIENT);
                if (st == named) sqlite3_bind_text(st, 2, pattern.c_str(), -1, SQLITE_TRANSIENT);
                size_t n = 0;
                int rc;
                while ((rc = sqlite3_step(st)) == SQLITE_ROW) ++n;
                *hits = n;
                return rc == SQLITE_DONE;
            }));
        }
    }
    sqlite3_finalize(match);
    sqlite3_finalize(named);
    sqlite3_close(h);
    state.counters["queries"] = double(qs.size());
}

void BM_QueryFTS5Contentless(benchmark::State &state) { fts5_queries(state, kFTS5Contentless); }
void BM_QueryFTS5Content(benchmark::State &state) { fts5_queries(state, kFTS5Content); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Whether engine e answers queries of kind k exactly (contentless FTS5 has no names to match).
bool exact(Engine e, Kind k) { return !(e == kFTS5Contentless && (k == kGlobExt || k == kGlobStem)); }

void print_table() {
    const std::vector<Query> &qs = queries();
    std::printf("\n%-26s %18s %18s %18s %8s\n", "", kEngineNames[0], kEngineNames[1],
                kEngineNames[2], "agree");
    auto row = [](const char *name, double (*f)(const IndexRun &), const char *format) {
        std::printf("%-26s", name);
        for (int e = 0; e < kEngines; ++e) {
            std::vector<double> v;
            for (const IndexRun &r : gRuns[e]) v.push_back(f(r));
            char cell[64];
            if (v.empty())
                std::snprintf(cell, sizeof cell, "-");
            else
                std::snprintf(cell, sizeof cell, format, median(v));
            std::printf(" %18s", cell);
        }
        std::printf("\n");
    };
    row("docs/s", [](const IndexRun &r) { return r.docsPerS; }, "%.0f");
    row("MB/s", [](const IndexRun &r) { return r.mbPerS; }, "%.2f");
    row("index / corpus", [](const IndexRun &r) { return r.indexOverCorpus; }, "%.3f");
    row("peak RSS MiB", [](const IndexRun &r) { return r.peakRssMiB; }, "%.0f");
    size_t agreeAll = 0, asked = 0;
    for (int k = 0; k < kKinds; ++k) {
        if (!wanted(Kind(k))) continue;
        std::vector<double> ms[kEngines];
        size_t n = 0, agree = 0;
        for (size_t i = 0; i < qs.size(); ++i) {
            if (qs[i].kind != k) continue;
            ++n;
            bool same = true, any = false;
            size_t hits = 0;
            for (int e = 0; e < kEngines; ++e) {
                if (gResults[e].size() != qs.size()) continue;
                const QueryResult &r = gResults[e][i];
                if (r.ok) ms[e].push_back(r.ms);
                if (!exact(Engine(e), Kind(k))) continue;
                if (!r.ok || (any && r.hits != hits)) same = false;
                hits = r.hits, any = true;
            }
            if (same && any) ++agree;
        }
        if (!n) continue;
        char name[64];
        std::snprintf(name, sizeof name, "%s p50/p95 ms (%zu)", kKindNames[k], n);
        std::printf("%-26s", name);
        for (int e = 0; e < kEngines; ++e) {
            char cell[64];
            if (ms[e].empty())
                std::snprintf(cell, sizeof cell, "-");
            else
                std::snprintf(cell, sizeof cell, "%.2f/%.2f", percentile(ms[e], 0.5),
                              percentile(ms[e], 0.95));
            std::printf(" %18s", cell);
        }
        std::printf(" %4zu/%-3zu\n", agree, n);
        agreeAll += agree, asked += n;
    }
    if (asked) std::printf("%-26s %75zu/%zu\n", "hit counts agree", agreeAll, asked);
    // The queries whose counts differ, for a look.
    for (size_t i = 0; i < qs.size(); ++i) {
        if (!wanted(qs[i].kind)) continue;
        std::string line;
        bool differ = false;
        size_t first = SIZE_MAX;
        for (int e = 0; e < kEngines; ++e) {
            if (gResults[e].size() != qs.size()) continue;
            const QueryResult &r = gResults[e][i];
            line += std::string(" ") + kEngineNames[e] + "=" +
                    (r.ok ? std::to_string(r.hits) : std::string("error"));
            if (!exact(Engine(e), qs[i].kind)) continue;
            if (first == SIZE_MAX) first = r.ok ? r.hits : SIZE_MAX - 1;
            differ = differ || !r.ok || r.hits != first;
        }
        if (differ)
            std::fprintf(stderr, "differs: %s [%s]%s\n", kKindNames[qs[i].kind],
                         kestrum_query_string(qs[i]).c_str(), line.c_str());
    }
}

#define KI_COMPARE(f)                \
    BENCHMARK(f)                     \
        ->Iterations(1)              \
        ->Repetitions(3)             \
        ->ReportAggregatesOnly(true) \
        ->UseManualTime()            \
        ->Unit(benchmark::kSecond)
KI_COMPARE(BM_KestrumIndex);
KI_COMPARE(BM_FTS5Contentless);
KI_COMPARE(BM_FTS5Content);
BENCHMARK(BM_QueryKestrum)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_QueryFTS5Contentless)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_QueryFTS5Content)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    print_table();
    benchmark::Shutdown();
    return 0;
}
