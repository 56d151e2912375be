// Rebuilding a forward directory store of 10^5 directories: a dump of the old store, every
// directory created again in a new store with its posting reference, and the new store's flush
// (its fsync included), beside copying the old store's file sequentially with 1 MiB reads and
// writes and an fsync: the floor, the bytes a rebuild must at least move. Both report directories
// per second and bytes of the old file per second. The store is built once, flushed and warm.
// KESTRUM_REBUILD_BENCH_DIRS sets another directory count.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "paths/FileTree.h"

#include "BenchScratch.h"

namespace {

const uint64_t kDirectories = [] {
    const char *v = getenv("KESTRUM_REBUILD_BENCH_DIRS");
    const long n = v ? atol(v) : 0;
    return n > 100 ? uint64_t(n) : 100000ull;
}();

using kibench::Scratch;

// The old store: directory k below directory (k - 1) / 8 (an 8-ary tree), three in four with a
// posting reference, every eighth of them above 2^32.
struct OldStore {
    Scratch dir{"rebuild"};
    ForwardDirectoryStoreRef fs = nullptr;
    uint64_t bytes = 0;
    OldStore() {
        fs = createForwardStore(dir.dirfd, "1.");
        std::mt19937_64 random(1225);
        std::vector<uint64_t> parent(kDirectories);
        std::vector<uint64_t> path;
        for (uint64_t k = 0; k < kDirectories; ++k) {
            parent[k] = k == 0 ? 0 : (k - 1) / 8;
            path.clear();
            path.push_back(k + 3);
            for (uint64_t at = k; at != 0; at = parent[at]) path.push_back(parent[at] + 3);
            path.push_back(2);
            const uint64_t posting = random() % 4 == 0 ? 0 : k % 8 == 0 ? (1ull << 33) + k : k + 1;
            if (posting) path.insert(path.begin(), k + 3);
            if (directoryStoreMakePathWithPostingsOffset(fs, int(path.size()), path.data(),
                                                         posting) != 0)
                abort();
        }
        if (flushForwardStore(fs, 1) != 0) abort();
        struct stat st;
        if (fstatat(dir.dirfd, "1.directoryStoreFile", &st, 0) != 0) abort();
        bytes = uint64_t(st.st_size);
    }
    ~OldStore() { freeForwardDirectoryStore(fs); }
};

OldStore &old_store() {
    static OldStore *store = new OldStore();
    return *store;
}

void BM_RebuildForwardStore(benchmark::State &state) {
    OldStore &old = old_store();
    for (auto _ : state) {
        ForwardDirectoryStoreRef fresh = createForwardStore(old.dir.dirfd, "tmp.1.");
        if (compactForwardDirectoryStore(old.fs, fresh, nullptr, nullptr, nullptr, nullptr) != 0)
            state.SkipWithError("rebuild failed");
        freeForwardDirectoryStore(fresh);
        unlinkat(old.dir.dirfd, "tmp.1.directoryStoreFile", 0);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kDirectories));
    state.SetBytesProcessed(int64_t(state.iterations() * old.bytes));
    state.counters["directories"] = double(kDirectories);
}

void BM_CopyStoreFileSequentially(benchmark::State &state) {
    OldStore &old = old_store();
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        const int in = openat(old.dir.dirfd, "1.directoryStoreFile", O_RDONLY);
        const int out = openat(old.dir.dirfd, "copy", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (ssize_t n; (n = read(in, buffer.data(), buffer.size())) > 0;)
            if (write(out, buffer.data(), size_t(n)) != n) state.SkipWithError("write failed");
        fsync(out);
        close(out);
        close(in);
        unlinkat(old.dir.dirfd, "copy", 0);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kDirectories));
    state.SetBytesProcessed(int64_t(state.iterations() * old.bytes));
    state.counters["directories"] = double(kDirectories);
}

}  // namespace

BENCHMARK(BM_RebuildForwardStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyStoreFileSequentially)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
