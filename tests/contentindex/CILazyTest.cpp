// Lazy matching against one content index: a generated corpus spread over several flushes on
// disk, a flushing set and the live set, queried with every kind of pattern and combination and
// checked against a brute-force model; document-id checks, the resolver's cases, cancellation,
// shut-down and faults, damaged positions under a phrase query, and queries beside a writer.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ContentIndexTestUtil.h"
#include "TestLog.h"
#include "common/icu/ICUUtils.h"
#include "common/streams/VInt.h"
#include "contentindex/BurstTrie.h"
#include "contentindex/CILazy.h"
#include "contentindex/CIMatch.h"
#include "contentindex/CIPositions.h"
#include "contentindex/ContentIndexCompact.h"
#include "contentindex/ContentIndexInternal.h"

namespace {

using Oids = std::set<uint64_t>;

// Field ids under which the tests store a document's number and date. The range queries name the
// same ids, so a change here moves both sides together.
constexpr uint32_t kNumberField = 7;
constexpr uint32_t kDateField = 8;

// A word of the vocabulary and the keys it answers to: exact (canonical form), without
// diacritics, and either of those case-folded.
struct Word {
    // The bytes written into a document. It is the one member of the three that reaches the index.
    const char *text;
    // The two accented spellings of café share one canon, since an exact query for either form is
    // expected to find both.
    const char *canon;
    const char *bare;
};
// The pointed Hebrew row carries a made-up label as canon, so the exact model can tell it from the
// unpointed row, while both share the bare key "shalom". The order of rows matters: pick_word
// names the first four by index, so a new word belongs after them.
const Word kVocabulary[] = {
    {"amber", "amber", "amber"},
    {"Amber", "Amber", "Amber"},
    {"birch", "birch", "birch"},
    {"cedar", "cedar", "cedar"},
    {"dune", "dune", "dune"},
    {"ember", "ember", "ember"},
    {"fjord", "fjord", "fjord"},
    {"caf\xC3\xA9", "caf\xC3\xA9", "cafe"},   // precomposed
    {"cafe\xCC\x81", "caf\xC3\xA9", "cafe"},  // decomposed
    {"cafe", "cafe", "cafe"},
    {"\xD7\xA9\xD7\x81\xD6\xB8\xD7\x9C\xD7\x95\xD6\xB9\xD7\x9D", "shalom-pointed", "shalom"},
    {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "shalom", "shalom"},
    {"42", "42", "42"},
};
constexpr size_t kVocabularySize = sizeof kVocabulary / sizeof kVocabulary[0];
// Skewed: the first words are far more common.
size_t pick_word(std::mt19937 &rng) {
    // Out of 100 draws about 30 give "amber", 15 "birch", 10 "cedar" and 7 "Amber". The other 38
    // are spread over the nine remaining rows, roughly four each, which leaves rare words beside
    // very common ones.
    const size_t r = rng() % 100;
    if (r < 30) return 0;
    if (r < 45) return 2;
    if (r < 55) return 3;
    if (r < 62) return 1;
    return 4 + rng() % (kVocabularySize - 4);
}

// Folds ASCII letters alone. Bytes of multi-byte UTF-8 characters lie outside 'A' to 'Z' and pass
// unchanged, which is enough here because no vocabulary word holds an accented capital.
std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Matches byte by byte and must use up both strings, so "bir" does not match "birch" while "bir*"
// does.
bool glob(const char *p, const char *s) {
    if (*p == 0) return *s == 0;
    // A star either stands for nothing, and matching goes on behind it, or takes one byte and is
    // tried again. For "c*r" against "cedar" it takes "eda" and then leaves the "r" to the
    // pattern.
    if (*p == '*') return glob(p + 1, s) || (*s && glob(p, s + 1));
    // At the end of s this compares a nonzero pattern byte with the terminator and fails, so the
    // recursion does not step past the end of s.
    return *s == *p && glob(p + 1, s + 1);
}

// What the model remembers of a document added to the index. Words are kept as vocabulary indices
// rather than text, so one document can be judged by its exact, folded or bare keys.
struct Doc {
    uint64_t oid;
    std::vector<size_t> words;  // vocabulary indices, in order (position k + 2: "opening" first)
    int64_t number;
    double date;
    uint64_t parent;  // directory inside 20, under the root 2
};

// The brute-force side of the comparison. It holds the documents by object id and answers each
// kind of query by looking at every one of them, sharing no matching code with the index.
struct Model {
    std::map<uint64_t, Doc> docs;

    // The diacritic flag chooses between bare and canon first, and the case flag then folds the
    // result. "Amber" gives "Amber" under no flags and "amber" under the case flag.
    static std::string key(const Word &w, uint32_t flags) {
        std::string k = (flags & kQNDiacriticInsensitive) ? w.bare : w.canon;
        return (flags & kQNCaseInsensitive) ? lower(k) : k;
    }
    // A single-word query: the word's key under the flags, or a glob over canonical words.
    template <class P>
    Oids where(P &&pred) const {
        // Word, pattern, phrase, proximity, range and path expectations all come down to this scan
        // with a different predicate. An empty model gives an empty set.
        Oids out;
        for (const auto &[oid, d] : docs)
            if (pred(d)) out.insert(oid);
        return out;
    }
    // q is compared as it is and must already have the form that key gives under these flags. The
    // query "AMBER" with case folding is therefore expected through word("amber", ...), since an
    // upper-case q would match nothing.
    Oids word(const std::string &q, uint32_t flags) const {
        return where([&](const Doc &d) {
            for (size_t w : d.words)
                if (key(kVocabulary[w], flags) == q) return true;
            return false;
        });
    }
    // The glob runs over the exact canonical words, so it is sensitive to case and accents: "am*"
    // would not take "Amber".
    Oids pattern(const char *g) const {
        return where([&](const Doc &d) {
            for (size_t w : d.words)
                if (glob(g, kVocabulary[w].canon)) return true;
            return false;
        });
    }
    // True when the words of q stand in a row from index k on. The range test comes before the
    // lookup, so a phrase that would run past the document's last word fails instead of reading
    // beyond the vector.
    static bool phrase_at(const Doc &d, const std::vector<std::string> &q, size_t k) {
        for (size_t j = 0; j < q.size(); ++j)
            if (k + j >= d.words.size() || kVocabulary[d.words[k + j]].canon != q[j]) return false;
        return true;
    }
    Oids phrase(const std::vector<std::string> &q) const {
        return where([&](const Doc &d) {
            for (size_t k = 0; k < d.words.size(); ++k)
                if (phrase_at(d, q, k)) return true;
            return false;
        });
    }
    // Each later word within limit - 1 positions before the previous one, nearest first.
    Oids near(const std::vector<std::string> &q, const std::vector<uint32_t> &limits) const {
        // A word beyond the end of limits uses the last limit given, or the default when there are
        // none. With {2} and three words, both distances are held to 2.
        const uint32_t def = limits.empty() ? kCIProximityDefaultLimit : limits.back();
        return where([&](const Doc &d) {
            // Takes a signed position because the search runs backwards and can go below zero.
            // Such a position holds no word.
            auto has = [&](const std::string &w, int64_t at) {
                return at >= 0 && at < int64_t(d.words.size()) &&
                       kVocabulary[d.words[size_t(at)]].canon == w;
            };
            for (size_t k = 0; k < d.words.size(); ++k) {
                if (!has(q[0], int64_t(k))) continue;
                // Tracks the position of the word matched last. Each further word is measured from
                // there and not from the first word of the query.
                int64_t at = int64_t(k);
                bool ok = true;
                for (size_t j = 1; j < q.size() && ok; ++j) {
                    const uint32_t lim = j <= limits.size() ? limits[j - 1] : def;
                    ok = false;
                    // The distance runs from 1 to limit - 1, so limit 2 accepts just the word
                    // directly before and limit 1 accepts nothing. The test for at least 2 also
                    // keeps lim - 1 from wrapping round when the limit is 0.
                    for (uint32_t s = 1; lim >= 2 && s <= lim - 1 && !ok; ++s)
                        if (has(q[j], at - s)) {
                            // The nearest hit is final and the loop does not go back to try a
                            // farther one. The outer loop still tries every other occurrence of
                            // the first word.
                            at -= s;
                            ok = true;
                        }
                }
                if (ok) return true;
            }
            return false;
        });
    }
};

// These three operators let a case write the expected answer of a combined query as algebra over
// the answers of its parts. The library's merges need sorted input, which std::set provides.
Oids operator&(const Oids &a, const Oids &b) {
    Oids out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}
Oids operator|(const Oids &a, const Oids &b) {
    Oids out = a;
    out.insert(b.begin(), b.end());
    return out;
}
// Not symmetric: keeps what is in a and missing from b, matching the order of operands in the
// "except" query.
Oids operator-(const Oids &a, const Oids &b) {
    Oids out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

// Owns query nodes for the length of a scope. Corpus::run takes its own copy of the pointer list
// and disposes no node, so a node passed to it has to be kept here, and is released even when an
// ASSERT leaves the test early.
struct NodeOwner {
    std::vector<ContentIndexQueryNodeRef> nodes;
    ~NodeOwner() {
        for (auto n : nodes) ContentIndexQueryNodeDispose(n);
    }
};

// Steps the root to its end, resolving as it goes; the object ids found.
Oids resolve_all(ContentIndexDocSetRef root, ContentIndexDocSetContextRef ctx, int *steps) {
    // Neither root nor ctx is released here, both stay with the caller. When no iterator can be
    // made the result is empty, which a caller can't tell from a query without matches.
    Oids out;
    ContentIndexDocSetIteratorRef it = ContentIndexDocSetCreateIterator(root, ctx);
    if (!it) return out;
    // The three buffers run in parallel and must each hold as many entries as the batch size of 64
    // passed to the resolving step.
    std::vector<uint64_t> oids(64), ids(64);
    std::vector<uint8_t> checks(64);
    // Asks for batches until one comes back empty. A single call returns 64 ids at most, so 150
    // matches ready after one step take several calls, the last of which reports none.
    auto drain = [&] {
        for (;;) {
            size_t count = 0;
            bool any = false;
            ContentIndexDocSetResolveOIDs_Step(it, oids.data(), ids.data(), checks.data(), 64,
                                               &count, &any, 0);
            for (size_t i = 0; i < count; ++i) out.insert(oids[i]);
            if (count == 0) return;
        }
    };
    size_t found = 0;
    int n = 0, r;
    // Draining inside the body, before the result is tested, also collects what the final step
    // found. The cap of 10000 steps turns an iterator that keeps asking for more into a wrong
    // answer instead of a hanging test.
    do {
        r = ContentIndexDocSet_Step(it, &found);
        ++n;
        drain();
    } while (r == kCIDocSetStepMore && n < 10000);
    if (steps) *steps = n;
    ContentIndexDocSetIteratorDispose(it);
    return out;
}

// An index in its own scratch directory together with the model of what was added to it. The
// directory is declared first and so destroyed last: the index is freed in the destructor body
// while its files still exist.
struct Corpus {
    kitest::ScratchDir dir{"lazy-match"};
    ContentIndexPtr ci = nullptr;
    Model model;
    // A fixed seed makes the corpus the same on each run, so a failure can be repeated. The
    // documents depend on the order of the draws: one more draw anywhere changes all that follow.
    std::mt19937 rng;
    // Starts above the directory ids used as parents (2, 10 to 12 and 20). scan_phrase and several
    // expectations count on the first document getting 100 and each later one the next number.
    uint64_t nextOid = 100;

    explicit Corpus(uint32_t seed) : rng(seed) {
        // Set by every corpus rather than once, so a test gets this protocol whichever tests ran
        // before it.
        ContentIndexDocSetSetPositionProtocol(ContentIndexDocSet_PositionRead);
        // ASSERT can't be used in a constructor, so a failed creation is recorded here and leaves
        // ci null. The destructor allows for that.
        int err = 0;
        ci = createIndex(dir.fd(), citest::kPrefix, 0, "test volume", true, false, true, false,
                         true, &err, 95);
        EXPECT_NE(ci, nullptr) << err;
    }
    ~Corpus() {
        if (!ci) return;
        // start_flushing parks a set here that no flush takes out again. Its reference is dropped
        // and the pointer cleared before the index is freed, so freeIndex does not meet a set
        // already released.
        if (ci->_oldSet) {
            TermUpdateSetRelease(ci->_oldSet);
            ci->_oldSet = nullptr;
        }
        freeIndex(ci);
    }

    // Writes one document and records it in the model. ASSERT returns from this method alone,
    // before the model is touched, so a document the index refused is not expected by later
    // checks.
    void add(const Doc &d) {
        // Each document starts with "opening", which shifts the vocabulary words by one: words[0]
        // is the second word of the text. A phrase check that ignored real positions would show up
        // against this offset.
        std::string text = "opening";
        for (size_t w : d.words) text += std::string(" ") + kVocabulary[w].text;
        pt::Obj n = pt::num(d.number), t = pt::date(d.date);
        const pt::Obj value = pt::fields({{0, pt::str(text)}, {kNumberField, n}, {kDateField, t}});
        // Parents from the nearest up to the root.
        const uint64_t path[] = {d.parent, 20, 2};
        uint64_t id = 0;
        ASSERT_EQ(setDocumentAttributes(ci, 3, path, 0, nullptr, d.oid, 3, nullptr, value.get(),
                                        nullptr, 0, &id, 1, nullptr, nullptr, false),
                  0);
        model.docs[d.oid] = d;
    }
    // Each document gets 1 to 9 words, a number from 0 to 99, a date that is a multiple of 1000
    // from 0 to 49000, and one of the directories 10 to 12. These spans place values on both sides
    // of the bounds that the range queries use.
    void add_generated(int count) {
        for (int i = 0; i < count; ++i) {
            Doc d;
            d.oid = nextOid++;
            const int n = 1 + int(rng() % 9);
            for (int k = 0; k < n; ++k) d.words.push_back(pick_word(rng));
            d.number = int64_t(rng() % 100);
            d.date = 1000.0 * double(rng() % 50);
            d.parent = 10 + rng() % 3;
            add(d);
        }
    }
    // Set by add_text_doc to the id the index gave the new document, for tests that ask by
    // document id.
    uint64_t lastDocId = 0;
    // One document of content "opening amber" into the live set.
    void add_text_doc() {
        const pt::Obj value = pt::fields({{0, pt::str("opening amber")}});
        const uint64_t path[] = {11, 20, 2};
        ASSERT_EQ(setDocumentAttributes(ci, 3, path, 0, nullptr, nextOid++, 3, nullptr, value.get(),
                                        nullptr, 0, &lastDocId, 1, nullptr, nullptr, false),
                  0);
    }
    // The live set becomes the set being flushed, with a fresh live set beside it.
    void start_flushing() {
        // Both pointers change under the write lock, so a reader holding the set lock sees either
        // the old pair or the new one and never the same set twice or not at all.
        _CISetLockWrite(ci);
        // The reference moves over without a retain, so _oldSet must be empty beforehand, and
        // ~Corpus releases what is put here. Creating the fresh set first would lose the old one.
        ci->_oldSet = ci->_deltaSet;
        ci->_deltaSet = index_newDeltaSet(ci);
        _CISetLockUnlock(ci);
    }

    // Runs one query from nodes to object ids: match the nodes into one set each, apply the
    // limits, combine the sets into a root, optimize it and step it to its end. Without a combine
    // function the first set is the root. Nodes stay with the caller.
    Oids run(
        std::vector<ContentIndexQueryNodeRef> nodes,
        const std::function<ContentIndexDocSetRef(std::vector<ContentIndexDocSetRef> &)> &combine,
        const std::vector<uint32_t> &limits = {}) {
        std::vector<ContentIndexDocSetRef> sets(nodes.size());
        ContentIndexDocSetContextRef ctx = _CIMatchQueryNodesLazy(
            ci, nullptr, int64_t(nodes.size()), nodes.data(), sets.data(), nullptr);
        EXPECT_NE(ctx, nullptr);
        if (!ctx) return {};
        // Proximity limits are given to every set while the sets are still separate, before a
        // combination or the optimizer uses them. The result is dropped.
        if (!limits.empty())
            for (auto s : sets)
                (void)ContentIndexDocSetSetProximities(s, uint32_t(limits.size()), limits.data());
        // Whatever combine returns must hold references of its own, because the sets are disposed
        // right after it and the root is disposed separately at the end. For a single set that
        // means one extra retain.
        ContentIndexDocSetRef root = combine ? combine(sets) : ContentIndexDocSetRetain(sets[0]);
        for (auto s : sets) ContentIndexDocSetDispose(s);
        // Runs on the finished tree, after the parts are joined, so the optimizer sees the whole
        // query.
        ContentIndexOptimizeDocSet(root);
        Oids out = resolve_all(root, ctx, nullptr);
        ContentIndexDocSetDispose(root);
        ContentIndexDocSetContextRelease(ctx);
        return out;
    }
    // Builds a node for a string; field 0 is the document's content. The caller owns the result,
    // and the tests hand it to a NodeOwner or dispose it themselves.
    ContentIndexQueryNodeRef text(const std::string &s, uint32_t flags, uint32_t field = 0) {
        pt::Obj str = pt::str(s);
        return _CIQueryNodeForString(ci, str.as<TSStringRef>(), field, flags, nullptr, 0, nullptr,
                                     false);
    }
    // A one-word node whose word carries wildcards, as the builder makes it from a query token
    // that keeps its stars (the query tokenizer here drops them).
    ContentIndexQueryNodeRef wildcard(const char *w, uint32_t flags) {
        // Starts from a node for the placeholder "x" and exchanges its one pattern. Term, length
        // and search context must be replaced together, as all three describe the same word.
        ContentIndexQueryNodeRef n = text("x", flags);
        QueryNode &q = n->entries[0].patterns[0];
        free(const_cast<char *>(q.term));
        q.term = copyQueryTerm(w, 0);
        // Taken from the copied term and not from w, so the length belongs to the string the node
        // now holds.
        q.termLength = uint32_t(strlen(q.term));
        // The old context is released and not destroyed, because nodes with the same word, flags
        // and locale share one. A later test checks this sharing.
        icu_ctx_release(q.icu);
        q.icu = icu_search_context_create(w, nullptr, flags & kQNCaseInsensitive,
                                          flags & kQNDiacriticInsensitive, true, true);
        // A pattern that begins with a star has no fixed beginning to look up. Node and pattern
        // are both marked with kQNNoWords, which a test further down uses to have a whole live set
        // scanned.
        if (w[0] == '*') {
            n->matchFlags |= kQNNoWords;
            q.flags |= kQNNoWords;
        }
        return n;
    }
};

// Pairs a query on the index with the model's answer. Both sides are functions and not stored
// results, so the same table can be asked again at each stage as the corpus grows.
struct QueryCase {
    const char *name;
    std::function<Oids(Corpus &, NodeOwner &)> run;
    std::function<Oids(const Model &)> expect;
};

// The combine function for a query of one node. It hands out a new reference, as run expects of
// any combine function.
ContentIndexDocSetRef only(std::vector<ContentIndexDocSetRef> &s) {
    return ContentIndexDocSetRetain(s[0]);
}

// The helpers return lambdas that capture by value, since these outlive the helper call that made
// them. Each lambda puts its nodes into the given owner before running the query.
std::vector<QueryCase> query_cases() {
    using C = Corpus;
    using N = NodeOwner;
    auto one = [](const char *q, uint32_t flags) {
        return [=](C &c, N &o) {
            o.nodes.push_back(c.text(q, flags));
            return c.run(o.nodes, only);
        };
    };
    // li and ui say whether the lower and the upper bound belong to the range. Dates and numbers
    // pass through the same lambda and differ just in the type of the bound objects.
    auto range = [](uint32_t field, bool isDate, int64_t lo, int64_t hi, bool li, bool ui) {
        return [=](C &c, N &o) {
            pt::Obj a = isDate ? pt::date(double(lo)) : pt::num(lo);
            pt::Obj b = isDate ? pt::date(double(hi)) : pt::num(hi);
            o.nodes.push_back(_CIQueryNodeForRange(c.ci, a.get(), b.get(), field, li, ui));
            return c.run(o.nodes, only);
        };
    };
    // The model's side of range. With 10 to 50 inclusive a document numbered 10 matches, and with
    // both ends exclusive the matches begin at 11 and end at 49.
    auto inRange = [](bool isDate, int64_t lo, int64_t hi, bool li, bool ui) {
        return [=](const Model &m) {
            return m.where([&](const Doc &d) {
                const double v = isDate ? d.date : double(d.number);
                return (li ? v >= double(lo) : v > double(lo)) &&
                       (ui ? v <= double(hi) : v < double(hi));
            });
        };
    };
    auto path = [](bool whole) {
        return [=](C &c, N &o) {
            // Paths run from the nearest directory up to the root. All generated documents lie in
            // 10, 11 or 12 inside 20, so the subtree query must return the whole corpus, while the
            // other asks for the direct children of 11.
            const uint64_t subtree[] = {20, 2}, children[] = {11, 20, 2};
            o.nodes.push_back(whole ? ContentIndexQueryNodeForOidPath(c.ci, subtree, 2, true)
                                    : ContentIndexQueryNodeForOidPath(c.ci, children, 3, false));
            return c.run(o.nodes, only);
        };
    };
    auto star = [](const char *q, uint32_t flags) {
        return [=](C &c, N &o) {
            o.nodes.push_back(c.wildcard(q, flags));
            return c.run(o.nodes, only);
        };
    };
    // Short names for the flags in the table. In this function ci is the case flag and not an
    // index.
    const uint32_t ci = kQNCaseInsensitive, di = kQNDiacriticInsensitive;
    // Query text and expectation need not be spelled alike: the query goes in as a user might type
    // it, while the model is asked with the finished key. The folded case asks for "AMBER" and
    // expects the documents whose folded key is "amber".
    return {
        {"exact", one("amber", 0), [](const Model &m) { return m.word("amber", 0); }},
        {"exact rare", one("fjord", 0), [](const Model &m) { return m.word("fjord", 0); }},
        {"exact number word", one("42", 0), [](const Model &m) { return m.word("42", 0); }},
        {"case-insensitive", one("AMBER", ci), [](const Model &m) { return m.word("amber", ci); }},
        {"accented either form", one("caf\xC3\xA9", 0),
         [](const Model &m) { return m.word("caf\xC3\xA9", 0); }},
        {"diacritic-insensitive", one("cafe", di),
         [](const Model &m) { return m.word("cafe", di); }},
        {"hebrew points ignored", one("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", di),
         [](const Model &m) { return m.word("shalom", di); }},
        {"hebrew exact", one("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", 0),
         [](const Model &m) { return m.word("shalom", 0); }},
        {"trailing star", star("bir*", 0), [](const Model &m) { return m.pattern("bir*"); }},
        {"short prefix", star("e*", 0), [](const Model &m) { return m.pattern("e*"); }},
        {"leading star", star("*rch", 0), [](const Model &m) { return m.pattern("*rch"); }},
        {"wildcard", star("c*r", 0), [](const Model &m) { return m.pattern("c*r"); }},
        {"phrase of two", one("amber birch", 0),
         [](const Model &m) {
             return m.phrase({"amber", "birch"});
         }},
        {"phrase of three", one("birch amber cedar", 0),
         [](const Model &m) {
             return m.phrase({"birch", "amber", "cedar"});
         }},
        {"proximity", one("amber birch", kQNPositions2),
         [](const Model &m) {
             // No limits are passed to either side, so both have to fall back to the same default
             // limit.
             return m.near({"amber", "birch"}, {});
         }},
        {"proximity [2]",
         [](C &c, N &o) {
             // With limit 2 "cedar" has to stand directly before "amber": a document with "cedar
             // amber" matches and one with "amber cedar" alone does not.
             o.nodes.push_back(c.text("amber cedar", kQNPositions2));
             return c.run(o.nodes, only, {2});
         },
         [](const Model &m) {
             return m.near({"amber", "cedar"}, {2});
         }},
        {"proximity [1]",
         [](C &c, N &o) {
             // Limit 1 leaves no permitted distance, so the expected set is empty for any corpus.
             // A match here would mean the limit is taken as the distance itself.
             o.nodes.push_back(c.text("amber cedar", kQNPositions2));
             return c.run(o.nodes, only, {1});
         },
         [](const Model &m) {
             return m.near({"amber", "cedar"}, {1});
         }},
        {"number range inclusive", range(kNumberField, false, 10, 50, true, true),
         inRange(false, 10, 50, true, true)},
        {"number range exclusive", range(kNumberField, false, 10, 50, false, false),
         inRange(false, 10, 50, false, false)},
        {"date range", range(kDateField, true, 5000, 30000, true, false),
         inRange(true, 5000, 30000, true, false)},
        {"path subtree", path(true),
         [](const Model &m) { return m.where([](const Doc &) { return true; }); }},
        {"path children", path(false),
         [](const Model &m) { return m.where([](const Doc &d) { return d.parent == 11; }); }},
        {"union",
         [](C &c, N &o) {
             o.nodes = {c.text("fjord", 0), c.text("dune", 0)};
             return c.run(o.nodes, [](std::vector<ContentIndexDocSetRef> &s) {
                 return ContentIndexDocSetUnionLazy(2, s.data());
             });
         },
         [](const Model &m) { return m.word("fjord", 0) | m.word("dune", 0); }},
        {"intersection with a phrase",
         [](C &c, N &o) {
             // The phrase needs positions and the single word does not, so this case checks that
             // the word's result narrows the phrase without losing a document that has both.
             o.nodes = {c.text("amber birch", 0), c.text("cedar", 0)};
             return c.run(o.nodes, [](std::vector<ContentIndexDocSetRef> &s) {
                 return ContentIndexDocSetIntersectionLazy(2, s.data());
             });
         },
         [](const Model &m) {
             return m.phrase({"amber", "birch"}) & m.word("cedar", 0);
         }},
        {"except",
         [](C &c, N &o) {
             // The order of the nodes matters: the second set is taken away from the first.
             o.nodes = {c.text("amber", 0), c.text("birch", 0)};
             return c.run(o.nodes, [](std::vector<ContentIndexDocSetRef> &s) {
                 return ContentIndexDocSetExceptLazy(s[0], s[1]);
             });
         },
         [](const Model &m) { return m.word("amber", 0) - m.word("birch", 0); }},
    };
}

// Asks the whole table once and names stage and query on a mismatch. EXPECT lets the remaining
// queries run, so one failure shows which kinds of query are affected.
void check_all_queries(Corpus &c, const char *stage) {
    for (const QueryCase &q : query_cases()) {
        // One owner for each case, so its nodes are gone before the next query starts.
        NodeOwner owner;
        const Oids got = q.run(c, owner);
        const Oids want = q.expect(c.model);
        EXPECT_EQ(got, want) << stage << ": " << q.name << " (" << want.size() << " expected)";
    }
}

// Each batch is queried before and after its flush. From the second batch on, the first check has
// to join answers from disk with those from the live set, and the disk side holds the output of
// more than one flush.
TEST(CILazy, QueriesOfEveryKindMatchTheModelAcrossFlushes) {
    kitest::QuietLog quiet;
    Corpus c(7);
    ASSERT_NE(c.ci, nullptr);
    for (int batch = 0; batch < 3; ++batch) {
        c.add_generated(40);
        check_all_queries(c, batch == 0 ? "live only" : "disk and live");
        ASSERT_EQ(citest::full_sync(c.ci), 0);
        check_all_queries(c, "after a flush");
    }
    // The last state splits 180 documents over three places: 120 on disk, 30 in the set being
    // flushed and 30 in the live set. A document missed or limited wrongly at either border shows
    // as a difference from the model.
    c.add_generated(30);
    c.start_flushing();
    c.add_generated(30);
    check_all_queries(c, "disk, flushing and live");
}

// ---- Document-id checks ----

struct Fixture : Corpus {
    std::vector<uint64_t> docIds;  // absolute, by order added
    // A corpus of given texts. The seed has no effect, as nothing is drawn from the generator. The
    // texts get object ids 100, 101 and so on in their order, and the model stays empty.
    explicit Fixture(const std::vector<std::string> &texts) : Corpus(1) {
        for (const std::string &t : texts) add_text(t);
    }
    // Returns the new document's id and also notes it in docIds. A number of 0 means the document
    // gets no number field at all.
    uint64_t add_text(const std::string &t, uint64_t number = 0) {
        const pt::Obj value = pt::fields({{0, pt::str("opening " + t)}});
        const pt::Obj withNumber =
            pt::fields({{0, pt::str("opening " + t)}, {kNumberField, pt::num(int64_t(number))}});
        const uint64_t path[] = {11, 20, 2};
        uint64_t id = 0;
        // EXPECT because the method returns a value, which ASSERT does not allow. After a failure
        // the noted id is 0 unless the call wrote one.
        EXPECT_EQ(setDocumentAttributes(ci, 3, path, 0, nullptr, nextOid++, 3, nullptr,
                                        number ? withNumber.get() : value.get(), nullptr, 0, &id, 1,
                                        nullptr, nullptr, false),
                  0);
        docIds.push_back(id);
        return id;
    }
    bool matches(const std::string &q, uint64_t docId, uint32_t flags = 0) {
        NodeOwner o;
        o.nodes.push_back(text(q, flags));
        return _CIMatchesNodeByDocId(ci, o.nodes[0], docId);
    }
    // The document-id mode a match for docId ran in, -1 when it gave no context.
    int mode_for(uint64_t docId) {
        // Runs a match restricted to one document just to read which mode the context chose. The
        // mode is copied out before set and context are released.
        NodeOwner o;
        o.nodes.push_back(text("amber", 0));
        ContentIndexDocSetRef set = nullptr;
        ContentIndexDocSetContextRef ctx =
            __CIMatchQueryNodesLazy(ci, nullptr, 1, o.nodes.data(), &set, docId, nullptr);
        if (!ctx) return -1;
        const int mode = ctx->docIdMode;
        ContentIndexDocSetDispose(set);
        ContentIndexDocSetContextRelease(ctx);
        return mode;
    }
};

// Three documents are flushed and two stay in the live set, which gives a document on disk, a live
// one that is not the last, the last one, and an id beyond it.
TEST(CILazy, DocumentIdChecksOnDiskInTheLiveSetAndAboveTheLast) {
    kitest::QuietLog quiet;
    Fixture f({"amber birch", "cedar dune", "amber cedar"});
    ASSERT_EQ(citest::full_sync(f.ci), 0);
    f.add_text("birch ember");
    f.add_text("amber fjord");
    const uint64_t onDisk = f.docIds[1], last = f.docIds.back();
    struct Case {
        const char *query;
        uint64_t docId;
        bool expect;
        int mode;  // document-id mode of the match
    };
    // Mode 1 is expected for the last document alone. The row "birch" at last matters: the word is
    // in the live set, but in the document before, so finding the term is not enough for a match.
    // "fjord amber" at last has both words in the wrong order.
    const Case cases[] = {
        {"amber", last, true, 1},        {"fjord", last, true, 1},
        {"birch", last, false, 1},       {"amber fjord", last, true, 1},
        {"fjord amber", last, false, 1}, {"cedar", onDisk, true, 0},
        {"dune", onDisk, true, 0},       {"amber", onDisk, false, 0},
        {"cedar dune", onDisk, true, 0}, {"ember", f.docIds[3], true, 0},
        {"amber", last + 1, false, 0},   {"amber", f.docIds[0], true, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(f.matches(c.query, c.docId), c.expect) << c.query << " @" << c.docId;
        EXPECT_EQ(f.mode_for(c.docId), c.mode) << c.docId;
    }
    struct Content {
        const char *text;
        uint64_t docId;
        bool expect;
    };
    // Text made of separators alone, or no text, leaves no word to look for and is expected to
    // match nothing, rather than everything.
    const Content contents[] = {
        {"fjord", last, true},  {"  ... ,; ", last, false}, {"", last, false},
        {"dune", onDisk, true}, {"fjord", onDisk, false},
    };
    for (const Content &c : contents)
        EXPECT_EQ(_CIContainsContentByDocId(f.ci, c.docId, c.text, 0, nullptr, false), c.expect)
            << "'" << c.text << "'";
}

// A flush started once a new document's id is handed out, before its terms reach the live set,
// must not mark the id merged while the terms go into the next set: words and phrases find the
// document by text and by id after that flush and after the next.
struct FlushBetween {
    // The hook is a plain function and can't capture anything, so the thread and its flag are
    // static. The test must join the thread before another use assigns to it.
    static inline std::thread flusher;
    static inline std::atomic<bool> done{false};
    static void hook(ContentIndexPtr index, uint32_t) {
        // Removes itself first, so it runs once even if a further document is added while the
        // flush is under way.
        gNewDocumentIdHook = nullptr;
        done = false;
        flusher = std::thread([index] {
            EXPECT_EQ(citest::full_flush(index), 0);
            done = true;
        });
        // Until the flush has run or waits for the set lock.
        while (!done) {
            // If the read lock can be taken, the flush has not reached the lock yet, so it is
            // given back and tried again. A refusal ends the wait. Joining the flusher here
            // instead could hang, as a flush waiting for the set lock may need the adding thread
            // to move on first.
            if (pthread_rwlock_tryrdlock(&index->setLock.first) != 0) break;
            pthread_rwlock_unlock(&index->setLock.first);
            std::this_thread::yield();
        }
    }
};

TEST(CILazy, ADocumentGivenItsIdBeforeAFlushIsFoundByTextAndById) {
    kitest::QuietLog quiet;
    Fixture f({"amber birch", "cedar dune"});
    ASSERT_EQ(citest::full_sync(f.ci), 0);
    const uint64_t oid = f.nextOid;
    gNewDocumentIdHook = FlushBetween::hook;
    const uint64_t id = f.add_text("ember fjord");
    // Cleared again in case the hook was never called, so that it can't fire in a later test. The
    // check that the thread is joinable then proves it did run.
    gNewDocumentIdHook = nullptr;
    ASSERT_TRUE(FlushBetween::flusher.joinable());
    FlushBetween::flusher.join();
    EXPECT_TRUE(FlushBetween::done);
    // The second round repeats the same questions after the full_flush at the end of the first. An
    // id marked merged too early could pass in one round and lose its document in the other.
    for (const char *when : {"after the flush", "after the next flush"}) {
        for (const char *q : {"ember", "fjord", "ember fjord"}) {
            NodeOwner o;
            o.nodes.push_back(f.text(q, 0));
            EXPECT_EQ(f.run(o.nodes, nullptr), Oids{oid}) << q << ", " << when;
            EXPECT_TRUE(f.matches(q, id)) << q << ", " << when;
        }
        // Guards against the opposite mistake: the new id must not answer for words of older
        // documents, and an older document must keep its own.
        EXPECT_FALSE(f.matches("amber", id)) << when;
        EXPECT_TRUE(f.matches("birch", f.docIds[0])) << when;
        ASSERT_EQ(citest::full_flush(f.ci), 0);
    }
}

// A word of an attribute field (0x01, the field varint, the word) is found for its field only,
// from the live set and from disk alike.
TEST(CILazy, AttributeWordsAreFoundForTheirFieldOnDiskAndLive) {
    kitest::QuietLog quiet;
    // A field outside the number and date ids, whose text is indexed as words of that field.
    constexpr uint32_t kTitleField = 9;
    Corpus c(3);
    ASSERT_NE(c.ci, nullptr);
    // Takes object id, title and content separately, so the same word can be put in the title of
    // one document and in the content of another.
    auto add = [&](uint64_t oid, const char *title, const char *content) {
        const pt::Obj value = pt::fields({{0, pt::str(content)}, {kTitleField, pt::str(title)}});
        const uint64_t path[] = {11, 20, 2};
        uint64_t id = 0;
        ASSERT_EQ(setDocumentAttributes(c.ci, 3, path, 0, nullptr, oid, 3, nullptr, value.get(),
                                        nullptr, 0, &id, 1, nullptr, nullptr, false),
                  0);
    };
    struct Case {
        const char *word;
        uint32_t field;
        uint32_t flags;
        Oids expect;
    };
    // "pear" is chosen to cross the two fields. Document 1 has "Pear" as title and document 2 has
    // "pear" in its content, so the folded query gives {1} for the title and {2} for the content.
    // An answer of {1, 2} would mean the field was ignored.
    const Case cases[] = {
        {"Pear", kTitleField, 0, {1}},
        {"pear", kTitleField, 0, {}},
        {"pear", kTitleField, kQNCaseInsensitive, {1}},
        {"caf\xC3\xA9", kTitleField, 0, {2}},
        {"cafe", kTitleField, kQNDiacriticInsensitive, {2}},
        {"plum", kTitleField, 0, {}},  // a content word only
        {"plum", 0, 0, {1}},
        {"pear", 0, kQNCaseInsensitive, {2}},
        {"Pear", kNumberField, 0, {}},
    };
    auto check = [&](const char *stage) {
        for (const Case &k : cases) {
            NodeOwner o;
            o.nodes.push_back(c.text(k.word, k.flags, k.field));
            EXPECT_EQ(c.run(o.nodes, nullptr), k.expect)
                << stage << ": " << k.word << " field " << k.field << " flags " << k.flags;
        }
    };
    add(1, "Pear", "opening plum");
    // The title is stored decomposed and asked for precomposed, so the exact match depends on both
    // being brought to one form.
    add(2, "cafe\xCC\x81", "opening pear");
    check("live set");
    ASSERT_EQ(citest::full_sync(c.ci), 0);
    check("on disk");
}

// ---- The resolver's cases ----

TEST(CILazy, ResolverCasesDecideExactly) {
    // Each case builds a small index of plain numbers and asks one range, first in memory and then
    // on disk. Results come back as object ids and are turned into values for the comparison.
    kitest::QuietLog quiet;
    struct Case {
        const char *name;
        std::vector<double> stored;  // field 7 values, one document each
        double lo, hi;
        bool li, ui;
        std::vector<double> expect;
    };
    // 201 values in all: 3, 3.5 and 3.001 up to 3.199. So many neighbours put the value 3 at an
    // inner place of the dictionary, and the range from 3 to 3 must still return it alone.
    std::vector<double> many = {3, 3.5};
    for (int k = 1; k < 200; ++k) many.push_back(3 + k / 1000.0);
    // In "lower bound a prefix" the range is above 1 and up to 15, so of 1, 10, 15 and 100 the
    // answer is 10 and 15: the bound itself drops out and 100 lies beyond. The cases after it
    // change which ends are included.
    const Case cases[] = {
        {"3 at a node with children", many, 3, 3, true, true, {3}},
        {"3 in a list", {3, 7}, 3, 3, true, true, {3}},
        {"lower bound a prefix", {1, 10, 15, 100}, 1, 15, false, true, {10, 15}},
        {"exclusive bound equal to a value", {1, 10, 15, 100}, 10, 15, true, false, {10}},
        {"inclusive bounds", {1, 10, 15, 100}, 10, 100, true, true, {10, 15, 100}},
    };
    for (const Case &c : cases) {
        Corpus k(1);
        // Maps object ids back to the stored values, so a failure prints numbers that can be
        // compared with the bounds.
        std::map<uint64_t, double> byOid;
        for (double v : c.stored) {
            const pt::Obj value = pt::fields(
                {{0, pt::str("opening")},
                 {kNumberField, pt::Obj(TSNumberCreate(nullptr, kTSNumberFloat64Type, &v))}});
            const uint64_t path[] = {11, 20, 2};
            uint64_t id = 0;
            ASSERT_EQ(
                setDocumentAttributes(k.ci, 3, path, 0, nullptr, k.nextOid, 3, nullptr, value.get(),
                                      nullptr, 0, &id, 1, nullptr, nullptr, false),
                0);
            byOid[k.nextOid++] = v;
        }
        // The sync at the end of the first round moves the values to disk, and the second round
        // asks the same range there. Nodes are built anew for each round.
        for (int stage = 0; stage < 2; ++stage) {
            NodeOwner o;
            double lo = c.lo, hi = c.hi;
            pt::Obj a(TSNumberCreate(nullptr, kTSNumberFloat64Type, &lo));
            pt::Obj b(TSNumberCreate(nullptr, kTSNumberFloat64Type, &hi));
            o.nodes.push_back(
                _CIQueryNodeForRange(k.ci, a.get(), b.get(), kNumberField, c.li, c.ui));
            std::vector<double> got;
            for (uint64_t oid : k.run(o.nodes, only)) got.push_back(byOid[oid]);
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, c.expect) << c.name << (stage ? " on disk" : " in memory");
            ASSERT_EQ(citest::full_sync(k.ci), 0);
        }
    }
}

TEST(CILazy, ResolverWordFormsAndAnotherLastDocument) {
    kitest::QuietLog quiet;
    Corpus k(1);
    // A name field value gives its word (suffix 01 01) and prefix terms (01 04); content words
    // give prefix terms ending in a single 01.
    const pt::Obj value = pt::fields({{0, pt::str("opening amber")}, {2, pt::str("quartz")}});
    const uint64_t path[] = {11, 20, 2};
    uint64_t id = 0;
    ASSERT_EQ(setDocumentAttributes(k.ci, 3, path, 0, nullptr, 500, 3, nullptr, value.get(),
                                    nullptr, 0, &id, 1, nullptr, nullptr, false),
              0);
    struct Case {
        const char *query;
        uint32_t field;
        bool prefix;
        size_t expect;
    };
    // "qu" and "am" match just when the prefix flag is set, although terms for these prefixes
    // exist. "quartz" is found under field 1 and not under content, and "amber" the other way
    // round, so prefix terms and name words must not leak into plain queries.
    const Case cases[] = {
        {"quartz", 1, false, 1}, {"qu", 1, true, 1},     {"qu", 1, false, 0},
        {"quartz", 0, false, 0}, {"am", 0, true, 1},     {"am", 0, false, 0},
        {"amber", 0, false, 1},  {"amber", 1, false, 0}, {"zz", 1, true, 0},
    };
    for (int stage = 0; stage < 2; ++stage) {
        for (const Case &c : cases) {
            NodeOwner o;
            o.nodes.push_back(k.text(c.query, 0, c.field));
            if (c.prefix) {
                // As the builder marks a short prefix of a query token that kept its star.
                o.nodes[0]->entries[0].patterns[0].flags |= kQNAltSuffix;
            }
            EXPECT_EQ(k.run(o.nodes, only).size(), c.expect)
                << c.query << " field " << c.field << (stage ? " on disk" : " in memory");
        }
        if (stage == 0) {
            ASSERT_EQ(citest::full_sync(k.ci), 0);
        }
    }
    // Everything before this has been flushed, so the live set now holds this one document. The
    // counts of reports below rest on that.
    k.add_text_doc();
    // With a document id, a set whose last content document is another reports nothing.
    NodeOwner o;
    o.nodes.push_back(k.text("amber", 0));
    // A copy of the pattern whose pointers still belong to the node in o, so o has to outlive its
    // use.
    QueryNode q = o.nodes[0]->entries[0].patterns[0];
    int reports = 0;
    const CIResolveCallback count{[](void *c, uint32_t, const TermUpdate *, const PostingBase *) {
                                      ++*static_cast<int *>(c);
                                  },
                                  &reports};
    TermUpdateSetRef live = index_deltaSet(k.ci);
    // The id asked for first is 7 above the set's last document. The call then returns true and
    // reports nothing, while for the right id it returns false and reports the term.
    id = k.lastDocId;
    EXPECT_TRUE(termUpdateSetResolveQueryInfo(live, 1, &q, nullptr, 0, id + 7, &count));
    EXPECT_EQ(reports, 0);
    EXPECT_FALSE(termUpdateSetResolveQueryInfo(live, 1, &q, nullptr, 0, id, &count));
    EXPECT_EQ(reports, 1);
    // A document id of 0 asks without a restriction. The counter is never reset, so the expected
    // values 0, 1 and 2 are running totals.
    EXPECT_FALSE(termUpdateSetResolveQueryInfo(live, 1, &q, nullptr, 0, 0, &count));
    EXPECT_EQ(reports, 2);
    // A term longer than any the trie takes is passed over (logged), the others still match.
    TermTrieEntry *amber = nullptr;
    // Finds the stored entry for "amber" so that its length can be altered. The callback has no
    // captures and passes the entry back through its context pointer.
    TermTrieWalk(
        &live->block->trie, false,
        [](void *c, TermTrieEntry *e) {
            const uint8_t *t = TermTrieDataTerm(&e->data);
            // Stored term bytes are in a mapped order, and tcmr turns one back into its character.
            // Length 5, first letter "a" and last letter "r" single out "amber" in this small set.
            if (e->data.termLen == 5 && tcmr[t[0]] == 'a' && tcmr[t[4]] == 'r')
                *static_cast<TermTrieEntry **>(c) = e;
        },
        &amber);
    ASSERT_NE(amber, nullptr);
    {
        kitest::LogCapture log(LOG_CI, 2);
        // The length is made one more than the limit for the time of the match alone. It stands in
        // for a damaged entry, without any longer term being stored.
        amber->data.termLen = CI_UTF8CHARS_BUFFER_SIZE + 1;
        NodeOwner a;
        a.nodes.push_back(k.wildcard("am*", 0));
        a.nodes.push_back(k.wildcard("*ber", 0));  // the whole set scanned
        std::vector<ContentIndexDocSetRef> sets(2);
        ContentIndexDocSetContextRef ctx =
            _CIMatchQueryNodesLazy(k.ci, nullptr, 2, a.nodes.data(), sets.data(), nullptr);
        // Put back right after the match and before the first ASSERT, so that leaving the test
        // early can't leave the trie with a false length.
        amber->data.termLen = 5;
        ASSERT_NE(ctx, nullptr);
        EXPECT_TRUE(log.contains("passed over")) << log.text();
        ContentIndexDocSetRef both = ContentIndexDocSetUnionLazy(2, sets.data());
        // Passing over one entry must not end the search: the two patterns still find documents
        // through the other terms.
        EXPECT_FALSE(resolve_all(both, ctx, nullptr).empty());
        for (auto set : sets) ContentIndexDocSetDispose(set);
        ContentIndexDocSetDispose(both);
        ContentIndexDocSetContextRelease(ctx);
    }
    // Starts nonzero so that the 0 expected after the call without a set proves the call wrote it.
    uint32_t n = 7;
    EXPECT_EQ(_CIMatchLocalizedFields(o.nodes[0], nullptr, &n), nullptr);
    EXPECT_EQ(n, 0u);
    // The returned array belongs to the caller and is freed below. Its numbers count from the
    // index's base, so the absolute id is reduced by ci->base before the comparison.
    uint32_t *numbers = _CIMatchLocalizedFields(o.nodes[0], live, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(numbers[0], uint32_t(id - k.ci->base));
    free(numbers);
}

// ---- Phrases and proximity in memory, in position-flush records and on disk ----

// The words of a text, split at single spaces.
std::vector<std::string> split_words(const std::string &t) {
    std::vector<std::string> w;
    // Each round takes the part from a up to the next space and goes on behind that space.
    // "opening amber" gives [0, 7) and [8, 13). An empty text gives no words, and two spaces in a
    // row would give an empty word.
    for (size_t a = 0, b; a < t.size(); a = b + 1) {
        b = t.find(' ', a);
        // At the last word the end of the text stands in for the space. The next start then lies
        // beyond the size and ends the loop.
        if (b == std::string::npos) b = t.size();
        w.push_back(t.substr(a, b - a));
    }
    return w;
}

// The documents (ids from 100, in the order of words) whose words hold the words of q in a row,
// case-folded when asked; those in skipped are left out.
Oids scan_phrase(const std::vector<std::vector<std::string>> &words, const std::string &q,
                 bool folded, const std::set<size_t> &skipped) {
    // The plain answer to a phrase query: no index, just a comparison at each starting place.
    // Query words are split in the same way as the texts, and folding is ASCII, as in lower.
    const std::vector<std::string> qw = split_words(q);
    Oids want;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::vector<std::string> &w = words[i];
        // Written as a sum so that a document shorter than the phrase is left out. Subtracting the
        // two unsigned sizes instead would wrap round to a huge count.
        for (size_t k = 0; !skipped.count(i) && k + qw.size() <= w.size(); ++k) {
            size_t j = 0;
            while (j < qw.size() && (folded ? lower(w[k + j]) == lower(qw[j]) : w[k + j] == qw[j]))
                ++j;
            if (j == qw.size()) {
                // Relies on the fixture giving object ids from 100 in the order of the texts. One
                // hit settles a document, so the search moves on to the next.
                want.insert(100 + i);
                break;
            }
        }
    }
    return want;
}

// check in memory, with the positions flushed (then afterFlush, when given), on disk and
// compacted.
void check_through_stages(ContentIndexPtr ci, const std::function<void(const char *)> &check,
                          const std::function<void()> &afterFlush = {}) {
    // The order is fixed, since each stage builds on the state the one before left. An ASSERT that
    // fails returns from this function alone, and the later stages are then not checked.
    check("in memory");
    // Writes out just the positions. The terms stay in the live set, so a phrase now has to join
    // terms in memory with positions from the file.
    ASSERT_EQ(index_flushPositinUpdates(ci, nullptr, nullptr), 0);
    check("positions flushed");
    if (afterFlush) afterFlush();
    // Filled in by the sync and handed on unchanged to the shadow and commit steps, which complete
    // the same round. The check in between sees the synced state before that.
    uint8_t head[kCIHeadSize];
    ASSERT_EQ(citest::sync_to_commit(ci, 0, head), 0);
    check("on disk");
    // Updates are disabled before the files are shadowed and committed, and the compaction comes
    // after the commit.
    indexDisableUpdates(ci);
    ASSERT_EQ(indexShadowFiles(ci, head, nullptr), 0);
    ASSERT_EQ(indexCommitShadow(ci, head), 0);
    bool corruption = true;
    ASSERT_EQ(index_compact(ci, CICompactCallbacks{}, -1, &corruption), 0);
    // Proves that the compaction took place. Without this the last check could repeat the "on
    // disk" one and still pass.
    ASSERT_TRUE(ci->flags & kIndexFlagCompact);
    check("compacted");
}

TEST(CILazy, PhrasesAnswerTheSameBeforeAndAfterEachFlush) {
    kitest::QuietLog quiet;
    // Puts 1100 filler words between "amber" and the end, so "dune ember birch" stands at
    // positions 1103 to 1105. The phrase at the end must be found there, and "amber birch" must
    // not match across the gap.
    std::string far = "amber";
    for (int i = 0; i < 1100; ++i) far += " filler";
    far += " dune ember birch";
    const std::vector<std::string> texts = {"amber birch cedar",
                                            "birch amber cedar",
                                            "amber dune birch",
                                            "amber cedar dune birch",
                                            "cedar amber",
                                            far,
                                            "ember birch amber birch",
                                            "amber"};
    Fixture f(texts);
    // Word lists of the texts as indexed ("opening" first).
    std::vector<std::vector<std::string>> words;
    // Keeps the word lists in step with the fixture. Each later add_text needs a note of its own,
    // or the expected object ids move out of line.
    auto note = [&](const std::string &t) { words.push_back(split_words("opening " + t)); };
    for (const std::string &t : texts) note(t);
    // The rules on word order: adjacent in order, or each later word within limit - 1 positions
    // before the previous one, nearest first.
    auto decide = [](const std::vector<std::string> &w, const std::vector<std::string> &q,
                     bool phrase, const std::vector<uint32_t> &limits) {
        // The same two rules as in Model, but over plain word strings, so texts with words outside
        // the vocabulary can be judged.
        const uint32_t def = limits.empty() ? kCIProximityDefaultLimit : limits.back();
        for (size_t k = 0; k < w.size(); ++k) {
            if (w[k] != q[0]) continue;
            int64_t at = int64_t(k);
            bool ok = true;
            for (size_t j = 1; j < q.size() && ok; ++j) {
                if (phrase) {
                    ok = k + j < w.size() && w[k + j] == q[j];
                    // For a phrase the distance search is skipped. The loop condition ends the
                    // attempt as soon as one word is out of place.
                    continue;
                }
                const uint32_t lim = j <= limits.size() ? limits[j - 1] : def;
                ok = false;
                for (uint32_t d = 1; lim >= 2 && d <= lim - 1 && !ok; ++d)
                    if (at - int64_t(d) >= 0 && w[size_t(at - int64_t(d))] == q[j]) {
                        at -= int64_t(d);
                        ok = true;
                    }
            }
            if (ok) return true;
        }
        return false;
    };
    struct Case {
        const char *query;
        uint32_t flags;
        std::vector<uint32_t> limits;
    };
    // For "birch dune amber" with limits {3, 2}, "amber dune birch" matches: "dune" is one before
    // "birch" and "amber" one before "dune". "amber cedar dune birch" fails, because limit 2 wants
    // "amber" directly before "dune" and "cedar" is there.
    const Case cases[] = {
        {"amber birch", 0, {}},
        {"birch amber", 0, {}},
        {"amber birch cedar", 0, {}},
        {"dune ember birch", 0, {}},
        {"birch amber", kQNPositions2, {}},
        {"birch amber", kQNPositions2, {2}},
        {"birch amber", kQNPositions2, {1}},
        {"cedar amber", kQNPositions2, {3}},
        {"birch ember", kQNPositions2, {}},
        {"birch dune amber", kQNPositions2, {3, 2}},
    };
    auto check = [&](const char *stage) {
        for (const Case &c : cases) {
            NodeOwner o;
            o.nodes.push_back(f.text(c.query, c.flags));
            Oids want;
            // The expectation is worked out anew at each check, since one text is added halfway
            // through.
            for (size_t i = 0; i < words.size(); ++i)
                if (decide(words[i], split_words(c.query), c.flags == 0, c.limits)) want.insert(100 + i);
            EXPECT_EQ(f.run(o.nodes, only, c.limits), want) << stage << ": " << c.query;
        }
        // The last document, answered in document-id mode from its chain.
        EXPECT_EQ(f.matches("amber birch", f.docIds.back()),
                  decide(words.back(), {"amber", "birch"}, true, {}));
        EXPECT_TRUE(f.matches("amber birch", f.docIds[0]));
    };
    check("in memory");
    ASSERT_EQ(index_flushPositinUpdates(f.ci, nullptr, nullptr), 0);
    check("positions flushed");
    // Added after the positions were flushed and without another flush, so one query now meets
    // positions in the file for the older documents and in memory for this one.
    f.add_text("fjord amber birch");
    note("fjord amber birch");
    check("one more in memory");
    // The document holds both words but in the other order, which in document-id mode must not
    // count as the phrase.
    EXPECT_FALSE(f.matches("birch fjord", f.docIds.back()));
    ASSERT_EQ(citest::full_sync(f.ci), 0);
    check("on disk");
}

// Phrases over a generated corpus against a scan of its words, in memory, after the positions
// are flushed, on disk and compacted: repeated words, the same words apart or out of order, words
// that differ only in case (several index terms for one word under case folding), gaps that need
// longer deltas, and long documents whose positions run past 1024 and whose records run past a
// read window.
TEST(CILazy, PhrasesMatchAScanOfTheWords) {
    kitest::QuietLog quiet;
    std::mt19937 rng(49);
    // Random words are drawn from the first five entries and "filler" is chosen by a percentage of
    // its own. Three entries differ in case alone, so one folded query word covers three index
    // terms.
    const char *const pool[] = {"amber", "Amber", "AMBER", "birch", "cedar", "filler"};
    auto random_text = [&](size_t words, uint32_t fillerPercent) {
        std::string t;
        for (size_t k = 0; k < words; ++k) {
            const char *w = rng() % 100 < fillerPercent ? "filler" : pool[rng() % 5];
            t += (t.empty() ? "" : " ") + std::string(w);
        }
        return t;
    };
    std::vector<std::string> texts = {
        "amber amber amber",  "amber amber", "amber cedar amber", "birch amber",
        "amber filler birch", "Amber birch", "AMBER amber birch"};
    // Three sizes with different aims: 120 texts of up to 60 words, 20 of 200 to 599 words that
    // are almost all filler and so have wide gaps, and 6 of 6000 to 8999 words with long runs of
    // positions. The draws happen in this order, so moving a line changes the texts.
    for (int i = 0; i < 120; ++i) texts.push_back(random_text(1 + rng() % 60, 40));
    for (int i = 0; i < 20; ++i) texts.push_back(random_text(200 + rng() % 400, 97));
    for (int i = 0; i < 6; ++i) texts.push_back(random_text(6000 + rng() % 3000, 30));
    // Two words 20,000 positions apart, then adjacent.
    texts.push_back("amber " + random_text(20000, 100) + " birch amber birch");
    Fixture f(texts);
    std::vector<std::vector<std::string>> words;
    for (const std::string &t : texts) words.push_back(split_words("opening " + t));
    const char *const queries[] = {
        "amber birch", "amber amber",         "amber amber amber",
        "birch amber", "amber cedar amber",   "filler amber birch",
        "Amber birch", "cedar filler filler", "amber filler filler birch"};
    // Each phrase is asked exactly and with case folding. The flags are the one difference, so
    // scan_phrase folds precisely when flags is nonzero.
    auto check = [&](const char *stage) {
        for (const char *q : queries)
            for (const uint32_t flags : {0u, uint32_t(kQNCaseInsensitive)}) {
                NodeOwner o;
                o.nodes.push_back(f.text(q, flags));
                const Oids want = scan_phrase(words, q, flags != 0, {});
                EXPECT_EQ(f.run(o.nodes, only), want)
                    << stage << ": " << q << (flags ? " (case folded)" : "") << ", " << want.size()
                    << " expected";
            }
    };
    check_through_stages(f.ci, check);
}

// Phrases of two to four words against a scan of the texts, in memory, flushed, on disk and
// compacted, where a longer phrase reads its rarest words first and drops the documents they rule
// out before the common word is read: rare words that meet in many documents but seldom in
// order, a word repeated inside a document and inside the phrase, the phrase at a document's start
// and end, one word pair adjacent in one document and apart in another, a case variant (another
// index term of the same word under case folding), and documents deleted while they match.
TEST(CILazy, PhrasesOfTwoToFourWordsMatchAScanThroughEveryStage) {
    kitest::QuietLog quiet;
    std::mt19937 rng(3);
    // "the" fills three of the seven places and is thus far more common than "ruby", "Ruby" or
    // "sage". That gives the longer phrases rare words and a common one to be read in turn.
    const char *const pool[] = {"ruby", "sage", "the", "the", "the", "filler", "Ruby"};
    std::vector<std::string> texts = {
        "ruby the sage",          "the ruby the sage the",   "ruby the the sage",
        "sage the ruby",          "ruby ruby the sage sage", "the the ruby the sage",
        "ruby sage the ruby the", "filler ruby the sage",    "Ruby the sage ruby filler sage",
    };
    for (int i = 0; i < 150; ++i) {
        std::string t;
        for (size_t k = 0, n = 2 + rng() % 30; k < n; ++k)
            t += (t.empty() ? "" : " ") + std::string(pool[rng() % 7]);
        texts.push_back(t);
    }
    Fixture f(texts);
    std::vector<std::vector<std::string>> words;
    for (const std::string &t : texts) words.push_back(split_words("opening " + t));
    // Shared by reference between remove and check, so every check after a deletion expects the
    // document to be gone.
    std::set<size_t> deleted;
    // Deletes by document id and object id together. The document is marked as deleted after the
    // index has accepted it, so a refused deletion does not change the expectation.
    auto remove = [&](size_t i) {
        ASSERT_TRUE(deleteDocument(f.ci, f.docIds[i], 100 + i));
        deleted.insert(i);
    };
    const char *const queries[] = {"ruby the",          "the sage",
                                   "ruby sage",         "ruby the sage",
                                   "sage the ruby",     "ruby ruby the",
                                   "opening ruby the",  "the ruby the sage",
                                   "ruby the the sage", "opening the ruby",
                                   "the sage sage",     "ruby the sage filler",
                                   "the the the",       "filler ruby the sage"};
    auto check = [&](const char *stage) {
        for (const char *q : queries)
            for (const uint32_t flags : {0u, uint32_t(kQNCaseInsensitive)}) {
                NodeOwner o;
                o.nodes.push_back(f.text(q, flags));
                const Oids want = scan_phrase(words, q, flags != 0, deleted);
                EXPECT_EQ(f.run(o.nodes, only), want)
                    << stage << ": " << q << (flags ? " (case folded)" : "") << ", " << want.size()
                    << " expected";
            }
    };
    // Document 1 goes before the first stage and document 0 once the positions are flushed. Both
    // hold "ruby the sage", so their terms and positions are still there to be matched, and the
    // deletions alone must keep them out.
    remove(1);
    check_through_stages(f.ci, check, [&] {
        remove(0);
        check("one more deleted");
    });
}

// 676 words "regaa" to "regzz" in one text: enough to make "reg" an inner level of the trie, in
// memory and on disk.
std::string reg_level_text() {
    std::string text = "filler";
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b) text += std::string(" reg") + a + b;
    return text;
}

// A word takes the terms it spells up to a word end ("reg" takes "reg.closekey"), wherever the
// trie keeps them: many "reg.." words make "reg" an inner level in memory and on disk.
TEST(CILazy, WordsTakeTermsPastAWordEndInMemoryAndOnDisk) {
    kitest::QuietLog quiet;
    // The filler text becomes object id 100. Its words begin with "reg" but none ends there, so
    // 100 is in none of the expected sets.
    const std::string filler = reg_level_text();
    Fixture f({filler, "call reg.closekey now", "vcca reg_vcca_tsp vdd supply", "plain reg here",
               "regard only", "the regMap too"});
    struct Case {
        const char *query;
        uint32_t flags;
        Oids want;
    };
    // "reg" is expected in "reg.closekey", "reg_vcca_tsp", plain "reg" and "regMap", where a dot,
    // an underscore or a capital ends the word. "regard" (104) goes on with a small letter and is
    // left out. The phrases check that such a longer term still takes part with its position.
    const Case cases[] = {
        {"reg", 0, {101, 102, 103, 105}},
        {"reg", kQNCaseInsensitive | kQNDiacriticInsensitive, {101, 102, 103, 105}},
        {"call reg", 0, {101}},
        {"reg vdd", 0, {102}},
        {"reg here", kQNCaseInsensitive, {103}},
    };
    auto check = [&](const char *stage) {
        for (const Case &c : cases) {
            NodeOwner o;
            o.nodes.push_back(f.text(c.query, c.flags));
            EXPECT_EQ(f.run(o.nodes, only), c.want) << stage << ": " << c.query;
        }
    };
    check("in memory");
    ASSERT_EQ(citest::full_sync(f.ci), 0);
    check("on disk");
}

// A plain pattern (no search context) in the live set is tested with the glob test alone, which
// ends a term's text at its field suffix: with "reg" a level of the trie, the terms below it that
// the test accepts are reported as an entry list holding them would have them.
TEST(CILazy, PlainPatternsInTheLiveSetTakeWhatTheGlobTestAccepts) {
    kitest::QuietLog quiet;
    const std::string filler = reg_level_text();
    // A text in full-width forms: "reg", "Reg", "reg" (mixed) and "regal".
    const std::string wide =
        "\xEF\xBD\x92\xEF\xBD\x85\xEF\xBD\x87 \xEF\xBC\xB2\xEF\xBD\x85\xEF\xBD\x87 \xEF\xBD\x92"
        "e\xEF\xBD\x87 \xEF\xBD\x92\xEF\xBD\x85\xEF\xBD\x87\xEF\xBD\x81\xEF\xBD\x8C";
    Fixture f({filler, "plain reg here", "regard only", "REG Reg r\xC3\xA9g Regal", wide});
    // Name values give their words with a field suffix (reg 01 01) and prefix terms; field 9
    // keeps whole values as they are (01 09 reg), with "01 09 reg" a trie level in memory.
    auto add_values = [&](const std::string &name, const std::string &value) {
        // An empty name leaves out field 2, so the value goes into field 9 alone. The error code
        // is returned and not asserted here, which lets the calling line report it.
        const pt::Obj fields =
            name.empty() ? pt::fields({{0, pt::str("opening")}, {9, pt::str(value)}})
                         : pt::fields({{0, pt::str("opening")}, {2, pt::str(name)},
                                       {9, pt::str(value)}});
        const uint64_t path[] = {11, 20, 2};
        uint64_t id = 0;
        return setDocumentAttributes(f.ci, 3, path, 0, nullptr, f.nextOid++, 3, nullptr,
                                     fields.get(), nullptr, 0, &id, 1, nullptr, nullptr, false);
    };
    for (const char *name : {"reg", "regab", "regard"}) ASSERT_EQ(add_values(name, name), 0);
    // Full-width forms and question marks: ｒｅｇ, Ｒｅｇ, ｒｅ?, re？.
    for (const char *value : {"re?", "\xEF\xBD\x92\xEF\xBD\x85\xEF\xBD\x87",
                              "\xEF\xBC\xB2\xEF\xBD\x85\xEF\xBD\x87", "\xEF\xBD\x92\xEF\xBD\x85?",
                              "re\xEF\xBC\x9F"})
        ASSERT_EQ(add_values("", value), 0);
    // 676 more whole values starting with "reg" turn that beginning into a level of the trie for
    // field 9 as well, beside the one the filler text makes for content words.
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b) ASSERT_EQ(add_values("", std::string("reg") + a + b), 0);
    TermUpdateSetRef live = index_deltaSet(f.ci);
    constexpr uint32_t C = kQNCaseInsensitive, D = kQNDiacriticInsensitive;
    struct Case {
        const char *pattern;
        uint32_t field, flags;
    };
    // The mix covers any field, content, names and field 9, with and without folding, and stars
    // inside a word. Values of field 9 are asked for with their stored prefix 01 09, since they
    // are kept whole.
    const Case cases[] = {
        {"reg", kQNAnyProperty, 0}, {"reg", 1, 0},     {"regab", kQNAnyProperty, 0},
        {"regard", 1, 0},           {"reg", 0, 0},     {"reg", kQNAnyProperty, C},
        {"rEg", 0, C},              {"reg", 1, C | D}, {"reg", kQNAnyProperty, D},
        {"r*g", 0, 0},              {"r*g", kQNAnyProperty, C},
        // Full-width forms stand for their ASCII characters both ways.
        {"\xEF\xBD\x92\xEF\xBD\x85\xEF\xBD\x87", kQNAnyProperty, 0},
        {"\xEF\xBD\x92" "e\xEF\xBD\x87", 0, C},
        {"R\xEF\xBD\x85g", kQNAnyProperty, C},
        {"regal", 0, C},
        // Whole values of field 9: a question mark is an ordinary character.
        {"\x01\x09reg", 9, 0},          {"\x01\x09reg", 9, C},         {"\x01\x09re?", 9, 0},
        {"\x01\x09Re?", 9, C},          {"\x01\x09re\\?", 9, 0},       {"\x01\x09r*?", 9, 0},
        {"\x01\x09\xEF\xBD\x92\xEF\xBD\x85?", 9, 0},
    };
    for (const auto &[pattern, field, flags] : cases) {
        // The pattern is built directly, without a search context, so the resolver has the glob
        // test to rely on and nothing else.
        QueryNode q{flags, field, pattern, nullptr, uint32_t(strlen(pattern)), 0, nullptr, nullptr};
        // The reference count: every entry of the live trie goes through termMatch and a field
        // test, with no descent by prefix. The resolver may skip parts of the trie but must arrive
        // at the same number.
        struct Walk {
            const QueryNode *q;
            size_t accepted = 0;
        } w{&q};
        TermTrieWalk(
            &live->block->trie, false,
            [](void *c, TermTrieEntry *e) {
                auto *w = static_cast<Walk *>(c);
                std::string t;
                // termMatch is given ordinary characters here, so the stored bytes are first
                // mapped back one at a time.
                for (uint32_t k = 0; k < e->data.termLen; ++k)
                    t += char(tcmr[TermTrieDataTerm(&e->data)[k]]);
                const auto *u = reinterpret_cast<const uint8_t *>(t.data());
                const uint32_t p = termPropertyID(u, uint32_t(t.size())), f = w->q->propertyId;
                // A content query (field 0) also takes terms whose property is 2, and
                // kQNAnyProperty takes any. Otherwise the term's property must equal the one asked
                // for.
                if (termMatch(u, uint32_t(t.size()), reinterpret_cast<const uint8_t *>(w->q->term),
                              w->q->termLength, w->q->flags) &&
                    (f == kQNAnyProperty || p == f || (f == 0 && p == 2)))
                    ++w->accepted;
            },
            &w);
        int reports = 0;
        const CIResolveCallback count{
            [](void *c, uint32_t, const TermUpdate *, const PostingBase *) {
                ++*static_cast<int *>(c);
            },
            &reports};
        EXPECT_FALSE(termUpdateSetResolveQueryInfo(live, 1, &q, nullptr, 0, 0, &count));
        EXPECT_EQ(size_t(reports), w.accepted)
            << pattern << " field " << field << " flags " << flags;
        // Without this a case whose pattern matches nothing on either side would pass and prove
        // nothing.
        EXPECT_GT(w.accepted, 0u) << pattern << " field " << field;
    }
    // The same patterns give the same documents from the live set and from the flushed index.
    auto plain = [&](const Case &c) {
        // Turns a node for "x" into a plain pattern, in the way wildcard does, but leaves the
        // search context null and sets flags and field directly. The documents are then found by
        // the ordinary route through run.
        NodeOwner o;
        o.nodes.push_back(f.text("x", 0));
        QueryNode &q = o.nodes[0]->entries[0].patterns[0];
        free(const_cast<char *>(q.term));
        q.term = copyQueryTerm(c.pattern, 0);
        q.termLength = uint32_t(strlen(q.term));
        icu_ctx_release(q.icu);
        q.icu = nullptr;
        q.flags = c.flags;
        q.propertyId = c.field;
        return f.run(o.nodes, only);
    };
    // The answers in memory are all collected before the sync, as the live set they come from is
    // emptied into the files by it.
    std::vector<Oids> inMemory;
    for (const Case &c : cases) inMemory.push_back(plain(c));
    ASSERT_EQ(citest::full_sync(f.ci), 0);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(plain(cases[i]), inMemory[i])
            << cases[i].pattern << " field " << cases[i].field << " flags " << cases[i].flags;
}

// Nodes made over one index share the search context of a word with the same flags and locale,
// also when threads make them at once; other flags or another locale get a context of their own.
TEST(CILazy, QueryWordsShareTheirSearchContextPerIndex) {
    kitest::QuietLog quiet;
    Fixture f({"amber birch", "Amber cedar"});
    // Contexts are compared by address: an equal pointer means that two nodes share one.
    auto icu_of = [](ContentIndexQueryNodeRef n) { return n->entries[0].patterns[0].icu; };
    NodeOwner o;
    o.nodes = {f.text("amber", 0), f.text("amber", 0), f.text("amber", kQNCaseInsensitive),
               f.text("birch", 0)};
    // Same word and same flags as the first node, so the locale alone can be the reason for a
    // separate context.
    pt::Obj german = pt::str("de");
    o.nodes.push_back(_CIQueryNodeForString(f.ci, pt::str("amber").as<TSStringRef>(), 0, 0,
                                            nullptr, 0, german.as<TSStringRef>(), false));
    EXPECT_EQ(icu_of(o.nodes[0]), icu_of(o.nodes[1]));
    EXPECT_NE(icu_of(o.nodes[0]), icu_of(o.nodes[2]));
    EXPECT_NE(icu_of(o.nodes[0]), icu_of(o.nodes[3]));
    EXPECT_NE(icu_of(o.nodes[0]), icu_of(o.nodes[4]));
    // The shared context must also work, not just exist: the exact word finds document 100, and
    // the folded one finds both "amber" and "Amber".
    EXPECT_EQ(f.run({o.nodes[1]}, only), (Oids{100}));
    EXPECT_EQ(f.run({o.nodes[2]}, only), (Oids{100, 101}));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // Threads often ask for the same word at the same moment. For i = 1 the threads 0,
                // 1 and 3 all build "amber1" while thread 2 builds "cedar1", so sharing and
                // creating happen side by side.
                const char *word = (i + t) % 3 == 0 ? "cedar" : (i % 2 ? "amber" : "birch");
                const uint32_t flags = i % 5 == 0 ? uint32_t(kQNCaseInsensitive) : 0u;
                // More words than the cache keeps: it starts over while others hold contexts.
                ContentIndexQueryNodeRef n = f.text(word + std::to_string(i), flags);
                // Counted in an atomic and checked once after the threads are joined.
                if (!icu_of(n)) ++wrong;
                ContentIndexQueryNodeDispose(n);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // This node's context was made before the threads filled the cache over and over. Its own
    // reference must have kept it usable.
    EXPECT_EQ(f.run({o.nodes[0]}, only), (Oids{100}));
}

// Looks into the sets after a finished query. Documents 101 and 102 hold the phrase and "cedar",
// 100 holds the phrase alone and 103 neither.
TEST(CILazy, ASecondUpdatePassAddsNothingAndConstraintsKeepOthersOut) {
    kitest::QuietLog quiet;
    Fixture f({"amber birch", "amber birch cedar", "cedar amber birch", "dune"});
    NodeOwner o;
    o.nodes = {f.text("amber birch", 0), f.text("cedar", 0)};
    std::vector<ContentIndexDocSetRef> sets(2);
    ContentIndexDocSetContextRef ctx =
        _CIMatchQueryNodesLazy(f.ci, nullptr, 2, o.nodes.data(), sets.data(), nullptr);
    ASSERT_NE(ctx, nullptr);
    ContentIndexDocSetRef root = ContentIndexDocSetIntersectionLazy(2, sets.data());
    ContentIndexOptimizeDocSet(root);
    const Oids got = resolve_all(root, ctx, nullptr);
    EXPECT_EQ(got, (Oids{101, 102}));
    // sets[0] still has its own reference here, so the phrase set can be examined after the root
    // has been stepped.
    ContentIndexDocSetRef phrase = sets[0];
    ASSERT_EQ(phrase->docIdSetType, uint32_t(Phrase));
    // The phrase's constraint kept the document without "cedar" out of its result.
    EXPECT_FALSE(ContentIndexDocSetContainsDocId(phrase, f.docIds[0]));
    // Processing the same updates again must leave the number of results as it was. The count
    // covers the whole of the result, so an addition at any place shows.
    const int64_t before = CIIndexSetCountItemsInRange(phrase->result, 0, phrase->result->_end);
    _CIDocSetIteratorProcessPositionsUpdates(phrase, 1, f.ci->payloadCount, f.ci->payloadCount,
                                             false);
    EXPECT_EQ(CIIndexSetCountItemsInRange(phrase->result, 0, phrase->result->_end), before);
    // Explains why a second pass adds nothing: each word of the phrase has let go of its live
    // updates, and no positions are left over in its first slot.
    for (uint32_t c = 0; c < phrase->children.count; ++c) {
        EXPECT_EQ(phrase->children.docSets[c]->liveUpdates, nullptr);
        auto *leaf = static_cast<PayloadIterator__Positions *>(phrase->children.docSets[c]->leaf);
        EXPECT_EQ(leaf->slots[0].count, 0u);
    }
    for (auto s : sets) ContentIndexDocSetDispose(s);
    ContentIndexDocSetDispose(root);
    ContentIndexDocSetContextRelease(ctx);
}

// ---- v2 VInts ----

TEST(CILazy, V2VIntsAtEveryLength) {
    struct Case {
        uint64_t value;
        size_t bytes64;
        size_t bytes32;  // 0: not a 32-bit value
    };
    // The values come in pairs around each change of length. Every further byte adds seven bits up
    // to eight bytes (56 bits), so 0x7F takes one byte and 0x80 two. From 2^56 on, nine bytes hold
    // any 64-bit value.
    const Case cases[] = {
        {0, 1, 1},
        {0x7F, 1, 1},
        {0x80, 2, 2},
        {0x3FFF, 2, 2},
        {0x4000, 3, 3},
        {0x1FFFFF, 3, 3},
        {0x200000, 4, 4},
        {0xFFFFFFF, 4, 4},
        {0x10000000, 5, 5},
        {0xFFFFFFFF, 5, 5},
        {(1ull << 35) - 1, 5, 0},
        {1ull << 35, 6, 0},
        {(1ull << 42) - 1, 6, 0},
        {1ull << 42, 7, 0},
        {(1ull << 49) - 1, 7, 0},
        {1ull << 49, 8, 0},
        {(1ull << 56) - 1, 8, 0},
        {1ull << 56, 9, 0},
        {~0ull, 9, 0},
    };
    for (const Case &c : cases) {
        uint8_t b[16] = {};
        EXPECT_EQ(v2_writeVInt64(b, 0, c.value), c.bytes64) << c.value;
        size_t at = 0;
        bool bad = false;
        EXPECT_EQ(v2_readVInt64(b, &at, c.bytes64, &bad), c.value);
        EXPECT_EQ(at, c.bytes64);
        EXPECT_FALSE(bad);
        // The end is set one byte too early, so the reader has to raise the flag instead of using
        // a byte beyond the end. For one-byte values that means an empty input.
        at = 0;
        (void)v2_readVInt64(b, &at, c.bytes64 - 1, &bad);  // one byte short
        EXPECT_TRUE(bad) << c.value;
        if (!c.bytes32) continue;
        EXPECT_EQ(v2_writeVInt32(b, 0, uint32_t(c.value)), c.bytes32) << c.value;
        at = 0;
        bad = false;
        EXPECT_EQ(v2_readVInt32(b, &at, c.bytes32, &bad), uint32_t(c.value));
        EXPECT_EQ(at, c.bytes32);
        if (c.value >= 0x10000000) {
            // The 32-bit form from 2^28 on: F0 and four bytes lowest first.
            EXPECT_EQ(b[0], 0xF0);
            EXPECT_EQ(b[1], uint8_t(c.value));
            EXPECT_EQ(b[4], uint8_t(c.value >> 24));
        }
    }
    // Worked by hand, so that writer and reader can't agree on a wrong layout. 0x81 announces two
    // bytes and leaves 1 as the high part, and 0x2C is the low byte: 256 + 44 = 300, or 0x12C.
    const uint8_t twoBytes[] = {0x81, 0x2C};
    size_t at = 0;
    EXPECT_EQ(v2_readVInt32(twoBytes, &at, 2), 0x12Cu);
}

// ---- Cancellation, shut-down, faults ----

// Each file's size and a hash of its bytes.
std::map<std::string, std::pair<size_t, size_t>> file_bytes(int dirFd) {
    std::map<std::string, std::pair<size_t, size_t>> out;
    // fdopendir takes over the descriptor and closedir closes it, so a duplicate is used and dirFd
    // stays open. The duplicate shares its read position with the original, so without the rewind
    // a second call would start at the end and find no files.
    DIR *d = fdopendir(dup(dirFd));
    rewinddir(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = openat(dirFd, e->d_name, O_RDONLY);
        std::string bytes;
        char buf[65536];
        for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
            bytes.append(buf, size_t(n));
        if (fd >= 0) close(fd);
        // A file that can't be opened is listed with size 0 rather than left out, so its
        // appearance or loss still changes the map.
        out[e->d_name] = {bytes.size(), std::hash<std::string>{}(bytes)};
    }
    closedir(d);
    return out;
}

TEST(CILazy, CancelShutDownAndAFaultGiveNullAndEverySlotNull) {
    kitest::QuietLog quiet;
    Fixture f({"amber birch", "cedar amber", "amber birch cedar"});
    ASSERT_EQ(citest::full_sync(f.ci), 0);
    f.add_text("amber birch dune");
    auto attempt = [&](const KICancelFlag *cancel, std::vector<ContentIndexQueryNodeRef> nodes) {
        // The slots start with a value that is not null, so finding null afterwards proves the
        // call cleared each one and did not just leave it alone.
        std::vector<ContentIndexDocSetRef> sets(nodes.size(),
                                                reinterpret_cast<ContentIndexDocSetRef>(1));
        ContentIndexDocSetContextRef ctx = _CIMatchQueryNodesLazy(
            f.ci, nullptr, int64_t(nodes.size()), nodes.data(), sets.data(), cancel);
        for (auto s : sets) EXPECT_EQ(s, nullptr);
        if (ctx) ContentIndexDocSetContextRelease(ctx);
        return ctx == nullptr;
    };
    {
        NodeOwner o;
        o.nodes = {f.text("amber", 0), f.text("amber birch", 0)};
        // The flag is already set when the match begins, so it must give up without handing out
        // any set.
        KICancelFlag cancel(1);
        EXPECT_TRUE(attempt(&cancel, o.nodes));
    }
    // Taken before the index is marked invalid. The comparison below shows that a match refused at
    // shut-down has written nothing to the files.
    const auto before = file_bytes(f.dir.fd());
    f.ci->valid = 0;
    {
        NodeOwner o;
        o.nodes = {f.text("amber", 0), f.text("amber birch", 0)};
        EXPECT_TRUE(attempt(nullptr, o.nodes));
        EXPECT_FALSE(_CIMatchesNodeByDocId(f.ci, o.nodes[0], f.docIds[0]));
    }
    EXPECT_EQ(file_bytes(f.dir.fd()), before);
    // Made valid again for the checks that follow, which must fail or succeed for their own
    // reasons.
    f.ci->valid = 1;
    {
        NodeOwner o;
        EXPECT_FALSE(attempt(nullptr, {}));  // no nodes: a context with no sets
    }
    // A fault on the mapped dictionary: its root page made unreadable under the lookup (of a
    // pattern without a search context, whose walk holds nothing a caught fault would leak).
    void *root = f.ci->trie.baseFat;
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(mprotect(root, 4096, PROT_NONE), 0);
    {
        NodeOwner o;
        o.nodes = {f.text("amber", 0)};
        QueryNode &q = o.nodes[0]->entries[0].patterns[0];
        icu_ctx_release(q.icu);
        q.icu = nullptr;
        // EXPECT and not ASSERT, so that a failure still reaches the mprotect below that makes the
        // page readable again.
        EXPECT_TRUE(attempt(nullptr, o.nodes));
    }
    ASSERT_EQ(mprotect(root, 4096, PROT_READ | PROT_WRITE), 0);
    {
        // The damaged dictionary stays refused.
        NodeOwner o;
        // The page can be read again by now, and this node has its ordinary search context. The
        // refusal therefore comes from what the index kept of the earlier fault and not from a new
        // one.
        o.nodes = {f.text("amber", 0)};
        EXPECT_TRUE(attempt(nullptr, o.nodes));
    }
}

// ---- Damaged position-flush records under a running phrase query ----

TEST(CILazy, DamagedUpdatePositionsEndTheStepWithoutAHang) {
    kitest::QuietLog quiet;
    // A new fixture for each kind of damage: scattered byte changes, a file cut short, and a chain
    // that runs in a circle.
    for (int damage = 0; damage < 3; ++damage) {
        Fixture f({"amber birch cedar", "birch amber", "amber birch", "cedar amber birch"});
        ASSERT_EQ(index_flushPositinUpdates(f.ci, nullptr, nullptr), 0);
        PayloadData *pd = &f.ci->positions;
        const int fd = citest::fd_of(pd->file);
        // The damage is kept between payloadIndex and payloadSize, the part of the file that the
        // flush of positions has just filled.
        const uint64_t lo = pd->payloadIndex, hi = pd->payloadSize;
        std::mt19937 rng{uint32_t(damage)};
        if (damage == 0) {
            for (int i = 0; i < 40; ++i) {
                const off_t at = off_t(lo + rng() % (hi - lo));
                uint8_t b = 0;
                ASSERT_EQ(pread(fd, &b, 1, at), 1);
                // The value mixed in lies between 1 and 255 and is never 0, so each of the 40
                // writes changes the byte it hits.
                b ^= uint8_t(1 + rng() % 255);
                ASSERT_EQ(pwrite(fd, &b, 1, at), 1);
            }
        } else if (damage == 1) {
            ASSERT_EQ(ftruncate(fd, off_t(lo + (hi - lo) / 3)), 0);
        } else {
            // Every record's header names itself: the chain loops.
            PositionInfo *info = _TermUpdateSetGetPositions(index_deltaSet(f.ci));
            // Term ids start at 1, and an offset of 0 means the term has no record to change.
            for (uint32_t i = 1; i < info->next_term_id; ++i) {
                const uint64_t at = info->node_table[i].offset;
                if (!at) continue;
                uint8_t h[16];
                // The header holds an offset times two. Writing the record's own offset there
                // makes the step to the next record land on the same one.
                const size_t n = v2_writeVInt64(h, 0, at * 2);
                ASSERT_EQ(pwrite(fd, h, n, off_t(at)), ssize_t(n));
            }
        }
        kitest::LogCapture log(LOG_CI, 2);
        NodeOwner o;
        o.nodes.push_back(f.text("amber birch", 0));
        const Oids got = f.run(o.nodes, only);
        // Damaged positions may lose matches, so no exact answer is asked for. The test wants the
        // query to come to an end with no more than the four existing documents, and the circle to
        // be noticed and logged.
        EXPECT_LE(got.size(), 4u) << damage;
        if (damage == 2) {
            EXPECT_TRUE(log.contains("loops")) << log.text();
        }
    }
}

// ---- Queries beside a writer ----

// Texts where a phrase's answer depends on each document's own positions: a blob paired with the
// wrong document changes the answer.
struct PhraseBatches {
    std::mt19937 rng{38};
    std::map<uint64_t, bool> want;  // oid: holds "birch amber"
    void add(Fixture &f, int n) {
        // All six texts draw on the same few words, and two of them hold "birch amber" in a row.
        // Which of them a document got is decided by the generator, so positions read for a
        // neighbouring document are likely to give the wrong answer.
        static const char *const kTexts[] = {"marker birch amber", "amber marker birch",
                                             "birch marker amber", "cedar birch amber dune",
                                             "amber birch", "birch cedar"};
        for (int i = 0; i < n; ++i) {
            const std::string t = kTexts[rng() % 6];
            // Read before add_text, which moves nextOid on.
            const uint64_t oid = f.nextOid;
            f.add_text(t);
            want[oid] = t.find("birch amber") != std::string::npos;
        }
    }
    // Asks the phrase once and compares it for every document added through this struct, in both
    // directions: a missing match and a false one each fail. Documents added to the fixture in
    // another way are not judged.
    void check(Fixture &f, const char *when) {
        NodeOwner o;
        o.nodes.push_back(f.text("birch amber", 0));
        std::vector<ContentIndexDocSetRef> sets(1);
        ContentIndexDocSetContextRef ctx =
            _CIMatchQueryNodesLazy(f.ci, nullptr, 1, o.nodes.data(), sets.data(), nullptr);
        ASSERT_NE(ctx, nullptr) << when;
        const Oids got = resolve_all(sets[0], ctx, nullptr);
        ContentIndexDocSetDispose(sets[0]);
        ContentIndexDocSetContextRelease(ctx);
        for (const auto &[oid, yes] : want) EXPECT_EQ(got.count(oid) == 1, yes) << when << " " << oid;
    }
};

// A reader takes its merged limit and the flushing set, then a merge publishes its records before
// the reader looks the terms up: the newest records hold documents above the limit.
TEST(CILazy, APhraseReadAfterAMergeItsLimitPredatesPairsEveryBlobWithItsDocument) {
    kitest::QuietLog quiet;
    Fixture f({"marker amber"});
    PhraseBatches b;
    b.add(f, 20);
    ASSERT_EQ(citest::full_sync(f.ci), 0);
    for (int batch = 0; batch < 3; ++batch) {
        b.add(f, 17);
        // A reference of its own keeps the set alive through the sync, which puts another live set
        // in its place.
        TermUpdateSetRef flushing = TermUpdateSetRetain(index_deltaSet(f.ci));
        const uint32_t limit = f.ci->highestMerged;
        ASSERT_EQ(citest::full_sync(f.ci), 0);
        // Kept so that the true limit can be put back. The limit and the old set have to be
        // changed as a pair, as together they say which documents are read from disk and which
        // from memory.
        const uint32_t merged = f.ci->highestMerged;
        // The reader's view: the limit and the flushing set from before the merge.
        f.ci->_oldSet = flushing;
        f.ci->highestMerged = limit;
        b.check(f, "limit before the merge");
        // The index is returned to its real state before the reference is dropped, so it never
        // points to a released set and the next round's sync starts from the right limit.
        f.ci->_oldSet = nullptr;
        f.ci->highestMerged = merged;
        TermUpdateSetRelease(flushing);
        b.check(f, "after the merge");
    }
}

// While a reader holds the positions lock, a merge that has written its records publishes none of
// them: the reader resolves every term to records of one merge, all in the files.
TEST(CILazy, AMergePublishesItsRecordsOnlyOutsideAReadersPositionsLock) {
    kitest::QuietLog quiet;
    Fixture f({"marker amber"});
    PhraseBatches b;
    b.add(f, 20);
    ASSERT_EQ(citest::full_sync(f.ci), 0);
    b.add(f, 20);
    // A picture of where both stores say each term's record lies. A term without an offset gives
    // 0. Publishing a merge shows as a change in this list.
    const auto tables = [&] {
        std::vector<uint64_t> out;
        for (TermIdStore *s : {&f.ci->postings.termIds, &f.ci->positions.termIds})
            for (TermId id = 1; id < s->termIdCount; ++id) {
                uint64_t o = 0;
                (void)termIdStoreGetOffset(s, id, &o);
                out.push_back(o);
            }
        return out;
    };
    const std::vector<uint64_t> before = tables();
    // Read before the writer starts, so that the wait below can't miss its merge.
    const uint64_t merges = gTrieMergeStats.finished.load();
    // Held by this thread until the checks are done. The writer can finish its merge meanwhile but
    // has to wait with publishing it.
    ASSERT_EQ(posreadlock(&f.ci->positions.lock), 0);
    std::thread writer([&] { EXPECT_EQ(citest::full_sync(f.ci), 0); });
    while (gTrieMergeStats.finished.load() == merges) std::this_thread::yield();
    std::vector<uint64_t> during = tables();
    during.resize(before.size());
    EXPECT_EQ(during, before);
    // A query of its own thread: readers hold the positions lock only while they look up.
    std::thread([&] { b.check(f, "during the merge"); }).join();
    // Must come before the join: the writer needs this lock to publish, and joining it first would
    // wait for ever.
    ASSERT_EQ(posreadunlock(&f.ci->positions.lock), 0);
    writer.join();
    EXPECT_NE(tables(), before);
    b.check(f, "after the merge");
}


TEST(CILazy, EightQueryThreadsFindEverythingSyncedBeforeTheyBegan) {
    kitest::QuietLog quiet;
    Fixture f({"marker amber"});
    ASSERT_EQ(citest::full_sync(f.ci), 0);
    // The writer stores to it and the readers load from it. They use it in place of nextOid, which
    // belongs to the writer while it adds documents.
    std::atomic<uint64_t> synced{f.nextOid};  // every object id below it is synced
    std::atomic<bool> done{false};
    std::atomic<int> queries{0}, short_answers{0};
    // Lets one reader at a time build its node. The matching itself runs without it, so the
    // queries do overlap.
    std::mutex build;
    std::thread writer([&] {
        for (int batch = 0; batch < 6; ++batch) {
            for (int i = 0; i < 15; ++i) f.add_text(i % 2 ? "marker birch amber" : "marker cedar");
            // Noted before the sync but stored after it succeeded. Storing it earlier would have
            // readers demand documents that may not be synced yet.
            const uint64_t next = f.nextOid;
            if (citest::full_sync(f.ci) != 0) break;
            synced.store(next);
        }
        // Reached after a failed sync too, so the readers stop in any case and the joins below
        // return.
        done.store(true);
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&, t] {
            NodeOwner o;
            {
                std::lock_guard<std::mutex> hold(build);
                o.nodes.push_back(f.text(t % 2 ? "marker" : "birch amber", 0));
            }
            while (!done.load()) {
                // Loaded before the match starts, so each document below it was synced by then and
                // has to be found. Documents synced later may turn up or not, and the loop does
                // not look at them.
                const uint64_t before = synced.load();
                std::vector<ContentIndexDocSetRef> sets(1);
                ContentIndexDocSetContextRef ctx =
                    _CIMatchQueryNodesLazy(f.ci, nullptr, 1, o.nodes.data(), sets.data(), nullptr);
                // A match without a context is tried again and not counted, so it can't pass as an
                // answer that lacks documents.
                if (!ctx) continue;
                const Oids got = resolve_all(sets[0], ctx, nullptr);
                ContentIndexDocSetDispose(sets[0]);
                ContentIndexDocSetContextRelease(ctx);
                ++queries;
                // "marker": every document; "birch amber": the odd ones after the first.
                for (uint64_t oid = 100; oid < before; ++oid) {
                    // Object id 100 is the first document, "marker amber". Batches of 15 follow
                    // from 101, so (oid - 101) % 15 gives the place in the batch, and the odd
                    // places hold the phrase. For 117 that is 16 % 15 = 1, so "birch amber" must
                    // find it.
                    const bool wanted = t % 2 ? true : (oid > 100 && (oid - 101) % 15 % 2 == 1);
                    if (wanted && !got.count(oid)) {
                        // One missing document is enough to count the query as short, and the rest
                        // of its ids are then skipped.
                        ++short_answers;
                        break;
                    }
                }
            }
        });
    writer.join();
    for (auto &r : readers) r.join();
    // Makes sure that the readers did finish some queries, as otherwise zero short answers would
    // say nothing.
    EXPECT_GT(queries.load(), 0);
    EXPECT_EQ(short_answers.load(), 0);
}

}  // namespace
