// Inversion of documents into update sets over the benchmark corpus (documents and text bytes per
// second, one thread and eight; and with the texts prepared ahead, what is left under the set's
// lock), beside the content tokenizer alone and ICU word breaking of the same text alone, the
// floor, and the preparation of texts on the caller's thread. Every eighth corpus file is a
// document: its text content and its name as a property. KESTRUM_CORPUS names the corpus directory
// (default /tmp/kcorpus).
#include <benchmark/benchmark.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BenchCorpus.h"
#include "postings/CITokenizer.h"
#include "postings/TermUpdateSet.h"

namespace {

constexpr size_t kStride = 8;
constexpr int kThreads = 8;

struct Document {
    TSStringRef text;
    TSDictionaryRef fields;
    std::u16string units;  // for the ICU floor
    size_t bytes;          // UTF-8 bytes of the text
};

struct Corpus {
    std::vector<Document> docs;
    size_t bytes = 0;
    std::string missing;  // why there is none
};

const Corpus &corpus() {
    static Corpus *c = [] {
        auto *c = new Corpus();
        c->missing = kibench::for_each_corpus_file(
            kStride, [&](const std::string &rel, const std::string &text) {
                TSStringRef s =
                    TSStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(text.data()),
                                            TSIndex(text.size()), kTSStringEncodingUTF8, false);
                if (!s || text.empty()) return;  // not UTF-8
                TSStringRef name =
                    TSStringCreateWithCString(nullptr, rel.c_str(), kTSStringEncodingUTF8);
                const void *keys[] = {reinterpret_cast<const void *>(uintptr_t(0)),
                                      reinterpret_cast<const void *>(uintptr_t(5))};
                const void *values[] = {s, name};
                TSDictionaryRef fields = TSDictionaryCreate(
                    nullptr, keys, values, name ? 2 : 1, nullptr, &kTSTypeDictionaryValueCallBacks);
                TSRelease(name);
                std::u16string units(size_t(TSStringGetLength(s)), u'\0');
                TSStringGetCharacters(s, TSRangeMake(0, TSIndex(units.size())),
                                      reinterpret_cast<UniChar *>(units.data()));
                c->docs.push_back({s, fields, std::move(units), text.size()});
                c->bytes += text.size();
            });
        if (c->missing.empty() && c->docs.empty())
            c->missing = "the corpus at " + kibench::corpus_dir() + " holds no text";
        return c;
    }();
    return *c;
}

// This thread's share of the documents: every n-th from its index.
template <class F>
void share(const benchmark::State &state, F &&f) {
    const auto &docs = corpus().docs;
    const size_t n = size_t(state.threads()), me = size_t(state.thread_index());
    for (size_t i = me; i < docs.size(); i += n) f(docs[i], uint32_t(i / n + 1));
}

bool skip_without_corpus(benchmark::State &state) {
    if (!corpus().missing.empty()) {
        state.SkipWithError(corpus().missing.c_str());
        return true;
    }
    return false;
}

void count_share(benchmark::State &state) {
    size_t docs = 0, bytes = 0;
    share(state, [&](const Document &d, uint32_t) {
        ++docs;
        bytes += d.bytes;
    });
    state.SetItemsProcessed(int64_t(state.iterations() * docs));
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

// Whole documents into one update set per thread.
void BM_InvertDocuments(benchmark::State &state) {
    if (skip_without_corpus(state)) return;
    CITokenizer *tokenizer = CITokenizerCreate(false);
    uint64_t terms = 0;
    for (auto _ : state) {
        TermUpdateSetRef set = TermUpdateSetCreate(
            nullptr, nullptr, 0, 1, kTermUpdateSetPrefixTerms | kTermUpdateSetDocDeltas);
        share(state, [&](const Document &d, uint32_t docId) {
            const uint64_t parents[] = {100 + docId % 50, 2};
            benchmark::DoNotOptimize(TermUpdateSetAddDocumentInfo(
                set, tokenizer, docId, 0, d.fields, nullptr, parents, 2, 3));
        });
        terms = TermUpdateSetTermCount(set);
        state.PauseTiming();
        TermUpdateSetRelease(set);
        state.ResumeTiming();
    }
    state.counters["terms"] = double(terms);
    CITokenizerDispose(tokenizer);
    count_share(state);
}

// The same documents with their texts prepared first, outside the timing: what is left to do
// under the set's lock once the caller's thread has taken the terms and positions.
void BM_InvertPreparedDocuments(benchmark::State &state) {
    if (skip_without_corpus(state)) return;
    CITokenizer *tokenizer = CITokenizerCreate(false);
    std::vector<TermUpdateSetPretokenized *> prepared;
    for (auto _ : state) {
        state.PauseTiming();
        share(state, [&](const Document &d, uint32_t) {
            prepared.push_back(TermUpdateSetPretokenize(tokenizer, d.text, nullptr));
        });
        TermUpdateSetRef set = TermUpdateSetCreate(
            nullptr, nullptr, 0, 1, kTermUpdateSetPrefixTerms | kTermUpdateSetDocDeltas);
        state.ResumeTiming();
        size_t next = 0;
        share(state, [&](const Document &d, uint32_t docId) {
            const uint64_t parents[] = {100 + docId % 50, 2};
            TermUpdateSetUsePretokenized(prepared[next++]);
            benchmark::DoNotOptimize(TermUpdateSetAddDocumentInfo(
                set, tokenizer, docId, 0, d.fields, nullptr, parents, 2, 3));
        });
        TermUpdateSetUsePretokenized(nullptr);
        state.PauseTiming();
        TermUpdateSetRelease(set);
        for (TermUpdateSetPretokenized *p : prepared) TermUpdateSetPretokenizedFree(p);
        prepared.clear();
        state.ResumeTiming();
    }
    CITokenizerDispose(tokenizer);
    count_share(state);
}

// The content tokenizer alone: tokens handed to a callback that keeps nothing.
void BM_TokenizeText(benchmark::State &state) {
    if (skip_without_corpus(state)) return;
    CITokenizer *tokenizer = CITokenizerCreate(false);
    uint64_t tokens = 0;
    for (auto _ : state) {
        share(state, [&](const Document &d, uint32_t) {
            CITokenizerGetTokens(
                tokenizer, d.text, false, nullptr,
                [](const UniChar *, TSIndex, int, void *c) {
                    ++*static_cast<uint64_t *>(c);
                    return 0;
                },
                &tokens);
        });
    }
    benchmark::DoNotOptimize(tokens);
    CITokenizerDispose(tokenizer);
    count_share(state);
}

// What the caller's thread does for a text before the update is queued: tokens, terms and
// position blobs prepared ahead.
void BM_PretokenizeText(benchmark::State &state) {
    if (skip_without_corpus(state)) return;
    CITokenizer *tokenizer = CITokenizerCreate(false);
    for (auto _ : state) {
        share(state, [&](const Document &d, uint32_t) {
            TermUpdateSetPretokenized *p = TermUpdateSetPretokenize(tokenizer, d.text, d.fields);
            benchmark::DoNotOptimize(p);
            TermUpdateSetPretokenizedFree(p);
        });
    }
    CITokenizerDispose(tokenizer);
    count_share(state);
}

// The floor: ICU's word break iterator over the same text, counting word boundaries.
void BM_IcuWordBreaks(benchmark::State &state) {
    if (skip_without_corpus(state)) return;
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), err));
    if (U_FAILURE(err)) {
        state.SkipWithError("no ICU word break iterator");
        return;
    }
    uint64_t words = 0;
    for (auto _ : state) {
        share(state, [&](const Document &d, uint32_t) {
            icu::UnicodeString text(false, d.units.data(), int32_t(d.units.size()));
            breaks->setText(text);
            for (int32_t b = breaks->next(); b != icu::BreakIterator::DONE; b = breaks->next())
                if (breaks->getRuleStatus() >= UBRK_WORD_NONE_LIMIT) ++words;
        });
    }
    benchmark::DoNotOptimize(words);
    count_share(state);
}

BENCHMARK(BM_IcuWordBreaks)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(kThreads);
BENCHMARK(BM_TokenizeText)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(kThreads);
BENCHMARK(BM_PretokenizeText)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(kThreads);
BENCHMARK(BM_InvertDocuments)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Threads(1)
    ->Threads(kThreads);
BENCHMARK(BM_InvertPreparedDocuments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
