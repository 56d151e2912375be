// Query-engine speeds: parsing a typical query string, and case- and diacritic-insensitive
// matching over 10^5 file names by the wildcard matcher and by collation search contexts, beside
// ICU's own string search (usearch) with a primary-strength collator as the baseline.
#include <benchmark/benchmark.h>
#include <unicode/ucol.h>
#include <unicode/usearch.h>
#include <unicode/ustring.h>

#include <random>
#include <string>
#include <vector>

#include "common/icu/ICUUtils.h"
#include "query/QueryTree.h"
#include "query/WildcardMatch.h"

namespace {

// Matchers of three kinds run over one shared list of generated names, built once from a fixed
// seed, so their items per second are names per second and can be compared directly. Patterns,
// search contexts and the collator are set up before the loops; only matching is timed. Hits are
// summed over all iterations merely to keep the work from being optimized away. Parsing is
// measured apart, on a query string of its own.
constexpr size_t kNames = 100000;

// Decomposed UTF-8 names: words, some accented, digits and extensions; about 1% hold "résumé".
const std::vector<std::string> &names() {
    static const std::vector<std::string> list = [] {
        const char *words[] = {
            "Report",     "budget",  "draft",           "Final",          "photo",
            "IMG",        "notes",   "caf\u0065\u0301", "Stra\u00dfe",    "invoice",
            "na\u0131ve", "meeting", "Projekt",         "\u00c5rsrapport"};
        const char *exts[] = {".pdf", ".txt", ".jpg", ".docx", ".key"};
        std::mt19937 rng(7);
        std::vector<std::string> out;
        out.reserve(kNames);
        for (size_t i = 0; i < kNames; ++i) {
            std::string n;
            // One to three words, joined by a space or an underscore, then a number and an
            // extension.
            int parts = 1 + static_cast<int>(rng() % 3);
            for (int p = 0; p < parts; ++p) {
                if (p) n += (rng() % 2) ? " " : "_";
                n += words[rng() % (sizeof words / sizeof *words)];
            }
            // Stored with a capital R and combining accents, so the plain lower-case pattern finds
            // it only if both case and diacritics are ignored.
            if (rng() % 100 == 0) n += " Re\u0301sume\u0301";
            n += " " + std::to_string(rng() % 1000);
            n += exts[rng() % 5];
            out.push_back(std::move(n));
        }
        return out;
    }();
    return list;
}

// Unaccented, with a star at both ends to match anywhere in the name. The usearch baseline takes
// the bare word, because it looks for substrings by itself.
const char kPattern[] = "*resume*";

void BM_ParseTypicalQuery(benchmark::State &state) {
    const char *q =
        "(kQVItemDisplayName == \"*report*\"cd || kQVItemTextContent == \"budget*\"cdw) && "
        "kQVItemContentType != \"public.folder\" && InRange(kQVItemFSSize, 1000, 200000) && "
        "kQVItemContentModificationDate >= $time.this_month(-1)";
    for (auto _ : state) {
        query_node_t t = db_make_query_node(q);
        benchmark::DoNotOptimize(t);
        // Freed inside the loop, so the figure covers building and destroying the tree.
        db_free_query_node(t);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseTypicalQuery);

void BM_WildcardMatch_cd(benchmark::State &state) {
    const auto &list = names();
    size_t hits = 0;
    for (auto _ : state)
        for (const auto &n : list)
            hits += matche(kPattern, n.c_str(), kMatchCaseInsensitive | kMatchDiacriticInsensitive);
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_WildcardMatch_cd);

// Creates one context and reuses it for every name, which leaves its setup cost out of the figure.
// The word argument is the only option the two callers set differently.
void match_all(benchmark::State &state, const char *pattern, bool word) {
    const auto &list = names();
    icu_search_context *ctx = icu_search_context_create(pattern, "en", true, true, word, false);
    size_t hits = 0;
    for (auto _ : state)
        for (const auto &n : list) hits += icu_search_context_match(ctx, n.c_str());
    benchmark::DoNotOptimize(hits);
    icu_ctx_release(ctx);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}

void BM_SearchContext_cd(benchmark::State &state) { match_all(state, kPattern, false); }
BENCHMARK(BM_SearchContext_cd);

// Looks for a whole word, so the pattern carries no stars.
void BM_SearchContext_Word_cd(benchmark::State &state) { match_all(state, "budget", true); }
BENCHMARK(BM_SearchContext_Word_cd);

// Baseline: ICU string search over UTF-16 names (converted beforehand, not timed), primary
// strength, so case and diacritics are ignored as above.
void BM_ICU_usearch_cd(benchmark::State &state) {
    const auto &list = names();
    std::vector<std::u16string> u16;
    u16.reserve(list.size());
    for (const auto &n : list) {
        // UTF-8 never turns into more UTF-16 units than it has bytes: an e with a combining acute
        // is three bytes but two units. The extra unit leaves room for the terminator, and the
        // resize below cuts the string to its real length.
        std::u16string s(n.size() + 1, u'\0');
        int32_t len = 0;
        UErrorCode st = U_ZERO_ERROR;
        u_strFromUTF8(reinterpret_cast<UChar *>(s.data()), static_cast<int32_t>(s.size()), &len,
                      n.data(), static_cast<int32_t>(n.size()), &st);
        s.resize(static_cast<size_t>(len));
        u16.push_back(std::move(s));
    }
    UErrorCode st = U_ZERO_ERROR;
    UCollator *coll = ucol_open("en", &st);
    ucol_setStrength(coll, UCOL_PRIMARY);
    // Zero-terminated because the length is passed as -1.
    const UChar pattern[] = {'r', 'e', 's', 'u', 'm', 'e', 0};
    // usearch refuses to open on empty text, so one letter stands in until the loop sets the first
    // name.
    const UChar dummy[] = {'x', 0};
    UStringSearch *search = usearch_openFromCollator(pattern, -1, dummy, -1, coll, nullptr, &st);
    size_t hits = 0;
    for (auto _ : state) {
        for (const auto &s : u16) {
            UErrorCode e = U_ZERO_ERROR;
            // The search refers to the text without copying it, so the converted names must stay
            // alive through the loop. Setting a text also starts the search over.
            usearch_setText(search, reinterpret_cast<const UChar *>(s.data()),
                            static_cast<int32_t>(s.size()), &e);
            // Stops at the first match, adding 1 for a name that has one and 0 otherwise.
            hits += usearch_first(search, &e) != USEARCH_DONE;
        }
    }
    benchmark::DoNotOptimize(hits);
    // The search does not own a collator handed to it, so the collator is closed separately, and
    // after the search that uses it.
    usearch_close(search);
    ucol_close(coll);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_ICU_usearch_cd);

}  // namespace

BENCHMARK_MAIN();
