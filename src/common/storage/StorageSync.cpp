// Page syncs by dirty chunk, shared read windows with atomic reference counts and a lock-free list
// of spare windows, the fault-guard callbacks of storages and readers, and uint32_map_t.
// The match callbacks run inside the fault handler: they only compare addresses.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/KILog.h"
#include "base/Mapping.h"
#include "common/files/fd_obj.h"
#include "common/storage/StorageInternal.h"

namespace {

// Writes the dirty parts of a memory-mapped storage back to its file and gives reader threads
// reference-counted mappings of that file. A page sync turns set bits into file ranges and pushes
// each through a temporary mapping, on the calling thread or on several. Readers attach under the
// lock of the storage's reader state and share one window; detaching it lets the next reader map
// the file at its new size while earlier readers keep the old mapping until they release it.
// Released windows go to a spare list common to the storages. The array at the end reuses the
// ordinary storage setup.
std::atomic<StorageMsyncFunction> gMsyncFunction{nullptr};

// availableReaders: spare windows, a lock-free stack. A pop takes the whole list at once and
// pushes back all but the first, so no thread ever follows a link that another pop has changed
// (no ABA); pushes need no such care.
std::atomic<storage_reader_window_t *> availableReaders{nullptr};

// Puts an already linked chain on top of the list. The last link is set again on each try because
// a failed exchange reloads head. Release order makes the links visible to the thread that later
// takes the list with acquire.
void push_chain(storage_reader_window_t *first, storage_reader_window_t *last) {
    storage_reader_window_t *head = availableReaders.load(std::memory_order_relaxed);
    do {
        last->next = head;
    } while (!availableReaders.compare_exchange_weak(head, first, std::memory_order_release,
                                                     std::memory_order_relaxed));
}

void push_spare(storage_reader_window_t *window) { push_chain(window, window); }

storage_reader_window_t *pop_spare() {
    // Until the rest is pushed back, the list looks empty to other threads. A pop at that moment
    // returns null and its caller allocates a new window.
    storage_reader_window_t *taken = availableReaders.exchange(nullptr, std::memory_order_acquire);
    if (!taken) return nullptr;
    if (storage_reader_window_t *rest = taken->next) {
        storage_reader_window_t *last = rest;
        while (last->next) last = last->next;
        push_chain(rest, last);
    }
    // Cut the old link: the rest is back on the list and may already belong to another thread.
    taken->next = nullptr;
    return taken;
}

// Half-open test on the mapped addresses; start and end are file offsets and give just the length.
// File bytes 4096 to 12288 mapped at base cover base up to base + 8191. Null memory matches
// nothing.
bool in_window(const void *memory, uint64_t start, uint64_t end, uintptr_t address) {
    const auto base = reinterpret_cast<uintptr_t>(memory);
    return memory && address >= base && address < base + (end - start);
}

bool _storage_match_address(void *context, uintptr_t address) {
    const StorageWindow &w = static_cast<storage_t *>(context)->_window1;
    return in_window(w.memory, w.mappedStart, w.mappedEnd, address);
}

void _storage_exception_cleanup(void *context) { storageClose(static_cast<storage_t *>(context)); }

bool _storage_reader_match_address(void *context, uintptr_t address) {
    const auto *reader = static_cast<storage_reader_t *>(context);
    // A reader without a window of its own, as in mode 1, reads through the storage's window, so
    // the address is tested against that one.
    if (const storage_reader_window_t *w = reader->window)
        return in_window(w->memory, w->mappedStart, w->mappedEnd, address);
    const StorageWindow &w = reader->storage->_window1;
    return in_window(w.memory, w.mappedStart, w.mappedEnd, address);
}

// Gives back the reader's reference after a fault. Clearing the pointer keeps a later
// storage_reader_destroy from dropping the same reference twice.
void _storage_reader_exception_cleanup(void *context) {
    auto *reader = static_cast<storage_reader_t *>(context);
    if (reader->window) ki::storage::release_window(reader->window);
    reader->window = nullptr;
}

// Both ends are inclusive: first 2 and last 4 set bits 2, 3 and 4.
void mark_chunks(storage_t *storage, uint64_t first, uint64_t last) {
    for (uint64_t chunk = first; chunk <= last; ++chunk)
        bit_vector_set(&storage->dirtyChunks, static_cast<int64_t>(chunk));
}

}  // namespace

const CIExceptionCallbacks sStorageExceptionCallbacks = {nullptr, nullptr, _storage_match_address,
                                                         _storage_exception_cleanup};
const CIExceptionCallbacks sStorageReaderExceptionCallbacks = {
    nullptr, nullptr, _storage_reader_match_address, _storage_reader_exception_cleanup};

namespace ki::storage {

int storage_msync(void *address, size_t length, int flags) {
    // Loaded once, so a reset to null by another thread cannot fall between the test and the call.
    if (StorageMsyncFunction fn = gMsyncFunction.load(std::memory_order_acquire))
        return fn(address, length, flags);
    return msync(address, length, flags);
}

void release_window(storage_reader_window_t *window) {
    // fetch_sub returns the count before the drop, so 1 means this was the last reference. A new
    // window starts at 2: a reader's release takes it to 1, and the detach then takes it to 0 and
    // unmaps. The acquire-release order puts other threads' use of the mapping before the munmap.
    if (window->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (window->memory) munmap(window->memory, window->mappedEnd - window->mappedStart);
    window->memory = nullptr;
    window->mappedStart = window->mappedEnd = 0;
    // Must come last: once pushed, the window can be popped and filled by another thread.
    push_spare(window);
}

void detach_shared_window(storage_t *storage, const uint64_t *newSize) {
    storage_reader_window_t *old = nullptr;
    if (StorageReaderState *state = storage->readerState) {
        // The size and the shared pointer change under one exclusive lock. A reader that attaches
        // afterwards finds no window and maps the file with the new size, never a mix of old and
        // new.
        std::unique_lock hold(state->lock);
        if (newSize) storage->_size = *newSize;
        old = state->shared;
        state->shared = nullptr;
    } else if (newSize) {
        storage->_size = *newSize;
    }
    // Released after the lock is dropped, so a possible munmap does not hold up attaching readers.
    // If readers still hold references, the old mapping lives on until the last of them lets go.
    if (old) release_window(old);
}

}  // namespace ki::storage

void storage_set_msync_function(StorageMsyncFunction function) {
    gMsyncFunction.store(function, std::memory_order_release);
}

// ---- Syncing ----

int storageSync(storage_t *storage, bool syncWindow, bool syncFile) {
    int err = 0;
    const StorageWindow &w = storage->_window1;
    if (syncWindow && !storage->windowReadOnly && w.memory &&
        ki::storage::storage_msync(w.memory, w.mappedEnd - w.mappedStart, MS_SYNC) != 0)
        err = errno;
    // The file is synced even when the window's msync failed, but the first error is the one
    // returned.
    if (syncFile && storage->file && fd_sync(storage->file, false) != 0 && !err) err = errno;
    return err;
}

namespace {

// A chunk push waits mostly for the device's cache flush, whatever it writes; pushes made side by
// side share their flushes. Above this many dirty chunks they go out on helper threads.
constexpr size_t kSideBySideChunks = 4;
// This limit includes the calling thread.
constexpr unsigned kPushThreads = 8;

struct ChunkRange {
    uint64_t offset;
    size_t length;
};

// Pushes one chunk through a mapping of its own; 0 or errno.
int push_chunk(storage_t *storage, const ChunkRange &c, uint64_t chunkSize) {
    // A shared mapping of the same file range reaches the same cached pages as the storage's
    // window, so syncing it writes what was changed through the window. The range need not lie
    // inside the window.
    Mapping map(fd_mmap(storage->file, c.length, PROT_READ | PROT_WRITE, MAP_SHARED,
                        static_cast<off_t>(c.offset)),
                c.length);
    if (!map) {
        // Saved before the path lookup and the logging, which may change errno.
        const int err = errno;
        char path[1024];
        const char *real = fd_realpath(storage->file, path);
        kiLogError(LOG_CI, "mmap(%d, %lld) err:%d, %s", static_cast<int>(chunkSize),
                   static_cast<long long>(c.offset), err, real ? real : "");
        return err;
    }
    int err = ki::storage::storage_msync(map.data(), c.length, MS_SYNC) != 0 ? errno : 0;
    // An unmap failure is reported just when the sync itself succeeded.
    if (const int unmapped = map.unmap(); unmapped && !err) err = unmapped;
    return err;
}

// Pushes every range, the caller and up to kPushThreads - 1 helpers taking them in order. After a
// failure no further range is started; the error is that of the first failed range.
int push_side_by_side(storage_t *storage, const std::vector<ChunkRange> &ranges,
                      uint64_t chunkSize) {
    std::atomic<size_t> next{0};
    std::atomic<size_t> failedAt{SIZE_MAX};
    std::vector<int> errors(ranges.size(), 0);
    const auto work = [&] {
        // The shared counter hands out each index once and in rising order, so no range is pushed
        // twice and each errors slot has a single writer.
        for (size_t i; (i = next.fetch_add(1)) < ranges.size();) {
            // Indexes below the failed one were handed out earlier and still run to their end;
            // later ones stop here.
            if (failedAt.load() < i) break;
            if ((errors[i] = push_chunk(storage, ranges[i], chunkSize)) == 0) continue;
            size_t seen = failedAt.load();
            // Lowers failedAt to the smallest failed index. If range 5 fails first and range 3
            // afterwards, it goes from 5 to 3; in the other order, 5 is not less than 3 and
            // nothing changes.
            while (i < seen && !failedAt.compare_exchange_weak(seen, i)) {
            }
        }
    };
    std::vector<std::thread> helpers;
    // The caller is one of the workers: 5 ranges want 4 helpers, 20 ranges want 7. The ranges must
    // not be empty, or the subtraction would wrap.
    const size_t wanted = std::min<size_t>(kPushThreads, ranges.size()) - 1;
    try {
        // Reserving first means a started thread is not lost to a failed growth of the vector.
        helpers.reserve(wanted);
        while (helpers.size() < wanted) helpers.emplace_back(work);
    } catch (const std::exception &) {
        // Fewer helpers: the caller pushes what they do not take.
    }
    work();
    // The workers use this function's locals by reference, so all helpers must end before it
    // returns. The joins also make errors readable without a lock.
    for (std::thread &h : helpers) h.join();
    const size_t at = failedAt.load();
    return at == SIZE_MAX ? 0 : errors[at];
}

}  // namespace

int storageSyncPages(storage_t *storage, const bit_vector *dirty, uint64_t chunkSize) {
    // Guards the division below. Chunk offsets are passed on as mapping offsets, so chunkSize
    // should also be a multiple of the page size.
    if (chunkSize == 0) return EINVAL;
    const auto started = std::chrono::steady_clock::now();
    // Rounds up, so a partly used last chunk counts: 300000 used bytes in chunks of 131072 give 3.
    const uint64_t chunks = (storage->_freeRegion + chunkSize - 1) / chunkSize;
    const StorageWindow &w = storage->_window1;
    if (storage->fullWindowSync && !storage->readOnly && w.memory &&
        ki::storage::storage_msync(w.memory, w.mappedEnd - w.mappedStart, MS_SYNC) != 0)
        return errno;
    std::vector<ChunkRange> ranges;
    for (uint64_t chunk = 0; chunk < chunks; ++chunk) {
        // A vector shorter than the used region ends the scan, but the ranges collected so far are
        // still pushed.
        if (static_cast<int64_t>(chunk) >= dirty->count) {
            kiLogInfo(LOG_CI, "bitIndex (%d) out of range (%d)\n", static_cast<int>(chunk),
                      static_cast<int>(dirty->count));
            break;
        }
        if (!bit_vector_get(dirty, static_cast<int64_t>(chunk))) continue;
        const uint64_t offset = chunk * chunkSize;
        // Stopping at the file size keeps the subtraction below from wrapping. With a size of
        // 300000 and chunks of 131072, chunk 2 starts at 262144 and is cut to 37856 bytes.
        if (offset >= storage->_size) break;
        const uint64_t length = std::min(chunkSize, storage->_size - offset);
        ranges.push_back({offset, static_cast<size_t>(length)});
    }
    if (ranges.size() >= kSideBySideChunks) {
        if (const int err = push_side_by_side(storage, ranges, chunkSize)) return err;
    } else {
        for (const ChunkRange &c : ranges)
            if (const int err = push_chunk(storage, c, chunkSize)) return err;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    kiLogInfo(LOG_CI, "sync pages (%d, %d) took %f seconds", static_cast<int>(chunks),
              static_cast<int>(ranges.size()), took.count());
    return 0;
}

// An unmapped storage counts as success. The invalidating path goes through the replaceable msync,
// the other calls madvise directly.
int storageDeactivateAll(storage_t *storage, bool invalidate) {
    const StorageWindow &w = storage->_window1;
    if (!w.memory) return 0;
    const size_t length = w.mappedEnd - w.mappedStart;
    // A shared file mapping loses nothing when its pages are dropped: they come back from the
    // file.
    const int rc = invalidate
                       ? ki::storage::storage_msync(w.memory, length, MS_SYNC | MS_INVALIDATE)
                       : madvise(w.memory, length, MADV_DONTNEED);
    return rc != 0 ? errno : 0;
}

void dirtyStorageOffsets(storage_t *storage, const offset_t *offsets, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        // The 8 bytes may straddle a boundary. With 128 KiB chunks, a write at 131068 reaches
        // 131076, so chunks 0 and 1 are both marked.
        const uint64_t chunk = offsets[i] >> kStorageChunkShift;
        mark_chunks(storage, chunk, (offsets[i] + 8) >> kStorageChunkShift);
    }
}

void dirtyStoragePage(storage_t *storage, const void *page) {
    const StorageWindow &w = storage->_window1;
    const auto *memory = static_cast<const uint8_t *>(w.memory);
    const auto *at = static_cast<const uint8_t *>(page);
    const uint64_t windowBytes = w.mappedEnd - w.mappedStart;
    // A pointer outside the window is ignored, because its file offset could not be derived from
    // the mapping.
    if (!memory || at < memory || at >= memory + windowBytes) return;
    const uint64_t offset = static_cast<uint64_t>(at - memory) + w.mappedStart;
    uint64_t size;
    if (storage->version == 63) {
        // In version 63 the length is a 32-bit value at byte 4 that leaves out 8 bytes: a stored
        // 1016 means 1024. It is copied out so that the address needs no alignment, and added in
        // 64 bits so that it cannot wrap.
        uint32_t stored;
        std::memcpy(&stored, at + 4, sizeof stored);
        size = stored + 8ull;
    } else {
        // Other versions keep a power of two in the low five bits of byte 2: 0 gives 64 bytes, 3
        // gives 512. The mask keeps the shift within 64 bits.
        size = 64ull << (at[2] & 31);
    }
    // Every chunk the page covers, bounded by the window (a damaged size marks no more).
    const uint64_t end = std::min(offset + size, w.mappedEnd);
    mark_chunks(storage, offset >> kStorageChunkShift, end >> kStorageChunkShift);
}

// ---- Readers ----

void storage_reader_init(storage_t *storage, storage_reader_t *reader) {
    reader->storage = storage;
    reader->window = nullptr;
    reader->valid = true;
    // A read-only storage needs no shared window or reference: the reader borrows the storage's
    // own mapping, which must outlive it.
    if (storage->readOnly) {
        reader->mode = 1;
        KI_ASSERT(storage->_window1.memory, "reader->storage->_window1.memory");
        return;
    }
    reader->mode = 0;
    StorageReaderState *state = storage->readerState;
    if (!state) {
        reader->valid = false;
        return;
    }
    {
        // Usual case: the window exists and readers attach side by side. The relaxed increment is
        // enough because the storage's own reference cannot be dropped from state while this lock
        // is held.
        std::shared_lock hold(state->lock);
        if (storage_reader_window_t *shared = state->shared) {
            shared->refCount.fetch_add(1, std::memory_order_relaxed);
            reader->window = shared;
            return;
        }
    }
    std::unique_lock hold(state->lock);
    // Looked up again, since another reader may have created the window after the shared lock was
    // released. Without this a second mapping would replace the first and its storage reference
    // would be lost.
    if (storage_reader_window_t *shared = state->shared) {
        shared->refCount.fetch_add(1, std::memory_order_relaxed);
        reader->window = shared;
        return;
    }
    storage_reader_window_t *window = pop_spare();
    if (!window) {
        void *raw = calloc(1, sizeof(storage_reader_window_t));
        if (!raw) {
            reader->valid = false;
            return;
        }
        // Starts the lifetime of the object and its atomic count in the raw memory.
        window = new (raw) storage_reader_window_t{};
    }
    const uint64_t size = storage->_size;
    // The whole file is mapped from offset 0. mmap rejects a zero length, so an empty file skips
    // the call and is reported as EINVAL.
    void *memory =
        size ? fd_mmap(storage->file, size, PROT_READ | PROT_WRITE, MAP_SHARED, 0) : MAP_FAILED;
    if (memory == MAP_FAILED) {
        const int err = size ? errno : EINVAL;
        kiLogError(LOG_CI, "mmap(%p, offset: %llx, size: %ld) error:%d, fSize:%lld",
                   static_cast<void *>(storage), 0ull, static_cast<long>(size), err,
                   static_cast<long long>(storage->_freeRegion));
        // The window never reached state, so no other thread knows it and it can go straight to
        // the spare list.
        window->memory = nullptr;
        push_spare(window);
        reader->valid = false;
        return;
    }
    window->memory = memory;
    window->mappedStart = 0;
    window->mappedEnd = size;
    window->readOnly = 1;
    window->refCount.store(2, std::memory_order_relaxed);  // the storage's and the reader's
    state->shared = window;
    reader->window = window;
}

void storage_reader_destroy(storage_reader_t *reader) {
    if (reader->window) ki::storage::release_window(reader->window);
    // Cleared so that a second destroy releases nothing.
    reader->window = nullptr;
    reader->valid = false;
}

void storage_reader_free(storage_reader_t *reader) {
    if (!reader) return;
    storage_reader_destroy(reader);
    free(reader);
}

void *storage_reader_ptr(const storage_reader_t *reader, offset_t offset, uint64_t size) {
    void *memory;
    uint64_t start, end;
    if (reader->mode == 1) {
        const StorageWindow &w = reader->storage->_window1;
        memory = w.memory, start = w.mappedStart, end = w.mappedEnd;
    } else if (const storage_reader_window_t *w = reader->window) {
        memory = w->memory, start = w->mappedStart, end = w->mappedEnd;
    } else {
        return nullptr;
    }
    // The last test catches a sum that wrapped past 64 bits. In a window of 0 to 4096, offset 4090
    // with size 6 passes and size 7 gives null.
    if (!memory || offset < start || offset + size > end || offset + size < offset) return nullptr;
    return static_cast<uint8_t *>(memory) + (offset - start);
}

// ---- uint32_map_t ----

bool uint32_map_init(uint32_map_t *map, fd_ptr *file, uint32_t count, uint64_t mapSize) {
    _storageInit(&map->storage, true);
    map->count = count;
    // Widened before multiplying: 2^30 elements take 4 GiB, which would wrap to 0 in 32 bits.
    const uint64_t bytes = static_cast<uint64_t>(count) * 4;
    map->storage._freeRegion = bytes;
    map->storage._size = bytes;
    // Not created: the contents of an existing file stay, a new one is sized to the array.
    return ki::storage::storage_setup(&map->storage, bytes, 0, bytes, mapSize, file, false, 0,
                                      false, false, 95, false);
}

void uint32_map_destroy(uint32_map_t *map) { storageClose(&map->storage); }
