// Path lookups: the chain of parents of 10^6 items from the reverse directory store (one guarded
// walk per path), beside the same chains read row by row from an SQLite table keyed by id, the
// form of the persistent-id store's table. Both files sit in one scratch directory, warm.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "paths/FileTree.h"

namespace {

constexpr uint64_t kItems = 1000000;
constexpr uint64_t kDirectories = 20000;  // ids 3 .. 3 + kDirectories - 1, in an 8-ary tree
constexpr uint64_t kFirstId = 3;

struct Scratch {
    Scratch() {
        char tmpl[] = "/tmp/ki-bench-dirstore-XXXXXX";
        path = mkdtemp(tmpl);
        dirfd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    }
    ~Scratch() {
        close(dirfd);
        nftw(
            path.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    std::string path;
    int dirfd = -1;
};

// The tree: directory k (from 0) below directory (k - 1) / 8, the first below the root; every
// other item below a random directory. The lookup order is a fixed shuffle of all items.
struct Tree {
    std::vector<uint64_t> parent;  // by id - kFirstId
    std::vector<uint64_t> order;
    double meanDepth = 0;
    Tree() : parent(kItems), order(kItems) {
        std::mt19937_64 random(1220);
        for (uint64_t k = 0; k < kItems; ++k) {
            if (k == 0)
                parent[k] = kStoreRootOid;
            else if (k < kDirectories)
                parent[k] = kFirstId + (k - 1) / 8;
            else
                parent[k] = kFirstId + random() % kDirectories;
            order[k] = kFirstId + k;
        }
        std::shuffle(order.begin(), order.end(), random);
        uint64_t total = 0;
        for (uint64_t k = 0; k < kItems; ++k)
            for (uint64_t cur = kFirstId + k; cur != kStoreRootOid; cur = parent[cur - kFirstId])
                ++total;
        meanDepth = double(total) / kItems;
    }
};

struct Fixture {
    Scratch scratch;
    Tree tree;
    ReverseDirStoreRef reverse = nullptr;
    sqlite3 *db = nullptr;
    sqlite3_stmt *parentOf = nullptr;

    Fixture() {
        reverse = createReverseStore(scratch.dirfd);
        if (!reverse) std::abort();
        for (uint64_t k = 0; k < kItems; ++k)
            if (directoryStoreSetParent(reverse, kFirstId + k, tree.parent[k]) != 0) std::abort();
        lockReverseStore(reverse);
        if (flushReverseStore(reverse) || commitSyncReverseStore(reverse, false)) std::abort();
        unlockReverseStore(reverse);

        const std::string file = scratch.path + "/psid-standin.db";
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::abort();
        exec("PRAGMA cache_size=-131072");
        exec("CREATE TABLE items(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT)");
        exec("BEGIN");
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO items VALUES(?1, ?2, ?3)", -1, &insert, nullptr);
        char name[32];
        for (uint64_t k = 0; k < kItems; ++k) {
            snprintf(name, sizeof name, "item-%llu", static_cast<unsigned long long>(k));
            sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(kFirstId + k));
            sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(tree.parent[k]));
            sqlite3_bind_text(insert, 3, name, -1, SQLITE_TRANSIENT);
            if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        exec("COMMIT");
        sqlite3_prepare_v2(db, "SELECT parent FROM items WHERE id=?1", -1, &parentOf, nullptr);
        // One read transaction held across the lookups, as a store that owns its file would:
        // no file lock or change-counter read per statement.
        exec("BEGIN");
        uint64_t warm[kReverseStoreMaxPath];
        (void)sqlite_path(kFirstId, warm);
    }
    ~Fixture() {
        exec("COMMIT");
        sqlite3_finalize(parentOf);
        sqlite3_close(db);
        freeReverseDirStore(reverse);
    }
    void exec(const char *sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }
    // The chain of parents of id through the table; its length.
    int sqlite_path(uint64_t id, uint64_t *out) {
        int n = 0;
        for (uint64_t cur = id; cur != kStoreRootOid && n < kReverseStoreMaxPath;) {
            sqlite3_bind_int64(parentOf, 1, static_cast<sqlite3_int64>(cur));
            if (sqlite3_step(parentOf) != SQLITE_ROW) {
                sqlite3_reset(parentOf);
                break;
            }
            cur = static_cast<uint64_t>(sqlite3_column_int64(parentOf, 0));
            sqlite3_reset(parentOf);
            out[n++] = cur;
        }
        return n;
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_ReverseStorePath(benchmark::State &state) {
    Fixture &f = fixture();
    uint64_t out[kReverseStoreMaxPath];
    size_t i = 0;
    int64_t ids = 0;
    for (auto _ : state) {
        const int n = directoryStoreGetPath(f.reverse, f.tree.order[i], out);
        benchmark::DoNotOptimize(n);
        ids += n;
        if (++i == kItems) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["ids/path"] = double(ids) / double(state.iterations());
}

void BM_SQLiteTablePath(benchmark::State &state) {
    Fixture &f = fixture();
    uint64_t out[kReverseStoreMaxPath];
    size_t i = 0;
    int64_t ids = 0;
    for (auto _ : state) {
        const int n = f.sqlite_path(f.tree.order[i], out);
        benchmark::DoNotOptimize(n);
        ids += n;
        if (++i == kItems) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["ids/path"] = double(ids) / double(state.iterations());
}

// One parent per call: the cost of the guarded walk itself, beside one table row.
void BM_ReverseStoreParent(benchmark::State &state) {
    Fixture &f = fixture();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(directoryStoreGetParent(f.reverse, f.tree.order[i]));
        if (++i == kItems) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SQLiteTableParent(benchmark::State &state) {
    Fixture &f = fixture();
    size_t i = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(f.parentOf, 1, static_cast<sqlite3_int64>(f.tree.order[i]));
        benchmark::DoNotOptimize(sqlite3_step(f.parentOf));
        benchmark::DoNotOptimize(sqlite3_column_int64(f.parentOf, 0));
        sqlite3_reset(f.parentOf);
        if (++i == kItems) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// Building: 10^6 SetParent calls into a new store (each its own locked, guarded writer call).
void BM_ReverseStoreBuild(benchmark::State &state) {
    const Tree &tree = fixture().tree;
    for (auto _ : state) {
        Scratch s;
        ReverseDirStoreRef rs = createReverseStore(s.dirfd);
        for (uint64_t k = 0; k < kItems; ++k)
            if (directoryStoreSetParent(rs, kFirstId + k, tree.parent[k]) != 0) std::abort();
        freeReverseDirStore(rs);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kItems));
}

BENCHMARK(BM_ReverseStorePath);
BENCHMARK(BM_SQLiteTablePath);
BENCHMARK(BM_ReverseStoreParent);
BENCHMARK(BM_SQLiteTableParent);
BENCHMARK(BM_ReverseStoreBuild)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
