// Phrase and proximity sets decided from word positions: a content index built from generated
// texts over several flushes, phrase and proximity trees over its position records checked
// against the rules applied to the texts' own word order; constraints, limits, positions past
// 1024, and damaged position records under a running phrase query.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ContentIndexTestUtil.h"
#include "TestLog.h"
#include "contentindex/CIDocSet.h"
#include "contentindex/CIPositions.h"

namespace {

using Docs = std::set<uint32_t>;

// Flushes of the corpus: each term's positions lie in a chain of records, newest first.
constexpr int kBatches = 3;
// With just five words and short texts, adjacent pairs, repeated words and near misses all turn up
// often enough to test.
const std::vector<std::string> kWords = {"amber", "birch", "cedar", "dune", "ember"};

// A word may yield several terms under the index's flags. The longest is taken as the stored one,
// the first of them on a tie, and a word without terms gives an empty string.
std::string stored(ContentIndexPtr ci, const std::string &word) {
    std::string longest;
    for (const std::string &t : citest::terms_of(word, index_updateSetFlags(ci)))
        if (t.size() > longest.size()) longest = t;
    return longest;
}

// The term's newest postings and positions records.
std::pair<uint64_t, uint64_t> term_offsets(ContentIndexPtr ci, const std::string &word) {
    const std::string term = stored(ci, word);
    uint64_t id = 0, unused = 0, postings = 0, positions = 0;
    // The trie maps the term to an id, and that one id then finds an offset in the postings store
    // and another in the positions store. A miss at any of the three lookups gives {0, 0}.
    if (bt_findTerm(&ci->trie, reinterpret_cast<const uint8_t *>(term.data()),
                    uint32_t(term.size()), &id, &unused) != 0)
        return {0, 0};
    if (!termIdStoreGetOffset(&ci->postings.termIds, TermId(id), &postings)) return {0, 0};
    if (!termIdStoreGetOffset(&ci->positions.termIds, TermId(id), &positions)) return {0, 0};
    return {postings, positions};
}

// The rules on the texts' word order (word k of a text at position k + 1: every text opens with
// a word no query names).
struct Model {
    std::map<uint32_t, std::vector<std::string>> words;  // document -> its words after the first

    // Returns positions in ascending order, counted from 1: "amber" in {amber, birch, amber} gives
    // {1, 3}.
    static std::vector<uint32_t> at(const std::vector<std::string> &w, const std::string &t) {
        std::vector<uint32_t> out;
        for (uint32_t k = 0; k < w.size(); ++k)
            if (w[k] == t) out.push_back(k + 1);
        return out;
    }
    // Takes a signed value because near subtracts distances from a position. A result of zero or
    // below then matches nothing instead of wrapping to a large number.
    static bool has(const std::vector<uint32_t> &v, int64_t p) {
        for (uint32_t x : v)
            if (int64_t(x) == p) return true;
        return false;
    }
    static bool phrase(const std::vector<std::string> &w, const std::vector<std::string> &terms) {
        // Adding on the left instead of subtracting on the right keeps the unsigned arithmetic
        // from wrapping when the text is shorter than the phrase.
        for (size_t k = 0; k + terms.size() <= w.size(); ++k) {
            bool all = true;
            for (size_t j = 0; j < terms.size() && all; ++j) all = w[k + j] == terms[j];
            if (all) return true;
        }
        return false;
    }
    // Each later term within limit - 1 positions before the one found for the previous term,
    // nearest first, from every occurrence of the first term.
    static bool near(const std::vector<std::string> &w, const std::vector<std::string> &terms,
                     const std::vector<uint32_t> &limits) {
        // Without limits every gap gets 5. With some given, the last one also serves the terms
        // that have no limit of their own.
        const uint32_t def = limits.empty() ? 5 : limits.back();
        std::vector<std::vector<uint32_t>> pos;
        for (const auto &t : terms) pos.push_back(at(w, t));
        for (uint32_t p : pos[0]) {
            int64_t q = p;
            bool ok = true;
            for (size_t j = 1; j < terms.size() && ok; ++j) {
                // limits[j - 1] governs the gap between term j - 1 and term j. For ember, dune,
                // amber with {2, 4} and words at 5, 4 and 1, dune is found one before ember and
                // amber three before dune, so the text matches.
                const uint32_t lim = j <= limits.size() ? limits[j - 1] : def;
                ok = false;
                // The test for 2 comes first because lim - 1 would wrap for a limit of 0. A limit
                // of 1 leaves no distance to try, so such a gap never matches.
                for (uint32_t k = 1; lim >= 2 && k <= lim - 1 && !ok; ++k)
                    if (has(pos[j], q - k)) {
                        // The search goes on from the nearest hit and does not come back to try a
                        // farther one. If a later term then fails, the next occurrence of the
                        // first term is tried.
                        q -= k;
                        ok = true;
                    }
            }
            if (ok) return true;
        }
        return false;
    }
};

// Holds an index next to the word lists it was built from, so that run, which asks the index, and
// expected, which asks the model, can be compared for the same terms.
struct Corpus {
    citest::Segment seg;
    ContentIndexPtr ci = nullptr;
    Model model;
    explicit Corpus(uint32_t seed, bool longDocument = true) {
        // The library installs the protocol when it loads; a test program links it from the
        // archive.
        ContentIndexDocSetSetPositionProtocol(ContentIndexDocSet_PositionRead);
        ci = seg.create();
        std::mt19937 rng(seed);
        uint64_t oid = 100;
        // Sets the text and records its words in one place, which keeps index and model in step.
        // The opening word goes into the text but not into the model.
        auto add = [&](std::vector<std::string> w) {
            std::string text = "opening";
            for (const auto &x : w) text += " " + x;
            uint64_t id = 0;
            EXPECT_EQ(citest::set_text(ci, oid++, text, 0, &id), 0);
            // Keyed by the id less the index's base, the same document numbers that run collects
            // from the result set.
            model.words[uint32_t(id - ci->base)] = std::move(w);
        };
        for (int batch = 0; batch < kBatches; ++batch) {
            for (int i = 0; i < 25; ++i) {
                std::vector<std::string> w;
                // Gives 2 to 10 words, so some texts are shorter than a three-word phrase.
                const int n = 2 + int(rng() % 9);
                for (int k = 0; k < n; ++k) w.push_back(kWords[rng() % kWords.size()]);
                add(w);
            }
            if (longDocument && batch == 0) {
                // The only "dune ember amber" sits past position 1024.
                std::vector<std::string> w(1100, "filler");
                // By the model's numbering these words stand at positions 1051 to 1053. The filler
                // is not in kWords, so it adds no match for another query.
                w[1050] = "dune", w[1051] = "ember", w[1052] = "amber";
                add(w);
            }
            EXPECT_EQ(citest::full_sync(ci), 0);
        }
    }

    // Assembles by hand what a term query needs: an iterator over the postings to find documents
    // and one over the positions to find places in them, each queue started at the term's newest
    // record.
    ContentIndexDocSetRef leaf(const std::string &word) {
        ContentIndexDocSetRef s = _ContentIndexDocSetCreate(ci, PositionTerm, 0);
        const auto [postings, positions] = term_offsets(ci, word);
        EXPECT_NE(postings, 0u) << word;
        // Both queues receive this one set. The postings queue gets a reference of its own through
        // TSRetain and the positions queue takes the one from the create, so no release follows
        // here.
        CIIndexSetRef docs =
            CIIndexSetCreateWithRange(nullptr, 0, ci->payloadCount + 1, kCIIndexSetKindArray);
        OQueue_PositionOffset_t q;
        oqinit_PositionOffset_t(&q, 4);
        oqpush_PositionOffset_t(&q, {postings, TSRetain(docs)});
        EXPECT_TRUE(PayloadIteratorInitWithOQueue__Positions(
            static_cast<PayloadIterator__Positions *>(s->leaf), &q, ci->payloadCount, ci->base,
            (ci->flags & kIndexFlagCompact) != 0));
        OQueue_AnnotatedPositionOffset_t pq;
        oqinit_AnnotatedPositionOffset_t(&pq, 4);
        check_oqpush_AnnotatedPositionOffset_t(&pq, {positions, docs, 0, 0, 0, 0});
        s->positionIterator = static_cast<PositionIterator *>(calloc(1, sizeof(PositionIterator)));
        PositionIteratorInitWithOQueue(s->positionIterator, &pq, ci->payloadCount, ci->base);
        return s;
    }
    // Serves both Phrase and Proximity. The leaves go into the new set without an extra retain, so
    // callers dispose of the returned set alone.
    ContentIndexDocSetRef phrase(uint32_t kind, const std::vector<std::string> &terms,
                                 const std::vector<uint32_t> &limits) {
        ContentIndexDocSetRef p = _ContentIndexDocSetCreate(ci, kind, 0);
        p->children.docSets = static_cast<ContentIndexDocSetRef *>(
            calloc(terms.size(), sizeof(ContentIndexDocSetRef)));
        for (const auto &t : terms) p->children.docSets[p->children.count++] = leaf(t);
        // With no limits the setter is not called and the set keeps its built-in default, which
        // the default-limit cases compare with the model's 5.
        const bool set = limits.empty() || ContentIndexDocSetSetProximities(
                                               p, uint32_t(limits.size()), limits.data());
        EXPECT_TRUE(set);
        return p;
    }
    // Works on clones of both payloads, and each call makes a new context that the caller has to
    // release.
    ContentIndexDocSetContextRef context() {
        return ContentIndexDocSetContextCreate(clonePayloadData(&ci->postings, true),
                                               clonePayloadData(&ci->positions, true), nullptr,
                                               ci->payloadCount, ci->highestMerged, 0);
    }
    // Steps the set to its end; the members on disk, and the steps it took.
    Docs run(ContentIndexDocSetRef set, int *steps = nullptr, size_t *found = nullptr) {
        ContentIndexDocSetContextRef ctx = context();
        ContentIndexDocSetIteratorRef it = ContentIndexDocSetCreateIterator(set, ctx);
        EXPECT_NE(it, nullptr);
        Docs out;
        size_t f = 0;
        int n = 0;
        // The cap of 100 ends the loop even if the set goes on reporting more.
        if (it) {
            while (n < 100 && ContentIndexDocSet_Step(it, &f) == kCIDocSetStepMore) ++n;
            // Counts the final step, the one that did not report more: a query that reports more
            // once and then ends gives 2.
            ++n;
            // The result may be null, which leaves the answer empty. The bounds of the set are
            // compared before the lookup, so it is not asked about a document outside its range.
            if (CIIndexSetRef v = ContentIndexDocSetVector(set))
                for (uint32_t d = 1; d <= ci->highestMerged; ++d)
                    if (d >= v->_start && d <= v->_end && CIIndexSetHasIndex(v, d)) out.insert(d);
            // A further call only counts again.
            size_t again = 0;
            EXPECT_EQ(ContentIndexDocSet_Step(it, &again), 0);
            EXPECT_EQ(again, f);
        }
        if (steps) *steps = n;
        if (found) *found = f;
        // The iterator goes before the context it was created with. The set stays with the caller,
        // who can still read its result vector afterwards.
        ContentIndexDocSetIteratorDispose(it);
        ContentIndexDocSetContextRelease(ctx);
        return out;
    }
    Docs expected(uint32_t kind, const std::vector<std::string> &terms,
                  const std::vector<uint32_t> &limits) const {
        Docs out;
        for (const auto &[d, w] : model.words)
            if (kind == Phrase ? Model::phrase(w, terms) : Model::near(w, terms, limits))
                out.insert(d);
        return out;
    }
};

struct PositionCase {
    const char *name;
    uint32_t kind;
    // In a Proximity case each later term is looked for before the previous one, so {amber, birch}
    // with limit 2 matches the text "birch amber" and not "amber birch".
    std::vector<std::string> terms;
    // One entry for each gap between terms; empty means that the set's default applies.
    std::vector<uint32_t> limits;
};
const PositionCase kCases[] = {
    {"two-word phrase", Phrase, {"amber", "birch"}, {}},
    {"the other order", Phrase, {"birch", "amber"}, {}},
    {"a word twice", Phrase, {"cedar", "cedar"}, {}},
    {"three-word phrase", Phrase, {"amber", "birch", "cedar"}, {}},
    {"three words past 1024", Phrase, {"dune", "ember", "amber"}, {}},
    {"proximity, default limit", Proximity, {"amber", "birch"}, {}},
    {"proximity [2]", Proximity, {"amber", "birch"}, {2}},
    {"proximity [1]", Proximity, {"amber", "birch"}, {1}},
    {"proximity [3]", Proximity, {"cedar", "dune"}, {3}},
    {"three-term proximity", Proximity, {"amber", "birch", "cedar"}, {}},
    {"three-term proximity [2 4]", Proximity, {"ember", "dune", "amber"}, {2, 4}},
};

// Every case runs on two corpora and is compared with the model by members and by the count the
// steps report.
TEST(CIPositions, PhrasesAndProximitiesMatchTheWordOrder) {
    for (uint32_t seed : {1u, 7u}) {
        Corpus c(seed);
        for (const PositionCase &pc : kCases) {
            SCOPED_TRACE(std::string(pc.name) + " seed " + std::to_string(seed));
            ContentIndexDocSetRef set = c.phrase(pc.kind, pc.terms, pc.limits);
            int steps = 0;
            size_t found = 0;
            const Docs got = c.run(set, &steps, &found);
            const Docs want = c.expected(pc.kind, pc.terms, pc.limits);
            EXPECT_EQ(got, want);
            // The reported count has to agree with the members on disk, so a document counted
            // twice or counted without being stored would show here.
            EXPECT_EQ(found, want.size());
            EXPECT_EQ(steps, 2);  // the updates window, then everything on disk
            // A limit of 1 allows no distance at all. Checking for an empty answer separately
            // catches the case where index and model wrongly agree on some document.
            if (pc.limits == std::vector<uint32_t>{1}) {
                EXPECT_TRUE(got.empty());
            }
            ContentIndexDocSetDispose(set);
        }
    }
}

TEST(CIPositions, LongDocumentPhraseIsFoundPastPosition1024) {
    Corpus c(3);
    ContentIndexDocSetRef set = c.phrase(Phrase, {"dune", "ember", "amber"}, {});
    const Docs got = c.run(set);
    ContentIndexDocSetDispose(set);
    // run collects documents from 1 up, so this initial 0 could not pass the check below if the
    // long text were missing from the model.
    uint32_t longDoc = 0;
    for (const auto &[d, w] : c.model.words)
        if (w.size() > 1000) longDoc = d;
    EXPECT_TRUE(got.count(longDoc));
}

// A phrase inside an intersection and an exception: the enclosing sets see only its decided
// members, and a constraint keeps documents outside it from ever being members.
TEST(CIPositions, PhraseInsideCombinedSetsAndUnderAConstraint) {
    Corpus c(5);
    // The phrase's documents are split by whether they also hold cedar: the intersection must
    // return the first part and the exception the second.
    const Docs phrase = c.expected(Phrase, {"amber", "birch"}, {});
    Docs withCedar, withoutCedar;
    for (const auto &[d, w] : c.model.words) {
        const bool has = !Model::at(w, "cedar").empty();
        if (phrase.count(d)) (has ? withCedar : withoutCedar).insert(d);
    }
    // If either part were empty, a combined set that returned nothing would pass, so the corpus
    // has to supply both.
    ASSERT_FALSE(withCedar.empty());
    ASSERT_FALSE(withoutCedar.empty());
    {
        ContentIndexDocSetRef sets[2] = {c.phrase(Phrase, {"amber", "birch"}, {}), c.leaf("cedar")};
        ContentIndexDocSetRef both = ContentIndexDocSetIntersectionLazy(2, sets);
        EXPECT_EQ(c.run(both), withCedar);
        // Reuses the two sets that have already been run to their end in the intersection, so they
        // must give the right answer again under a new context.
        ContentIndexDocSetRef except = ContentIndexDocSetExceptLazy(sets[0], sets[1]);
        ContentIndexDocSetDispose(both);
        EXPECT_EQ(c.run(except), withoutCedar);
        ContentIndexDocSetDispose(except);
        // The combined sets did not take over these references, so the test gives up its own once
        // both combinations are gone.
        for (auto *s : sets) ContentIndexDocSetDispose(s);
    }
    {
        // The constraint shares a leaf of the tree, as the optimiser leaves it.
        ContentIndexDocSetRef cedar = c.leaf("cedar");
        ContentIndexDocSetRef p = c.phrase(Phrase, {"amber", "birch"}, {});
        ContentIndexDocSetRef sets[2] = {p, cedar};
        // The union lets cedar itself run alongside the phrase it constrains. Its answer should be
        // exactly the cedar documents, and a phrase match without cedar would appear as an extra
        // one.
        ContentIndexDocSetRef root = ContentIndexDocSetUnionLazy(2, sets);
        p->constraints = static_cast<ContentIndexDocSetRef *>(calloc(1, sizeof(void *)));
        // The constraint array gets its own reference, separate from the test's and from the
        // union's use of the same leaf.
        p->constraints[0] = ContentIndexDocSetRetain(cedar);
        p->children.constraint_count = 1;
        Docs want;
        for (const auto &[d, w] : c.model.words)
            if (!Model::at(w, "cedar").empty()) want.insert(d);
        EXPECT_EQ(c.run(root), want);
        // The union alone cannot show which child supplied a document, so the phrase's own result
        // is examined: matches without cedar must be absent and those with it present.
        CIIndexSetRef r = ContentIndexDocSetVector(p);
        ASSERT_NE(r, nullptr);
        for (uint32_t d : withoutCedar) EXPECT_FALSE(CIIndexSetHasIndex(r, d)) << d;
        for (uint32_t d : withCedar) EXPECT_TRUE(CIIndexSetHasIndex(r, d)) << d;
        ContentIndexDocSetDispose(root);
        ContentIndexDocSetDispose(p);
        ContentIndexDocSetDispose(cedar);
    }
}

// Damaged position records under a running phrase query: the query ends, answers no document
// the texts do not hold in that order... or none, and never crashes or hangs.
TEST(CIPositions, DamagedPositionsEndTheQueryWithoutACrash) {
    enum Damage { kTruncate, kFlip, kZero };
    for (Damage damage : {kTruncate, kFlip, kZero}) {
        // Truncation draws no random numbers, so one seed covers it; the other two kinds choose
        // their bytes by seed and run twelve times.
        for (uint32_t seed = 0; seed < (damage == kTruncate ? 1u : 12u); ++seed) {
            SCOPED_TRACE(std::to_string(int(damage)) + " seed " + std::to_string(seed));
            // The corpus seed is fixed, so within one kind of damage the rounds differ only in
            // which bytes are hit.
            Corpus c(11, false);
            ContentIndexDocSetRef set = c.phrase(Phrase, {"amber", "birch"}, {});
            ContentIndexDocSetContextRef ctx = c.context();
            ContentIndexDocSetIteratorRef it = ContentIndexDocSetCreateIterator(set, ctx);
            ASSERT_NE(it, nullptr);
            size_t found = 0;
            // The first step is taken on intact records and must report more, so the damage falls
            // on a query that is already under way.
            ASSERT_EQ(ContentIndexDocSet_Step(it, &found), kCIDocSetStepMore);
            const int fd = citest::fd_of(c.ci->positions.file);
            const uint64_t size = c.ci->positions.payloadSize;
            std::mt19937 rng(seed);
            if (damage == kTruncate) {
                ASSERT_EQ(ftruncate(fd, 8), 0);
            } else {
                for (int k = 0; k < 64; ++k) {
                    // Offsets run from the first record to the last byte of the payload, so
                    // whatever lies before the records stays as it was.
                    const uint64_t at = kPayloadFirstRecord + rng() % (size - kPayloadFirstRecord);
                    uint8_t b = 0;
                    ASSERT_EQ(pread(fd, &b, 1, off_t(at)), 1);
                    // A flip changes exactly one bit, for example 0x05 with bit 1 becomes 0x07;
                    // the other kind overwrites the whole byte with zero.
                    b = damage == kFlip ? uint8_t(b ^ (1u << (rng() % 8))) : 0;
                    ASSERT_EQ(pwrite(fd, &b, 1, off_t(at)), 1);
                }
            }
            // The loop gives up after 100 steps, and a query that never ends then fails the check
            // below with r still reporting more instead of stalling the test run.
            int r = kCIDocSetStepMore;
            for (int i = 0; i < 100 && r == kCIDocSetStepMore; ++i)
                r = ContentIndexDocSet_Step(it, &found);
            EXPECT_EQ(r, 0);
            if (damage == kTruncate) {
                // With the records cut away no position can be confirmed, so no document may be a
                // member, and a null result counts as none. For flipped and zeroed bytes the test
                // requires only that the query ends.
                CIIndexSetRef v = ContentIndexDocSetVector(set);
                EXPECT_TRUE(!v || CIIndexSetCountItemsInRange(v, 1, c.ci->highestMerged) == 0);
            }
            ContentIndexDocSetIteratorDispose(it);
            ContentIndexDocSetContextRelease(ctx);
            ContentIndexDocSetDispose(set);
        }
    }
}

}  // namespace
