// The scoped credential switch: a thread that already checks access as the credential keeps its
// identity untouched, any other takes the credential and gets its own identity back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ScratchDir.h"
#include "host/credentials/ThreadIdentity.h"
#include "paths/PSIDPaths.h"

namespace {

// Takes its list by value, so the caller's order stays as it was. Sorted copies let two group
// lists compare equal whatever order they come in; duplicates still count, since none are removed.
std::vector<gid_t> sorted(std::vector<gid_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(AssumedCredential, SwitchesOnlyWhenTheGroupSetDiffers) {
    if (geteuid() != 0) GTEST_SKIP() << "identity switches need root";
    kitest::ScratchDir dir("assumed");
    // Lets uid 4242 pass through the directory, so that the outcome for g3 hangs on the file's own
    // mode and group.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // Readable by group 4243 alone.
    ASSERT_TRUE(dir.write("g3", "x", 0640));
    ASSERT_EQ(chown(dir.path("g3").c_str(), 0, 4243), 0);
    struct Case {
        const char *what;
        std::vector<gid_t> threadGroups;  // the thread's supplementary list (its group is 4242)
        std::vector<gid_t> credential;    // the credential's groups, its own group first
        bool switched;
        bool reads;  // g3 under the credential
    };
    // What counts is the thread's group plus its list against the credential's groups, as sets.
    // The fourth case has 4242 plus {4243}, equal to {4242, 4243}: no switch. The last has {4242}
    // against {4243}: a switch.
    const Case cases[] = {
        {"own group, empty list", {}, {4242}, false, false},
        {"own group in the list", {4242}, {4242}, false, false},
        {"same set in another order", {4243, 4242}, {4242, 4243}, false, true},
        {"same set without the own group", {4243}, {4242, 4243}, false, true},
        {"a group more", {}, {4242, 4243}, true, true},
        {"a group less", {4243}, {4242}, true, false},
        {"another own group", {}, {4243}, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The identity is set inside a thread of the case's own, so the test's thread stays root
        // for the next case. A failed ASSERT leaves only this lambda, and the remaining cases
        // still run.
        std::thread([&] {
            host::ThreadIdentity start;
            start.uid = 4242;
            start.gid = 4242;
            start.groups = c.threadGroups;
            ASSERT_EQ(host::set_thread_identity(start), 0);
            QVCredential cred{};
            cred.uid = 4242;
            cred.group_count = uint32_t(c.credential.size());
            std::copy(c.credential.begin(), c.credential.end(), cred.groups);
            {
                ki::AssumedCredential as(&cred);
                ASSERT_TRUE(as.ok());
                host::ThreadIdentity now;
                ASSERT_EQ(host::capture_thread_identity(now), 0);
                // A switch shows as a changed supplementary list or as a group other than 4242.
                EXPECT_EQ(sorted(now.groups) != sorted(c.threadGroups) || now.gid != 4242,
                          c.switched);
                EXPECT_EQ(ki::access_for_path(dir.path("g3").c_str(), false) == 0, c.reads);
            }
            // The inner scope has ended, so the destructor of as has run, and the starting
            // identity must be back whether or not there was a switch.
            host::ThreadIdentity after;
            ASSERT_EQ(host::capture_thread_identity(after), 0);
            EXPECT_EQ(after.uid, 4242u);
            EXPECT_EQ(after.gid, 4242u);
            EXPECT_EQ(sorted(after.groups), sorted(c.threadGroups));
        }).join();
    }
}

}  // namespace
