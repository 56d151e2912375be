// Object framework costs against plain C++: building and reading a 20-entry attribute
// dictionary from UTF-8, and string comparison with case and diacritic folding.
#include <benchmark/benchmark.h>
#include <host/Tessel.h>
#include <strings.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Times framework strings, dictionaries and the word tokenizer, with plain C++ work over the same
// input as the yardstick for all but the tokenizer. One shared set of 20 key/value pairs feeds the
// dictionary benchmarks, and constant text tables feed the comparison and encoding ones. Framework
// strings are made through utf8_string, and whoever makes an object releases it. Inputs are set up
// before the timed loop, except in the creation benchmarks, where building and tearing down the
// container is itself the measured work.
struct Attributes {
    std::vector<std::string> keys, values;
    Attributes() {
        for (int i = 0; i < 20; ++i) {
            keys.push_back("kQVItemAttribute" + std::to_string(i));
            // Values 0, 3, 6 and so on up to 18 end in a two-byte é, so 7 of the 20 are not ASCII:
            // value 3 is "value number 3 café", value 4 is "value number 4".
            values.push_back("value number " + std::to_string(i) + (i % 3 ? "" : " caf\xC3\xA9"));
        }
    }
};
// Built on the first call and then shared by reference, so both containers are filled from the
// same bytes.
const Attributes &attrs() {
    static Attributes a;
    return a;
}

// Returns an owned string that the caller must release, or NULL if the bytes are not valid UTF-8.
// The tables of C strings pass through here too, by way of a temporary std::string.
TSStringRef utf8_string(const std::string &s) {
    return TSStringCreateWithBytes(nullptr, (const uint8_t *)s.data(), (TSIndex)s.size(),
                                   kTSStringEncodingUTF8, false);
}

TSDictionaryRef make_dict() {
    const Attributes &a = attrs();
    // The size must match the number of pairs Attributes makes and the count passed to
    // TSDictionaryCreate.
    const void *k[20], *v[20];
    for (int i = 0; i < 20; ++i) k[i] = utf8_string(a.keys[i]), v[i] = utf8_string(a.values[i]);
    // The type callbacks retain keys and values and compare keys by content, which is what lets
    // the lookup benchmark find them through other string objects.
    TSDictionaryRef d = TSDictionaryCreate(nullptr, k, v, 20, &kTSTypeDictionaryKeyCallBacks,
                                           &kTSTypeDictionaryValueCallBacks);
    // The dictionary has its own retains by now, so this drops the creation references and leaves
    // it sole owner. Without it, 40 strings would leak per call; before the create call, it would
    // hand over freed objects.
    for (int i = 0; i < 20; ++i) TSRelease(k[i]), TSRelease(v[i]);
    return d;
}

void BM_TSDictionary_Create20(benchmark::State &state) {
    for (auto _ : state) {
        // The timed work includes decoding 40 strings from UTF-8, not just filling the table.
        TSDictionaryRef d = make_dict();
        benchmark::DoNotOptimize(d);
        // Released inside the loop, so teardown is timed, as the map's destructor is in the
        // counterpart below.
        TSRelease(d);
    }
    // An item is one dictionary entry, which makes the rates of the two creation benchmarks
    // comparable per entry.
    state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_TSDictionary_Create20);

void BM_unordered_map_Create20(benchmark::State &state) {
    const Attributes &a = attrs();
    for (auto _ : state) {
        std::unordered_map<std::string, std::string> m;
        // Room for all 20 entries up front keeps rehashing out of the measurement.
        m.reserve(20);
        for (int i = 0; i < 20; ++i) m.emplace(a.keys[i], a.values[i]);
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_unordered_map_Create20);

void BM_TSDictionary_Lookup20(benchmark::State &state) {
    TSDictionaryRef d = make_dict();
    std::vector<TSStringRef> probes;
    // Since the probes are separate objects, a hit has to come from hashing and comparing text,
    // not from matching addresses. They are owned here and released after the loop.
    for (const auto &k : attrs().keys) probes.push_back(utf8_string(k));  // equal, not identical
    for (auto _ : state)
        for (TSStringRef p : probes) benchmark::DoNotOptimize(TSDictionaryGetValue(d, p));
    state.SetItemsProcessed(state.iterations() * 20);
    for (TSStringRef p : probes) TSRelease(p);
    TSRelease(d);
}
BENCHMARK(BM_TSDictionary_Lookup20);

void BM_unordered_map_Lookup20(benchmark::State &state) {
    const Attributes &a = attrs();
    std::unordered_map<std::string, std::string> m;
    for (int i = 0; i < 20; ++i) m.emplace(a.keys[i], a.values[i]);
    // A copy, so the probes have their own storage here too.
    std::vector<std::string> probes = a.keys;
    for (auto _ : state)
        for (const auto &p : probes) benchmark::DoNotOptimize(m.find(p));
    state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_unordered_map_Lookup20);

// The two sides differ in case, in diacritics or in both; the third pair is pure ASCII. In the
// second pair ß stands against ss, so the sides also differ in length.
const char *const kPairs[][2] = {
    {"Résumé of the Quarterly Report", "resume OF THE quarterly report"},
    {"Überraschung im Straßencafé", "uberraschung im strassencafe"},
    {"plain ascii words here", "PLAIN ASCII WORDS HERE"},
    {"naïve coöperation", "naive cooperation"},
};

void BM_TSStringCompare_CaseDiacritic(benchmark::State &state) {
    std::vector<std::pair<TSStringRef, TSStringRef>> pairs;
    // Both strings of a pair are owned by the vector's user and released together after the loop.
    for (auto &p : kPairs) pairs.push_back({utf8_string(p[0]), utf8_string(p[1])});
    for (auto _ : state)
        for (auto &[a, b] : pairs)
            benchmark::DoNotOptimize(
                TSStringCompare(a, b, kTSCompareCaseInsensitive | kTSCompareDiacriticInsensitive));
    state.SetItemsProcessed(state.iterations() * (int64_t)pairs.size());
    for (auto &[a, b] : pairs) TSRelease(a), TSRelease(b);
}
BENCHMARK(BM_TSStringCompare_CaseDiacritic);

// Runs the same pairs with no option set. The first three then differ at their first character and
// the fourth at its third, so the order is decided near the start of the text, while folding has
// to look further.
void BM_TSStringCompare_Literal(benchmark::State &state) {
    std::vector<std::pair<TSStringRef, TSStringRef>> pairs;
    for (auto &p : kPairs) pairs.push_back({utf8_string(p[0]), utf8_string(p[1])});
    for (auto _ : state)
        for (auto &[a, b] : pairs) benchmark::DoNotOptimize(TSStringCompare(a, b, 0));
    state.SetItemsProcessed(state.iterations() * (int64_t)pairs.size());
    for (auto &[a, b] : pairs) TSRelease(a), TSRelease(b);
}
BENCHMARK(BM_TSStringCompare_Literal);

// Baseline: byte-wise ASCII case folding only (it does not fold diacritics or non-ASCII case).
void BM_strcasecmp(benchmark::State &state) {
    // strcasecmp stops at the first byte that differs after folding, so only the ASCII pair is
    // read to its end.
    for (auto _ : state)
        for (auto &p : kPairs) benchmark::DoNotOptimize(strcasecmp(p[0], p[1]));
    state.SetItemsProcessed(state.iterations() * (int64_t)std::size(kPairs));
}
BENCHMARK(BM_strcasecmp);

// UTF-8 bytes of attribute names and values as the store takes them: ASCII names, Latin-1 and
// wider values. Baseline: copying the same UTF-8 bytes.
const char *const kFieldTexts[] = {"kQVItemContentModificationDate", "kQVItemFSName",
                                   "Stra\u00DFencaf\u00E9.txt", "public.plain-text",
                                   "\xE2\x82\xAC \xE4\xB8\xAD\xE6\x96\x87 notes.md"};

void BM_TSStringGetBytes_UTF8(benchmark::State &state) {
    std::vector<TSStringRef> texts;
    for (const char *t : kFieldTexts) texts.push_back(utf8_string(t));
    // Ample for the table, whose longest text is the 30-byte first name.
    uint8_t out[256];
    for (auto _ : state)
        for (TSStringRef t : texts) {
            TSIndex used = 0;
            // The range spans the whole string, and a loss byte of 0 means a character that cannot
            // be encoded would stop the conversion rather than be replaced.
            TSStringGetBytes(t, TSRangeMake(0, TSStringGetLength(t)), kTSStringEncodingUTF8, 0,
                             false, out, sizeof out, &used);
            benchmark::DoNotOptimize(used);
            benchmark::ClobberMemory();
        }
    state.SetItemsProcessed(state.iterations() * (int64_t)texts.size());
    for (TSStringRef t : texts) TSRelease(t);
}
BENCHMARK(BM_TSStringGetBytes_UTF8);

void BM_memcpy_UTF8(benchmark::State &state) {
    uint8_t out[256];
    for (auto _ : state)
        for (const char *t : kFieldTexts) {
            // strlen runs inside the loop, so finding the length is timed with the copy. The
            // terminator is not copied.
            std::memcpy(out, t, std::strlen(t));
            benchmark::ClobberMemory();
        }
    state.SetItemsProcessed(state.iterations() * (int64_t)std::size(kFieldTexts));
}
BENCHMARK(BM_memcpy_UTF8);

// Word tokenizing as document inversion drives it: tokens, then compound parts of compounds.
void BM_TSStringTokenizer_Words(benchmark::State &state) {
    TSStringRef text = utf8_string(
        "The quarterly report covers 42 files. Die Donaudampfschifffahrt hat einen "
        "Hausschl\xC3\xBCssel "
        "und eine Geburtstagsfeier im Kindergarten; KestrumIndex indexes mp3player folders "
        "quickly.");
    // 0x8080 joins kTSStringTokenizerAttributeWords (0x80) and kTSStringTokenizerCompoundWords
    // (0x8000). The range is empty because the loop sets the real text.
    TSStringTokenizerRef tok =
        TSStringTokenizerCreate(nullptr, TSSTR(""), TSRangeMake(0, 0), 0x8080, nullptr);
    int64_t tokens = 0;
    for (auto _ : state) {
        // Restarts the tokenizer, which would otherwise stay at the end after the first pass.
        // Option word 1 is kTSStringTokenizerOptionCompounds, needed besides the creation flag for
        // tokens to be checked for parts.
        TSStringTokenizerSetStringWithOptions(tok, text, TSRangeMake(0, TSStringGetLength(text)),
                                              1);
        TSRange ranges[256], parts[256];
        TSOptionFlags attrs[256], partAttrs[256];
        // Takes tokens in batches of up to 256 until a call returns 0 at the end of the text.
        while (TSIndex n = _TSStringTokenizerTokenize(tok, 256, ranges, attrs)) {
            for (TSIndex i = 0; i < n; ++i)
                if (attrs[i] & kTSTokenAttributeCompound)
                    benchmark::DoNotOptimize(_TSStringTokenizerTokenizeCompoundWord(
                        tok, ranges[i], 256, parts, partAttrs));
            tokens += n;
        }
    }
    // The rate is per token as counted in the loop; compound parts add to the time but not to the
    // count.
    state.SetItemsProcessed(tokens);
    TSRelease(tok);
    TSRelease(text);
}
BENCHMARK(BM_TSStringTokenizer_Words);

}  // namespace

BENCHMARK_MAIN();
