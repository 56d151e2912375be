// Types shared by the object-store interface and its version-2 datastore: the opaque store
// handle, dirty chunks and their journal record, and the live-file token for lock-free readers.
#pragma once

#include <kestrum/KITypes.h>

#include <cstdint>
#include <functional>

#include "store/DBObject.h"

#include "base/KIErrors.h"

struct datastore_info;
struct fd_ptr;

using garbage_cleanup_t = std::function<void(void *)>;
using db_dirty_callback_t = std::function<int()>;
using db_localized_callback_t = std::function<void(uint32_t)>;

// A byte range of the shadow written since the last full commit: pages from pgnum on.
struct db_dirty_chunk {
    uint32_t pgnum;
    uint32_t size;
};

struct db_dirty_chunk_info {
    db_dirty_chunk *dirty_chunks;
    uint32_t num_chunks;
    uint32_t max_chunks;
};

struct db_files_token {
    fd_ptr *file;
    int fd;
};
typedef db_files_token *db_files_token_t;

// Index states recorded by the index core, translated by db_update_datastore_state.
enum : uint8_t {
    kIndexStateDirty = 1,
    kIndexStateFastFlush = 2,
    kIndexStateNeedsShadow = 3,
    kIndexStateClean = 4,
};

// The store's names for the library's error numbers (base/KIErrors.h).
enum : int {
    kDBNotFound = ki::kErrNotFound,
    kDBTooBig = ki::kErrTooBig,
    kDBNoMemory = ki::kErrNoMemory,
    kDBReadOnly = ki::kErrReadOnly,
    kDBExists = ki::kErrExists,
    kDBInvalid = ki::kErrInvalid,
    kDBNoSpace = ki::kErrNoSpace,
    kDBMore = ki::kErrMore,
    kDBCanceled = kKICanceledError,
};
