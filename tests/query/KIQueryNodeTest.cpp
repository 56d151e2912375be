// Query nodes: planning into (primary, secondary) pairs with sources and costs, compilation for
// the three consumers, the file-system range rewrites and the negation rewrite.
#include "query/KIQueryNode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query/QueryDecorate.h"

namespace {

using ki::query::query_tree_describe;
using ki::query::querynode_describe;

// The decorated working tree of a query string.
query_node_t decorated(const char *text) {
    query_node_t t = db_make_query_node(text);
    EXPECT_NE(t, nullptr) << text;
    decorateExpandingFunctions(&t);
    return t;
}

// "primary / secondary" per pair, one line each.
std::vector<std::string> plan(const char *text, bool hasScopes = false) {
    query_node_t t = decorated(text);
    ki_querynode n = translateSDBQuery(t);
    db_free_query_node(t);
    ki_querynode_pair *pairs = nullptr;
    int64_t count = rewriteForSources(n, &pairs, hasScopes);
    kiquerynode_release(n);
    std::vector<std::string> out;
    for (int64_t i = 0; i < count; ++i)
        out.push_back(querynode_describe(pairs[i].primary) + " / " +
                      querynode_describe(pairs[i].secondary));
    ki_querynode_pairs_free(pairs, count);
    return out;
}

struct PlanCase {
    const char *query;
    std::vector<std::string> pairs;
};

const PlanCase kPlans[] = {
    // A file-system name OR text content: regrouped by source and cut into two searches.
    {"kQVItemFSName == \"report*\" || kQVItemTextContent == \"budget\"",
     {"{s1 c-6}kQVItemTextContent==\"budget\" / -", "{s4 c300}kQVItemFSName==\"report*\" / -"}},
    // A file-system size AND an object-store name: one search over the whole AND.
    {"kQVItemFSSize > 10 && kQVItemDisplayName == \"a\"",
     {"AND{s6 c-1}({s2 c-1}kQVItemDisplayName==\"a\", {s4 c300}kQVItemFSSize>\"10\") / -"}},
    // Two content-index leaves: one search over their AND.
    {"kQVItemTextContent == \"alpha\" && kQVItemTextContent == \"beta\"",
     {"AND{s1 c-5}({s1 c-5}kQVItemTextContent==\"alpha\", {s1 c-4}kQVItemTextContent==\"beta\") / "
      "-"}},
    // Seven file-system-only alternatives fold into one search over their OR.
    {"kQVItemFSSize == 1 || kQVItemFSSize == 2 || kQVItemFSSize == 3 || kQVItemFSSize == 4 || "
     "kQVItemFSSize == 5 || kQVItemFSSize == 6 || kQVItemFSSize == 7",
     {"OR{s4 c2100}({s4 c300}kQVItemFSSize==\"1\", {s4 c300}kQVItemFSSize==\"2\", {s4 "
      "c300}kQVItemFSSize==\"3\", {s4 c300}kQVItemFSSize==\"4\", {s4 c300}kQVItemFSSize==\"5\", "
      "{s4 c300}kQVItemFSSize==\"6\", {s4 c300}kQVItemFSSize==\"7\") / -"}},
    // Two equal file-system primaries with different filters: one primary, the filters OR-ed.
    {"(kQVItemFSInvisible == 1 && kQVItemDisplayName == \"a\") || "
     "(kQVItemFSInvisible == 1 && kQVItemDisplayName == \"b\")",
     {"{s4 c1000}kQVItemFSInvisible==\"1\" / OR{s2 c-2}({s2 c-1}kQVItemDisplayName==\"a\", {s2 "
      "c-1}kQVItemDisplayName==\"b\")"}},
};

TEST(QueryNodePlan, PairsWithSourcesAndCosts) {
    for (const PlanCase &c : kPlans) EXPECT_EQ(plan(c.query), c.pairs) << c.query;
}

TEST(QueryNodePlan, ScopesFoldFileSystemRuns) {
    // Two file-system searches stay apart without scopes (both answerable by a catalog search)
    // and become one when the query has scopes.
    const char *q = "kQVItemFSSize == 1 || kQVItemFSCreationDate == 2";
    EXPECT_EQ(plan(q, false).size(), 2u);
    std::vector<std::string> folded = plan(q, true);
    ASSERT_EQ(folded.size(), 1u);
    EXPECT_EQ(folded[0].rfind("OR{s4", 0), 0u) << folded[0];
}

TEST(QueryNodeCost, AndTakesCheapestOrSums) {
    struct CostCase {
        const char *query;
        int32_t cost;
        std::vector<int32_t> order;
    };
    // 300: a file-system attribute; 100: an ordered comparison; 5000: unanswerable kind.
    const CostCase cases[] = {
        {"kQVItemFSSize == 1 && kQVItemTitle < \"m\" && _kQVItemFSDisplayKind == \"x\"",
         100,
         {100, 300, 5000}},
        {"kQVItemFSSize == 1 || kQVItemTitle < \"m\" || _kQVItemFSDisplayKind == \"x\"",
         5400,
         {100, 300, 5000}},
    };
    for (const CostCase &c : cases) {
        query_node_t t = decorated(c.query);
        ki_querynode n = translateSDBQuery(t);
        db_free_query_node(t);
        EXPECT_EQ(ki_querynode_calculate_cost(n), c.cost) << c.query;
        ASSERT_EQ(n->node.mnode.nodeCount, 3);
        std::vector<int32_t> order;
        for (int64_t i = 0; i < 3; ++i) order.push_back(n->node.mnode.nodes[i]->cost);
        EXPECT_EQ(order, c.order) << c.query;
        kiquerynode_release(n);
    }
}

TEST(QueryNodeTranslate, MergesChildrenOfTheSameKind) {
    query_node_t t = db_make_query_node("a == 1 && (b == 2 && (c == 3 || d == 4 || e == 5))");
    ki_querynode n = translateSDBQuery(t);
    db_free_query_node(t);
    ASSERT_EQ(n->kind, QN_AND);
    ASSERT_EQ(n->node.mnode.nodeCount, 3);
    ki_querynode inner = n->node.mnode.nodes[2];
    EXPECT_EQ(inner->kind, QN_OR);
    EXPECT_EQ(inner->node.mnode.nodeCount, 3);
    // Deep copies compare equal; a copy without one child is smaller.
    ki_querynode copy = kiquerynode_retain(n);
    EXPECT_EQ(kiquerynode_compare(n, copy), 0);
    ki_querynode less = cloneQueryNode(n, n->node.mnode.nodes[0]);
    EXPECT_NE(kiquerynode_compare(n, less), 0);
    EXPECT_EQ(less->node.mnode.nodeCount, 2);
    kiquerynode_release(less);
    kiquerynode_release(copy);
    kiquerynode_release(n);
}

// Compiles the decorated query for one consumer.
std::string compiled(const char *text, query_node_t (*compile)(ki_querynode, void *)) {
    query_node_t t = decorated(text);
    ki_querynode n = translateSDBQuery(t);
    db_free_query_node(t);
    ki_querynode_assign_sources(n);
    ki_querynode_calculate_cost(n);
    query_node_t c = compile(n, nullptr);
    kiquerynode_release(n);
    std::string out = query_tree_describe(c);
    db_free_query_node(c);
    return out;
}

TEST(QueryNodeCompile, ConsumersSeeTheirShapes) {
    struct CompileCase {
        const char *query;
        query_node_t (*compile)(ki_querynode, void *);
        const char *expected;
    };
    const CompileCase cases[] = {
        // Word match on CJK or Thai text gains a leading '*' except for the content index.
        {"kQVItemDisplayName == \"\u6771\u4eac\"w", compileToSDBQuery,
         "kQVItemDisplayName==\"*\u6771\u4eac\""},
        {"kQVItemFSName == \"\u0e44\u0e17\u0e22\"w", compileToFSQuery,
         "kQVItemFSName==\"*\u0e44\u0e17\u0e22\""},
        {"kQVItemTextContent == \"\u6771\u4eac\"w", compileToIndexQuery,
         "kQVItemTextContent==\"\u6771\u4eac\""},
        {"kQVItemDisplayName == \"tokyo\"w", compileToSDBQuery, "kQVItemDisplayName==\"tokyo\""},
        // Not in range on the file-system path keeps the bounds inclusive: outside is < or >.
        {"!InRange(kQVItemFSSize, 1, 9)", compileToFSQuery,
         "(kQVItemFSSize<\"1\" || kQVItemFSSize>\"9\")"},
        // n-ary nodes compile into balanced two-child trees.
        {"a == 1 || b == 2 || c == 3 || d == 4 || e == 5", compileToSDBQuery,
         "((a==\"1\" || b==\"2\") || ((c==\"3\" || d==\"4\") || e==\"5\"))"},
    };
    for (const CompileCase &c : cases)
        EXPECT_EQ(compiled(c.query, c.compile), c.expected) << c.query;
}

TEST(QueryNodeCompile, PostCheckRangesKeepTheirBoundsInclusive) {
    struct RangeCase {
        const char *query;
        const char *expected;
    };
    const RangeCase cases[] = {
        {"InRange(kQVItemFSSize, 1, 9)", "(kQVItemFSSize>=\"1\" && kQVItemFSSize<=\"9\")"},
        {"!InRange(kQVItemFSSize, 1, 9)", "(kQVItemFSSize<\"1\" || kQVItemFSSize>\"9\")"},
        {"InRange(_kQVItemFSDataSize, 3, 4) && a == 1",
         "((_kQVItemFSDataSize>=\"3\" && _kQVItemFSDataSize<=\"4\") && a==\"1\")"},
        // Only file-system attributes are split.
        {"InRange(kQVItemTitle, 1, 9)", "kQVItemTitle IN [1,9]"},
    };
    for (const RangeCase &c : cases) {
        query_node_t t = db_make_query_node(c.query);
        ASSERT_NE(t, nullptr) << c.query;
        rewriteForFSPostCheckInPlace(&t);
        EXPECT_EQ(query_tree_describe(t), c.expected) << c.query;
        db_free_query_node(t);
    }
}

TEST(QueryNodeNegation, RootRewriteRestoresOperators) {
    struct NegCase {
        const char *query;
        const char *expected;
    };
    const NegCase cases[] = {
        // Two "!=" leaves under AND: NOT(OR(a==1, b==2)).
        {"a != 1 && b != 2", "!(a==\"1\" || b==\"2\")"},
        {"a != 1 || b != 2", "!(a==\"1\" && b==\"2\")"},
        {"a == 1 && b == 2", "(a==\"1\" && b==\"2\")"},
        // A negative leaf beside a positive one stays as it is.
        {"a == 1 && b != 2", "(a==\"1\" && b!=\"2\")"},
    };
    for (const NegCase &c : cases) {
        query_node_t t = db_make_query_node(c.query);
        rewriteQuery(t);
        EXPECT_EQ(query_tree_describe(t), c.expected) << c.query;
        db_free_query_node(t);
    }
    // The root step: a negated AND over two negated leaves becomes an OR of the plain leaves.
    query_node_t t = db_make_query_node("a == 1 && b == 2");
    t->type |= kQueryNodeNegated;
    negateQuery(t->lchild);
    negateQuery(t->rchild);
    ASSERT_EQ(query_tree_describe(t), "!(a!=\"1\" && b!=\"2\")");
    t->lchild->type |= kQueryNodeNegated;
    t->rchild->type |= kQueryNodeNegated;
    t->lchild->qp->op = kQueryOpEqual;
    t->rchild->qp->op = kQueryOpEqual;
    rewriteQuery(t);
    EXPECT_EQ(t->type & ~kQueryNodeNegated, kQueryNodeOr);
    db_free_query_node(t);
}

TEST(QueryNodeNegation, NegativeLeavesAndComplements) {
    struct OpCase {
        uint32_t op;
        uint32_t complement;
        bool negative;
    };
    const OpCase cases[] = {
        {kQueryOpEqual, kQueryOpNotEqual, false},      {kQueryOpNotEqual, kQueryOpEqual, true},
        {kQueryOpEqualAll, kQueryOpSomeDiffer, false}, {kQueryOpSomeDiffer, kQueryOpEqualAll, true},
        {kQueryOpLessEqual, kQueryOpGreater, false},   {kQueryOpGreaterEqual, kQueryOpLess, false},
        {kQueryOpInRange, kQueryOpNotInRange, false},  {kQueryOpNotInRange, kQueryOpInRange, true}};
    for (const OpCase &c : cases) {
        query_node_t t = db_make_query_node("a == 1");
        t->qp->op = c.op;
        EXPECT_EQ(isNegativeQuery(t), c.negative) << c.op;
        t->type |= kQueryNodeNegated;
        EXPECT_EQ(isNegativeQuery(t), !c.negative) << c.op;
        t->type = kQueryNodeLeaf;
        negateQuery(t);
        EXPECT_EQ(t->qp->op, c.complement) << c.op;
        db_free_query_node(t);
    }
}

TEST(QueryNodeCatalog, OneAttributeSearches) {
    struct CatCase {
        const char *query;
        bool supported;
        bool hidden;
    };
    const CatCase cases[] = {
        {"kQVItemFSSize > 1", true, false},
        {"kQVItemFSName == \".git\"", false, true},
        {"kQVItemFSName == \"a*\"", false, false},
        {"kQVItemFSInvisible == 1", false, true},
        {"kQVItemFSSize > 1 && kQVItemFSCreationDate > 2", true, false},
        {"kQVItemFSSize > 1 || kQVItemFSCreationDate > 2", false, false},
        {"kQVItemDisplayName == \"a\"", false, false},
    };
    for (const CatCase &c : cases) {
        query_node_t t = decorated(c.query);
        ki_querynode n = translateSDBQuery(t);
        db_free_query_node(t);
        bool hidden = false;
        EXPECT_EQ(catSearchSupportsOneAttribute(n, &hidden), c.supported) << c.query;
        EXPECT_EQ(hidden, c.hidden) << c.query;
        kiquerynode_release(n);
    }
}

}  // namespace
