// Access checks of result batches by the table-backed store under another user's credential
// (needs root to act as that user): 6,000 real files in 200 folders, batches of 1,200 ids taken
// in folder order (as a query's hits mostly come) or scattered.
#include <benchmark/benchmark.h>
#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KIUserCtx.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ScratchDir.h"

namespace {

// One fixed world of files, ids and a foreign user is built on first use and shared by both
// benchmarks, which differ only in the order of the ids they pass. check_batches slides a window
// of kBatch ids over the chosen list and has the store fill one access byte per id. File and
// folder modes are mixed so that each batch holds both readable and unreadable files.
constexpr long kFolders = 200, kPerFolder = 30, kBatch = 1200;

struct World {
    kitest::ScratchDir dir{"bench-psidcheck"};
    KIPersistentIDStoreRef store = nullptr;
    KIUserCtxRef user = nullptr;
    std::vector<oid_t> inOrder, scattered;

    World() {
        // The other user must be able to pass through the top directory, or the modes below it
        // would make no difference.
        chmod(dir.path().c_str(), 0755);
        KIVolumeParams v{};
        v.volumeFd = dir.fd();
        store = KIPersistentIDStoreCreate(nullptr, dir.fd(), &v, nullptr,
                                          kKIPersistentIDStoreCreateFile);
        if (!store || KIPersistentIDStoreSetRootPath(store, dir.path().c_str()) != 0) abort();
        for (long d = 0; d < kFolders; ++d) {
            const std::string folder = dir.path("d" + std::to_string(d));
            // Every fourth folder is closed to others, and below every third file is too. That
            // leaves 150 folders with 20 readable files each, 3,000 of the 6,000.
            if (mkdir(folder.c_str(), d % 4 == 3 ? 0700 : 0755) != 0) abort();
            for (long f = 0; f < kPerFolder; ++f) {
                const std::string rel = "d" + std::to_string(d) + "/f" + std::to_string(f);
                if (!dir.write(rel, "x", f % 3 == 2 ? 0600 : 0644)) abort();
                inOrder.push_back(
                    KIPersistentIDStoreGetOIDForCPath(store, dir.path(rel).c_str(), 0, nullptr, 1));
            }
        }
        scattered = inOrder;
        // A fixed seed gives the same scattered order in every run with the same library.
        std::shuffle(scattered.begin(), scattered.end(), std::mt19937(5));
        // A user id and a single group, so access for this user comes down to the permission bits
        // for others.
        QVCredential c{};
        c.uid = 4242;
        c.group_count = 1;
        c.groups[0] = 4242;
        user = KIUserCtxCreate(nullptr, 0, nullptr, nullptr, nullptr, nullptr, c, nullptr,
                               nullptr, nullptr, nullptr);
    }
};

World &world() {
    static World *w = new World;
    return *w;
}

void check_batches(benchmark::State &state, const std::vector<oid_t> &ids) {
    World &w = world();
    if (geteuid() != 0) {
        state.SkipWithError("needs root to act as another user");
        return;
    }
    std::vector<char> access(kBatch);
    size_t at = 0;
    for (auto _ : state) {
        // Cleared so that answers from the previous batch cannot pass for this one's.
        std::fill(access.begin(), access.end(), 0);
        oid_t *batch = const_cast<oid_t *>(ids.data()) + at;
        benchmark::DoNotOptimize(KIPersistentIDStoreCheckAccessAndScopesForOIDs(
            w.store, kBatch, batch, nullptr, 0, access.data(), w.user, nullptr, nullptr, false,
            false, false));
        // The modulus is 6000 - 1200 + 1 = 4801, so the window never runs past the end. Starts go
        // 0, 1200, 2400, 3600, 4800, then 6000 % 4801 = 1199, which shifts the batches on the next
        // round.
        at = (at + kBatch) % (ids.size() - kBatch + 1);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}

void BM_CheckBatchInFolderOrder(benchmark::State &state) { check_batches(state, world().inOrder); }
void BM_CheckBatchScattered(benchmark::State &state) { check_batches(state, world().scattered); }

BENCHMARK(BM_CheckBatchInFolderOrder)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckBatchScattered)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
