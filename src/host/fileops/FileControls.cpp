// File controls beyond POSIX in their Linux forms (see FileControls.h).
#include "host/fileops/FileControls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host {

bool descriptor_path(int fd, char *buf, size_t size) {
    if (fd < 0 || size == 0) return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // One byte more than fits, so a path that needs all of it is recognised as too long.
    char tmp[4096 + 1];
    ssize_t n = readlink(link, tmp, sizeof tmp - 1);
    if (n <= 0 || tmp[0] != '/') return false;
    tmp[n] = '\0';
    constexpr char kDeleted[] = " (deleted)";
    constexpr size_t kDeletedLen = sizeof kDeleted - 1;
    size_t len = static_cast<size_t>(n);
    if (len > kDeletedLen && std::memcmp(tmp + len - kDeletedLen, kDeleted, kDeletedLen) == 0) {
        // Only the mark of an unlinked file: a live file may carry the same text in its name.
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_nlink == 0) len -= kDeletedLen;
    }
    if (len >= size) return false;
    std::memcpy(buf, tmp, len);
    buf[len] = '\0';
    return true;
}

int full_flush(int fd) { return fsync(fd); }

int data_flush(int fd) { return fdatasync(fd); }

static int advise(int fd, off_t offset, off_t count, int advice) {
    int err = posix_fadvise(fd, offset, count, advice);
    if (err == 0) return 0;
    errno = err;
    return -1;
}

int set_no_cache(int fd, bool on) {
    return advise(fd, 0, 0, on ? POSIX_FADV_DONTNEED : POSIX_FADV_NORMAL);
}

int set_single_writer(int fd, bool) {
    if (fcntl(fd, F_GETFD) < 0) return -1;
    return 0;
}

int read_advise(int fd, off_t offset, off_t count) {
    return advise(fd, offset, count, POSIX_FADV_WILLNEED);
}

int volume_zero_fill(int dirfd, const char *name, bool) {
    struct stat st;
    return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW);
}

int package_component(const char *) {
    errno = ENOTSUP;
    return -1;
}

}  // namespace host
