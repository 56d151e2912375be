// Computed-field name lookups: the one-probe perfect hash against std::unordered_map holding the
// same 43 names, over one mix of names and near misses (about half hit).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "query/QueryCannedFields.h"

namespace {

// Every table name and, for each, two near misses (last byte changed, one byte more).
const std::vector<std::string> &probes() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out;
        for (unsigned i = 0; i < CannedFieldTable::kSlotCount; ++i) {
            const char *n = CannedFieldTable::slot(i).name;
            if (!n) continue;
            std::string name = n;
            out.push_back(name);
            out.push_back(name);
            std::string changed = name;
            changed.back() ^= 0x20;
            out.push_back(changed);
            out.push_back(name + "s");
        }
        std::shuffle(out.begin(), out.end(), std::mt19937(7));
        return out;
    }();
    return list;
}

void BM_PerfectHash(benchmark::State &state) {
    const std::vector<std::string> &list = probes();
    size_t hits = 0;
    for (auto _ : state) {
        for (const std::string &s : list)
            hits += CannedFieldTable::in_word_set(s.data(), s.size()) != nullptr;
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_PerfectHash);

void BM_UnorderedMap(benchmark::State &state) {
    const std::vector<std::string> &list = probes();
    std::unordered_map<std::string_view, const ki_cannedattr_struct *> map;
    for (unsigned i = 0; i < CannedFieldTable::kSlotCount; ++i)
        if (const char *n = CannedFieldTable::slot(i).name)
            map.emplace(n, &CannedFieldTable::slot(i));
    size_t hits = 0;
    for (auto _ : state) {
        for (const std::string &s : list) hits += map.find(std::string_view(s)) != map.end();
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_UnorderedMap);

}  // namespace

BENCHMARK_MAIN();
