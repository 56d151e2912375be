// Around storage maps: page syncs that push only dirty 128 KiB chunks, shared read windows that
// keep reader threads on a valid mapping while the writer grows the file, the fault-guard callback
// tables of owners and readers, and uint32_map_t, a file-backed array of 32-bit values.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/storage/Storage.h"
#include "host/faults/ContentIndexExceptionHandler.h"

// ---- Syncing ----

// msync of the whole window (unless read-only or unmapped) and/or fd_sync of the file; 0 or errno.
[[nodiscard]] int storageSync(storage_t *storage, bool syncWindow, bool syncFile);
// Pushes each chunk whose bit is set in dirty (chunks past its count are clean) through a mapping
// of its own, several side by side when many are dirty; 0 or errno (that of the first failed
// chunk; none is started after a failure). The bits stay set.
[[nodiscard]] int storageSyncPages(storage_t *storage, const bit_vector *dirty, uint64_t chunkSize);
// msync of the window with invalidation, or lets its pages be dropped from memory; 0 or errno.
[[nodiscard]] int storageDeactivateAll(storage_t *storage, bool invalidate);
// Marks the chunks of blocks whose first 8 bytes were written.
void dirtyStorageOffsets(storage_t *storage, const offset_t *offsets, uint32_t count);
// Marks the chunks of a page inside the window, its size read from its header by the version rule.
void dirtyStoragePage(storage_t *storage, const void *page);

// Every msync of this module goes through one function: tests count or fail calls. NULL restores
// msync.
using StorageMsyncFunction = int (*)(void *address, size_t length, int flags);
void storage_set_msync_function(StorageMsyncFunction function);

// ---- Readers ----

// A shared read window (recycled, never freed).
struct storage_reader_window_t {
    storage_reader_window_t *next;  // link on the list of spare windows
    std::atomic<int32_t> refCount;
    void *memory;
    uint64_t mappedStart;
    uint64_t mappedEnd;
    uint8_t readOnly;
};

// One reader thread's view of a storage, owned by the reader's user.
struct storage_reader_t {
    storage_t *storage;
    storage_reader_window_t *window;  // mode 0; NULL in mode 1 or when it could not be mapped
    bool valid;
    int32_t mode;  // 0: the shared read window; 1: the storage's own window (read-only storages)
};

// Attaches a reader; reader->valid is false when no window could be mapped.
void storage_reader_init(storage_t *storage, storage_reader_t *reader);
// Drops the reader's window reference; the last one unmaps the window.
void storage_reader_destroy(storage_reader_t *reader);
// storage_reader_destroy, then free() of a reader allocated with malloc or calloc.
void storage_reader_free(storage_reader_t *reader);
// Address of offset in the reader's window (or the storage's in mode 1); NULL outside it.
void *storage_reader_ptr(const storage_reader_t *reader, offset_t offset, uint64_t size);

// Guarded-region callbacks: the owner's (context: the storage; a caught fault closes it) and a
// reader's (context: the reader; a caught fault releases its window).
extern const CIExceptionCallbacks sStorageExceptionCallbacks;
extern const CIExceptionCallbacks sStorageReaderExceptionCallbacks;

// ---- File-backed array of 32-bit values ----

struct uint32_map_t {
    storage_t storage;
    uint32_t count;  // element i at offset 4 x i
};

// Sizes the file to count x 4 bytes and maps it; false on failure (destroy still releases file).
[[nodiscard]] bool uint32_map_init(uint32_map_t *map, fd_ptr *file, uint32_t count,
                                   uint64_t mapSize);
void uint32_map_destroy(uint32_map_t *map);
