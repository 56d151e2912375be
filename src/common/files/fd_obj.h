// File objects (fd_ptr): reference-counted handles that remember their directory descriptor, name
// and open flags and hold a real descriptor only while needed. Idle descriptors are closed when
// too many are open and reopened relative to the directory on next use; pin with fd_open for the
// length of a call, unpin with fd_close (FdPin does both for one scope). Also the per-thread
// directory switch (setDir/resetDir).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "base/KILog.h"

struct fd_ptr;

// Read-ahead request of fd_read_advise.
struct ReadAdvisory {
    off_t offset;
    int32_t count;
};

// Constructors: NULL with errno on failure. The first open applies O_CREAT/O_TRUNC (mode 0600);
// later reopens neither create nor truncate. O_NOFOLLOW is always added. dirfd is not owned and
// must stay open for the object's life.
fd_ptr *fd_create(int dirfd, const char *name, int flags);
fd_ptr *fd_create_sibling(fd_ptr *obj, const char *name, int flags);
fd_ptr *fd_dup(fd_ptr *obj, bool open_now);

fd_ptr *fd_retain(fd_ptr *obj);
// The last release closes the descriptor whatever pins remain.
void fd_release(fd_ptr *obj);

// Pins the object and returns its descriptor (reopening it when closed); -1 with errno.
[[nodiscard]] int fd_open(fd_ptr *obj);
// Unpins a descriptor returned by fd_open; it stays open for reuse.
void fd_close(fd_ptr *obj, int fd);

// A pin held for one scope: fd_open's pin, dropped as fd_close drops it. fd() is -1 with errno set
// when the pin failed (ENOENT for a NULL object, which is not logged). A caught fault skips the
// unpin: hold no FdPin inside a fault-guarded region.
class FdPin {
public:
    explicit FdPin(fd_ptr *obj);
    ~FdPin();
    FdPin(const FdPin &) = delete;
    FdPin &operator=(const FdPin &) = delete;

    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // The last pin closes the descriptor instead of keeping it for reuse.
    void close_when_released() { closeRequest_ = true; }

private:
    fd_ptr *obj_;
    int fd_;
    bool closeRequest_ = false;
};

// The name into buf; NULL for NULL obj or when the name does not fit whole with its terminator.
char *fd_name(fd_ptr *obj, char *buf, size_t size);
int fd_parent_fd(fd_ptr *obj);
int fd_flags(fd_ptr *obj);

[[nodiscard]] int fd_truncate(fd_ptr *obj, off_t size);
[[nodiscard]] int fd_zero_truncate(fd_ptr *obj);
[[nodiscard]] int fd_stat(fd_ptr *obj, struct stat *st);
off_t fd_lseek(fd_ptr *obj, off_t offset, int whence);
ssize_t fd_pread(fd_ptr *obj, void *buf, size_t count, off_t offset);
ssize_t fd_pwrite(fd_ptr *obj, const void *buf, size_t count, off_t offset);
// One write(); only for objects opened with O_APPEND (a failed assertion otherwise).
ssize_t fd_write(fd_ptr *obj, const void *buf, size_t count);
// Real path of the file into buf (1024 bytes); NULL when it cannot be had.
char *fd_realpath(fd_ptr *obj, char *buf);
// Pushes the file to stable storage; full also flushes metadata. 0 or -1.
[[nodiscard]] int fd_sync(fd_ptr *obj, bool full);
// Starts the writeback of the file's dirty pages without waiting for it (NULL: nothing). Only a
// hint: the next fd_sync reports any error.
void fd_start_writeback(fd_ptr *obj);
// The same for length bytes from offset (length 0: to the end of the file).
void fd_start_writeback_range(fd_ptr *obj, off_t offset, off_t length);
// Unlinks the name inside the object's directory; the object and any open descriptor stay.
[[nodiscard]] int fd_unlink(fd_ptr *obj);
// mmap of the file; MAP_FAILED on any failure. The descriptor is not kept for the mapping.
void *fd_mmap(fd_ptr *obj, size_t length, int prot, int flags, off_t offset);
int fd_read_advise(fd_ptr *obj, ReadAdvisory advisory);
int fd_no_cache(fd_ptr *obj, bool on);
bool fd_get_no_cache(fd_ptr *obj);
int fd_zero_fill_on_sync(fd_ptr *obj, bool on);
[[nodiscard]] int fd_rename(fd_ptr *obj, const char *new_name);
// Later opens are read-only; an idle descriptor is closed at once.
void fd_make_readonly(fd_ptr *obj);
// No new pins or reopens; a pinned descriptor is closed when its last pin goes.
void fd_invalidate(fd_ptr *obj);
// Closes idle descriptors under dirfd (-1: any) whose names begin with prefix (NULL: any), at most
// half the descriptor limit per call.
void fd_close_inactive(int dirfd, const char *prefix);

// Makes dirfd the calling thread's own working directory, saving the previous one in *saved
// (-1: the process directory). False, nothing saved, when dirfd is no open directory.
[[nodiscard]] bool setDir(int dirfd, int *saved);
void resetDir(int saved);

// ftruncate, retried once after EINVAL; 0 or -1.
[[nodiscard]] int ci_ftruncate(int fd, off_t length);
// msync(MS_SYNC | MS_INVALIDATE) over the range in 128 KiB steps; 0 or -1.
[[nodiscard]] int sync_invalidate_mapping(void *address, size_t length);
// Pushes what was written through fd in the range to disk and to other mappings; 0 or -1.
[[nodiscard]] int sync_invalidate_fd(int fd, off_t offset, size_t length);

// Failed check about one file object: like __message_assert, with the file's real path (else its
// directory's) in place of the working directory; then faults at 0xBAD.
extern "C" [[noreturn]] void __message_fd_ptr_assert(const char *condition, fd_ptr *obj,
                                                     const char *path, unsigned line,
                                                     const char *fmt, ...);

// KI_CHECK about one file object, under this source file: the routine above reports it, naming
// the file, and first lets go of the descriptor-list lock when the calling thread holds it.
#define KI_FD_CHECK(obj, condition, text, ...) \
    KI_CHECK_OR(condition,                     \
                __message_fd_ptr_assert((text), (obj), __FILE__, __LINE__, "" __VA_ARGS__))
