// Leaf decoration: matchers, flags and costs per kind of leaf, and the content-type, type-tree
// and group rewrites into extension and type-code leaves, checked against the registry.
#include "query/QueryDecorate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "host/typeids/YTTypes.h"
#include "query/KIQueryNode.h"
#include "query/QueryEval.h"

namespace {

using ki::query::query_tree_describe;

query_node_t decorated(const std::string &text) {
    query_node_t t = db_make_query_node(text.c_str());
    EXPECT_NE(t, nullptr) << text;
    decorateExpandingFunctions(&t);
    return t;
}

std::vector<std::string> registry_tags(const char *id, TSStringRef cls) {
    std::vector<std::string> out;
    TSStringRef s = TSStringCreateWithCString(nullptr, id, kTSStringEncodingUTF8);
    TSArrayRef a = YTTypeCopyAllTagsWithClass(s, cls);
    TSRelease(s);
    if (!a) return out;
    for (TSIndex i = 0; i < TSArrayGetCount(a); ++i) {
        char buf[64];
        TSStringGetCString(static_cast<TSStringRef>(TSArrayGetValueAtIndex(a, i)), buf, sizeof buf,
                           kTSStringEncodingUTF8);
        out.emplace_back(buf);
    }
    TSRelease(a);
    return out;
}

// The leaves of a tree as "field op value" with their cost and matcher state.
struct LeafInfo {
    std::string field, value;
    uint32_t op;
    int32_t cost;
    bool fsMatcher;
};
std::vector<LeafInfo> leaves_of(query_node_t t) {
    std::vector<LeafInfo> out;
    db_query_tree_apply_block(
        t,
        [&out](query_node_t n) -> intptr_t {
            if (n->qp)
                out.push_back({n->qp->field, n->qp->value ? n->qp->value : "", n->qp->op,
                               n->qp->cost, n->qp->matcher == _qpFSMatch});
            return 0;
        },
        nullptr);
    return out;
}

TEST(QueryDecorate, ContentTypesBecomeExtensionAndCodeLeaves) {
    for (const char *id : {"base.jpeg", "base.pdf", "base.mp3", "base.plain-text"}) {
        for (const char *op : {"==", "!="}) {
            query_node_t t =
                decorated(std::string("_kQVItemFSContentType ") + op + " \"" + id + "\"");
            std::multiset<std::string> want, got;
            for (const std::string &e : registry_tags(id, kYTTagClassFilenameExtension))
                want.insert("kQVItemFSName=*." + e);
            for (const std::string &c : registry_tags(id, kYTTagClassTypeCode))
                want.insert("kQVItemFSTypeCode=" + c);
            for (const LeafInfo &l : leaves_of(t)) {
                got.insert(l.field + "=" + l.value);
                EXPECT_EQ(l.op, std::string(op) == "==" ? kQueryOpEqual : kQueryOpNotEqual) << id;
                EXPECT_EQ(l.cost, kQueryCostFSAttribute) << id;
                EXPECT_TRUE(l.fsMatcher) << id;
            }
            EXPECT_EQ(got, want) << id;
            EXPECT_FALSE(want.empty()) << id;
            db_free_query_node(t);
        }
    }
}

TEST(QueryDecorate, ContentTypeTreesCoverDescendants) {
    query_node_t t = decorated("_kQVItemFSContentTypeTree == \"base.image\"");
    std::set<std::string> names;
    for (const LeafInfo &l : leaves_of(t)) names.insert(l.value);
    // Extensions of children and grandchildren (a raw camera format below base.image).
    for (const char *v : {"*.jpg", "*.png", "*.svg", "*.dng", "JPEG", "PNGf"})
        EXPECT_TRUE(names.count(v)) << v;
    db_free_query_node(t);
}

TEST(QueryDecorate, LeavesTheRewriteCannotServe) {
    struct Case {
        const char *query;
        const char *expected;  // the decorated tree
        int32_t cost;          // of the (single) leaf; -1 when there is none
    };
    const Case cases[] = {
        // Broad types and wildcards: left for the slow path.
        {"_kQVItemFSContentType == \"base.item\"", "_kQVItemFSContentType==\"base.item\"", 5000},
        {"_kQVItemFSContentType == \"base.jp*\"", "_kQVItemFSContentType==\"base.jp*\"", 5000},
        {"_kQVItemFSContentType == \"base.jpeg\"cd", "_kQVItemFSContentType==\"base.jpeg\"", 5000},
        // A type without extensions or codes matches nothing; a type tree stays as it was.
        {"_kQVItemFSContentType == \"base.utf8-plain-text\"", "false", -1},
        {"_kQVItemFSContentTypeTree == \"base.utf8-plain-text\"",
         "_kQVItemFSContentTypeTree==\"base.utf8-plain-text\"", 0},
        {"_kQVItemFSDisplayKind == \"Folder\"", "_kQVItemFSDisplayKind==\"Folder\"", 5000},
        // Groups: "*" is a constant; groups 9 and 14 are never rewritten.
        {"_kQVItemFSGroupId == \"*\"", "true", -1},
        {"_kQVItemFSGroupId != \"*\"", "false", -1},
        {"_kQVItemFSGroupId == 9", "_kQVItemFSGroupId==\"9\"", 5000},
        {"_kQVItemFSGroupId == 14", "_kQVItemFSGroupId==\"14\"", 5000},
        {"_kQVItemFSGroupId == 17", "_kQVItemFSGroupId==\"17\"", 5000},
        {"_kQVItemFSGroupId > 3", "_kQVItemFSGroupId>\"3\"", 5000},
        // Name "*" asks for every item: the file id.
        {"kQVItemFSName == \"*\"", "kQVItemFSFileId==\"*\"", 300},
        {"kQVItemFSName == \".hidden\"", "kQVItemFSName==\".hidden\"", 1000},
        {"kQVItemFSInvisible == 1", "kQVItemFSInvisible==\"1\"", 1000},
        {"kQVItemTitle < \"m\"", "kQVItemTitle<\"m\"", 100},
        {"kQVItemTitle == \"abc\"", "kQVItemTitle==\"abc\"", -3},
    };
    for (const Case &c : cases) {
        query_node_t t = decorated(c.query);
        EXPECT_EQ(query_tree_describe(t), c.expected) << c.query;
        if (c.cost != -1) {
            ASSERT_NE(t->qp, nullptr) << c.query;
            EXPECT_EQ(t->qp->cost, c.cost) << c.query;
        }
        db_free_query_node(t);
    }
}

TEST(QueryDecorate, GroupsRewriteIntoTheirTypes) {
    query_node_t t = decorated("_kQVItemFSGroupId == 15");  // images
    std::set<std::string> values;
    for (const LeafInfo &l : leaves_of(t)) values.insert(l.value);
    EXPECT_TRUE(values.count("*.jpg"));
    EXPECT_TRUE(values.count("*.heic"));
    EXPECT_FALSE(values.count("*.mp3"));
    db_free_query_node(t);
    // An in-range leaf with equal bounds is the equality.
    query_node_t r = decorated("InRange(_kQVItemFSGroupId, 15, 15)");
    EXPECT_GT(leaves_of(r).size(), 1u);
    db_free_query_node(r);
    // Group 8 holds the application types.
    const auto &groups = ki::query::groupToTypeIDMap();
    ASSERT_EQ(groups.size(), 19u);
    for (int g : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18})
        EXPECT_FALSE(groups[g].empty()) << g;
    EXPECT_TRUE(groups[0].empty());
    EXPECT_TRUE(groups[17].empty());
    EXPECT_NE(std::find(groups[8].begin(), groups[8].end(), "base.application-bundle"),
              groups[8].end());
}

TEST(QueryDecorate, SourcesFollowTheFlags) {
    struct Case {
        const char *query;
        uint32_t source;
    };
    const Case cases[] = {
        {"kQVItemTextContent == \"word\"", kQNSourceIndex},
        {"kQVItemFSSize > 3", kQNSourceFS},
        {"kQVItemDisplayName == \"x\"", kQNSourceStore},
        {"_kQVItemRetrovanePath == \"/a*\"", kQNSourceIndex},
        {"true", kQNSourceStore},
    };
    for (const Case &c : cases) {
        query_node_t t = decorated(c.query);
        ki_querynode n = translateSDBQuery(t);
        EXPECT_EQ(ki_querynode_assign_sources(n), c.source) << c.query;
        kiquerynode_release(n);
        db_free_query_node(t);
    }
}

TEST(QueryDecorate, MatchersWithoutContextDoNotMatch) {
    query_node_t t = decorated("kQVItemTextContent == \"word\"");
    db_lazy_obj lazy{};
    EXPECT_EQ(t->qp->matcher(nullptr, &lazy, t->qp, &t->matcher_word, nullptr), 0);
    db_free_query_node(t);
}

}  // namespace
