// Durability of a whole index: a full sync and a fast flush after N items changed through the
// Set Attributes work function (each with a title and a short text), timed alone; SQLite commits
// the same N rows in one transaction (WAL, synchronous FULL), the commit timed alone. Then four
// indexes on one spindle shut down in bulk (one full flush per phase) beside one after another.
#include <benchmark/benchmark.h>
#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KestrumIndex.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "BenchScratch.h"
#include "BenchVolume.h"
#include "core/index/KIFlush.h"
#include "core/index/KISetAttributes.h"
#include "core/index/KIShutdown.h"
#include "core/index/KISync.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIScheduler.h"
#include "paths/FileTree.h"

namespace {

using Clock = std::chrono::steady_clock;

// The string returned is owned by the caller, who must release it. The text is read up to its
// first NUL, as c_str() is what gets passed.
TSStringRef cstr(const std::string &s) {
    return TSStringCreateWithCString(nullptr, s.c_str(), kTSStringEncodingUTF8);
}

using kibench::Volume;

// Makes an index in the scratch directory on the shared volume and persistent id store of the
// host. A negative result from KICreateIndex becomes null, which is what the callers test before
// touching the index.
KIRef create(Volume &host, const kibench::Scratch &dir) {
    KIRef index = nullptr;
    TSStringRef path = cstr(dir.path);
    // A separate copy, so the two volume arguments below point at different structs holding the
    // same values.
    KIVolumeParams indexVolume = host.volume;
    const int r = KICreateIndex(&index, path, &host.volume, &indexVolume, kKIOpenCreateFallback,
                                nullptr, nullptr, nullptr, KIFileOps{}, &host.callbacks, host.psid);
    TSRelease(path);
    return r < 0 ? nullptr : index;
}

// Builds the three attributes of one item. The round number goes into both title and text, so an
// item gets new values each time it is changed: oid 1000 in round 2 is titled "item 1000 round 2".
// The caller releases the dictionary.
TSDictionaryRef attributes(uint64_t oid, uint64_t round) {
    const std::string title = "item " + std::to_string(oid) + " round " + std::to_string(round);
    const std::string text = "tide tables harbour charts round " + std::to_string(round);
    TSStringRef keys[3] = {cstr("kQVItemContentType"), cstr("kQVItemTitle"),
                           cstr("kQVItemTextContent")};
    TSStringRef values[3] = {cstr("public.item"), cstr(title), cstr(text)};
    TSDictionaryRef d =
        TSDictionaryCreate(nullptr, (const void **)keys, (const void **)values, 3,
                           &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
    // Drops the references that cstr handed out; from here on the dictionary is the one thing the
    // caller has to release.
    for (int i = 0; i < 3; ++i) TSRelease(keys[i]), TSRelease(values[i]);
    return d;
}

// Changes n items through the Set Attributes work function, on this thread.
void change(KIRef index, int64_t n, uint64_t round) {
    // The ids run from 1000 to 1000 + n - 1 and are the same in every round, so a second call on
    // an index changes items that are already there instead of adding more.
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t oid = 1000 + uint64_t(i);
        (void)directoryStoreSetParent(index->dirStore, oid, 2);
        // attrs is needed only until the context has been created from it; the context then goes
        // to setAttributes and is not used again here.
        TSDictionaryRef attrs = attributes(oid, round);
        ki_set_attr_ctx *ctx = ki_set_attr_ctx_create(index, oid, attrs, nullptr, 0, 5);
        TSRelease(attrs);
        setAttributes(ctx, false);
    }
}

void full_sync(KIRef index) {
    ki_sync_ctx *r = ki_sync_request_create(index);
    // force is set on the request before syncIndex is given it.
    r->force = true;
    syncIndex(r, false);
}

// Shared harness for the two index benchmarks, which differ only in the callable that makes the
// changes durable. The changes are made while the clock is paused, so the time reported is that of
// commit(index) alone.
template <class Commit>
void run_index(benchmark::State &state, Commit commit) {
    // Locals are destroyed in reverse order, so the scratch directory goes first and the volume
    // last. The index is closed by hand at the end of the function, while both still exist.
    Volume host;
    kibench::Scratch dir("sync-index");
    KIRef index = create(host, dir);
    if (!index) return state.SkipWithError("index not created");
    const int64_t n = state.range(0);
    uint64_t round = 0;
    // Round 1 loads and syncs the items untimed. The timed rounds start at 2 and so measure
    // updates to a populated index, not its first fill.
    change(index, n, ++round);
    full_sync(index);
    for (auto _ : state) {
        state.PauseTiming();
        change(index, n, ++round);
        state.ResumeTiming();
        commit(index);
    }
    state.SetItemsProcessed(state.iterations() * n);
    (void)KICloseIndex(index);
}

void BM_FullSync(benchmark::State &state) { run_index(state, full_sync); }
// A fixed iteration count stops the library from calling the function again with growing counts,
// each of which would build another index. Real time is used because waiting for the disk does not
// show up as CPU time.
BENCHMARK(BM_FullSync)
    ->Arg(1000)
    ->Arg(10000)
    ->ArgName("items")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_FastFlush(benchmark::State &state) { run_index(state, doFastFlushIndex); }
BENCHMARK(BM_FastFlush)
    ->Arg(1000)
    ->Arg(10000)
    ->ArgName("items")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Baseline: the same rows, title and text, one transaction per round; the COMMIT alone timed.
void BM_SQLiteCommit(benchmark::State &state) {
    kibench::Scratch dir("sync-sqlite");
    const std::string file = dir.path + "/rows.db";
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr))
        return state.SkipWithError("sqlite open");
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE items (id INTEGER PRIMARY KEY, title TEXT, body TEXT)", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt *put = nullptr;
    // One statement serves every round. The ids repeat from round to round, so OR REPLACE is
    // needed: a plain INSERT would break the primary key from round 2 on.
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO items VALUES (?1, ?2, ?3)", -1, &put, nullptr);
    const int64_t n = state.range(0);
    uint64_t round = 0;
    // Leaves its transaction open. The caller must COMMIT before calling it again, because a BEGIN
    // inside a transaction fails.
    auto write_rows = [&] {
        ++round;
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int64_t i = 0; i < n; ++i) {
            const std::string title =
                "item " + std::to_string(1000 + i) + " round " + std::to_string(round);
            const std::string text = "tide tables harbour charts round " + std::to_string(round);
            sqlite3_bind_int64(put, 1, 1000 + i);
            // SQLITE_TRANSIENT makes SQLite keep its own copy, as bindings outlive sqlite3_reset
            // while title and text end with the loop body.
            sqlite3_bind_text(put, 2, title.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(put, 3, text.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(put) != SQLITE_DONE) std::abort();
            sqlite3_reset(put);
        }
    };
    // Untimed first load, the counterpart of round 1 in run_index, so that the timed commits carry
    // replaced rows.
    write_rows();
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        write_rows();
        state.ResumeTiming();
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * n);
    // The statement has to be finalized first; sqlite3_close refuses a connection that still has
    // one.
    sqlite3_finalize(put);
    sqlite3_close(db);
}
BENCHMARK(BM_SQLiteCommit)
    ->Arg(1000)
    ->Arg(10000)
    ->ArgName("items")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Four indexes on one spindle, each with 1,000 changed items, shut down in bulk (bulk = 1) or one
// after another (bulk = 0).
void BM_ShutdownFour(benchmark::State &state) {
    const bool bulk = state.range(0) != 0;
    Volume host(7);
    for (auto _ : state) {
        // Every iteration needs four new indexes, since the previous four have been shut down and
        // closed. Their creation and changes stay outside the timing.
        state.PauseTiming();
        std::vector<kibench::Scratch *> dirs;
        std::vector<KIRef> indexes;
        for (int i = 0; i < 4; ++i) {
            dirs.push_back(new kibench::Scratch("sync-four"));
            KIRef index = create(host, *dirs.back());
            if (!index) return state.SkipWithError("index not created");
            change(index, 1000, 1);
            indexes.push_back(index);
        }
        state.ResumeTiming();
        if (bulk) {
            _KIShutdownIndexBulk(indexes.data(), indexes.size());
        } else {
            // Waiting inside the loop keeps the shutdowns strictly in sequence: the next index is
            // not started until the one before it is done.
            for (KIRef index : indexes) {
                KIShutdownIndex(index, nullptr, nullptr);
                ki_wait_shutdown_done(index);
            }
        }
        state.PauseTiming();
        // The indexes are closed before their directories are deleted.
        for (KIRef index : indexes) {
            index->terminating.store(0);  // the bulk form keeps the records; free them here
            (void)KICloseIndex(index);
        }
        for (kibench::Scratch *d : dirs) delete d;
        state.ResumeTiming();
    }
    // Items here are indexes, not changed records: 3 iterations count as 12.
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_ShutdownFour)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("bulk")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
