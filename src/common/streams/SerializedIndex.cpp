// Serialised index stream: every piece is written or read whole; numbers are u32 in host byte
// order (little-endian here). A name is checked before anything is opened with it.
#include "common/streams/SerializedIndex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/KIErrors.h"
#include "base/KILog.h"
#include "common/files/QVFileUtil.h"
#include "host/fileops/FileControls.h"

namespace {

// Packs named files of one directory into a single stream and restores them from it. The stream
// holds a signature, a version and a file count, then for each file its name length, name and
// compressed blocks ended by a zero length, and finally the signature again. Both directions check
// the directory first, allocate two work buffers for the whole run and handle one file at a time.
// They stop at the first error with an errno, a zlib code or -1 for a short transfer, and whatever
// was already written stays in place.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

// Closes the descriptor at the end of each loop pass, on error returns too. -1 means nothing is
// held, which is what open_child leaves on failure.
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

// One path component that fits the format: 1 to 256 bytes, no "/", no NUL, not "." or "..".
bool valid_name(const char *name, size_t length) {
    if (length == 0 || length > kSerialMaxName) return false;
    // Names from a stream come with an explicit length. A NUL inside would make the C string used
    // for opening shorter than the name that was checked.
    if (std::memchr(name, '/', length) || std::memchr(name, '\0', length)) return false;
    if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.'))
        return false;
    return true;
}

int check_is_directory(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return ki::errno_or(EBADF);
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int check_directory_arg(int dirfd) {
    int err = check_is_directory(dirfd);
    if (err) {
        char path[kRealPathSize];
        const char *shown = faccurate_realpath(dirfd, path) ? path : "?";
        kiLogError(LOG_GENERAL, "item not a direcctory %s (%d - %s)", shown, err, strerror(err));
    }
    return err;
}

// The results are dropped on purpose: a descriptor that refuses these settings can still carry the
// transfer.
void no_cache(int fd) {
    (void)host::set_no_cache(fd, true);
    (void)host::set_single_writer(fd, true);
}

// The whole piece or a failure: -1 for a short transfer (end of input, nothing written), else
// errno, logged with text. Transfers that a pipe or socket splits are continued.
template <class Op, class Pointer>
int transfer_all(int fd, Pointer bytes, size_t count, Op op, const char *text) {
    // A zero count succeeds without a call. If a pipe delivers 4 of 10 bytes, the next pass asks
    // for the other 6.
    while (count) {
        ssize_t n = op(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so it gets its own code, -1.
            int err = n < 0 ? ki::errno_or(EIO) : -1;
            log_fd_error(fd, err, text);
            return err;
        }
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return 0;
}

int write_bytes(int fd, const void *bytes, size_t count) {
    return transfer_all(fd, static_cast<const uint8_t *>(bytes), count, ::write, "write error");
}
int read_bytes(int fd, void *bytes, size_t count) {
    return transfer_all(fd, static_cast<uint8_t *>(bytes), count, ::read, "read error");
}

int write_u32(int fd, uint32_t value) { return write_bytes(fd, &value, sizeof value); }
int read_u32(int fd, uint32_t *value) { return read_bytes(fd, value, sizeof *value); }

// Copies one open file into the stream as blocks and the closing 0.
int serialize_file(int fd, int outfd, const char *name, uint8_t *plain, uint8_t *packed) {
    for (;;) {
        // A short read is no error: whatever arrived becomes a block of its own, and the reading
        // side accepts any plain length up to the block size.
        ssize_t n = read(fd, plain, kSerialBlockSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = ki::errno_or(EIO);
            log_fd_error(fd, err, "read error");
            return err;
        }
        // An empty file is therefore just this zero. It cannot be mistaken for a block, because
        // zlib output is never empty.
        if (n == 0) return write_u32(outfd, 0);
        // compress takes the buffer's capacity here and overwrites it with the packed length, so
        // it must be set again for each block.
        uLongf packedLength = kSerialCompressedSize;
        int zerr = compress(packed, &packedLength, plain, static_cast<uLong>(n));
        if (zerr != Z_OK) {
            kiLogError(LOG_GENERAL, "%s compress error (%d)", name, zerr);
            // This is a negative zlib code, not an errno; callers pass it on unchanged.
            return zerr;
        }
        if (int err = write_u32(outfd, static_cast<uint32_t>(packedLength))) return err;
        if (int err = write_bytes(outfd, packed, packedLength)) return err;
    }
}

int deserialize_file(int infd, int fd, const char *name, uint8_t *plain, uint8_t *packed) {
    for (;;) {
        uint32_t packedLength;
        if (int err = read_u32(infd, &packedLength)) return err;
        if (packedLength == 0) return 0;
        // The length comes from the stream and must be checked before the read, which would
        // otherwise run past the packed buffer.
        if (packedLength > kSerialCompressedSize) {
            kiLogError(LOG_GENERAL, "%s invalid block size: %d, max %d", name,
                       static_cast<int>(packedLength), static_cast<int>(kSerialCompressedSize));
            return EINVAL;
        }
        if (int err = read_bytes(infd, packed, packedLength)) return err;
        // The capacity goes in and the real length comes out. A block that would expand beyond the
        // buffer makes uncompress fail instead of writing past its end.
        uLongf plainLength = kSerialBlockSize;
        int zerr = uncompress(plain, &plainLength, packed, packedLength);
        if (zerr != Z_OK) {
            kiLogError(LOG_GENERAL, "%s uncompress error (%d)", name, zerr);
            return zerr;
        }
        if (int err = write_bytes(fd, plain, plainLength)) return err;
    }
}

// The two work buffers; ENOMEM-style errno on failure.
int take_buffers(Buffer *plain, Buffer *packed) {
    plain->reset(static_cast<uint8_t *>(malloc(kSerialBlockSize)));
    if (!*plain) {
        kiLogError(LOG_GENERAL, "malloc(%d) error: %d", static_cast<int>(kSerialBlockSize), errno);
        return ki::errno_or(ENOMEM);
    }
    // If this second allocation fails, the first buffer is still freed by its owner in the caller.
    packed->reset(static_cast<uint8_t *>(malloc(kSerialCompressedSize)));
    if (!*packed) {
        kiLogError(LOG_GENERAL, "malloc(%d) error: %d", static_cast<int>(kSerialCompressedSize),
                   errno);
        return ki::errno_or(ENOMEM);
    }
    return 0;
}

}  // namespace

void log_fd_error(int fd, int error, const char *text) {
    char path[kRealPathSize];
    // strerror fits just the positive codes; the -1 of transfer_all is shown as a short transfer.
    const char *description = error > 0 ? strerror(error) : "short transfer";
    // When the path cannot be resolved, the descriptor number is logged in its place.
    if (faccurate_realpath(fd, path))
        kiLogError(LOG_GENERAL, "%s %s (%d - %s)", text, path, error, description);
    else
        kiLogError(LOG_GENERAL, "%s %d (%d - %s)", text, fd, error, description);
}

// Opens a direct child of dirfd. *fd is valid after a return of 0 and -1 after any failure, so an
// FdCloser that holds it has nothing to close then.
int open_child(const KIFileOps &fileOps, int dirfd, const char *name, int flags, int *fd) {
    *fd = -1;
    // A null name is treated as an empty one, which valid_name refuses.
    const size_t length = name ? strlen(name) : 0;
    if (!valid_name(name ? name : "", length)) {
        kiLogError(LOG_GENERAL, "invliad file name: %s (%d)", name ? name : "",
                   static_cast<int>(length));
        return EINVAL;
    }
    if (int err = check_is_directory(dirfd)) {
        kiLogError(LOG_GENERAL, "not a direcotry fd:%d err:(%d)", dirfd, err);
        return err;
    }
    // Added for each caller: a symbolic link as the last component makes the open fail, and the
    // descriptor is not inherited across exec.
    flags |= O_NOFOLLOW | O_CLOEXEC;
    int opened;
    // The supplied open function takes a path instead of a directory descriptor, so the directory
    // is first turned back into its path.
    if (fileOps.open) {
        char dir[kRealPathSize];
        if (!faccurate_realpath(dirfd, dir)) {
            int err = ki::errno_or(ENOENT);
            kiLogError(LOG_GENERAL, "could not resolve directiory:%d error:%d", dirfd, err);
            return err;
        }
        char path[1024];
        int n = snprintf(path, sizeof path, "%s/%s", dir, name);
        // snprintf returns the length it needed without the NUL. 1023 characters just fit the
        // 1024-byte buffer; from 1024 on the path was cut and must not be opened.
        if (n < 0 || n > 1023) {
            kiLogError(LOG_GENERAL, "exceed PATH_MAX %s/%s", dir, name);
            return EINVAL;
        }
        opened = fileOps.open(path, flags, 0600);
    } else {
        // The mode matters when the flags include O_CREAT and the file is new: its owner may then
        // read and write it.
        opened = openat(dirfd, name, flags, 0600);
    }
    if (opened < 0) {
        int err = ki::errno_or(EIO);
        kiLogError(LOG_GENERAL, "open error: %s (%d)", name, err);
        return err;
    }
    *fd = opened;
    return 0;
}

namespace {

// A file of the stream: created, or emptied when an earlier restore left it. open_child refuses
// a symbolic link (O_NOFOLLOW); what it opens must be a regular file with no other name, so
// that emptying it cannot reach a file outside the directory.
int create_or_truncate(const KIFileOps &fileOps, int dirfd, const char *name, int *fd) {
    // O_TRUNC is left out because it would empty the file before the checks below have looked at
    // it. They examine the open descriptor, so a rename in the meantime cannot swap in another
    // file.
    if (int err = open_child(fileOps, dirfd, name, O_RDWR | O_CREAT, fd)) return err;
    struct stat st;
    int err = 0;
    if (fstat(*fd, &st) != 0)
        err = ki::errno_or(EIO);
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (st.st_nlink != 1)
        err = EMLINK;
    else if (ftruncate(*fd, 0) != 0)
        err = ki::errno_or(EIO);
    if (err) {
        kiLogError(LOG_GENERAL, "open error: %s (%d)", name, err);
        // Closed and reset here, so the caller's FdCloser does not close the same number again.
        close(*fd);
        *fd = -1;
    }
    return err;
}

}  // namespace

int ki_serialize(int dirfd, const char *const *names, size_t count, int outfd, KIFileOps fileOps) {
    if (int err = check_directory_arg(dirfd)) return err;
    Buffer plain, packed;
    if (int err = take_buffers(&plain, &packed)) return err;
    no_cache(outfd);
    // The count is stored in 32 bits, and a larger one would be cut silently.
    if (count > UINT32_MAX) return EINVAL;
    if (int err = write_u32(outfd, kSerialSignature)) return err;
    if (int err = write_u32(outfd, kSerialVersion)) return err;
    if (int err = write_u32(outfd, static_cast<uint32_t>(count))) return err;
    for (size_t i = 0; i < count; ++i) {
        const char *name = names[i] ? names[i] : "";
        const size_t length = strlen(name);
        // By now the header and perhaps earlier files are written. An error leaves a stream
        // without its end signature, which ki_deserialize will not accept as complete.
        if (!valid_name(name, length)) {
            kiLogError(LOG_GENERAL, "invliad file name: %s (%ld)", name, static_cast<long>(length));
            return EINVAL;
        }
        FdCloser file;
        // Opened before the name is written, so a file that cannot be opened leaves no entry of
        // its own in the stream.
        if (int err = open_child(fileOps, dirfd, name, O_RDONLY, &file.fd)) return err;
        no_cache(file.fd);
        if (int err = write_u32(outfd, static_cast<uint32_t>(length))) return err;
        if (int err = write_bytes(outfd, name, length)) return err;
        if (int err = serialize_file(file.fd, outfd, name, plain.get(), packed.get())) return err;
    }
    // The closing signature tells the reader that the writer got through all files.
    return write_u32(outfd, kSerialSignature);
}

int ki_serialize(int dirfd, TSArrayRef names, int outfd, KIFileOps fileOps) {
    // A null array gives count 0 and so a valid stream without files.
    const TSIndex count = names ? TSArrayGetCount(names) : 0;
    // Sized in advance because pointers refers into these strings. Growing the vector would move
    // them, and a short string keeps its characters inside the object, so its c_str would dangle.
    std::vector<std::string> utf8(static_cast<size_t>(count));
    std::vector<const char *> pointers(static_cast<size_t>(count));
    for (TSIndex i = 0; i < count; ++i) {
        auto name = static_cast<TSStringRef>(TSArrayGetValueAtIndex(names, i));
        char buf[1024];
        // An array can hold values of any type, so each one is checked before it is used as a
        // string. The conversion fails for names that do not fit buf; the stricter limit of the
        // format is applied later by valid_name.
        if (!name || TSGetTypeID(name) != TSStringGetTypeID() ||
            !TSStringGetCString(name, buf, sizeof buf, kTSStringEncodingUTF8))
            return EINVAL;
        utf8[static_cast<size_t>(i)] = buf;
        pointers[static_cast<size_t>(i)] = utf8[static_cast<size_t>(i)].c_str();
    }
    return ki_serialize(dirfd, pointers.data(), pointers.size(), outfd, fileOps);
}

// Reads exactly the bytes of one stream, so data after the end signature stays unread in infd. A
// name that occurs twice is emptied and written again, so the last copy wins.
int ki_deserialize(int infd, int dirfd, KIFileOps fileOps) {
    if (int err = check_directory_arg(dirfd)) return err;
    Buffer plain, packed;
    if (int err = take_buffers(&plain, &packed)) return err;
    no_cache(infd);
    uint32_t signature, version, count;
    if (int err = read_u32(infd, &signature)) return err;
    if (signature != kSerialSignature) {
        kiLogError(LOG_GENERAL, "invalid signature: %x, expected: %x", signature, kSerialSignature);
        return EINVAL;
    }
    if (int err = read_u32(infd, &version)) return err;
    if (version != kSerialVersion) {
        kiLogError(LOG_GENERAL, "invalid version: %d, expected: %d", static_cast<int>(version),
                   static_cast<int>(kSerialVersion));
        return EINVAL;
    }
    if (int err = read_u32(infd, &count)) return err;
    // Nothing is allocated from count, so an inflated value just leads to a failed read when the
    // input ends.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t length;
        if (int err = read_u32(infd, &length)) return err;
        // Checked before the read because name has room for kSerialMaxName bytes and the NUL added
        // below.
        if (length == 0 || length > kSerialMaxName) {
            kiLogError(LOG_GENERAL, "invliad file name size: (%ld)", static_cast<long>(length));
            return EINVAL;
        }
        char name[kSerialMaxName + 1];
        if (int err = read_bytes(infd, name, length)) return err;
        name[length] = '\0';
        // Must precede create_or_truncate: a name such as "../x" is refused before anything in the
        // file system is touched.
        if (!valid_name(name, length)) {
            kiLogError(LOG_GENERAL, "invliad file name: %s (%ld)", name, static_cast<long>(length));
            return EINVAL;
        }
        FdCloser file;
        if (int err = create_or_truncate(fileOps, dirfd, name, &file.fd)) return err;
        if (int err = deserialize_file(infd, file.fd, name, plain.get(), packed.get())) return err;
    }
    uint32_t end;
    if (int err = read_u32(infd, &end)) return err;
    // A mismatch is reported after the files have been restored; they are not removed, so the
    // caller must not take their presence for success.
    if (end != kSerialSignature) {
        kiLogError(LOG_GENERAL, "invalid end signature: %x, expected: %x", end, kSerialSignature);
        return EINVAL;
    }
    return 0;
}
