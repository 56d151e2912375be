// qsort_oids on random ids beside std::sort and, where the standard library runs it in
// parallel, std::sort with the parallel execution policy.
#include <benchmark/benchmark.h>
#include <kestrum/KISort.h>

#include <algorithm>
#include <random>
#include <vector>
#if KI_BENCH_STD_PAR
#include <execution>
#endif

namespace {

const std::vector<oid_t> &random_ids(size_t n) {
    static std::vector<oid_t> ids;
    if (ids.size() != n) {
        std::mt19937_64 rng(42);
        ids.resize(n);
        for (auto &x : ids) x = rng();
    }
    return ids;
}

// A lambda, not a function: std::sort then inlines the comparison instead of calling through a
// pointer, which would handicap the baseline.
constexpr auto signed_less = [](oid_t a, oid_t b) {
    return static_cast<int64_t>(a) < static_cast<int64_t>(b);
};

template <class Sort>
void run(benchmark::State &state, Sort sort) {
    const auto &src = random_ids(static_cast<size_t>(state.range(0)));
    std::vector<oid_t> v;
    for (auto _ : state) {
        state.PauseTiming();
        v = src;
        state.ResumeTiming();
        sort(v);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_qsort_oids(benchmark::State &state) {
    run(state, [](std::vector<oid_t> &v) { qsort_oids(v.data(), static_cast<int64_t>(v.size())); });
}
void BM_std_sort(benchmark::State &state) {
    run(state, [](std::vector<oid_t> &v) { std::sort(v.begin(), v.end(), signed_less); });
}
BENCHMARK(BM_qsort_oids)->Arg(100000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_std_sort)->Arg(100000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime();

#if KI_BENCH_STD_PAR
void BM_std_sort_par(benchmark::State &state) {
    run(state, [](std::vector<oid_t> &v) {
        std::sort(std::execution::par, v.begin(), v.end(), signed_less);
    });
}
BENCHMARK(BM_std_sort_par)
    ->Arg(100000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
