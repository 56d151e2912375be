// CIIndexSet union and intersection of two sets of 10^6 ids each, against sorted std::vector
// merges and (when built with it) CRoaring, at three densities: ids drawn from windows of 2*10^6
// (bitmap form), 10^7 (bitmap form) and 2^31 (array form).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "common/indexset/CIIndexSet.h"

#if KI_HAVE_ROARING
#include <roaring/roaring.h>
#endif

namespace {

// Size of each input set, and the unit from which the two smaller windows are derived.
constexpr uint32_t kIds = 1000000;

struct Inputs {
    uint32_t end;
    std::vector<uint32_t> a, b;  // ascending, distinct, in [1, end]
};

// Returns the input pair for window 0, 1 or 2, built on first use and then shared by all
// benchmarks in the run, so that they work on identical ids. An empty a marks a slot that has not
// been built. The argument indexes the arrays directly and must stay within 0 to 2.
const Inputs &inputs(int64_t windowArg) {
    static Inputs cache[3];
    Inputs &in = cache[windowArg];
    if (in.a.empty()) {
        static const uint32_t kEnds[3] = {2 * kIds, 10 * kIds, 0x7FFFFFFF};
        in.end = kEnds[windowArg];
        // The seed depends only on the window, so every run of the program gets the same ids. Both
        // vectors draw from the one generator in turn, which makes b differ from a.
        std::mt19937 rng(static_cast<uint32_t>(windowArg) + 1);
        for (auto *v : {&in.a, &in.b}) {
            std::vector<uint32_t> ids;
            // Duplicates shrink the list, so it is topped up until exactly kIds distinct ids
            // remain. In the window of 2,000,000 the first pass of 1,000,000 draws leaves roughly
            // 787,000 distinct ids, and the next pass draws the other 213,000 or so.
            while (ids.size() < kIds) {
                for (size_t k = ids.size(); k < kIds; ++k) ids.push_back(1 + rng() % in.end);
                // Sorting must come first, as std::unique drops only neighbouring duplicates. It
                // also gives the ascending order that the set merges and make_set rely on.
                std::sort(ids.begin(), ids.end());
                ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            }
            *v = std::move(ids);
        }
    }
    return in;
}

// The form follows the window: ends of 2,000,000 and 10,000,000 give a bitmap, 0x7FFFFFFF gives an
// array. The caller releases the set.
CIIndexSetRef make_set(const Inputs &in, const std::vector<uint32_t> &ids) {
    uint32_t kind = in.end < 0x7FFFFFFF ? kCIIndexSetKindBitmap : kCIIndexSetKindArray;
    CIIndexSetRef s = CIIndexSetCreateWithRange(nullptr, 1, in.end, kind);
    CIIndexSetAddSortedIndexes(s, ids.data(), static_cast<uint32_t>(ids.size()), false);
    return s;
}

// The operation changes its first operand in place, so each iteration works on a newly built copy
// of a, made and released while the clock is paused. b is only read and can be reused.
template <bool Union>
void BM_CIIndexSet(benchmark::State &state) {
    const Inputs &in = inputs(state.range(0));
    CIIndexSetRef a = make_set(in, in.a), b = make_set(in, in.b);
    for (auto _ : state) {
        state.PauseTiming();
        CIIndexSetRef work = make_set(in, in.a);
        state.ResumeTiming();
        if (Union) {
            CIIndexSetAddRange(work, b, 1, in.end);
        } else {
            CIIndexSetIntersectRanges(work, b, 1, in.end);
        }
        benchmark::DoNotOptimize(work->_data);
        state.PauseTiming();
        TSRelease(work);
        state.ResumeTiming();
    }
    // The size of input a, not of the result.
    state.counters["members"] = CIIndexSetCountItemsInRange(a, 1, in.end);
    // Counts the ids going in from both sets, whatever the size of the result, so that rates
    // compare across union, intersection and the baselines.
    state.SetItemsProcessed(state.iterations() * 2 * kIds);
    TSRelease(a);
    TSRelease(b);
}

template <bool Union>
void BM_std_vector(benchmark::State &state) {
    const Inputs &in = inputs(state.range(0));
    // Room for the largest possible union, two sets with nothing in common. It is allocated once,
    // so no allocation falls inside the timed loop, and as the inputs are not modified no copies
    // are needed either.
    std::vector<uint32_t> out(2 * kIds);
    for (auto _ : state) {
        auto last =
            Union ? std::set_union(in.a.begin(), in.a.end(), in.b.begin(), in.b.end(), out.begin())
                  : std::set_intersection(in.a.begin(), in.a.end(), in.b.begin(), in.b.end(),
                                          out.begin());
        benchmark::DoNotOptimize(last);
    }
    state.SetItemsProcessed(state.iterations() * 2 * kIds);
}

#if KI_HAVE_ROARING
template <bool Union>
void BM_CRoaring(benchmark::State &state) {
    const Inputs &in = inputs(state.range(0));
    roaring_bitmap_t *a = roaring_bitmap_of_ptr(in.a.size(), in.a.data());
    roaring_bitmap_t *b = roaring_bitmap_of_ptr(in.b.size(), in.b.data());
    // Done before the loop, so the copies taken from a start out in the optimized form and the
    // conversion is not timed.
    roaring_bitmap_run_optimize(a);
    roaring_bitmap_run_optimize(b);
    for (auto _ : state) {
        state.PauseTiming();
        roaring_bitmap_t *work = roaring_bitmap_copy(a);
        state.ResumeTiming();
        if (Union) {
            roaring_bitmap_or_inplace(work, b);
        } else {
            roaring_bitmap_and_inplace(work, b);
        }
        benchmark::DoNotOptimize(work);
        state.PauseTiming();
        roaring_bitmap_free(work);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 2 * kIds);
    roaring_bitmap_free(a);
    roaring_bitmap_free(b);
}
BENCHMARK(BM_CRoaring<true>)
    ->Name("BM_CRoaring_union")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CRoaring<false>)
    ->Name("BM_CRoaring_intersection")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);
#endif

// DenseRange(0, 2) passes 0, 1 and 2, the window numbers that inputs() expects.
BENCHMARK(BM_CIIndexSet<true>)
    ->Name("BM_CIIndexSet_union")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CIIndexSet<false>)
    ->Name("BM_CIIndexSet_intersection")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_std_vector<true>)
    ->Name("BM_std_vector_union")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_std_vector<false>)
    ->Name("BM_std_vector_intersection")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
