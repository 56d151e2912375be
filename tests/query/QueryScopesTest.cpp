// Query scopes over a table-backed persistent-id store: scope lists with exclusions, scope terms
// of query strings (flat, subtree, volume-relative), canonical paths and whole-component prefix
// tests, and the store-field remapping of path leaves.
#include "query/QueryScopes.h"

#include <gtest/gtest.h>
#include <kestrum/KIPersistentIDStore.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ScratchDir.h"
#include "paths/KIPersistentIDStore.h"
#include "query/KIQuery.h"
#include "query/KIQueryNode.h"
#include "query/QueryAttrRewrite.h"

namespace {

using ki::query::query_tree_describe;

// Builds real folders under a scratch volume, opens an id store on it and compares the query trees
// made from scopes by their printed text. The fixture fills env, which carries the store and the
// root path into the scope functions; list makes the scope arrays, leaf gives the text expected
// for a folder and chain the ids its leaf should carry. Trees are freed by the test that made
// them, except those obtained from a query object, which go back through ki_query_put_scope_node.
// S and list return references that the caller must release.
TSStringRef S(const std::string &s) {
    return TSStringCreateWithCString(nullptr, s.c_str(), kTSStringEncodingUTF8);
}

// An array of strings, or of arrays of strings for entries with exclusions.
TSArrayRef list(const std::vector<std::vector<std::string>> &entries) {
    TSMutableArrayRef a = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
    for (const auto &e : entries) {
        // One string goes in bare; an entry of any other size becomes an inner array with the
        // scope first and its exclusions after it. {a} gives "a", {a, b, c} gives ["a", "b", "c"].
        if (e.size() == 1) {
            TSStringRef s = S(e[0]);
            TSArrayAppendValue(a, s);
            // The array holds its own reference through the type callbacks, so the local one is
            // dropped at once; keeping it would leak a string per entry.
            TSRelease(s);
            continue;
        }
        TSMutableArrayRef inner = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
        for (const std::string &p : e) {
            TSStringRef s = S(p);
            TSArrayAppendValue(inner, s);
            TSRelease(s);
        }
        TSArrayAppendValue(a, inner);
        TSRelease(inner);
    }
    return a;
}

class QueryScopes : public ::testing::Test {
protected:
    void SetUp() override {
        // Parents stand before their children because mkdir makes one level: scope/sub1 ahead of
        // scope would fail. scopeX shares the letters of scope without lying in it, and empty gets
        // no entries because the test of tiny folders needs it that way.
        for (const char *d : {"scope", "scope/sub1", "scope/sub2", "scopeX", "other", "empty"})
            ASSERT_EQ(mkdir(vol.path(d).c_str(), 0755), 0) << d;
        ASSERT_TRUE(vol.write("scope/file", "x"));
        KIVolumeParams v{};
        v.volumeFd = vol.fd();
        store =
            ki::psid_store_create(nullptr, idx.fd(), &v, nullptr, kKIPersistentIDStoreCreateFile);
        // Fatal, since the lines below use the store without looking at it again.
        ASSERT_NE(store, nullptr);
        ASSERT_EQ(ki::psid_store_set_root_path(store, vol.path().c_str()), 0);
        struct stat st;
        ASSERT_EQ(stat(vol.path().c_str(), &st), 0);
        env.store = store;
        // The same root as the store was given above, so a path that env accepts can also be
        // looked up in the store.
        env.set_root(vol.path().c_str());
        env.device = st.st_dev;
    }
    void TearDown() override {
        // Closing comes before the release because it needs a live reference; the release then
        // drops the one that psid_store_create returned.
        ki::psid_store_close(store);
        TSRelease(store);
    }

    // The leaf text of a scope folder as the scope trees print it.
    std::string leaf(const std::string &name) const {
        // The path is put between the quotes as it is, without escapes. With the volume at /v,
        // leaf("scope") is _kQVItemQueryPath=="/v/scope", with no spaces around the operator.
        return "_kQVItemQueryPath==\"" + vol.path(name) + "\"";
    }
    std::vector<oid_t> chain(const std::string &name) const {
        oid_t out[kKIPersistentIDStoreMaxOidPath];
        uint32_t n = ki::psid_store_oid_path_for_path(store, vol.path(name).c_str(), 0, out, true);
        std::vector<oid_t> v(out, out + n);
        // Makes the chain end in id 2, which the chain test expects in the last place: {7, 5}
        // becomes {7, 5, 2}, {7, 2} stays as it is and an empty result becomes {2}. The vector is
        // therefore not empty.
        if (v.empty() || v.back() != 2) v.push_back(2);
        return v;
    }
    std::string resolved_term(const std::string &value, const char *op = "==") {
        std::string q = std::string("_kQVQueryScope ") + op + " \"" + value + "\"";
        query_node_t t = db_make_query_node(q.c_str());
        EXPECT_NE(t, nullptr) << q;
        // Takes the address of the root pointer because the term is the whole query here, and a
        // path that does not resolve turns the root itself into "false".
        query_resolve_scope_terms(env, &t, "_kQVQueryScope");
        std::string out = query_tree_describe(t);
        // Saved now because the tree is freed before the caller can look at it. A tree without a
        // qp leaves the value of an earlier call in last_flags, so callers may read it only after
        // getting a leaf.
        if (t && t->qp) last_flags = t->qp->flags;
        db_free_query_node(t);
        return out;
    }

    // Both directories are members, so they outlive the store that was opened on their
    // descriptors: TearDown closes it before they are destroyed.
    kitest::ScratchDir vol{"vol"};
    kitest::ScratchDir idx{"idx"};
    KIPersistentIDStoreRef store = nullptr;
    QueryScopeEnv env;
    uint32_t last_flags = 0;
};

TEST_F(QueryScopes, ScopeListsWithExclusions) {
    struct Case {
        // The outer vector holds the scopes of a list, the inner ones a scope followed by its
        // exclusions, as list expects them.
        std::vector<std::vector<std::string>> scopes;
        std::string expected;
    };
    const Case cases[] = {
        {{{vol.path("scope")}}, leaf("scope")},
        {{{vol.path("scope")}, {vol.path("other")}},
         "(" + leaf("scope") + " || " + leaf("other") + ")"},
        {{{vol.path("scope"), vol.path("scope/sub1"), vol.path("scope/sub2")}},
         "(" + leaf("scope") + " && !(" + leaf("scope/sub1") + " || " + leaf("scope/sub2") + "))"},
        // An exclusion that does not resolve is left out.
        {{{vol.path("scope"), vol.path("scope/gone")}}, leaf("scope")},
        // A folder that cannot be stat-ed: alone "false", beside another only the other's leaf.
        {{{vol.path("missing")}}, "false"},
        {{{vol.path("missing")}, {vol.path("scope")}}, leaf("scope")},
        {{{vol.path("missing"), vol.path("scope/sub1")}}, "false"},
        // Paths that are not canonical never resolve.
        {{{vol.path("scope/../other")}}, "false"},
        {{{vol.path("scope/./sub1")}}, "false"},
        {{{"relative/path"}}, "false"},
        {{}, "false"},
    };
    for (const Case &c : cases) {
        TSArrayRef scopes = list(c.scopes);
        query_node_t t = createNodeFromScopes(env, scopes, false);
        EXPECT_EQ(query_tree_describe(t), c.expected);
        db_free_query_node(t);
        TSRelease(scopes);
    }
    // A null array gives no tree, whereas the empty array in the table gives a tree that prints
    // "false". Callers can tell "no scopes given" from "nothing in scope".
    EXPECT_EQ(createNodeFromScopes(env, nullptr, false), nullptr);
}

// Looks at the ids behind a leaf, which the printed text does not show. Both rounds expect the
// same ids; flat changes just the kQPOIDPathFlat bit.
TEST_F(QueryScopes, LeavesCarryTheChainToTheRoot) {
    for (bool flat : {false, true}) {
        TSArrayRef scopes = list({{vol.path("scope/sub1")}});
        query_node_t t = createNodeFromScopes(env, scopes, flat);
        ASSERT_NE(t, nullptr);
        ASSERT_NE(t->qp, nullptr);
        const std::vector<oid_t> want = chain("scope/sub1");
        // Must hold before the ids are read, as count is the bound of the range copied below: with
        // a chain of three, elements 0 to 2.
        ASSERT_EQ(t->qp->count, static_cast<int32_t>(want.size()));
        auto *ids = reinterpret_cast<const oid_t *>(t->qp->slots[kQuerySlotIDArray]);
        EXPECT_EQ(std::vector<oid_t>(ids, ids + t->qp->count), want);
        // The index cannot be negative, because count equals the size of a chain that holds at
        // least the id 2.
        EXPECT_EQ(ids[t->qp->count - 1], 2u);
        EXPECT_EQ((t->qp->flags & kQPOIDPathFlat) != 0, flat);
        EXPECT_TRUE(t->qp->flags & kQPOIDPath);
        EXPECT_TRUE(t->qp->flags & kQPHasMatcher);
        db_free_query_node(t);
        TSRelease(scopes);
    }
}

TEST_F(QueryScopes, ScopeTermsInQueryStrings) {
    struct Case {
        std::string value;
        const char *op;
        std::string expected;
        bool flat;
    };
    const std::string root = vol.path();
    const Case cases[] = {
        {root + "/scope", "==", leaf("scope"), true},
        {root + "/scope/*", "==", leaf("scope"), false},
        {"*/scope/sub1", "==", leaf("scope/sub1"), true},
        {"*/scope/*", "==", leaf("scope"), false},
        {root + "/sc\\ope", "==", leaf("scope"), true},  // escapes removed
        // Outside the volume, or not canonical: FALSE, and with "!=" TRUE.
        {"/elsewhere/scope", "==", "false", false},
        {"/elsewhere/scope", "!=", "true", false},
        {root + "/scope/../other", "==", "false", false},
        {root + "/scope/../other", "!=", "true", false},
        {"*/../escape", "==", "false", false},
        {root + "X/scope", "==", "false", false},  // a sibling sharing the root's prefix
        {"scope", "==", "false", false},           // neither absolute nor volume-relative
        {"*scope", "==", "false", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(resolved_term(c.value, c.op), c.expected) << c.value;
        // Searching backwards from position 0 can hit only the start of the text, so this asks
        // whether a leaf is expected. For "true" and "false" rows the flags could be left over
        // from the row before.
        if (c.expected.rfind("_kQVItemQueryPath", 0) == 0) {
            EXPECT_EQ((last_flags & kQPOIDPathFlat) != 0, c.flat) << c.value;
        }
    }
    // A scope term inside a larger tree is rewritten in place.
    std::string q = "kQVItemDisplayName == \"a\" && _kQVQueryScope == \"" + root + "/other\"";
    query_node_t t = db_make_query_node(q.c_str());
    query_resolve_scope_terms(env, &t, "_kQVQueryScope");
    EXPECT_EQ(query_tree_describe(t), "(kQVItemDisplayName==\"a\" && " + leaf("other") + ")");
    db_free_query_node(t);
}

TEST_F(QueryScopes, ScopeRootedAtAFolderRefusesItsLookalikes) {
    // With the index rooted at <vol>/scope, "/scope/../x" and "/scopeX" are outside it.
    const std::string root = vol.path("scope");
    // Narrows env alone; the store keeps the volume root from SetUp. Later tests are not affected,
    // since each one has a fixture of its own.
    env.set_root(root.c_str());
    EXPECT_EQ(resolved_term(root + "/../other"), "false");
    EXPECT_EQ(resolved_term(vol.path("scopeX")), "false");
    EXPECT_EQ(resolved_term(root + "/sub1"), leaf("scope/sub1"));
    EXPECT_EQ(resolved_term(root), leaf("scope"));
}

// The two checks are independent, and neither replaces the other. "/scope/../x" counts as within
// "/scope", because the comparison goes by components and does not resolve "..", and it is the
// canonical check that turns it down. In the other direction "/scopeX" is canonical but not
// within, since the prefix has to end at a slash or at the end of the path.
TEST(QueryScopePaths, CanonicalFormAndWholeComponents) {
    struct Case {
        const char *path;
        const char *prefix;
        bool canonical;
        bool within;
    };
    const Case cases[] = {
        {"/scope", "/scope", true, true},       {"/scope/x", "/scope", true, true},
        {"/scope/x", "/scope/", true, true},    {"/scopeX", "/scope", true, false},
        {"/scope/../x", "/scope", false, true}, {"/scope/./x", "/scope", false, true},
        {"/scope//x", "/scope", false, true},   {"/scope/..", "/scope", false, true},
        {"/scope/...", "/scope", true, true},  // a name, not a step up
        {"/sco", "/scope", true, false},        {"/anything", "/", true, true},
        {"scope", "/scope", false, false},      {"", "/", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ki::query::scope_path_is_canonical(c.path), c.canonical) << c.path;
        EXPECT_EQ(ki::query::scope_path_within(c.path, c.prefix), c.within)
            << c.path << " in " << c.prefix;
    }
}

// When one path contains the other, the deeper one is appended, in whichever order they come:
// "/a/b" with "/a/b/c" gives "/a/b/c" both ways. Equal paths are appended once.
TEST(QueryScopePaths, ProcessPathForScope) {
    struct Case {
        const char *a, *b;
        const char *appended;  // NULL: nothing
    };
    const Case cases[] = {
        {"/a/b", "/a/b", "/a/b"},   {"/a/b", "/a/b/c", "/a/b/c"},   {"/a/b/c", "/a/b", "/a/b/c"},
        {"/a/b", "/a/bc", nullptr}, {"/a/b", "/a/b/../x", nullptr}, {"/a/b", "/x", nullptr},
    };
    for (const Case &c : cases) {
        TSMutableArrayRef out = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
        TSStringRef a = S(c.a), b = S(c.b);
        ProcessPathForScope(out, a, b);
        if (!c.appended) {
            EXPECT_EQ(TSArrayGetCount(out), 0) << c.a << " " << c.b;
        } else {
            // Fatal because element 0 is read next.
            ASSERT_EQ(TSArrayGetCount(out), 1) << c.a << " " << c.b;
            // The longest path in the table has 6 characters; a row with 64 or more needs a larger
            // buffer.
            char buf[64];
            TSStringGetCString(static_cast<TSStringRef>(TSArrayGetValueAtIndex(out, 0)), buf,
                               sizeof buf, kTSStringEncodingUTF8);
            EXPECT_STREQ(buf, c.appended);
        }
        TSRelease(a);
        TSRelease(b);
        TSRelease(out);
    }
}

TEST_F(QueryScopes, TinyFoldersAndRoots) {
    struct Case {
        std::string path;
        bool tiny, empty;
    };
    const Case cases[] = {
        {vol.path("empty"), true, true},
        {vol.path("scope/file"), true, false},
        {vol.path("scope"), false, false},
        {vol.path("missing"), false, false},
    };
    for (const Case &c : cases) {
        TSStringRef s = S(c.path);
        // Starts as true, so a call that leaves the flag unwritten fails in the three rows that
        // expect false, the folder that does not exist among them.
        bool empty = true;
        EXPECT_EQ(tinyFolder(s, &empty), c.tiny) << c.path;
        EXPECT_EQ(empty, c.empty) << c.path;
        TSRelease(s);
    }
    TSArrayRef none = list({});
    // An empty list counts as the root here, while createNodeFromScopes turns the same list into
    // "false".
    EXPECT_TRUE(scopeSpecifiesRoot(none, 0, nullptr, nullptr));
    TSRelease(none);
    TSArrayRef sub = list({{vol.path("scope")}});
    EXPECT_FALSE(scopeSpecifiesRoot(sub, 0, nullptr, nullptr));
    TSRelease(sub);
}

TEST_F(QueryScopes, PathLeavesRemapToScopeLeaves) {
    const oid_t id =
        ki::psid_store_oid_for_path(store, vol.path("other").c_str(), 0, nullptr, true);
    ASSERT_NE(id, 0u);
    struct Case {
        std::string query;
        std::string expected;
    };
    char hex[32];
    // The query spells the id in decimal and the leaf prints it in hexadecimal: 26 goes in as 26
    // and comes out as "1a". The cast gives %llx the type it needs whatever the width of oid_t.
    snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(id));
    const Case cases[] = {
        {"_kQVItemQueryPath == \"" + vol.path("scope") + "\"", leaf("scope")},
        {"_kQVItemQueryPath == " + std::to_string(id),
         std::string("_kQVItemQueryPath==\"") + hex + "\""},
        {"_kQVItemQueryPath == \"" + vol.path("scope/../other") + "\"", "false"},
        {"_kQVItemQueryPath != \"" + vol.path("scope") + "\"",
         "_kQVItemQueryPath!=\"" + vol.path("scope") + "\""},
    };
    for (const Case &c : cases) {
        query_node_t t = db_make_query_node(c.query.c_str());
        ASSERT_NE(t, nullptr) << c.query;
        queryRemapFieldsForStore(&t, ki_attr_rewriteDict(), store);
        EXPECT_EQ(query_tree_describe(t), c.expected) << c.query;
        db_free_query_node(t);
    }
}

// Without scopes of the caller's the query hands out one tree of its own; with them it builds a
// separate tree. Both are given back by the same call, which must tell them apart and keep the
// query's own.
TEST_F(QueryScopes, QueryScopeNodeIsBuiltOnce) {
    TSArrayRef scopes = list({{vol.path("scope"), vol.path("scope/sub1")}});
    TSArrayRef other = list({{vol.path("other")}});
    TSStringRef text = S("kQVItemDisplayName == \"a\"");
    KIQueryRef q = ki::query::query_create(text, nullptr, scopes, nullptr, nullptr, nullptr, 0x200,
                                           0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(q, nullptr);
    query_node_t own = ki_query_get_scope_node(env, q, nullptr, nullptr);
    EXPECT_EQ(query_tree_describe(own), "(" + leaf("scope") + " && !" + leaf("scope/sub1") + ")");
    // Compares pointers, as a tree built a second time would print the same text.
    EXPECT_EQ(ki_query_get_scope_node(env, q, nullptr, nullptr), own);
    query_node_t theirs = ki_query_get_scope_node(env, q, other, nullptr);
    EXPECT_EQ(query_tree_describe(theirs), leaf("other"));
    EXPECT_TRUE(theirs->qp->flags & kQPOIDPathFlat);  // the query's flat option
    ki_query_put_scope_node(q, theirs);
    ki_query_put_scope_node(q, own);  // the query's own stays
    EXPECT_EQ(ki_query_get_scope_node(env, q, nullptr, nullptr), own);
    ki::query::query_release(q);
    // The casts give the braced list a single element type; with mixed pointer types the loop
    // would not compile.
    for (TSTypeRef o : {static_cast<TSTypeRef>(scopes), static_cast<TSTypeRef>(other),
                        static_cast<TSTypeRef>(text)})
        TSRelease(o);
}

TEST_F(QueryScopes, BackupScopesNeedABackupStore) {
    // The table-backed store knows no snapshots: the scope does not resolve.
    TSArrayRef scopes = list({{vol.path("scope")}});
    // The result is no tree at all, not the "false" tree that createNodeFromScopes makes of a
    // folder it cannot resolve.
    EXPECT_EQ(processScopes(env, scopes, 0, true, false, 0, nullptr), nullptr);
    TSArrayRef nested = list({{vol.path("scope"), vol.path("scope/sub1")}});
    EXPECT_EQ(processScopes(env, nested, 0, false, false, 0, nullptr), nullptr);
    TSRelease(nested);
    TSRelease(scopes);
}

}  // namespace
