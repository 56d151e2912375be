// Per-thread current directory kept as a thread-local descriptor. Entering takes no descriptor of
// its own, so it works even when the process has none left to spare.
#include "host/fileops/ThreadDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "base/KILog.h"

namespace host {

namespace {
thread_local int tThreadDirFd = -1;
// Whether the current descriptor came from an enter not yet left (it is checked and stays open
// until that leave); below it, one bit per outer enter, the innermost lowest.
thread_local bool tEntered = false;
thread_local uint64_t tOuterEntered = 0;
thread_local uint32_t tDepth = 0;

int swap_thread_dir_fd(int dirfd) {
    // Log lines name the thread's directory from the first thread that has one.
    static const bool logUsesThreadDir = (ki::log_set_directory_source(thread_dir_path), true);
    (void)logUsesThreadDir;
    const int previous = tThreadDirFd;
    tThreadDirFd = dirfd;
    return previous;
}
}  // namespace

int thread_dir_fd() { return tThreadDirFd >= 0 ? tThreadDirFd : AT_FDCWD; }

int set_thread_dir_fd(int dirfd) {
    tEntered = false;  // not checked here
    return swap_thread_dir_fd(dirfd);
}

bool thread_dir_path(char *buf, size_t size) {
    if (size == 0) return false;
    buf[0] = '\0';
    if (tThreadDirFd < 0) return getcwd(buf, size) != nullptr;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", tThreadDirFd);
    ssize_t n = readlink(link, buf, size - 1);
    if (n < 0) {
        buf[0] = '\0';
        return false;
    }
    buf[n] = '\0';
    return true;
}

bool enter_thread_dir(int dirfd, int *saved) {
    // The directory entered last and not yet left is still an open directory.
    if (!(tEntered && dirfd == tThreadDirFd)) {
        struct stat st;
        if (fstat(dirfd, &st) != 0) return false;
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
    }
    tOuterEntered = (tOuterEntered << 1) | uint64_t(tEntered);
    ++tDepth;
    tEntered = true;
    *saved = swap_thread_dir_fd(dirfd);
    return true;
}

void leave_thread_dir(int saved) {
    swap_thread_dir_fd(saved);
    // Past 64 levels the outer bits are lost: those directories are checked again.
    tEntered = tDepth > 0 && (tOuterEntered & 1);
    tOuterEntered >>= 1;
    if (tDepth > 0) --tDepth;
}

}  // namespace host
