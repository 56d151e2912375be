// Reading text with a cap. The gzip reader inflates from a duplicate descriptor so that
// gzclose leaves the caller's open.
#include "ItemText.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

namespace kestrum {

TextRead read_plain(int fd, size_t cap) {
    TextRead r;
    char buf[65536];
    off_t at = 0;
    for (;;) {
        const size_t want =
            r.bytes.size() < cap ? std::min(sizeof buf, cap - r.bytes.size() + 1) : size_t(1);
        const ssize_t n = pread(fd, buf, want, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            r.failed = true;
            r.bytes.clear();
            return r;
        }
        if (n == 0) break;
        at += n;
        const size_t room = cap - r.bytes.size();
        if (size_t(n) > room) {
            r.bytes.append(buf, room);
            r.truncated = true;
            break;
        }
        r.bytes.append(buf, size_t(n));
    }
    return r;
}

TextRead read_gzip(int fd, size_t cap) {
    TextRead r;
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0 || lseek(copy, 0, SEEK_SET) < 0) {
        if (copy >= 0) close(copy);
        r.failed = true;
        return r;
    }
    gzFile gz = gzdopen(copy, "rb");
    if (!gz) {
        close(copy);
        r.failed = true;
        return r;
    }
    char buf[65536];
    for (;;) {
        const size_t room = cap - r.bytes.size();
        const unsigned want = unsigned(std::min(sizeof buf, room + 1));
        const int n = gzread(gz, buf, want);
        if (n < 0) {
            r.failed = true;
            r.bytes.clear();
            break;
        }
        if (n == 0) break;
        if (size_t(n) > room) {
            r.bytes.append(buf, room);
            r.truncated = true;
            break;
        }
        r.bytes.append(buf, size_t(n));
    }
    gzclose(gz);
    return r;
}

}  // namespace kestrum
