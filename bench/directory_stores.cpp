// Path lookups of 10^6 items: the chain of parents from the reverse directory store (one guarded
// walk per path) beside the chain of the same items from the table-backed persistent-id store
// (KIPersistentIDStoreGetOidPathForOid over "psid.db", one table lookup per id), and single
// parents both ways. The items are made in the persistent-id store first; the reverse store
// records the ids it handed out. Both files sit in one scratch directory, warm.
// KESTRUM_DIRSTORE_BENCH_ITEMS sets another item count for a quicker run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <kestrum/KIPersistentIDStore.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "paths/FileTree.h"

#include "BenchScratch.h"

namespace {

const uint64_t kItems = [] {
    const char *v = getenv("KESTRUM_DIRSTORE_BENCH_ITEMS");
    const long n = v ? atol(v) : 0;
    return n > 100 ? uint64_t(n) : 1000000ull;
}();
const uint64_t kDirectories = std::max<uint64_t>(kItems / 50, 2);  // an 8-ary tree

using kibench::Scratch;

// The tree by item index: directory k below directory (k - 1) / 8, the first below the volume
// root; every other item below a random directory. Lookups follow a fixed shuffle of all items.
struct Tree {
    std::vector<uint64_t> parent;  // index of the parent directory; kItems for the root
    std::vector<uint64_t> order;
    Tree() : parent(kItems), order(kItems) {
        std::mt19937_64 random(1220);
        for (uint64_t k = 0; k < kItems; ++k) {
            parent[k] = k == 0 ? kItems : k < kDirectories ? (k - 1) / 8 : random() % kDirectories;
            order[k] = k;
        }
        std::shuffle(order.begin(), order.end(), random);
    }
};

struct Fixture {
    Scratch scratch{"dirstore"};
    Tree tree;
    std::vector<oid_t> id;  // the persistent-id store's id of each item
    KIPersistentIDStoreRef psid = nullptr;
    ReverseDirStoreRef reverse = nullptr;

    Fixture() : id(kItems) {
        KIVolumeParams volume{};
        volume.volumeFd = scratch.dirfd;
        psid = KIPersistentIDStoreCreate(nullptr, scratch.dirfd, &volume, nullptr,
                                         kKIPersistentIDStoreCreateFile);
        if (!psid || KIPersistentIDStoreSetRootPath(psid, "/V/") != 0) std::abort();
        std::vector<std::string> dirPath(kDirectories);
        char name[32];
        for (uint64_t k = 0; k < kItems; ++k) {
            const uint64_t p = tree.parent[k];
            snprintf(name, sizeof name, k < kDirectories ? "/d%llu" : "/f%llu",
                     static_cast<unsigned long long>(k));
            std::string path = (p == kItems ? std::string("/V") : dirPath[p]) + name;
            id[k] = KIPersistentIDStoreGetOIDForCPath(psid, path.c_str(), 0, nullptr, 1);
            if (id[k] == 0) std::abort();
            if (k < kDirectories) dirPath[k] = std::move(path);
        }
        if (KIPersistentIDStoreSync(psid, nullptr) != 0) std::abort();

        reverse = createReverseStore(scratch.dirfd);
        if (!reverse) std::abort();
        for (uint64_t k = 0; k < kItems; ++k) {
            const oid_t p = tree.parent[k] == kItems ? kStoreRootOid : id[tree.parent[k]];
            if (directoryStoreSetParent(reverse, id[k], p) != 0) std::abort();
        }
        lockReverseStore(reverse);
        if (flushReverseStore(reverse) || commitSyncReverseStore(reverse, false)) std::abort();
        unlockReverseStore(reverse);

        // Both give the same chain.
        uint64_t mine[kReverseStoreMaxPath];
        oid_t theirs[kKIPersistentIDStoreMaxOidPath];
        uint32_t count = 0;
        for (uint64_t k : {uint64_t(0), kDirectories - 1, kItems - 1}) {
            const int n = directoryStoreGetPath(reverse, id[k], mine);
            if (KIPersistentIDStoreGetOidPathForOid(psid, id[k], theirs, false, &count) != 0 ||
                count != uint32_t(n) || !std::equal(mine, mine + n, theirs))
                std::abort();
        }
    }
    ~Fixture() {
        freeReverseDirStore(reverse);
        KIPersistentIDStoreClose(psid);
        TSRelease(psid);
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
        const int n = directoryStoreGetPath(f.reverse, f.id[f.tree.order[i]], out);
        benchmark::DoNotOptimize(n);
        ids += n;
        if (++i == kItems) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["ids/path"] = double(ids) / double(state.iterations());
}

void BM_PsidTablePath(benchmark::State &state) {
    Fixture &f = fixture();
    oid_t out[kKIPersistentIDStoreMaxOidPath];
    size_t i = 0;
    int64_t ids = 0;
    for (auto _ : state) {
        uint32_t count = 0;
        benchmark::DoNotOptimize(
            KIPersistentIDStoreGetOidPathForOid(f.psid, f.id[f.tree.order[i]], out, false, &count));
        ids += count;
        if (++i == kItems) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["ids/path"] = double(ids) / double(state.iterations());
}

// One parent per call: the cost of one guarded walk, beside one table lookup.
void BM_ReverseStoreParent(benchmark::State &state) {
    Fixture &f = fixture();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(directoryStoreGetParent(f.reverse, f.id[f.tree.order[i]]));
        if (++i == kItems) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PsidTableParent(benchmark::State &state) {
    Fixture &f = fixture();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(KIPersistentIDStoreGetParentForOid(f.psid, f.id[f.tree.order[i]]));
        if (++i == kItems) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// Recording the parents of all items in a new store, one locked, guarded writer call each.
void BM_ReverseStoreBuild(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        Scratch s{"dirstore"};
        ReverseDirStoreRef rs = createReverseStore(s.dirfd);
        for (uint64_t k = 0; k < kItems; ++k) {
            const oid_t p = f.tree.parent[k] == kItems ? kStoreRootOid : f.id[f.tree.parent[k]];
            if (directoryStoreSetParent(rs, f.id[k], p) != 0) std::abort();
        }
        freeReverseDirStore(rs);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kItems));
}

BENCHMARK(BM_ReverseStorePath);
BENCHMARK(BM_PsidTablePath);
BENCHMARK(BM_ReverseStoreParent);
BENCHMARK(BM_PsidTableParent);
BENCHMARK(BM_ReverseStoreBuild)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
