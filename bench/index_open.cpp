// Opening an index of 10^5 objects: clean (the fast path confirms every part), and with a dirty
// record (the fast path rolls the object store back to its committed master and repairs), against
// the baseline of opening the same object store alone with db_get_datastore. Items are the
// stored objects, so items/s reads as objects brought up per second; times are wall-clock, as
// the open runs on a thread of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KestrumIndex.h>

#include "base/KILog.h"
#include "core/index/KestrumIndex.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"

namespace {

constexpr uint64_t kObjects = 100000;

struct Host {
    std::string volumePath, indexPath;
    int volumeFd = -1, indexFd = -1;
    KIVolumeParams volume{};
    KIPersistentIDStoreRef psid = nullptr;
    KIIndexCallbacks callbacks{};
    int32_t cancel = 0;
    bool ready = false;

    Host() {
        char v[] = "/tmp/ki-bench-vol-XXXXXX", d[] = "/tmp/ki-bench-index-XXXXXX";
        volumePath = mkdtemp(v);
        indexPath = mkdtemp(d);
        volumeFd = open(volumePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        indexFd = open(indexPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        volume.firstWord = 1;
        volume.volumeFd = volumeFd;
        volume.capabilities = 0x18;
        psid = KIPersistentIDStoreCreate(nullptr, -1, &volume, nullptr, 0);
        ready = psid && fill();
    }
    ~Host() {
        if (psid) KIPersistentIDStoreClose(psid), TSRelease(psid);
        close(volumeFd);
        close(indexFd);
        std::error_code ec;
        std::filesystem::remove_all(volumePath, ec);
        std::filesystem::remove_all(indexPath, ec);
    }

    // A fresh index holding kObjects committed objects, its record clean.
    bool fill() {
        TSStringRef p =
            TSStringCreateWithCString(nullptr, indexPath.c_str(), kTSStringEncodingUTF8);
        KIRef index = nullptr;
        const int r = KICreateIndex(&index, p, &volume, &volume, kKIOpenCreateFallback, nullptr,
                                    nullptr, nullptr, KIFileOps{}, &callbacks, psid);
        TSRelease(p);
        if (r != 1) return false;
        for (uint64_t oid = 100; oid < 100 + kObjects; ++oid) {
            db_obj *obj = db_create_obj(index->store, 256);
            obj->oid = oid;
            char name[64];
            const int n = std::snprintf(name, sizeof name, "Document %llu.txt",
                                        static_cast<unsigned long long>(oid));
            (void)db_add_field(index->store, &obj, 1, "kQVItemDisplayName", 0, 0, DBF_STRING, name,
                               n + 1);
            if (db_store_obj(index->store, obj, 0) != 0) return false;
            db_release_obj(obj);
        }
        if (db_sync_datastore(index->store, true) != 0) return false;
        if (ki_set_obj_state(index, nullptr, kKIIndexStateNeedsShadow) != 0) return false;
        if (ki_set_obj_state(index, nullptr, kKIIndexStateClean) != 0) return false;
        return KICloseIndex(index) == 0;
    }

    // Marks the saved record dirty throughout, as a crash after the first change would leave it.
    void make_dirty() {
        uint8_t record[4096];
        const int fd = openat(indexFd, "tmp.kestrum.state", O_RDWR);
        if (pread(fd, record, sizeof record, 0) == ssize_t(sizeof record)) {
            record[1] = record[2] = record[3] = kKIIndexStateDirty;
            (void)pwrite(fd, record, sizeof record, 0);
        }
        close(fd);
    }
};

Host &host() {
    static Host h;
    return h;
}

void open_index(benchmark::State &state, bool dirty) {
    Host &h = host();
    if (!h.ready) return state.SkipWithError("index could not be made");
    int expected = dirty ? 2 : 0;
    for (auto _ : state) {
        if (dirty) {
            state.PauseTiming();
            h.make_dirty();
            state.ResumeTiming();
        }
        KIRef index = nullptr;
        uint64_t counts[9] = {};
        const int r = KIOpenIndex(&index, h.indexFd, &h.volume, &h.volume, 0, counts, KIFileOps{},
                                  &h.callbacks, h.psid, &h.cancel);
        state.PauseTiming();
        if (r != expected) return state.SkipWithError(_KIGetErrorString());
        (void)KICloseIndex(index);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kObjects));
}

void BM_KIOpenIndex_Clean(benchmark::State &state) { open_index(state, false); }
void BM_KIOpenIndex_NeedsRecovery(benchmark::State &state) { open_index(state, true); }

// Baseline: the object store alone, as the fast path opens it.
void BM_db_get_datastore(benchmark::State &state) {
    Host &h = host();
    if (!h.ready) return state.SkipWithError("index could not be made");
    for (auto _ : state) {
        datastore_info *store = db_get_datastore(h.indexFd, "store.db", 0x2801);
        if (!store) return state.SkipWithError("db_get_datastore failed");
        state.PauseTiming();
        db_release_datastore_no_sync(store);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kObjects));
}

}  // namespace

BENCHMARK(BM_db_get_datastore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KIOpenIndex_Clean)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KIOpenIndex_NeedsRecovery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
