// File objects and hashing: a pinned 4 KiB read through fd_ptr beside a raw pread on the same
// file, a read that must reopen its swept descriptor, and lookup2 beside std::hash on strings.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/KIHash.h"
#include "common/files/fd_obj.h"

namespace {

// Reads one 1 MiB scratch file through an fd_ptr and through a raw descriptor, and hashes
// generated strings with two functions. scratch() creates the file on first use and shares it
// among the read benchmarks. On teardown the file is unlinked while dirfd is still open, and only
// then can the directory be removed.
struct Scratch {
    Scratch() {
        char tmpl[] = "/tmp/ki-bench-files-XXXXXX";
        path = mkdtemp(tmpl);
        dirfd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
        obj = fd_create(dirfd, "data", O_RDWR | O_CREAT | O_TRUNC);
        // The size must match the wrap mask in the read loops, so that reads stay inside the file.
        std::vector<char> block(1 << 20, 'k');
        (void)fd_pwrite(obj, block.data(), block.size(), 0);
        raw = openat(dirfd, "data", O_RDONLY);
    }
    ~Scratch() {
        close(raw);
        fd_release(obj);
        unlinkat(dirfd, "data", 0);
        close(dirfd);
        rmdir(path.c_str());
    }
    std::string path;
    int dirfd = -1, raw = -1;
    fd_ptr *obj = nullptr;
};

Scratch &scratch() {
    static Scratch s;
    return s;
}

void BM_fd_pread_4k(benchmark::State &state) {
    char buf[4096];
    off_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fd_pread(scratch().obj, buf, sizeof buf, at));
        // The mask works because the size is a power of two: after the block at 1044480, the sum
        // 1048576 wraps to 0.
        at = (at + 4096) & ((1 << 20) - 1);
    }
    state.SetBytesProcessed(state.iterations() * 4096);
}
void BM_raw_pread_4k(benchmark::State &state) {
    char buf[4096];
    off_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pread(scratch().raw, buf, sizeof buf, at));
        at = (at + 4096) & ((1 << 20) - 1);
    }
    state.SetBytesProcessed(state.iterations() * 4096);
}
// Each read finds its descriptor swept and reopens it relative to the directory.
void BM_fd_pread_after_sweep(benchmark::State &state) {
    char buf[4096];
    for (auto _ : state) {
        // The sweep sits inside the timed loop, so the figure covers closing as well as reopening.
        fd_close_inactive(scratch().dirfd, "data");
        benchmark::DoNotOptimize(fd_pread(scratch().obj, buf, sizeof buf, 0));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_fd_pread_4k);
BENCHMARK(BM_raw_pread_4k);
BENCHMARK(BM_fd_pread_after_sweep);

// The letters repeat after 26, so keys of the same length are identical in both hash benchmarks.
std::string key(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}
void BM_QVHash(benchmark::State &state) {
    const std::string k = key(static_cast<size_t>(state.range(0)));
    uint32_t seed = 0;
    // Each result seeds the next call, which makes the calls depend on one another and keeps them
    // from being merged or hoisted.
    for (auto _ : state) benchmark::DoNotOptimize(seed = QVHash(k.data(), k.size(), seed));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
void BM_std_hash(benchmark::State &state) {
    const std::string k = key(static_cast<size_t>(state.range(0)));
    std::hash<std::string_view> h;
    for (auto _ : state) benchmark::DoNotOptimize(h(std::string_view(k)));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QVHash)->Arg(16)->Arg(256);
BENCHMARK(BM_std_hash)->Arg(16)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
