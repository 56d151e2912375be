// Real paths, symlink-safe opens in system-wide directories and relative calls through the
// per-thread working directory. The symlink-safe calls check each step against the real path of
// what was opened, so an entry swapped for a link between two steps is refused, not followed.
#include "common/files/QVFileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/DescriptorPath.h"
#include "common/files/fd_obj.h"
#include "base/KILog.h"
#include "host/credentials/ThreadIdentity.h"
#include "host/fileops/FileControls.h"
#include "host/fileops/ThreadDir.h"

namespace ki::testing {
void (*nosymlink_between_lstat_and_open)(const char *name) = nullptr;
}

namespace {

void close_keeping_errno(int fd) {
    if (fd < 0) return;
    int saved = errno;
    close(fd);
    errno = saved;
}

// Messages of the symlink-safe calls go to the system log at alert priority.
void alert(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void alert(const char *fmt, ...) {
    char text[3 * kRealPathSize];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    kiLogError(LOG_GENERAL, "%s", text);
}

// The prepared parent of a symlink-safe call: the thread is inside it until the destructor.
struct SafeParent {
    char collapsed[kRealPathSize];
    char split[kRealPathSize];
    const char *child = nullptr;
    bool wantDir = false;
    bool isRoot = false;  // the path is "/" itself
    int parentFd = -1;
    int saved = -1;
    bool entered = false;

    SafeParent() = default;
    SafeParent(const SafeParent &) = delete;
    SafeParent &operator=(const SafeParent &) = delete;
    ~SafeParent() {
        if (entered) resetDir(saved);
        close_keeping_errno(parentFd);
    }

    // 0, or -1 with errno; who names the call in the message of a parent whose real path differs.
    int prepare(const char *path, const char *who) {
        if (!path) {
            errno = EINVAL;
            return -1;
        }
        size_t n = 0;
        for (const char *p = path; *p; ++p) {
            if (*p == '/' && n > 0 && collapsed[n - 1] == '/') continue;
            if (n + 1 >= sizeof collapsed) {
                errno = ENAMETOOLONG;
                return -1;
            }
            collapsed[n++] = *p;
        }
        collapsed[n] = '\0';
        if (n >= 2 && collapsed[n - 1] == '/') {
            collapsed[--n] = '\0';
            wantDir = true;
        }
        if (std::strcmp(collapsed, "/") == 0) {
            isRoot = true;
            return 0;
        }
        child = separate_path_parent_child(collapsed, split);
        if (!child || split[0] != '/' || std::strcmp(split, "/") == 0 || child[0] == '\0') {
            errno = EINVAL;
            return -1;
        }
        parentFd = open(split, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
        if (parentFd < 0) {
            errno = EINVAL;
            return -1;
        }
        char real[kRealPathSize];
        if (!faccurate_realpath(parentFd, real)) real[0] = '\0';
        if (real[0] == '\0' || std::strcmp(real, split) != 0) {
            alert("%s() unable to realpath or parent paths do not match p:%s: r:%s:", who,
                  collapsed, real);
            errno = EMLINK;
            return -1;
        }
        if (!setDir(parentFd, &saved)) return -1;
        entered = true;
        return 0;
    }
};

// Opens the existing last component and checks it is what lstat saw; -1 with errno.
int open_checked(SafeParent &sp, const struct stat &before, int flags, mode_t mode) {
    const int dirFlags = sp.wantDir ? O_DIRECTORY : 0;
    int fd = openat(host::thread_dir_fd(), sp.child,
                    (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW | O_CLOEXEC | dirFlags, mode);
    if (fd < 0) return -1;
    char real[kRealPathSize];
    if (!faccurate_realpath(fd, real)) real[0] = '\0';
    struct stat after {};
    // Device and inode both: the same device alone would accept a different file.
    if (fstat(fd, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
        (!S_ISDIR(after.st_mode) && after.st_nlink > 1) ||
        !(S_ISDIR(after.st_mode) || S_ISREG(after.st_mode))) {
        alert("nosymlink_open() fstat err, or link > 1, or dev mismatch %lld %lld p:%s: r:%s:",
              static_cast<long long>(before.st_ino), static_cast<long long>(after.st_ino),
              sp.collapsed, real);
        close(fd);
        errno = EMLINK;
        return -1;
    }
    if (std::strcmp(real, sp.collapsed) != 0) {
        alert("nosymlink_open() path did not match accurate real path %lld %lld p:%s: r:%s:",
              static_cast<long long>(before.st_ino), static_cast<long long>(after.st_ino),
              sp.collapsed, real);
        close(fd);
        errno = EMLINK;
        return -1;
    }
    return fd;
}

}  // namespace

DIR *open_listing(int dirfd) {
    const int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR *d = fdopendir(fd);
    if (!d) {
        const int e = errno;
        close(fd);
        errno = e;
    }
    return d;
}

char *faccurate_realpath(int fd, char *buf) {
    if (fd == -1 || !buf) return nullptr;
    return ki::descriptor_path(fd, buf, kRealPathSize) ? buf : nullptr;
}

char *accurate_realpath(const char *path, char *buf) {
    if (!path || !buf) return nullptr;
    const int flags = O_PATH | O_NONBLOCK | O_CLOEXEC;
    int fd = openat(host::thread_dir_fd(), path, flags);
    if (fd < 0 && errno == EACCES && geteuid() == 0 && host::thread_fs_uid() == 0) {
        // Look once more as the file's owner. Only a thread acting as root does (one acting for a
        // user must not see past that user's rights), and the switch covers only this open: the
        // thread then gets back exactly the identity it had.
        struct stat st;
        host::ThreadIdentity before;
        if (fstatat(host::thread_dir_fd(), path, &st, 0) == 0 &&
            host::capture_thread_identity(before) == 0) {
            host::ThreadIdentity owner;
            owner.uid = st.st_uid;
            owner.gid = st.st_gid;
            owner.groups.assign(1, st.st_gid);
            if (host::set_thread_identity(owner) == 0) {
                fd = openat(host::thread_dir_fd(), path, flags);
                int openErrno = errno;
                int rc = host::set_thread_identity(before);
                if (rc != 0) {
                    std::fprintf(stderr, "accurate_realpath: rc == 0 failed (%d)\n", rc);
                    std::abort();
                }
                errno = openErrno;
            }
        }
        if (fd < 0) errno = EACCES;
    }
    if (fd < 0) return nullptr;
    char *result = faccurate_realpath(fd, buf);
    close_keeping_errno(fd);
    return result;
}

int nosymlink_open(const char *path, int flags, mode_t mode) {
    SafeParent sp;
    if (sp.prepare(path, "nosymlink_open") != 0) return -1;
    if (sp.isRoot) return open("/", flags | O_CLOEXEC, mode);
    struct stat before;
    if (fstatat(host::thread_dir_fd(), sp.child, &before, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT && !sp.wantDir) {
            if (ki::testing::nosymlink_between_lstat_and_open)
                ki::testing::nosymlink_between_lstat_and_open(sp.child);
            // Exclusive: an entry planted since the lstat makes the create fail.
            return openat(host::thread_dir_fd(), sp.child, flags | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode);
        }
        errno = ENOTDIR;
        return -1;
    }
    if (S_ISLNK(before.st_mode)) {
        char real[kRealPathSize];
        if (!accurate_realpath(sp.child, real)) real[0] = '\0';
        alert("nosymlink_open() link found! b p:%s: r:%s:", sp.collapsed, real);
        errno = EMLINK;
        return -1;
    }
    if (sp.wantDir && !S_ISDIR(before.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    if (ki::testing::nosymlink_between_lstat_and_open)
        ki::testing::nosymlink_between_lstat_and_open(sp.child);
    return open_checked(sp, before, flags, mode);
}

int nosymlink_mkdir(const char *path, mode_t mode) {
    SafeParent sp;
    if (sp.prepare(path, "nosymlink_mkdir") != 0) return -1;
    if (sp.isRoot) {
        errno = EINVAL;
        return -1;
    }
    return mkdirat(host::thread_dir_fd(), sp.child, mode);
}

char *separate_path_parent_child(const char *path, char *buf) {
    if (!path || !buf) return nullptr;
    size_t len = std::strlen(path);
    if (len >= kRealPathSize) return nullptr;
    const char *slash = std::strrchr(path, '/');
    if (!slash) {
        // Empty parent, then the component.
        if (len + 2 > kRealPathSize) return nullptr;
        buf[0] = '\0';
        std::memcpy(buf + 1, path, len + 1);
        return buf + 1;
    }
    size_t cut = static_cast<size_t>(slash - path);
    if (cut == 0) {
        // Parent "/": it needs its own terminator before the component.
        if (len + 2 > kRealPathSize) return nullptr;
        buf[0] = '/';
        buf[1] = '\0';
        std::memcpy(buf + 2, path + 1, len);
        return buf + 2;
    }
    std::memcpy(buf, path, len + 1);
    buf[cut] = '\0';
    return buf + cut + 1;
}

bool qv_savedir(int dirfd, int *saved) { return setDir(dirfd, saved); }

void qv_resetdir(int saved) { resetDir(saved); }

int qv_openat(int dirfd, const char *path, int flags, mode_t mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    if (path[0] == '/' || dirfd == kQVCurrentDir)
        return openat(host::thread_dir_fd(), path, flags | O_CLOEXEC, mode);
    int saved;
    if (!qv_savedir(dirfd, &saved)) return -1;
    int fd = openat(host::thread_dir_fd(), path, flags | O_CLOEXEC, mode);
    int err = errno;
    qv_resetdir(saved);
    errno = err;
    return fd;
}

int qv_unlinkat(int dirfd, const char *path, int flags) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const int how = (flags & kQVRemoveDir) ? AT_REMOVEDIR : 0;
    if (path[0] == '/' || dirfd == kQVCurrentDir) return unlinkat(host::thread_dir_fd(), path, how);
    int saved;
    if (!qv_savedir(dirfd, &saved)) return -1;
    int rc = unlinkat(host::thread_dir_fd(), path, how);
    int err = errno;
    qv_resetdir(saved);
    errno = err;
    return rc;
}
