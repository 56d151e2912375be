// Growth of mapped files. The byte size of a file-backed array stays below 4294967295 (32-bit
// offsets): growth that would reach it fails like a full disk.
#include "common/files/ExpandMap.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

#include "common/files/fd_obj.h"
#include "base/KILog.h"

namespace {
constexpr uint64_t kArrayByteLimit = 4294967295ull;
}

int expandMap(fd_ptr *obj, off_t new_size, void **map, Boolean, ExpandNoSpaceCallback no_space,
              void *context) {
    if (!map) {
        errno = EINVAL;
        return -1;
    }
    *map = MAP_FAILED;
    if (new_size <= 0) {
        errno = EINVAL;
        kiLogError(LOG_CI, "mmap err: %d", errno);
        return -1;
    }
    // The mapping is made at the full new size before the file grows. Touching pages past the
    // file's end raises SIGBUS, so the caller gets the address only after the truncate succeeds.
    void *fresh =
        fd_mmap(obj, static_cast<size_t>(new_size), PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    if (fresh == MAP_FAILED) {
        kiLogError(LOG_CI, "mmap err: %d", errno);
        return -1;
    }
    int rc;
    // Only ENOSPC is retried, and only while the callback returns true; with no callback the first
    // failure is final.
    while ((rc = fd_truncate(obj, new_size)) != 0 && errno == ENOSPC && no_space &&
           no_space(context)) {
    }
    if (rc != 0) {
        int err = errno;
        kiLogError(LOG_CI, "ftruncate err: %d", err);
        munmap(fresh, static_cast<size_t>(new_size));
        errno = err;
        return -1;
    }
    *map = fresh;
    return 0;
}

int expandUnsafeMapNew(void **map, fd_ptr *obj, size_t count, size_t size, size_t *new_count,
                       Boolean unused, ExpandNoSpaceCallback no_space, void *context) {
    if (!map || !new_count || size == 0) {
        errno = EINVAL;
        return -1;
    }
    // On entry *map must be null, MAP_FAILED or a live mapping of count * size bytes, because that
    // length is written back and unmapped here. The old mapping is gone even if growth then fails.
    if (*map && *map != MAP_FAILED) {
        const size_t bytes = count * size;
        if (bytes) {
            (void)msync(*map, bytes, MS_SYNC);
            munmap(*map, bytes);
        }
    }
    *map = nullptr;
    *new_count = 0;

    auto attempt = [&](uint64_t elements) {
        const uint64_t bytes = elements * size;
        // The division catches a product that wrapped. With 16-byte elements, 268435456 of them
        // make 4294967296 bytes and are refused before the file is touched.
        if (elements == 0 || bytes / size != elements || bytes >= kArrayByteLimit) {
            errno = ENOSPC;
            return false;
        }
        if (expandMap(obj, static_cast<off_t>(bytes), map, unused, no_space, context) != 0)
            return false;
        *new_count = static_cast<size_t>(bytes / size);
        return true;
    };

    const bool powerOfTwo = count != 0 && (count & (count - 1)) == 0;
    // A count of 5 first tries 8 and a count of 0 tries 2; a power of two goes straight to
    // doubling below.
    if (!powerOfTwo) {
        uint64_t target = 2;
        while (target < count) target <<= 1;
        if (attempt(target)) return 0;
    }
    // For a count of 64 this tries 128, 96, 80 and then 72 elements, stopping after the first step
    // of 8 or less.
    uint64_t increment = count < 8 ? 8 : count;
    while (true) {
        if (attempt(count + increment)) return 0;
        if (increment <= 8) break;
        increment /= 2;
    }
    kiLogError(LOG_CI, "expandUnsafeMap err: %d", errno);
    *map = MAP_FAILED;
    return -1;
}
