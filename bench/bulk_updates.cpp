// Bulk updates and fetches through the exported calls: KIBulkSetAttributes of 10^4 items (three
// attributes each) queued and applied on Set Attributes, with and without the attribute journal;
// KIBulkGetAttributes of 10^3 items x 10 attributes answered through a result queue; and the
// replay of a journal of 10^4 entries. The index has no content indexes, so the figures are the
// bulk path, the object store and the journal. Baselines: SQLite inserting the same rows by key in
// one transaction and selecting the same columns by key with a prepared statement.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KIResultQueue.h>
#include <kestrum/KestrumIndex.h>
#include <sqlite3.h>

#include <future>
#include <string>
#include <vector>

#include "BenchIndex.h"
#include "common/files/fd_obj.h"
#include "core/index/KIJournal.h"
#include "core/index/KISetAttributes.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIScheduler.h"

namespace {

// The SQLite insert baseline writes the same number of rows, which keeps the items per second of
// the two comparable.
constexpr size_t kBulkItems = 10000;
constexpr size_t kFetchItems = 1000;
// Three of these are the fixed attributes of attributes_for. The remaining kFetchAttributes - 3 =
// 7 are passed as extra and become kBenchText0 to kBenchText6, or the columns t0 to t6 in SQLite.
constexpr int kFetchAttributes = 10;

using kibench::cstr;
using kibench::set;

// Attributes of item i: a title, a number and a date, plus (for the fetch) seven more strings.
TSDictionaryRef attributes_for(uint64_t i, int extra) {
    // The caller owns the returned dictionary. The keys and values need no release here because
    // set releases both.
    TSMutableDictionaryRef d = TSDictionaryCreateMutable(nullptr, 0, &kTSTypeDictionaryKeyCallBacks,
                                                         &kTSTypeDictionaryValueCallBacks);
    const int64_t n = int64_t(i);
    set(d, "kQVItemTitle", cstr("title " + std::to_string(i)));
    set(d, "kQVItemNumberOfPages", TSNumberCreate(nullptr, kTSNumberSInt64Type, &n));
    set(d, "kQVItemContentCreationDate", TSDateCreate(nullptr, 7.0e8 + double(i)));
    // The factor 31 exceeds the seven values of a, so no two items share a text: item 1 gets 31 to
    // 37, item 2 gets 62 to 68. insert_rows uses the same formula.
    for (int a = 0; a < extra; ++a)
        set(d, "kBenchText" + std::to_string(a), cstr("value " + std::to_string(i * 31 + a)));
    return d;
}

using Index = kibench::Index;

// The arrays of one bulk call: element 0 is the placeholder.
struct Batch {
    // The three vectors run in parallel and must keep equal lengths, since send passes one count
    // for all of them.
    std::vector<oid_t> ids{0}, parents{0};
    std::vector<TSDictionaryRef> dicts{nullptr};
    // Item i gets id 1000 + i under parent 2, so a count of 1000 gives ids 1001 to 2000. The
    // SQLite rows use the same ids.
    Batch(size_t count, int extra) {
        for (size_t i = 1; i <= count; ++i) {
            ids.push_back(1000 + i);
            parents.push_back(2);
            dicts.push_back(attributes_for(i, extra));
        }
    }
    // Releases the references taken over from attributes_for; the placeholder's null entry is
    // passed over.
    ~Batch() {
        for (TSDictionaryRef d : dicts)
            if (d) TSRelease(d);
    }
    // The count passed includes the placeholder, so 10000 items are sent as 10001 elements. A true
    // result means the call was accepted; callers use drain to wait until the updates have run.
    bool send(KIRef index, uint32_t options) {
        return KIBulkSetAttributes(index, ids.data(), parents.data(), TSIndex(ids.size()),
                                   dicts.data(), nullptr, nullptr, options, 5, nullptr, nullptr,
                                   nullptr, 0);
    }
};

void BM_BulkSetAttributes(benchmark::State &state) {
    const uint32_t options = state.range(0) ? uint32_t(kKIUpdJournal) : 0u;
    Index ix;
    if (!ix.index) return state.SkipWithError("index not created");
    // Built once outside the loop, so creating dictionaries is not timed. Every iteration sends
    // the same ids and values again.
    Batch batch(kBulkItems, 0);
    for (auto _ : state) {
        if (!batch.send(ix.index, options)) return state.SkipWithError("refused");
        // Waiting belongs to the measured work. Without it the loop would time little more than
        // queueing, and updates would pile up across iterations.
        ix.drain();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kBulkItems));
    state.SetLabel(options ? "journalled" : "not journalled");
}
// Wall time is used because the calling thread spends drain blocked, which its CPU time would not
// show.
BENCHMARK(BM_BulkSetAttributes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

sqlite3 *open_sqlite(const kibench::Scratch &dir) {
    sqlite3 *db = nullptr;
    sqlite3_open((dir.path + "/bench.sqlite").c_str(), &db);
    // With synchronous off, commits do not wait for the disk, so the baseline measures SQLite's
    // own work rather than flushes.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    std::string create =
        "CREATE TABLE items(id INTEGER PRIMARY KEY, title TEXT, pages INTEGER, "
        "created REAL";
    // The seven text columns are created for both benchmarks. The insert benchmark passes extra as
    // 0 and leaves them NULL.
    for (int a = 0; a < kFetchAttributes - 3; ++a) create += ", t" + std::to_string(a) + " TEXT";
    sqlite3_exec(db, (create + ")").c_str(), nullptr, nullptr, nullptr);
    return db;
}

// Writes count rows in one transaction. extra may be at most 7, because the table has no text
// columns beyond t6. OR REPLACE lets repeated iterations write the same ids without a primary key
// conflict.
void insert_rows(sqlite3 *db, size_t count, int extra) {
    std::string sql = "INSERT OR REPLACE INTO items(id, title, pages, created";
    for (int a = 0; a < extra; ++a) sql += ", t" + std::to_string(a);
    sql += ") VALUES(?, ?, ?, ?";
    for (int a = 0; a < extra; ++a) sql += ", ?";
    sql += ")";
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (size_t i = 1; i <= count; ++i) {
        const std::string title = "title " + std::to_string(i);
        sqlite3_bind_int64(st, 1, int64_t(1000 + i));
        sqlite3_bind_text(st, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 3, int64_t(i));
        sqlite3_bind_double(st, 4, 7.0e8 + double(i));
        for (int a = 0; a < extra; ++a) {
            const std::string v = "value " + std::to_string(i * 31 + size_t(a));
            // Parameters 1 to 4 hold the fixed columns, so text a goes to 5 + a. SQLite has to
            // copy the string, as v is gone before the statement is stepped.
            sqlite3_bind_text(st, 5 + a, v.c_str(), -1, SQLITE_TRANSIENT);
        }
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(st);
}

void BM_SQLiteInsertByKey(benchmark::State &state) {
    kibench::Scratch dir("bulk-sqlite");
    sqlite3 *db = open_sqlite(dir);
    for (auto _ : state) insert_rows(db, kBulkItems, 0);
    sqlite3_close(db);
    state.SetItemsProcessed(int64_t(state.iterations() * kBulkItems));
}
BENCHMARK(BM_SQLiteInsertByKey)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BulkGetAttributes(benchmark::State &state) {
    Index ix;
    if (!ix.index) return state.SkipWithError("index not created");
    Batch batch(kFetchItems, kFetchAttributes - 3);
    if (!batch.send(ix.index, 0)) return state.SkipWithError("refused");
    // The attributes must be stored before the first fetch is timed.
    ix.drain();
    TSMutableArrayRef names = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    for (const char *n : {"kQVItemTitle", "kQVItemNumberOfPages", "kQVItemContentCreationDate"}) {
        TSStringRef s = cstr(n);
        TSArrayAppendValue(names, s);
        TSRelease(s);
    }
    for (int a = 0; a < kFetchAttributes - 3; ++a) {
        TSStringRef s = cstr("kBenchText" + std::to_string(a));
        TSArrayAppendValue(names, s);
        TSRelease(s);
    }
    // One queue serves all iterations. Each takes its own answer off before the next request is
    // made, so answers cannot be mixed up.
    KIResultQueueRef queue = KIResultQueueCreate(0);
    for (auto _ : state) {
        KIJobRef job = KIBulkGetAttributes(ix.index, batch.ids.data(), TSIndex(batch.ids.size()),
                                           nullptr, names, queue, nullptr, 0);
        KIResultBatch *answer = KIResultQueueDequeue(queue, 60);
        if (!answer) return state.SkipWithError("no answer");
        benchmark::DoNotOptimize(answer->primary);
        KIResultBatchFree(answer);
        KICancel(ix.index, job);
    }
    KIResultQueueRelease(queue);
    TSRelease(names);
    // An item here is one object with its ten attributes, not a single attribute value.
    state.SetItemsProcessed(int64_t(state.iterations() * kFetchItems));
}
BENCHMARK(BM_BulkGetAttributes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SQLiteSelectByKey(benchmark::State &state) {
    kibench::Scratch dir("bulk-sqlite-select");
    sqlite3 *db = open_sqlite(dir);
    insert_rows(db, kFetchItems, kFetchAttributes - 3);
    // The list comes to ten columns, title, pages, created and t0 to t6, matching the
    // kFetchAttributes columns read below.
    std::string sql = "SELECT title, pages, created";
    for (int a = 0; a < kFetchAttributes - 3; ++a) sql += ", t" + std::to_string(a);
    sql += " FROM items WHERE id = ?";
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    for (auto _ : state) {
        size_t bytes = 0;
        for (size_t i = 1; i <= kFetchItems; ++i) {
            sqlite3_bind_int64(st, 1, int64_t(1000 + i));
            // Asking for the byte length makes SQLite render the integer and real columns as text,
            // so that conversion is part of the measured read.
            if (sqlite3_step(st) == SQLITE_ROW)
                for (int c = 0; c < kFetchAttributes; ++c)
                    bytes += size_t(sqlite3_column_bytes(st, c));
            sqlite3_reset(st);
        }
        benchmark::DoNotOptimize(bytes);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    state.SetItemsProcessed(int64_t(state.iterations() * kFetchItems));
}
BENCHMARK(BM_SQLiteSelectByKey)->Unit(benchmark::kMillisecond)->UseRealTime();

// Replays a journal of 10^4 entries (100 records of 100) into a running index and waits until
// every replayed update has run.
void BM_JournalReplay(benchmark::State &state) {
    Index ix;
    if (!ix.index) return state.SkipWithError("index not created");
    for (int r = 0; r < 100; ++r) {
        Batch batch(100, 0);
        // Shifts each batch to its own range of ids: batch 0 keeps 1001 to 1100, batch 1 gets 1101
        // to 1200, and batch 99 ends at 11000. The placeholder at index 0 is left alone.
        for (size_t i = 1; i < batch.ids.size(); ++i) batch.ids[i] += size_t(r) * 100;
        if (!batch.send(ix.index, kKIUpdJournal)) return state.SkipWithError("refused");
    }
    ix.drain();
    fd_ptr *journal = getJournalFd(ix.index, true, false);
    char name[256];
    if (!journal || !fd_name(journal, name, sizeof name)) return state.SkipWithError("no journal");
    // The name is kept because every iteration opens the journal anew by it, relative to the index
    // directory.
    const std::string file = name;
    struct stat st {};
    (void)fd_stat(journal, &st);
    for (auto _ : state) {
        // Each replay gets a fresh KIJournal with its own descriptor, since the previous one was
        // released at the end of its iteration.
        auto *j = new KIJournal;
        j->fd = fd_create(ix.index->dirFd, file.c_str(), O_RDWR | O_APPEND);
        const ki_journal_walk walk = ki_journal_replay_file(ix.index, j);
        ki_journal_release(j);
        ix.drain();
        benchmark::DoNotOptimize(walk.applied);
    }
    // 100 batches of 100 items make the 10000 entries of one replay.
    state.SetItemsProcessed(int64_t(state.iterations() * 10000));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(st.st_size));
}
BENCHMARK(BM_JournalReplay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
