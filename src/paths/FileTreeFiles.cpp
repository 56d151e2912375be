// What both directory stores do with their files: header-page access, dirty marks, the room kept
// ahead of insertions, names, and the shadow copy by dirty 128 KiB chunk. The copy reads the
// store with pread: the page cache that the mapping writes into is the one pread reads.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <kestrum/KITypes.h>

#include "base/KIErrors.h"
#include "common/files/fd_obj.h"
#include "paths/FileTreeInternal.h"

std::atomic<long> gDirectoryStoreExitAfterSteps{0};

namespace ki::paths {
namespace {

// Room kept at the end of the file before each insertion: more than a split of the largest leaf
// page can allocate (a 2 KiB tree page and up to 255 leaf pages for 818 items, each grown by
// doubling: about 120 KiB), plus the two blocks a carve wants free behind it.
constexpr uint64_t kInsertionRoom = 256 * 1024;
constexpr uint64_t kShadowBatch = 100;

// 1 stops any copy, -1 only a full one.
bool canceled(const KICancelFlag *cancel, bool full) {
    const int32_t word = ki_cancel_value(cancel);
    return word == 1 || (full && word == -1);
}

int failed(const char *what, int err) {
    kiLogError(LOG_PATH, "%s err: %d", what, err);
    return err;
}

}  // namespace

void count_file_step() {
    if (gDirectoryStoreExitAfterSteps.load(std::memory_order_relaxed) > 0 &&
        gDirectoryStoreExitAfterSteps.fetch_sub(1) == 1)
        _exit(77);
}

void sync_directory(int dirfd) {
    if (fsync(dirfd) != 0) kiLogError(LOG_PATH, "directory fsync err: %d", errno);
}

void mark_invalid(std::atomic<bool> &invalid, const char *operation) {
    if (!invalid.exchange(true)) kiLogError(LOG_PATH, "%s marking invalid", operation);
}

uint8_t *header_page(storage_t *storage) {
    auto *page = static_cast<uint8_t *>(
        storageResolvePtr(storage, kDirectoryHeaderPageOffset, kDirectoryHeaderPageSize));
    KI_CHECK(__FILE__, page != nullptr, "headerPage");
    return page;
}

uint32_t header_state(storage_t *storage) {
    uint32_t word;
    std::memcpy(&word, header_page(storage) + 4, sizeof word);
    return word;
}

void mark_page(storage_t *storage, const void *page) {
    dirtyStoragePage(storage, page);
    const uint32_t state = header_state(storage);
    KI_CHECK(__FILE__, state == kIndexShutDownStateDirty, "metadata == kIndexShutDownStateDirty",
             "metadata %d;", static_cast<int>(state));
}

void mark_offsets(storage_t *storage, const offset_t *offsets, uint32_t count) {
    if (count == 0) return;
    dirtyStorageOffsets(storage, offsets, count);
    const uint32_t state = header_state(storage);
    KI_CHECK(__FILE__, state == kIndexShutDownStateDirty, "metadata == kIndexShutDownStateDirty",
             "metadata %d;", static_cast<int>(state));
}

int reserve_room(storage_t *storage) {
    if (storage->_size >= storage->_freeRegion + kInsertionRoom) return 0;
    if (_storageExpand(storage, kInsertionRoom / 2)) return 0;
    kiLogError(LOG_PATH, "no room for an insertion: %llu bytes of %llu in use",
               static_cast<unsigned long long>(storage->_freeRegion),
               static_cast<unsigned long long>(storage->_size));
    return ENOSPC;
}

void preset_dirty_vector(bit_vector *vector) {
    bit_vector_free(vector);
    bit_vector_set(vector, kDirectoryDirtyBits - 1);
    bit_vector_clear(vector);
}

bool store_file_name(char *out, size_t size, const char *prefix, const char *name) {
    const int n = snprintf(out, size, "%s%s", prefix ? prefix : "", name);
    return n >= 0 && static_cast<size_t>(n) < size;
}

int copy_store_to_shadow(storage_t *storage, bool full, const KICancelFlag *cancel) {
    char name[1024], shadowName[1024];
    if (!fd_name(storage->file, name, sizeof name) ||
        !store_file_name(shadowName, sizeof shadowName, name, ".shadow")) {
        kiLogError(LOG_PATH, "no path for shadow");
        return ki::errno_or(-1);
    }
    fd_ptr *shadow = fd_create_sibling(storage->file, shadowName, O_RDWR | O_CREAT);
    if (!shadow) {
        const int err = ki::errno_or(-1);
        kiLogError(LOG_PATH, "open err: %d, %s", err, shadowName);
        return err;
    }
    (void)fd_no_cache(shadow, true);
    const int in = fd_open(storage->file);
    if (in < 0) {
        const int err = ki::errno_or(-1);
        kiLogError(LOG_PATH, "fd_open err: %d", err);
        fd_release(shadow);
        return err;
    }
    const int out = fd_open(shadow);
    if (out < 0) {
        const int err = ki::errno_or(-1);
        kiLogError(LOG_PATH, "fd_open err: %d", err);
        fd_close(storage->file, in);
        fd_release(shadow);
        return err;
    }
    auto *buffer = static_cast<uint8_t *>(malloc(kDirectoryShadowChunkSize));
    int result = buffer ? 0 : ENOMEM;
    bit_vector &dirty = storage->dirtyChunks;
    const uint64_t freeRegion = storage->_freeRegion;
    // One chunk: read at index x chunk size, write at the same offset, clear its bit.
    auto copy_chunk = [&](uint64_t index, size_t length, const char *readName) -> int {
        if (canceled(cancel, full)) return kKICanceledError;
        const off_t at = static_cast<off_t>(index * kDirectoryShadowChunkSize);
        errno = 0;
        const ssize_t got = pread(in, buffer, length, at);
        if (got < 0) return failed(readName, ki::errno_or(-1));
        if (canceled(cancel, full)) return kKICanceledError;
        errno = 0;
        if (pwrite(out, buffer, static_cast<size_t>(got), at) != got)
            return failed("pwrite", ki::errno_or(-1));
        if (static_cast<int64_t>(index) < dirty.count)
            TSBitVectorSetBitAtIndex(dirty.bits, static_cast<TSIndex>(index), 0);
        return 0;
    };
    if (result == 0 && freeRegion < kDirectoryShadowChunkSize) {
        result = copy_chunk(0, static_cast<size_t>(freeRegion), "read");
    } else if (result == 0) {
        uint64_t chunks = (freeRegion + kDirectoryShadowChunkSize - 1) / kDirectoryShadowChunkSize;
        if (!full) chunks = std::min<uint64_t>(chunks, static_cast<uint64_t>(dirty.count));
        uint64_t batch[kShadowBatch];
        for (uint64_t next = 0; next < chunks && result == 0;) {
            uint64_t n = 0;
            for (; next < chunks && n < kShadowBatch; ++next)
                if (full || bit_vector_get(&dirty, static_cast<int64_t>(next))) batch[n++] = next;
            for (uint64_t i = 0; i < n && result == 0; ++i)
                result = copy_chunk(batch[i], kDirectoryShadowChunkSize, "pread");
        }
    }
    // A full flush on this platform covers the one file: the shadow is synced before any commit
    // can declare it current.
    if (result == 0 && fd_sync(shadow, true) != 0) result = failed("fsync", ki::errno_or(-1));
    free(buffer);
    fd_close(shadow, out);
    fd_close(storage->file, in);
    fd_release(shadow);
    return result;
}

}  // namespace ki::paths
