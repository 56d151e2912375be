// Shared query-node sets: equal subtrees exist once and are counted per tree; releasing a tree
// gives back its counts; evaluation through the set meets a shared leaf once per object. Cost
// words of pieces and of content-index values.
#include <gtest/gtest.h>

#include "query/QueryNodeSet.h"
#include "query/QueryTestUtil.h"

namespace {

// Puts query trees into a counted set in which equal subtrees become one node, then checks counts,
// costs, evaluation and descriptions. Retaining builds the set's own nodes and leaves the given
// tree with the caller, who frees it with db_free_query_node; the returned root goes back through
// query_node_unique_release while the set exists. SetPtr drops the test's reference to the set at
// scope end. The cost table at the end works on plain trees and needs no set.
struct SetCloser {
    void operator()(query_node_unique_set *s) const { query_node_unique_set_release(s); }
};
using SetPtr = std::unique_ptr<query_node_unique_set, SetCloser>;

TSIndex count_of(query_node_unique_set *set, query_node_t n) {
    // The bag behind the set holds a node once for each retained use, so this count is the node's
    // number of users.
    return TSBagGetCountOfValue(_query_node_unique_set_get_source(set), n);
}

TEST(NodeSet, SameQueryTwiceSharesTheRoot) {
    SetPtr set(query_node_unique_set_create(nullptr));
    query_node_t a = db_make_query_node("kind == pdf && size > 10");
    query_node_t b = db_make_query_node("kind == pdf && size > 10");
    query_node_t ra = query_node_unique_retain(set.get(), a);
    query_node_t rb = query_node_unique_retain(set.get(), b);
    ASSERT_NE(ra, nullptr);
    EXPECT_EQ(ra, rb);
    EXPECT_NE(ra, a) << "the given tree is not taken";
    EXPECT_EQ(count_of(set.get(), ra), 2);
    EXPECT_EQ(count_of(set.get(), ra->lchild), 2);
    // Three distinct nodes, the AND and its two leaves, each counted twice.
    EXPECT_EQ(TSBagGetCount(_query_node_unique_set_get_source(set.get())), 6);
    db_free_query_node(a);
    db_free_query_node(b);
    query_node_unique_release(set.get(), ra);
    // ra and rb are the same pointer, so one release leaves the root usable for the second holder,
    // as the evaluation below shows.
    EXPECT_EQ(count_of(set.get(), rb), 1);
    EvalStore store;
    ObjBuilder obj(store.get(), 3);
    obj.str("kind", "pdf").num<int32_t>("size", DBF_INT32, 11);
    db_lazy_obj lazy{obj.get(), nullptr, 0};
    EXPECT_TRUE(query_node_unique_eval(set.get(), store.get(), &lazy, rb, nullptr, nullptr, true));
    query_node_unique_release(set.get(), rb);
    EXPECT_EQ(TSBagGetCount(_query_node_unique_set_get_source(set.get())), 0);
}

TEST(NodeSet, OneSharedLeafHalvesItsCostAndIsEvaluatedOncePerObject) {
    SetPtr set(query_node_unique_set_create(nullptr));
    query_node_t a = db_make_query_node("kind == pdf && size > 10");
    query_node_t b = db_make_query_node("kind == pdf || size < 3");
    // Costs are set on the given trees before retaining, because the set takes them over from
    // there.
    a->lchild->cost = 8;
    b->lchild->cost = 8;
    query_node_t ra = query_node_unique_retain(set.get(), a);
    query_node_t rb = query_node_unique_retain(set.get(), b);
    EXPECT_EQ(ra->lchild, rb->lchild);
    EXPECT_NE(ra, rb);
    EXPECT_NE(ra->rchild, rb->rchild);
    // 8 divided by the two trees that use the leaf. The piece's own cost stays at 5, and rb's
    // total is built from the halved value.
    EXPECT_EQ(ra->lchild->cost, 4u);
    EXPECT_EQ(rb->cost, rb->lchild->cost + rb->rchild->cost);
    EXPECT_EQ(ra->lchild->qp->cost, 5);
    // The shared leaf as a counting matcher: one call for both trees on one object key.
    int calls = 0;
    query_piece *shared = ra->lchild->qp;
    shared->flags |= kQPHasMatcher;
    shared->matcher = [](datastore_info *, db_lazy_obj *, query_piece *qp, void **, void *) {
        ++*static_cast<int *>(qp->cache_data);
        return 1;
    };
    shared->cache_data = &calls;
    EvalStore store;
    ObjBuilder obj(store.get(), 3);
    obj.num<int32_t>("size", DBF_INT32, 11);
    for (query_node_t t : {ra, rb}) {
        // Both trees are evaluated under key 99, which lets the second reuse the leaf's answer.
        // With key 0 the leaf would be evaluated again.
        db_lazy_obj lazy{obj.get(), nullptr, 99};
        EXPECT_TRUE(
            query_node_unique_eval(set.get(), store.get(), &lazy, t, nullptr, nullptr, false));
    }
    EXPECT_EQ(calls, 1);
    // Detached before the releases, which may free the shared piece while it points at a local
    // counter.
    shared->cache_data = nullptr;
    query_node_unique_release(set.get(), ra);
    query_node_unique_release(set.get(), rb);
    db_free_query_node(a);
    db_free_query_node(b);
}

TEST(NodeSet, ConstantsAreSharedAndTheLastReleaseFreesEverything) {
    SetPtr set(query_node_unique_set_create(nullptr));
    query_node_t a = db_make_query_node("true && (x == 1 || false)");
    query_node_t b = db_make_query_node("false || true");
    query_node_t ra = query_node_unique_retain(set.get(), a);
    query_node_t rb = query_node_unique_retain(set.get(), b);
    EXPECT_EQ(ra->lchild, rb->rchild);          // TRUE
    EXPECT_EQ(ra->rchild->rchild, rb->lchild);  // FALSE
    // Trees still held when the set goes: the bag frees every node (a leak shows under ASan).
    query_node_unique_set *second = query_node_unique_set_retain(set.get());
    query_node_unique_set_release(second);
    set.reset();
    db_free_query_node(a);
    db_free_query_node(b);
}

TEST(NodeSet, Descriptions) {
    SetPtr set(query_node_unique_set_create(nullptr));
    query_node_t a = db_make_query_node("kind == pdf && true");
    query_node_t ra = query_node_unique_retain(set.get(), a);
    char text[512];
    TSStringRef leaf = ki_lqn_copy_description(ra->lchild);
    ASSERT_TRUE(TSStringGetCString(leaf, text, sizeof text, kTSStringEncodingUTF8));
    EXPECT_NE(std::strstr(text, "type:4"), nullptr) << text;
    EXPECT_NE(std::strstr(text, "fn:kind s:pdf"), nullptr) << text;
    TSRelease(leaf);
    TSStringRef inner = ki_lqn_copy_description(ra);
    ASSERT_TRUE(TSStringGetCString(inner, text, sizeof text, kTSStringEncodingUTF8));
    // Only leaves carry a query piece, so an inner node's description has no such part.
    EXPECT_EQ(std::strstr(text, "qp:"), nullptr) << text;
    TSRelease(inner);
    query_node_unique_release(set.get(), ra);
    db_free_query_node(a);
}

// Expected costs of one leaf. A leading star costs 95, a trailing one 46, and stars at both ends
// or a lone star 99; a value without a star costs minus its length, abcd giving -4. For
// kQVItemTextContent the piece cost is a hundred times that, so 46 becomes 4600 and -4 becomes
// -400. For kind it is 9 with a star and 5 without.
const struct CostCase {
    const char *query;
    int32_t ci_cost;
    int32_t piece_cost;
} kCosts[] = {
    {"kQVItemTextContent == \"*abc*\"", 99, 9900},
    {"kQVItemTextContent == \"*abc\"", 95, 9500},
    {"kQVItemTextContent == \"abc*\"", 46, 4600},
    {"kQVItemTextContent == \"abcd\"", -4, -400},
    {"kQVItemTextContent == \"*\"", 99, 9900},
    {"kind == \"*abc\"", 95, 9},
    {"kind == \"abc*\"", 46, 9},
    {"kind == \"abc\"", -3, 5},
    {"InRange(size, 1, 2)", 0, 0},
};

TEST(NodeCost, ContentIndexAndPieceCosts) {
    for (const auto &c : kCosts) {
        query_node_t t = db_make_query_node(c.query);
        ASSERT_NE(t, nullptr) << c.query;
        EXPECT_EQ(assess_ci_cost(t->qp), c.ci_cost) << c.query;
        // Writes the result into the piece, so it has to run before qp->cost is read.
        _assessNodeCost(t);
        EXPECT_EQ(t->qp->cost, c.piece_cost) << c.query;
        db_free_query_node(t);
    }
    EXPECT_EQ(assess_ci_cost(nullptr), 0);
}

}  // namespace
