// Copying files between directories, and growing mapped files and file-backed arrays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "TestLog.h"
#include "common/files/ExpandMap.h"
#include "common/files/copyFile.h"
#include "common/files/fd_obj.h"

namespace {

using kitest::Bytes;
using kitest::ScratchDir;

Bytes pattern(size_t n) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + i / 4096) & 0xFF);
    return v;
}

TEST(CopyFile, CopiesWholeFilesBetweenDirectories) {
    ScratchDir src, dst;
    const auto data = pattern(3 * 1048576 + 12345);  // several blocks and a partial one
    src.write("big", data);
    src.write("empty", Bytes{});
    dst.write("big", pattern(5 * 1048576));  // a longer stale target is cut to size

    KICancelFlag cancel;
    EXPECT_TRUE(copyFile(src.fd(), "big", dst.fd(), "big", &cancel));
    EXPECT_EQ(dst.read("big"), data);
    EXPECT_TRUE(copyFile(src.fd(), "empty", dst.fd(), "empty", nullptr));
    struct stat st;
    ASSERT_EQ(fstatat(dst.fd(), "empty", &st, 0), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // From an offset: only the tail is copied, the head of the target stays as it was.
    dst.write("tail", Bytes(data.size(), 'z'));
    EXPECT_TRUE(_copyFile(src.fd(), "big", dst.fd(), "tail", nullptr, 1048576));
    auto tail = dst.read("tail");
    ASSERT_EQ(tail.size(), data.size());
    EXPECT_EQ(tail[1048575], 'z');
    EXPECT_TRUE(std::equal(data.begin() + 1048576, data.end(), tail.begin() + 1048576));

    EXPECT_FALSE(copyFile(src.fd(), "missing", dst.fd(), "never", nullptr));
    EXPECT_FALSE(dst.exists("never"));
}

TEST(CopyFile, CancelStopsTheCopy) {
    ScratchDir src, dst;
    src.write("f", pattern(4 * 1048576));
    KICancelFlag cancel(1);
    EXPECT_FALSE(copyFile(src.fd(), "f", dst.fd(), "f", &cancel));
    EXPECT_FALSE(dst.exists("f"));  // set before the call: nothing created
}

TEST(ExpandMap, MapsAndGrowsTogether) {
    ScratchDir d;
    fd_ptr *obj = fd_create(d.fd(), "map", O_RDWR | O_CREAT);
    ASSERT_NE(obj, nullptr);
    void *map = nullptr;
    ASSERT_EQ(expandMap(obj, 8192, &map, false, nullptr, nullptr), 0);
    ASSERT_NE(map, MAP_FAILED);
    static_cast<char *>(map)[8191] = 'k';
    struct stat st;
    ASSERT_EQ(fd_stat(obj, &st), 0);
    EXPECT_EQ(st.st_size, 8192);
    munmap(map, 8192);
    char c = 0;
    EXPECT_EQ(fd_pread(obj, &c, 1, 8191), 1);
    EXPECT_EQ(c, 'k');

    size_t count = 0;
    map = nullptr;
    ASSERT_EQ(expandUnsafeMapNew(&map, obj, 0, 4, &count, false, nullptr, nullptr), 0);
    EXPECT_EQ(count, 2u);  // from nothing: two elements
    ASSERT_EQ(expandUnsafeMapNew(&map, obj, count, 4, &count, false, nullptr, nullptr), 0);
    EXPECT_EQ(count, 10u);  // a power of two grows by at least 8
    munmap(map, count * 4);

    map = nullptr;
    {
        kitest::LogCapture log;
        EXPECT_EQ(expandUnsafeMapNew(&map, obj, 1 << 20, 4096, &count, false, nullptr, nullptr),
                  -1);
        EXPECT_EQ(log.count("expandUnsafeMap err: "), 1u) << log.text();
    }
    EXPECT_EQ(map, MAP_FAILED);  // would pass the 4294967295-byte limit
    EXPECT_EQ(count, 0u);
    fd_release(obj);
}

// Under a file-size limit (the stand-in for a full disk here) the tries can be seen from where
// the growth stops.
struct GrowCase {
    size_t count, size;
    rlim_t fileLimit;
    int rc;
    size_t grownTo;
};

// Exits 0 when the growth ended as the case says.
[[noreturn]] void grow_under_limit(const GrowCase &c, const ScratchDir &d) {
    signal(SIGXFSZ, SIG_IGN);
    fd_ptr *obj = fd_create(d.fd(), "arr", O_RDWR | O_CREAT);
    struct rlimit rl = {c.fileLimit, RLIM_INFINITY};
    if (!obj || setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(10);
    void *map = nullptr;
    size_t grown = 99;
    int rc = expandUnsafeMapNew(&map, obj, c.count, c.size, &grown, false, nullptr, nullptr);
    rl.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &rl);
    _exit(rc == c.rc && grown == c.grownTo ? 0 : 1);
}

TEST(ExpandMap, ArrayGrowthStepsDownWhenSpaceRunsShort) {
    const GrowCase cases[] = {
        {5, 8, 64, 0, 8},      // first the next power of two: 8 elements, 64 bytes
        {64, 1, 128, 0, 128},  // doubling fits
        {64, 1, 100, 0, 96},   // 128 fails, 96 fits
        {64, 1, 73, 0, 72},    // 128, 96, 80 fail, 72 fits
        {64, 1, 71, -1, 0},    // nothing fits after 72
    };
    for (const auto &c : cases) {
        const ScratchDir d;  // made here: the child ends without removing what it made
        EXPECT_EXIT(grow_under_limit(c, d), ::testing::ExitedWithCode(0), "")
            << c.count << " x " << c.size << " under " << c.fileLimit;
    }
}

}  // namespace
