// The version-2 datastore: objects stored per second in sequential and random id order (also
// both in one round, with the share random order reaches), fetches per second from cold and warm
// caches, bytes on disk per object of a typical 20-field record and the latency of a full commit
// after 1,000 changed objects. Baselines: the same packed records appended to a plain file,
// looked up in an in-memory hash map, and read by key from an SQLite table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchScratch.h"
#include "store/DBCommon.h"
#include "store/DBFields.h"
#include "store/ObjectCodec.h"
#include "store/datastore/DBInterface.h"

namespace {

constexpr uint64_t kObjects = 20000;

// Each xor-shift and the multiplication by an odd constant can be undone, so different inputs
// never collide, while nearby ids give values far apart in their bits. The result depends on the
// input alone, so each run stores the same data.
uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return x;
}

// A typical record: names, kinds (uniqued), sizes, dates and counters in 20 fields.
db_obj *make_object(datastore_info *dst, uint64_t oid, uint64_t version = 0) {
    // The block is zeroed, and size below records its length. Each db2_add_field call gets the
    // address of obj, so only the pointer returned at the end is certain to be current; the caller
    // frees it with std::free.
    auto *obj = static_cast<db_obj *>(std::calloc(1, 1024));
    obj->oid = oid;
    obj->size = 1024;
    obj->used_bytes = kDBObjHeaderSize;
    // Groups 16 consecutive ids under one parent: 32 to 47 get parent 4.
    obj->parent_oid = oid / 16 + 2;
    static const char *kKinds[] = {"Plain Text", "PDF Document", "Folder", "JPEG image"};
    // Fields are added through the tables of dst, so an object goes with that store, and a record
    // packed from it is unpacked with the same tables.
    StoreTables *t = db_store_tables(dst);
    for (int i = 0; i < 20; ++i) {
        char name[32], text[128];
        std::snprintf(name, sizeof name, "kQVItemField%02d", i);
        // The version shifts the input of the mix: id 2, field 3 gives mix(65) at version 0 and
        // mix(66) at version 1. A new version thus redraws the values taken from r, while the
        // dates depend on the id alone.
        const uint64_t r = mix(oid * 31 + i + version);
        switch (i % 5) {
            case 0: {
                const int n = std::snprintf(text, sizeof text, "Document %llu report-%llu.txt",
                                            static_cast<unsigned long long>(oid),
                                            static_cast<unsigned long long>(r % 1000));
                (void)db2_add_field(t, &obj, 0, name, 0, 0, DBF_STRING, text, n + 1);
                break;
            }
            // Just four different strings over all objects, unlike the names of case 0, which hold
            // the id. As there, the length counts the closing zero byte.
            case 1: {
                const char *k = kKinds[r % 4];
                (void)db2_add_field(t, &obj, 0, name, 0, 0x10, DBF_STRING, k,
                                    static_cast<int>(std::strlen(k) + 1));
                break;
            }
            case 2: {
                const int64_t v = static_cast<int64_t>(r % 100000000);
                (void)db2_add_field(t, &obj, 0, name, 0, 0, DBF_INT64, &v, 8);
                break;
            }
            case 3: {
                const double d = 7e8 + static_cast<double>(oid);
                (void)db2_add_field(t, &obj, 0, name, 0, 0, DBF_DATE, &d, 8);
                break;
            }
            default: {
                const uint32_t v = static_cast<uint32_t>(r);
                (void)db2_add_field(t, &obj, 0, name, 0, 0, DBF_UINT32, &v, 4);
                break;
            }
        }
    }
    return obj;
}

// Ids start at 2, so a count of 20,000 gives 2 to 20001. The shuffle has a fixed seed, so calls
// with the same count return the same order.
std::vector<uint64_t> ids(bool random, uint64_t count = kObjects) {
    std::vector<uint64_t> v(count);
    std::iota(v.begin(), v.end(), 2);
    if (random) std::shuffle(v.begin(), v.end(), std::mt19937_64(5));
    return v;
}

// Each object is freed as soon as db_store_obj returns. A failure ends the process rather than
// letting a partly filled store give figures.
void fill(datastore_info *dst, const std::vector<uint64_t> &oids) {
    for (uint64_t oid : oids) {
        db_obj *obj = make_object(dst, oid);
        if (db_store_obj(dst, obj, 0x1) != 0) std::abort();
        std::free(obj);
    }
}

// The time covers building the objects, storing them and the sync; it is paused while the store is
// created and released.
void BM_Store(benchmark::State &state) {
    const bool random = state.range(0) != 0;
    const std::vector<uint64_t> oids = ids(random);
    double bytesPerObject = 0;
    for (auto _ : state) {
        state.PauseTiming();
        kibench::Scratch dir{"store"};
        datastore_info *dst = db_create_datastore(dir.dirfd, "store.db", 0x2100, false);
        state.ResumeTiming();
        fill(dst, oids);
        if (db_sync_datastore(dst, false) != 0) std::abort();
        state.PauseTiming();
        // The reported size is halved first: 40,000,000 bytes over 20,000 objects gives 1,000
        // each.
        bytesPerObject = static_cast<double>(db_get_size(dst)) / 2 / kObjects;
        db_release_datastore_no_sync(dst);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kObjects));
    state.counters["disk_bytes_per_object"] = bytesPerObject;
}
BENCHMARK(BM_Store)->Arg(0)->Arg(1)->ArgName("random")->Unit(benchmark::kMillisecond);

// Both orders in each round, into fresh stores: objects per second of each, the share random
// order reaches of sequential order, and bytes on disk per object of each, side by side.
void BM_StoreSequentialBesideRandom(benchmark::State &state) {
    const std::vector<uint64_t> orders[2] = {ids(false), ids(true)};
    double seconds[2] = {0, 0}, bytes[2] = {0, 0};
    for (auto _ : state) {
        // Adds up the two timed stretches, each from the first object to the end of the sync;
        // making and releasing the stores is outside them. SetIterationTime reports the sum, which
        // takes effect because the benchmark is registered with UseManualTime.
        double round = 0;
        for (int r = 0; r < 2; ++r) {
            kibench::Scratch dir{"store"};
            datastore_info *dst = db_create_datastore(dir.dirfd, "store.db", 0x2100, false);
            const auto start = std::chrono::steady_clock::now();
            fill(dst, orders[r]);
            if (db_sync_datastore(dst, false) != 0) std::abort();
            const double t =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            seconds[r] += t;
            round += t;
            // Overwritten each round, unlike seconds, so the counter shows the last round.
            bytes[r] = static_cast<double>(db_get_size(dst)) / 2 / kObjects;
            db_release_datastore_no_sync(dst);
        }
        state.SetIterationTime(round);
    }
    const double n = static_cast<double>(state.iterations() * kObjects);
    state.counters["sequential_per_s"] = n / seconds[0];
    state.counters["random_per_s"] = n / seconds[1];
    // Both orders store the same number of objects, so this quotient equals the random rate over
    // the sequential one: 2 s sequential beside 4 s random gives 0.5.
    state.counters["random_share"] = seconds[0] / seconds[1];
    state.counters["sequential_disk_bytes_per_object"] = bytes[0];
    state.counters["random_disk_bytes_per_object"] = bytes[1];
}
BENCHMARK(BM_StoreSequentialBesideRandom)->UseManualTime()->Unit(benchmark::kMillisecond);

// A store of count committed objects, made once per size and shared by the fetch and commit
// benchmarks.
struct Filled {
    // Keeps the directory for as long as the object lives; the constructor releases the store, and
    // each benchmark opens it again through dir.dirfd.
    kibench::Scratch dir{"store"};
    explicit Filled(uint64_t count) {
        datastore_info *dst = db_create_datastore(dir.dirfd, "store.db", 0x2100, false);
        fill(dst, ids(false, count));
        if (db_sync_datastore(dst, false) != 0) std::abort();
        db_release_datastore_no_sync(dst);
    }
};
// Stores are kept until the process ends. BM_CommitAfter1000Changes writes to the one of default
// size, but only replaces objects under ids already present, so the fetch benchmarks still find
// every id.
Filled &filled(uint64_t count = kObjects) {
    static std::map<uint64_t, std::unique_ptr<Filled>> stores;
    auto &f = stores[count];
    if (!f) f = std::make_unique<Filled>(count);
    return *f;
}

// Fetches in random order from a store whose pages all sit in the write cache or the
// process-wide cache; the argument is the number of objects stored.
void BM_FetchWarm(benchmark::State &state) {
    const auto count = static_cast<uint64_t>(state.range(0));
    Filled &f = filled(count);
    datastore_info *dst = db_get_datastore(f.dir.dirfd, "store.db", 0);
    const std::vector<uint64_t> oids = ids(true, count);
    for (uint64_t oid : oids) (void)db_get_obj(dst, oid, nullptr);  // warm both caches
    size_t i = 0;
    // One fetch per round; the index wraps, so the ids come round again in the same order once all
    // were read.
    for (auto _ : state) {
        db_obj *obj = nullptr;
        if (db_get_obj(dst, oids[i++ % oids.size()], &obj) != 0) std::abort();
        benchmark::DoNotOptimize(obj);
        std::free(obj);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    db_release_datastore_no_sync(dst);
}
BENCHMARK(BM_FetchWarm)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(100000)
    ->Arg(200000)
    ->Arg(1000000)
    ->ArgName("objects");

// Each round opens the store afresh (empty write cache, the store's pages gone from the
// process-wide cache) after asking the system to drop the file's cached pages.
void BM_FetchCold(benchmark::State &state) {
    Filled &f = filled();
    const std::vector<uint64_t> oids = ids(true);
    for (auto _ : state) {
        state.PauseTiming();
        // The advice concerns the file's pages, not the descriptor, so one opened just for the
        // call will do, and a length of 0 means up to the end of the file. Pages not yet written
        // back may stay, but Filled has synced the store.
        for (const char *n : {"store.db", ".store.db"}) {
            const int fd = openat(f.dir.dirfd, n, O_RDONLY);
            (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
        }
        datastore_info *dst = db_get_datastore(f.dir.dirfd, "store.db", 0);
        state.ResumeTiming();
        for (uint64_t oid : oids) {
            db_obj *obj = nullptr;
            if (db_get_obj(dst, oid, &obj) != 0) std::abort();
            std::free(obj);
        }
        state.PauseTiming();
        db_release_datastore_no_sync(dst);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kObjects));
}
BENCHMARK(BM_FetchCold)->Unit(benchmark::kMillisecond);

// A full commit (the index core's steps) after 1,000 objects changed at scattered ids.
void BM_CommitAfter1000Changes(benchmark::State &state) {
    Filled &f = filled();
    datastore_info *dst = db_get_datastore(f.dir.dirfd, "store.db", 0);
    // fill stores version 0, so starting at 1 makes the first round's updates real changes.
    uint64_t version = 1;
    for (auto _ : state) {
        state.PauseTiming();
        // 7919 shares no factor with 20,000, so the 1,000 ids are distinct: k = 0, 1, 2, 3 gives
        // 2, 7921, 15840, 3759. All lie within 2 to 20001 and so are in the store. The updates
        // themselves are not timed.
        for (uint64_t k = 0; k < 1000; ++k) {
            db_obj *obj = make_object(dst, 2 + (k * 7919) % kObjects, version);
            if (db_update_obj(dst, obj, 0x1) != 0) std::abort();
            std::free(obj);
        }
        ++version;
        state.ResumeTiming();
        db_lock_datastore(dst);
        int did = 0;
        if (db_flush_datastore(dst, &did) != 0) std::abort();
        db_downgrade_datastore(dst);
        // The steps run from left to right, and the first non-zero result skips the rest and
        // aborts, so the order in this condition is the order of the commit.
        if (db_commit_sync_datastore(dst, false) || db_shadow_datastore(dst) ||
            db_commit_shadow_datastore(dst) ||
            db_store_dirty_chunk_info(dst, f.dir.dirfd, true, false) ||
            db_commit_shadow_complete_datastore(dst))
            std::abort();
        db_unlock_datastore(dst);
    }
    db_release_datastore_no_sync(dst);
}
BENCHMARK(BM_CommitAfter1000Changes)->Unit(benchmark::kMillisecond);

// Baselines: the packed records appended to one plain file, then synced; and looked up in an
// in-memory hash map and unpacked.
void BM_BaselineAppendFile(benchmark::State &state) {
    kibench::Scratch dir{"store"};
    // No object is stored here: the store only supplies the tables needed to build and pack the
    // records.
    datastore_info *names = db_create_datastore(dir.dirfd, "names.db", 0x2100, false);
    std::vector<std::vector<uint8_t>> packed;
    for (uint64_t oid : ids(false)) {
        db_obj *obj = make_object(names, oid);
        uint8_t *rec = nullptr;
        if (serializeDBO(db_store_tables(names), obj, &rec) != 0) std::abort();
        packed.emplace_back(rec, rec + ldb_packed_size(rec));
        ldb_free(rec);
        std::free(obj);
    }
    uint64_t bytes = 0;
    for (auto _ : state) {
        // O_TRUNC starts each round from an empty file, so every round writes the same bytes; the
        // packing was done before the loop.
        const int fd = openat(dir.dirfd, "plain", O_RDWR | O_CREAT | O_TRUNC, 0600);
        bytes = 0;
        for (const auto &r : packed) {
            if (write(fd, r.data(), r.size()) != static_cast<ssize_t>(r.size())) std::abort();
            bytes += r.size();
        }
        (void)fsync(fd);
        close(fd);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kObjects));
    state.counters["disk_bytes_per_object"] = static_cast<double>(bytes) / kObjects;
    db_release_datastore_no_sync(names);
}
BENCHMARK(BM_BaselineAppendFile)->Unit(benchmark::kMillisecond);

void BM_BaselineHashMapFetch(benchmark::State &state) {
    kibench::Scratch dir{"store"};
    datastore_info *names = db_create_datastore(dir.dirfd, "names.db", 0x2100, false);
    std::unordered_map<uint64_t, std::vector<uint8_t>> map;
    for (uint64_t oid : ids(false)) {
        db_obj *obj = make_object(names, oid);
        uint8_t *rec = nullptr;
        if (serializeDBO(db_store_tables(names), obj, &rec) != 0) std::abort();
        // The map needs its own copy, since rec is released by ldb_free right after.
        map.emplace(oid, std::vector<uint8_t>(rec, rec + ldb_packed_size(rec)));
        ldb_free(rec);
        std::free(obj);
    }
    const std::vector<uint64_t> oids = ids(true);
    size_t i = 0;
    for (auto _ : state) {
        const auto &rec = map.at(oids[i++ % oids.size()]);
        // Unpacking is part of the timed work, so the result is a db_obj to be freed, as with
        // db_get_obj. It uses the tables the record was packed with.
        db_obj *obj = inflateDBO(db_store_tables(names), rec.data());
        benchmark::DoNotOptimize(obj);
        std::free(obj);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    db_release_datastore_no_sync(names);
}
BENCHMARK(BM_BaselineHashMapFetch);

// The same packed records as rows of an SQLite table keyed by id, read in random order inside
// one read transaction and unpacked; the argument is the number of rows.
void BM_BaselineSQLiteFetch(benchmark::State &state) {
    const auto count = static_cast<uint64_t>(state.range(0));
    kibench::Scratch dir{"store"};
    datastore_info *names = db_create_datastore(dir.dirfd, "names.db", 0x2100, false);
    sqlite3 *db = nullptr;
    const std::string file = dir.path + "/rows.sqlite";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr))
        std::abort();
    sqlite3_exec(db, "CREATE TABLE objs (id INTEGER PRIMARY KEY, rec BLOB NOT NULL)", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt *insert = nullptr, *byId = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO objs VALUES (?1, ?2)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT rec FROM objs WHERE id = ?1", -1, &byId, nullptr);
    uint64_t bytes = 0;
    // One transaction around all inserts spares a commit per row; none of this loading is timed.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (uint64_t oid : ids(false, count)) {
        db_obj *obj = make_object(names, oid);
        uint8_t *rec = nullptr;
        if (serializeDBO(db_store_tables(names), obj, &rec) != 0) std::abort();
        const auto size = static_cast<int>(ldb_packed_size(rec));
        bytes += static_cast<uint64_t>(size);
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(oid));
        // Bound without a copy, so rec has to live until the insert has run; ldb_free comes after
        // the reset.
        sqlite3_bind_blob(insert, 2, rec, size, SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
        ldb_free(rec);
        std::free(obj);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const std::vector<uint64_t> oids = ids(true, count);
    // A plain BEGIN takes no lock until the first read, which the warming loop below performs;
    // from then on the fetches share one read transaction instead of opening one each.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    // The blob pointer holds only until the statement is stepped or reset, so the record is
    // inflated before the reset. A missing row aborts.
    auto read = [&](uint64_t oid) {
        sqlite3_bind_int64(byId, 1, static_cast<sqlite3_int64>(oid));
        if (sqlite3_step(byId) != SQLITE_ROW) std::abort();
        db_obj *obj = inflateDBO(db_store_tables(names),
                                 static_cast<const uint8_t *>(sqlite3_column_blob(byId, 0)));
        sqlite3_reset(byId);
        return obj;
    };
    for (uint64_t oid : oids) std::free(read(oid));  // warm the page cache
    size_t i = 0;
    for (auto _ : state) {
        db_obj *obj = read(oids[i++ % oids.size()]);
        benchmark::DoNotOptimize(obj);
        std::free(obj);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["row_bytes"] = static_cast<double>(bytes) / static_cast<double>(count);
    sqlite3_finalize(insert);
    sqlite3_finalize(byId);
    sqlite3_close_v2(db);
    db_release_datastore_no_sync(names);
}
// The same sizes as BM_FetchWarm, so the two can be set side by side at each size.
BENCHMARK(BM_BaselineSQLiteFetch)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(100000)
    ->Arg(200000)
    ->Arg(1000000)
    ->ArgName("rows");

}  // namespace

BENCHMARK_MAIN();
