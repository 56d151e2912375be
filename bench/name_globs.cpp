// Leading-star globs ("*.txt", case and diacritic insensitive) on the whole-value name field of a
// dictionary of synthetic file names (runs of numbered names that share their fronts, mixed case,
// some non-ASCII), looked up directly in the term trie: the page reading that tests every name's
// tail, by one thread or several (the argument: how many threads at most). Counters: p50 and p95
// of single lookups (microseconds), the CPU time of every thread of the process per lookup, the
// pages read per lookup and the names each finds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "BenchScratch.h"
#include "common/icu/ICUUtils.h"
#include "contentindex/ContentIndexLookupInternal.h"
#include "contentindex/ContentIndexTermLookup.h"
#include "postings/TermTrie.h"

namespace {

constexpr uint32_t kNameField = 46;
const std::string kNamePrefix("\x01\x02\x2E", 3);  // a whole value of field 46

struct Fixture {
    kibench::Scratch dir{"name-globs"};
    Trie t;
    bool ok = false;

    // count names; with wide fronts each begins with one of 62 random letters and digits, which
    // spreads them over many pages, as a live index's name field is.
    Fixture(size_t count, bool wideFronts) {
        static const char *const kStems[] = {"IMG_", "report", "Notes", "r\xC3\xA9sum\xC3\xA9",
                                             "data-", "test_", "index", "Makefile", "README",
                                             "caf\xC3\xA9", "main", "lib", "photo ", "Draft"};
        static const char *const kExts[] = {".txt", ".TXT", ".jpg", ".c", ".h", ".md", ".json",
                                            ".html", ".py", ".cpp", "", ".tar.gz", ".log", ".xml"};
        std::mt19937 rng(49);
        std::set<std::string> names;
        static const char kFrontChars[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        while (names.size() < count) {
            std::string n;
            if (wideFronts) n += kFrontChars[rng() % 62];
            n += kStems[rng() % std::size(kStems)];
            n += std::to_string(rng() % 5000);
            if (rng() % 3 == 0) n += kStems[rng() % std::size(kStems)];
            n += kExts[rng() % std::size(kExts)];
            names.insert(n);
        }
        std::vector<std::string> terms;
        for (const std::string &n : names) {
            std::string m;
            for (char c : kNamePrefix + n) m += char(tcm[uint8_t(c)]);
            terms.push_back(m);
        }
        std::sort(terms.begin(), terms.end());
        bt_initTrie(&t, true);
        if (!bt_openTrie(&t, dir.dirfd, "1.", kTermInfoTypeId, false, false, 95)) return;
        auto *mc = new bt_merge_context;
        bt_mcontext_init(mc, &t, kTermInfoTypeId, 1, nullptr, nullptr);
        ok = bt_guarded(&t, [&] {
                 for (const std::string &m : terms)
                     if (!bt_mergeCallback(uint16_t(m.size()),
                                           reinterpret_cast<const uint8_t *>(m.data()), mc))
                         return -1;
                 return 0;
             }) == 0;
        delete mc;
    }
    ~Fixture() { bt_freeTrie(&t); }
};

Fixture &fixture(bool wide) {
    static Fixture few(60000, false);
    if (!wide) return few;
    static Fixture many(400000, true);
    return many;
}

double process_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

void BM_NameGlob(benchmark::State &state, const char *glob, bool wide) {
    Fixture &f = fixture(wide);
    if (!f.ok) {
        state.SkipWithError("trie not built");
        return;
    }
    const uint32_t threads = ci_lookup::gPageReaders.threads.exchange(uint32_t(state.range(0)));
    const uint32_t minPages = ci_lookup::gPageReaders.minPages.load();
    if (const char *v = std::getenv("KESTRUM_GLOB_MIN_PAGES"))
        ci_lookup::gPageReaders.minPages = uint32_t(std::atoi(v));
    const uint64_t pages0 = gTermLookupStats.pagesRead.load();
    const double cpu0 = process_cpu_us();
    const std::string term = kNamePrefix + glob;
    icu_search_context *ctx = icu_search_context_create(glob, "en", true, true, false, true);
    std::vector<double> samples;
    uint64_t found = 0;
    for (auto _ : state) {
        QueryNode q{kQNFullValue | kQNCaseInsensitive | kQNDiacriticInsensitive,
                    kNameField,
                    term.c_str(),
                    nullptr,
                    uint32_t(term.size()),
                    0,
                    nullptr,
                    nullptr};
        q.icu = ctx;
        OQueue_offset_t queue;
        oqinit_offset_t(&queue, 4);
        OQueue_offset_t *queues[] = {&queue};
        int rc = 0;
        const auto start = std::chrono::steady_clock::now();
        (void)bt_findBulk(&f.t, nullptr, nullptr, 1, &q, queues, nullptr, nullptr, &rc);
        samples.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        found = rc == 0 ? queue.top : 0;
        oqdispose_offset_t(&queue);
    }
    const double lookups = double(samples.size());
    state.counters["cpu_us"] = (process_cpu_us() - cpu0) / lookups;
    state.counters["pages"] = double(gTermLookupStats.pagesRead.load() - pages0) / lookups;
    ci_lookup::gPageReaders.threads = threads;
    ci_lookup::gPageReaders.minPages = minPages;
    icu_ctx_release(ctx);
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p95_us"] = samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
    state.counters["names"] = double(found);
}

BENCHMARK_CAPTURE(BM_NameGlob, txt, "*.txt", false)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NameGlob, e_acute, "*\xC3\xA9", false)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NameGlob, star_t_star_t, "*t*t", false)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
// Over many pages: the reading split between 1 to 8 threads.
BENCHMARK_CAPTURE(BM_NameGlob, many_pages_txt, "*.txt", true)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NameGlob, many_pages_t_star_t, "*t*t", true)
    ->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
