// The per-index walks over a real content index: documents with a title, a size and text
// inverted through the content-index object and flushed to its files, the title and size fields
// known to a scratch object store, query trees pre-iterated into term query nodes, the nodes
// matched lazily into document sets, the sets combined by the fuzzy evaluation and the result
// iterated to object ids, compared with a brute-force evaluation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TestLog.h"
#include "contentindex/CIDocSet.h"
#include "contentindex/CIQueryNode.h"
#include "contentindex/ContentIndexCommon.h"
#include "contentindex/ContentIndexTestUtil.h"
#include "core/index/KIPreIterate.h"
#include "core/index/KestrumIndex.h"
#include "core/index/UpdateTestUtil.h"
#include "query/KIQueryNode.h"
#include "store/datastore/DBInterface.h"

namespace {

using Oids = std::set<uint64_t>;

// Document i takes title i % 3, so each title belongs to 8 of the 24 documents. The titles share
// no word with the text words, which lets a test tell a title match from a text match.
const char *const kTitles[] = {"pear", "plum", "fig"};
// Bit w of the document number decides whether word w is in the text, so the order matters:
// harbour is bit 0, acorn bit 1, lime bit 2 and kiwi bit 3.
const char *const kWords[] = {"harbour", "acorn", "lime", "kiwi"};
// Numbers 0 to 15 give all sixteen combinations of the four words, and 16 to 23 repeat the first
// eight. Documents 0 and 16 have no words at all.
constexpr int kDocs = 24;

// The plain copy of what was indexed. The expected answers are computed from these values without
// touching the index.
struct Doc {
    uint64_t oid;
    std::string title;
    int64_t size;
    std::set<std::string> words;
};

// The lazy match's context, or one over the index's postings when no node was matched.
Oids resolve(ContentIndexPtr ci, ContentIndexDocSetRef root, ContentIndexDocSetContextRef lazy) {
    // Whichever context is used is released at the end, so a caller that passes one gives up its
    // reference and must not release it again.
    ContentIndexDocSetContextRef ctx =
        lazy ? lazy
             : ContentIndexDocSetContextCreate(clonePayloadData(&ci->postings, true), nullptr,
                                               nullptr, ci->payloadCount, ci->highestMerged, 0);
    ContentIndexDocSetIteratorRef it = ContentIndexDocSetCreateIterator(root, ctx);
    Oids out;
    auto drain = [&] {
        uint64_t oids[16], docIds[16];
        uint8_t checks[16];
        size_t count = 0;
        bool any = false;
        ContentIndexDocSetResolveOIDs_Step(it, oids, docIds, checks, 16, &count, &any, 0);
        // A failed insert means the iterator delivered the same object id twice, which the set
        // alone would hide.
        for (size_t i = 0; i < count; ++i) EXPECT_TRUE(out.insert(oids[i]).second) << oids[i];
        return count;
    };
    size_t found = 0;
    // The bound keeps an iterator that never reports its end from hanging the test.
    for (int steps = 0; steps < 10000; ++steps) {
        const int r = ContentIndexDocSet_Step(it, &found);
        // A full batch of 16 may have more behind it, so draining goes on until a short one. It
        // happens before the result is looked at, so that ids found by the last step are collected
        // too.
        while (drain() == 16) {
        }
        if (r != kCIDocSetStepMore) break;
    }
    // Takes what is still waiting between the iterator's two resolve positions. A batch that
    // yields nothing ends the loop even if the positions still differ, so it cannot spin.
    while (it->resolveEnd > it->resolveStart && drain() > 0) {
    }
    // The iterator was created on the context, so it goes first.
    ContentIndexDocSetIteratorDispose(it);
    ContentIndexDocSetContextRelease(ctx);
    return out;
}

// The index here is a bare object with only its store set, not one opened from a directory. The
// walks get the content index as a separate argument, so this is enough for them.
struct PreIterate : ::testing::Test {
    kitest::ScratchDir storeDir{"preiter-store"};
    updatetest::StorePtr store = updatetest::create_store(storeDir);
    std::unique_ptr<__KIIndex> index = std::make_unique<__KIIndex>();
    citest::Segment seg;
    ContentIndexPtr ci = nullptr;
    std::vector<Doc> docs;
    uint32_t titleId = 0, sizeId = 0;

    void SetUp() override {
        ASSERT_NE(store, nullptr);
        // The pointer is borrowed: the store belongs to the fixture's own handle, and the teardown
        // takes it out of the index again.
        index->store = store.get();
        // As in an index: the static strings and the index's own fields take the low ids. The
        // content index cannot look up attribute words of fields 2 to 6 (the ids its term kinds
        // share), so the fields searched here lie above.
        ASSERT_EQ(db_create_static_strings(store.get()), 0);
        for (const char *own : {"_kQVItemGroupId", "kQVItemContentType", "kQVItemContentTypeTree"})
            (void)db_create_id_for_field(store.get(), own, 0, DBF_STRING);
        titleId = db_create_id_for_field(store.get(), "kQVItemTitle", 0, DBF_STRING);
        sizeId = db_create_id_for_field(store.get(), "kQVItemSize", 0, DBF_INT64);
        // Guards the precondition explained above. If the built-in fields ever took fewer ids, the
        // setup would stop here instead of giving wrong lookups later.
        ASSERT_GT(titleId, 6u);
        ASSERT_GT(sizeId, 6u);
        ci = seg.create();
        ASSERT_NE(ci, nullptr);
        for (int i = 0; i < kDocs; ++i) {
            // Sizes run through 0, 10, 20, 30 and 40. Document 7, for example, has object id 1007,
            // title plum, size 20 and the words harbour, acorn and lime.
            Doc d{uint64_t(1000 + i), kTitles[i % 3], int64_t(10 * (i % 5)), {}};
            std::string text;
            for (int w = 0; w < 4; ++w)
                if ((i >> w) & 1) {
                    d.words.insert(kWords[w]);
                    text += std::string(kWords[w]) + " ";
                }
            // The text goes in under field id 0, apart from the two attributes, which use the ids
            // the store assigned.
            const pt::Obj value = pt::fields(
                {{titleId, pt::str(d.title)}, {sizeId, pt::num(d.size)}, {0, pt::str(text)}});
            uint64_t id = 0;
            ASSERT_EQ(citest::set_value(ci, d.oid, value.get(), 0, &id), 0);
            docs.push_back(d);
        }
        ASSERT_EQ(citest::full_sync(ci), 0);
    }
    void TearDown() override { index->store = nullptr; }

    // Evaluates the predicate on each document in memory and returns the ids that an exact index
    // answer must equal.
    Oids brute(const std::function<bool(const Doc &)> &pred) const {
        Oids out;
        for (const Doc &d : docs)
            if (pred(d)) out.insert(d.oid);
        return out;
    }
};

// What one pass through both walks leaves behind. The first walk supplies the node count and its
// post-check flag, the second the number of sets consumed and its own flag; comparing the two
// sides shows whether the walks agree.
struct Outcome {
    int64_t nodes = 0;
    bool prePostCheck = false, postCheck = false;
    int64_t consumed = 0;
    Oids oids;
    std::vector<std::string> reported;
};

// Marks leaves on a field: the parser leaves text and file-system attributes to later rewrites.
void mark(query_node_t tree, const char *field, uint32_t flags) {
    db_query_tree_apply_block(
        tree,
        [&](query_node_t n) -> intptr_t {
            // Inner nodes may carry no piece, and a piece may have no field, so both are tested
            // before the name is compared. The flags are added to those the parser already set.
            if (n->qp && n->qp->field && std::strcmp(n->qp->field, field) == 0)
                n->qp->flags |= flags;
            return 0;
        },
        nullptr);
}

// Takes a tree through the whole path: nodes from the first walk, one document set per node from
// the lazy match, one combined set from the second walk, then object ids. The tree stays the
// caller's; the nodes and sets are disposed of here.
Outcome run(PreIterate &t, query_node_t tree) {
    Outcome o;
    ContentIndexRef ref = reinterpret_cast<ContentIndexRef>(t.ci);
    int64_t count = 0, capacity = 0;
    ContentIndexQueryNodeRef *nodes = preIterateQueryForIndex(
        t.index.get(), ref, tree, nullptr, &o.prePostCheck, &count, &capacity, nullptr);
    o.nodes = count;
    // A non-empty node array must keep at least one spare place beyond its count.
    EXPECT_TRUE(count == 0 || count < capacity);
    // One place per node and in node order. The second walk takes the sets by position, so this
    // order is what ties a leaf to its match.
    std::vector<ContentIndexDocSetRef> sets(size_t(count), nullptr);
    ContentIndexDocSetContextRef lazy = nullptr;
    // A tree of constants makes no nodes. The context then stays null, and resolve builds its own
    // from the postings.
    if (count > 0) {
        lazy = ContentIndexMatchQueryNodesLazy(ref, nullptr, count, nodes, sets.data(), nullptr);
        EXPECT_NE(lazy, nullptr);
    }
    int64_t at = 0;
    // Walks the same tree again and moves the position forward for each set it takes. A different
    // number of sets taken than nodes made would pair later leaves with the wrong sets.
    ContentIndexDocSetRef root = evaluateFuzzyQueryForIndex(
        t.index.get(), ref, tree,
        [&](const char *q, ContentIndexDocSetRef s, uint32_t) {
            EXPECT_NE(s, nullptr);
            o.reported.push_back(q ? q : "");
        },
        sets.data(), &at, &o.postCheck);
    o.consumed = at;
    EXPECT_NE(root, nullptr);
    // Has to come before the disposals below, since the iteration still reads the combined set. It
    // also releases the lazy context, which is why no release follows here.
    o.oids = resolve(t.ci, root, lazy);
    ContentIndexDocSetDispose(root);
    ki_preiterate_release_matcher_sets(tree);
    for (ContentIndexDocSetRef s : sets) ContentIndexDocSetDispose(s);
    // The nodes are disposed of one by one; the array that held them is a separate malloc block
    // and is freed after them.
    for (int64_t i = 0; i < count; ++i) ContentIndexQueryNodeDispose(nodes[i]);
    std::free(nodes);
    return o;
}

TEST_F(PreIterate, TreesEvaluateToTheirBruteForceAnswer) {
    kitest::QuietLog quiet;
    struct Row {
        const char *query;
        int64_t nodes;
        bool postCheck;
        std::function<bool(const Doc &)> pred;
    };
    auto has = [](const char *w) {
        return std::function<bool(const Doc &)>([w](const Doc &d) { return d.words.count(w) > 0; });
    };
    const std::function<bool(const Doc &)> all = [](const Doc &) { return true; };
    const std::function<bool(const Doc &)> none = [](const Doc &) { return false; };
    // For the four-node row, harbour needs bit 0, kiwi must not have bit 3, and bit 1 or 2 must be
    // set: documents 3, 5, 7, 19, 21 and 23. An unseen field joined to a text leaf by AND still
    // expects one node, as the text leaf's set is made and consumed although the answer is empty.
    const Row rows[] = {
        {"kQVItemTextContent == \"acorn\"", 1, false, has("acorn")},
        // Text AND a file-system leaf: one node, post-check, the text set with all documents.
        {"kQVItemTextContent == \"acorn\" && kQVItemFSName == \"x\"", 1, true, has("acorn")},
        {"kQVItemFSName == \"x\" || kQVItemTextContent == \"acorn\"", 1, true, all},
        // AND with a "!=" right child: left EXCEPT the right leaf's documents; and mirrored.
        {"kQVItemTextContent == \"lime\" && kQVItemTextContent != \"kiwi\"", 2, false,
         [](const Doc &d) { return d.words.count("lime") && !d.words.count("kiwi"); }},
        {"kQVItemTextContent != \"kiwi\" && kQVItemTextContent == \"lime\"", 2, false,
         [](const Doc &d) { return d.words.count("lime") && !d.words.count("kiwi"); }},
        {"kQVItemTextContent != \"kiwi\" && kQVItemTextContent != \"lime\"", 2, false,
         [](const Doc &d) { return !d.words.count("lime") && !d.words.count("kiwi"); }},
        {"kQVItemTextContent == \"acorn\" || kQVItemTextContent == \"kiwi\"", 2, false,
         [](const Doc &d) { return d.words.count("acorn") || d.words.count("kiwi"); }},
        {"kQVItemTextContent != \"acorn\" || kQVItemTextContent == \"kiwi\"", 2, false,
         [](const Doc &d) { return !d.words.count("acorn") || d.words.count("kiwi"); }},
        {"(kQVItemTextContent == \"acorn\" || kQVItemTextContent == \"lime\") && "
         "(kQVItemTextContent == \"harbour\" && kQVItemTextContent != \"kiwi\")",
         4, false,
         [](const Doc &d) {
             return (d.words.count("acorn") || d.words.count("lime")) && d.words.count("harbour") &&
                    !d.words.count("kiwi");
         }},
        // Fields the store has never seen become constants in the first walk.
        {"kQVItemUnseen != \"a\"", 0, false, all},
        {"kQVItemUnseen == \"a\"", 0, false, none},
        {"kQVItemUnseen == \"a\" || kQVItemTextContent == \"kiwi\"", 1, false, has("kiwi")},
        {"kQVItemUnseen != \"a\" && kQVItemTextContent == \"kiwi\"", 1, false, has("kiwi")},
        {"kQVItemUnseen == \"a\" && kQVItemTextContent == \"kiwi\"", 1, false, none},
        {"InRange(kQVItemUnseen, 1, 2)", 0, false, none},
        {"* == \"*\"", 0, false, all},
        {"true", 0, false, all},
        {"false || kQVItemTextContent == \"lime\"", 1, false, has("lime")},
        // Attribute words and values: the field's own terms in the dictionary.
        {"kQVItemTitle == \"pear\"", 1, false, [](const Doc &d) { return d.title == "pear"; }},
        {"kQVItemSize >= 20", 1, false, [](const Doc &d) { return d.size >= 20; }},
        {"InRange(kQVItemSize, 10, 30)", 1, false,
         [](const Doc &d) { return d.size >= 10 && d.size <= 30; }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.query);
        query_node_t tree = db_make_query_node(row.query);
        ASSERT_NE(tree, nullptr);
        // The flags must be on the leaves before the first walk, which decides by them whether a
        // leaf is text, a file-system attribute or an ordinary field.
        mark(tree, "kQVItemTextContent", kQPContentText);
        mark(tree, "kQVItemFSName", kQPFileSystem);
        const Outcome o = run(*this, tree);
        EXPECT_EQ(o.nodes, row.nodes);
        EXPECT_EQ(o.consumed, row.nodes) << "both walks take the sets in one order";
        EXPECT_EQ(o.prePostCheck, row.postCheck);
        EXPECT_EQ(o.postCheck, std::strstr(row.query, "kQVItemFSName") != nullptr)
            << "the second walk flags only the file-system leaves";
        // Exact equality, also where a post-check is due: a file-system leaf counts as matching
        // all documents here, so the expected set is the wider one.
        EXPECT_EQ(o.oids, brute(row.pred));
        db_free_query_node(tree);
    }
}

// Builds by hand a range that the parser did not produce, and checks that both walks skip it
// alike. If only one did, the text leaf would be given the wrong set or none.
TEST_F(PreIterate, ARangeWithThreeValuesMakesNoNodeAndTakesNoSet) {
    kitest::QuietLog quiet;
    query_node_t tree =
        db_make_query_node("InRange(kQVItemSize, 10, 30) || kQVItemTextContent == \"plum\"");
    ASSERT_NE(tree, nullptr);
    mark(tree, "kQVItemTextContent", kQPContentText);
    // The range is the left operand of the OR. The two assertions confirm that shape before the
    // value list is changed.
    query_piece *qp = tree->lchild->qp;
    ASSERT_EQ(qp->op, kQueryOpInRange);
    ASSERT_EQ(qp->count, 2);
    qp->value_list = static_cast<char **>(std::realloc(qp->value_list, 3 * sizeof(char *)));
    qp->value_list[2] = strdup("40");
    // The count is raised only after the list has grown and its third place is filled.
    qp->count = 3;
    const Outcome o = run(*this, tree);
    EXPECT_EQ(o.nodes, 1);
    EXPECT_EQ(o.consumed, 1) << "the text leaf still gets its own set";
    // The word plum occurs only as a title, never in the text. The range would have matched the
    // sizes 10, 20 and 30, so an empty answer also shows that it added nothing.
    EXPECT_EQ(o.oids, Oids{}) << "no document holds the word";
    db_free_query_node(tree);
}

// A matcher standing in for the store's localized strings: every attribute leaf matches one
// localized string of the title field.
uint32_t one_localized(KIRef, ContentIndexRef, ContentIndexQueryNodeRef, const query_piece *,
                       KIUserCtxRef, uint32_t **fieldIds, int32_t **stringIds) {
    *fieldIds = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t)));
    *stringIds = static_cast<int32_t *>(std::malloc(sizeof(int32_t)));
    (*fieldIds)[0] = 7;
    (*stringIds)[0] = 42;
    // The number of entries in the two parallel arrays, one pair here.
    return 1;
}

// Checks that the two walks stay in step when one leaf owns two nodes: the title leaf takes sets 0
// and 1, and the text leaf set 2.
TEST_F(PreIterate, ALocalizedMatchAddsASecondNodeAndTheLeafTakesTheUnionOfTwoSets) {
    kitest::QuietLog quiet;
    // The matcher is shared by the whole process, so the previous one is kept and put back as soon
    // as the run is over.
    const KILocalizedFieldsMatcher previous = ki_set_localized_fields_matcher(one_localized);
    query_node_t tree =
        db_make_query_node("kQVItemTitle == \"fig\" || kQVItemTextContent == \"acorn\"");
    ASSERT_NE(tree, nullptr);
    mark(tree, "kQVItemTextContent", kQPContentText);
    const Outcome o = run(*this, tree);
    ki_set_localized_fields_matcher(previous);
    // Two for the title, its own and the localized one, plus one for the text.
    EXPECT_EQ(o.nodes, 3) << "text leaves get no localized node";
    EXPECT_EQ(o.consumed, 3);
    EXPECT_TRUE(tree->lchild->qp->flags & kQPLocalizedNodes);
    EXPECT_FALSE(tree->rchild->qp->flags & kQPLocalizedNodes);
    // The text leaf takes the third set: its answer is the word's documents (at least).
    const Oids acorn = brute([](const Doc &d) { return d.words.count("acorn") > 0; });
    // Inclusion rather than equality, because the title leaf's documents are in the union as well.
    // Had the text leaf taken set 1 by mistake, the acorn documents would be missing from it.
    EXPECT_TRUE(std::includes(o.oids.begin(), o.oids.end(), acorn.begin(), acorn.end()));
    EXPECT_EQ(o.reported, std::vector<std::string>{"acorn"}) << "only text and path leaves";
    db_free_query_node(tree);
}

// The nodes of attribute leaves: the term bytes the inversion writes for the field, a range for
// the comparisons, a one-value range on the group-id field.
TEST_F(PreIterate, AttributeLeavesBecomeNodesOnTheStoresFieldIds) {
    kitest::QuietLog quiet;
    // Lets the size field play the group-id field, so that the equality row below takes the route
    // that turns one value into a range.
    index->fieldIds[kKIFieldGroupId] = sizeId;
    const struct {
        const char *query;
        bool range;
        // The expected bytes are a 1, the field id as a single byte, then the word, so the id has
        // to fit in one byte. The inequality row expects the plain term of its word: the exclusion
        // is not part of the term.
        std::string term;  // first pattern's term bytes (string nodes)
    } rows[] = {
        {"kQVItemTitle == \"pear\"", false, std::string("\x01") + char(titleId) + "pear"},
        {"kQVItemTitle != \"fig\"", false, std::string("\x01") + char(titleId) + "fig"},
        {"kQVItemSize >= 20", true, ""},
        {"kQVItemSize < 20", true, ""},
        {"kQVItemSize == 20", true, ""},
        {"InRange(kQVItemSize, 10, 30)", true, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.query);
        query_node_t tree = db_make_query_node(row.query);
        ASSERT_NE(tree, nullptr);
        int64_t count = 0, capacity = 0;
        bool post = false;
        ContentIndexQueryNodeRef *nodes =
            preIterateQueryForIndex(index.get(), reinterpret_cast<ContentIndexRef>(ci), tree,
                                    nullptr, &post, &count, &capacity, nullptr);
        ASSERT_EQ(count, 1);
        EXPECT_FALSE(post);
        // Asserted first because the next line reads the first entry.
        ASSERT_GE(nodes[0]->entryCount, 1);
        const QueryNode &q = nodes[0]->entries[0].patterns[0];
        EXPECT_EQ((q.flags & kQNRange) != 0, row.range) << std::hex << q.flags;
        // An empty term marks the range rows, for which only the flag is checked.
        if (!row.term.empty()) {
            EXPECT_EQ(std::string(q.term, q.termLength), row.term);
        }
        ContentIndexQueryNodeDispose(nodes[0]);
        std::free(nodes);
        db_free_query_node(tree);
    }
}

TEST(PreIterateFlags, PieceModifiersBecomeContentIndexMatchFlags) {
    // Each row pairs piece flags with the match flags expected from them. Modifiers add up: the
    // word flag gives 0x10 and the diacritic flag 0x2, so both together give 0x12. Some flags
    // depend on the kind of leaf, and then the result is 0 without the right companion.
    const struct {
        uint32_t piece;
        uint32_t match;
    } rows[] = {
        {0, 0},
        {kQPCaseInsensitive, 0x1},
        {kQPDiacriticInsensitive, 0x2},
        {kQPWord, 0x10},
        {kQPWord | kQPDiacriticInsensitive, 0x12},
        {kQPCaseInsensitive | kQPDiacriticInsensitive, 0x3},
        {kQPNumberList, 0},  // 'n' counts on text only
        {kQPNumberList | kQPContentText, 0x1000},
        {kQPRegex, 0x2000},
        {kQPWildcard | kQPFileSystem, 0},
    };
    for (const auto &row : rows) {
        // Zeroed apart from the flags, so the result can depend on nothing else in the piece.
        query_piece qp{};
        qp.flags = row.piece;
        EXPECT_EQ(ki_preiterate_match_flags(&qp), row.match) << std::hex << row.piece;
    }
}

}  // namespace

namespace {

// A node type no tree holds, and a walk that runs out of sets, are fatal internal checks.
TEST_F(PreIterate, BadNodesAndAMissingSetAreFatal) {
    query_node_t tree = db_make_query_node("kQVItemTextContent == \"acorn\"");
    ASSERT_NE(tree, nullptr);
    mark(tree, "kQVItemTextContent", kQPContentText);
    ContentIndexRef ref = reinterpret_cast<ContentIndexRef>(ci);
    // The statement runs in a child process, so its abort leaves this process, the tree and the
    // index usable. The log is sent to stderr there because that is the stream the expected text
    // is matched against. The only set on offer is null, so the text leaf finds nothing to take.
    EXPECT_DEATH(
        {
            kitest::log_to_stderr();
            ContentIndexDocSetRef none[1] = {nullptr};
            int64_t at = 0;
            bool post = false;
            (void)evaluateFuzzyQueryForIndex(index.get(), ref, tree, nullptr, none, &at, &post);
        },
        "holder");
    // The real type is kept because the same tree is damaged for the second check and still has to
    // be freed afterwards.
    const uint16_t kept = tree->type;
    tree->type = 64;
    EXPECT_DEATH(
        {
            kitest::log_to_stderr();
            int64_t count = 0;
            int64_t capacity = 0;
            bool post = false;
            (void)preIterateQueryForIndex(index.get(), ref, tree, nullptr, &post, &count, &capacity,
                                          nullptr);
        },
        "Bad query node");
    // Restored before the free, so that the tree is released as the leaf it was parsed as.
    tree->type = kept;
    db_free_query_node(tree);
}

}  // namespace
