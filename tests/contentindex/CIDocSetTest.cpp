// Document sets: the simplifications of the lazy combinators, the set of one term query node,
// proximities, the constraints the optimisation gives phrase sets, and the hand-over of pending
// update hits.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "TestLog.h"
#include "contentindex/CIDocSet.h"

namespace {

// Holds one reference to each set registered and gives them up at the end. The order of disposal
// does not matter, since combined sets keep their own references to their children.
struct Sets {
    std::vector<ContentIndexDocSetRef> owned;
    // Takes over the caller's reference. A result that is one of the inputs is registered a second
    // time, which is right because the combinator returned it with an added reference.
    ContentIndexDocSetRef add(ContentIndexDocSetRef s) {
        owned.push_back(s);
        return s;
    }
    ContentIndexDocSetRef term(uint32_t flags = 0) {
        return add(_ContentIndexDocSetCreate(nullptr, Term, flags));
    }
    ContentIndexDocSetRef empty() { return add(ContentIndexDocSetCreateEmpty(nullptr)); }
    ContentIndexDocSetRef all() { return add(ContentIndexDocSetCreateAll(nullptr)); }
    ContentIndexDocSetRef skip() { return add(ContentIndexDocSetCreateSkip(nullptr)); }
    ContentIndexDocSetRef negatedSkip() {
        return add(ContentIndexDocSetCreateNegatedSkip(nullptr));
    }
    // There is no direct constructor in use here: a Mute comes out of intersecting a term with an
    // empty set.
    ContentIndexDocSetRef mute() {
        ContentIndexDocSetRef x = term(), e = empty();
        ContentIndexDocSetRef two[] = {x, e};
        return add(ContentIndexDocSetIntersectionLazy(2, two));
    }
    ~Sets() {
        for (ContentIndexDocSetRef s : owned) ContentIndexDocSetDispose(s);
    }
};

// What a combinator must return: either one of its inputs, named by same, or a new set described
// by the other fields.
struct Expect {
    uint32_t kind;
    std::vector<int> children;  // indexes into the inputs; -1: a child checked by kind only
    int same = -1;              // the result is input number same
    // With -1 the flags are not compared.
    int64_t flags = -1;
    std::vector<uint32_t> childKinds = {};
};

// The inputs are made by a function, so that each case gets new sets with their own reference
// counts.
struct CombinatorCase {
    const char *name;
    std::function<std::vector<ContentIndexDocSetRef>(Sets &)> inputs;
    std::function<ContentIndexDocSetRef(std::vector<ContentIndexDocSetRef> &)> combine;
    Expect expect;
};

// These four wrappers give the combinators one signature, so that a case can name the one it
// needs. X and N read the first inputs by index and need them to be there.
ContentIndexDocSetRef U(std::vector<ContentIndexDocSetRef> &v) {
    return ContentIndexDocSetUnionLazy(uint32_t(v.size()), v.data());
}
ContentIndexDocSetRef I(std::vector<ContentIndexDocSetRef> &v) {
    return ContentIndexDocSetIntersectionLazy(uint32_t(v.size()), v.data());
}
ContentIndexDocSetRef X(std::vector<ContentIndexDocSetRef> &v) {
    return ContentIndexDocSetExceptLazy(v[0], v[1]);
}
ContentIndexDocSetRef N(std::vector<ContentIndexDocSetRef> &v) {
    return ContentIndexDocSetNotLazy(v[0]);
}

TEST(CIDocSet, CombinatorsSimplify) {
    const CombinatorCase cases[] = {
        {"union of empty and mute is the mute argument",
         [](Sets &s) {
             return std::vector{s.empty(), s.mute()};
         },
         U,
         {Mute, {}, 1}},
        {"union of two mutes is a new mute of both",
         [](Sets &s) {
             // Neither mute can stand for the other, so both are kept below a new one, unlike two
             // empties, where the first is enough.
             return std::vector{s.mute(), s.mute()};
         },
         U,
         {Mute, {0, 1}}},
        {"union of two empties is the first",
         [](Sets &s) {
             return std::vector{s.empty(), s.empty()};
         },
         U,
         {Empty, {}, 0}},
        {"union with all is all and keeps both",
         [](Sets &s) {
             // The term adds no documents to All, but it is kept as a child.
             return std::vector{s.all(), s.term()};
         },
         U,
         {All, {0, 1}}},
        {"union of all alls is the first",
         [](Sets &s) {
             return std::vector{s.all(), s.all()};
         },
         U,
         {All, {}, 0}},
        {"union drops null and empty children",
         [](Sets &s) {
             // Inputs 0 and 3 remain, in their order, and their flags are merged: 1 | 2 = 3.
             return std::vector<ContentIndexDocSetRef>{s.term(1), nullptr, s.empty(), s.term(2)};
         },
         U,
         {Union, {0, 3}, -1, 3}},
        {"union keeping one child is that child",
         [](Sets &s) {
             return std::vector{s.empty(), s.term()};
         },
         U,
         {Term, {}, 1}},
        {"a skip counts as all",
         [](Sets &s) {
             // The flags 3 in the result come from the skip, as the term has flags 0.
             return std::vector{s.term(), s.skip()};
         },
         U,
         {All, {0, 1}, -1, 3}},
        {"intersection with all keeps one child",
         [](Sets &s) {
             // All restricts nothing, so it is dropped, yet the one child left stays wrapped in an
             // Intersection. A union in the same position returns the child itself.
             return std::vector{s.term(), s.all()};
         },
         I,
         {Intersection, {0}}},
        {"intersection with empty is mute",
         [](Sets &s) {
             return std::vector{s.term(), s.empty()};
         },
         I,
         {Mute, {0, 1}}},
        {"intersection with null is mute",
         [](Sets &s) {
             // The null counts as an empty set for the result but cannot be held, so the mute has
             // one child.
             return std::vector<ContentIndexDocSetRef>{s.term(), nullptr};
         },
         I,
         {Mute, {0}}},
        {"a negated skip counts as empty",
         [](Sets &s) {
             // The negated skip brings flags 3 into the mute, although it has no documents.
             return std::vector{s.term(), s.negatedSkip()};
         },
         I,
         {Mute, {0, 1}, -1, 3}},
        {"intersection of a set with itself holds it once",
         [](Sets &s) {
             // The handle is the same one twice, so this tests identity and not two equal terms.
             ContentIndexDocSetRef x = s.term();
             return std::vector{x, x};
         },
         I,
         {Intersection, {0}}},
        {"intersection of all empties is the first",
         [](Sets &s) {
             return std::vector{s.empty(), s.empty()};
         },
         I,
         {Empty, {}, 0}},
        {"except all is a new empty",
         [](Sets &s) {
             // Nothing is left to hold, so the result keeps no children, in contrast to the mute
             // of an intersection.
             return std::vector{s.term(), s.all()};
         },
         X,
         {Empty, {}}},
        {"all except x is not x",
         [](Sets &s) {
             // The first argument is implied by the Not, so only the subtracted term is kept, with
             // its flags.
             return std::vector{s.all(), s.term(3)};
         },
         X,
         {Not, {1}, -1, 3}},
        {"x except empty is x",
         [](Sets &s) {
             return std::vector{s.term(), s.empty()};
         },
         X,
         {Term, {}, 0}},
        {"empty except x is the empty",
         [](Sets &s) {
             return std::vector{s.empty(), s.term()};
         },
         X,
         {Empty, {}, 0}},
        {"except of two terms",
         [](Sets &s) {
             return std::vector{s.term(1), s.term(2)};
         },
         X,
         {Except, {0, 1}, -1, 3}},
        {"not of all is empty", [](Sets &s) { return std::vector{s.all()}; }, N, {Empty, {}}},
        {"not of empty is all",
         [](Sets &s) { return std::vector{s.negatedSkip()}; },
         N,
         {All, {}, -1, 0}},
        {"not of mute is a not", [](Sets &s) { return std::vector{s.mute()}; }, N, {Not, {0}}},
        {"not of a not is a not of a not",
         [](Sets &s) { return std::vector{s.add(ContentIndexDocSetNotLazy(s.term()))}; },
         N,
         {Not, {0}, -1, -1, {Not}}},
    };
    // The sets live for one case, so a failed case does not change the reference counts seen by
    // the next.
    for (const CombinatorCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sets sets;
        std::vector<ContentIndexDocSetRef> in = c.inputs(sets);
        // Counts are taken before combining, because some inputs already have more than one
        // reference through a parent. A null input gets 0 to keep the indexes in step.
        std::vector<int32_t> before;
        for (ContentIndexDocSetRef s : in) before.push_back(s ? s->refCount.load() : 0);
        ContentIndexDocSetRef r = sets.add(c.combine(in));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->magic, kCIDocSetMagic);
        EXPECT_EQ(r->docIdSetType, c.expect.kind);
        // When an input itself is returned, it must carry exactly one more reference, or disposing
        // both the input and the result would free it too early or not at all.
        if (c.expect.same >= 0) {
            EXPECT_EQ(r, in[c.expect.same]);
            EXPECT_EQ(r->refCount.load(), before[c.expect.same] + 1);
            continue;
        }
        // A new set starts with one reference and must differ from all inputs. Its children are
        // then compared by handle, so an equal copy would fail.
        EXPECT_EQ(r->refCount.load(), 1);
        for (ContentIndexDocSetRef s : in) EXPECT_NE(r, s);
        if (c.expect.flags >= 0) {
            EXPECT_EQ(r->flags, uint32_t(c.expect.flags));
        }
        ASSERT_EQ(r->children.count, c.expect.children.size());
        for (size_t i = 0; i < c.expect.children.size(); ++i) {
            EXPECT_EQ(r->children.docSets[i], in[c.expect.children[i]]) << i;
            if (i < c.expect.childKinds.size()) {
                EXPECT_EQ(r->children.docSets[i]->docIdSetType, c.expect.childKinds[i]);
            }
        }
    }
}

TEST(CIDocSet, PredicatesProximitiesAndUpdates) {
    Sets s;
    // A null handle counts as empty but not as all, and a mute is not empty by this test even
    // though it contains no document.
    EXPECT_TRUE(ContentIndexDocSetIsEmpty(nullptr));
    EXPECT_TRUE(ContentIndexDocSetIsEmpty(s.negatedSkip()));
    EXPECT_FALSE(ContentIndexDocSetIsEmpty(s.mute()));
    EXPECT_TRUE(ContentIndexDocSetIsAll(s.skip()));
    EXPECT_FALSE(ContentIndexDocSetIsAll(nullptr));
    EXPECT_FALSE(ContentIndexDocSetContainsDocId(s.mute(), 3));
    EXPECT_TRUE(ContentIndexDocSetContainsDocId(s.all(), 3));

    ContentIndexDocSetRef prox = s.add(_ContentIndexDocSetCreate(nullptr, Proximity, 0));
    // The children are put in by hand, so the slots take references of their own beside those that
    // Sets will give up.
    prox->children.docSets = static_cast<ContentIndexDocSetRef *>(calloc(2, sizeof(void *)));
    prox->children.docSets[0] = ContentIndexDocSetRetain(s.term());
    prox->children.docSets[1] = ContentIndexDocSetRetain(s.term());
    prox->children.count = 2;
    // Two children take two of the three limits: 4 and 5 are stored and the 6 is left out. A term
    // has no proximities, so the call refuses it.
    const uint32_t limits[] = {4, 5, 6};
    EXPECT_TRUE(ContentIndexDocSetSetProximities(prox, 3, limits));
    EXPECT_EQ(prox->proximityCount, 2u);
    EXPECT_EQ(prox->proximities[1], 5u);
    EXPECT_FALSE(ContentIndexDocSetSetProximities(s.term(), 3, limits));

    // Pending update hits move whole from one leaf to the leaf that replaces it.
    ContentIndexDocSetRef from = s.term(), to = s.term(),
                          other = s.add(ContentIndexDocSetNotLazy(from));
    // Document 9 goes in before 7, so the check of entry 0 further down shows that the order of
    // arrival is kept and not sorted.
    PayloadIterator__Changes *h = ContentIndexDocSetChanges(from);
    changesHandleUpdate(h, 9, 1, false);
    changesHandleUpdate(h, 7, 1, false);
    ContentIndexDocSetCopyUpdates(other, from);  // a target that takes nothing
    EXPECT_EQ(h->count, 2);
    ContentIndexDocSetCopyUpdates(to, from);
    // The hits are moved and not copied. The source must be empty afterwards, or the same updates
    // could be applied through both leaves.
    EXPECT_EQ(h->count, 0);
    EXPECT_EQ(ContentIndexDocSetChanges(to)->count, 2);
    EXPECT_EQ(changeHolderEntry(ContentIndexDocSetChanges(to), 0).docID, 9u);
    ContentIndexDocSetCopyUpdates(to, from);  // nothing pending: no effect
    EXPECT_EQ(ContentIndexDocSetChanges(to)->count, 2);
}

// EXPECT_DEATH runs the block in a child process and matches its stderr, so the log has to be sent
// there first or the message would not be seen.
TEST(CIDocSetDeathTest, CopyUpdatesIntoMuteIsAFatalCheck) {
    EXPECT_DEATH(
        {
            kitest::log_to_stderr();
            Sets s;
            ContentIndexDocSetRef from = s.term();
            changesHandleUpdate(ContentIndexDocSetChanges(from), 4, 1, false);
            ContentIndexDocSetCopyUpdates(s.mute(), from);
        },
        "ContentIndexQuery.*target->docIdSetType==Mute");
}

// The entries lie directly behind the node in one zeroed block, so a single free() releases it
// all. The docSetFlags of 3 let the test see where the flags of a node end up.
ContentIndexQueryNodeRef node_of(int32_t entries, uint32_t matchFlags, int32_t patterns = 1) {
    auto *n = static_cast<ContentIndexQueryNodeRef>(
        calloc(1, sizeof(ContentIndexQueryNode) + size_t(entries) * sizeof(QueryNodeEntry)));
    n->entryCount = entries;
    n->matchFlags = matchFlags;
    n->docSetFlags = 3;
    for (int32_t e = 0; e < entries; ++e) n->entries[e].patternCount = patterns;
    return n;
}

struct MakeCase {
    const char *name;
    int32_t entries, patterns;
    uint32_t matchFlags;
    uint32_t kind;
};

// A node fills several parallel arrays. The first slots belong to the entries, one each, and the
// slots after them to the further patterns of the entries.
TEST(CIDocSet, SetOfOneNode) {
    const MakeCase cases[] = {
        {"no entries", 0, 1, 0, Empty},
        {"one entry is its leaf", 1, 2, 0, Term},
        {"positions leaf", 1, 1, 0x40, PositionTerm},
        {"all entries", 3, 1, 0, Intersection},
        {"any entry", 3, 2, 0x400000, Union},
        {"phrase", 2, 1, 0xC0, Phrase},
        {"proximity", 2, 1, 0x1080, Proximity},
    };
    for (const MakeCase &c : cases) {
        SCOPED_TRACE(c.name);
        ContentIndexQueryNodeRef node = node_of(c.entries, c.matchFlags, c.patterns);
        // The largest case, three entries with two patterns, uses six slots; the rest stay null
        // and show up as unused in the clean-up.
        const uint32_t slots = 16;
        std::vector<void *> leaves(slots);
        std::vector<QueryNode> patterns(slots);
        std::vector<ContentIndexDocSetRef> sets(slots);
        std::vector<OQueue_offset_t *> queueOf(slots), positionQueues(slots);
        std::vector<OQueue_offset_t> queues(slots);
        // next counts from 0 for the entries and extra starts right behind them. With three
        // entries of two patterns next ends at 3 and extra at 6.
        uint32_t next = 0, extra = uint32_t(c.entries);
        ContentIndexDocSetRef r =
            CINMakeDocSet(nullptr, node, &next, &extra, leaves.data(), patterns.data(), sets.data(),
                          queueOf.data(), queues.data(), positionQueues.data());
        EXPECT_EQ(r->docIdSetType, c.kind);
        EXPECT_EQ(next, uint32_t(c.entries));
        EXPECT_EQ(extra, uint32_t(c.entries + c.entries * (c.patterns - 1)));
        EXPECT_EQ(r->refCount.load(), 1);
        // A single entry needs no combinator, so the result is the entry's own set and not a
        // wrapper around it.
        if (c.entries == 1) {
            EXPECT_EQ(r, sets[0]);
        }
        if (c.entries > 1) {
            EXPECT_EQ(r->children.count, uint32_t(c.entries));
            // Phrase and Proximity are made with flags 0 whatever the node says, while the sets of
            // their entries still get the 3.
            EXPECT_EQ(r->flags, c.kind == Phrase || c.kind == Proximity ? 0u : 3u);
        }
        for (int32_t e = 0; e < c.entries; ++e) {
            EXPECT_EQ(leaves[e], sets[e]->leaf);
            EXPECT_EQ(queueOf[e], &queues[e]);
            EXPECT_EQ(sets[e]->flags, 3u);
            // Either of the bits 0x40 and 0x1000 asks for a position queue. Among the cases this
            // holds for the positions leaf, the phrase and the proximity.
            EXPECT_EQ(positionQueues[e] != nullptr, (c.matchFlags & 0x1040) != 0);
            for (int32_t p = 1; p < c.patterns; ++p) {
                // With three entries of two patterns, the second pattern of entry 2 is in slot 3 +
                // 2 * 1 + 1 - 1 = 5. Further patterns share the leaf and the offset queue of their
                // entry.
                const uint32_t x = uint32_t(c.entries) + uint32_t(e * (c.patterns - 1) + p - 1);
                EXPECT_EQ(leaves[x], leaves[e]);
                EXPECT_EQ(queueOf[x], queueOf[e]);
            }
        }
        for (uint32_t i = 0; i < slots; ++i) {
            // Slots of further patterns point to the queue of their entry, so only a slot that
            // points to its own queue is disposed; otherwise a queue would be released twice.
            // Position queues are allocated one by one and need a free() as well.
            if (queueOf[i] == &queues[i]) oqdispose_offset_t(&queues[i]);
            if (positionQueues[i]) {
                oqdispose_offset_t(positionQueues[i]);
                free(positionQueues[i]);
            }
        }
        ContentIndexDocSetDispose(r);
        free(node);
    }
}

// The constraints are checked after the first pass, then the second pass takes them away and the
// third must not bring them back.
TEST(CIDocSet, OptimisingTwiceLeavesNoConstraints) {
    Sets s;
    auto phrase = [&] {
        ContentIndexDocSetRef p = s.add(_ContentIndexDocSetCreate(nullptr, Phrase, 0));
        p->children.docSets = static_cast<ContentIndexDocSetRef *>(calloc(2, sizeof(void *)));
        p->children.docSets[0] = ContentIndexDocSetRetain(s.term());
        p->children.docSets[1] = ContentIndexDocSetRetain(s.term());
        p->children.count = 2;
        return p;
    };
    ContentIndexDocSetRef p1 = phrase(), p2 = phrase(), p3 = phrase();
    ContentIndexDocSetRef a = s.term(), b = s.term();
    // The phrase stands between its siblings, so the constraint made for it has to skip the middle
    // child and keep a and b in order.
    std::vector<ContentIndexDocSetRef> in1{a, p1, b};
    ContentIndexDocSetRef inter = s.add(I(in1));
    ContentIndexDocSetRef ex = s.add(ContentIndexDocSetExceptLazy(inter, p2));  // p2 subtracted
    ContentIndexDocSetRef ex2 = s.add(ContentIndexDocSetExceptLazy(p3, a));     // p3 is child 0
    std::vector<ContentIndexDocSetRef> top{ex, ex2};
    ContentIndexDocSetRef root = s.add(U(top));

    ContentIndexOptimizeDocSet(root);
    // p1: inside the intersection (siblings a, b), inside child 0 of the except (not p2).
    ASSERT_EQ(p1->children.constraint_count, 2u);
    // The nearest ancestor comes first: the intersection, then the except around it. The union at
    // the root adds no constraint, because a document outside one branch may still come from the
    // other.
    EXPECT_EQ(p1->constraints[0]->docIdSetType, Intersection);
    EXPECT_EQ(p1->constraints[0]->children.count, 2u);
    EXPECT_EQ(p1->constraints[0]->children.docSets[0], a);
    EXPECT_EQ(p1->constraints[0]->children.docSets[1], b);
    EXPECT_EQ(p1->constraints[0]->childrenBorrowed, 1);
    // Whatever p2 matches is taken away from the except, so p1 need not look there. The subtracted
    // sets are gathered in a Union, even if there is just one.
    EXPECT_EQ(p1->constraints[1]->docIdSetType, Not);
    EXPECT_EQ(p1->constraints[1]->children.docSets[0]->docIdSetType, Union);
    EXPECT_EQ(p1->constraints[1]->children.docSets[0]->children.docSets[0], p2);
    // p2: a later child of the except: the except of child 0 alone.
    ASSERT_EQ(p2->children.constraint_count, 1u);
    // Subtracting matters only for documents of child 0, so that child limits p2; p2 itself is
    // left out of its own constraint.
    EXPECT_EQ(p2->constraints[0]->docIdSetType, Except);
    EXPECT_EQ(p2->constraints[0]->children.count, 1u);
    EXPECT_EQ(p2->constraints[0]->children.docSets[0], inter);
    // As child 0 of the other except, p3 is limited by the subtracted term alone.
    ASSERT_EQ(p3->children.constraint_count, 1u);
    EXPECT_EQ(p3->constraints[0]->docIdSetType, Not);

    // The count goes back to 0 and the pointer to the shared marker value, so the earlier
    // constraint sets can no longer be reached through the phrases.
    ContentIndexOptimizeDocSet(root);
    for (ContentIndexDocSetRef p : {p1, p2, p3}) {
        EXPECT_EQ(p->children.constraint_count, 0u);
        EXPECT_EQ(p->constraints, kCIDocSetNoConstraints);
    }
    ContentIndexOptimizeDocSet(root);
    for (ContentIndexDocSetRef p : {p1, p2, p3}) {
        EXPECT_EQ(p->children.constraint_count, 0u);
        EXPECT_EQ(p->constraints, kCIDocSetNoConstraints);
    }
}

}  // namespace
