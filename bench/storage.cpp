// Storage maps: allocating and freeing 10^6 blocks of mixed sizes (8 to 512 bytes) in a storage
// beside malloc/free of the same sizes; and syncing a 1 GiB map with 1% of its chunks dirty, page
// sync of the dirty chunks beside one msync of the whole window.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/files/fd_obj.h"
#include "common/storage/StorageSync.h"

#include "BenchScratch.h"

namespace {

constexpr size_t kBlocks = 1000000;
constexpr uint64_t kGiB = 1073741824ull;

using kibench::Scratch;

Scratch &scratch() {
    static Scratch s{"storage"};
    return s;
}

// The same mixed sizes for both allocators, and the order in which the blocks are freed.
struct Workload {
    Workload() : sizes(kBlocks), order(kBlocks) {
        std::mt19937 random(1104);
        for (auto &size : sizes) size = 1 + random() % (8u << (random() % 7));
        for (size_t i = 0; i < kBlocks; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), random);
    }
    std::vector<uint32_t> sizes;
    std::vector<size_t> order;
};

const Workload &workload() {
    static Workload w;
    return w;
}

void BM_storage_alloc_free_mixed(benchmark::State &state) {
    const Workload &w = workload();
    storage_t s;
    _storageInit(&s, true);
    if (!storageInit(&s, 65536, 0, 64, 34359738368ull,
                     fd_create(scratch().dirfd, "mixed", O_RDWR | O_CREAT), true, 0, false, false,
                     95)) {
        state.SkipWithError("storageInit failed");
        return;
    }
    std::vector<offset_t> blocks(kBlocks);
    offset_t dirty[kStorageDirtyListSize];
    uint32_t count;
    for (auto _ : state) {
        for (size_t i = 0; i < kBlocks; ++i) {
            blocks[i] = storageAllocOffset(&s, w.sizes[i], dirty, &count);
            dirtyStorageOffsets(&s, dirty, count);
        }
        for (size_t i : w.order) {
            storageFreeOffset(&s, blocks[i], w.sizes[i]);
            dirtyStorageOffsets(&s, &blocks[i], 1);
        }
    }
    state.SetItemsProcessed(state.iterations() * 2 * kBlocks);
    state.counters["file_MiB"] = static_cast<double>(s._size) / 1048576;
    storageClose(&s);
}
BENCHMARK(BM_storage_alloc_free_mixed)->Unit(benchmark::kMillisecond);

void BM_malloc_free_mixed(benchmark::State &state) {
    const Workload &w = workload();
    std::vector<void *> blocks(kBlocks);
    for (auto _ : state) {
        for (size_t i = 0; i < kBlocks; ++i) blocks[i] = malloc(w.sizes[i]);
        benchmark::ClobberMemory();
        for (size_t i : w.order) free(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * 2 * kBlocks);
}
BENCHMARK(BM_malloc_free_mixed)->Unit(benchmark::kMillisecond);

// A 1 GiB storage in use to its end; each round writes every page of 1% of its chunks.
struct DirtyMap {
    DirtyMap() {
        _storageInit(&s, true);
        ok =
            storageInit(&s, kGiB, 0, 64, kGiB, fd_create(scratch().dirfd, "sync", O_RDWR | O_CREAT),
                        true, 0, false, false, 95);
        s._freeRegion = kGiB;
    }
    ~DirtyMap() { storageClose(&s); }
    void dirty_one_percent(uint8_t value) {
        const uint64_t chunks = kGiB / kStorageChunkSize;
        bit_vector_clear(&s.dirtyChunks);
        auto *memory = static_cast<uint8_t *>(s._window1.memory);
        for (uint64_t c = 0; c < chunks; c += 100) {
            for (uint64_t page = 0; page < kStorageChunkSize; page += 4096)
                memory[c * kStorageChunkSize + page] = value;
            bit_vector_set(&s.dirtyChunks, static_cast<int64_t>(c));
        }
    }
    storage_t s;
    bool ok = false;
};

// Each round dirties 1% of the map (untimed), then syncs it with sync.
template <class Sync>
void sync_rounds(benchmark::State &state, Sync sync) {
    DirtyMap map;
    if (!map.ok) {
        state.SkipWithError("storageInit failed");
        return;
    }
    uint8_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        map.dirty_one_percent(++round);
        state.ResumeTiming();
        if (sync(&map.s) != 0) state.SkipWithError("sync failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kGiB / 100));
}

void BM_sync_pages_1pct_of_1GiB(benchmark::State &state) {
    sync_rounds(state, [](storage_t *s) {
        return storageSyncPages(s, &s->dirtyChunks, kStorageChunkSize);
    });
}
BENCHMARK(BM_sync_pages_1pct_of_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_sync_whole_window_1pct_of_1GiB(benchmark::State &state) {
    sync_rounds(state, [](storage_t *s) { return storageSync(s, true, false); });
}
BENCHMARK(BM_sync_whole_window_1pct_of_1GiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
