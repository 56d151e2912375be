// Document-set iteration and the resolve steps: random trees over leaves whose postings are real
// records in several pulses of a content index, with pending update hits above the
// highest-merged mark, stepped with resolve steps of random capacity between, checked against a
// document-at-a-time evaluation; the resolve flags, group masks, memberships and the early stop;
// a postings file cut short under a running iterator.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ContentIndexTestUtil.h"
#include "TestLog.h"
#include "contentindex/CIDocSet.h"

namespace {

using Docs = std::set<uint32_t>;

// The small vocabulary makes the words overlap between documents, so Boolean combinations of them
// have members, and it makes it all but certain that each word has postings, which Corpus checks.
const std::vector<std::string> kWords = {"acorn", "pear", "plum", "fig", "kiwi", "lime"};

// The stored bytes of one word (the update set keeps terms in its byte order; the shorter terms
// beside it are the word's prefix terms).
std::string stored(ContentIndexPtr ci, const std::string &word) {
    // Of terms of equal length the first one met stays, and a word without terms gives an empty
    // string.
    std::string longest;
    for (const std::string &t : citest::terms_of(word, index_updateSetFlags(ci)))
        if (t.size() > longest.size()) longest = t;
    return longest;
}

// Two lookups: the trie gives the term id, and the term id store turns the id into the offset of
// the postings. A miss in either gives 0, which leaf() takes to mean that there is nothing to
// queue.
uint64_t term_offset(ContentIndexPtr ci, const std::string &word) {
    const std::string term = stored(ci, word);
    uint64_t first = 0, second = 0, offset = 0;
    if (bt_findTerm(&ci->trie, reinterpret_cast<const uint8_t *>(term.data()),
                    uint32_t(term.size()), &first, &second) != 0)
        return 0;
    if (!termIdStoreGetOffset(&ci->postings.termIds, TermId(first), &offset)) return 0;
    return offset;
}

// A content index of three flushed batches (three pulses) and one batch above the highest-merged
// mark, with deleted documents and one document whose object id is 0.
struct Corpus {
    citest::Segment seg;
    ContentIndexPtr ci = nullptr;
    // Ids here and in pending are relative to ci->base, the same numbering that indexes ci->oids
    // and the group codes.
    std::map<std::string, Docs> disk;     // documents in each term's postings
    std::map<std::string, Docs> pending;  // documents above the mark holding the term
    // The order of the steps matters. Documents are deleted after the sync that wrote their
    // postings, so their hits are still read and have to be dropped when ids are resolved. The
    // last batch is added after the final sync, so its hits can only reach a leaf as pending
    // updates.
    explicit Corpus(uint32_t seed) {
        ci = seg.create();
        std::mt19937 rng(seed);
        std::map<uint32_t, std::string> texts;
        uint64_t oid = 5000;
        // A failing ASSERT leaves this lambda only, not the constructor, so the test that builds a
        // Corpus has to look at HasFatalFailure() afterwards.
        auto add_batch = [&](int n) {
            for (int i = 0; i < n; ++i) {
                std::string text;
                const int words = 1 + int(rng() % 3);
                for (int w = 0; w < words; ++w) text += kWords[rng() % kWords.size()] + " ";
                uint64_t id = 0;
                ASSERT_EQ(citest::set_text(ci, oid++, text, 0, &id), 0);
                texts[uint32_t(id - ci->base)] = text;
            }
        };
        // Each batch holds 30 to 49 documents, so the three leave at least 90 below the mark, well
        // over the 60 demanded below.
        for (int batch = 0; batch < 3; ++batch) {
            add_batch(30 + int(rng() % 20));
            EXPECT_EQ(citest::full_sync(ci), 0);
        }
        const uint32_t merged = ci->highestMerged;
        EXPECT_GT(merged, 60u);
        for (int i = 0; i < 6; ++i) {
            // The same document can be drawn twice, so six rounds delete at most six documents.
            // Ids start at 1, as document 0 holds no text.
            const uint32_t d = 1 + uint32_t(rng() % merged);
            (void)deleteDocument(ci, ci->base + d, ci->oids[d]);
        }
        // Only the object id is overwritten; the postings of the document still name it, so an
        // iterator meets the hit and must not report it.
        ci->oids[1 + rng() % merged] = 0;
        add_batch(12);
        // The two expectations come from different sources: disk is read back from the postings,
        // while pending is worked out from the texts, because no postings were written for those
        // documents.
        for (const std::string &w : kWords) {
            const std::string t = stored(ci, w);
            for (uint32_t d : citest::postings_of(ci, t)) disk[w].insert(d);
            for (const auto &[d, text] : texts) {
                if (d <= merged) continue;
                if (citest::terms_of(text, index_updateSetFlags(ci)).count(t)) pending[w].insert(d);
            }
            EXPECT_FALSE(disk[w].empty()) << w;
        }
    }
    // A word without an entry in one of the maps adds nothing from there. The lookups use find
    // because operator[] would insert and cannot be used in a const method.
    Docs members(const std::string &w) const {
        Docs all;
        if (auto it = disk.find(w); it != disk.end()) all = it->second;
        if (auto it = pending.find(w); it != pending.end())
            all.insert(it->second.begin(), it->second.end());
        return all;
    }
    // A leaf over the term's postings; the pending hits wait in its change holder.
    ContentIndexDocSetRef leaf(const std::string &w, uint32_t flags) {
        // Each call builds a new payload iterator with its own offset queue and change holder, so
        // a round is not affected by how far an earlier one read.
        ContentIndexDocSetRef s = _ContentIndexDocSetCreate(ci, Term, flags);
        auto *it = static_cast<PayloadIterator *>(s->leaf);
        OQueue_offset_t q;
        oqinit_offset_t(&q, 4);
        if (uint64_t offset = term_offset(ci, w)) oqpush_offset_t(&q, offset);
        EXPECT_TRUE(PayloadIteratorInitWithOQueue(it, &q, ci->payloadCount, ci->base, false));
        // The change holder takes absolute document ids, so the base that was subtracted for the
        // maps is added back.
        for (uint32_t d : pending[w]) changesHandleUpdate(&it->changes, ci->base + d, 1, false);
        return s;
    }
    // The context gets its own clone of the postings, and the highest-merged mark tells it where
    // the postings end and the pending hits begin. Call it once the corpus is complete, since the
    // counts are read here.
    ContentIndexDocSetContextRef context() {
        return ContentIndexDocSetContextCreate(clonePayloadData(&ci->postings, true), nullptr,
                                               nullptr, ci->payloadCount, ci->highestMerged, 0);
    }
};

// The node rules of the iterator, one document at a time.
struct Reference {
    // Keyed by handle, so a leaf that stands at several places of a tree, as build_tree allows,
    // has one entry for all of them.
    std::map<ContentIndexDocSetRef, Docs> leaves;

    // The p passed through these methods tells whether a set is evaluated as negative. It starts
    // as root->negative and flips below a Not and for the subtracted children of an Except. In
    // Except(a, Not(b)) with p false, a gets false, Not(b) gets true and b gets false again.
    static bool child_polarity(uint32_t kind, uint32_t i, bool p) {
        if (kind == Not) return !p;
        if (kind == Except) return i == 0 ? p : !p;
        return p;
    }
    // Works out the flags of a combinator from its children. The test reads the result so: 0 means
    // no document needs a check, 3 means all reported ones do, and 1 means that check() decides
    // for each document. The range test needs the combinator kinds to lie together between Union
    // and Except.
    uint32_t flags(ContentIndexDocSetRef s, bool p) const {
        const uint32_t kind = s->docIdSetType;
        if (kind < Union || kind > Except) return s->flags;
        uint32_t f = 0;
        const uint32_t n = s->children.count;
        ContentIndexDocSetRef *c = s->children.docSets;
        if (kind == Union) {
            for (uint32_t i = 0; i < n; ++i) f |= flags(c[i], p);
            // The first child that meets a rule decides. With p false, leaves with flags 0 and 3
            // give f = 3, and the child with 0 turns the result into 1: a hit from one leaf is
            // settled, a hit from the other is not. With p true the same pair gives 3.
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t cf = flags(c[i], p);
                if (cf == 1 && p) return 3;
                if (cf != 3 && f != 0 && !p) return 1;
            }
            return f;
        }
        // Outside a Union the flags of the children are merged, and a child evaluated as negative
        // cannot pass on a 1: it is raised to 3. Except of a leaf with flags 0 and one with flags
        // 3 therefore gets 3.
        for (uint32_t i = 0; i < n; ++i) {
            const bool cp = child_polarity(kind, i, p);
            const uint32_t cf = flags(c[i], cp);
            f |= (cf == 1 && cp) ? 3 : cf;
        }
        return f;
    }
    // Membership in the set's evaluated ids; *has: whether the set has such ids at all.
    bool in(ContentIndexDocSetRef s, uint32_t d, bool p, bool *has = nullptr) const {
        const uint32_t kind = s->docIdSetType;
        if (has) *has = !(kind == Empty || kind == All || kind == Mute);
        if (kind == Term) return leaves.at(s).count(d) > 0;
        if (kind < Union || kind > Except) return false;
        const uint32_t n = s->children.count;
        ContentIndexDocSetRef *c = s->children.docSets;
        const uint32_t f = flags(s, p);
        if (kind == Union) {
            // With p true a flagged child is left out: of a leaf with flags 0 and one with flags
            // 3, only the documents of the first count. With p false both leaves contribute.
            for (uint32_t i = 0; i < n; ++i)
                if ((!p || flags(c[i], p) == 0) && in(c[i], d, p)) return true;
            return false;
        }
        if (p && f != 0) return false;
        // A flagged leaf cannot rule a document out before it is checked, so it is not subtracted.
        // Except(a, b) with p false and flags 3 on b holds all of a, and the flags of the whole
        // set, 3, ask for the check instead.
        auto undecided = [&](uint32_t i) {
            return c[i]->docIdSetType <= Term && flags(c[i], child_polarity(kind, i, p)) != 0;
        };
        // An intersection without children holds no document, unlike the usual convention for an
        // empty conjunction.
        if (kind == Intersection) {
            if (!n || !in(c[0], d, p)) return false;
            for (uint32_t i = 1; i < n; ++i)
                if (!in(c[i], d, p)) return false;
            return true;
        }
        // If the child is an undecided leaf, the Not holds every document, as none can be excluded
        // yet.
        if (kind == Not) return !(!undecided(0) && in(c[0], d, !p));
        bool h0 = false;
        if (!in(c[0], d, p, &h0)) return false;
        for (uint32_t i = 1; i < n; ++i)
            if (!undecided(i) && in(c[i], d, !p)) return false;
        return true;
    }
    // Tells whether document d needs a check in a set whose flags are exactly 1. For 0 and 3 the
    // answer does not depend on the document, so the method returns false and the caller goes by
    // the flags.
    bool check(ContentIndexDocSetRef s, uint32_t d, bool p) const {
        const uint32_t kind = s->docIdSetType;
        if (kind < Union || kind > Except || flags(s, p) != 1) return false;
        const uint32_t n = s->children.count;
        ContentIndexDocSetRef *c = s->children.docSets;
        if (kind != Union) {
            // One child is enough, but it must have flags 1 under its own polarity, which a Not or
            // Except may have flipped.
            for (uint32_t i = 0; i < n; ++i) {
                const bool cp = child_polarity(kind, i, p);
                if (flags(c[i], cp) == 1 && check(c[i], d, cp)) return true;
            }
            return false;
        }
        // The three passes go from weak to strong evidence, and a later one overrides an earlier
        // one. A hit in a child with flags 3 asks for a check, and a child with flags 1 then
        // answers for its own hits. All is tested by kind because in() does not report it.
        bool k = false;
        for (uint32_t i = 0; i < n; ++i)
            if (flags(c[i], p) == 3 && (c[i]->docIdSetType == All || in(c[i], d, p))) k = true;
        for (uint32_t i = 0; i < n; ++i) {
            if (flags(c[i], p) != 1) continue;
            if (in(c[i], d, p)) k = false;
            if (check(c[i], d, p)) k = true;
        }
        // This pass must come last, as a hit in an unflagged child settles the document. In a
        // union of leaf a with flags 0 and leaf b with flags 3, a document found only in b is
        // checked, and one found in both is not.
        for (uint32_t i = 0; i < n; ++i)
            if (flags(c[i], p) == 0 && in(c[i], d, p)) k = false;
        return k;
    }
};

struct Built {
    ContentIndexDocSetRef set;
    bool plain;  // no skips and no leaves that need checks: plain Boolean logic holds
    // Empty unless plain is true. Calling an empty std::function throws, so test plain or the
    // function itself first.
    std::function<bool(uint32_t)> truth;
};

// Builds a random tree and returns one reference that the caller must dispose. The depth bounds
// the recursion; above the bottom level, 5 picks out of 16 end the branch early.
Built build_tree(Corpus &c, Reference &ref, std::vector<ContentIndexDocSetRef> &leaves,
                 std::mt19937 &rng, int depth) {
    const uint32_t pick = rng() % 16;
    if (depth == 0 || pick < 5) {
        // Picks 0 and 1 become a skip or a negated skip one time in three and otherwise go on to
        // the leaf below. Neither kind of skip has a truth function, which makes all sets above it
        // not plain.
        if (pick == 0 && rng() % 3 == 0) {
            return {ContentIndexDocSetCreateSkip(c.ci), false, nullptr};
        }
        if (pick == 1 && rng() % 3 == 0) {
            return {ContentIndexDocSetCreateNegatedSkip(c.ci), false, nullptr};
        }
        // The tree takes a reference of its own, since the same leaf may be chosen again and the
        // list keeps its reference until the end of the round. The documents are copied into the
        // closure, so it does not depend on ref.
        ContentIndexDocSetRef leaf = leaves[rng() % leaves.size()];
        const Docs docs = ref.leaves.at(leaf);
        return {ContentIndexDocSetRetain(leaf), leaf->flags == 0,
                [docs](uint32_t d) { return docs.count(d) > 0; }};
    }
    // The operators are 0 for union, 1 for intersection, 2 for not and 3 for except. Not takes one
    // child, except two, and the other two operators take two or three.
    const uint32_t op = rng() % 4;
    const uint32_t n = op == 2 ? 1 : op == 3 ? 2 : 2 + rng() % 2;
    std::vector<Built> kids;
    for (uint32_t i = 0; i < n; ++i) kids.push_back(build_tree(c, ref, leaves, rng, depth - 1));
    std::vector<ContentIndexDocSetRef> sets;
    bool plain = true;
    // One child that is not plain is enough to leave truth unset below, because its own truth
    // function may be empty.
    for (const Built &b : kids) {
        sets.push_back(b.set);
        plain = plain && b.plain;
    }
    ContentIndexDocSetRef r = nullptr;
    std::function<bool(uint32_t)> truth;
    switch (op) {
        case 0:
            r = ContentIndexDocSetUnionLazy(n, sets.data());
            if (plain)
                truth = [kids](uint32_t d) {
                    for (const Built &b : kids)
                        if (b.truth(d)) return true;
                    return false;
                };
            break;
        case 1:
            r = ContentIndexDocSetIntersectionLazy(n, sets.data());
            if (plain)
                truth = [kids](uint32_t d) {
                    for (const Built &b : kids)
                        if (!b.truth(d)) return false;
                    return true;
                };
            break;
        case 2:
            r = ContentIndexDocSetNotLazy(sets[0]);
            if (plain) truth = [kids](uint32_t d) { return !kids[0].truth(d); };
            break;
        default:
            r = ContentIndexDocSetExceptLazy(sets[0], sets[1]);
            if (plain) truth = [kids](uint32_t d) { return kids[0].truth(d) && !kids[1].truth(d); };
            break;
    }
    // The combined set holds its own references to what it keeps, so the ones from building are
    // given up here. This also frees children that a simplification dropped.
    for (ContentIndexDocSetRef s : sets) ContentIndexDocSetDispose(s);
    return {r, plain, truth};
}

// Gathers the output of many resolve steps. An object id that comes back a second time is counted
// and its first check byte stays.
struct Resolved {
    std::map<uint64_t, uint8_t> checks;  // object id -> check byte
    uint64_t duplicates = 0;
};

// Makes the given number of resolve steps with buffers of one to six entries, so the walk is
// interrupted at many different places and has to go on from there without loss or repetition.
void resolve_some(ContentIndexDocSetIteratorRef it, uint32_t flags, std::mt19937 &rng,
                  Resolved &out, int calls) {
    for (int k = 0; k < calls; ++k) {
        const size_t capacity = 1 + rng() % 6;
        std::vector<uint64_t> oids(capacity), docIds(capacity);
        std::vector<uint8_t> checks(capacity);
        size_t count = 0;
        bool any = false;
        if (rng() % 5 == 0) {  // full buffers: nothing added, nothing passed over
            // The resolve position is kept for comparison: had the call moved resolveEnd without
            // room to store anything, the documents in between would be lost.
            const uint32_t end = it->resolveEnd;
            count = capacity;
            ContentIndexDocSetResolveOIDs_Step(it, oids.data(), docIds.data(), checks.data(),
                                               capacity, &count, &any, flags);
            ASSERT_EQ(count, capacity);
            ASSERT_EQ(it->resolveEnd, end);
            // Back to 0, so that the real call below fills the buffers from the start.
            count = 0;
        }
        ContentIndexDocSetResolveOIDs_Step(it, oids.data(), docIds.data(), checks.data(), capacity,
                                           &count, &any, flags);
        for (size_t i = 0; i < count; ++i)
            if (!out.checks.emplace(oids[i], checks[i]).second) ++out.duplicates;
    }
}

TEST(CIDocSetIterator, RandomTreesMatchADocumentAtATimeEvaluation) {
    kitest::QuietLog quiet;
    // Guards the test itself: if the corpus became too small to need several steps, the resolve
    // calls between steps would no longer be exercised.
    int pulsed = 0;  // runs that read the postings in more than one pulse
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        Corpus c(seed);
        if (HasFatalFailure()) return;
        std::mt19937 rng(seed * 7919);
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
            Reference ref;
            std::vector<ContentIndexDocSetRef> leaves;
            for (const std::string &w : kWords) {
                // About one leaf in six has flags 3, which makes its tree lose the plain property
                // and brings the check rules of Reference into play.
                const uint32_t flags = rng() % 6 == 0 ? 3 : 0;
                ContentIndexDocSetRef l = c.leaf(w, flags);
                leaves.push_back(l);
                ref.leaves[l] = c.members(w);
            }
            Built tree = build_tree(c, ref, leaves, rng, 3);
            ContentIndexDocSetRef root = tree.set;
            ContentIndexOptimizeDocSet(root);
            // The negated walk is left out for the three kinds that have no evaluated ids of their
            // own; in() gives them no members.
            const bool negated = rng() % 3 == 0 && root->docIdSetType != All &&
                                 root->docIdSetType != Empty && root->docIdSetType != Mute;
            if (negated) ContentIndexDocSetSetNegative(root);
            ContentIndexDocSetContextRef ctx = c.context();
            ContentIndexDocSetIteratorRef it = ContentIndexDocSetCreateIterator(root, ctx);
            ASSERT_NE(it, nullptr);
            const uint32_t flags = negated ? uint32_t(kCIResolveNegated) : 0u;
            Resolved got;
            size_t found = 0;
            int steps = 0;
            // Up to two resolve calls follow each step, the last one included, so resolving runs
            // while the set is only partly evaluated. The limit turns a step that makes no
            // progress into a failure instead of a hang.
            for (;;) {
                const int r = ContentIndexDocSet_Step(it, &found);
                ++steps;
                resolve_some(it, flags, rng, got, int(rng() % 3));
                if (r != kCIDocSetStepMore) break;
                ASSERT_LT(steps, 10000);
            }
            // Drains what the calls between the steps left over. The first pass runs even if the
            // range already looks empty, and the guard bounds the loop if resolveEnd stops moving.
            for (int guard = 0; guard < 100000 && (it->resolveEnd > it->resolveStart || guard == 0);
                 ++guard)
                resolve_some(it, flags, rng, got, 1);
            EXPECT_EQ(got.duplicates, 0u);
            if (steps > 2) ++pulsed;

            // Expected: every live document with an object id, by the node rules.
            std::map<uint64_t, uint8_t> want;
            // The polarity at the root is read from the set and not from negated, so the reference
            // starts from the same state as the iterator.
            const bool pol = root->negative;
            const uint32_t rootFlags = ref.flags(root, pol);
            for (uint32_t d = 1; d < c.ci->payloadCount; ++d) {
                // Low five bits of 0 in the group code mark a document that is not live. Both
                // conditions are tested here because a deletion and a zeroed object id are
                // separate reasons to leave a document out.
                if (!(index_groupCode(c.ci->groups, d) & 0x1F) || c.ci->oids[d] == 0) continue;
                // All has no members by the rules of in(), so it is added here.
                const bool all = root->docIdSetType == All;
                const bool member = all || ref.in(root, d, pol);
                const bool checked = rootFlags == 1 && ref.check(root, d, pol);
                // A negated walk wants the documents outside the set and also the members that
                // still need a check, since the check may put them outside. The byte is 1 for all
                // documents if the root flags are 3, for the checked ones if they are 1, and 0
                // otherwise.
                if (negated ? (!member || checked) : member)
                    want[c.ci->oids[d]] = rootFlags == 3 ? 1 : checked ? 1 : 0;
                // Checks the reference itself: without skips and flags its rules have to agree
                // with plain Boolean logic, or a match with the iterator would prove little.
                if (!negated && tree.plain && tree.truth && root->docIdSetType != Mute) {
                    ASSERT_EQ(member, tree.truth(d)) << "doc " << d;
                }
            }
            // The differences are gathered in one string, so a failure shows all wrong documents
            // of the round at once.
            std::string diff;
            for (const auto &[oid, check] : want)
                if (!got.checks.count(oid))
                    diff += " missing " + std::to_string(oid);
                else if (got.checks.at(oid) != check)
                    diff += " check " + std::to_string(oid);
            for (const auto &[oid, check] : got.checks)
                if (!want.count(oid)) diff += " extra " + std::to_string(oid);
            EXPECT_EQ(diff, "") << "kind " << root->docIdSetType << " negated " << negated
                                << " merged " << c.ci->highestMerged << " docs "
                                << c.ci->payloadCount;
            ContentIndexDocSetIteratorDispose(it);
            ContentIndexDocSetContextRelease(ctx);
            ContentIndexDocSetDispose(root);
            for (ContentIndexDocSetRef l : leaves) ContentIndexDocSetDispose(l);
        }
    }
    // There are 160 runs, four seeds of 40 rounds, and more than a quarter of them must have taken
    // at least three steps.
    EXPECT_GT(pulsed, 40);
}

TEST(CIDocSetIterator, AllAndEmptyRoots) {
    Corpus c(9);
    ContentIndexDocSetContextRef ctx = c.context();
    {
        ContentIndexDocSetRef all = ContentIndexDocSetCreateSkip(c.ci);
        ContentIndexDocSetIteratorRef it = ContentIndexDocSetCreateIterator(all, ctx);
        ASSERT_NE(it, nullptr);
        // A value that is not the answer, so the comparison shows that the step really wrote the
        // count.
        size_t found = 77;
        EXPECT_EQ(ContentIndexDocSet_Step(it, &found), 0);
        // The count covers the whole id range, document 0 and the documents that are not live
        // included; only resolving filters them, as the live count below shows.
        EXPECT_EQ(found, c.ci->payloadCount);
        std::mt19937 rng(1);
        Resolved got;
        while (it->resolveEnd > it->resolveStart) resolve_some(it, 0, rng, got, 1);
        size_t live = 0;
        for (uint32_t d = 1; d < c.ci->payloadCount; ++d)
            live += (index_groupCode(c.ci->groups, d) & 0x1F) && c.ci->oids[d];
        EXPECT_EQ(got.checks.size(), live);
        for (const auto &[oid, check] : got.checks) EXPECT_EQ(check, 1) << oid;
        ContentIndexDocSetIteratorDispose(it);
        // The iterator made before is disposed first, then the same set is turned negative and
        // walked by a new one: the complement of all documents is empty.
        ContentIndexDocSetSetNegative(all);
        it = ContentIndexDocSetCreateIterator(all, ctx);
        found = 5;
        EXPECT_EQ(ContentIndexDocSet_Step(it, &found), 0);
        EXPECT_EQ(found, 0u);
        ContentIndexDocSetIteratorDispose(it);
        ContentIndexDocSetDispose(all);
    }
    // Both roots count as empty. They finish in one step, and resolving must leave count at 0 even
    // without buffers for the check bytes and the flag.
    for (ContentIndexDocSetRef root :
         {ContentIndexDocSetCreateEmpty(c.ci), ContentIndexDocSetCreateNegatedSkip(c.ci)}) {
        ContentIndexDocSetIteratorRef it = ContentIndexDocSetCreateIterator(root, ctx);
        ASSERT_NE(it, nullptr);
        size_t found = 0;
        EXPECT_EQ(ContentIndexDocSet_Step(it, &found), 0);
        EXPECT_EQ(found, 0u);
        std::vector<uint64_t> oids(4), ids(4);
        size_t count = 0;
        ContentIndexDocSetResolveOIDs_Step(it, oids.data(), ids.data(), nullptr, 4, &count, nullptr,
                                           0);
        EXPECT_EQ(count, 0u);
        ContentIndexDocSetIteratorDispose(it);
        ContentIndexDocSetDispose(root);
    }
    // A null iterator reports that it is finished and does not touch the missing count.
    EXPECT_EQ(ContentIndexDocSet_Step(nullptr, nullptr), 0);
    ContentIndexDocSetContextRelease(ctx);
}

TEST(CIDocSetIterator, PostingsCutShortUnderARunningIterator) {
    // Postings past the reader's 64 KiB buffer, in several pulses: one common term, many rare.
    citest::Segment seg;
    ContentIndexPtr ci = seg.create();
    uint64_t oid = 1;
    // Twelve syncs of 400 documents give 4800 documents, all of them holding the word acorn. The
    // three numbered words are unique to each document and add many short postings around the long
    // one.
    for (int batch = 0; batch < 12; ++batch) {
        for (int i = 0; i < 400; ++i) {
            const std::string n = std::to_string(oid);
            uint64_t id = 0;
            ASSERT_EQ(citest::set_text(ci, oid, "acorn u" + n + " v" + n + " x" + n, 0, &id), 0);
            ++oid;
        }
        ASSERT_EQ(citest::full_sync(ci), 0);
    }
    ContentIndexDocSetRef leaf = _ContentIndexDocSetCreate(ci, Term, 0);
    OQueue_offset_t q;
    oqinit_offset_t(&q, 4);
    oqpush_offset_t(&q, term_offset(ci, "acorn"));
    ASSERT_TRUE(PayloadIteratorInitWithOQueue(static_cast<PayloadIterator *>(leaf->leaf), &q,
                                              ci->payloadCount, ci->base, false));
    ContentIndexDocSetContextRef ctx =
        ContentIndexDocSetContextCreate(clonePayloadData(&ci->postings, true), nullptr, nullptr,
                                        ci->payloadCount, ci->highestMerged, 0);
    ContentIndexDocSetIteratorRef it = ContentIndexDocSetCreateIterator(leaf, ctx);
    ASSERT_NE(it, nullptr);
    size_t found = 0;
    // The first step must leave work over; otherwise the cut would come after the last read and
    // test nothing.
    ASSERT_EQ(ContentIndexDocSet_Step(it, &found), kCIDocSetStepMore);
    // Only the first 4096 bytes stay, so reads further on fail while the iterator is in the middle
    // of its work.
    ASSERT_EQ(ftruncate(citest::fd_of(ci->postings.file), 4096), 0);
    kitest::LogCapture log(LOG_CI, 4);
    int r = kCIDocSetStepMore;
    // The damage has to end the walk: a step returns 0 within 100 tries, with the problem logged
    // and the process still running.
    for (int i = 0; i < 100 && r == kCIDocSetStepMore; ++i) r = ContentIndexDocSet_Step(it, &found);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(log.contains("Caught mach exception")) << log.text();
    std::vector<uint64_t> oids(8), ids(8);
    size_t count = 0;
    // How many documents were found before the cut is not fixed, so the only demand is that
    // resolving still works and stays within its buffers.
    ContentIndexDocSetResolveOIDs_Step(it, oids.data(), ids.data(), nullptr, 8, &count, nullptr, 0);
    EXPECT_LE(count, 8u);
    ContentIndexDocSetIteratorDispose(it);
    ContentIndexDocSetContextRelease(ctx);
    ContentIndexDocSetDispose(leaf);
}

// ---- Resolve flags, groups, masks, memberships ----

// A leaf whose hits are given (no postings); the iterator finishes at its first step.
ContentIndexDocSetRef hand_leaf(ContentIndexPtr ci, const Docs &docs, uint32_t flags = 0) {
    ContentIndexDocSetRef s = _ContentIndexDocSetCreate(ci, Term, flags);
    auto *it = static_cast<PayloadIterator *>(s->leaf);
    it->item.result =
        CIIndexSetCreateWithRange(nullptr, 0, ci->payloadCount, kCIIndexSetKindBitmap);
    it->flaggedOnly =
        CIIndexSetCreateWithRange(nullptr, 0, ci->payloadCount, kCIIndexSetKindBitmap);
    for (uint32_t d : docs) CIIndexSetAddIndex(it->item.result, d);
    return s;
}

struct Groups {
    citest::Segment seg;
    ContentIndexPtr ci;
    // Document d gets object id 99 + d, so document 1 has 100. oids_of and the id check in
    // run_grouped rely on this.
    explicit Groups(const std::vector<uint32_t> &codes) {  // code of doc 1, 2, ...
        ci = seg.create();
        for (size_t i = 0; i < codes.size(); ++i) {
            uint64_t id = 0;
            EXPECT_EQ(citest::set_text(ci, 100 + i, "w", 0, &id), 0);
            index_setGroupCode(ci, uint32_t(id - ci->base), codes[i]);
        }
    }
};

// After run_grouped the arrays are cut to the documents reported, in the order reported. members
// has one row for each set after the first.
struct GroupedRun {
    std::vector<uint64_t> oids;
    std::vector<uint8_t> checks;
    std::vector<char> groups;
    std::vector<std::vector<char>> members;
    int rc = 0;
};

// Walks the sets together and resolves them in one call. It needs at least one set, because the
// number of member rows is the number of sets minus one.
GroupedRun run_grouped(ContentIndexPtr ci, std::vector<ContentIndexDocSetRef> sets, uint32_t flags,
                       const int64_t *masks, size_t capacity, size_t minGroups = 0,
                       size_t earlyLimit = 0) {
    // The mark is put at the last document, so no document counts as pending: with eight documents
    // payloadCount is 9 and the mark is 8.
    ContentIndexDocSetContextRef ctx =
        ContentIndexDocSetContextCreate(clonePayloadData(&ci->postings, true), nullptr, nullptr,
                                        ci->payloadCount, ci->payloadCount - 1, 0);
    ContentIndexDocSetIteratorRef it =
        ContentIndexDocSetsCreateIterator(sets.data(), int64_t(sets.size()), ctx);
    size_t found = 0;
    EXPECT_EQ(ContentIndexDocSet_Step(it, &found), 0);
    GroupedRun r;
    r.oids.resize(capacity);
    r.checks.resize(capacity);
    r.groups.resize(capacity);
    r.members.assign(sets.size() - 1, std::vector<char>(capacity));
    // The pointers go into the inner vectors, which must not be resized until the call has
    // returned.
    std::vector<char *> m;
    for (auto &v : r.members) m.push_back(v.data());
    std::vector<uint64_t> ids(capacity);
    size_t count = 0;
    bool any = false;
    r.rc = ContentIndexDocSetResolveOIDsAndGroups_Step(
        it, r.oids.data(), ids.data(), r.checks.data(), r.groups.data(),
        m.empty() ? nullptr : m.data(), masks, capacity, &count, &any, flags, minGroups,
        earlyLimit);
    r.oids.resize(count);
    r.checks.resize(count);
    r.groups.resize(count);
    for (auto &v : r.members) v.resize(count);
    // Ties the two outputs together: object id 104 belongs to document 5, so the id beside it must
    // be the base plus 5.
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(ids[i], r.oids[i] - 100 + 1 + ci->base);
    ContentIndexDocSetIteratorDispose(it);
    ContentIndexDocSetContextRelease(ctx);
    return r;
}

// Keeps the order given. The expected lists run downwards because resolving goes from the highest
// document to the lowest.
std::vector<uint64_t> oids_of(std::initializer_list<uint32_t> docs) {
    std::vector<uint64_t> v;
    for (uint32_t d : docs) v.push_back(100 + d - 1);
    return v;
}

TEST(CIResolve, FlagsSkipSpecialFlaggedAndDeletedDocuments) {
    // doc:          1  2  3     4     5     6     7   8
    Groups g({3, 0, 17, 0x23, 0x22, 0x26, 2, 6});
    ContentIndexDocSetRef all = hand_leaf(g.ci, {1, 2, 3, 4, 5, 6, 7, 8});
    struct Case {
        uint32_t flags;
        std::vector<uint64_t> want;
    };
    // Document 2 has code 0 and is missing throughout. The codes 0x22 and 0x26, groups 2 and 6
    // with the bit 0x20, need their own keep flag, while 0x23 is dropped only by
    // kCIResolveSkipFlagged and 17 only by kCIResolveSkipSpecial.
    const Case cases[] = {
        {0, oids_of({8, 7, 4, 3, 1})},
        {kCIResolveSkipSpecial, oids_of({8, 7, 4, 1})},
        {kCIResolveSkipFlagged, oids_of({8, 7, 3, 1})},
        {kCIResolveKeepFlaggedGroup2, oids_of({8, 7, 5, 4, 3, 1})},
        {kCIResolveKeepFlaggedGroup6, oids_of({8, 7, 6, 4, 3, 1})},
    };
    for (const Case &c : cases) {
        GroupedRun r = run_grouped(g.ci, {all}, c.flags, nullptr, 16);
        EXPECT_EQ(r.oids, c.want) << c.flags;
    }
    // The group byte is the full stored code: document 4 gives 0x23, not the 3 that is left
    // without the bit.
    GroupedRun r = run_grouped(g.ci, {all}, 0, nullptr, 16);
    EXPECT_EQ(std::vector<char>(r.groups.begin(), r.groups.end()),
              (std::vector<char>{6, 2, 0x23, 17, 3}));
    ContentIndexDocSetDispose(all);
}

TEST(CIResolve, MasksMembershipsChecksAndEarlyStop) {
    Groups g({3, 4, 3, 4, 5, 3});
    ContentIndexDocSetRef first = hand_leaf(g.ci, {1, 2, 3, 4, 5, 6});
    ContentIndexDocSetRef second = hand_leaf(g.ci, {2, 5});
    ContentIndexDocSetRef third = hand_leaf(g.ci, {4});
    // Group 4 is masked for the first set: docs 2 and 4 need a further set that takes them.
    const int64_t masks[] = {1 << 4, 0, 1 << 4};
    // Document 2 is also in the second set, whose mask is open, so it stays. Document 4 is also in
    // the third set, but that masks group 4 too, so it goes.
    GroupedRun r = run_grouped(g.ci, {first, second, third}, 0, masks, 16);
    EXPECT_EQ(r.oids, oids_of({6, 5, 3, 2, 1}));
    EXPECT_EQ(r.members[0], (std::vector<char>{0, 1, 0, 1, 0}));
    EXPECT_EQ(r.members[1], (std::vector<char>{0, 0, 0, 0, 0}));
    // With this flag document 4 is reported after all, and its check byte 2 tells it from the
    // documents that passed a mask.
    r = run_grouped(g.ci, {first, second, third}, kCIResolveKeepMasked, masks, 16);
    EXPECT_EQ(r.oids, oids_of({6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(r.checks, (std::vector<uint8_t>{0, 0, 2, 0, 0, 0}));

    // Every check byte is 1 when the first set's flags are 3.
    ContentIndexDocSetRef checked = hand_leaf(g.ci, {1, 3}, 3);
    r = run_grouped(g.ci, {checked}, 0, nullptr, 16);
    EXPECT_EQ(r.checks, (std::vector<uint8_t>{1, 1}));

    // A damaged groups file: a code outside 1 to 19 skips the document, the call goes on.
    index_setGroupCode(g.ci, 3, 25);
    const int64_t none[] = {0, 0, 0};
    kitest::LogCapture log;
    r = run_grouped(g.ci, {first, second, third}, 0, none, 16);
    EXPECT_EQ(r.oids, oids_of({6, 5, 4, 2, 1}));
    EXPECT_EQ(log.count("bad group code"), 1u);
    for (ContentIndexDocSetRef s : {first, second, third, checked}) ContentIndexDocSetDispose(s);

    // Early stop: eleven members of one group with minimum 4 groups and limit 10.
    Groups same(std::vector<uint32_t>(30, 3));
    Docs docs;
    for (uint32_t d = 1; d <= 30; ++d) docs.insert(d);
    ContentIndexDocSetRef many = hand_leaf(same.ci, docs);
    // All documents are in one group, so the minimum of 4 groups is out of reach. The call stops
    // as soon as the count passes 10, which is at 11, and returns 1.
    r = run_grouped(same.ci, {many}, 0, nullptr, 64, 4, 10);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.oids.size(), 11u);
    // Without a minimum of groups the call reads on to the end: all 30 documents fit into the 64
    // entries.
    r = run_grouped(same.ci, {many}, 0, nullptr, 64, 0, 64);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.oids.size(), 30u);
    ContentIndexDocSetDispose(many);
}

// A negated walk reports the non-members; a full group's mask drops its documents there too,
// as in a normal walk, and an open group keeps them.
TEST(CIResolve, NegatedWalkDropsOnlyTheMaskedGroups) {
    Groups g({3, 4, 3, 4, 5, 3});
    ContentIndexDocSetRef members = hand_leaf(g.ci, {2, 5});
    // Documents 1, 3, 4 and 6 are outside the set, and only document 4 of them is in group 4.
    // Masking groups 3 and 4 leaves nothing, and masking group 5 changes nothing, as its one
    // document is a member.
    const struct {
        int64_t mask;
        std::vector<uint64_t> want;
    } cases[] = {
        {0, oids_of({6, 4, 3, 1})},
        {1 << 4, oids_of({6, 3, 1})},
        {(1 << 3) | (1 << 4), {}},
        {1 << 5, oids_of({6, 4, 3, 1})},
    };
    for (const auto &c : cases) {
        const int64_t masks[] = {c.mask};
        GroupedRun r = run_grouped(g.ci, {members}, kCIResolveNegated, masks, 16);
        EXPECT_EQ(r.oids, c.want) << "mask " << c.mask;
    }
    ContentIndexDocSetDispose(members);
}

TEST(CIResolve, LegacyFiveBitGroupCodes) {
    Groups g({3, 3, 3, 3, 3, 3, 3, 3});
    // Hand-made legacy map: six 5-bit codes a word.
    const uint32_t codes[] = {0, 3, 15, 0x13, 0, 0x16, 0x17, 1, 9};  // doc 0 to 8
    std::vector<uint32_t> legacy(2, 0);
    // Document 7 lands in word 7 / 6 = 1 at bit (7 % 6) * 5 = 5. Two words have room for twelve
    // codes, enough for the nine used.
    for (uint32_t d = 0; d < 9; ++d) legacy[d / 6] |= codes[d] << ((d % 6) * 5);
    // The index's own map has to be put back before the test ends: legacy is destroyed before g,
    // and the index would be left with a pointer to freed memory.
    uint32_t *saved = g.ci->groups;
    g.ci->groups = legacy.data();
    g.ci->version = 63;
    ContentIndexDocSetRef s = hand_leaf(g.ci, {1, 2, 3, 4, 5, 6, 7, 8});
    // In this layout the bit 0x10 does what 0x20 does in the other one. Code 15 is skipped as
    // special and 0x16 is dropped with or without the skip flags, while 0x13 and 0x17 go only when
    // flagged documents are skipped.
    GroupedRun r = run_grouped(g.ci, {s}, kCIResolveSkipSpecial, nullptr, 16);
    EXPECT_EQ(r.oids, oids_of({8, 7, 6, 3, 1}));
    EXPECT_EQ(r.groups, (std::vector<char>{9, 1, 0x17, 0x13, 3}));
    r = run_grouped(g.ci, {s}, kCIResolveSkipFlagged, nullptr, 16);
    EXPECT_EQ(r.oids, oids_of({8, 7, 2, 1}));
    g.ci->groups = saved;
    g.ci->version = 95;
    ContentIndexDocSetDispose(s);
}

}  // namespace
