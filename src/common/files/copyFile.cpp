// File copy through two pinned file objects; the cancel flag is polled between blocks.
#include "common/files/copyFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "common/files/fd_obj.h"
#include "base/KILog.h"
#include "host/fileops/FileControls.h"

namespace {

// Copies a file by opening source and target as file objects, sizing the target to the source's
// current length and then moving the data with positioned reads and writes through one heap
// buffer. copyFile copies from offset 0, while _copyFile can resume at a later offset. Both
// descriptors stay pinned for the whole copy, and the byte count at the end, not the way the loop
// ended, decides the result.
constexpr size_t kBlock = 1048576;

// One pinned file object, released at scope end.
class PinnedFile {
public:
    // fd_ stays -1 when either the create or the open fails, so callers need to test fd() alone.
    PinnedFile(int dirfd, const char *name, int flags) : obj_(fd_create(dirfd, name, flags)) {
        if (obj_) fd_ = fd_open(obj_);
    }
    // The pin goes back before the reference, because the last fd_release frees the object that
    // fd_close still needs.
    ~PinnedFile() {
        if (fd_ >= 0) fd_close(obj_, fd_);
        fd_release(obj_);
    }
    PinnedFile(const PinnedFile &) = delete;
    PinnedFile &operator=(const PinnedFile &) = delete;
    int fd() const { return fd_; }

private:
    fd_ptr *obj_;
    int fd_ = -1;
};

}  // namespace

bool copyFile(int src_dirfd, const char *src_name, int dst_dirfd, const char *dst_name,
              const KICancelFlag *cancel) {
    return _copyFile(src_dirfd, src_name, dst_dirfd, dst_name, cancel, 0);
}

bool _copyFile(int src_dirfd, const char *src_name, int dst_dirfd, const char *dst_name,
               const KICancelFlag *cancel, off_t start) {
    if (ki_canceled(cancel)) {
        kiLogInfo(LOG_CI, "canceled");
        return false;
    }
    PinnedFile src(src_dirfd, src_name, O_RDONLY);
    if (src.fd() < 0) {
        kiLogError(LOG_CI, "error (%d) opening %s\n", errno, src_name ? src_name : "");
        return false;
    }
    struct stat st;
    if (fstat(src.fd(), &st) != 0) {
        kiLogError(LOG_CI, "fstat error (%d)\n", errno);
        return false;
    }
    PinnedFile dst(dst_dirfd, dst_name, O_RDWR | O_CREAT);
    if (dst.fd() < 0) {
        kiLogError(LOG_CI, "error (%d) opening %s\n", errno, dst_name ? dst_name : "");
        return false;
    }
    // The open does not truncate, so this also cuts off the tail of a longer old target; bytes
    // before a positive start are kept.
    if (ftruncate(dst.fd(), st.st_size) != 0) {
        kiLogError(LOG_CI, "ftruncate error (%d)\n", errno);
        return false;
    }
    for (int fd : {src.fd(), dst.fd()}) {
        (void)host::set_no_cache(fd, true);
        (void)host::set_single_writer(fd, true);
    }
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBlock]);
    if (!buffer) {
        kiLogError(LOG_CI, "read error (%d)\n", ENOMEM);
        return false;
    }
    const off_t length = st.st_size;
    off_t offset = start < 0 ? 0 : start;
    off_t written = 0;
    bool stop = false;
    bool wasCanceled = false;
    while (offset < length && !stop) {
        if (ki_canceled(cancel)) {
            wasCanceled = true;
            break;
        }
        // The last block is shortened to what is left: 2621440 bytes are copied as 1048576,
        // 1048576 and 524288.
        const size_t want = static_cast<size_t>(std::min<off_t>(kBlock, length - offset));
        ssize_t got = pread(src.fd(), buffer.get(), want, offset);
        if (got < 0) {
            kiLogError(LOG_CI, "read error (%d)\n", errno);
            break;
        }
        if (got == 0) break;  // the source shrank
        // Polled again because the read may have blocked for a while; the block just read is then
        // dropped unwritten.
        if (ki_canceled(cancel)) {
            wasCanceled = true;
            break;
        }
        size_t done = 0;
        bool zeroOnce = false;
        // A short write continues at the first unwritten byte. One zero-byte write per block is
        // tolerated; a second ends the copy, so the loop cannot spin.
        while (done < static_cast<size_t>(got)) {
            ssize_t put = pwrite(dst.fd(), buffer.get() + done, static_cast<size_t>(got) - done,
                                 offset + static_cast<off_t>(done));
            if (put < 0) {
                kiLogError(LOG_CI, "write error (%d)\n", errno);
                stop = true;
                break;
            }
            if (put == 0) {
                if (zeroOnce) {
                    kiLogError(LOG_CI, "write failed");
                    stop = true;
                    break;
                }
                zeroOnce = true;
                continue;
            }
            done += static_cast<size_t>(put);
        }
        written += static_cast<off_t>(done);
        offset += static_cast<off_t>(done);
    }
    if (wasCanceled) kiLogInfo(LOG_CI, "canceled");
    const off_t base = start < 0 ? 0 : start;
    // With start 1048576 and length 2621440, written must reach 1572864. A start beyond the length
    // skips the loop and fails here.
    if (base + written == length) return true;
    if (!wasCanceled)
        kiLogError(LOG_CI, "write failed - expected:%lld, actual: %lld",
                   static_cast<long long>(length), static_cast<long long>(written));
    return false;
}
