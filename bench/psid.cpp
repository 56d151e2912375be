// The table-backed persistent-id store over 10^6 paths (/V/dA/dB/fN: 10,100 directories, a
// million files): paths created per second, then path->id and id->path lookups per second, cold
// (store reopened, its file pages dropped from the page cache) and warm. Baseline in the same
// run: a plain SQLite table keyed by the whole path (path TEXT PRIMARY KEY, id, an index on id),
// one commit per created path as well, with the same connection settings (WAL, synchronous
// NORMAL, exclusive locking, the default page cache).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <kestrum/KIPersistentIDStore.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BenchScratch.h"

namespace {

// Two long-lived objects, one for the store and one for the SQLite table, are built on first use
// and shared by the benchmarks of their side. Each counts the paths it has made, so a lookup
// benchmark run alone through a filter first creates what is missing, while in a full run the
// creation benchmark, registered first, has already done it. Cold variants close, drop pages and
// reopen before their timed loop; warm ones use the object as it stands. Both sides draw from
// generators with equal seeds, so they are asked for the same sequence of paths.
constexpr long kColdLookups = 20000;

// 10^6 paths; KESTRUM_PSID_BENCH_PATHS sets another count for a quicker run.
const long kPaths = [] {
    // An unset, non-numeric, zero or negative value falls back to one million, since atol gives 0
    // for text it cannot read.
    const char *v = getenv("KESTRUM_PSID_BENCH_PATHS");
    const long n = v ? atol(v) : 0;
    return n > 0 ? n : 1000000L;
}();

// Spreads consecutive numbers over the directories: 12345 gives 12345 % 100 = 45 and 123 % 101 =
// 22, so /V/d45/d22/f12345. The directory pair repeats after 10,100 numbers; the file number keeps
// every path distinct.
std::string path_number(long i) {
    char buf[64];
    snprintf(buf, sizeof buf, "/V/d%ld/d%ld/f%ld", i % 100, (i / 100) % 101, i);
    return buf;
}

// Drops the pages of a file from the page cache (written back first).
void drop_pages(const std::string &file) {
    const int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0) return;
    // Dirty pages are not discarded by POSIX_FADV_DONTNEED, so they must reach the disk before the
    // advice is given.
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// ---- the store ----

struct Store {
    kibench::Scratch dir{"psid"};
    KIPersistentIDStoreRef store = nullptr;
    // Both the count of paths created and the number of the next one, which lets make_paths resume
    // where it stopped.
    long made = 0;
    // Ids of the first and the latest path created, 0 until there is one. They bound the random
    // ids in psid_id_to_path and survive a reopen because they live here, not in the store.
    oid_t firstId = 0, lastId = 0;
    // The create flag is passed on the first open and left out on a cold reopen, which expects the
    // existing file. The root path is set after each open because each one yields a new store
    // object.
    void open_store(bool create) {
        KIVolumeParams v{};
        v.volumeFd = dir.dirfd;
        store = KIPersistentIDStoreCreate(nullptr, dir.dirfd, &v, nullptr,
                                          create ? kKIPersistentIDStoreCreateFile : 0);
        if (!store) abort();
        KIPersistentIDStoreSetRootPath(store, "/V/");
    }
    void close_store() {
        KIPersistentIDStoreClose(store);
        TSRelease(store);
        store = nullptr;
    }
};

Store &store() {
    static Store *s = [] {
        auto *x = new Store;
        x->open_store(true);
        return x;
    }();
    return *s;
}

// Creates paths up to the given total and does nothing when they exist already. The last argument
// of the id call is 1 here and 0 in the timed lookups. The closing sync falls within the creation
// benchmark's time.
void make_paths(Store &s, long upTo) {
    for (; s.made < upTo; ++s.made) {
        const oid_t id =
            KIPersistentIDStoreGetOIDForCPath(s.store, path_number(s.made).c_str(), 0, nullptr, 1);
        if (!id) abort();
        if (!s.firstId) s.firstId = id;
        s.lastId = id;
    }
    KIPersistentIDStoreSync(s.store, nullptr);
}

// Makes sure all kPaths paths exist, whichever benchmark runs first. Callers do this before their
// timed loop.
Store &built_store() {
    Store &s = store();
    if (s.made < kPaths) make_paths(s, kPaths);
    return s;
}

// Yields 0 when the size cannot be read, so a write-ahead log that is not there adds nothing to
// the sum.
double file_bytes(const std::string &path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : double(n);
}

// Meaningful for a single iteration only: a second would find the paths made and time an empty
// loop. The registration therefore fixes Iterations(1), and the item count is kPaths without a
// factor for iterations.
void BM_PsidCreatePaths(benchmark::State &state) {
    Store &s = store();
    for (auto _ : state) make_paths(s, kPaths);
    state.SetItemsProcessed(kPaths);
    state.counters["file_bytes"] =
        file_bytes(s.dir.path + "/psid.db") + file_bytes(s.dir.path + "/psid.db-wal");
}
BENCHMARK(BM_PsidCreatePaths)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Does count random lookups per iteration: 20,000 in the one cold iteration, one in the warm case,
// where the library chooses the number of iterations. Formatting the path is timed here and in
// plain_path_to_id alike.
void psid_path_to_id(benchmark::State &state, Store &s, long count) {
    std::mt19937_64 rng(1);
    for (auto _ : state) {
        for (long n = 0; n < count; ++n) {
            const std::string p = path_number(long(rng() % kPaths));
            benchmark::DoNotOptimize(
                KIPersistentIDStoreGetOIDForCPath(s.store, p.c_str(), 0, nullptr, 0));
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void psid_id_to_path(benchmark::State &state, Store &s, long count) {
    std::mt19937_64 rng(2);
    char buf[kKIPersistentIDStorePathSize];
    // Both ends count: ids 20 to 29 would give a span of 10 and draws from 20 to 29.
    const oid_t span = s.lastId - s.firstId + 1;
    for (auto _ : state) {
        for (long n = 0; n < count; ++n)
            benchmark::DoNotOptimize(KIPersistentIDStoreGetRealPathForOid(
                s.store, s.firstId + rng() % span, buf, nullptr));
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// The order matters. Closing first gives up what the open store holds in its own memory, then the
// file's pages are dropped, and reopening comes last so that the lookups start from a new store
// object.
void cold(Store &s) {
    s.close_store();
    drop_pages(s.dir.path + "/psid.db");
    s.open_store(false);
}

void BM_PsidPathToIdCold(benchmark::State &state) {
    Store &s = built_store();
    cold(s);
    psid_path_to_id(state, s, kColdLookups);
}
BENCHMARK(BM_PsidPathToIdCold)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The store is built while the arguments are evaluated, before the timed loop starts.
void BM_PsidPathToIdWarm(benchmark::State &state) { psid_path_to_id(state, built_store(), 1); }
BENCHMARK(BM_PsidPathToIdWarm)->UseRealTime();

void BM_PsidIdToPathCold(benchmark::State &state) {
    Store &s = built_store();
    cold(s);
    psid_id_to_path(state, s, kColdLookups);
}
BENCHMARK(BM_PsidIdToPathCold)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PsidIdToPathWarm(benchmark::State &state) { psid_id_to_path(state, built_store(), 1); }
BENCHMARK(BM_PsidIdToPathWarm)->UseRealTime();

// ---- the baseline: one SQLite table keyed by the whole path ----

struct Plain {
    kibench::Scratch dir{"psid"};
    sqlite3 *db = nullptr;
    // Prepared once per connection and reused through reset, so SQL compilation is not part of a
    // lookup.
    sqlite3_stmt *insert = nullptr, *byPath = nullptr, *byId = nullptr;
    long made = 0;
    // Also used by the cold reopen, hence the IF NOT EXISTS clauses. The page size is set before
    // WAL mode because SQLite cannot change it afterwards. WITHOUT ROWID keeps rows in the primary
    // key's own tree, so a lookup by path needs one tree descent.
    void open_db() {
        const std::string file = dir.path + "/plain.db";
        if (sqlite3_open_v2(file.c_str(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK)
            abort();
        sqlite3_exec(db,
                     "PRAGMA page_size = 4096; PRAGMA locking_mode = EXCLUSIVE; PRAGMA "
                     "journal_mode = WAL; PRAGMA synchronous = NORMAL; CREATE TABLE IF NOT EXISTS "
                     "paths (path TEXT PRIMARY KEY, id INTEGER "
                     "NOT NULL) WITHOUT ROWID; CREATE INDEX IF NOT EXISTS paths_id ON paths(id);",
                     nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO paths VALUES (?1, ?2)", -1, &insert, nullptr);
        sqlite3_prepare_v2(db, "SELECT id FROM paths WHERE path = ?1", -1, &byPath, nullptr);
        sqlite3_prepare_v2(db, "SELECT path FROM paths WHERE id = ?1", -1, &byId, nullptr);
    }
    // Statements are finalized first: sqlite3_close_v2 with live statements would put off the real
    // close, and the old connection would keep its exclusive lock while open_db tries to open the
    // file again.
    void close_db() {
        sqlite3_finalize(insert);
        sqlite3_finalize(byPath);
        sqlite3_finalize(byId);
        sqlite3_close_v2(db);
    }
};

Plain &plain() {
    static Plain *p = [] {
        auto *x = new Plain;
        x->open_db();
        return x;
    }();
    return *p;
}

// Wraps each insert in its own transaction so that every path costs one commit.
void make_rows(Plain &p, long upTo) {
    for (; p.made < upTo; ++p.made) {
        const std::string path = path_number(p.made);
        sqlite3_exec(p.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        // SQLITE_STATIC avoids a copy; the string lives until the end of the loop body, after the
        // statement has run.
        sqlite3_bind_text(p.insert, 1, path.c_str(), int(path.size()), SQLITE_STATIC);
        // Path number n gets id 100 + n, so path 0 has id 100. plain_id_to_path draws its ids with
        // the same offset, and the two must change together.
        sqlite3_bind_int64(p.insert, 2, 100 + p.made);
        if (sqlite3_step(p.insert) != SQLITE_DONE) abort();
        // Without the reset, the next round's binds would be refused.
        sqlite3_reset(p.insert);
        sqlite3_exec(p.db, "COMMIT", nullptr, nullptr, nullptr);
    }
}

Plain &built_plain() {
    Plain &p = plain();
    if (p.made < kPaths) make_rows(p, kPaths);
    return p;
}

void BM_SqlitePathTableCreate(benchmark::State &state) {
    Plain &p = plain();
    for (auto _ : state) make_rows(p, kPaths);
    state.SetItemsProcessed(kPaths);
    state.counters["file_bytes"] =
        file_bytes(p.dir.path + "/plain.db") + file_bytes(p.dir.path + "/plain.db-wal");
}
BENCHMARK(BM_SqlitePathTableCreate)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void plain_path_to_id(benchmark::State &state, Plain &p, long count) {
    std::mt19937_64 rng(1);
    for (auto _ : state) {
        for (long n = 0; n < count; ++n) {
            const std::string path = path_number(long(rng() % kPaths));
            sqlite3_bind_text(p.byPath, 1, path.c_str(), int(path.size()), SQLITE_STATIC);
            if (sqlite3_step(p.byPath) == SQLITE_ROW)
                benchmark::DoNotOptimize(sqlite3_column_int64(p.byPath, 0));
            // Ends the read and makes the statement ready for the next bind, while the bound
            // string is still alive.
            sqlite3_reset(p.byPath);
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// Every id drawn exists, as the range is exactly the one make_rows filled.
void plain_id_to_path(benchmark::State &state, Plain &p, long count) {
    std::mt19937_64 rng(2);
    char buf[kKIPersistentIDStorePathSize];
    for (auto _ : state) {
        for (long n = 0; n < count; ++n) {
            sqlite3_bind_int64(p.byId, 1, 100 + long(rng() % kPaths));
            // The text belongs to the statement and is valid only until the reset, so it is copied
            // into a buffer of the size the store's lookup also fills.
            if (sqlite3_step(p.byId) == SQLITE_ROW)
                snprintf(buf, sizeof buf, "%s", sqlite3_column_text(p.byId, 0));
            benchmark::DoNotOptimize(buf);
            sqlite3_reset(p.byId);
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}

// Closing the only connection makes SQLite write the log back into plain.db, so dropping that one
// file covers the rows.
void cold(Plain &p) {
    p.close_db();
    drop_pages(p.dir.path + "/plain.db");
    p.open_db();
}

void BM_SqlitePathTablePathToIdCold(benchmark::State &state) {
    Plain &p = built_plain();
    cold(p);
    plain_path_to_id(state, p, kColdLookups);
}
BENCHMARK(BM_SqlitePathTablePathToIdCold)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SqlitePathTablePathToIdWarm(benchmark::State &state) {
    plain_path_to_id(state, built_plain(), 1);
}
BENCHMARK(BM_SqlitePathTablePathToIdWarm)->UseRealTime();

void BM_SqlitePathTableIdToPathCold(benchmark::State &state) {
    Plain &p = built_plain();
    cold(p);
    plain_id_to_path(state, p, kColdLookups);
}
BENCHMARK(BM_SqlitePathTableIdToPathCold)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SqlitePathTableIdToPathWarm(benchmark::State &state) {
    plain_id_to_path(state, built_plain(), 1);
}
BENCHMARK(BM_SqlitePathTableIdToPathWarm)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
