// Linux forms of the file controls and the per-thread directory they run in.
#include "host/fileops/FileControls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "ScratchDir.h"
#include "base/DescriptorPath.h"
#include "host/fileops/ThreadDir.h"

namespace {

using kitest::ScratchDir;

// Exercises the file controls, the path lookup for a descriptor and the per-thread directory on
// real descriptors in scratch directories. Entering a directory hands back the previous one, and
// leaving takes that value, so nested entries must be undone in reverse order. Failure cases check
// the return value and, in places, errno and that outputs stay untouched.
TEST(DescriptorPath, NamesFilesAndDropsOnlyTheUnlinkMark) {
    ScratchDir d;
    int live = openat(d.fd(), "x (deleted)", O_CREAT | O_RDWR, 0600);  // a name, not a mark
    int gone = openat(d.fd(), "gone", O_CREAT | O_RDWR, 0600);
    ASSERT_GE(live, 0);
    ASSERT_GE(gone, 0);
    // Linux adds " (deleted)" to the link text of an open file once it is unlinked. Only that
    // added mark may go, while the same words in a live file's name must stay.
    ASSERT_EQ(unlinkat(d.fd(), "gone", 0), 0);
    char buf[1024];
    ASSERT_TRUE(ki::descriptor_path(live, buf, sizeof buf));
    EXPECT_EQ(std::string(buf), d.path("x (deleted)"));
    ASSERT_TRUE(ki::descriptor_path(gone, buf, sizeof buf));
    EXPECT_EQ(std::string(buf), d.path("gone"));
    const size_t need = d.path().size() + 6;  // "/gone" and the terminator
    EXPECT_FALSE(ki::descriptor_path(gone, buf, need - 1));
    // The exact size must do for the finished path, even though the link text with its mark is 10
    // characters longer.
    EXPECT_TRUE(ki::descriptor_path(gone, buf, need));
    EXPECT_FALSE(ki::descriptor_path(-1, buf, sizeof buf));
    close(live);
    close(gone);
}

TEST(FileControls, FlushAdviseAndNoOps) {
    ScratchDir d;
    int fd = openat(d.fd(), "f", O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    EXPECT_EQ(host::full_flush(fd), 0);
    EXPECT_EQ(host::data_flush(fd), 0);
    EXPECT_EQ(host::read_advise(fd, 0, 3), 0);
    EXPECT_EQ(host::set_no_cache(fd, true), 0);
    EXPECT_EQ(host::set_no_cache(fd, false), 0);
    EXPECT_EQ(host::set_single_writer(fd, true), 0);
    EXPECT_EQ(host::volume_zero_fill(d.fd(), "f", true), 0);
    EXPECT_EQ(host::volume_zero_fill(d.fd(), "missing", true), -1);
    errno = 0;
    EXPECT_EQ(host::package_component("/a/b.app/c"), -1);
    EXPECT_EQ(errno, ENOTSUP);
    close(fd);
    // The number is closed now, so even the controls that have little to do must still notice a
    // bad descriptor.
    EXPECT_EQ(host::full_flush(fd), -1);
    EXPECT_EQ(host::set_no_cache(fd, true), -1);
    EXPECT_EQ(host::set_single_writer(fd, true), -1);
}

TEST(ThreadDir, EnterLeaveIsPerThreadAndNests) {
    ScratchDir a, b;
    int savedA;
    ASSERT_TRUE(host::enter_thread_dir(a.fd(), &savedA));
    // -1 stands for no directory entered before; leaving with it brings back AT_FDCWD.
    EXPECT_EQ(savedA, -1);
    std::thread([&] { EXPECT_EQ(host::thread_dir_fd(), AT_FDCWD); }).join();
    int savedB;
    ASSERT_TRUE(host::enter_thread_dir(b.fd(), &savedB));
    char buf[1024];
    ASSERT_TRUE(host::thread_dir_path(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), b.path());
    host::leave_thread_dir(savedB);
    ASSERT_TRUE(host::thread_dir_path(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), a.path());
    host::leave_thread_dir(savedA);
    EXPECT_EQ(host::thread_dir_fd(), AT_FDCWD);

    int file = openat(a.fd(), "plain", O_CREAT | O_RDWR, 0600);
    // 77 is a marker: a refused entry must not write to saved, or a caller could later restore a
    // directory it never left.
    int saved = 77;
    errno = 0;
    EXPECT_FALSE(host::enter_thread_dir(file, &saved));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(saved, 77);
    close(file);
}

TEST(ThreadDir, ReenteringChecksWhatTheNumberNamesNow) {
    ScratchDir a;
    const int file = openat(a.fd(), "plain", O_CREAT | O_RDWR, 0600);
    ASSERT_GE(file, 0);
    const int dir = dup(a.fd());
    ASSERT_GE(dir, 0);
    int outer, inner;
    ASSERT_TRUE(host::enter_thread_dir(dir, &outer));
    // Entering the current directory again still counts as a level: inner gets the same number,
    // and leaving once keeps the directory in force.
    ASSERT_TRUE(host::enter_thread_dir(dir, &inner));
    EXPECT_EQ(inner, dir);
    host::leave_thread_dir(inner);
    EXPECT_EQ(host::thread_dir_fd(), dir);
    host::leave_thread_dir(outer);
    // Left, the number may be reused: entering it checks again.
    ASSERT_EQ(dup2(file, dir), dir);
    int saved = 77;
    errno = 0;
    EXPECT_FALSE(host::enter_thread_dir(dir, &saved));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(saved, 77);
    // A descriptor set without a check is checked when entered.
    const int previous = host::set_thread_dir_fd(dir);
    EXPECT_FALSE(host::enter_thread_dir(dir, &saved));
    // Restored before the close below, so that the thread is not left with a closed descriptor as
    // its directory.
    host::set_thread_dir_fd(previous);
    close(dir);
    close(file);
}

}  // namespace
