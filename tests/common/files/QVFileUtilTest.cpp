// File helpers: the symlink-safe open table, path splitting, real paths and the relative calls.
#include "common/files/QVFileUtil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "ScratchDir.h"
#include "common/files/fd_obj.h"
#include "host/credentials/QVCredential.h"
#include "host/fileops/ThreadDir.h"

namespace {

using kitest::ScratchDir;

// Gives an empty string when the descriptor has no real path, so a failed open (-1) in the table
// below shows up as a mismatch instead of building a string from null.
std::string path_of(int fd) {
    char buf[kRealPathSize];
    return faccurate_realpath(fd, buf) ? buf : "";
}

// What runs between nosymlink_open's lstat and its open.
std::function<void(const char *)> gPlant;
// A plain function that forwards to gPlant, so the installed hook stays the same while each step
// swaps in a lambda that captures its scratch directory. An empty gPlant does nothing.
void plant_hook(const char *name) {
    if (gPlant) gPlant(name);
}

struct SafeOpenCase {
    const char *what;
    std::string path;
    int flags;
    int err;            // 0: must open
    std::string opens;  // the real path it must open (when err is 0)
};

TEST(NoSymlinkOpen, RefusesLinksAndOddPaths) {
    ScratchDir d;
    d.write("file", "x");
    ASSERT_EQ(mkdirat(d.fd(), "sub", 0700), 0);
    ASSERT_EQ(symlinkat("file", d.fd(), "link"), 0);
    ASSERT_EQ(symlinkat("sub", d.fd(), "linkdir"), 0);
    // Two names for one file raise its link count to 2, which is what the "hard link" case trips
    // over although the name itself is no symbolic link.
    d.write("hard", "x");
    ASSERT_EQ(linkat(d.fd(), "hard", d.fd(), "hard2", 0), 0);
    d.write("sub/inner", "x");

    const std::string p = d.path();
    // Order matters at the end of the table: "creates" must run before "opens what it created",
    // which passes the same O_CREAT flags but finds the file already there.
    const SafeOpenCase cases[] = {
        {"doubled slashes collapse", "/" + p + "//file", O_RDONLY, 0, p + "/file"},
        {"trailing slash wants a directory", p + "//sub/", O_RDONLY, 0, p + "/sub"},
        {"trailing slash on a file", p + "/file/", O_RDONLY, ENOTDIR, ""},
        {"trailing slash on nothing", p + "/missing/", O_RDONLY | O_CREAT, ENOTDIR, ""},
        {"symbolic link", p + "/link", O_RDONLY, EMLINK, ""},
        {"hard link", p + "/hard", O_RDONLY, EMLINK, ""},
        {"parent through a link", p + "/linkdir/inner", O_RDONLY, EMLINK, ""},
        {"parent is the root", "/ki-files-not-there", O_RDONLY | O_CREAT, EINVAL, ""},
        {"relative path", "relative/x", O_RDONLY, EINVAL, ""},
        {"missing without create", p + "/missing", O_RDONLY, ENOENT, ""},
        {"the root itself", "/", O_RDONLY, 0, "/"},
        {"creates", p + "/new", O_RDWR | O_CREAT, 0, p + "/new"},
        {"opens what it created", p + "/new", O_RDWR | O_CREAT, 0, p + "/new"},
    };
    for (const auto &c : cases) {
        // Cleared so that an error left by the previous case cannot satisfy this one.
        errno = 0;
        int fd = nosymlink_open(c.path.c_str(), c.flags, 0600);
        if (c.err == 0) {
            EXPECT_GE(fd, 0) << c.what << ": " << strerror(errno);
            EXPECT_EQ(path_of(fd), c.opens) << c.what;
        } else {
            EXPECT_EQ(fd, -1) << c.what;
            EXPECT_EQ(errno, c.err) << c.what << ": " << strerror(errno);
        }
        if (fd >= 0) close(fd);
    }
    struct stat st;
    // The mode argument must reach the create. 0600 has no group or other bits, so a usual umask
    // such as 022 leaves it unchanged.
    ASSERT_EQ(fstatat(d.fd(), "new", &st, 0), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(host::thread_dir_fd(), AT_FDCWD);  // every path leaves the thread where it was
}

TEST(NoSymlinkOpen, NamesPlantedBetweenCheckAndOpenAreRefused) {
    ScratchDir d;
    d.write("target", "secret");
    d.write("other", "other");
    d.write("existing", "mine");
    ki::testing::nosymlink_between_lstat_and_open = plant_hook;

    // A link appears where nothing was: the exclusive create fails.
    gPlant = [&](const char *name) { symlinkat("target", d.fd(), name); };
    errno = 0;
    EXPECT_EQ(nosymlink_open(d.path("fresh").c_str(), O_RDWR | O_CREAT, 0600), -1);
    EXPECT_EQ(errno, EEXIST);

    // Another file is swapped in for an existing one: refused although it is a plain file.
    gPlant = [&](const char *name) { renameat(d.fd(), "other", d.fd(), name); };
    errno = 0;
    // The name is a regular file both before and after the swap, so looking at the file type alone
    // would let this through; the call has to notice that the file it opened is not the one lstat
    // saw.
    EXPECT_EQ(nosymlink_open(d.path("existing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EMLINK);

    // A link is swapped in for an existing file: never followed.
    d.write("existing2", "mine");
    // The old name has to go first, because symlinkat fails with EEXIST on a name that exists and
    // nothing would be planted.
    gPlant = [&](const char *name) {
        unlinkat(d.fd(), name, 0);
        symlinkat("target", d.fd(), name);
    };
    EXPECT_EQ(nosymlink_open(d.path("existing2").c_str(), O_RDONLY), -1);

    // Hook and lambda are globals that outlive the test, and the lambda refers to the local d.
    // Left in place, the next nosymlink_open would call into a destroyed directory object.
    ki::testing::nosymlink_between_lstat_and_open = nullptr;
    gPlant = nullptr;
}

TEST(NoSymlinkOpen, MakesDirectories) {
    ScratchDir d;
    ASSERT_EQ(mkdirat(d.fd(), "real", 0700), 0);
    ASSERT_EQ(symlinkat("real", d.fd(), "alias"), 0);
    EXPECT_EQ(nosymlink_mkdir(d.path("made").c_str(), 0700), 0);
    struct stat st;
    ASSERT_EQ(fstatat(d.fd(), "made", &st, 0), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    errno = 0;
    EXPECT_EQ(nosymlink_mkdir(d.path("made").c_str(), 0700), -1);
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    // The last component is new here; the refusal comes from the parent, which is reached through
    // the link "alias".
    EXPECT_EQ(nosymlink_mkdir(d.path("alias/inside").c_str(), 0700), -1);
    EXPECT_EQ(errno, EMLINK);
    errno = 0;
    EXPECT_EQ(nosymlink_mkdir("/ki-files-not-there", 0700), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(PathSplit, ParentAndLastComponent) {
    struct Case {
        const char *path, *parent, *child;
    };
    // A trailing slash gives an empty child, a bare name gives an empty parent, and a parent that
    // is the root keeps its slash: "/a" splits into "/" and "a".
    const Case cases[] = {
        {"/a/b", "/a", "b"},   {"/a", "/", "a"}, {"a", "", "a"},
        {"/a/b/", "/a/b", ""}, {"/", "/", ""},   {"a/b/c", "a/b", "c"},
    };
    for (const auto &c : cases) {
        char buf[kRealPathSize];
        const char *child = separate_path_parent_child(c.path, buf);
        ASSERT_NE(child, nullptr) << c.path;
        EXPECT_STREQ(buf, c.parent) << c.path;
        EXPECT_STREQ(child, c.child) << c.path;
    }
    char buf[kRealPathSize];
    // An overlong path must be refused rather than cut: 1024 characters give null, while 1022 (a
    // slash and 1021 letters) still fit.
    EXPECT_EQ(separate_path_parent_child(std::string(1024, 'a').c_str(), buf), nullptr);
    EXPECT_NE(separate_path_parent_child(("/" + std::string(1021, 'a')).c_str(), buf), nullptr);
}

TEST(RealPath, FromDescriptorsAndPaths) {
    ScratchDir d;
    d.write("file", "x");
    ASSERT_EQ(symlinkat("file", d.fd(), "link"), 0);
    char buf[kRealPathSize];
    EXPECT_EQ(faccurate_realpath(-1, buf), nullptr);
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    // A pipe is a valid descriptor with no place in the file system, so it gives null just like
    // -1.
    EXPECT_EQ(faccurate_realpath(pipes[0], buf), nullptr);
    close(pipes[0]);
    close(pipes[1]);

    int fd = openat(d.fd(), "file", O_RDONLY);
    // The open descriptor keeps the file alive after its only name is gone, so its former path can
    // still be asked for.
    ASSERT_EQ(unlinkat(d.fd(), "file", 0), 0);
    EXPECT_STREQ(faccurate_realpath(fd, buf), d.path("file").c_str());  // no " (deleted)" mark
    close(fd);
    d.write("file", "x");

    ASSERT_NE(accurate_realpath(d.path("link").c_str(), buf), nullptr);
    EXPECT_STREQ(buf, d.path("file").c_str());
    int saved;
    ASSERT_TRUE(setDir(d.fd(), &saved));
    EXPECT_STREQ(accurate_realpath("link", buf), d.path("file").c_str());  // thread-relative
    // Puts the thread's directory back; otherwise later relative paths would resolve inside this
    // scratch directory.
    resetDir(saved);
    EXPECT_EQ(accurate_realpath(d.path("missing").c_str(), buf), nullptr);
}

TEST(RealPath, AThreadActingForAUserSeesNoMoreThanTheUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take another identity";
    ScratchDir d;
    ASSERT_EQ(mkdirat(d.fd(), "private", 0700), 0);
    d.write("private/file", "x");
    const std::string target = d.path("private/file");
    // The identity is taken in a thread of its own, so the thread running the tests stays root and
    // can still clean up the private directory.
    std::thread user([&] {
        QVCredential cred{};
        cred.uid = 4242;
        cred.group_count = 1;
        cred.groups[0] = 4242;
        ASSERT_EQ(QVCredentialAssume(&cred), 0);
        char buf[kRealPathSize];
        EXPECT_EQ(accurate_realpath(target.c_str(), buf), nullptr);
        int fd = open(target.c_str(), O_RDONLY);
        EXPECT_EQ(fd, -1);  // still acting as the user after the call
        if (fd >= 0) close(fd);
        EXPECT_EQ(QVCredentialRestore(&cred), 0);
        // The same path resolves once root is back, which proves that the null above came from the
        // user's lack of access to the 0700 directory and not from a wrong path.
        EXPECT_NE(accurate_realpath(target.c_str(), buf), nullptr);
    });
    user.join();
}

TEST(RelativeCalls, OpenAndUnlinkInsideADirectory) {
    ScratchDir d, other;
    int fd = qv_openat(d.fd(), "made", O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(d.exists("made"));
    errno = 0;
    EXPECT_EQ(qv_openat(d.fd(), "missing", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);  // the open's error survives the switch back
    EXPECT_EQ(host::thread_dir_fd(), AT_FDCWD);

    fd = qv_openat(other.fd(), d.path("made").c_str(), O_RDONLY);  // absolute: directory ignored
    EXPECT_GE(fd, 0);
    close(fd);

    int saved;
    // Moves the thread into the other directory, so kQVCurrentDir must create "here" there. The
    // saved value has to go back through qv_resetdir.
    ASSERT_TRUE(qv_savedir(other.fd(), &saved));
    fd = qv_openat(kQVCurrentDir, "here", O_CREAT | O_RDWR, 0600);
    EXPECT_GE(fd, 0);
    close(fd);
    qv_resetdir(saved);
    EXPECT_TRUE(other.exists("here"));

    ASSERT_EQ(mkdirat(d.fd(), "dir", 0700), 0);
    // Without kQVRemoveDir a directory is refused, even an empty one.
    EXPECT_EQ(qv_unlinkat(d.fd(), "dir", 0), -1);
    EXPECT_EQ(qv_unlinkat(d.fd(), "dir", kQVRemoveDir), 0);
    EXPECT_EQ(qv_unlinkat(d.fd(), "made", 0), 0);
    EXPECT_FALSE(d.exists("made"));
    EXPECT_EQ(qv_unlinkat(-1, "x", 0), -1);
}

}  // namespace
