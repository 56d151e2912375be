// The file-system search over generated trees against the test's own statx walk: hidden names,
// a link loop, two scopes with an avoid list, each entry once; user credentials and access
// tokens; the walker limit and its count after failed starts; busy and unsupported catalog
// searches through an injected iterator; a tree that changes during the walk.
#include "query/search/KISearchFS.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <kestrum/KIUserCtx.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "ScratchDir.h"
#include "SearchTestUtil.h"
#include "TestLog.h"
#include "core/user/KIUserCtx.h"
#include "query/QueryDecorate.h"
#include "query/search/KISearchCtx.h"

using namespace kitest;

namespace {

ki_querynode fs_primary(const char *query) {
    query_node_t t = db_make_query_node(query);
    EXPECT_NE(t, nullptr) << query;
    decorateExpandingFunctions(&t);
    ki_querynode n = translateSDBQuery(t);
    db_free_query_node(t);
    return n;
}

TSArrayRef strings(std::initializer_list<TSTypeRef> values) {
    std::vector<const void *> v(values.begin(), values.end());
    return TSArrayCreate(nullptr, v.data(), TSIndex(v.size()), &kTSTypeArrayCallBacks);
}
TSStringRef str(const std::string &s) {
    return TSStringCreateWithCString(nullptr, s.c_str(), kTSStringEncodingUTF8);
}

void touch(const std::string &path) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}
void mkdirs(const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

// a/ and b/ with nested folders of .gz and .txt files, hidden names, ".Trash", a folder named
// like a match, a link loop, and b/skip (avoided); c/ lies outside both scopes.
struct GeneratedTree {
    ScratchDir dir{"fsi"};
    std::string root = dir.path();
    GeneratedTree() {
        chmod(root.c_str(), 0755);
        for (const char *top : {"a", "b", "c"}) {
            std::string t = root + "/" + top;
            mkdirs(t);
            for (int d = 0; d < 10; ++d) {
                std::string sub = t + "/d" + std::to_string(d);
                mkdirs(sub);
                for (int s = 0; s < 3; ++s) {
                    std::string leaf = sub + "/s" + std::to_string(s);
                    mkdirs(leaf);
                    for (int f = 0; f < 40; ++f)
                        touch(leaf + "/f" + std::to_string(f) + (f % 3 ? ".txt" : ".gz"));
                }
            }
            mkdirs(t + "/.hidden");
            touch(t + "/.hidden/in.gz");
            touch(t + "/.dot.gz");
            mkdirs(t + "/.Trash");
            touch(t + "/.Trash/t.gz");
            mkdirs(t + "/dir.gz");
            touch(t + "/dir.gz/x.gz");
            EXPECT_EQ(symlink("..", (t + "/d0/loop.gz").c_str()), 0);
        }
        mkdirs(root + "/b/skip");
        for (int f = 0; f < 20; ++f) touch(root + "/b/skip/k" + std::to_string(f) + ".gz");
    }
};

// The test's own walk: every item under root (not root itself) whose name matches pattern, not
// following links, hidden names (a leading '.', but ".Trash") pruned unless asked, avoided
// folders not entered.
void expected_walk(const std::string &root, const char *pattern, bool hidden,
                   const std::set<std::string> &avoid, std::multiset<oid_t> &out) {
    DIR *d = opendir(root.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = root + "/" + name;
        struct statx sx;
        if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &sx) != 0)
            continue;
        bool isDir = S_ISDIR(sx.stx_mode);
        if (!isDir && !S_ISREG(sx.stx_mode)) continue;
        if (!hidden && name[0] == '.' && name != ".Trash") continue;
        if (fnmatch(pattern, name.c_str(), 0) == 0) out.insert(sx.stx_ino);
        if (isDir && !avoid.count(path)) expected_walk(path, pattern, hidden, avoid, out);
    }
    closedir(d);
}

// The paths under root of the ids in one set but not the other, for failure messages.
std::string difference(const std::multiset<oid_t> &got, const std::multiset<oid_t> &want,
                       const std::string &root) {
    std::map<oid_t, std::string> paths;
    std::function<void(const std::string &)> walk = [&](const std::string &dir) {
        DIR *d = opendir(dir.c_str());
        if (!d) return;
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string path = dir + "/" + name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) continue;
            paths[st.st_ino] = path;
            if (S_ISDIR(st.st_mode)) walk(path);
        }
        closedir(d);
    };
    walk(root);
    std::string out;
    for (oid_t id : got)
        if (want.count(id) != got.count(id)) out += " extra:" + paths[id];
    for (oid_t id : want)
        if (!got.count(id)) out += " missing:" + paths[id];
    return " got " + std::to_string(got.size()) + " want " + std::to_string(want.size()) +
           out.substr(0, 2000);
}

class SearchFS : public ::testing::Test {
protected:
    void TearDown() override { ki_searchfs_set_iter_ops(nullptr); }
    // Runs one scheduled file-system search to its end; the ids it reported.
    std::multiset<oid_t> run(PipeFixture &f, const char *query, TSArrayRef scopes, uint32_t options,
                             KIUserCtxRef user = nullptr) {
        ki_querynode primary = fs_primary(query);
        auto *ctx = new KISearchCtx_FSI(false);
        EXPECT_TRUE(ctx->vinitContext(nullptr, queues.index(), primary, nullptr, scopes, options,
                                      nullptr, nullptr, f.pipe, nullptr, nullptr, 0));
        if (user) {
            TSRelease(TSTypeRef(ctx->user));
            ctx->user = KIUserCtxRef(TSRetain(TSTypeRef(user)));
        }
        kiquerynode_release(primary);
        KISearchCtx::executeSearchContext(ctx, false);
        bool ended = false;
        std::vector<oid_t> ids = collect_until_end(f, &ended);
        EXPECT_TRUE(ended) << query;
        return std::multiset<oid_t>(ids.begin(), ids.end());
    }
    IndexQueues queues;
    QuietLog quiet;
};

TEST_F(SearchFS, WalkEqualsTheTestsOwnWalk) {
    GeneratedTree t;
    struct Case {
        const char *what;
        const char *pattern;
        uint32_t options;
    } cases[] = {
        {"matches only", "*.gz", 0x1},
        {"hidden only with 0x4", "*.gz", 0x1 | 0x4},
        {"every name", "*", 0x1},
    };
    for (const auto &c : cases) {
        PipeFixture f;
        TSStringRef a = str(t.root + "/a"), b = str(t.root + "/b"), skip = str(t.root + "/b/skip/");
        TSArrayRef bWithAvoid = strings({TSTypeRef(b), TSTypeRef(skip)});
        TSArrayRef scopes = strings({TSTypeRef(a), TSTypeRef(bWithAvoid)});
        std::string q = std::string("kQVItemFSName == \"") + c.pattern + "\"";
        std::multiset<oid_t> got = run(f, q.c_str(), scopes, c.options);
        std::multiset<oid_t> want;
        bool hidden = c.options & 0x4;
        expected_walk(t.root + "/a", c.pattern, hidden, {}, want);
        expected_walk(t.root + "/b", c.pattern, hidden, {t.root + "/b/skip"}, want);
        EXPECT_GT(want.size(), 500u) << c.what;
        EXPECT_TRUE(got == want) << c.what << difference(got, want, t.root);
        std::set<oid_t> once(got.begin(), got.end());
        EXPECT_EQ(once.size(), got.size()) << c.what << ": an entry reported twice";
        for (TSTypeRef r : {TSTypeRef(a), TSTypeRef(b), TSTypeRef(skip), TSTypeRef(bWithAvoid),
                            TSTypeRef(scopes)})
            TSRelease(r);
        EXPECT_EQ(ki_searchfs_walker_count(), 0) << c.what;
    }
}

// Runs as root: a 0700 folder of user A is seen by A, not by B, and not through an access token
// whose check cannot be answered here.
TEST_F(SearchFS, PrivateFolderByUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
    GeneratedTree t;
    std::string priv = t.root + "/a/private";
    mkdirs(priv);
    for (int i = 0; i < 5; ++i) touch(priv + "/p" + std::to_string(i) + ".gz");
    constexpr uid_t kA = 41001, kB = 41002;
    ASSERT_EQ(chown(priv.c_str(), kA, kA), 0);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(chown((priv + "/p" + std::to_string(i) + ".gz").c_str(), kA, kA), 0);
    ASSERT_EQ(chmod(priv.c_str(), 0700), 0);
    auto cred = [](uid_t u) {
        QVCredential c{};
        c.uid = u;
        c.group_count = 1;
        c.groups[0] = u;
        return c;
    };
    KIUserCtxRef a = ki::user_ctx_create(nullptr, 0, nullptr, nullptr, nullptr, nullptr, cred(kA),
                                         nullptr, nullptr, nullptr, nullptr);
    KIUserCtxRef b = ki::user_ctx_create(nullptr, 0, nullptr, nullptr, nullptr, nullptr, cred(kB),
                                         nullptr, nullptr, nullptr, nullptr);
    KIUserCtxRef token = ki::user_ctx_create(nullptr, 77, nullptr, nullptr, nullptr, nullptr,
                                             cred(kB), nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(a && b && token);
    std::multiset<oid_t> privIds;
    expected_walk(priv, "*.gz", false, {}, privIds);
    struct stat st;
    ASSERT_EQ(stat(priv.c_str(), &st), 0);
    TSStringRef scope = str(priv + "/..");
    TSStringRef scopeA = str(t.root + "/a");
    TSArrayRef scopes = strings({TSTypeRef(scopeA)});
    auto sees = [&](KIUserCtxRef u, const char *pattern) {
        PipeFixture f;
        std::multiset<oid_t> got = run(f, pattern, scopes, 0x1, u);
        size_t inside = 0;
        for (oid_t id : got) inside += privIds.count(id) + (id == st.st_ino);
        return std::make_pair(inside, got.size());
    };
    EXPECT_EQ(sees(a, "kQVItemFSName == \"*\"").first, privIds.size() + 1);
    auto [bInside, bAll] = sees(b, "kQVItemFSName == \"*\"");
    EXPECT_EQ(bInside, 0u);
    EXPECT_GT(bAll, 100u);
    EXPECT_EQ(sees(token, "kQVItemFSName == \"*\"").first, 0u);
    for (TSTypeRef r : {TSTypeRef(a), TSTypeRef(b), TSTypeRef(token), TSTypeRef(scope),
                        TSTypeRef(scopeA), TSTypeRef(scopes)})
        TSRelease(r);
}

// ---- Injected iterators -------------------------------------------------------------------------

struct Script {
    std::atomic<int> setups{0}, resets{0}, failures{0};
    int failWith = 0;  // errno of the scripted failures
    int failCount = 0;
    std::atomic<int> failSetups{0};  // setups that give no iterator
    std::atomic<bool> gate{false};   // while false, iterate waits (held walkers)
    std::atomic<int> inIterate{0};
    std::atomic<bool> lastNoCatalog2{false};
};
Script gScript;

FSI *scripted_setup(const char *root, query_node_t tree, int flags, Boolean a, Boolean b,
                    attrlist attrs, double seconds) {
    gScript.setups.fetch_add(1);
    gScript.lastNoCatalog2.store(b);
    if (gScript.failSetups.load() > 0) {
        gScript.failSetups.fetch_sub(1);
        return nullptr;
    }
    return ki_searchfs_walk_iter_ops().setup(root, tree, flags, a, b, attrs, seconds);
}
int scripted_iterate(FSI *it, void *state, fsi_callback cb) {
    gScript.inIterate.fetch_add(1);
    while (!gScript.gate.load()) usleep(1000);
    gScript.inIterate.fetch_sub(1);
    if (gScript.failures.load() < gScript.failCount) {
        gScript.failures.fetch_add(1);
        errno = gScript.failWith;
        return 1;
    }
    return fsi_iterate_f(it, state, cb);
}
int scripted_reset(FSI *it) {
    gScript.resets.fetch_add(1);
    return fsi_reset(it);
}
int64_t no_descriptors() { return 0; }
const KISearchFSIterOps kScripted = {scripted_setup, scripted_iterate, fsi_close,
                                     scripted_reset, fsi_suspend,      fsi_is_suspended,
                                     fsi_level,      fsi_get_type,     no_descriptors};

void reset_script() {
    gScript.setups = 0;
    gScript.resets = 0;
    gScript.failures = 0;
    gScript.failWith = 0;
    gScript.failCount = 0;
    gScript.failSetups = 0;
    gScript.gate = true;
    gScript.inIterate = 0;
}

TEST_F(SearchFS, BusyFallsBackAfterFourUnsupportedAtOnce) {
    GeneratedTree t;
    struct Case {
        int err;
        int fails;
        int setups, resets;
    } cases[] = {
        {EBUSY, 4, 2, 3},    // three resets, then a new iterator
        {ENOTSUP, 1, 2, 0},  // a new iterator at once
        {EIO, 1, 1, 0},      // anything else ends the scope
    };
    std::multiset<oid_t> want;
    expected_walk(t.root + "/c", "*.gz", false, {}, want);
    for (const auto &c : cases) {
        reset_script();
        gScript.failWith = c.err;
        gScript.failCount = c.fails;
        ki_searchfs_set_iter_ops(&kScripted);
        PipeFixture f;
        TSStringRef s = str(t.root + "/c");
        TSArrayRef scopes = strings({TSTypeRef(s)});
        std::multiset<oid_t> got = run(f, "kQVItemFSName == \"*.gz\"", scopes, 0x1);
        EXPECT_EQ(gScript.setups.load(), c.setups) << c.err;
        EXPECT_EQ(gScript.resets.load(), c.resets) << c.err;
        if (c.setups == 2) {
            EXPECT_EQ(got, want) << c.err;
            EXPECT_TRUE(gScript.lastNoCatalog2.load()) << c.err;
        } else {
            EXPECT_TRUE(got.empty()) << c.err;
        }
        EXPECT_EQ(ki_searchfs_walker_count(), 0);
        TSRelease(TSTypeRef(scopes));
        TSRelease(TSTypeRef(s));
    }
}

TEST_F(SearchFS, WalkerCountIsZeroAfterFailedStarts) {
    GeneratedTree t;
    reset_script();
    gScript.failSetups = 100;
    ki_searchfs_set_iter_ops(&kScripted);
    TSStringRef s = str(t.root + "/c");
    TSArrayRef scopes = strings({TSTypeRef(s)});
    for (int i = 0; i < 100; ++i) {
        PipeFixture f;
        EXPECT_TRUE(run(f, "kQVItemFSName == \"*.gz\"", scopes, 0x1).empty());
    }
    EXPECT_EQ(ki_searchfs_walker_count(), 0);
    // A walk whose queue is canceled while it holds its iterator gives the slot back too.
    {
        PipeFixture f;
        gScript.gate = false;
        ki_querynode primary = fs_primary("kQVItemFSName == \"*.gz\"");
        auto *ctx = new KISearchCtx_FSI(false);
        ASSERT_TRUE(ctx->vinitContext(nullptr, queues.index(), primary, nullptr, scopes, 0x1,
                                      nullptr, nullptr, f.pipe, nullptr, nullptr, 0));
        kiquerynode_release(primary);
        KISearchCtx::executeSearchContext(ctx, false);
        for (int i = 0; i < 10000 && gScript.inIterate.load() < 1; ++i) usleep(1000);
        EXPECT_EQ(ki_searchfs_walker_count(), 1);
        ki_resultqueue_cancel(f.queue);
        gScript.gate = true;
        // The process ends with the step's last batch; the slot goes with the context just after.
        for (int i = 0; i < 10000 &&
                        (ki_querypipe_process_count(f.pipe) > 0 || ki_searchfs_walker_count() > 0);
             ++i)
            usleep(1000);
        EXPECT_EQ(ki_querypipe_process_count(f.pipe), 0);
    }
    EXPECT_EQ(ki_searchfs_walker_count(), 0);
    // The next walk is not throttled by what the failures took.
    std::multiset<oid_t> want;
    expected_walk(t.root + "/c", "*.gz", false, {}, want);
    PipeFixture f;
    EXPECT_EQ(run(f, "kQVItemFSName == \"*.gz\"", scopes, 0x1), want);
    TSRelease(TSTypeRef(scopes));
    TSRelease(TSTypeRef(s));
}

// Two scheduled walkers hold the process's two walker slots; a third, run on this thread, is
// throttled (and marks itself for the delayed queue) until they end, then runs.
TEST_F(SearchFS, ThirdWalkerWaitsThenRuns) {
    GeneratedTree t;
    LogCapture log(LOG_QUERY, 4);
    reset_script();
    gScript.gate = false;
    ki_searchfs_set_iter_ops(&kScripted);
    TSStringRef s = str(t.root + "/c");
    TSArrayRef scopes = strings({TSTypeRef(s)});
    std::multiset<oid_t> want;
    expected_walk(t.root + "/c", "*.gz", false, {}, want);
    auto make = [&](PipeFixture &pf) {
        ki_querynode primary = fs_primary("kQVItemFSName == \"*.gz\"");
        auto *ctx = new KISearchCtx_FSI(false);
        EXPECT_TRUE(ctx->vinitContext(nullptr, queues.index(), primary, nullptr, scopes, 0x1,
                                      nullptr, nullptr, pf.pipe, nullptr, nullptr, 0));
        kiquerynode_release(primary);
        return ctx;
    };
    PipeFixture held[2], third;
    for (auto &pf : held) KISearchCtx::executeSearchContext(make(pf), false);
    for (int i = 0; i < 10000 && gScript.inIterate.load() < 2; ++i) usleep(1000);
    ASSERT_EQ(gScript.inIterate.load(), 2);
    EXPECT_EQ(ki_searchfs_walker_count(), 2);
    std::thread opener([&] {
        for (int i = 0; i < 10000 && !log.contains("Throttling walker creation"); ++i) usleep(1000);
        gScript.gate = true;
    });
    KISearchCtx_FSI *ctx = make(third);
    ki_querypipe_add_process(third.pipe);
    KISearchCtx::executeSearchContext(ctx, true);
    opener.join();
    EXPECT_TRUE(log.contains("Throttling walker creation"));
    EXPECT_TRUE(ctx->throttled && ctx->delay);
    delete ctx;
    for (auto *pf : {&held[0], &held[1], &third}) {
        bool ended = false;
        std::vector<oid_t> ids = collect_until_end(*pf, &ended);
        EXPECT_TRUE(ended);
        EXPECT_EQ(std::multiset<oid_t>(ids.begin(), ids.end()), want);
    }
    EXPECT_EQ(ki_searchfs_walker_count(), 0);
    TSRelease(TSTypeRef(scopes));
    TSRelease(TSTypeRef(s));
}

TEST_F(SearchFS, TreeChangingDuringTheWalk) {
    GeneratedTree t;
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int round = 0; !stop.load(); ++round) {
            std::string d = t.root + "/a/churn" + std::to_string(round % 8);
            mkdir(d.c_str(), 0755);
            for (int i = 0; i < 20; ++i) touch(d + "/n" + std::to_string(i) + ".gz");
            for (int i = 0; i < 20; ++i) unlink((d + "/n" + std::to_string(i) + ".gz").c_str());
            rmdir(d.c_str());
            rename((t.root + "/a/d1").c_str(), (t.root + "/a/d1x").c_str());
            rename((t.root + "/a/d1x").c_str(), (t.root + "/a/d1").c_str());
        }
    });
    TSStringRef s = str(t.root + "/a");
    TSArrayRef scopes = strings({TSTypeRef(s)});
    for (int i = 0; i < 5; ++i) {
        PipeFixture f;
        std::multiset<oid_t> got = run(f, "kQVItemFSName == \"*.gz\"", scopes, 0x1);
        EXPECT_GT(got.size(), 0u);
    }
    stop = true;
    churn.join();
    EXPECT_EQ(ki_searchfs_walker_count(), 0);
    TSRelease(TSTypeRef(scopes));
    TSRelease(TSTypeRef(s));
}

}  // namespace
