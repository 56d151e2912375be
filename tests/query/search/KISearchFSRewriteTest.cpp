// The file-system rewrite of core trees, the file-system query test, scope slashes and avoid
// sets of file-system contexts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "SearchTestUtil.h"
#include "TestLog.h"
#include "query/KIQueryNode.h"
#include "query/search/KISearchFS.h"

using namespace kitest;

namespace {

TEST(FSRewrite, LeavesBecomeFileSystemLeavesOrConstants) {
    QuietLog quiet;
    struct Case {
        const char *query;
        const char *rewritten;
        bool changed;
    } cases[] = {
        {"kQVItemFSName == \"a*\"", "kQVItemFSName==\"a*\"", false},
        {"kQVItemDisplayName == \"a*\"", "kQVItemFSName==\"a*\"", true},
        {"kQVItemDisplayName == \"*\"", "kQVItemFSFileId==\"*\"", true},
        {"kQVItemAuthors == \"ann\"", "false", true},
        {"kQVItemAuthors != \"ann\"", "true", true},
        {"InRange(*, 1, 2)", "false", true},
        {"kQVItemLogicalSize > 10 && kQVItemAuthors != \"x\"", "(kQVItemFSSize>\"10\" && true)",
         true},
    };
    for (const auto &c : cases) {
        query_node_t t = db_make_query_node(c.query);
        ASSERT_NE(t, nullptr) << c.query;
        bool changed = false;
        rewriteForFilesystem(&t, &changed);
        EXPECT_EQ(ki::query::query_tree_describe(t), c.rewritten) << c.query;
        EXPECT_EQ(changed, c.changed) << c.query;
        db_free_query_node(t);
    }
}

TEST(FSRewrite, FileSystemQueryIsAllOrNoneOfItsLeaves) {
    struct Case {
        const char *query;
        bool fs;
    } cases[] = {
        {"kQVItemFSName == \"a\" && kQVItemDisplayName == \"b\"", false},
        {"kQVItemFSName == \"a\" && _kQVItemFSContentType == \"b\"", true},
        {"kQVItemDisplayName == \"b\" || kQVItemTitle == \"c\"", true},
    };
    for (const auto &c : cases) {
        query_node_t t = db_make_query_node(c.query);
        EXPECT_EQ(isFilesystemQuery(t), c.fs) << c.query;
        db_free_query_node(t);
    }
}

TEST(FSContext, ScopesGetOneSlashAndAvoidSetsTheirInodes) {
    PipeFixture f;
    TSStringRef plain = TSSTR("/tmp/x"), slashed = TSSTR("/tmp/y/");
    const int64_t five = 5;
    TSTypeRef number = TSTypeRef(TSNumberCreate(nullptr, kTSNumberSInt64Type, &five));
    const void *v[] = {plain, slashed, number};
    TSArrayRef scopes = TSArrayCreate(nullptr, v, 3, &kTSTypeArrayCallBacks);
    KISearchCtx_FSI ctx(false);
    ASSERT_TRUE(ctx.vinitContext(nullptr, nullptr, nullptr, nullptr, scopes, 0, nullptr, nullptr,
                                 f.pipe, nullptr, nullptr, 0));
    ASSERT_EQ(TSArrayGetCount(ctx.scopes), 3);
    EXPECT_TRUE(TSEqual(TSArrayGetValueAtIndex(ctx.scopes, 0), TSSTR("/tmp/x/")));
    EXPECT_TRUE(TSEqual(TSArrayGetValueAtIndex(ctx.scopes, 1), TSSTR("/tmp/y/")));
    EXPECT_TRUE(TSEqual(TSArrayGetValueAtIndex(ctx.scopes, 2), number));

    struct stat st;
    ASSERT_EQ(stat("/tmp", &st), 0);
    const void *one[] = {TSSTR("/root-of-scope")};
    TSArrayRef alone = TSArrayCreate(nullptr, one, 1, &kTSTypeArrayCallBacks);
    KISearchCtx_FS::setupAvoidances(&ctx, alone);
    ASSERT_NE(ctx.avoid, nullptr);
    EXPECT_FALSE(KIUINT64SetContainsValue(ctx.avoid, st.st_ino));
    const void *three[] = {TSSTR("/root-of-scope"), TSSTR("/no/such/path"), TSSTR("/tmp/")};
    TSArrayRef avoid = TSArrayCreate(nullptr, three, 3, &kTSTypeArrayCallBacks);
    KISearchCtx_FS::setupAvoidances(&ctx, avoid);
    EXPECT_TRUE(KIUINT64SetContainsValue(ctx.avoid, st.st_ino));
    KISearchCtx_FS::setupAvoidances(&ctx, TSSTR("/tmp"));
    EXPECT_EQ(ctx.avoid, nullptr);
    TSRelease(TSTypeRef(alone));
    TSRelease(TSTypeRef(avoid));
    TSRelease(TSTypeRef(scopes));
    TSRelease(number);
}

}  // namespace

namespace {

// A walking tree that asks for invisible items is rewritten for the walk and turns on hidden
// entries (option 0x4); others keep their options.
TEST(FSContext, InvisibleAskingTreesTurnOnHiddenEntries) {
    QuietLog quiet;
    struct Case {
        const char *query;
        bool hidden;
    } cases[] = {
        {"kQVItemFSName == \"a*\"", false},   {"kQVItemFSName == \".a*\"", true},
        {"kQVItemFSName == \".a*\"w", false}, {"kQVItemFSInvisible == 1", true},
        {"kQVItemFSInvisible != 0", true},    {"kQVItemFSInvisible == 0", false},
    };
    for (const auto &c : cases) {
        PipeFixture f;
        query_node_t t = db_make_query_node(c.query);
        ASSERT_NE(t, nullptr) << c.query;
        ki_querynode primary = translateSDBQuery(t);
        db_free_query_node(t);
        KISearchCtx_FSI ctx(false);
        ASSERT_TRUE(ctx.vinitContext(nullptr, nullptr, primary, nullptr, nullptr, 0x1, nullptr,
                                     nullptr, f.pipe, nullptr, nullptr, 0));
        EXPECT_EQ((ctx.options & 0x4) != 0, c.hidden) << c.query;
        kiquerynode_release(primary);
    }
}

}  // namespace
