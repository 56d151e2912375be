// What the storage modules share inside this directory: the reader state and window release.
#pragma once

#include <cstddef>
#include <shared_mutex>

#include "common/storage/StorageSync.h"

struct StorageReaderState {
    // Guards only `shared`: readers take it shared, window creation and growth exclusively.
    std::shared_mutex lock;
    storage_reader_window_t *shared = nullptr;  // holds one reference of its own
};

namespace ki::storage {

// Drops one reference; the last unmaps the window and puts it on the spare list.
void release_window(storage_reader_window_t *window);
// Under the reader lock: records newSize as the file size (when given), detaches the shared read
// window and drops the storage's reference to it.
void detach_shared_window(storage_t *storage, const uint64_t *newSize);
// storageInit; checkUsed refuses a file shorter than the used region of the record.
bool storage_setup(storage_t *storage, uint64_t initialSize, uint32_t baseSize,
                   uint64_t initialFreeRegion, uint64_t mapSize, fd_ptr *file, bool create,
                   int32_t advice, bool readOnly, bool fullWindowSync, int32_t version,
                   bool checkUsed);
// msync through the test seam; 0 or -1 with errno.
int storage_msync(void *address, size_t length, int flags);

}  // namespace ki::storage
