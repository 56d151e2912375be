// Cost of entering and leaving a guarded region around a small piece of work, beside the same
// work called plainly and beside a bare sigsetjmp; and the cost of one caught fault.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "host/faults/ContentIndexExceptionHandler.h"

namespace {

int work(const volatile int *p) { return *p + 1; }

void BM_plain_call(benchmark::State &state) {
    volatile int value = 1;
    for (auto _ : state) benchmark::DoNotOptimize(work(&value));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_plain_call);

void BM_sigsetjmp(benchmark::State &state) {
    volatile int value = 1;
    sigjmp_buf buf;
    for (auto _ : state) {
        if (sigsetjmp(buf, 0) == 0) benchmark::DoNotOptimize(work(&value));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_sigsetjmp);

void BM_guarded_call(benchmark::State &state) {
    volatile int value = 1;
    if (makeThreadId() != 0) state.SkipWithError("registration failed");
    for (auto _ : state) {
        int r =
            ci_guarded_call(sAssertExceptionCallbacks, nullptr, -1, [&] { return work(&value); });
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
// CPU time per call on each thread count (the figure to compare); 1 to 16 threads.
BENCHMARK(BM_guarded_call)->ThreadRange(1, 16);

struct Range {
    uintptr_t start, end;
};
bool range_match(void *context, uintptr_t address) {
    auto *r = static_cast<Range *>(context);
    return address >= r->start && address < r->end;
}

void BM_caught_fault(benchmark::State &state) {
    char path[] = "/tmp/ki-bench-faults-XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    if (fd < 0 || ftruncate(fd, 4096) != 0) {
        state.SkipWithError("no file");
        return;
    }
    auto *base = static_cast<char *>(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
    Range range{reinterpret_cast<uintptr_t>(base), reinterpret_cast<uintptr_t>(base) + 8192};
    const CIExceptionCallbacks callbacks = {nullptr, nullptr, range_match, nullptr};
    for (auto _ : state) {
        int r = ci_guarded_call(callbacks, &range, -1,
                                [&] { return work(reinterpret_cast<int *>(base + 4096)); });
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    munmap(base, 8192);
    close(fd);
}
BENCHMARK(BM_caught_fault);

}  // namespace

BENCHMARK_MAIN();
