// Scratch directories: made under $TMPDIR by their real path, and gone after their scope even
// when the test left directories its owner may not write or search.
#include "ScratchDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "CrashHarness.h"

namespace {

using kitest::ScratchDir;

// Checks the removal of awkward trees, the choice of location and the edge results of the file
// helpers. The first test runs in a child process, since dropping root cannot be undone and would
// affect later tests; its verdict comes back through the child's end. The second redirects TMPDIR
// for the whole process and restores it.
TEST(ScratchDir, GoneAfterScopeEvenWithReadOnlyAndUnsearchableDirectories) {
    // Root may write any directory: the child gives that up so that the modes count.
    const kitest::ChildEnd end = kitest::run_child(kitest::Stop::none(), [] {
        if (geteuid() == 0) {
            // The inherited TMPDIR may not be writable for the new user.
            setenv("TMPDIR", "/tmp", 1);
            // The group goes first: without root's user id the process may no longer change it.
            ASSERT_EQ(setgid(65534), 0);
            ASSERT_EQ(setuid(65534), 0);
        }
        std::string path;
        {
            ScratchDir d;
            path = d.path();
            ASSERT_EQ(mkdirat(d.fd(), "ro", 0700), 0);
            ASSERT_EQ(mkdirat(d.fd(), "ro/closed", 0700), 0);
            ASSERT_TRUE(d.write("ro/closed/file", "x"));
            ASSERT_TRUE(d.write("ro/file", "x"));
            ASSERT_EQ(symlinkat("/", d.fd(), "ro/root"), 0);  // never followed
            ASSERT_EQ(chmod(d.path("ro/closed").c_str(), 0), 0);
            ASSERT_EQ(chmod(d.path("ro").c_str(), 0500), 0);
            ASSERT_NE(unlinkat(d.fd(), "ro/file", 0), 0);  // the modes do hold
            ASSERT_EQ(errno, EACCES);
        }
        EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
        EXPECT_EQ(errno, ENOENT);
    });
    // A failed ASSERT in the child only leaves the lambda; it shows here, because failed checks
    // make as_planned() false.
    EXPECT_TRUE(end.as_planned()) << end.describe();
    EXPECT_EQ(access("/", F_OK), 0);
}

TEST(ScratchDir, LivesUnderTmpdirByItsRealPath) {
    ScratchDir outer;
    // The alias points to the directory that holds it, so TMPDIR is a symbolic link and the name
    // checked below must show the resolved path instead.
    ASSERT_EQ(symlink(outer.path().c_str(), outer.path("alias").c_str()), 0);
    const char *saved = getenv("TMPDIR");
    const std::string before = saved ? saved : "";
    setenv("TMPDIR", outer.path("alias").c_str(), 1);
    std::string inner;
    {
        ScratchDir d("named");
        inner = d.path();
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(inner.rfind(outer.path() + "/named-", 0), 0u) << inner;
        struct stat st;
        ASSERT_EQ(fstat(d.fd(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    if (saved)
        setenv("TMPDIR", before.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_NE(access(inner.c_str(), F_OK), 0);
}

TEST(ScratchDir, FileHelpersAtTheEdges) {
    ScratchDir d;
    EXPECT_EQ(d.size_of("absent"), -1);
    EXPECT_TRUE(d.read("absent").empty());
    EXPECT_FALSE(d.exists("absent"));
    ASSERT_TRUE(d.write("f", "abcdef"));
    EXPECT_EQ(d.read("f", 4, 10), (kitest::Bytes{'e', 'f'}));  // short at the end
    // Offset 6 is exactly the end of the six-byte file.
    EXPECT_TRUE(d.read("f", 6, 3).empty());
    ASSERT_TRUE(d.truncate("f", 2));
    EXPECT_EQ(d.read_text("f"), "ab");
    ASSERT_TRUE(d.write("f", kitest::Bytes{}));
    EXPECT_EQ(d.size_of("f"), 0);

    ASSERT_EQ(mkdirat(d.fd(), "sub", 0700), 0);
    ASSERT_TRUE(d.write("sub/g", "inner"));
    ScratchDir copy;
    ASSERT_TRUE(copy.write("f", "replaced"));
    d.copy_to(copy);
    // The source's f was emptied above, so "replaced" must be gone.
    EXPECT_EQ(copy.read_text("f"), "");
    EXPECT_EQ(copy.read_text("sub/g"), "inner");
}

}  // namespace
