// File objects: reopen keeps contents, flag handling, the idle sweep under a small descriptor
// limit, pins surviving sweeps, unlink/rename/invalidate and the per-thread directory switch.
#include "common/files/fd_obj.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ScratchDir.h"
#include "TestLog.h"
#include "common/files/QVFileUtil.h"
#include "host/faults/ContentIndexExceptionHandler.h"
#include "host/fileops/ThreadDir.h"

// ftruncate of this program, in front of the C library's: it fails the next g_truncateFailures
// calls with g_truncateError, so that the retry of ci_ftruncate can be seen.
namespace {
std::atomic<int> g_truncateFailures{0}, g_truncateError{0}, g_truncateCalls{0};
}  // namespace

extern "C" int ftruncate(int fd, off_t length) noexcept {
    using Real = int (*)(int, off_t);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ftruncate"));
    ++g_truncateCalls;
    if (g_truncateFailures.load() > 0) {
        --g_truncateFailures;
        errno = g_truncateError.load();
        return -1;
    }
    return real(fd, length);
}

namespace {

using kitest::ScratchDir;

// How many of the process's descriptors are open on each path under dir.
std::map<std::string, int> open_under(const std::string &dir) {
    std::map<std::string, int> out;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        char link[PATH_MAX];
        std::string p = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        if (std::strncmp(link, dir.c_str(), dir.size()) == 0 && link[dir.size()] == '/')
            out[link + dir.size() + 1]++;
    }
    closedir(d);
    return out;
}

bool is_open(const ScratchDir &dir, const std::string &name) {
    return open_under(dir.path()).count(name);
}

std::string read_file(fd_ptr *obj, size_t n) {
    std::string s(n, '\0');
    ssize_t got = fd_pread(obj, s.data(), n, 0);
    s.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return s;
}

void write_string(fd_ptr *obj, const std::string &s, off_t at = 0) {
    ASSERT_EQ(fd_pwrite(obj, s.data(), s.size(), at), static_cast<ssize_t>(s.size()));
}

TEST(FdObj, CreatesOnceAndReopensWithItsContents) {
    ScratchDir dir;
    fd_ptr *obj = fd_create(dir.fd(), "data", O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_NE(obj, nullptr) << strerror(errno);
    write_string(obj, "kestrel");
    struct stat st;
    ASSERT_EQ(fd_stat(obj, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fd_flags(obj) & (O_CREAT | O_TRUNC), 0);
    EXPECT_NE(fd_flags(obj) & O_NOFOLLOW, 0);

    fd_close_inactive(dir.fd(), nullptr);
    EXPECT_FALSE(is_open(dir, "data"));
    EXPECT_EQ(read_file(obj, 16), "kestrel");  // reopened without truncating
    EXPECT_TRUE(is_open(dir, "data"));
    fd_release(obj);
    EXPECT_FALSE(is_open(dir, "data"));
}

TEST(FdObj, ConstructorsFailCleanly) {
    ScratchDir dir;
    ASSERT_EQ(symlinkat("target", dir.fd(), "link"), 0);
    int target = openat(dir.fd(), "target", O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(target, 0);
    close(target);

    errno = 0;
    EXPECT_EQ(fd_create(dir.fd(), "missing", O_RDONLY), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fd_create(dir.fd(), "link", O_RDONLY), nullptr);  // links are never followed
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(fd_create(-1, "target", O_RDONLY), nullptr);
    EXPECT_EQ(fd_create_sibling(nullptr, "target", O_RDONLY), nullptr);
    EXPECT_EQ(fd_dup(nullptr, true), nullptr);
    errno = 0;
    EXPECT_EQ(fd_open(nullptr), -1);
    EXPECT_EQ(errno, ENOENT);

    // Nothing is ever created in "/".
    int root = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0);
    const std::string stray = "ki-files-must-not-exist-" + std::to_string(getpid());
    EXPECT_EQ(fd_create(root, stray.c_str(), O_RDWR | O_CREAT), nullptr);
    EXPECT_NE(faccessat(root, stray.c_str(), F_OK, 0), 0);
    close(root);
}

TEST(FdObj, NameNeedsRoomForItsTerminator) {
    ScratchDir dir;
    fd_ptr *obj = fd_create(dir.fd(), "abcd", O_RDWR | O_CREAT);
    ASSERT_NE(obj, nullptr);
    char buf[8];
    EXPECT_EQ(fd_name(obj, buf, 4), nullptr);
    ASSERT_EQ(fd_name(obj, buf, 5), buf);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(fd_name(nullptr, buf, sizeof buf), nullptr);
    fd_release(obj);
}

TEST(FdObj, SiblingsAndDuplicatesShareTheDirectory) {
    ScratchDir dir;
    fd_ptr *a = fd_create(dir.fd(), "a", O_RDWR | O_CREAT);
    ASSERT_NE(a, nullptr);
    write_string(a, "alpha");
    fd_ptr *b = fd_create_sibling(a, "b", O_RDWR | O_CREAT);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(fd_parent_fd(b), dir.fd());

    fd_ptr *lazy = fd_dup(a, false);
    ASSERT_NE(lazy, nullptr);
    EXPECT_EQ(open_under(dir.path())["a"], 1);  // opens on first use only
    EXPECT_EQ(read_file(lazy, 8), "alpha");
    EXPECT_EQ(open_under(dir.path())["a"], 2);
    fd_release(lazy);
    fd_release(b);
    fd_release(a);
}

TEST(FdObj, UnlinkKeepsTheOpenFileAndAFailedUnlinkKeepsTheData) {
    ScratchDir dir;
    fd_ptr *obj = fd_create(dir.fd(), "victim", O_RDWR | O_CREAT);
    ASSERT_NE(obj, nullptr);
    write_string(obj, "precious");

    // The name now belongs to a directory, so the unlink fails: the file (moved aside) must keep
    // every byte.
    ASSERT_EQ(renameat(dir.fd(), "victim", dir.fd(), "aside"), 0);
    ASSERT_EQ(mkdirat(dir.fd(), "victim", 0700), 0);
    EXPECT_EQ(fd_unlink(obj), -1);
    struct stat st;
    ASSERT_EQ(fstatat(dir.fd(), "aside", &st, 0), 0);
    EXPECT_EQ(st.st_size, 8);
    ASSERT_EQ(unlinkat(dir.fd(), "victim", AT_REMOVEDIR), 0);
    ASSERT_EQ(renameat(dir.fd(), "aside", dir.fd(), "victim"), 0);

    ASSERT_EQ(fd_unlink(obj), 0);
    EXPECT_FALSE(dir.exists("victim"));
    ASSERT_EQ(fd_stat(obj, &st), 0);  // the object keeps its descriptor on the unlinked file
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_size, 0);  // space released once the name is gone
    EXPECT_EQ(fd_unlink(nullptr), -1);
    fd_release(obj);
}

TEST(FdObj, RenameMovesTheStoredName) {
    ScratchDir dir;
    fd_ptr *obj = fd_create(dir.fd(), "old", O_RDWR | O_CREAT);
    ASSERT_NE(obj, nullptr);
    write_string(obj, "x");
    ASSERT_EQ(fd_rename(obj, "new"), 0);
    char buf[16];
    EXPECT_STREQ(fd_name(obj, buf, sizeof buf), "new");
    fd_close_inactive(dir.fd(), nullptr);
    EXPECT_EQ(read_file(obj, 4), "x");  // the reopen finds the new name
    EXPECT_TRUE(is_open(dir, "new"));
    errno = 0;
    EXPECT_EQ(fd_rename(nullptr, "z"), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(unlinkat(dir.fd(), "new", 0), 0);
    EXPECT_EQ(fd_rename(obj, "newer"), -1);
    EXPECT_STREQ(fd_name(obj, buf, sizeof buf), "new");
    fd_release(obj);
}

TEST(FdObj, ReadOnlyAndInvalidObjects) {
    ScratchDir dir;
    fd_ptr *obj = fd_create(dir.fd(), "f", O_RDWR | O_CREAT);
    ASSERT_NE(obj, nullptr);
    write_string(obj, "abc");
    fd_make_readonly(obj);
    EXPECT_FALSE(is_open(dir, "f"));  // idle descriptor closed at once
    EXPECT_EQ(fd_pwrite(obj, "z", 1, 0), -1);
    EXPECT_EQ(read_file(obj, 3), "abc");
    EXPECT_EQ(fd_zero_truncate(obj), -1);
    EXPECT_EQ(errno, EPERM);

    int pinned = fd_open(obj);
    ASSERT_GE(pinned, 0);
    fd_invalidate(obj);
    EXPECT_EQ(fd_open(obj), -1);  // no new pins
    char c;
    EXPECT_EQ(pread(pinned, &c, 1, 0), 1);  // the pinned descriptor still works
    fd_close(obj, pinned);
    EXPECT_FALSE(is_open(dir, "f"));  // and goes with the last pin
    fd_release(obj);
}

// A resize to the size the file has already makes no call (the file keeps its times); any other
// size does, and a descriptor that cannot write still fails.
TEST(FdObj, TruncateToTheSameSizeLeavesTheFileAlone) {
    ScratchDir dir;
    fd_ptr *obj = fd_create(dir.fd(), "f", O_RDWR | O_CREAT);
    ASSERT_NE(obj, nullptr);
    struct Step {
        off_t size;
        int calls;
    } const steps[] = {{4096, 1}, {4096, 0}, {8192, 1}, {0, 1}, {0, 0}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.size);
        g_truncateCalls = 0;
        EXPECT_EQ(fd_truncate(obj, step.size), 0);
        EXPECT_EQ(g_truncateCalls, step.calls);
        struct stat st;
        ASSERT_EQ(fstatat(dir.fd(), "f", &st, 0), 0);
        EXPECT_EQ(st.st_size, step.size);
    }
    ASSERT_EQ(fd_truncate(obj, 4096), 0);
    fd_make_readonly(obj);
    EXPECT_EQ(fd_truncate(obj, 4096), -1);
    fd_release(obj);
}

// FdPin: the pin of fd_open for one scope, released as fd_close releases it.
TEST(FdObj, PinGuardHoldsTheDescriptorForItsScope) {
    ScratchDir dir;
    fd_ptr *obj = fd_create(dir.fd(), "p", O_RDWR | O_CREAT);
    ASSERT_NE(obj, nullptr);
    {
        FdPin pin(obj);
        ASSERT_TRUE(pin);
        fd_close_inactive(dir.fd(), nullptr);
        EXPECT_TRUE(is_open(dir, "p"));  // a pinned descriptor survives the sweep
        EXPECT_EQ(pwrite(pin.fd(), "x", 1, 0), 1);
    }
    EXPECT_TRUE(is_open(dir, "p"));  // kept for reuse
    fd_close_inactive(dir.fd(), nullptr);
    EXPECT_FALSE(is_open(dir, "p"));

    // close_when_released closes with the last pin only.
    {
        FdPin outer(obj);
        ASSERT_TRUE(outer);
        {
            FdPin inner(obj);
            ASSERT_EQ(inner.fd(), outer.fd());
            inner.close_when_released();
        }
        EXPECT_TRUE(is_open(dir, "p"));
        outer.close_when_released();
    }
    EXPECT_FALSE(is_open(dir, "p"));

    // Invalidated under the pin: the descriptor works until the pin goes, no new pin is had.
    {
        FdPin pin(obj);
        ASSERT_TRUE(pin);
        fd_invalidate(obj);
        errno = 0;
        FdPin refused(obj);
        EXPECT_FALSE(refused);
        EXPECT_EQ(errno, EBADF);
        char c;
        EXPECT_EQ(pread(pin.fd(), &c, 1, 0), 1);
    }
    EXPECT_FALSE(is_open(dir, "p"));
    fd_release(obj);

    errno = 0;
    FdPin none(nullptr);
    EXPECT_EQ(none.fd(), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(FdObj, MappingDoesNotKeepTheDescriptor) {
    ScratchDir dir;
    fd_ptr *obj = fd_create(dir.fd(), "m", O_RDWR | O_CREAT);
    ASSERT_NE(obj, nullptr);
    write_string(obj, std::string(4096, 'q'));
    void *map = fd_mmap(obj, 4096, PROT_READ, MAP_SHARED, 0);
    ASSERT_NE(map, MAP_FAILED);
    EXPECT_FALSE(is_open(dir, "m"));
    EXPECT_EQ(static_cast<char *>(map)[4095], 'q');
    EXPECT_EQ(sync_invalidate_mapping(map, 4096), 0);
    munmap(map, 4096);
    EXPECT_EQ(fd_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, 0), MAP_FAILED);
    errno = 0;
    EXPECT_EQ(sync_invalidate_mapping(MAP_FAILED, 4096), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sync_invalidate_mapping(map, 0), -1);
    fd_release(obj);
}

TEST(FdObj, AppendOnlyWrites) {
    ScratchDir dir;
    fd_ptr *log = fd_create(dir.fd(), "log", O_WRONLY | O_CREAT | O_APPEND);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(fd_write(log, "ab", 2), 2);
    EXPECT_EQ(fd_write(log, "cd", 2), 2);
    struct stat st;
    ASSERT_EQ(fd_stat(log, &st), 0);
    EXPECT_EQ(st.st_size, 4);
    fd_release(log);

    fd_ptr *plain = fd_create(dir.fd(), "plain", O_RDWR | O_CREAT);
    ASSERT_NE(plain, nullptr);
    EXPECT_DEATH(
        {
            kitest::log_to_stderr();
            (void)fd_write(plain, "x", 1);
        },
        "failed assertion 'obj->flags & 0x0008' .*/plain");
    fd_release(plain);
}

TEST(FdObj, ThreadsHaveTheirOwnDirectory) {
    ScratchDir a, b;
    int saved = -2;
    ASSERT_TRUE(setDir(a.fd(), &saved));
    EXPECT_EQ(saved, -1);
    std::thread other([&] {
        int s;
        ASSERT_TRUE(setDir(b.fd(), &s));
        int fd = openat(host::thread_dir_fd(), "mine", O_CREAT | O_WRONLY, 0600);
        EXPECT_GE(fd, 0);
        close(fd);
        resetDir(s);
    });
    other.join();
    char path[kRealPathSize];
    ASSERT_TRUE(host::thread_dir_path(path, sizeof path));
    EXPECT_EQ(path, a.path());
    EXPECT_TRUE(b.exists("mine"));
    EXPECT_FALSE(a.exists("mine"));

    // Nested switches come back in order.
    int inner;
    ASSERT_TRUE(setDir(b.fd(), &inner));
    EXPECT_EQ(faccessat(host::thread_dir_fd(), "mine", F_OK, 0), 0);
    resetDir(inner);
    ASSERT_TRUE(host::thread_dir_path(path, sizeof path));
    EXPECT_EQ(path, a.path());
    resetDir(saved);
    EXPECT_EQ(host::thread_dir_fd(), AT_FDCWD);

    int file = openat(a.fd(), "plain", O_CREAT | O_WRONLY, 0600);
    int untouched = 12345;
    EXPECT_FALSE(setDir(file, &untouched));
    EXPECT_FALSE(setDir(-1, &untouched));
    EXPECT_EQ(untouched, 12345);
    close(file);
}

// Each case fails the first `failures` calls of ftruncate with `error`, then lets them through.
struct TruncateCase {
    const char *what;
    int failures, error;
    int result, errnoAfter, calls;
    const char *logged;  // the error word of the log line, nullptr for none
};

TEST(FdObj, FtruncateRetriesAndReports) {
    const TruncateCase cases[] = {
        {"no failure", 0, 0, 0, 0, 1, nullptr},
        {"EINVAL once: the retry succeeds and logs 0", 1, EINVAL, 0, 0, 2, "error:0"},
        {"EINVAL twice: one retry only", 2, EINVAL, -1, EINVAL, 2, "error:22"},
        {"another error is not retried", 1, ENOSPC, -1, ENOSPC, 1, "error:28"},
    };
    ScratchDir dir;
    int fd = openat(dir.fd(), "t", O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    off_t length = 1000;
    for (const TruncateCase &c : cases) {
        SCOPED_TRACE(c.what);
        kitest::LogCapture log;
        length += 1000;
        g_truncateFailures = c.failures;
        g_truncateError = c.error;
        g_truncateCalls = 0;
        errno = 0;
        EXPECT_EQ(ci_ftruncate(fd, length), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.errnoAfter);
        }
        EXPECT_EQ(g_truncateCalls, c.calls);
        g_truncateFailures = 0;
        if (c.logged) {
            EXPECT_EQ(log.count("ftruncate("), 1u) << log.text();
            EXPECT_EQ(log.count(c.logged), 1u) << log.text();
        } else {
            EXPECT_EQ(log.count("ftruncate("), 0u) << log.text();
        }
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        if (c.result == 0) {
            EXPECT_EQ(st.st_size, length);
        }
    }
    EXPECT_EQ(sync_invalidate_fd(fd, 5000, 100), 0);
    EXPECT_EQ(sync_invalidate_fd(fd, 0, 0), 0);
    close(fd);
    kitest::QuietLog quiet;
    errno = 0;
    EXPECT_EQ(ci_ftruncate(fd, 10), -1);
    EXPECT_EQ(errno, EBADF);
}

// ---- descriptor limit: run in a fresh process so the limit is read under RLIMIT_NOFILE 256 ----

std::string g_failure;
#define CHILD_CHECK(cond)                       \
    do {                                        \
        if (!(cond)) {                          \
            std::ostringstream os_;             \
            os_ << __LINE__ << ": " #cond "\n"; \
            g_failure += os_.str();             \
            return;                             \
        }                                       \
    } while (0)

int open_count(const ScratchDir &dir) {
    int n = 0;
    for (auto &[name, count] : open_under(dir.path())) n += count;
    return n;
}

void sweep_scenario() {
    struct rlimit rl = {256, 256};
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &rl) == 0);
    ScratchDir dir;
    std::vector<fd_ptr *> objs;
    auto make = [&](int i) {
        std::string name = "f" + std::to_string(i);
        fd_ptr *o = fd_create(dir.fd(), name.c_str(), O_RDWR | O_CREAT | O_TRUNC);
        if (o) fd_pwrite(o, name.data(), name.size(), 0);
        objs.push_back(o);
        return o != nullptr;
    };
    // The threshold is 256 / 4 = 64: sixty-four descriptors stay, the sixty-fifth sweeps the two
    // least recently used.
    for (int i = 0; i < 64; ++i) CHILD_CHECK(make(i));
    CHILD_CHECK(open_count(dir) == 64);
    CHILD_CHECK(make(64));
    CHILD_CHECK(open_count(dir) == 63);
    CHILD_CHECK(!is_open(dir, "f0") && !is_open(dir, "f1") && is_open(dir, "f2"));

    // A twice-pinned object survives any number of sweeps, even as the least recently used.
    int p1 = fd_open(objs[2]);
    int p2 = fd_open(objs[2]);
    CHILD_CHECK(p1 >= 0 && p1 == p2);
    for (int i = 65; i < 200; ++i) CHILD_CHECK(make(i));
    CHILD_CHECK(is_open(dir, "f2"));
    fd_close(objs[2], p1);
    for (int i = 200; i < 230; ++i) CHILD_CHECK(make(i));
    CHILD_CHECK(is_open(dir, "f2"));
    fd_close(objs[2], p2);
    for (int i = 230; i < 240; ++i) CHILD_CHECK(make(i));
    CHILD_CHECK(!is_open(dir, "f2"));
    CHILD_CHECK(open_count(dir) <= 64);

    // Reopened objects still hold what was written before their descriptor was swept.
    char buf[8] = {};
    CHILD_CHECK(fd_pread(objs[0], buf, sizeof buf, 0) == 2 && std::memcmp(buf, "f0", 2) == 0);

    // Grown by truncate: the first passes skip it until a full sync.
    fd_ptr *grown = objs[1];
    CHILD_CHECK(fd_truncate(grown, 1 << 20) == 0);
    for (int i = 240; i < 330; ++i) CHILD_CHECK(make(i));
    CHILD_CHECK(is_open(dir, "f1"));
    CHILD_CHECK(fd_sync(grown, true) == 0);
    for (int i = 330; i < 400; ++i) CHILD_CHECK(make(i));
    CHILD_CHECK(!is_open(dir, "f1"));

    // With everything pinned nothing can be swept; once released, one call closes at most
    // 256 / 2 = 128.
    std::vector<int> pins;
    for (int i = 0; i < 200; ++i) {
        int fd = fd_open(objs[i]);
        CHILD_CHECK(fd >= 0);
        pins.push_back(fd);
    }
    CHILD_CHECK(open_count(dir) >= 200);
    for (int i = 0; i < 200; ++i) fd_close(objs[i], pins[i]);
    const int before = open_count(dir);
    fd_close_inactive(-1, nullptr);
    CHILD_CHECK(open_count(dir) == before - 128);
    fd_close_inactive(dir.fd(), "f1");  // the prefix filter: only names starting with "f1"
    for (auto &[name, count] : open_under(dir.path())) CHILD_CHECK(name.rfind("f1", 0) != 0);
    fd_close_inactive(-1, nullptr);
    CHILD_CHECK(open_count(dir) == 0);

    for (fd_ptr *o : objs) fd_release(o);
}

TEST(FdObjLimit, SweepsUnderADescriptorLimitOf256) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            sweep_scenario();
            if (!g_failure.empty()) {
                fprintf(stderr, "%s", g_failure.c_str());
                _exit(1);
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Out of descriptors: idle ones are closed and the open tried once more; when that fails too,
// the holders of the process's descriptors are listed, least used first.
void exhaustion_scenario() {
    struct rlimit rl = {256, 256};
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &rl) == 0);
    kitest::LogCapture captured;
    ScratchDir dir;
    std::vector<fd_ptr *> idle;
    for (int i = 0; i < 10; ++i) {
        std::string name = "idle" + std::to_string(i);
        idle.push_back(fd_create(dir.fd(), name.c_str(), O_RDWR | O_CREAT));
        CHILD_CHECK(idle.back());
    }
    std::vector<int> filler;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
    fd_ptr *late = fd_create(dir.fd(), "late", O_RDWR | O_CREAT);
    CHILD_CHECK(late != nullptr);  // made room by closing the idle descriptors
    CHILD_CHECK(!is_open(dir, "idle0"));
    bool warned = false;
    for (auto &l : captured.lines())
        warned |= l.find("too many open files, err: 24, closing inactive and trying again") !=
                  std::string::npos;
    CHILD_CHECK(warned);

    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
    int pinned = fd_open(late);  // nothing idle is left to close
    CHILD_CHECK(pinned >= 0);
    captured.clear();
    errno = 0;
    CHILD_CHECK(fd_create(dir.fd(), "never", O_RDWR | O_CREAT) == nullptr);
    CHILD_CHECK(errno == EMFILE);
    int last = 0;
    bool summary = false;
    for (auto &l : captured.lines()) {
        if (l.find("Too many open files 24 (") != std::string::npos) summary = true;
        size_t at = l.find(": (");
        if (at == std::string::npos || l.find(") - ", at) == std::string::npos) continue;
        int count = std::atoi(l.c_str() + at + 3);
        CHILD_CHECK(count >= last);  // ascending by number of descriptors
        last = count;
    }
    CHILD_CHECK(summary);
    CHILD_CHECK(last >= static_cast<int>(filler.size()));  // /dev/null holds the most
    fd_close(late, pinned);
    for (int fd : filler) close(fd);
    fd_release(late);
    for (fd_ptr *o : idle) fd_release(o);
}

// Many threads pin, read and unpin while sweeps close idle descriptors under them: a pinned
// descriptor is never closed and every reopen finds the file's own contents.
void concurrency_scenario() {
    struct rlimit rl = {256, 256};
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &rl) == 0);
    ScratchDir dir;
    std::vector<fd_ptr *> objs;
    for (int i = 0; i < 150; ++i) {
        std::string name = "c" + std::to_string(i);
        fd_ptr *o = fd_create(dir.fd(), name.c_str(), O_RDWR | O_CREAT);
        CHILD_CHECK(o && fd_pwrite(o, name.data(), name.size(), 0) == (ssize_t)name.size());
        objs.push_back(o);
    }
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            unsigned seed = 1234 + t;
            for (int n = 0; n < 3000; ++n) {
                seed = seed * 1103515245 + 12345;
                const size_t i = (seed >> 8) % objs.size();
                const std::string want = "c" + std::to_string(i);
                int fd = fd_open(objs[i]);
                if (fd < 0) {
                    bad++;
                    continue;
                }
                char buf[16] = {};
                if (pread(fd, buf, sizeof buf, 0) != (ssize_t)want.size() ||
                    want.compare(0, want.size(), buf, want.size()) != 0)
                    bad++;
                fd_close(objs[i], fd);
                if (n % 500 == t) fd_close_inactive(-1, nullptr);
            }
        });
    }
    for (auto &th : threads) th.join();
    CHILD_CHECK(bad.load() == 0);
    CHILD_CHECK(open_count(dir) <= 64 + 8);
    for (fd_ptr *o : objs) fd_release(o);
}

void run_child(void (*scenario)()) {
    scenario();
    if (!g_failure.empty()) {
        fprintf(stderr, "%s", g_failure.c_str());
        _exit(1);
    }
    _exit(0);
}

TEST(FdObjLimit, RunningOutOfDescriptors) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_child(exhaustion_scenario), ::testing::ExitedWithCode(0), "");
}

TEST(FdObjLimit, ConcurrentPinsAndSweeps) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_child(concurrency_scenario), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// A failed check inside a region guarded for assertions becomes that region's error; one raised
// while the list lock is held must not leave the lock taken behind it.
[[noreturn]] void assertion_in_guarded_region(const ScratchDir &dir) {
    alarm(30);  // a lock left taken would hang below
    kitest::QuietLog quiet;
    fd_ptr *obj = fd_create(dir.fd(), "a", O_RDWR | O_CREAT);
    fd_ptr *other = fd_create(dir.fd(), "b", O_RDWR | O_CREAT);
    if (!obj || !other) _exit(10);
    int fd = fd_open(obj);
    const int rc = ci_guarded_call(sAssertExceptionCallbacks, nullptr, -77, [&] {
        fd_close(obj, fd + 1000);  // not the object's descriptor
        return 0;
    });
    if (rc != -77) _exit(11);
    int again = fd_open(other);
    if (again < 0) _exit(12);
    fd_close(other, again);
    _exit(0);
}

TEST(FdObjAssert, AFailedCheckUnderTheListLockReleasesIt) {
    const ScratchDir dir;  // made here: the child ends without removing what it made
    EXPECT_EXIT(assertion_in_guarded_region(dir), ::testing::ExitedWithCode(0), "");
}

}  // namespace
