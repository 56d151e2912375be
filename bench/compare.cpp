// Indexing one corpus side by side: the example host (`kestrum index`, syncs every 5,000 files
// and at the end, commits included) against SQLite FTS5, contentless and with content, each
// inserting the same files (name and text, 5,000 rows per committed transaction). Every run is
// a child process on a fresh directory, so peak RSS is the engine's own; three repetitions,
// medians reported. Counters: docs/s, MB/s, index size over corpus size, peak RSS in MiB.
// Corpus: $KESTRUM_CORPUS (default /tmp/kcorpus), made by bench/compare/make-corpus.sh.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchScratch.h"

namespace {

constexpr size_t kTextCap = 4u << 20;  // the host's text cap, applied to the peers as well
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

void report(benchmark::State &state, const Corpus &c, const ChildRun &r, uint64_t indexBytes) {
    state.SetIterationTime(r.seconds);
    state.SetItemsProcessed(int64_t(c.files.size()));
    state.SetBytesProcessed(int64_t(c.bytes));
    state.counters["docs_per_s"] = double(c.files.size()) / r.seconds;
    state.counters["MB_per_s"] = double(c.bytes) / 1e6 / r.seconds;
    state.counters["index_over_corpus"] = double(indexBytes) / double(c.bytes);
    state.counters["peak_rss_MiB"] = double(r.maxRssKiB) / 1024.0;
}

void BM_KestrumIndex(benchmark::State &state) {
    const Corpus &c = corpus();
    if (!c.why.empty()) return state.SkipWithError(c.why.c_str());
    for (auto _ : state) {
        kibench::Scratch dir("compare-kestrum");
        const std::string index = dir.path + "/index";
        const ChildRun r = in_child([&] {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execl(KESTRUM_HOST, KESTRUM_HOST, "index", index.c_str(), c.root.c_str(),
                  "--sync-every", "5000", "--no-progress", static_cast<char *>(nullptr));
            return 127;
        });
        if (!r.ok) return state.SkipWithError("kestrum index failed");
        report(state, c, r, allocated_bytes(index));
    }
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
    std::string body;
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    for (size_t i = 0; i < c.files.size(); ++i) {
        const std::string &path = c.files[i];
        body.clear();
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        char buf[65536];
        ssize_t n;
        while (fd >= 0 && body.size() < kTextCap && (n = read(fd, buf, sizeof buf)) > 0)
            body.append(buf, size_t(n));
        if (fd >= 0) close(fd);
        if (body.size() > kTextCap) body.resize(kTextCap);
        const char *name = std::strrchr(path.c_str(), '/') + 1;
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

void fts5(benchmark::State &state, bool contentless) {
    const Corpus &c = corpus();
    if (!c.why.empty()) return state.SkipWithError(c.why.c_str());
    for (auto _ : state) {
        kibench::Scratch dir(contentless ? "compare-fts5-contentless" : "compare-fts5-content");
        const std::string db = dir.path + "/fts.db";
        const ChildRun r = in_child([&] { return fts5_insert_all(db, contentless); });
        if (!r.ok) return state.SkipWithError("FTS5 indexing failed");
        report(state, c, r, allocated_bytes(dir.path));
    }
}

void BM_FTS5Contentless(benchmark::State &state) { fts5(state, true); }
void BM_FTS5Content(benchmark::State &state) { fts5(state, false); }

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

}  // namespace

BENCHMARK_MAIN();
