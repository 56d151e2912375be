// Lazy matching against one content index: a generated corpus spread over several flushes on
// disk, a flushing set and the live set, queried with every kind of pattern and combination and
// checked against a brute-force model; document-id checks, the resolver's cases, cancellation,
// shut-down and faults, damaged positions under a phrase query, and queries beside a writer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ContentIndexTestUtil.h"
#include "TestLog.h"
#include "common/icu/ICUUtils.h"
#include "common/streams/VInt.h"
#include "contentindex/CILazy.h"
#include "contentindex/CIMatch.h"
#include "contentindex/CIPositions.h"
#include "contentindex/ContentIndexInternal.h"

namespace {

using Oids = std::set<uint64_t>;

constexpr uint32_t kNumberField = 7;
constexpr uint32_t kDateField = 8;

// A word of the vocabulary and the keys it answers to: exact (canonical form), without
// diacritics, and either of those case-folded.
struct Word {
    const char *text;
    const char *canon;
    const char *bare;
};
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
    const size_t r = rng() % 100;
    if (r < 30) return 0;
    if (r < 45) return 2;
    if (r < 55) return 3;
    if (r < 62) return 1;
    return 4 + rng() % (kVocabularySize - 4);
}

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

bool glob(const char *p, const char *s) {
    if (*p == 0) return *s == 0;
    if (*p == '*') return glob(p + 1, s) || (*s && glob(p, s + 1));
    return *s == *p && glob(p + 1, s + 1);
}

struct Doc {
    uint64_t oid;
    std::vector<size_t> words;  // vocabulary indices, in order (position k + 2: "opening" first)
    int64_t number;
    double date;
    uint64_t parent;  // directory inside 20, under the root 2
};

struct Model {
    std::map<uint64_t, Doc> docs;

    static std::string key(const Word &w, uint32_t flags) {
        std::string k = (flags & kQNDiacriticInsensitive) ? w.bare : w.canon;
        return (flags & kQNCaseInsensitive) ? lower(k) : k;
    }
    // A single-word query: the word's key under the flags, or a glob over canonical words.
    template <class P>
    Oids where(P &&pred) const {
        Oids out;
        for (const auto &[oid, d] : docs)
            if (pred(d)) out.insert(oid);
        return out;
    }
    Oids word(const std::string &q, uint32_t flags) const {
        return where([&](const Doc &d) {
            for (size_t w : d.words)
                if (key(kVocabulary[w], flags) == q) return true;
            return false;
        });
    }
    Oids pattern(const char *g) const {
        return where([&](const Doc &d) {
            for (size_t w : d.words)
                if (glob(g, kVocabulary[w].canon)) return true;
            return false;
        });
    }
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
        const uint32_t def = limits.empty() ? kCIProximityDefaultLimit : limits.back();
        return where([&](const Doc &d) {
            auto has = [&](const std::string &w, int64_t at) {
                return at >= 0 && at < int64_t(d.words.size()) &&
                       kVocabulary[d.words[size_t(at)]].canon == w;
            };
            for (size_t k = 0; k < d.words.size(); ++k) {
                if (!has(q[0], int64_t(k))) continue;
                int64_t at = int64_t(k);
                bool ok = true;
                for (size_t j = 1; j < q.size() && ok; ++j) {
                    const uint32_t lim = j <= limits.size() ? limits[j - 1] : def;
                    ok = false;
                    for (uint32_t s = 1; lim >= 2 && s <= lim - 1 && !ok; ++s)
                        if (has(q[j], at - s)) {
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
Oids operator-(const Oids &a, const Oids &b) {
    Oids out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

struct NodeOwner {
    std::vector<ContentIndexQueryNodeRef> nodes;
    ~NodeOwner() {
        for (auto n : nodes) ContentIndexQueryNodeDispose(n);
    }
};

// Steps the root to its end, resolving as it goes; the object ids found.
Oids resolve_all(ContentIndexDocSetRef root, ContentIndexDocSetContextRef ctx, int *steps) {
    Oids out;
    ContentIndexDocSetIteratorRef it = ContentIndexDocSetCreateIterator(root, ctx);
    if (!it) return out;
    std::vector<uint64_t> oids(64), ids(64);
    std::vector<uint8_t> checks(64);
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
    do {
        r = ContentIndexDocSet_Step(it, &found);
        ++n;
        drain();
    } while (r == kCIDocSetStepMore && n < 10000);
    if (steps) *steps = n;
    ContentIndexDocSetIteratorDispose(it);
    return out;
}

struct Corpus {
    kitest::ScratchDir dir{"lazy-match"};
    ContentIndexPtr ci = nullptr;
    Model model;
    std::mt19937 rng;
    uint64_t nextOid = 100;

    explicit Corpus(uint32_t seed) : rng(seed) {
        ContentIndexDocSetSetPositionProtocol(ContentIndexDocSet_PositionRead);
        int err = 0;
        ci = createIndex(dir.fd(), citest::kPrefix, 0, "test volume", true, false, true, false,
                         true, &err, 95);
        EXPECT_NE(ci, nullptr) << err;
    }
    ~Corpus() {
        if (!ci) return;
        if (ci->_oldSet) {
            TermUpdateSetRelease(ci->_oldSet);
            ci->_oldSet = nullptr;
        }
        freeIndex(ci);
    }

    void add(const Doc &d) {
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
    // The live set becomes the set being flushed, with a fresh live set beside it.
    void start_flushing() {
        _CISetLockWrite(ci);
        ci->_oldSet = ci->_deltaSet;
        ci->_deltaSet = index_newDeltaSet(ci);
        _CISetLockUnlock(ci);
    }

    Oids run(
        std::vector<ContentIndexQueryNodeRef> nodes,
        const std::function<ContentIndexDocSetRef(std::vector<ContentIndexDocSetRef> &)> &combine,
        const std::vector<uint32_t> &limits = {}) {
        std::vector<ContentIndexDocSetRef> sets(nodes.size());
        ContentIndexDocSetContextRef ctx = _CIMatchQueryNodesLazy(
            ci, nullptr, int64_t(nodes.size()), nodes.data(), sets.data(), nullptr);
        EXPECT_NE(ctx, nullptr);
        if (!ctx) return {};
        if (!limits.empty())
            for (auto s : sets)
                (void)ContentIndexDocSetSetProximities(s, uint32_t(limits.size()), limits.data());
        ContentIndexDocSetRef root = combine ? combine(sets) : ContentIndexDocSetRetain(sets[0]);
        for (auto s : sets) ContentIndexDocSetDispose(s);
        ContentIndexOptimizeDocSet(root);
        Oids out = resolve_all(root, ctx, nullptr);
        ContentIndexDocSetDispose(root);
        ContentIndexDocSetContextRelease(ctx);
        return out;
    }
    ContentIndexQueryNodeRef text(const std::string &s, uint32_t flags, uint32_t field = 0) {
        pt::Obj str = pt::str(s);
        return _CIQueryNodeForString(ci, str.as<TSStringRef>(), field, flags, nullptr, 0, nullptr,
                                     false);
    }
    // A one-word node whose word carries wildcards, as the builder makes it from a query token
    // that keeps its stars (the query tokenizer here drops them).
    ContentIndexQueryNodeRef wildcard(const char *w, uint32_t flags) {
        ContentIndexQueryNodeRef n = text("x", flags);
        QueryNode &q = n->entries[0].patterns[0];
        free(const_cast<char *>(q.term));
        q.term = copyQueryTerm(w, 0);
        q.termLength = uint32_t(strlen(q.term));
        icu_ctx_release(q.icu);
        q.icu = icu_search_context_create(w, nullptr, flags & kQNCaseInsensitive,
                                          flags & kQNDiacriticInsensitive, true, true);
        if (w[0] == '*') {
            n->matchFlags |= kQNNoWords;
            q.flags |= kQNNoWords;
        }
        return n;
    }
};

struct QueryCase {
    const char *name;
    std::function<Oids(Corpus &, NodeOwner &)> run;
    std::function<Oids(const Model &)> expect;
};

ContentIndexDocSetRef only(std::vector<ContentIndexDocSetRef> &s) {
    return ContentIndexDocSetRetain(s[0]);
}

std::vector<QueryCase> query_cases() {
    using C = Corpus;
    using N = NodeOwner;
    auto one = [](const char *q, uint32_t flags) {
        return [=](C &c, N &o) {
            o.nodes.push_back(c.text(q, flags));
            return c.run(o.nodes, only);
        };
    };
    auto range = [](uint32_t field, bool isDate, int64_t lo, int64_t hi, bool li, bool ui) {
        return [=](C &c, N &o) {
            pt::Obj a = isDate ? pt::date(double(lo)) : pt::num(lo);
            pt::Obj b = isDate ? pt::date(double(hi)) : pt::num(hi);
            o.nodes.push_back(_CIQueryNodeForRange(c.ci, a.get(), b.get(), field, li, ui));
            return c.run(o.nodes, only);
        };
    };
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
    const uint32_t ci = kQNCaseInsensitive, di = kQNDiacriticInsensitive;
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
             return m.near({"amber", "birch"}, {});
         }},
        {"proximity [2]",
         [](C &c, N &o) {
             o.nodes.push_back(c.text("amber cedar", kQNPositions2));
             return c.run(o.nodes, only, {2});
         },
         [](const Model &m) {
             return m.near({"amber", "cedar"}, {2});
         }},
        {"proximity [1]",
         [](C &c, N &o) {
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
             o.nodes = {c.text("amber", 0), c.text("birch", 0)};
             return c.run(o.nodes, [](std::vector<ContentIndexDocSetRef> &s) {
                 return ContentIndexDocSetExceptLazy(s[0], s[1]);
             });
         },
         [](const Model &m) { return m.word("amber", 0) - m.word("birch", 0); }},
    };
}

void check_all_queries(Corpus &c, const char *stage) {
    for (const QueryCase &q : query_cases()) {
        NodeOwner owner;
        const Oids got = q.run(c, owner);
        const Oids want = q.expect(c.model);
        EXPECT_EQ(got, want) << stage << ": " << q.name << " (" << want.size() << " expected)";
    }
}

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
    c.add_generated(30);
    c.start_flushing();
    c.add_generated(30);
    check_all_queries(c, "disk, flushing and live");
}

}  // namespace
