// Query evaluation speeds: objects evaluated per second for a typical three-leaf query (a name
// wildcard, a date range, a number) on 10^5 objects in memory, and a full scan query over 10^6
// stored objects. Baseline: SQLite evaluating the equivalent WHERE clause over the same rows, in
// memory for the first and from a database file for the second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "query/QueryEval.h"
#include "query/QueryTree.h"
#include "store/DBFields.h"
#include "store/datastore/DBInterface.h"

namespace {

// Rows are computed from their object id alone, so the object store and the SQLite table receive
// identical data without sharing a list. MemorySet and StoredSet each build both sides on first
// use, and the benchmarks then run kQuery on one and kWhere on the other. Each reports the match
// count of its last pass next to the rate, which lets a reader confirm that both sides answered
// the same question.
constexpr size_t kMemoryObjects = 100000;
constexpr size_t kStoredObjects = 1000000;

// Case- and diacritic-insensitive name wildcard, date range, number: SQLite's LIKE is ASCII
// case-insensitive, which is what these names need.
const char kQuery[] =
    "kQVItemDisplayName == \"*report*\"cd && "
    "InRange(kQVItemContentCreationDate, 7e8, 7.05e8) && kQVItemFSSize > 1000";
// Must say the same as kQuery; a change to one without the other makes the pair incomparable, and
// the matches counters would drift apart. BETWEEN includes both ends.
const char kWhere[] = "name LIKE '%report%' AND created BETWEEN 7e8 AND 7.05e8 AND size > 1000";

// Scrambles an id into 64 well-spread bits. Each step can be undone, so different ids never give
// the same result, and the same id gives the same row in every run.
uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    return x ^ (x >> 33);
}

// Plain values of one item, handed to make_object for the store and bound by make_table for
// SQLite.
struct Row {
    std::string name, type, author;
    int64_t size;
    double created, modified;
    uint32_t pixels;
};

// Cuts the fields out of different places in one mixed number. "Report" is one of eight choices
// for each of two words, so about 23% of names hold it; a sixth of the creation dates fall in the
// queried window; nearly all sizes exceed 1000. Together about 3.9% of rows match, some 3,900 of
// 100,000.
Row make_row(uint64_t oid) {
    static const char *kWords[] = {"Report", "budget",  "draft",   "photo",
                                   "notes",  "Invoice", "meeting", "plan"};
    static const char *kTypes[] = {"public.plain-text", "com.adobe.pdf", "public.folder",
                                   "public.jpeg", "org.openxmlformats.spreadsheetml.sheet"};
    const uint64_t r = mix(oid);
    Row row;
    row.name = std::string(kWords[r % 8]) + " " + kWords[(r >> 3) % 8] + " " +
               std::to_string((r >> 6) % 1000) + ((r >> 16) % 2 ? ".pdf" : ".txt");
    row.type = kTypes[(r >> 20) % 5];
    row.author = std::string("Author ") + std::to_string((r >> 24) % 50);
    row.size = static_cast<int64_t>((r >> 30) % 2000000);
    // Dates run from 6.9e8 to just under 7.2e8, and the query's window of 5e6 lies inside that
    // span of 3e7.
    row.created = 6.9e8 + static_cast<double>((r >> 10) % 30000000);
    // At most 999,999 later than creation and never earlier.
    row.modified = row.created + static_cast<double>((r >> 40) % 1000000);
    row.pixels = static_cast<uint32_t>((r >> 44) % 20000000);
    return row;
}

// Returns a calloc'd object that the caller must free.
db_obj *make_object(datastore_info *dst, uint64_t oid, const Row &row) {
    auto *obj = static_cast<db_obj *>(std::calloc(1, 512));
    obj->oid = oid;
    // The size is the room allocated and used_bytes the part in use, at first just the header. The
    // two must agree with the allocation before the first field is added.
    obj->size = 512;
    obj->used_bytes = kDBObjHeaderSize;
    obj->mtime = 1700000000000000ull + oid;
    // Passes the address of obj, so the call can replace the object. The lambda captures by
    // reference, which makes later calls and the final return use the current pointer.
    auto add = [&](const char *name, int flags, dbfield_enum type, const void *v, size_t n) {
        if (db_add_field(dst, &obj, 0, name, 0, flags, type, v, static_cast<db_int32_t>(n)))
            std::abort();
    };
    // The length includes the terminating zero.
    add("kQVItemDisplayName", 0, DBF_STRING, row.name.c_str(), row.name.size() + 1);
    // Type and author draw on few distinct values, 5 and 50, and carry the uniqued flag; the
    // display name, which varies far more, does not.
    add("kQVItemContentType", DB_FIELD_UNIQUED, DBF_STRING, row.type.c_str(), row.type.size() + 1);
    add("kQVItemAuthors", DB_FIELD_UNIQUED, DBF_STRING, row.author.c_str(), row.author.size() + 1);
    add("kQVItemFSSize", 0, DBF_INT64, &row.size, 8);
    add("kQVItemContentCreationDate", 0, DBF_DATE, &row.created, 8);
    add("kQVItemContentModificationDate", 0, DBF_DATE, &row.modified, 8);
    add("kQVItemPixelCount", 0, DBF_UINT32, &row.pixels, 4);
    return obj;
}

// Creates and fills the baseline table, in memory or in a file. The caller closes the connection.
sqlite3 *make_table(const char *file, size_t rows) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(file, &db) != SQLITE_OK) std::abort();
    // No journal and no syncing: the table is rebuilt for each run, so nothing needs to survive a
    // crash.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                 "CREATE TABLE items(oid INTEGER PRIMARY KEY, name TEXT, type TEXT, author TEXT,"
                 " size INTEGER, created REAL, modified REAL, pixels INTEGER)",
                 nullptr, nullptr, nullptr);
    // One transaction for all rows; otherwise each insert would commit on its own.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO items VALUES(?,?,?,?,?,?,?,?)", -1, &ins, nullptr);
    for (size_t i = 0; i < rows; ++i) {
        // Ids start at 2, as in both object sets, so row i describes the same item on either side.
        const uint64_t oid = i + 2;
        const Row row = make_row(oid);
        sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(oid));
        sqlite3_bind_text(ins, 2, row.name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 3, row.type.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 4, row.author.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins, 5, row.size);
        sqlite3_bind_double(ins, 6, row.created);
        sqlite3_bind_double(ins, 7, row.modified);
        sqlite3_bind_int64(ins, 8, row.pixels);
        if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return db;
}

// Prepares the statement on each call, so compiling the SQL is part of the measured time. Returns
// -1 if no row comes back, which no real count can be.
int64_t sqlite_count(sqlite3 *db) {
    const std::string sql = std::string("SELECT count(*) FROM items WHERE ") + kWhere;
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    int64_t n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
}

// The rate counts rows examined, not rows matched.
void report(benchmark::State &state, size_t rows, int64_t matches) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
    state.counters["matches"] = static_cast<double>(matches);
}

// The baseline: the WHERE clause over every row of the table.
void sqlite_where(benchmark::State &state, sqlite3 *db, size_t rows) {
    int64_t matches = 0;
    // Assigned rather than added, so the counter shows the matches of one pass.
    for (auto _ : state) benchmark::DoNotOptimize(matches = sqlite_count(db));
    report(state, rows, matches);
}

// ---- 10^5 objects in memory ----

struct MemorySet {
    // Declared first and therefore destroyed last, after the destructor body has released the
    // store whose file lies in it.
    kitest::ScratchDir dir{"ki-bench-eval"};
    datastore_info *dst = nullptr;
    std::vector<db_obj *> objects;
    sqlite3 *db = nullptr;
    MemorySet() {
        dst = db_create_datastore(dir.fd(), "store.db", 0x2100, false);
        // The objects are built against the datastore but not stored in it; the evaluator takes
        // them from this vector along with the same datastore.
        for (size_t i = 0; i < kMemoryObjects; ++i)
            objects.push_back(make_object(dst, i + 2, make_row(i + 2)));
        db = make_table(":memory:", kMemoryObjects);
    }
    ~MemorySet() {
        for (db_obj *o : objects) std::free(o);
        db_release_datastore_no_sync(dst);
        sqlite3_close(db);
    }
};

// Built on first use, removed with its files at exit.
MemorySet &memory_set() {
    static MemorySet set;
    return set;
}

void BM_EvalTypicalQuery(benchmark::State &state) {
    MemorySet &m = memory_set();
    query_node_t tree = db_make_query_node(kQuery);
    int64_t matches = 0;
    for (auto _ : state) {
        matches = 0;
        for (db_obj *obj : m.objects) {
            // A new wrapper on the stack for each object, so nothing carries over from the one
            // before.
            db_lazy_obj lazy{obj, nullptr, 0};
            matches += db_eval_obj(m.dst, &lazy, tree, nullptr, nullptr, true);
        }
        benchmark::DoNotOptimize(matches);
    }
    db_free_query_node(tree);
    report(state, m.objects.size(), matches);
}
BENCHMARK(BM_EvalTypicalQuery)->Unit(benchmark::kMillisecond);

void BM_SQLiteTypicalWhere(benchmark::State &state) {
    sqlite_where(state, memory_set().db, kMemoryObjects);
}
BENCHMARK(BM_SQLiteTypicalWhere)->Unit(benchmark::kMillisecond);

// ---- 10^6 stored objects ----

struct StoredSet {
    kitest::ScratchDir dir{"ki-bench-eval"};
    datastore_info *dst = nullptr;
    sqlite3 *db = nullptr;
    StoredSet() {
        dst = db_create_datastore(dir.fd(), "store.db", 0x2100, false);
        // Each object is freed once stored, so a million of them never sit in memory together.
        for (size_t i = 0; i < kStoredObjects; ++i) {
            db_obj *obj = make_object(dst, i + 2, make_row(i + 2));
            if (db_store_obj(dst, obj, 0x1)) std::abort();
            std::free(obj);
        }
        // Done before any query runs, which keeps the write-out of the new objects from being left
        // to the timed scans.
        if (db_sync_datastore(dst, false)) std::abort();
        db = make_table(dir.path("items.sqlite").c_str(), kStoredObjects);
    }
    ~StoredSet() {
        db_release_datastore_no_sync(dst);
        sqlite3_close(db);
    }
};

StoredSet &stored_set() {
    static StoredSet set;
    return set;
}

// Opens, drains and closes a query in each iteration. The tree is parsed once and must outlive
// every query opened on it.
void BM_ScanQueryFullStore(benchmark::State &state) {
    StoredSet &s = stored_set();
    query_node_t tree = db_make_query_node(kQuery);
    int64_t matches = 0;
    for (auto _ : state) {
        matches = 0;
        db_query *q = db_open_query_with_expr(s.dst, 0, tree, nullptr, db_query_scan_eval);
        // Reads batch by batch while kDBMore comes back. A 0 ends the scan normally, and any other
        // value marks the benchmark as failed and ends it too. The count is added before the loop
        // condition is tested, so the last batch is included.
        for (int r = kDBMore; r == kDBMore;) {
            r = db_read_query(q);
            if (r != kDBMore && r != 0) state.SkipWithError("scan failed");
            matches += db_query_get_result_count(q);
        }
        db_close_query(q, nullptr);
    }
    db_free_query_node(tree);
    report(state, kStoredObjects, matches);
}
BENCHMARK(BM_ScanQueryFullStore)->Unit(benchmark::kMillisecond);

// Reads the table from its file. The shared set is built while the arguments are evaluated,
// outside the timed loop.
void BM_SQLiteFullTableWhere(benchmark::State &state) {
    sqlite_where(state, stored_set().db, kStoredObjects);
}
BENCHMARK(BM_SQLiteFullTableWhere)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
