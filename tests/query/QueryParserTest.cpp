// Query-string parser and tree operations: each row a query and its tree in a canonical form.
#include <gtest/gtest.h>

#include <string>

#include "query/QueryTree.h"

namespace {

// Turns an operator into the text a query would use. The two range operators get their own form in
// describe() and never come here; any other unlisted operator prints as "?", so it shows up as a
// mismatch and not as a crash.
const char *op_text(uint32_t op) {
    switch (op) {
        case kQueryOpEqual:
            return "==";
        case kQueryOpEqualAll:
            return "===";
        case kQueryOpLessEqual:
            return "<=";
        case kQueryOpGreaterEqual:
            return ">=";
        case kQueryOpNotEqual:
            return "!=";
        case kQueryOpSomeDiffer:
            return "!==";
        case kQueryOpLess:
            return "<";
        case kQueryOpGreater:
            return ">";
        default:
            return "?";
    }
}

// OR(..), AND(..), TRUE, FALSE, field<op>'value'/flags[n:list], InRange(field,lo,hi).
std::string describe(query_node_t n) {
    // A rejected query gives a null tree, so the table can expect "NULL" for it just as it expects
    // a tree for an accepted one.
    if (!n) return "NULL";
    switch (n->type) {
        case kQueryNodeOr:
            return "OR(" + describe(n->lchild) + "," + describe(n->rchild) + ")";
        case kQueryNodeAnd:
            return "AND(" + describe(n->lchild) + "," + describe(n->rchild) + ")";
        case kQueryNodeTrue:
            return "TRUE";
        case kQueryNodeFalse:
            return "FALSE";
        default:
            break;
    }
    // Only leaves get here. Their operator, field and value sit in the piece that qp points to,
    // which the cases above never touch.
    const query_piece *qp = n->qp;
    std::string s;
    // A range keeps its bounds in value_list, low then high, and not in value. A negated range is
    // an operator of its own, shown by the leading "!".
    if (qp->op == kQueryOpInRange || qp->op == kQueryOpNotInRange) {
        s = std::string(qp->op == kQueryOpNotInRange ? "!" : "") + "InRange(" + qp->field + "," +
            qp->value_list[0] + "," + qp->value_list[1] + ")";
    } else {
        s = std::string(qp->field) + op_text(qp->op) + "'" + qp->value + "'";
    }
    // Flags print in hex and only when set, so a plain leaf has no suffix. From the table: c alone
    // gives /10 and cdw gives /70. The buffer has room for the slash, eight hex digits and the end
    // byte.
    if (qp->flags) {
        char buf[16];
        snprintf(buf, sizeof buf, "/%x", qp->flags);
        s += buf;
    }
    // The list of n is optional: "n" alone sets its flag but leaves the count at 0, which prints
    // /100 and no brackets.
    if (qp->num_count) {
        s += "[n:";
        for (uint32_t i = 0; i < qp->num_count; ++i)
            s += (i ? "," : "") + std::to_string(qp->num_list[i]);
        s += "]";
    }
    return s;
}

// The text is taken before the tree is freed, since describe() reads strings the pieces hold. A
// null tree goes through both calls as well.
std::string parse(const std::string &q) {
    query_node_t t = db_make_query_node(q.c_str());
    std::string s = describe(t);
    db_free_query_node(t);
    return s;
}

struct ParseCase {
    const char *query;
    const char *tree;
};

// Example of a full row: n(1, 0x10, 010)w reads its numbers as C does, so 0x10 is 16 and 010 is 8,
// and the flags of n (100) and w (40) add up to /140. Rows that end in stray text show where the
// parser stops without rejecting the query, and where it does reject it.
const ParseCase kCases[] = {
    // Operators and value forms.
    {"a == 1", "a=='1'"},
    {"a = 1", "a=='1'"},
    {"a === 1", "a==='1'"},
    {"a != 1", "a!='1'"},
    {"a <= 1", "a<='1'"},
    {"a >= 1", "a>='1'"},
    {"a < 1", "a<'1'"},
    {"a > 1", "a>'1'"},
    {"a==\"x y\"", "a=='x y'"},
    {"a=='x y'", "a=='x y'"},
    {"a == \"a\\\"b\"c", "a=='a\"b'/10"},
    {"a == \"a\\\\b\"", "a=='a\\\\b'"},
    {"a == 'it\\'s'", "a=='it's'"},
    {"a == \"open", "a=='open'"},
    {"a==b\\\"c", "a=='b\"c'"},
    {"a == 'a\\\"b'", "a=='a\"b'"},
    {"a == \\*x", "a=='\\*x'"},
    {"a == xc", "a=='xc'"},  // modifiers follow only a quoted value
    {"* == \"foo*\"cdw", "*=='foo*'/70"},
    {"a == \"x\"rt", "a=='x'/6"},
    {"a == \"x\"n(1, 0x10, 010)w", "a=='x'/140[n:1,16,8]"},
    {"a == \"x\"n", "a=='x'/100"},
    {"a == \"x\"n(1,", "NULL"},
    {"a == \"x\"n(x)", "NULL"},
    {"d > $time.today(-1)", "d>'$time.today(-1)'"},
    {"d > $time.iso(2010-06-01 12:00)", "d>'$time.iso(2010-06-01 12:00)'"},
    {"d < $time.now", "d<'$time.now'"},
    {"d >= $time.this_week(-2w)", "d>='$time.this_week(-2w)'"},
    {"d == $time.absolute(5.5)", "d=='$time.absolute(5.5)'"},
    {"d > $time.iso(\"2010-06-01T12:30:00 -02:00\")",
     "d>'$time.iso(\"2010-06-01T12:30:00 -02:00\")'"},
    {"d > $time.yesterday && e==1", "AND(d>'$time.yesterday',e=='1')"},
    {"a == (1)", "a=='(1)'"},
    {"(a == 1)", "a=='1'"},
    {"a == 1 stray words", "a=='1'"},
    {"a == 1 && b == 2 junk", "AND(a=='1',b=='2')"},
    // Boolean structure: chains lean right, AND binds tighter than OR.
    {"a==1 && b==2 && c==3", "AND(a=='1',AND(b=='2',c=='3'))"},
    {"a==1 || b==2 && c==3", "OR(a=='1',AND(b=='2',c=='3'))"},
    {"(a==1 || b==2) && c==3", "AND(OR(a=='1',b=='2'),c=='3')"},
    {"a==1 | b==2", "NULL"},
    {"a==1 & b==2", "NULL"},
    {"a==1 &&", "NULL"},
    {"(a==1", "NULL"},
    {"(a==1 b==2)", "NULL"},
    {"a==1 || b==2 || c==3", "OR(a=='1',OR(b=='2',c=='3'))"},
    {"a==\"x\"c||b==2", "OR(a=='x'/10,b=='2')"},
    // Leaves skip every white-space character; between tokens only space, tab, LF and FF count.
    {"a \r==\r 1", "a=='1'"},
    {"(a==1)\f&&\f(b==2)", "AND(a=='1',b=='2')"},
    {"(a==1)\r&& (b==2)", "a=='1'"},
    // Negation: leaves negate their operator, groups by De Morgan.
    {"!a == 1", "a!='1'"},
    {"!a === 1", "a!=='1'"},
    {"!(a==1 || b<2)", "AND(a!='1',b>='2')"},
    {"!(a<=1 && b>2)", "OR(a>'1',b<='2')"},
    {"!(true)", "FALSE"},
    {"!true", "FALSE"},
    {"!false", "TRUE"},
    {"!!a == 1", "NULL"},
    {"!(a==1 && false)", "OR(a!='1',TRUE)"},
    {"! (a==1)", "a!='1'"},
    // Constants.
    {"true", "TRUE"},
    {"TRUE", "TRUE"},
    {"False", "FALSE"},
    {"true && a==1", "AND(TRUE,a=='1')"},
    {"true&&a==1", "AND(TRUE,a=='1')"},
    {"\"a\" == 1", "NULL"},
    // Ranges.
    {"InRange(size, 10, 20)", "InRange(size,10,20)"},
    {"InRange(size,10,20) && a==1", "AND(InRange(size,10,20),a=='1')"},
    {"!InRange(size, 10, 20)", "!InRange(size,10,20)"},
    {"InRange(d, $time.today(-1), $time.now)", "InRange(d,$time.today(-1),$time.now)"},
    {"InRange ( size , 10 , 20 )", "InRange(size,10,20)"},
    {"InRange(size, 10, 20", "InRange(size,10,20)"},
    {"InRange(d,$time.today( -1 ),5)", "InRange(d,$time.today( -1 ),5)"},
    {"InRange(size, 10)", "NULL"},
    {"InRange(size, 10, 20, 30)", "NULL"},
    {"inrange(size, 10, 20)", "NULL"},
    {"a(1)", "NULL"},
    // Rejected input.
    {"", "NULL"},
    {"   ", "NULL"},
    {"a", "NULL"},
    {"a ==", "NULL"},
    {"a ! 1", "NULL"},
    {"a ~ 1", "NULL"},
    {"== 1", "NULL"},
    {"\xff == 1", "NULL"},
    {"a == \"\xc3\"", "NULL"},
};

// EXPECT lets the loop go on after a failure, so one run reports every wrong row, each with its
// query.
TEST(QueryParser, TableOfQueries) {
    for (const auto &c : kCases) EXPECT_EQ(parse(c.query), c.tree) << c.query;
}

TEST(QueryParser, ValuesAreDecomposed) {
    // U+00E9 is stored as e + U+0301.
    EXPECT_EQ(parse("name == \"caf\xc3\xa9\""), "name=='cafe\xcc\x81'");
    // Long values decompose piece by piece, in time linear in their length.
    std::string q = "name == \"", want = "name=='";
    // U+0390 becomes three code points, 2 bytes growing to 6, so 200,000 bytes of input must give
    // 600,000 bytes of value. A result buffer sized by the input would be too small here.
    for (int i = 0; i < 100000; ++i) q += "\u0390", want += "\u03b9\u0308\u0301";
    EXPECT_EQ(parse(q + "\""), want + "'");
}

// Wraps one comparison in depth pairs of parentheses: nested(2) is "((a==1))".
std::string nested(int depth) {
    return std::string(static_cast<size_t>(depth), '(') + "a==1" +
           std::string(static_cast<size_t>(depth), ')');
}

// Joins the leaves with "||" and numbers their values: chain(3) is "a==0 || a==1 || a==2". The
// tree has leaves - 1 OR nodes on top of the leaves.
std::string chain(int leaves) {
    std::string q;
    for (int i = 0; i < leaves; ++i)
        q += (i ? " || " : "") + std::string("a==") + std::to_string(i);
    return q;
}

TEST(QueryParser, DepthAndNodeLimits) {
    // Ninety-nine groups are the deepest nesting accepted; one more rejects the whole query. The
    // parentheses add no nodes, so the result is the bare leaf.
    EXPECT_EQ(parse(nested(99)), "a=='1'");
    EXPECT_EQ(parse(nested(100)), "NULL");
    query_node_t t = db_make_query_node(chain(1024).c_str());
    ASSERT_NE(t, nullptr);
    // 1024 leaves need 1023 OR nodes, 2047 in all. One leaf more, below, is refused, and as that
    // call returns null there is nothing to free.
    EXPECT_EQ(ki::query::query_tree_count(t), 2047u);
    db_free_query_node(t);
    EXPECT_EQ(db_make_query_node(chain(1025).c_str()), nullptr);
    // Deep '!' groups and very long values stay bounded too.
    std::string neg;
    for (int i = 0; i < 99; ++i) neg += "!(";
    neg += "a==1" + std::string(99, ')');
    // Each "!" flips the operator once. Ninety-nine flips are an odd number, so == ends as !=; an
    // even number would give back ==.
    EXPECT_EQ(parse(neg), "a!='1'");
    // Names are read through a 511-byte window.
    EXPECT_EQ(parse(std::string(511, 'n') + "==1"), std::string(511, 'n') + "=='1'");
    // A name one byte longer than the window is rejected, not cut to 511 bytes.
    EXPECT_EQ(parse(std::string(512, 'n') + "==1"), "NULL");
    std::string big = "a == \"" + std::string(1 << 20, 'x') + "\"";
    t = db_make_query_node(big.c_str());
    ASSERT_NE(t, nullptr);
    // The value must keep its full 1,048,576 bytes: only names have the short window.
    EXPECT_EQ(strlen(t->qp->value), 1u << 20);
    db_free_query_node(t);
}

// A bare node made without the parser. calloc leaves both children and qp null, which the tree
// functions take as "none".
query_node_t leaf(uint16_t type) {
    auto *n = static_cast<query_node_t>(calloc(1, sizeof(query_node)));
    n->type = type;
    return n;
}

// Hangs l and r below a new node. From then on they belong to that tree, and the tests free its
// root only.
query_node_t join(uint16_t type, query_node_t l, query_node_t r) {
    query_node_t n = leaf(type);
    n->lchild = l;
    n->rchild = r;
    return n;
}

TEST(QueryTree, FoldingOfConstants) {
    struct Fold {
        const char *query;
        const char *folded;
    } const kFolds[] = {
        {"true && a==1", "a=='1'"},
        {"a==1 && true", "a=='1'"},
        {"a==1 || true", "TRUE"},
        {"false && a==1", "FALSE"},
        {"false || a==1", "a=='1'"},
        {"a==1 || false", "a=='1'"},
        {"true && true", "TRUE"},
        {"false || false", "FALSE"},
        {"(a==1 && false) || (b==2 && true)", "b=='2'"},
        {"!(a==1 || true) || c==3", "c=='3'"},
    };
    for (const auto &f : kFolds) {
        query_node_t t = db_make_query_node(f.query);
        ASSERT_NE(t, nullptr) << f.query;
        // The root goes in by address because folding may replace it: in "true && a==1" the AND at
        // the top gives way to its right leaf. Only the updated t may be used and freed
        // afterwards.
        db_optimize_query_tree(&t);
        EXPECT_EQ(describe(t), f.folded) << f.query;
        db_free_query_node(t);
    }
    // Constants built with children lose them.
    query_node_t t = join(kQueryNodeTrue, leaf(kQueryNodeFalse), leaf(kQueryNodeFalse));
    db_optimize_query_tree(&t);
    EXPECT_EQ(describe(t), "TRUE");
    // describe() prints TRUE without looking at children, so the pointer needs a check of its own.
    EXPECT_EQ(t->lchild, nullptr);
    db_free_query_node(t);
}

TEST(QueryTree, DeMorganTwiceRestoresTheTree) {
    const char *q = "(a==1 || b===2) && !(c<3 && InRange(d,1,2)) && e>=4";
    query_node_t t = db_make_query_node(q);
    std::string before = describe(t);
    // Works in place and keeps the root. The parser has already turned !(c<3 && InRange(d,1,2))
    // into c>='3' OR the negated range, so negating the tree once more gives back c<'3' AND the
    // plain range in that part.
    apply_demorgans_law(t);
    EXPECT_EQ(describe(t), "OR(AND(a!='1',b!=='2'),OR(AND(c<'3',InRange(d,1,2)),e<'4'))");
    apply_demorgans_law(t);
    EXPECT_EQ(describe(t), before);
    db_free_query_node(t);
}

TEST(QueryTree, WalkOrderAndUpValues) {
    query_node_t t = db_make_query_node("a==1 && (b==2 || c==3)");
    std::string order;
    // The block sees a node before its children and the left child before the right, hence AND, a,
    // OR, b, c.
    db_query_tree_apply_block(
        t,
        [&](query_node_t n) -> intptr_t {
            order += n->qp ? n->qp->field : (n->type == kQueryNodeAnd ? "&" : "|");
            return 0;
        },
        nullptr);
    EXPECT_EQ(order, "&a|bc");
    // Up values: count leaves.
    QueryUpBlock up = [](intptr_t, intptr_t l, intptr_t r) -> intptr_t { return l + r; };
    intptr_t leaves = db_query_tree_apply_block(
        t, [](query_node_t n) -> intptr_t { return n->qp ? 1 : 0; }, &up);
    EXPECT_EQ(leaves, 3);
    // An empty tree gives 0 without calling the block, which would have returned 7.
    EXPECT_EQ(db_query_tree_apply_block(
                  nullptr, [](query_node_t) -> intptr_t { return 7; }, nullptr),
              0);
    db_free_query_node(t);
}

TEST(QueryTree, CopyOutlivesItsSource) {
    query_node_t t =
        db_make_query_node("a==\"x\"cd && (InRange(s,1,2) || n==\"v\"n(3,4)) && !true");
    t->lchild->qp->conversion_mask |= 1u << kQuerySlotString;
    // Makes the slot point into the piece's own value, with the mask bit marking it as filled. A
    // copy that took the number over as it is would point into the source's memory, so it must be
    // aimed at the copy's own value.
    t->lchild->qp->slots[kQuerySlotString] = reinterpret_cast<uintptr_t>(t->lchild->qp->value);
    std::string before = describe(t);
    query_node_t copy = db_clone_query_node(t);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->lchild->qp, t->lchild->qp);
    // The source goes first, so that the checks below read nothing but what the copy holds.
    db_free_query_node(t);
    EXPECT_EQ(describe(copy), before);
    EXPECT_EQ(reinterpret_cast<char *>(copy->lchild->qp->slots[kQuerySlotString]),
              copy->lchild->qp->value);
    db_free_query_node(copy);
}

TEST(QueryTree, CopyOwnsIdArrays) {
    query_node_t t = db_make_query_node("_kQVItemQueryPath == \"x\"");
    query_piece *qp = t->qp;
    qp->flags |= kQPOIDPath;
    qp->count = 3;
    auto *ids = static_cast<uint64_t *>(malloc(3 * sizeof(uint64_t)));
    ids[0] = 1, ids[1] = 2, ids[2] = 3;
    // With the flag and the count set, the slot holds a pointer to three ids. The piece takes the
    // array over; the test does not free it itself.
    qp->slots[kQuerySlotIDArray] = reinterpret_cast<uintptr_t>(ids);
    query_node_t copy = db_clone_query_node(t);
    EXPECT_TRUE(db_equal_qps(qp, copy->qp));
    EXPECT_EQ(db_hash_qps(qp), db_hash_qps(copy->qp));
    EXPECT_NE(copy->qp->slots[kQuerySlotIDArray], qp->slots[kQuerySlotIDArray]);
    // Changes the source's array only. The pieces must now differ, which shows both that the copy
    // has its own ids and that equality compares the ids and not just their count.
    ids[2] = 4;
    EXPECT_FALSE(db_equal_qps(qp, copy->qp));
    db_free_query_node(t);
    db_free_query_node(copy);
}

TEST(QueryTree, PieceEqualityAndHash) {
    auto piece = [](const char *q) {
        query_node_t t = db_make_query_node(q);
        query_piece *qp = t->qp;
        // Detaches the piece so that freeing the node leaves it alive. The caller then owns it and
        // releases it with db_free_qp. The query must parse to a single leaf, or qp would be null.
        t->qp = nullptr;
        db_free_query_node(t);
        return qp;
    };
    query_piece *a = piece("a == \"x\"c");
    query_piece *b = piece("a == \"x\"c");
    query_piece *c = piece("a == \"x\"d");
    query_piece *d = piece("a != \"x\"c");
    query_piece *r1 = piece("InRange(a, 1, 2)");
    query_piece *r2 = piece("InRange(a, 1, 3)");
    b->flags |= kQPWildcard;  // ignored by equality
    EXPECT_TRUE(db_equal_qps(a, b));
    // Equal pieces must hash alike, so the wildcard flag that equality ignores must stay out of
    // the hash too.
    EXPECT_EQ(db_hash_qps(a), db_hash_qps(b));
    EXPECT_FALSE(db_equal_qps(a, c));
    EXPECT_FALSE(db_equal_qps(a, d));
    EXPECT_FALSE(db_equal_qps(r1, r2));
    EXPECT_EQ(db_hash_qps(r1), db_hash_qps(r2));  // the low bound only
    EXPECT_FALSE(db_equal_qps(a, r1));
    for (query_piece *qp : {a, b, c, d, r1, r2}) db_free_qp(qp);
}

TEST(QueryTree, HashBytes) {
    EXPECT_EQ(hash_bytes(nullptr, 0), 0u);
    EXPECT_EQ(hash_bytes("abc", 0), 0u);
    // Every tail length (0 to 3 bytes after the 4-byte blocks) reaches all its bytes.
    const char *s = "abcdefgh";
    for (size_t len = 1; len <= 8; ++len) {
        std::string other(s, len);
        // Flips the lowest bit of the last byte only: for length 3, "abc" becomes "abb". A hash
        // that skipped a tail byte would give both the same result.
        other[len - 1] ^= 1;
        EXPECT_NE(hash_bytes(s, len), hash_bytes(other.data(), len)) << len;
        EXPECT_NE(hash_bytes(s, len), 0u) << len;
    }
}

TEST(QueryTree, FreeCallsTheCacheRelease) {
    static int released = 0;
    query_node_t t = db_make_query_node("a == 1");
    t->qp->cache_data = &released;
    // The lambda captures nothing and reaches the counter through the pointer it is given, so the
    // count also shows that cache_data is what gets passed.
    t->qp->_free_cache_data = [](void *p) { ++*static_cast<int *>(p); };
    db_free_query_node(t);
    EXPECT_EQ(released, 1);
    db_free_query_node(nullptr);
    db_free_qp(nullptr);
}

}  // namespace
