// Per-thread credentials, the built-in identities and the thread I/O policy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "ScratchDir.h"
#include "host/credentials/QVCredential.h"
#include "host/credentials/ThreadIOPolicy.h"
#include "host/credentials/ThreadIdentity.h"

namespace {

// The braces zero the struct, so group_count starts at 0 and ends as the number of groups, kept in
// the order given. The list must fit in groups.
QVCredential user(uint32_t uid, std::initializer_list<uint32_t> groups) {
    QVCredential c{};
    c.uid = uid;
    for (uint32_t g : groups) c.groups[c.group_count++] = g;
    return c;
}

// Nothing runs after a failed open, so errno still holds its reason when the caller looks.
bool can_open(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Gives each test two files owned by root: secret, with mode 0600, and shared, with mode 0640 and
// group 777. Only a thread with root's rights can read the first, while membership of group 777 is
// enough for the second.
class RootFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to take another identity";
        // Other users must be able to pass through the directory; otherwise it would refuse them
        // before the modes of the files came into play.
        ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
        secret = scratch.path("secret");
        shared = scratch.path("shared");
        for (auto &[path, mode, group] : {std::tuple{secret, 0600, 0}, {shared, 0640, 777}}) {
            int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(fchown(fd, 0, group), 0);
            // fchmod sets the exact mode, whatever the umask is, and opens shared to its group
            // only once that group is set.
            ASSERT_EQ(fchmod(fd, mode), 0);
            close(fd);
        }
    }
    kitest::ScratchDir scratch;
    std::string secret, shared;
};

TEST_F(RootFiles, AnAssumedThreadIsRefusedWhileOthersAreNot) {
    std::mutex m;
    std::condition_variable cv;
    int stage = 0;
    // Waits for stage to reach at least s, so a thread that arrives after the notification still
    // goes through.
    auto wait_for = [&](int s) {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return stage >= s; });
    };
    auto advance = [&](int s) {
        std::lock_guard<std::mutex> hold(m);
        stage = s;
        cv.notify_all();
    };
    const QVCredential cred = user(4242, {4242});
    std::thread assumed([&] {
        ASSERT_EQ(QVCredentialAssume(&cred), 0);
        EXPECT_EQ(host::thread_fs_uid(), 4242u);
        EXPECT_FALSE(can_open(secret));
        EXPECT_EQ(errno, EACCES);
        // Stage 1 says the identity is in force, stage 2 that the other thread has looked. The
        // other open therefore falls between this thread's two refused ones.
        advance(1);
        wait_for(2);  // the other thread has looked meanwhile
        EXPECT_FALSE(can_open(secret));
        EXPECT_EQ(QVCredentialRestore(&cred), 0);
        EXPECT_EQ(host::thread_fs_uid(), 0u);
        EXPECT_TRUE(can_open(secret));
    });
    std::thread other([&] {
        wait_for(1);  // while the first thread acts as the user
        EXPECT_TRUE(can_open(secret));
        advance(2);
    });
    assumed.join();
    other.join();
    // The thread that started both was never switched either.
    EXPECT_TRUE(can_open(secret));
}

TEST_F(RootFiles, TheGroupListTravelsWithTheUser) {
    // The switch happens in a thread of its own, so a failed ASSERT ends that thread and leaves
    // the test's main thread with its identity.
    std::thread([&] {
        const QVCredential member = user(4242, {4242, 777});
        ASSERT_EQ(QVCredentialAssume(&member), 0);
        EXPECT_TRUE(can_open(shared));
        EXPECT_FALSE(can_open(secret));
        ASSERT_EQ(QVCredentialRestore(&member), 0);

        // Same uid as the member but without group 777, so the group list alone accounts for the
        // different result.
        const QVCredential stranger = user(4242, {4242});
        ASSERT_EQ(QVCredentialAssume(&stranger), 0);
        EXPECT_FALSE(can_open(shared));
        ASSERT_EQ(QVCredentialRestore(&stranger), 0);
    }).join();
}

// A switch made while another is in force returns to that one, not to the process identity.
TEST_F(RootFiles, NestedSwitchesReturnToTheIdentityEachFound) {
    // Traces the file-access uid through 0, 4242, 4343, 4242 and back to 0; each restore undoes
    // the latest switch.
    std::thread([&] {
        const QVCredential member = user(4242, {4242, 777});
        const QVCredential stranger = user(4343, {4343});
        ASSERT_EQ(QVCredentialAssume(&member), 0);
        ASSERT_EQ(QVCredentialAssume(&stranger), 0);
        EXPECT_EQ(host::thread_fs_uid(), 4343u);
        EXPECT_FALSE(can_open(shared));
        ASSERT_EQ(QVCredentialRestore(&stranger), 0);
        EXPECT_EQ(host::thread_fs_uid(), 4242u);
        EXPECT_TRUE(can_open(shared));  // the member's groups came back with it
        EXPECT_FALSE(can_open(secret));
        ASSERT_EQ(QVCredentialRestore(&member), 0);
        EXPECT_EQ(host::thread_fs_uid(), 0u);
        EXPECT_TRUE(can_open(secret));
        EXPECT_EQ(QVCredentialRestore(&member), 0);  // nothing in force: no change
        EXPECT_EQ(host::thread_fs_uid(), 0u);
    }).join();
}

TEST(Credentials, RefusedAndEmptyCredentialsChangeNothing) {
    const uid_t before = host::thread_fs_uid();
    EXPECT_EQ(QVCredentialAssume(nullptr), 0);
    EXPECT_EQ(QVCredentialRestore(nullptr), 0);
    // 0xFFFFFFFF is -1 as a uid, which the system's set-uid calls read as "leave unchanged", so it
    // cannot name a user to switch to.
    const QVCredential refused = user(0xFFFFFFFFu, {4242});
    EXPECT_NE(QVCredentialAssume(&refused), 0);
    EXPECT_EQ(host::thread_fs_uid(), before);
    // An empty group list is expected to give EINVAL whoever runs the test, not a privilege error.
    const QVCredential noGroups = user(4242, {});
    EXPECT_EQ(QVCredentialAssume(&noGroups), EINVAL);
    EXPECT_EQ(host::thread_fs_uid(), before);
    if (geteuid() != 0) {
        const QVCredential other = user(4242, {4242});
        EXPECT_NE(QVCredentialAssume(&other), 0);  // only root may switch
        EXPECT_EQ(host::thread_fs_uid(), before);
    }
}

TEST(Credentials, BuiltInIdentitiesDefaultToTheirValues) {
    // These values hold only if the KESTRUM_ settings used further down are absent from the
    // environment, since they replace the defaults.
    const QVCredential &indexer = kQVCredentialKestrumUser;
    EXPECT_EQ(indexer.uid, 89u);
    ASSERT_EQ(indexer.group_count, 2u);
    EXPECT_EQ(indexer.groups[0], 1u);
    EXPECT_EQ(indexer.groups[1], 89u);
    const QVCredential &root = kQVCredentialRootUser;
    EXPECT_EQ(root.uid, 0u);
    const uint32_t groups[] = {0, 1, 2, 3, 4, 5, 20, 80};
    // Stops the test on a wrong count before the loop compares the eight entries.
    ASSERT_EQ(root.group_count, 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(root.groups[i], groups[i]);
}

// Settings are read once per process, so each variant runs in a fresh one.
[[noreturn]] void settings_child(const char *uid, const char *groups, const char *rootGroups,
                                 uint32_t wantUid, uint32_t wantFirst, uint32_t wantCount,
                                 uint32_t wantRootCount) {
    // The variables must be set before either credential is first used, since later changes are
    // not seen. A null argument leaves its variable as it was.
    if (uid) setenv("KESTRUM_INDEXER_UID", uid, 1);
    if (groups) setenv("KESTRUM_INDEXER_GROUPS", groups, 1);
    if (rootGroups) setenv("KESTRUM_ROOT_GROUPS", rootGroups, 1);
    const QVCredential &k = kQVCredentialKestrumUser;
    const QVCredential &r = kQVCredentialRootUser;
    // Reports through the exit status, 0 when everything matches and 1 otherwise, without running
    // the exit handlers inherited from the test program.
    _exit(k.uid == wantUid && k.groups[0] == wantFirst && k.group_count == wantCount &&
                  r.group_count == wantRootCount
              ? 0
              : 1);
}

TEST(Credentials, BuiltInIdentitiesComeFromSettings) {
    // This style starts the test program again for each death test instead of only forking, so the
    // child has not yet read the settings.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // "20,501,12" gives three groups with 20 first, and "0,5" gives two groups for root.
    EXPECT_EXIT(settings_child("501", "20,501,12", "0,5", 501, 20, 3, 2),
                ::testing::ExitedWithCode(0), "");
    // Malformed values keep the defaults.
    EXPECT_EXIT(settings_child("-3", "1,,2", "x", 89, 1, 2, 8), ::testing::ExitedWithCode(0), "");
}

TEST(ThreadIOPolicy, SetAndReadPerThread) {
    std::mutex m;
    std::condition_variable cv;
    // Both flags are guarded by m. The first says that the throttled policy is in force, the
    // second that the bystander has read its own.
    bool set = false, looked = false;
    // A thread that exists already keeps its own policy (new threads inherit their creator's).
    std::thread bystander([&] {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return set; });
        EXPECT_NE(QVGetThreadIOPolicy(), kQVIOPolicyThrottle);
        looked = true;
        cv.notify_all();
    });
    std::thread([&] {
        EXPECT_TRUE(QVSetThreadIOPolicy(kQVIOPolicyThrottle));
        EXPECT_EQ(QVGetThreadIOPolicy(), kQVIOPolicyThrottle);
        {
            // The wait releases m, so the bystander can run, and keeps this thread throttled until
            // it has looked.
            std::unique_lock<std::mutex> hold(m);
            set = true;
            cv.notify_all();
            cv.wait(hold, [&] { return looked; });
        }
        ASSERT_TRUE(QVSetThreadIOPolicy(kQVIOPolicyUtility));
        EXPECT_EQ(QVGetThreadIOPolicy(), kQVIOPolicyUtility);
        ASSERT_TRUE(QVSetThreadIOPolicy(kQVIOPolicyPassive));
        EXPECT_EQ(QVGetThreadIOPolicy(), kQVIOPolicyPassive);
        // Cleared so that the EINVAL below can only come from the refused call. The refusal must
        // also leave the passive policy in place.
        errno = 0;
        EXPECT_FALSE(QVSetThreadIOPolicy(99));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(QVGetThreadIOPolicy(), kQVIOPolicyPassive);
        // These two calls are only required to return; no effect is checked.
        QVSetThreadVNodeRapidAging(true);
        QVSetThreadVNodeRapidAging(false);
    }).join();
    bystander.join();
}

}  // namespace
