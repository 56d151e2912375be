// Per-thread current directory kept as a thread-local descriptor.
#include "host/fileops/ThreadDir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace host {

namespace {
thread_local int tThreadDirFd = -1;
}

int thread_dir_fd() { return tThreadDirFd >= 0 ? tThreadDirFd : AT_FDCWD; }

int set_thread_dir_fd(int dirfd) {
    int previous = tThreadDirFd;
    tThreadDirFd = dirfd;
    return previous;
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

}  // namespace host
