// The file calls of the C library, wrapped for kFileWrites: the program's own definitions come
// first in symbol lookup, and each forwards to the next one (a sanitizer's, else the C library's).
// Unarmed (the counter at 0 or below) they only forward. Each wrapper is noexcept exactly where
// the C library's declaration is.
#include "FileWriteCountdown.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace {

constexpr int kExitCode = 76;
std::atomic<long> gFileWrites{0};

bool armed() { return gFileWrites.load(std::memory_order_relaxed) > 0; }

// Called after a change went through: the one that takes the count to 0 ends the process.
void counted() {
    if (gFileWrites.load(std::memory_order_relaxed) > 0 && gFileWrites.fetch_sub(1) == 1)
        _exit(kExitCode);
}

// Pipes and terminals (the harness's report, test output) are not files.
bool regular_file(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

template <class F>
F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Forwards to the next definition; counts a successful call on a regular file when armed.
template <class F, class... Args>
auto on_fd(F real, int fd, Args... args) {
    const auto r = real(fd, args...);
    if (r >= 0 && armed() && regular_file(fd)) counted();
    return r;
}

// An open counts when it may have created or truncated a file.
int opened(int fd, int flags) {
    if (fd >= 0 && (flags & (O_CREAT | O_TRUNC)) && armed()) counted();
    return fd;
}

template <class F, class... Args>
int on_path(F real, Args... args) {
    const int r = real(args...);
    if (r == 0 && armed()) counted();
    return r;
}

}  // namespace

namespace citest {
const kitest::WriteCountdown kFileWrites{&gFileWrites, kExitCode, "file writes"};
}  // namespace citest

extern "C" {

ssize_t write(int fd, const void *buf, size_t count) {
    static const auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    return on_fd(real, fd, buf, count);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
    static const auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    return on_fd(real, fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset) {
    static const auto real = next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    return on_fd(real, fd, buf, count, offset);
}

int ftruncate(int fd, off_t length) noexcept {
    static const auto real = next<int (*)(int, off_t)>("ftruncate");
    return on_fd(real, fd, length);
}

int ftruncate64(int fd, off64_t length) noexcept {
    static const auto real = next<int (*)(int, off64_t)>("ftruncate64");
    return on_fd(real, fd, length);
}

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    return on_fd(real, fd);
}

int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    return on_fd(real, fd);
}

int msync(void *address, size_t length, int flags) {
    static const auto real = next<int (*)(void *, size_t, int)>("msync");
    return on_path(real, address, length, flags);
}

int rename(const char *from, const char *to) noexcept {
    static const auto real = next<int (*)(const char *, const char *)>("rename");
    return on_path(real, from, to);
}

int renameat(int fromDir, const char *from, int toDir, const char *to) noexcept {
    static const auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
    return on_path(real, fromDir, from, toDir, to);
}

int unlink(const char *path) noexcept {
    static const auto real = next<int (*)(const char *)>("unlink");
    return on_path(real, path);
}

int unlinkat(int dir, const char *path, int flags) noexcept {
    static const auto real = next<int (*)(int, const char *, int)>("unlinkat");
    return on_path(real, dir, path, flags);
}

int open(const char *path, int flags, ...) {
    static const auto real = next<int (*)(const char *, int, ...)>("open");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = mode_t(va_arg(ap, int));
        va_end(ap);
    }
    return opened(real(path, flags, mode), flags);
}

int openat(int dir, const char *path, int flags, ...) {
    static const auto real = next<int (*)(int, const char *, int, ...)>("openat");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = mode_t(va_arg(ap, int));
        va_end(ap);
    }
    return opened(real(dir, path, flags, mode), flags);
}

}  // extern "C"
