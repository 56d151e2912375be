// Descriptor paths from /proc/self/fd.
#include "base/DescriptorPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace ki {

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

}  // namespace ki
