// Query kinds of the query-path benchmarks over corpus documents (a rare, a medium and a common
// term, two terms ANDed, phrases of two and three words, prefixes of three to five letters and a
// star), each run to its end through one content index: nodes matched lazily through the
// interface, the document sets stepped and every member resolved to its object id.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BenchDocuments.h"
#include "common/icu/ICUUtils.h"
#include "contentindex/CIDocSet.h"
#include "contentindex/ContentIndexCommon.h"
#include "contentindex/ContentIndexCommonInternal.h"

namespace kibench {

// Lower-case ASCII words of a text, in order.
inline std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> out;
    std::string w;
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (std::isalpha(c)) {
            w += char(std::tolower(c));
        } else {
            if (w.size() >= 3) out.push_back(w);
            w.clear();
        }
    }
    if (w.size() >= 3) out.push_back(w);
    return out;
}

struct Query {
    std::string name;
    std::vector<std::string> words;  // a phrase when phrase is set, else ANDed
    bool phrase = false;
    bool prefix = false;  // one word, a star after it
};

// Terms by document frequency: the rarest seen in at least two documents, one near 1 % and the
// most common; phrases and prefixes taken from the texts.
inline std::vector<Query> make_queries(const Documents &corpus) {
    std::map<std::string, int> df;
    for (const auto &d : corpus.docs) {
        std::vector<std::string> w = words_of(d.text);
        std::sort(w.begin(), w.end());
        w.erase(std::unique(w.begin(), w.end()), w.end());
        for (const auto &x : w) ++df[x];
    }
    std::vector<std::pair<int, std::string>> byCount;
    for (const auto &[w, n] : df)
        if (n >= 2) byCount.push_back({n, w});
    std::sort(byCount.begin(), byCount.end());
    const int n = int(corpus.docs.size());
    std::string rare = byCount.front().second, common = byCount.back().second, medium = rare;
    for (const auto &[c, w] : byCount)
        if (c >= n / 100 && w.size() >= 5) {
            medium = w;
            break;
        }
    // A two- and a three-word phrase from the middle of a text of medium length.
    const std::vector<std::string> w = words_of(corpus.docs[corpus.docs.size() / 2].text);
    const size_t at = w.size() / 2;
    std::vector<Query> q = {
        {"term_rare", {rare}},
        {"term_medium", {medium}},
        {"term_common", {common}},
        {"and_two", {common, medium}},
        {"phrase_two", {w[at], w[at + 1]}, true},
        {"phrase_three", {w[at], w[at + 1], w[at + 2]}, true},
        {"prefix_3", {medium.substr(0, 3)}, false, true},
        {"prefix_4", {medium.substr(0, 4)}, false, true},
        {"prefix_5", {medium.substr(0, 5)}, false, true},
    };
    return q;
}

// The query's node over index (the caller disposes of it).
inline ContentIndexQueryNodeRef query_node(ContentIndexRef index, const Query &q) {
    std::string text;
    for (const auto &w : q.words) text += (text.empty() ? "" : " ") + w;
    TSStringRef s = TSStringCreateWithCString(nullptr, text.c_str(), kTSStringEncodingUTF8);
    const uint32_t flags = kQNCaseInsensitive | (q.phrase ? 0 : kQNNoWords);
    ContentIndexQueryNodeRef n =
        ContentIndexQueryNodeForString(index, s, 0, flags, nullptr, 0, nullptr, false);
    TSRelease(s);
    if (q.phrase) return n;
    // Terms ANDed, not a phrase; a prefix keeps its star (the query tokens drop it).
    n->matchFlags &= ~uint32_t(kQNNeedsPositions);
    for (int32_t e = 0; e < n->entryCount; ++e) {
        QueryNode &p = n->entries[e].patterns[0];
        p.flags &= ~uint32_t(kQNNeedsPositions);
        if (!q.prefix) continue;
        const std::string star = q.words[0] + "*";
        free(const_cast<char *>(p.term));
        p.term = strdup(star.c_str());
        p.termLength = uint32_t(star.size());
        icu_ctx_release(p.icu);
        p.icu = icu_search_context_create(star.c_str(), nullptr, true, false, true, true);
    }
    return n;
}

// One query to its end over index; the ids found and the time to the first batch of ids (-1
// when none came).
inline size_t run_query(ContentIndexRef index, const Query &q, double *firstBatchUs) {
    const auto start = std::chrono::steady_clock::now();
    ContentIndexQueryNodeRef n = query_node(index, q);
    ContentIndexDocSetRef set = nullptr;
    ContentIndexDocSetContextRef ctx =
        ContentIndexMatchQueryNodesLazy(index, nullptr, 1, &n, &set, nullptr);
    size_t total = 0;
    *firstBatchUs = -1;
    if (ctx) {
        ContentIndexOptimizeDocSet(set);
        ContentIndexDocSetIteratorRef it = ContentIndexDocSetCreateIterator(set, ctx);
        uint64_t oids[256], ids[256];
        uint8_t checks[256];
        int r = kCIDocSetStepMore;
        size_t found = 0;
        while (it) {
            r = ContentIndexDocSet_Step(it, &found);
            for (;;) {
                size_t count = 0;
                bool any = false;
                ContentIndexDocSetResolveOIDs_Step(it, oids, ids, checks, 256, &count, &any, 0);
                if (count && *firstBatchUs < 0)
                    *firstBatchUs = std::chrono::duration<double, std::micro>(
                                        std::chrono::steady_clock::now() - start)
                                        .count();
                total += count;
                if (count == 0) break;
            }
            if (r != kCIDocSetStepMore) break;
        }
        ContentIndexDocSetIteratorDispose(it);
        ContentIndexDocSetDispose(set);
        ContentIndexDocSetContextRelease(ctx);
    }
    ContentIndexQueryNodeDispose(n);
    return total;
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace kibench
