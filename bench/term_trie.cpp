// What one term resolve and one posting push cost: the corpus's words, each distinct word of a
// document once in the order it first appears, resolved into a fresh update-set trie (ns per
// resolve), and each document's words pushed with their positions (ns per push). The path
// statistics count the levels and list entries a resolve of every term passes in the built trie.
// KESTRUM_CORPUS names the corpus directory (default /tmp/kcorpus); KESTRUM_TRIE_FILES how many
// of its files are read (default 4000).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cctype>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchCorpus.h"
#include "common/streams/VInt.h"
#include "postings/CIPositionRun.h"
#include "postings/PostingBase.h"
#include "postings/TermTrie.h"

namespace {

struct Word {
    uint32_t at, length;  // in Stream::bytes
    uint32_t blob, blobLength, count;  // positions in Stream::blobs
};
struct Stream {
    std::string bytes;
    std::vector<uint8_t> blobs;
    std::vector<Word> words;
    std::vector<uint32_t> docEnd;  // one past each document's last word
};

// Words are runs of letters and digits (lower-cased) and of bytes above 0x7F, as they come.
const Stream &stream() {
    static const Stream s = [] {
        Stream out;
        const char *env = getenv("KESTRUM_TRIE_FILES");
        const size_t files = env && *env ? strtoul(env, nullptr, 10) : 4000;
        size_t n = 0;
        kibench::for_each_corpus_file(1, [&](const std::string &, const std::string &text) {
            if (n++ >= files) return false;
            std::unordered_map<std::string, std::vector<uint32_t>> positions;
            std::vector<std::string> order;
            std::string w;
            uint32_t position = 0;
            auto end_word = [&] {
                if (w.empty() || w.size() > 200) {
                    w.clear();
                    return;
                }
                auto [it, fresh] = positions.try_emplace(w);
                if (fresh) order.push_back(w);
                it->second.push_back(++position);
                w.clear();
            };
            for (char c : text) {
                const auto u = static_cast<unsigned char>(c);
                if (u >= 0x80 || std::isalnum(u))
                    w += char(std::tolower(u));
                else
                    end_word();
            }
            end_word();
            for (const std::string &t : order) {
                const std::vector<uint32_t> &p = positions[t];
                Word word{uint32_t(out.bytes.size()), uint32_t(t.size()),
                          uint32_t(out.blobs.size()), 0, uint32_t(p.size())};
                out.bytes += t;
                uint8_t buffer[kV2VInt32MaxBytes];
                uint32_t previous = p.back();
                out.blobs.insert(out.blobs.end(), buffer, buffer + v2_writeVInt32(buffer, 0, previous));
                for (size_t i = p.size() - 1; i-- > 0;) {
                    out.blobs.insert(out.blobs.end(), buffer,
                                     buffer + v2_writeVInt32(buffer, 0, previous - p[i]));
                    previous = p[i];
                }
                out.blobs.push_back(0);
                word.blobLength = uint32_t(out.blobs.size() - word.blob);
                out.words.push_back(word);
            }
            out.docEnd.push_back(uint32_t(out.words.size()));
            return true;
        });
        return out;
    }();
    return s;
}

bool skip_without_corpus(benchmark::State &state) {
    if (stream().words.empty()) {
        state.SkipWithError(("no corpus at " + kibench::corpus_dir()).c_str());
        return true;
    }
    return false;
}

const uint8_t *term_of(const Stream &s, const Word &w) {
    return reinterpret_cast<const uint8_t *>(s.bytes.data()) + w.at;
}

// Levels and list entries a resolve of term passes in trie, read from the layouts.
void count_path(const TermTrie &trie, const uint8_t *term, uint32_t length, uint64_t *fat,
                uint64_t *compact, uint64_t *entries) {
    uint64_t link = reinterpret_cast<uint64_t>(trie.root) | TermTrieKindFat;
    uint32_t offset = 0;
    for (;;) {
        const uint64_t kind = link & kTermTrieKindMask;
        if (kind == TermTrieKindList) break;
        if (offset == length) return;
        const uint8_t b = trie.map[term[offset++]];
        if (kind == TermTrieKindFat) {
            ++*fat;
            link = reinterpret_cast<const TermTrieFatLevel *>(link & ~kTermTrieKindMask)->follows[b];
        } else {
            ++*compact;
            link = TermTrieCompactChild(
                reinterpret_cast<const TermTrieCompactLevel *>(link & ~kTermTrieKindMask), b);
        }
    }
    auto *e = reinterpret_cast<const TermTrieEntry *>(link & ~kTermTrieKindMask);
    while (e) {
        ++*entries;
        const uint8_t *stored = TermTrieDataTerm(&e->data);
        int c = 0;
        const uint32_t n = e->data.termLen < length ? e->data.termLen : length;
        for (uint32_t i = offset; i < n && !c; ++i) c = int(stored[i]) - int(trie.map[term[i]]);
        if (!c) c = int(e->data.termLen) - int(length);
        if (!c) return;
        e = reinterpret_cast<const TermTrieEntry *>((c > 0 ? e->left : e->right) & ~kTermTrieRed);
    }
}

// With range(0) > 0 the path of the word that many ahead is asked for before each resolve, as the
// apply step does for words its caches miss.
void BM_TermTrieResolve(benchmark::State &state) {
    if (skip_without_corpus(state)) return;
    const Stream &s = stream();
    const size_t ahead = size_t(state.range(0));
    uint32_t terms = 0;
    for (auto _ : state) {
        TermTrie trie;
        TermBurstTrieInit(&trie, tcm.data());
        const size_t n = s.words.size();
        for (size_t i = 0; i < n; ++i) {
            if (ahead && i + ahead < n) {
                const Word &a = s.words[i + ahead];
                TermTriePrefetch(&trie, term_of(s, a), uint16_t(a.length));
            }
            const Word &w = s.words[i];
            uint8_t created = 0;
            benchmark::DoNotOptimize(
                TermTrieResolve(&trie, term_of(s, w), uint16_t(w.length), &created));
        }
        terms = trie.count;
        state.PauseTiming();
        uint64_t fat = 0, compact = 0, entries = 0;
        for (const Word &w : s.words)
            count_path(trie, term_of(s, w), w.length, &fat, &compact, &entries);
        state.counters["fat"] = double(fat) / double(n);
        state.counters["compact"] = double(compact) / double(n);
        state.counters["entries"] = double(entries) / double(n);
        TermBurstTrieDestroy(&trie);
        state.ResumeTiming();
    }
    state.counters["terms"] = terms;
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.words.size()));
}
BENCHMARK(BM_TermTrieResolve)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond);

// The pushes alone: entries resolved first, then every document's words pushed in order.
void BM_PostingPush(benchmark::State &state) {
    if (skip_without_corpus(state)) return;
    const Stream &s = stream();
    for (auto _ : state) {
        state.PauseTiming();
        TermTrie trie;
        TermBurstTrieInit(&trie, tcm.data());
        std::vector<TermTrieData *> entries(s.words.size());
        std::vector<uint8_t> created(s.words.size(), 0);
        for (size_t i = 0; i < s.words.size(); ++i)
            entries[i] = TermTrieResolve(&trie, term_of(s, s.words[i]),
                                         uint16_t(s.words[i].length), &created[i]);
        PostingBase base;
        PostingBaseInit(&base);
        PositionInfo info;
        PositionInfoInit(&info, true);
        state.ResumeTiming();
        // A term's position node (0: none).
        const auto node_of = [](const TermTrieData *entry) {
            const TermUpdate &t = *reinterpret_cast<const TermUpdate *>(entry->owner);
            return termUpdateIsUpdate(t) ? 0u : t.rel.termId;
        };
        size_t i = 0;
        for (size_t d = 0; d < s.docEnd.size(); ++d) {
            for (; i < s.docEnd[d]; ++i) {
                // The position nodes and newest blobs ahead, as the apply step asks for them.
                if (i + 8 < s.docEnd[d]) CIPositionPrefetchNode(&info, node_of(entries[i + 8]));
                if (i + 4 < s.docEnd[d]) CIPositionPrefetchBlob(&info, node_of(entries[i + 4]));
                const Word &w = s.words[i];
                auto *term = reinterpret_cast<TermUpdate *>(entries[i]->owner);
                benchmark::DoNotOptimize(pushContentTermDocument(
                    &info, &base, term, uint32_t(d + 1), 0, s.blobs.data() + w.blob, w.blobLength,
                    w.count, created[i] != 0));
            }
        }
        state.PauseTiming();
        state.counters["unitMiB"] = double(info._info_next) * 4 / (1 << 20);
        state.counters["baseMiB"] = double(base.used) * kPostingUnitBytes / (1 << 20);
        PositionInfoDestroy(&info);
        PostingBaseDestroy(&base);
        TermBurstTrieDestroy(&trie);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.words.size()));
}
BENCHMARK(BM_PostingPush)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
