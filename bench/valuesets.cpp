// Value sets against std::unordered_set<uint64_t>: inserting (one by one and in sorted bulk),
// looking up and walking 10^6 ids, as dense runs and as scattered ids; bytes per id reported, and
// by the allocator's own count for ids spread over 2^20 to 2^64.
#include "common/valuesets/KIValueSet.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <random>
#include <unordered_set>
#include <vector>

using namespace ki::vs;

namespace {

// Times KIValueSet64 against std::unordered_set on the same million-id inputs and reports memory
// per id as a counter. Inputs come from generators with fixed seeds and are built once, so both
// containers see the same ids. Insert benchmarks fill and destroy a container in each iteration,
// while lookup and iteration benchmarks fill one before the loop. The benchmark argument picks
// dense or scattered ids, except in the spread pair, where it is a bit width and memory is read
// from the allocator instead of computed per container.
constexpr size_t kIds = 1000000;

// Dense: runs of 256 consecutive ids with gaps of 1 to 64. Scattered: uniform below 2^36.
std::vector<uint64_t> make_ids(bool dense) {
    // The fixed seed makes repeated calls return the same ids, so ids and sorted_ids hold the same
    // values in different orders.
    std::mt19937_64 rng(42);
    std::vector<uint64_t> ids;
    ids.reserve(kIds);
    uint64_t next = 1000;
    while (ids.size() < kIds) {
        if (dense) {
            // The first run is 1000 to 1255. The size check cuts the last run short: 3906 full
            // runs make 999,936 ids, and 64 remain.
            for (int i = 0; i < 256 && ids.size() < kIds; ++i) ids.push_back(next++);
            // next already points one past the run, so adding 1 skips one id: after 1255 the next
            // run starts at 1257 at the earliest and 1320 at the latest.
            next += 1 + rng() % 64;
        } else {
            // Draws may repeat (about 7 repeats are expected in a million), so a set built from
            // them can hold slightly fewer than kIds ids.
            ids.push_back(rng() % (1ull << 36));
        }
    }
    // Random order keeps single inserts from profiting from neighbouring ids arriving together.
    std::shuffle(ids.begin(), ids.end(), rng);
    return ids;
}

const std::vector<uint64_t> &ids(bool dense) {
    // Both lists are built on the first call, whichever is asked for.
    static const std::vector<uint64_t> d = make_ids(true), s = make_ids(false);
    return dense ? d : s;
}

const std::vector<uint64_t> &sorted_ids(bool dense) {
    static const std::vector<uint64_t> d = [] {
        auto v = make_ids(true);
        std::sort(v.begin(), v.end());
        return v;
    }();
    static const std::vector<uint64_t> s = [] {
        auto v = make_ids(false);
        std::sort(v.begin(), v.end());
        return v;
    }();
    return dense ? d : s;
}

// Lookups: half of them hits.
std::vector<uint64_t> probes(bool dense) {
    std::mt19937_64 rng(7);
    const auto &in = ids(dense);
    std::vector<uint64_t> p;
    // Odd positions take an id that is present. Even ones add 2^37, which lies above all ids of
    // either kind (scattered ones stay below 2^36, dense ones below about 1.3 million), so they
    // are sure to miss.
    for (size_t i = 0; i < kIds; ++i)
        p.push_back(i % 2 ? in[rng() % in.size()] : in[rng() % in.size()] + (1ull << 37));
    return p;
}

// Ties the set's init and destroy to a scope, so a set declared inside a timed loop has its
// teardown timed as well, like the unordered_set beside it.
struct Set {
    KIValueSet64 s;
    Set() { (void)KIValueSetInit(&s, nullptr); }
    ~Set() { KIValueSetDestroy(&s); }
};

// bytes is the size of one filled container, not a sum over iterations: 2,000,000 bytes would show
// as 2.0 per id.
void report(benchmark::State &state, size_t bytes) {
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kIds));
    state.counters["bytes_per_id"] = double(bytes) / double(kIds);
}

// unordered_set memory: the bucket array plus one heap node (value, next, cached hash) per id
// with the allocator's 16-byte header.
size_t unordered_bytes(const std::unordered_set<uint64_t> &u) {
    // An estimate from the container's own counts; BM_Unordered_Spread asks the allocator instead.
    return u.bucket_count() * sizeof(void *) + u.size() * 32;
}

void BM_ValueSet_InsertSingle(benchmark::State &state) {
    const auto &in = ids(state.range(0));
    size_t bytes = 0;
    for (auto _ : state) {
        Set s;
        for (uint64_t k : in) KIValueSetInsert(&s.s, k);
        // Read while the set is still alive, since it is destroyed at the end of this iteration.
        bytes = KIValueSetFootprint(&s.s);
    }
    report(state, bytes);
}

void BM_ValueSet_InsertBulkSorted(benchmark::State &state) {
    const auto &in = sorted_ids(state.range(0));
    size_t bytes = 0;
    for (auto _ : state) {
        Set s;
        // Hands over the whole array in one call, which relies on the ascending order that
        // sorted_ids provides.
        _KIValueSetAddSortedValues(&s.s, in.data(), in.size(), nullptr);
        bytes = KIValueSetFootprint(&s.s);
    }
    report(state, bytes);
}

void BM_Unordered_Insert(benchmark::State &state) {
    const auto &in = ids(state.range(0));
    size_t bytes = 0;
    for (auto _ : state) {
        // No reserve, so growing and rehashing are part of the insert time.
        std::unordered_set<uint64_t> u;
        for (uint64_t k : in) u.insert(k);
        bytes = unordered_bytes(u);
    }
    report(state, bytes);
}

void BM_ValueSet_Contains(benchmark::State &state) {
    Set s;
    const auto &in = sorted_ids(state.range(0));
    // The quick bulk path is used for setup, outside the timed loop.
    _KIValueSetAddSortedValues(&s.s, in.data(), in.size(), nullptr);
    auto p = probes(state.range(0));
    for (auto _ : state) {
        size_t hits = 0;
        // Adds 1 per id found; the total goes to DoNotOptimize so the lookups cannot be dropped as
        // unused.
        for (uint64_t k : p) hits += KIValueSetContains(&s.s, k);
        benchmark::DoNotOptimize(hits);
    }
    report(state, KIValueSetFootprint(&s.s));
}

void BM_Unordered_Contains(benchmark::State &state) {
    const auto &in = ids(state.range(0));
    std::unordered_set<uint64_t> u(in.begin(), in.end());
    auto p = probes(state.range(0));
    for (auto _ : state) {
        size_t hits = 0;
        for (uint64_t k : p) hits += u.count(k);
        benchmark::DoNotOptimize(hits);
    }
    report(state, unordered_bytes(u));
}

void BM_ValueSet_Iterate(benchmark::State &state) {
    Set s;
    const auto &in = sorted_ids(state.range(0));
    _KIValueSetAddSortedValues(&s.s, in.data(), in.size(), nullptr);
    std::vector<uint64_t> buf(1024);
    for (auto _ : state) {
        // A new iterator for each pass, because the last one has run to its end.
        KIValueSetIterator<uint64_t> it(&s.s);
        uint64_t sum = 0;
        // Next fills the buffer with up to 1024 ids and returns how many, 0 at the end, so a
        // million ids take at least 977 calls.
        while (size_t n = it.Next(buf.data(), buf.size()))
            for (size_t i = 0; i < n; ++i) sum += buf[i];
        benchmark::DoNotOptimize(sum);
    }
    report(state, KIValueSetFootprint(&s.s));
}

void BM_Unordered_Iterate(benchmark::State &state) {
    const auto &in = ids(state.range(0));
    std::unordered_set<uint64_t> u(in.begin(), in.end());
    for (auto _ : state) {
        uint64_t sum = 0;
        // Visits ids in bucket order rather than by value, which leaves the sum unchanged.
        for (uint64_t k : u) sum += k;
        benchmark::DoNotOptimize(sum);
    }
    report(state, unordered_bytes(u));
}

// 10^6 distinct ids drawn uniformly below 2^bits (bits 64: any id), in random order.
const std::vector<uint64_t> &spread_ids(int bits) {
    // Indexed directly by bit width, hence 65 slots to make 64 valid. A slot is filled on first
    // use and kept.
    static std::vector<uint64_t> cache[65];
    std::vector<uint64_t> &v = cache[bits];
    if (v.empty()) {
        std::mt19937_64 rng(uint64_t(bits) * 977);
        // Drops repeats, so the loop runs until there are exactly kIds distinct ids. This needs
        // bits of at least 20: 2^20 is 1,048,576, but 2^19 is 524,288 and the loop would never
        // end. Width 64 uses the raw draw, since shifting a 64-bit value by 64 is undefined.
        std::unordered_set<uint64_t> seen;
        while (seen.size() < kIds) seen.insert(bits == 64 ? rng() : rng() % (1ull << bits));
        v.assign(seen.begin(), seen.end());
        // The order taken from the hash set depends on its buckets; sorting first gives the
        // shuffle a defined starting point.
        std::sort(v.begin(), v.end());
        std::shuffle(v.begin(), v.end(), rng);
    }
    return v;
}

// Bytes the allocator reports in use (heap and mapped chunks).
size_t allocator_bytes() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Memory of 10^6 ids inserted one by one, by spread, as the allocator counts it.
void BM_ValueSet_Spread(benchmark::State &state) {
    const auto &in = spread_ids(int(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        // Taken after the input ids exist, so their memory is in both readings and cancels out,
        // leaving what the set itself holds.
        const size_t before = allocator_bytes();
        Set s;
        for (uint64_t k : in) KIValueSetInsert(&s.s, k);
        bytes = allocator_bytes() - before;
    }
    report(state, bytes);
}

void BM_Unordered_Spread(benchmark::State &state) {
    const auto &in = spread_ids(int(state.range(0)));
    size_t bytes = 0;
    for (auto _ : state) {
        const size_t before = allocator_bytes();
        std::unordered_set<uint64_t> u;
        for (uint64_t k : in) u.insert(k);
        // Must come before u goes out of scope, or its nodes and buckets would already be freed.
        bytes = allocator_bytes() - before;
    }
    report(state, bytes);
}

}  // namespace

// Argument: 1 dense runs, 0 scattered ids.
BENCHMARK(BM_ValueSet_InsertSingle)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValueSet_InsertBulkSorted)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unordered_Insert)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValueSet_Contains)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unordered_Contains)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValueSet_Iterate)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unordered_Iterate)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Argument: the spread, 2^20 to 2^64.
BENCHMARK(BM_ValueSet_Spread)
    ->DenseRange(20, 32, 4)
    ->Arg(30)
    ->Arg(40)
    ->Arg(48)
    ->Arg(56)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond);
// DenseRange gives 20, 24, 28 and 32; with the single arguments that makes the same nine widths as
// the value-set run, so results pair up by width.
BENCHMARK(BM_Unordered_Spread)
    ->DenseRange(20, 32, 4)
    ->Arg(30)
    ->Arg(40)
    ->Arg(48)
    ->Arg(56)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
