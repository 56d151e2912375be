// The store object: the factory's choice of kind, Close and the neutral answers after it, empty
// slots, and the access check of the table-backed kind with its scopes and sandbox post-check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KIUserCtx.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "PathsTestUtil.h"
#include "ScratchDir.h"
#include "TestLog.h"
#include "host/credentials/Sandbox.h"
#include "paths/KIPersistentIDStore.h"

using namespace pathstest;

namespace {

QVCredential credential_of(uint32_t uid) {
    QVCredential c{};
    c.uid = uid;
    c.group_count = 1;
    c.groups[0] = uid;
    return c;
}

KIUserCtxRef user_with_credential(uint32_t uid) {
    return KIUserCtxCreate(nullptr, 0, nullptr, nullptr, nullptr, nullptr, credential_of(uid),
                           nullptr, nullptr, nullptr, nullptr);
}

int gCloses = 0;
void (*gRealClose)(KIPersistentIDStoreRef) = nullptr;
void counting_close(KIPersistentIDStoreRef s) {
    ++gCloses;
    gRealClose(s);
}

TEST(KIPersistentIDStore, CloseRunsTheKindOnceAndLookupsTurnNeutral) {
    kitest::ScratchDir dir("psid");
    KIPersistentIDStoreRef s = open_posix(dir, "/V/");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(id_of(s, "/V/a", true), 100u);
    gRealClose = s->ops.close;
    s->ops.close = counting_close;
    gCloses = 0;
    KIPersistentIDStoreClose(s);
    KIPersistentIDStoreClose(s);
    EXPECT_EQ(gCloses, 1);
    EXPECT_EQ(path_of(s, 100), "<none>");
    EXPECT_EQ(id_of(s, "/V/a"), 0u);
    EXPECT_EQ(id_of(s, "/V/b", true), 0u);
    uint32_t count = 7;
    oid_t out[kKIPersistentIDStoreMaxOidPath];
    EXPECT_EQ(KIPersistentIDStoreGetOidPathForOid(s, 100, out, true, &count), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(KIPersistentIDStoreGetOidPathForPath(s, "/V/a", 0, out, true), 0u);
    EXPECT_EQ(KIPersistentIDStoreSync(s, nullptr), 0);
    EXPECT_EQ(KIPersistentIDStoreSetRootPath(s, "/W/"), 0);
    EXPECT_FALSE(KIPersistentIDStoreVetPath(s, "/", 0));
    KIPersistentIDStoreRename(s, "/V/a", "/V/b", nullptr);  // no-op, no crash
    TSRelease(s);
    EXPECT_EQ(gCloses, 1);  // the last release frees the kind without closing again
}

TEST(KIPersistentIDStore, NullAndMissingArgumentsGiveNeutralAnswers) {
    kitest::QuietLog quiet;
    errno = 0;
    EXPECT_EQ(KIPersistentIDStoreCreate(nullptr, -1, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(KIPersistentIDStoreIsLocal(nullptr));
    EXPECT_FALSE(KIPersistentIDStoreSupportsDirMap(nullptr));
    EXPECT_EQ(KIPersistentIDStoreGetCredential(nullptr), nullptr);
    uint32_t count = 5;
    oid_t out[4];
    EXPECT_EQ(KIPersistentIDStoreGetOidPathForOid(nullptr, 2, out, true, &count), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(KIPersistentIDStoreGetParentForOid(nullptr, 5), kKIPersistentIDStoreNoParent);
    char access[2] = {0, 0};
    oid_t ids[2] = {100, 101};
    EXPECT_FALSE(KIPersistentIDStoreCheckAccessAndScopesForOIDs(
        nullptr, 2, ids, nullptr, 0, access, nullptr, nullptr, nullptr, false, false, false));
    EXPECT_EQ(access[0], 1);
    EXPECT_EQ(KIPersistentIDStoreGetRealPathForOid(nullptr, 2, nullptr, nullptr), nullptr);

    kitest::ScratchDir dir("psid");
    KIPersistentIDStoreRef s = open_posix(dir, "/V/");
    EXPECT_EQ(KIPersistentIDStoreGetRealPathForOid(s, 2, nullptr, nullptr), nullptr);
    EXPECT_EQ(KIPersistentIDStoreGetOIDForCPath(s, nullptr, 0, nullptr, 1), 0u);
    EXPECT_EQ(KIPersistentIDStoreGetOIDForCPath(s, std::string(2000, 'x').c_str(), 0, nullptr, 1),
              0u);
    EXPECT_EQ(KIPersistentIDStoreSetRootPath(s, nullptr), -1);
    close_store(s);
}

// What the factory makes of each volume record.
struct FactoryCase {
    const char *what;
    bool volumeFd;  // the scratch directory's descriptor, else volumeFdValue
    int volumeFdValue;
    uint32_t serverPort;
    uint16_t caps;
    bool dirFd;
    int flags;
    bool made, local, dirMap;
};

TEST(KIPersistentIDStore, FactoryChoosesTheKindFromTheVolumeRecord) {
    kitest::QuietLog quiet;
    const FactoryCase cases[] = {
        {"table-backed", true, 0, 0, 0, true, kKIPersistentIDStoreCreateFile, true, true, false},
        {"table-backed, no file, no creation", true, 0, 0, 0, true, 0, false, false, false},
        {"table-backed without an index directory", true, 0, 0, 0, false, 2, false, false, false},
        {"native catalog ids", true, 0, 0, 0x18, false, 0, true, true, false},
        {"native 64-bit ids", true, 0, 0, 0x110, false, 0, true, true, false},
        {"hybrid: a volume and a server port", true, 0, 7, 0, true, 2, true, false, false},
        {"remote", false, -1, 7, 0x10, true, 2, true, false, false},
        {"remote with bulk access ids", false, -1, 7, 0x18, true, 2, true, false, true},
        {"remote, no directory map asked", false, -1, 7, 0x18, true, 3, true, false, false},
        {"server port, no volume: table-backed", false, -1, 7, 0, true, 2, true, true, false},
        {"no kind at all", false, -5, 0, 0, true, 2, true, true, false},
    };
    for (const FactoryCase &c : cases) {
        SCOPED_TRACE(c.what);
        kitest::ScratchDir dir("psid");
        KIVolumeParams v = volume_on(c.volumeFd ? dir.fd() : c.volumeFdValue, c.caps);
        v.serverPort = c.serverPort;
        KIPersistentIDStoreRef s =
            KIPersistentIDStoreCreate(nullptr, c.dirFd ? dir.fd() : -1, &v, nullptr, c.flags);
        EXPECT_EQ(s != nullptr, c.made);
        if (!s) continue;
        EXPECT_EQ(KIPersistentIDStoreIsLocal(s), c.local);
        EXPECT_EQ(KIPersistentIDStoreSupportsDirMap(s), c.dirMap);
        // Whatever the kind, no call reaches an empty slot.
        char buf[kKIPersistentIDStorePathSize];
        KIPersistentIDStoreGetRealPathForOid(s, 2, buf, nullptr);
        KIPersistentIDStoreGetParentForOid(s, 100);
        chain_of_oid(s, 100, true);
        chain_of_path(s, "/x/y", true);
        KIPersistentIDStoreRename(s, "/x", "/y", nullptr);
        KIPersistentIDStoreDelete(s, 100, nullptr);
        close_store(s);
    }
}

TEST(KIPersistentIDStore, CredentialsAreCopiedFromTheRightRecord) {
    kitest::ScratchDir dir("psid");
    const QVCredential owner = credential_of(700), other = credential_of(800);
    KIVolumeParams v = volume_on(dir.fd(), 0x18), second = volume_on(-1);
    v.credential = &owner;
    second.credential = &other;
    KIPersistentIDStoreRef native = KIPersistentIDStoreCreate(nullptr, -1, &v, &second, 0);
    ASSERT_NE(native, nullptr);
    ASSERT_NE(KIPersistentIDStoreGetCredential(native), nullptr);
    EXPECT_NE(KIPersistentIDStoreGetCredential(native), &owner);  // a copy
    EXPECT_EQ(KIPersistentIDStoreGetCredential(native)->uid, 700u);
    close_store(native);
    v.capabilities = 0;
    KIPersistentIDStoreRef table =
        KIPersistentIDStoreCreate(nullptr, dir.fd(), &v, &second, kKIPersistentIDStoreCreateFile);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(KIPersistentIDStoreGetCredential(table)->uid, 800u);
    close_store(table);
}

// Files on disk below the store's root, each known to the table.
class LocalAccess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // other users may walk to the volume
        ASSERT_EQ(mkdir(dir.path("vol").c_str(), 0755), 0);
        for (const char *d : {"vol/sub", "vol/subway", "vol/locked"})
            ASSERT_EQ(mkdir(dir.path(d).c_str(), 0755), 0);
        ASSERT_TRUE(dir.write("vol/sub/pub", "p", 0644));
        ASSERT_TRUE(dir.write("vol/sub/secret", "s", 0600));
        ASSERT_TRUE(dir.write("vol/subway/pub", "p", 0644));
        ASSERT_TRUE(dir.write("vol/locked/inner", "i", 0644));
        ASSERT_EQ(chmod(dir.path("vol/locked").c_str(), 0700), 0);
        store = open_posix(dir, (dir.path("vol") + "/").c_str());
        ASSERT_NE(store, nullptr);
        for (const char *f : {"sub/pub", "sub/secret", "subway/pub", "locked/inner", "gone"})
            ids.push_back(id_of(store, dir.path("vol/") + f, true));
    }
    void TearDown() override { close_store(store); }

    // Runs the check over every id, each byte starting at start.
    std::string check(KIUserCtxRef user, std::vector<std::string> scopes, bool existenceOnly,
                      bool sandbox = false, char start = 0, Boolean *cancel = nullptr,
                      bool *answer = nullptr) {
        std::vector<char *> s;
        for (auto &x : scopes) s.push_back(x.data());
        std::string access(ids.size(), start);
        const bool r = KIPersistentIDStoreCheckAccessAndScopesForOIDs(
            store, TSIndex(ids.size()), ids.data(), s.data(), TSIndex(s.size()), access.data(),
            user, cancel, nullptr, existenceOnly, false, sandbox);
        if (answer) *answer = r;
        for (char &c : access) c = char('0' + c);
        return access;
    }

    kitest::ScratchDir dir{"psidaccess"};
    KIPersistentIDStoreRef store = nullptr;
    std::vector<oid_t> ids;  // sub/pub, sub/secret, subway/pub, locked/inner, gone
};

bool allow_everything(const QVCredential *, const char *) { return true; }

TEST_F(LocalAccess, AnswersFollowFilesScopesAndTheUser) {
    if (geteuid() != 0) GTEST_SKIP() << "checks as another user need root";
    KIUserCtxRef stranger = user_with_credential(4242);
    KIUserCtxRef token = KIUserCtxCreate(nullptr, 99, nullptr, nullptr, nullptr, nullptr,
                                         credential_of(4242), nullptr, nullptr, nullptr, nullptr);
    const std::string sub = dir.path("vol/sub"), vol = dir.path("vol/");
    struct Case {
        const char *what;
        KIUserCtxRef user;
        std::vector<std::string> scopes;
        bool existenceOnly, sandbox;
        const char *expect;  // sub/pub secret subway/pub locked/inner gone
    } const cases[] = {
        {"process identity, no scopes", nullptr, {}, false, false, "00002"},
        {"another user", stranger, {}, false, false, "01012"},
        {"another user, existence only", stranger, {}, true, false, "00012"},
        {"token: no credential to assume", token, {}, false, false, "00002"},
        {"scope without slash, whole components", nullptr, {sub}, false, false, "00555"},
        {"scope with slash", nullptr, {sub + "/"}, false, false, "00555"},
        {"volume scope", nullptr, {vol}, false, false, "00002"},
        {"two scopes", stranger, {sub, dir.path("vol/locked")}, false, false, "01515"},
        {"sandbox allows: out of scope becomes visible, forbidden stays",
         stranger,
         {sub},
         false,
         true,
         "01000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ki::testing::sandbox_file_read_override = c.sandbox ? allow_everything : nullptr;
        EXPECT_EQ(check(c.user, c.scopes, c.existenceOnly, c.sandbox), c.expect);
    }
    ki::testing::sandbox_file_read_override = nullptr;
    TSRelease(stranger);
    TSRelease(token);
}

TEST_F(LocalAccess, DecidedEntriesStayAndCancelForbidsAll) {
    EXPECT_EQ(check(nullptr, {}, false, false, 3), "33333");
    Boolean cancel = true;
    bool answer = true;
    EXPECT_EQ(check(nullptr, {}, false, false, 0, &cancel, &answer), "11111");
    EXPECT_FALSE(answer);
    // Without a sandbox on this system the post-check changes nothing.
    EXPECT_EQ(check(nullptr, {dir.path("vol/sub")}, false, true), "00555");
}

TEST_F(LocalAccess, ParentsAndChainsOfTheFallbacks) {
    EXPECT_EQ(KIPersistentIDStoreGetParentForOid(store, 2), 0u);
    const oid_t sub = id_of(store, dir.path("vol/sub"));
    EXPECT_EQ(KIPersistentIDStoreGetParentForOid(store, ids[0]), sub);
    EXPECT_EQ(chain_of_oid(store, ids[0], true), (std::vector<oid_t>{ids[0], sub, 2}));
    EXPECT_EQ(chain_of_oid(store, 2, true), (std::vector<oid_t>{2}));
    EXPECT_TRUE(KIPersistentIDStoreVetPath(store, dir.path("vol/sub/pub").c_str(), [&] {
        struct stat st;
        stat(dir.path("vol").c_str(), &st);
        return st.st_dev;
    }()));
    EXPECT_FALSE(KIPersistentIDStoreVetPath(store, dir.path("vol/nothing").c_str(), 0));
}

// More items than one read of the table takes, in folders whose names share a prefix: each
// answer follows the item's own path, decided entries stay, and a folder renamed between two
// checks is read anew.
TEST(KIPersistentIDStoreBatch, ManyItemsKeepTheAnswersOfTheirOwnPaths) {
    kitest::ScratchDir dir("psidbatch");
    for (const char *d : {"vol", "vol/a", "vol/a/b", "vol/a/b/c", "vol/a/x", "vol/ab"})
        ASSERT_EQ(mkdir(dir.path(d).c_str(), 0755), 0);
    KIPersistentIDStoreRef store = open_posix(dir, (dir.path("vol") + "/").c_str());
    ASSERT_NE(store, nullptr);
    const char *const folders[] = {"a/b/c", "a/x", "ab"};
    std::vector<oid_t> ids;
    // The first byte of each entry; the answers expected in vol/a/b, there once a is z, and in
    // the whole volume once ab is gone.
    std::string start, inB, outside, inVol;
    for (int i = 0; i < 700; ++i) {
        const std::string name = std::string(folders[i % 3]) + "/f" + std::to_string(i);
        ASSERT_TRUE(dir.write("vol/" + name, "x", 0644));
        ids.push_back(id_of(store, dir.path("vol/") + name, true));
        const bool gone = i % 7 == 0, decided = i % 11 == 0;
        if (gone) {
            ASSERT_EQ(unlink(dir.path("vol/" + name).c_str()), 0);
        }
        start += decided ? '\3' : '\0';
        const char answer = decided ? '3' : i % 3 != 0 ? '5' : gone ? '2' : '0';
        inB += answer;
        outside += decided ? '3' : '5';
        inVol += decided ? '3' : gone || i % 3 == 2 ? '2' : '0';
    }
    ids.push_back(oid_t(1) << 40);  // no item of this kind
    start += '\0';
    inB += '2';
    outside += '2';
    inVol += '2';
    auto check = [&](const std::string &scope) {
        std::string access = start;
        std::string s = scope;
        char *scopes[1] = {s.data()};
        EXPECT_TRUE(KIPersistentIDStoreCheckAccessAndScopesForOIDs(
            store, TSIndex(ids.size()), ids.data(), scopes, 1, access.data(), nullptr, nullptr,
            nullptr, false, false, false));
        for (char &c : access) c = char('0' + c);
        return access;
    };
    EXPECT_EQ(check(dir.path("vol/a/b")), inB);
    ASSERT_EQ(rename(dir.path("vol/a").c_str(), dir.path("vol/z").c_str()), 0);
    KIPersistentIDStoreRename(store, dir.path("vol/a").c_str(), dir.path("vol/z").c_str(),
                              nullptr);
    EXPECT_EQ(check(dir.path("vol/z/b")), inB);
    EXPECT_EQ(check(dir.path("vol/a/b")), outside);
    for (int i = 2; i < 700; i += 3) unlink(dir.path("vol/ab/f" + std::to_string(i)).c_str());
    ASSERT_EQ(rmdir(dir.path("vol/ab").c_str()), 0);
    EXPECT_EQ(check(dir.path("vol")), inVol);
    close_store(store);
}

// A batch large enough to be checked on several threads, its entries interleaved over folders:
// each answer is the user's own, on every thread, and the caller's identity comes back. Paths the
// store keeps between checks follow deletions and renames made through it.
TEST(KIPersistentIDStoreBatch, ManyItemsAreCheckedAsTheUserOnEveryThread) {
    if (geteuid() != 0) GTEST_SKIP() << "checks as another user need root";
    kitest::ScratchDir dir("psidusers");
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    for (const char *d : {"vol", "vol/open", "vol/open/deep", "vol/shut"})
        ASSERT_EQ(mkdir(dir.path(d).c_str(), 0755), 0);
    KIPersistentIDStoreRef store = open_posix(dir, (dir.path("vol") + "/").c_str());
    ASSERT_NE(store, nullptr);
    const char *const folders[] = {"open", "shut", "open/deep"};
    std::vector<oid_t> ids;
    std::vector<std::string> names;
    std::string expect;
    for (int i = 0; i < 1500; ++i) {
        const int folder = i % 3;
        const std::string name = std::string(folders[folder]) + "/f" + std::to_string(i);
        const bool secret = i % 5 == 0, gone = i % 13 == 0;
        ASSERT_TRUE(dir.write("vol/" + name, "x", secret ? 0600 : 0644));
        ids.push_back(id_of(store, dir.path("vol/") + name, true));
        names.push_back(name);
        if (gone) {
            ASSERT_EQ(unlink(dir.path("vol/" + name).c_str()), 0);
        }
        // Gone is missing for anyone who may search the folder; the shut folder hides all.
        expect += folder == 1 ? '1' : gone ? '2' : secret ? '1' : '0';
    }
    ASSERT_EQ(chmod(dir.path("vol/shut").c_str(), 0700), 0);
    KIUserCtxRef stranger = user_with_credential(4242);
    auto check = [&] {
        std::string access(ids.size(), '\0');
        EXPECT_TRUE(KIPersistentIDStoreCheckAccessAndScopesForOIDs(
            store, TSIndex(ids.size()), ids.data(), nullptr, 0, access.data(), stranger, nullptr,
            nullptr, false, false, false));
        for (char &c : access) c = char('0' + c);
        return access;
    };
    EXPECT_EQ(check(), expect);
    EXPECT_EQ(access(dir.path("vol/shut/f1").c_str(), R_OK), 0);  // root again on this thread
    EXPECT_EQ(check(), expect);  // the paths kept by the first check give the same answers
    {
        // Decided entries and entries outside the scope leave fewer paths to check than the
        // batch has entries: every other answer stays the user's.
        std::string scope = dir.path("vol/open");
        char *scopes[1] = {scope.data()};
        std::string access(ids.size(), '\0'), want = expect;
        for (size_t i = 0; i < ids.size(); ++i) {
            if (i % 11 == 0) {
                access[i] = 3;
                want[i] = '3';
            } else if (i % 3 == 1) {
                want[i] = '5';
            }
        }
        EXPECT_TRUE(KIPersistentIDStoreCheckAccessAndScopesForOIDs(
            store, TSIndex(ids.size()), ids.data(), scopes, 1, access.data(), stranger, nullptr,
            nullptr, false, false, false));
        for (char &c : access) c = char('0' + c);
        EXPECT_EQ(access, want);
    }

    for (int i = 1; i < 1500; i += 6) {  // open/f1, open/f7, ...: their ids go
        KIPersistentIDStoreDelete(store, ids[size_t(i)], nullptr);
        expect[size_t(i)] = '2';
    }
    for (int i = 3; i < 1500; i += 30) {  // renamed on disk and in the store: the id follows
        if (i % 13 == 0) continue;
        const std::string to = "open/r" + std::to_string(i);
        ASSERT_EQ(rename(dir.path("vol/" + names[size_t(i)]).c_str(), dir.path("vol/" + to).c_str()),
                  0);
        KIPersistentIDStoreRename(store, dir.path("vol/" + names[size_t(i)]).c_str(),
                                  dir.path("vol/" + to).c_str(), nullptr);
        ASSERT_EQ(chmod(dir.path("vol/" + to).c_str(), 0600), 0);
        expect[size_t(i)] = '1';
    }
    EXPECT_EQ(check(), expect);
    TSRelease(stranger);
    close_store(store);
}

// A cancel raised from another thread while a large batch is being read and checked on several
// threads: the check either finished first, with every answer the user's, or it answers false
// with every entry forbidden; no entry keeps a partial answer.
TEST(KIPersistentIDStoreBatch, ACancelDuringALargeCheckForbidsEveryEntry) {
    if (geteuid() != 0) GTEST_SKIP() << "checks as another user need root";
    kitest::ScratchDir dir("psidcancel");
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    for (const char *d : {"vol", "vol/open", "vol/shut"})
        ASSERT_EQ(mkdir(dir.path(d).c_str(), 0755), 0);
    KIPersistentIDStoreRef store = open_posix(dir, (dir.path("vol") + "/").c_str());
    ASSERT_NE(store, nullptr);
    std::vector<oid_t> ids;
    std::string expect;
    for (int i = 0; i < 1200; ++i) {
        const bool shut = i % 2 == 1;
        const std::string name = std::string(shut ? "shut" : "open") + "/f" + std::to_string(i);
        ASSERT_TRUE(dir.write("vol/" + name, "x", 0644));
        ids.push_back(id_of(store, dir.path("vol/") + name, true));
        expect += shut ? '1' : '0';
    }
    ASSERT_EQ(chmod(dir.path("vol/shut").c_str(), 0700), 0);
    KIUserCtxRef stranger = user_with_credential(4242);
    const std::string forbidden(ids.size(), '1');
    for (int delay = 0; delay < 400; delay += 20) {
        SCOPED_TRACE(delay);
        Boolean cancel = false;
        std::thread canceller([&] {
            for (int i = 0; i < delay; ++i) std::this_thread::yield();
            __atomic_store_n(&cancel, Boolean(true), __ATOMIC_RELAXED);
        });
        std::string got(ids.size(), '\0');
        const bool answer = KIPersistentIDStoreCheckAccessAndScopesForOIDs(
            store, TSIndex(ids.size()), ids.data(), nullptr, 0, got.data(), stranger, &cancel,
            nullptr, false, false, false);
        canceller.join();
        for (char &c : got) c = char('0' + c);
        EXPECT_EQ(got, answer ? expect : forbidden);
        EXPECT_EQ(access(dir.path("vol/shut/f1").c_str(), R_OK), 0);  // root again
    }
    TSRelease(stranger);
    close_store(store);
}

TEST(KIPersistentIDStorePostCheck, OnlyOutOfScopeEntriesChange) {
    kitest::ScratchDir dir("psid");
    KIPersistentIDStoreRef s = open_posix(dir, "/V/");
    ASSERT_NE(s, nullptr);
    oid_t ids[6];
    for (int i = 0; i < 6; ++i) ids[i] = id_of(s, "/V/f" + std::to_string(i), true);
    KIUserCtxRef user = user_with_credential(4242);
    KIUserCtxRef token = KIUserCtxCreate(nullptr, 5, nullptr, nullptr, nullptr, nullptr,
                                         credential_of(4242), nullptr, nullptr, nullptr, nullptr);
    ki::testing::sandbox_file_read_override = allow_everything;
    uint8_t access[6] = {0, 1, 2, 3, 5, 4};
    ki::KIPersistentIDStoreSandboxPostCheck(s, user, ids, nullptr, access, 6);
    EXPECT_EQ(std::vector<uint8_t>(access, access + 6), (std::vector<uint8_t>{0, 1, 2, 0, 0, 4}));
    uint8_t again[2] = {5, 3};
    ki::KIPersistentIDStoreSandboxPostCheck(s, token, ids, nullptr, again, 2);  // no credential
    EXPECT_EQ(again[0], 5);
    ki::KIPersistentIDStoreSandboxPostCheck(s, user, ids, nullptr, again, 0);  // nothing to do
    EXPECT_EQ(again[1], 3);
    ki::testing::sandbox_file_read_override = nullptr;
    ki::KIPersistentIDStoreSandboxPostCheck(s, user, ids, "/V/f0", again, 2);
    EXPECT_EQ(again[0], 5);  // this system's own answer: no sandbox grants anything
    TSRelease(user);
    TSRelease(token);
    close_store(s);
}

}  // namespace
