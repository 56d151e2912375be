// The native-volume kinds on a scratch volume: ids and paths both ways, the root as id 2, items
// outside the volume, chains through the defaults, and the per-item access check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KIUserCtx.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PathsTestUtil.h"
#include "ScratchDir.h"
#include "TestLog.h"

using namespace pathstest;

namespace {

// Each test gets a fresh tree: a volume directory vol with one file beside it. The parameter goes
// to volume_on together with the descriptor of vol, and the store gets no directory of its own
// (-1). Tests that turn ids back into paths depend on the handles field and skip themselves where
// it is false.
class NativeStore : public ::testing::TestWithParam<uint16_t> {
protected:
    void SetUp() override {
        // uid 4242 needs search permission on every directory above an item, so the scratch
        // directory itself has to be open too.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        for (const char *d : {"vol", "vol/sub", "vol/sub/deep", "vol/locked"})
            ASSERT_EQ(mkdir(dir.path(d).c_str(), 0755), 0);
        ASSERT_TRUE(dir.write("vol/sub/pub", "p", 0644));
        ASSERT_TRUE(dir.write("vol/sub/deep/file", "f", 0644));
        // Two separate grounds for refusing another user: secret by its own mode 0600, and inner,
        // itself 0644, only by the 0700 that its parent gets below.
        ASSERT_TRUE(dir.write("vol/sub/secret", "s", 0600));
        ASSERT_TRUE(dir.write("vol/locked/inner", "i", 0644));
        ASSERT_EQ(chmod(dir.path("vol/locked").c_str(), 0700), 0);
        ASSERT_TRUE(dir.write("outside", "o", 0644));
        // Gives a path that begins inside the volume but resolves outside it.
        ASSERT_EQ(symlink("/etc", dir.path("vol/link").c_str()), 0);
        volumeFd = open(dir.path("vol").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(volumeFd, 0);
        KIVolumeParams v = volume_on(volumeFd, GetParam());
        store = KIPersistentIDStoreCreate(nullptr, -1, &v, nullptr, 0);
        ASSERT_NE(store, nullptr);
        // A round trip shows which form of id this run gets: the path comes back only if the store
        // can open an item by its id. With inode numbers path_of cannot return it, and the flag
        // stays false.
        handles = path_of(store, id_of(store, vol("sub/pub"))) == vol("sub/pub");
    }
    void TearDown() override {
        // The store closes first, while the descriptor it was created with is still open.
        close_store(store);
        close(volumeFd);
    }
    std::string vol(const char *rel = nullptr) const {
        return rel ? dir.path("vol/") + rel : dir.path("vol");
    }
    bool qfs() const { return GetParam() == 0x18; }

    kitest::ScratchDir dir{"psidnative"};
    int volumeFd = -1;
    KIPersistentIDStoreRef store = nullptr;
    bool handles = false;  // ids are file handles (this process may open by handle)
};

TEST_P(NativeStore, IdsAndPathsBothWays) {
    // The checks down to the skip hold for both forms of id, the root's path included.
    EXPECT_EQ(id_of(store, vol()), 2u);
    EXPECT_EQ(path_of(store, 2), vol());
    EXPECT_EQ(id_of(store, dir.path("outside")), 0u);
    EXPECT_EQ(id_of(store, dir.path()), 0u);
    EXPECT_EQ(id_of(store, vol("link/passwd")), 0u);  // through a link out of the volume
    EXPECT_NE(id_of(store, vol("link")), 0u);         // the link itself is on it
    // The path resolves to an existing file, yet a ".." component alone is enough for the answer
    // 0.
    EXPECT_EQ(id_of(store, vol("sub/../sub/pub")), 0u);
    EXPECT_EQ(id_of(store, vol("nothing")), 0u);
    if (!handles) GTEST_SKIP() << "ids are inode numbers here: no paths for ids";
    for (const char *rel : {"sub", "sub/pub", "sub/deep/file", "locked"}) {
        SCOPED_TRACE(rel);
        const oid_t id = id_of(store, vol(rel));
        // Rules out 0, which means no id, and 2, which is the root.
        EXPECT_GT(id, 2u);
        EXPECT_EQ(path_of(store, id), vol(rel));
        char buf[kKIPersistentIDStorePathSize];
        EXPECT_STREQ(KIPersistentIDStoreGetFastPathForOid(store, id, buf, nullptr),
                     vol(rel).c_str());
    }
    // With a credential the user must be able to reach the item.
    if (geteuid() == 0) {
        // Run as root, the test owns the whole tree, so uid 4242 has only the permissions for
        // others: it can walk to pub but not through locked.
        QVCredential c{};
        c.uid = 4242;
        c.group_count = 1;
        c.groups[0] = 4242;
        char buf[kKIPersistentIDStorePathSize];
        const oid_t inner = id_of(store, vol("locked/inner")), pub = id_of(store, vol("sub/pub"));
        EXPECT_EQ(KIPersistentIDStoreGetRealPathForOid(store, inner, buf, &c), nullptr);
        EXPECT_STREQ(KIPersistentIDStoreGetRealPathForOid(store, pub, buf, &c),
                     vol("sub/pub").c_str());
    }
    // An inode number is no hint where ids are handles.
    EXPECT_EQ(KIPersistentIDStoreGetOIDForCPath(store, vol("sub/pub").c_str(), 12345, nullptr, 0),
              id_of(store, vol("sub/pub")));
    // The id of a file elsewhere on the same file system names nothing of this volume.
    const int fd = open(dir.path("outside").c_str(), O_PATH);
    // file_handle ends in an array without a size, so the handle bytes need room after the struct,
    // in storage aligned for it.
    alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ];
    auto *h = reinterpret_cast<file_handle *>(storage);
    // Read by the kernel as the capacity and overwritten with the length actually used, which the
    // copy below relies on.
    h->handle_bytes = MAX_HANDLE_SZ;
    int mount;
    // With AT_EMPTY_PATH the empty name stands for the descriptor itself, which may be an O_PATH
    // one.
    ASSERT_EQ(name_to_handle_at(fd, "", h, &mount, AT_EMPTY_PATH), 0);
    close(fd);
    // Builds an id from the first eight handle bytes. Starting from 0 keeps the remaining bytes
    // defined when a handle is shorter.
    oid_t foreign = 0;
    memcpy(&foreign, h->f_handle, std::min<size_t>(8, h->handle_bytes));
    EXPECT_EQ(path_of(store, foreign), "<none>");
    // A removed item has no path any more.
    const oid_t gone = id_of(store, vol("sub/deep/file"));
    // The id is fetched before the unlink, since afterwards the path could no longer give one.
    ASSERT_EQ(unlink(vol("sub/deep/file").c_str()), 0);
    EXPECT_EQ(path_of(store, gone), "<none>");
}

// A chain lists ids from the item up to the root. With the flag it starts at the item, file, deep,
// sub, 2; without it at the parent, deep, sub, 2. The root's own chain is just 2.
TEST_P(NativeStore, ChainsAndParents) {
    if (!handles) GTEST_SKIP() << "ids are inode numbers here: no paths for ids";
    const oid_t sub = id_of(store, vol("sub")), deep = id_of(store, vol("sub/deep")),
                file = id_of(store, vol("sub/deep/file"));
    EXPECT_EQ(chain_of_oid(store, file, true), (std::vector<oid_t>{file, deep, sub, 2}));
    EXPECT_EQ(chain_of_oid(store, file, false), (std::vector<oid_t>{deep, sub, 2}));
    EXPECT_EQ(chain_of_oid(store, 2, true), (std::vector<oid_t>{2}));
    EXPECT_EQ(chain_of_path(store, vol("sub/deep/file"), true),
              (std::vector<oid_t>{file, deep, sub, 2}));
    // Doubled and trailing slashes do not change the chain, unlike the ".." that the id lookup
    // turns down.
    EXPECT_EQ(chain_of_path(store, vol("sub//deep/file/"), false),
              (std::vector<oid_t>{deep, sub, 2}));
    EXPECT_EQ(KIPersistentIDStoreGetParentForOid(store, file), deep);
    EXPECT_EQ(KIPersistentIDStoreGetParentForOid(store, sub), 2u);
    // The root's parent: through the attribute call (id paths) the file system's 1, which reads as
    // unknown; through the full path the root answers 0.
    EXPECT_EQ(KIPersistentIDStoreGetParentForOid(store, 2),
              qfs() ? kKIPersistentIDStoreNoParent : 0);
    if (!qfs()) {
        EXPECT_TRUE(chain_of_path(store, "sub/deep", true).empty());  // not absolute
    }
}

// Asks for four items in one call and compares the four answer bytes as digits, in the order pub,
// secret, inner, file: 0 is visible, 1 forbidden, 2 gone, and 3 or 5 outside the scopes.
TEST_P(NativeStore, AccessCheckPerItem) {
    if (!handles) GTEST_SKIP() << "ids are inode numbers here: no paths for ids";
    if (geteuid() != 0) GTEST_SKIP() << "checks as another user need root";
    std::vector<oid_t> ids;
    for (const char *rel : {"sub/pub", "sub/secret", "locked/inner", "sub/deep/file"})
        ids.push_back(id_of(store, vol(rel)));
    // Removed only after its id was taken, so the last digit is 2 in each case, whatever the user
    // or scope.
    ASSERT_EQ(unlink(vol("sub/deep/file").c_str()), 0);
    QVCredential c{};
    c.uid = 4242;
    c.group_count = 1;
    c.groups[0] = 4242;
    KIUserCtxRef stranger = KIUserCtxCreate(nullptr, 0, nullptr, nullptr, nullptr, nullptr, c,
                                            nullptr, nullptr, nullptr, nullptr);
    // The two kinds report an item outside the scopes with different bytes.
    const char out = qfs() ? '3' : '5';
    // For the stranger, secret fails on its mode and inner on its directory, hence 0112. With
    // existence only, the file's own mode no longer counts but reaching it does, hence 0012. With
    // scope sub, inner gets the outside byte rather than 1, so the scope outranks the permission.
    // The scope vol/su must not match vol/sub, because a scope ends at a whole path component.
    struct Case {
        const char *what;
        KIUserCtxRef user;
        std::string scope;
        bool existenceOnly;
        std::string expect;
    } const cases[] = {
        {"process identity", nullptr, "", false, "0002"},
        {"another user", stranger, "", false, "0112"},
        {"another user, existence only", stranger, "", true, "0012"},
        {"scope sub", stranger, vol("sub"), false, std::string("01") + out + "2"},
        {"scope on a name prefix only", nullptr, vol("su"), false, std::string(3, out) + "2"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::string access(ids.size(), 0);
        // The call takes scopes as writable char pointers, and the cases are const, so it gets a
        // copy. An empty scope means that none is passed.
        std::string scope = k.scope;
        char *scopes[1] = {scope.data()};
        EXPECT_TRUE(KIPersistentIDStoreCheckAccessAndScopesForOIDs(
            store, TSIndex(ids.size()), ids.data(), scopes, scope.empty() ? 0 : 1, access.data(),
            k.user, nullptr, nullptr, k.existenceOnly, false, true));
        // The answers are raw bytes 0 to 5; adding '0' makes a mismatch readable.
        for (char &ch : access) ch = char('0' + ch);
        EXPECT_EQ(access, k.expect);
    }
    TSRelease(stranger);
}

// Backup snapshots hard-link unchanged files: a scope in one snapshot holds the same file seen
// through another snapshot of the same machine.
TEST_P(NativeStore, ScopesInsideSnapshotsMatchTheSameItem) {
    if (!handles || !qfs()) GTEST_SKIP() << "snapshot scopes are the catalog kind's";
    const std::string a = "Rewinds.rvdb/mac/2013-10-01-120000/Disk",
                      b = "Rewinds.rvdb/mac/2013-10-02-120000/Disk";
    // Parents come before their children, because mkdir makes one level at a time.
    for (const std::string &d : {std::string("Rewinds.rvdb"), std::string("Rewinds.rvdb/mac"),
                                 a.substr(0, a.rfind('/')), a, b.substr(0, b.rfind('/')), b})
        ASSERT_EQ(mkdir(vol(d.c_str()).c_str(), 0755), 0);
    ASSERT_TRUE(dir.write("vol/" + a + "/kept", "k", 0644));
    // Both names of kept share one inode, whereas the two files called changed are separate
    // inodes.
    ASSERT_EQ(link(vol((a + "/kept").c_str()).c_str(), vol((b + "/kept").c_str()).c_str()), 0);
    ASSERT_TRUE(dir.write("vol/" + a + "/changed", "1", 0644));
    ASSERT_TRUE(dir.write("vol/" + b + "/changed", "2", 0644));
    std::vector<oid_t> ids = {id_of(store, vol((a + "/kept").c_str())),
                              id_of(store, vol((a + "/changed").c_str()))};
    // The ids come from the first snapshot and the scope from the second. kept is found inside
    // through its other name (0); changed has only a different file at that place (3). The scope's
    // trailing slash must not matter.
    std::string scope = vol((b + "/").c_str());
    char *scopes[1] = {scope.data()};
    char access[2] = {0, 0};
    EXPECT_TRUE(KIPersistentIDStoreCheckAccessAndScopesForOIDs(
        store, 2, ids.data(), scopes, 1, access, nullptr, nullptr, nullptr, false, false, false));
    EXPECT_EQ(access[0], 0);
    EXPECT_EQ(access[1], 3);
}

// Right after its file is deleted an id names nothing, even while other threads delete files:
// the kernel's transient out-of-memory answer for a handle of an inode being freed is not the
// lookup's, which deletions rely on to tell a gone item from a lookup that failed.
TEST_P(NativeStore, AnItemDeletedAmidOtherDeletionsIsReportedGone) {
    if (!handles) GTEST_SKIP() << "ids are inode numbers here: no paths for ids";
    // Six threads with 1500 files each make up to 9000 deletions, each followed at once by a
    // lookup. Every thread works in its own directory, so names never collide.
    constexpr int kThreads = 6, kFiles = 1500;
    std::atomic<int> wrong{0}, lastErrno{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string sub = "sub/t" + std::to_string(t);
            if (mkdir(vol(sub.c_str()).c_str(), 0755) != 0) {
                ++wrong;
                return;
            }
            // Stops early once five failures are counted, so a broken lookup does not repeat
            // itself thousands of times.
            for (int i = 0; i < kFiles && wrong.load() < 5; ++i) {
                const std::string rel = "vol/" + sub + "/f" + std::to_string(i);
                const std::string path = dir.path(rel);
                if (!dir.write(rel, "x", 0644)) {
                    ++wrong;
                    continue;
                }
                const oid_t id = id_of(store, path);
                // The unlink stands first so that it runs even when the id is unusable.
                if (unlink(path.c_str()) != 0 || id <= 2) {
                    ++wrong;
                    continue;
                }
                char buf[kKIPersistentIDStorePathSize];
                // Cleared so that an ENOENT left by an earlier call cannot pass for this lookup's
                // answer.
                errno = 0;
                // A returned path is wrong, and so is a failure with any errno but ENOENT.
                if (KIPersistentIDStoreGetRealPathForOid(store, id, buf, nullptr) ||
                    errno != ENOENT) {
                    lastErrno = errno;
                    ++wrong;
                }
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << "last errno " << lastErrno.load();
}

INSTANTIATE_TEST_SUITE_P(Kinds, NativeStore, ::testing::Values(uint16_t(0x18), uint16_t(0x100)),
                         [](const auto &info) {
                             // The suffixes replace gtest's index in the test names and may hold
                             // only letters, digits and underscores.
                             return info.param == 0x18 ? std::string("CatalogIds")
                                                       : std::string("Ids64");
                         });

}  // namespace
