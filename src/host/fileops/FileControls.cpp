// File controls beyond POSIX in their Linux forms (see FileControls.h).
#include "host/fileops/FileControls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {

int full_flush(int fd) { return fsync(fd); }

int data_flush(int fd) { return fdatasync(fd); }

// posix_fadvise returns its error number and leaves errno alone, so the number is moved into errno
// to meet the 0 or -1 convention of the callers.
static int advise(int fd, off_t offset, off_t count, int advice) {
    int err = posix_fadvise(fd, offset, count, advice);
    if (err == 0) return 0;
    errno = err;
    return -1;
}

int set_no_cache(int fd, bool on) {
    // Offset 0 with count 0 covers the file through to its end.
    return advise(fd, 0, 0, on ? POSIX_FADV_DONTNEED : POSIX_FADV_NORMAL);
}

int set_single_writer(int fd, bool) {
    // F_GETFD changes nothing; it makes a descriptor that is not open fail with EBADF.
    if (fcntl(fd, F_GETFD) < 0) return -1;
    return 0;
}

int read_advise(int fd, off_t offset, off_t count) {
    return advise(fd, offset, count, POSIX_FADV_WILLNEED);
}

bool user_temp_dir(char *buf, size_t size) {
    const char *dir = getenv("TMPDIR");
    if (!dir || dir[0] != '/') dir = "/tmp";
    const int n = snprintf(buf, size, "%s", dir);
    // snprintf returns the length it wanted to write, so a result equal to size means the NUL did
    // not fit: "/tmp" needs size 5.
    return n >= 0 && size_t(n) < size;
}

int volume_zero_fill(int dirfd, const char *name, bool) {
    struct stat st;
    return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW);
}

int package_component(const char *) {
    errno = ENOTSUP;
    return -1;
}

namespace {
std::atomic<PackagePredicate> gPackagePredicate{nullptr};
}  // namespace

int package_check(const char *path) {
    PackagePredicate p = gPackagePredicate.load(std::memory_order_acquire);
    // Called through the one loaded copy, so a concurrent reset to nullptr cannot fall between
    // test and call.
    return p && path ? p(path) : 0;
}
void set_package_predicate(PackagePredicate predicate) {
    gPackagePredicate.store(predicate, std::memory_order_release);
}

}  // namespace host
