// Permission checks over the persistent-id stores: the cache rules and their statistics, scope
// lists and groups, contexts that may see nothing, the missing-item reports of the pre-heat, the
// store's batches, and (as root) real users, groups and threads checking at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KIUserCtx.h>
#include <kestrum/RLEOIDArray.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PathsTestUtil.h"
#include "ScratchDir.h"
#include "core/user/KIUserCtx.h"
#include "host/credentials/QVCredential.h"
#include "host/credentials/ThreadIdentity.h"
#include "paths/KIPermissionCheck.h"
#include "paths/KIPersistentIDStore.h"
#include "paths/PSIDPaths.h"

using namespace pathstest;

namespace {

QVCredential credential(uint32_t uid, std::initializer_list<uint32_t> groups) {
    QVCredential c{};
    c.uid = uid;
    for (uint32_t g : groups) c.groups[c.group_count++] = g;
    return c;
}

// A user context with its own caches, released with it.
struct Context {
    KIUserCtxRef ref = nullptr;
    RLEOIDMutableArrayRef allowed = RLEOIDArrayCreateMutable(nullptr, 0);
    RLEOIDMutableArrayRef denied = RLEOIDArrayCreateMutable(nullptr, 0);
    RLEOIDMutableArrayRef inScope = nullptr, outScope = nullptr;

    // A token context: checked, with no credential (the store looks as the process).
    explicit Context(uint64_t token, bool scopeCaches = false, const char *sandbox = nullptr) {
        make(token, credential(0, {0}), scopeCaches, sandbox);
    }
    Context(const QVCredential &c, bool scopeCaches = false) { make(0, c, scopeCaches, nullptr); }
    ~Context() {
        TSRelease(ref);
        for (RLEOIDMutableArrayRef a : {allowed, denied, inScope, outScope}) TSRelease(a);
    }
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

private:
    void make(uint64_t token, const QVCredential &c, bool scopeCaches, const char *sandbox) {
        if (scopeCaches) {
            inScope = RLEOIDArrayCreateMutable(nullptr, 0);
            outScope = RLEOIDArrayCreateMutable(nullptr, 0);
        }
        TSStringRef box =
            sandbox ? TSStringCreateWithCString(nullptr, sandbox, kTSStringEncodingUTF8) : nullptr;
        ref = KIUserCtxCreate(nullptr, token, nullptr, inScope, outScope, allowed, c, denied,
                              nullptr, nullptr, box);
        TSRelease(box);
        EXPECT_NE(ref, nullptr);
    }
};

struct Stats {
    uint32_t hits = 0, hitMillis = 0, misses = 0, missMillis = 0;
    static Stats now() {
        Stats s;
        EXPECT_TRUE(ki::ki_get_perm_cache_stats(&s.hits, &s.hitMillis, &s.misses, &s.missMillis));
        return s;
    }
};

// An array of scope entries: strings, or nested arrays of strings for groups.
struct Scopes {
    TSArrayRef ref = nullptr;
    explicit Scopes(std::vector<std::vector<std::string>> entries, bool plainFirst = true) {
        TSMutableArrayRef a = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
        for (auto &e : entries) {
            if (e.size() == 1 && plainFirst) {
                TSStringRef s =
                    TSStringCreateWithCString(nullptr, e[0].c_str(), kTSStringEncodingUTF8);
                TSArrayAppendValue(a, s);
                TSRelease(s);
                continue;
            }
            TSMutableArrayRef g = TSArrayCreateMutable(nullptr, 0, &kTSTypeArrayCallBacks);
            for (auto &x : e) {
                TSStringRef s =
                    TSStringCreateWithCString(nullptr, x.c_str(), kTSStringEncodingUTF8);
                TSArrayAppendValue(g, s);
                TSRelease(s);
            }
            TSArrayAppendValue(a, g);
            TSRelease(g);
        }
        ref = a;
    }
    ~Scopes() { TSRelease(ref); }
    Scopes(const Scopes &) = delete;
    Scopes &operator=(const Scopes &) = delete;
};

std::string as_text(const std::vector<char> &verdicts) {
    std::string s;
    for (char v : verdicts) s += char('0' + v);
    return s;
}

// Files below the table-backed store's root, each known to the table. The process may read
// every file that exists; the check's other answers come from the caches.
class Permissions : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        for (const char *d : {"vol", "vol/a", "vol/a/b", "vol/c"})
            ASSERT_EQ(mkdir(dir.path(d).c_str(), 0755), 0);
        for (const char *f : {"a/top", "a/b/deep", "c/other", "gone"})
            ASSERT_TRUE(dir.write(std::string("vol/") + f, "x", 0644));
        store = open_posix(dir, (dir.path("vol") + "/").c_str());
        ASSERT_NE(store, nullptr);
        for (const char *f : {"a/top", "a/b/deep", "c/other", "gone"})
            ids.push_back(id_of(store, dir.path("vol/") + f, true));
        ASSERT_EQ(unlink(dir.path("vol/gone").c_str()), 0);
        index.store = store;
    }
    void TearDown() override { close_store(store); }

    std::string check(KIUserCtxRef user, TSArrayRef scopes = nullptr, bool bypass = false,
                      bool existenceOnly = false, RLEOIDArrayRef interesting = nullptr,
                      bool trusted = false, int *result = nullptr) {
        std::vector<char> v(ids.size(), 7);
        const int r = ki::checkAccessAndScopesForOIDs(
            &index, user, interesting, ids.size(), ids.data(), v.data(), scopes, nullptr, nullptr,
            nullptr, bypass, existenceOnly, trusted, false, false);
        if (result)
            *result = r;
        else
            EXPECT_EQ(r, 0);
        return as_text(v);
    }
    std::string vol(const char *rel) const { return dir.path("vol/") + rel; }

    kitest::ScratchDir dir{"perms"};
    KIPersistentIDStoreRef store = nullptr;
    ki::PermissionIndex index;
    std::vector<oid_t> ids;  // a/top, a/b/deep, c/other, gone (missing on disk)
};

// Each row: what the caches hold for a/top before one check of it, the check, and what it gives:
// the verdict, whether the store was asked, and what the caches hold after.
TEST_F(Permissions, CacheRulesDecideBeforeTheStore) {
    enum Held { None, Allowed, Denied, InScope, OutScope };
    struct Case {
        const char *what;
        Held held;
        bool scoped;  // scope "a"
        bool bypass;
        bool existenceOnly;
        char verdict;
        bool asked;
        bool allowedAfter, deniedAfter;
    } const cases[] = {
        {"nothing cached: the store answers and is cached", None, false, false, false, '0', true,
         true, false},
        {"allowed, no scope: visible from the cache", Allowed, false, false, false, '0', false,
         true, false},
        {"allowed, with a scope: the store decides", Allowed, true, false, false, '0', true, true,
         false},
        {"denied: hidden from the cache", Denied, false, false, false, '1', false, false, true},
        {"denied, bypassing the cache: the store, nothing cached", Denied, false, true, false, '0',
         true, false, true},
        {"existence only: answered, never cached", None, false, false, true, '0', true, false,
         false},
        {"in the scope cache: visible", InScope, true, false, false, '0', false, false, false},
        {"out of the scope cache: hidden", OutScope, true, false, false, '1', false, false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Context user(77, true);
        const oid_t top = ids[0];
        RLEOIDMutableArrayRef target = k.held == Allowed    ? user.allowed
                                       : k.held == Denied   ? user.denied
                                       : k.held == InScope  ? user.inScope
                                       : k.held == OutScope ? user.outScope
                                                            : nullptr;
        if (target) RLEOIDArrayAddOid(target, top);
        Scopes scope({{vol("a")}});
        std::vector<char> v(1, 7);
        const Stats before = Stats::now();
        ASSERT_EQ(ki::checkAccessAndScopesForOIDs(
                      &index, user.ref, nullptr, 1, &top, v.data(), k.scoped ? scope.ref : nullptr,
                      nullptr, nullptr, nullptr, k.bypass, k.existenceOnly, false, false, false),
                  0);
        const Stats after = Stats::now();
        EXPECT_EQ(char('0' + v[0]), k.verdict);
        EXPECT_EQ(after.misses - before.misses, k.asked ? 1u : 0u);
        EXPECT_EQ(after.hits - before.hits, k.asked ? 0u : 1u);
        EXPECT_EQ(bool(RLEOIDArrayContainsOid(user.allowed, top)), k.allowedAfter);
        EXPECT_EQ(bool(RLEOIDArrayContainsOid(user.denied, top)), k.deniedAfter);
    }
}

TEST_F(Permissions, ScopeAnswersFillTheScopeCaches) {
    Context user(77, true);
    Scopes scope({{vol("a")}});
    EXPECT_EQ(check(user.ref, scope.ref), "0011");
    // In scope: a/top, a/b/deep; c/other lies outside (5 from the table-backed kind: no list).
    EXPECT_TRUE(RLEOIDArrayContainsOid(user.inScope, ids[0]));
    EXPECT_TRUE(RLEOIDArrayContainsOid(user.inScope, ids[1]));
    EXPECT_FALSE(RLEOIDArrayContainsOid(user.inScope, ids[2]));
    EXPECT_FALSE(RLEOIDArrayContainsOid(user.outScope, ids[2]));
    // The missing item is neither allowed nor denied.
    EXPECT_FALSE(RLEOIDArrayContainsOid(user.allowed, ids[3]));
    EXPECT_FALSE(RLEOIDArrayContainsOid(user.denied, ids[3]));
    const Stats before = Stats::now();
    EXPECT_EQ(check(user.ref, scope.ref), "0011");
    EXPECT_EQ(Stats::now().hits - before.hits, 2u);  // the two in-scope ids
}

TEST_F(Permissions, ScopeListsAndGroups) {
    Context user(77);
    const std::string tooLong(2000, 'x');
    struct Case {
        const char *what;
        std::vector<std::vector<std::string>> scopes;
        const char *expect;
    } const cases[] = {
        {"no scopes", {}, "0001"},
        {"one scope", {{vol("a")}}, "0011"},
        {"two scopes", {{vol("a/b")}, {vol("c")}}, "1001"},
        {"a group: a but not a/b", {{vol("a"), vol("a/b")}}, "0111"},
        {"a group beside a plain scope", {{vol("c")}, {vol("a"), vol("a/b")}}, "0101"},
        {"a group whose exclusion holds nothing", {{vol("a"), tooLong}}, "0011"},
        {"a scope too long to convert hides everything", {{tooLong}}, "1111"},
        {"a group whose scope does not convert", {{tooLong, vol("a")}}, "1111"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Scopes scopes(k.scopes);
        EXPECT_EQ(check(user.ref, k.scopes.empty() ? nullptr : scopes.ref), k.expect);
    }
    // A one-element array is a plain scope.
    Scopes single({{vol("c")}}, false);
    EXPECT_EQ(check(user.ref, single.ref), "1101");
}

TEST_F(Permissions, WhoMaySeeAnything) {
    Context checked(77);
    Context unchecked(0);
    ki::KIUserCtxRemoveCredential(unchecked.ref);  // neither credential nor token
    Scopes scope({{vol("a")}});
    struct Case {
        const char *what;
        KIUserCtxRef user;
        bool trusted;
        TSArrayRef scopes;
        const char *expect;
    } const cases[] = {
        {"a checked context", checked.ref, false, nullptr, "0001"},
        {"a context that is not checked", unchecked.ref, false, nullptr, "1111"},
        {"a context that is not checked, even trusted", unchecked.ref, true, nullptr, "1111"},
        {"no context, not trusted", nullptr, false, nullptr, "1111"},
        {"no context, not trusted, scoped", nullptr, false, scope.ref, "1111"},
        {"no context, trusted: all visible, even missing", nullptr, true, nullptr, "0000"},
        {"no context, trusted, scoped: the store decides", nullptr, true, scope.ref, "0011"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(check(k.user, k.scopes, false, false, nullptr, k.trusted), k.expect);
    }
}

TEST_F(Permissions, InterestingSetFiltersFirst) {
    Context user(77);
    RLEOIDArrayRef interesting = RLEOIDArrayCreate(nullptr, &ids[1], 2);
    EXPECT_EQ(check(user.ref, nullptr, false, false, interesting), "1001");
    TSRelease(interesting);
}

TEST_F(Permissions, SandboxedChecksTakeTheirScopeFromTheContext) {
    Context boxed(77, false, vol("a/b").c_str());
    std::vector<char> v(ids.size(), 7);
    EXPECT_EQ(ki::checkAccessForOIDs(ids.size(), ids.data(), v.data(), boxed.ref, &index, nullptr,
                                     false, false),
              0);
    EXPECT_EQ(as_text(v), "1011");
    // Explicit scopes on a sandboxed check are refused, whatever their form.
    Scopes plain({{vol("a")}});
    Scopes group({{vol("a"), vol("a/b")}});
    for (TSArrayRef scopes : {plain.ref, group.ref}) {
        std::fill(v.begin(), v.end(), 0);
        EXPECT_EQ(ki::checkAccessAndScopesForOIDs(&index, boxed.ref, nullptr, ids.size(),
                                                  ids.data(), v.data(), scopes, nullptr, nullptr,
                                                  nullptr, false, false, false, false, true),
                  EINVAL);
        EXPECT_EQ(as_text(v), "1111");
    }
    char *scope[1] = {const_cast<char *>("/")};
    std::fill(v.begin(), v.end(), 1);
    EXPECT_EQ(ki::inner_checkAccessAndScopesForOIDs(
                  &index, boxed.ref, nullptr, ids.size(), ids.data(), v.data(), scope, 1, nullptr,
                  nullptr, nullptr, false, false, false, true, true, false),
              EINVAL);
    EXPECT_EQ(as_text(v), "1111");
}

void record_missing(void *context, TSIndex index, oid_t oid) {
    static_cast<std::vector<std::pair<TSIndex, oid_t>> *>(context)->emplace_back(index, oid);
}

TEST_F(Permissions, MissingItemsAreReportedWithTheUpdateQueueOnly) {
    Context user(77);
    Scopes group({{vol(""), vol("c")}});
    for (bool queue : {false, true}) {
        SCOPED_TRACE(queue ? "with the update queue" : "without it");
        index.hasUpdateQueue = queue;
        std::vector<std::pair<TSIndex, oid_t>> seen;
        std::vector<char> v(ids.size());
        // Through a group pass: the index is still the caller's.
        ASSERT_EQ(ki::checkAccessAndScopesForOIDs(&index, user.ref, nullptr, ids.size(), ids.data(),
                                                  v.data(), group.ref, nullptr, record_missing,
                                                  &seen, false, false, false, false, false),
                  0);
        EXPECT_EQ(as_text(v), "0011");
        if (queue) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].first, 3);
            EXPECT_EQ(seen[0].second, ids[3]);
        } else {
            EXPECT_TRUE(seen.empty());
        }
    }
}

TEST_F(Permissions, PreheatWarmsTheCachesAndFindsMissingItems) {
    index.hasUpdateQueue = true;
    Context user(77);
    RLEOIDMutableArrayRef missing = RLEOIDArrayCreateMutable(nullptr, 0);
    std::vector<char> v(ids.size());
    const Stats before = Stats::now();
    ASSERT_EQ(ki::checkAccessForPreheat(ids.size(), ids.data(), v.data(), user.ref, &index, nullptr,
                                        false, missing, false),
              0);
    const Stats after = Stats::now();
    EXPECT_EQ(as_text(v), "0001");
    EXPECT_EQ(after.hits, before.hits);
    EXPECT_EQ(after.misses, before.misses);
    EXPECT_EQ(after.hitMillis, before.hitMillis);
    EXPECT_EQ(after.missMillis, before.missMillis);
    EXPECT_EQ(RLEOIDArrayGetOidCount(missing, 10), 1);
    EXPECT_TRUE(RLEOIDArrayContainsOid(missing, ids[3]));
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(RLEOIDArrayContainsOid(user.allowed, ids[i]));
    EXPECT_FALSE(RLEOIDArrayContainsOid(user.allowed, ids[3]));
    EXPECT_FALSE(RLEOIDArrayContainsOid(user.denied, ids[3]));
    // The warmed cache answers the next check alone.
    const Stats warm = Stats::now();
    EXPECT_EQ(check(user.ref), "0001");
    EXPECT_EQ(Stats::now().hits - warm.hits, 3u);
    EXPECT_EQ(Stats::now().misses - warm.misses, 1u);
    TSRelease(missing);
}

TEST_F(Permissions, EmptyBatchesAndBadArguments) {
    Context user(77);
    const Stats before = Stats::now();
    char none = 7;
    EXPECT_EQ(ki::checkAccessForOIDs(0, nullptr, &none, user.ref, &index, nullptr, false, false),
              0);
    EXPECT_EQ(none, 7);
    EXPECT_EQ(Stats::now().hits, before.hits);
    EXPECT_EQ(Stats::now().misses, before.misses);
    EXPECT_EQ(ki::checkAccessForOIDs(2, nullptr, &none, user.ref, &index, nullptr, false, false),
              EINVAL);
    // No store: nothing can be decided, nothing becomes visible.
    ki::PermissionIndex empty;
    std::vector<char> v(ids.size());
    EXPECT_EQ(ki::checkAccessForOIDs(ids.size(), ids.data(), v.data(), user.ref, &empty, nullptr,
                                     false, false),
              0);
    EXPECT_EQ(as_text(v), "1111");
    EXPECT_EQ(RLEOIDArrayGetOidCount(user.denied, 10), 0);  // a failed check caches nothing
}

TEST_F(Permissions, ACancelledCheckHidesEverythingAndCachesNothing) {
    Context user(77);
    const Boolean cancel = true;
    std::vector<char> v(ids.size());
    ASSERT_EQ(ki::checkAccessAndScopesForOIDs(&index, user.ref, nullptr, ids.size(), ids.data(),
                                              v.data(), nullptr, &cancel, nullptr, nullptr, false,
                                              false, false, false, false),
              0);
    EXPECT_EQ(as_text(v), "1111");
    EXPECT_EQ(RLEOIDArrayGetOidCount(user.allowed, 10), 0);
    EXPECT_EQ(RLEOIDArrayGetOidCount(user.denied, 10), 0);
}

// The native kind works through its ids in batches; the batch sizes are what the store was sent.
std::vector<TSIndex> gBatches;
void record_batch(TSIndex size) { gBatches.push_back(size); }

TEST(PermissionBatches, TheNativeStoreIsSentFullBatchesThenTheRest) {
    kitest::ScratchDir dir("permbatch");
    KIVolumeParams volume = volume_on(dir.fd(), 0x18);
    KIPersistentIDStoreRef store = KIPersistentIDStoreCreate(nullptr, -1, &volume, nullptr, 0);
    ASSERT_NE(store, nullptr);
    ki::PermissionIndex index;
    index.store = store;
    Context user(77);
    std::vector<oid_t> ids(1500);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = 0x1000 + (i * 7919) % 1500;  // unordered
    std::vector<char> v(ids.size());
    ki::testing::native_check_batch_observer = record_batch;
    struct Case {
        const char *what;
        bool preheat;
        std::vector<TSIndex> batches;
    } const cases[] = {
        {"a check", false, {1024, 476}},
        {"a pre-heat sends small batches", true, {256, 256, 256, 256, 256, 220}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        gBatches.clear();
        if (k.preheat)
            ASSERT_EQ(ki::checkAccessForPreheat(ids.size(), ids.data(), v.data(), user.ref, &index,
                                                nullptr, false, nullptr, false),
                      0);
        else
            ASSERT_EQ(ki::checkAccessForOIDs(ids.size(), ids.data(), v.data(), user.ref, &index,
                                             nullptr, false, false),
                      0);
        EXPECT_EQ(gBatches, k.batches);
        EXPECT_EQ(std::count(v.begin(), v.end(), 1), 1500);  // none of these ids exists
    }
    // Cached ids are not sent again: the missing ones were not cached, so all go.
    RLEOIDArrayAddOids(user.allowed, ids.data(), 600);
    gBatches.clear();
    ASSERT_EQ(ki::checkAccessForOIDs(ids.size(), ids.data(), v.data(), user.ref, &index, nullptr,
                                     false, false),
              0);
    EXPECT_EQ(gBatches, std::vector<TSIndex>{900});
    ki::testing::native_check_batch_observer = nullptr;
    close_store(store);
}

// Real users on a native volume: needs root to act as them, and ids this process can resolve.
// The users' ids have no account entries; the file system needs none.
constexpr uint32_t kUserA = 61001, kUserB = 61002, kUserC = 61003, kGroupShared = 61100;

class AsUsers : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.path("vol").c_str(), 0755), 0);
        volumeFd = open(dir.path("vol").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(volumeFd, 0);
        KIVolumeParams v = volume_on(volumeFd, 0x18);
        store = KIPersistentIDStoreCreate(nullptr, -1, &v, nullptr, 0);
        ASSERT_NE(store, nullptr);
        index.store = store;
        ASSERT_TRUE(dir.write("vol/probe", "p", 0644));
        if (path_of(store, id_of(store, vol("probe"))) != vol("probe"))
            GTEST_SKIP() << "ids are inode numbers here: no paths for ids";
    }
    void TearDown() override {
        close_store(store);
        if (volumeFd >= 0) close(volumeFd);
    }
    std::string vol(const std::string &rel) const { return dir.path("vol/") + rel; }
    // Makes a directory or file below the volume with owner, group and mode.
    void make(const std::string &rel, bool directory, uid_t owner, gid_t group, mode_t mode) {
        const std::string p = vol(rel);
        if (directory)
            ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
        else
            ASSERT_TRUE(dir.write("vol/" + rel, "x", 0600));
        ASSERT_EQ(chown(p.c_str(), owner, group), 0);
        ASSERT_EQ(chmod(p.c_str(), mode), 0);
    }
    std::string check(KIUserCtxRef user, const std::vector<oid_t> &oids, bool bypass = false) {
        std::vector<char> v(oids.size());
        EXPECT_EQ(ki::checkAccessAndScopesForOIDs(&index, user, nullptr, oids.size(), oids.data(),
                                                  v.data(), nullptr, nullptr, nullptr, nullptr,
                                                  bypass, false, false, false, false),
                  0);
        return as_text(v);
    }

    kitest::ScratchDir dir{"permusers"};
    int volumeFd = -1;
    KIPersistentIDStoreRef store = nullptr;
    ki::PermissionIndex index;
};

TEST_F(AsUsers, OwnersGroupsAndStrangers) {
    make("a", true, kUserA, kUserA, 0700);
    make("a/file", false, kUserA, kUserA, 0644);
    make("g", true, kUserA, kGroupShared, 0750);
    make("g/file", false, kUserA, kGroupShared, 0640);
    make("open", false, kUserB, kUserB, 0644);
    const std::vector<oid_t> ids = {id_of(store, vol("a/file")), id_of(store, vol("g/file")),
                                    id_of(store, vol("open"))};
    Context a(credential(kUserA, {kUserA}));
    Context b(credential(kUserB, {kUserB}));
    Context c(credential(kUserC, {kUserC, kGroupShared}));
    Context cAlone(credential(kUserC, {kUserC}));
    struct Case {
        const char *who;
        KIUserCtxRef user;
        const char *expect;
    } const cases[] = {
        {"A owns both directories", a.ref, "000"},
        {"B is refused A's 0700 directory and the group's", b.ref, "110"},
        {"C is in the shared group", c.ref, "100"},
        {"C without the group", cAlone.ref, "110"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.who);
        EXPECT_EQ(check(k.user, ids), k.expect);
        EXPECT_EQ(check(k.user, ids), k.expect);  // and again from the caches
        EXPECT_EQ(host::thread_fs_uid(), 0u);
    }
}

TEST_F(AsUsers, AFileMadeReadableLaterFollowsTheCacheRule) {
    make("later", false, kUserA, kUserA, 0600);
    const std::vector<oid_t> ids = {id_of(store, vol("later"))};
    Context b(credential(kUserB, {kUserB}));
    EXPECT_EQ(check(b.ref, ids), "1");
    EXPECT_TRUE(RLEOIDArrayContainsOid(b.denied, ids[0]));
    ASSERT_EQ(chmod(vol("later").c_str(), 0644), 0);
    // The denied cache keeps answering for this context until the cache is bypassed ...
    EXPECT_EQ(check(b.ref, ids), "1");
    EXPECT_EQ(check(b.ref, ids, true), "0");
    // ... while a context with fresh caches sees the change at once.
    Context fresh(credential(kUserB, {kUserB}));
    EXPECT_EQ(check(fresh.ref, ids), "0");
    EXPECT_TRUE(RLEOIDArrayContainsOid(fresh.allowed, ids[0]));
}

// A check returns the thread to exactly the identity it had, also when it was acting as someone
// else already and when the check fails. The table-backed kind finds paths without the process's
// rights, so it serves a caller that is already someone else.
TEST_F(AsUsers, ChecksReturnToTheCallersIdentity) {
    make("mine", false, kUserA, kUserA, 0600);
    KIPersistentIDStoreRef table = open_posix(dir, vol("").c_str());
    ASSERT_NE(table, nullptr);
    index.store = table;
    const std::vector<oid_t> ids = {id_of(table, vol("mine"), true)};
    Context a(credential(kUserA, {kUserA}));
    Context refused(credential(0xFFFFFFFEu, {}));  // no groups: every switch to it fails
    std::thread([&] {
        const QVCredential caller = credential(kUserC, {kUserC, kGroupShared});
        ASSERT_EQ(QVCredentialAssume(&caller), 0);
        const Boolean cancel = true;
        struct Case {
            const char *what;
            KIUserCtxRef user;
            const Boolean *cancel;
            const char *expect;
        } const cases[] = {
            {"a check that succeeds", a.ref, nullptr, "0"},
            {"a cancelled check", a.ref, &cancel, "1"},
            {"a credential that cannot be assumed", refused.ref, nullptr, "1"},
        };
        for (const Case &k : cases) {
            SCOPED_TRACE(k.what);
            std::vector<char> v(1);
            EXPECT_EQ(ki::checkAccessAndScopesForOIDs(&index, k.user, nullptr, 1, ids.data(),
                                                      v.data(), nullptr, k.cancel, nullptr, nullptr,
                                                      true, false, false, false, false),
                      0);
            EXPECT_EQ(as_text(v), k.expect);
            EXPECT_EQ(host::thread_fs_uid(), kUserC);
            host::ThreadIdentity now;
            ASSERT_EQ(host::capture_thread_identity(now), 0);
            EXPECT_EQ(now.groups, (std::vector<gid_t>{kUserC, kGroupShared}));
        }
        ASSERT_EQ(QVCredentialRestore(&caller), 0);
        EXPECT_EQ(host::thread_fs_uid(), 0u);
    }).join();
    close_store(table);
}

// 16 threads, four users, overlapping ids in shuffled orders, the users' contexts shared by the
// threads acting for them: every answer is exactly what that user may read.
TEST_F(AsUsers, ManyThreadsEachSeeTheirOwnUsersView) {
    constexpr int kUsers = 4, kThreads = 16, kFiles = 96, kRounds = 40;
    make("d", true, 0, 0, 0755);
    std::vector<oid_t> ids;
    std::vector<std::string> expect(kUsers);
    for (int f = 0; f < kFiles; ++f) {
        const uint32_t owner = kUserA + f % kUsers;
        const bool open = f % 3 == 0;
        const bool locked = f % 5 == 0;  // inside the owner's own 0700 directory
        std::string rel = "d/f" + std::to_string(f);
        if (locked) {
            const std::string box = "d/box" + std::to_string(f);
            make(box, true, owner, owner, 0700);
            rel = box + "/f";
        }
        make(rel, false, owner, owner, open ? 0644 : 0600);
        ids.push_back(id_of(store, vol(rel)));
        ASSERT_NE(ids.back(), 0u);
        for (int u = 0; u < kUsers; ++u) {
            const bool mine = owner == kUserA + uint32_t(u);
            expect[size_t(u)] += (mine || (open && !locked)) ? '0' : '1';
        }
    }
    std::vector<std::unique_ptr<Context>> users;
    for (int u = 0; u < kUsers; ++u)
        users.push_back(std::make_unique<Context>(credential(kUserA + u, {kUserA + u})));
    std::atomic<int> wrong{0}, identityLost{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const int u = t % kUsers;
            std::mt19937 rng(t);
            std::vector<size_t> order(ids.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            for (int r = 0; r < kRounds; ++r) {
                std::shuffle(order.begin(), order.end(), rng);
                const size_t n = 16 + rng() % (order.size() - 16);
                std::vector<oid_t> batch;
                for (size_t i = 0; i < n; ++i) batch.push_back(ids[order[i]]);
                std::vector<char> v(n);
                if (ki::checkAccessAndScopesForOIDs(
                        &index, users[size_t(u)]->ref, nullptr, n, batch.data(), v.data(), nullptr,
                        nullptr, nullptr, nullptr, r % 7 == 3, false, false, false, false) != 0)
                    ++wrong;
                for (size_t i = 0; i < n; ++i)
                    if (char('0' + v[i]) != expect[size_t(u)][order[i]]) ++wrong;
                if (host::thread_fs_uid() != 0) ++identityLost;
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(identityLost.load(), 0);
    for (int u = 0; u < kUsers; ++u) {
        SCOPED_TRACE(u);
        EXPECT_EQ(check(users[size_t(u)]->ref, ids), expect[size_t(u)]);
    }
}

}  // namespace

namespace {

// The table-backed store checks a batch in runs that threads share by its size: batches on
// either side of each split answer exactly what the user may read, paths of a folder split over
// two runs included, and the caller keeps its identity. Folders hold 1 to 21 files, so that long
// stretches of one folder meet short ones; neighbouring folders have names of one length and
// opposite modes.
class TableAsUsers : public AsUsers {
protected:
    // 600 files of user A in the table-backed store, with user B's answers, one per id.
    void SetUp() override {
        AsUsers::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        table = open_posix(dir, vol("").c_str());
        ASSERT_NE(table, nullptr);
        index.store = table;
        for (int d = 0; ids.size() < 600; ++d) {
            const bool closed = d % 2 == 1;  // A's 0700 folder
            const std::string folder = "t" + std::to_string(10 + d);
            make(folder, true, kUserA, kUserA, closed ? 0700 : 0755);
            for (int f = 0; f <= (d * 5) % 21 && ids.size() < 600; ++f) {
                const bool secret = f % 3 == 2, gone = f % 8 == 5;
                const std::string rel = folder + "/f" + std::to_string(f);
                make(rel, false, kUserA, kUserA, secret ? 0600 : 0644);
                ids.push_back(id_of(table, vol(rel), true));
                ASSERT_NE(ids.back(), 0u);
                if (gone) {
                    ASSERT_EQ(unlink(vol(rel).c_str()), 0);
                }
                expect += closed || secret || gone ? '1' : '0';
            }
        }
    }
    void TearDown() override {
        ki::testing::psid_path_read_observer = nullptr;
        if (table) close_store(table);
        AsUsers::TearDown();
    }

    KIPersistentIDStoreRef table = nullptr;
    std::vector<oid_t> ids;
    std::string expect;
};

TEST_F(TableAsUsers, ChecksOfEverySizeAnswerAsTheFileSystem) {
    Context b(credential(kUserB, {kUserB}));
    std::mt19937 rng(7);
    // Around the splits: one run up to 32 paths, then a helper more for every 32 (the first two
    // woken by the reader, the others by helpers), pieces of 16 to 32 paths.
    for (size_t n : {size_t(0), size_t(1), size_t(31), size_t(32), size_t(33), size_t(64),
                     size_t(65), size_t(96), size_t(97), size_t(129), size_t(256), size_t(257),
                     size_t(320), size_t(321), size_t(600)}) {
        SCOPED_TRACE(n);
        // In order (folders together) and shuffled (folders scattered over the runs).
        for (bool shuffled : {false, true}) {
            std::vector<size_t> order(ids.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = i;
            if (shuffled) std::shuffle(order.begin(), order.end(), rng);
            std::vector<oid_t> batch;
            std::string want;
            for (size_t i = 0; i < n; ++i) {
                batch.push_back(ids[order[i]]);
                want += expect[order[i]];
            }
            EXPECT_EQ(check(b.ref, batch, true), want);
            EXPECT_EQ(host::thread_fs_uid(), 0u);
        }
    }
    // A reader slower than its checkers: they wait for each path, and every answer stays B's.
    ki::testing::psid_path_read_observer = [](oid_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    };
    EXPECT_EQ(check(b.ref, ids, true), expect);
}

// A cancel while the paths are read and checked: every entry comes back hidden, nothing is
// cached, the caller keeps its identity, and no checker of the cancelled check writes into the
// next one, which answers as the file system.
std::atomic<const Boolean *> gCancelWord{nullptr};
std::atomic<int> gReadsBeforeCancel{0};
void cancel_after_reads(oid_t) {
    if (gReadsBeforeCancel.fetch_sub(1) == 1)
        __atomic_store_n(const_cast<Boolean *>(gCancelWord.load()), Boolean(true),
                         __ATOMIC_RELAXED);
}

TEST_F(TableAsUsers, ACancelMidwayHidesEverythingAndLeavesNoCheckerBehind) {
    struct Case {
        size_t count;  // ids checked
        int reads;     // paths read before the cancel
    } const cases[] = {{33, 1}, {65, 40}, {321, 17}, {600, 64}, {600, 65}, {600, 599}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.count) + " ids, cancelled after " +
                     std::to_string(k.reads));
        Context b(credential(kUserB, {kUserB}));
        const std::vector<oid_t> batch(ids.begin(), ids.begin() + long(k.count));
        Boolean cancel = false;
        gCancelWord = &cancel;
        gReadsBeforeCancel = k.reads;
        ki::testing::psid_path_read_observer = cancel_after_reads;
        std::vector<char> v(k.count, 0);
        EXPECT_EQ(ki::checkAccessAndScopesForOIDs(&index, b.ref, nullptr, k.count, batch.data(),
                                                  v.data(), nullptr, &cancel, nullptr, nullptr,
                                                  false, false, false, false, false),
                  0);
        ki::testing::psid_path_read_observer = nullptr;
        EXPECT_TRUE(cancel);
        EXPECT_EQ(as_text(v), std::string(k.count, '1'));
        EXPECT_EQ(RLEOIDArrayGetOidCount(b.allowed, 10), 0);
        EXPECT_EQ(RLEOIDArrayGetOidCount(b.denied, 10), 0);
        EXPECT_EQ(host::thread_fs_uid(), 0u);
        EXPECT_EQ(check(b.ref, batch, true), expect.substr(0, k.count));
    }
}

}  // namespace
