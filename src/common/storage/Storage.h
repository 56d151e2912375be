// Storage maps: a file mapped whole as a heap of blocks addressed by 64-bit file offsets, with
// power-of-two size classes, buddy splitting and growth by doubling (1 GiB steps from 1 GiB on).
// One writer uses the allocator and the window; every access to the mapping runs inside a guarded
// region (sStorageExceptionCallbacks, StorageSync.h), since a damaged file faults.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/storage/BitVector.h"
#include "common/storage/SizeClasses.h"

struct fd_ptr;
struct storage_reader_window_t;
struct StorageReaderState;

typedef uint64_t offset_t;

constexpr uint32_t kStorageChunkShift = 17;
constexpr uint64_t kStorageChunkSize = 1ull << kStorageChunkShift;  // bytes per dirty chunk
// Entries a dirty list needs: one per split level, plus one for a grow.
constexpr uint32_t kStorageDirtyListSize = 16;

// A mapping of file offsets mappedStart to mappedEnd at memory.
struct StorageWindow {
    void *memory;
    uint64_t mappedStart;
    uint64_t mappedEnd;
};

struct storage_t {
    int32_t version;    // owner's format version: 95 current, 63 legacy (page-size rule)
    uint32_t baseSize;  // per-block header bytes; buddy splitting needs 0
    uint64_t mapSize;
    uint64_t _freeRegion;                    // first byte never handed out; at least 8
    uint64_t _size;                          // file size
    // Heads of the free lists; a free block's first 8 bytes link on.
    uint64_t freeLists[ki::storage::kSizeClassCount];
    uint64_t highestFreeClass;  // classes at or above hold nothing the splitter knows of
    fd_ptr *file;               // owned
    int32_t advice;             // kept for the owner
    StorageWindow _window1;     // the owner's mapping: offset 0 to the file size
    uint8_t windowReadOnly;
    uint8_t readOnly;
    uint8_t closed;
    uint8_t fullWindowSync;
    bit_vector dirtyChunks;  // chunk i was written since the last page sync
    StorageReaderState *readerState;
};

// ---- Set-up and teardown ----

// Zeroes the record when clear is set.
void _storageInit(storage_t *storage, bool clear);
// Sets up a storage over file (owned from here on, also on failure: storageClose releases it).
// With create the allocator starts empty at initialFreeRegion (at least 8) and the file is emptied
// and sized to initialSize; without create the record's values (from storageHeaderRestore) stay,
// and a file shorter than the used region they describe is refused.
[[nodiscard]] bool storageInit(storage_t *storage, uint64_t initialSize, uint32_t baseSize,
                               uint64_t initialFreeRegion, uint64_t mapSize, fd_ptr *file,
                               bool create, int32_t advice, bool readOnly, bool fullWindowSync,
                               int32_t version);
// Read-only storage over a whole existing file of size bytes, not mapped yet.
void storageReadInit(storage_t *storage, fd_ptr *file, uint64_t size, uint64_t mapSize);
// Maps the window, with the faulting fallback on failure.
void storageMapInit(storage_t *storage);
// Maps the file for _size bytes. On failure: false without fallback; with fallback a no-access
// page becomes the window and is written, so that a guarded region with the storage callbacks
// returns its error.
bool _storageMapInit(storage_t *storage, bool fallback);
// Unmaps, releases the file, the shared read window and the reader state. Safe to repeat.
void storageClose(storage_t *storage);
void storageMakeReadOnly(storage_t *storage);
void storageUnmap(storage_t *storage);

// ---- Header (stored in the owner's header: form A varints) ----

// Longest header: base size (5), free region and size (10 each), 16 heads (10 each).
constexpr size_t kStorageHeaderMaxBytes = 5 + 10 + 10 + 16 * 10;

// Writes the header at cursor and advances it.
void storageHeaderStore(storage_t *storage, uint8_t *&cursor);
// Reads a header from cursor (never past end) and advances it; false for a header that does not
// hold together (a malformed or truncated varint, a head outside the used region, a size below
// the used region).
[[nodiscard]] bool storageHeaderRestore(storage_t *storage, const uint8_t *&cursor,
                                        const uint8_t *end, bool clear);

// ---- Blocks ----

// Allocates a block of at least size bytes; 0 when the file could not grow. dirtyList (at least
// kStorageDirtyListSize entries) receives the free blocks whose links were written.
[[nodiscard]] offset_t storageAllocOffset(storage_t *storage, uint64_t size, offset_t *dirtyList,
                                          uint32_t *dirtyCount);
// Carves at the end, never from free lists; 0 when the file could not grow.
[[nodiscard]] offset_t storageAllocOffsetFromEnd(storage_t *storage, uint64_t size);
// Returns a block to its class (or the end of the used region). The caller marks it dirty.
void storageFreeOffset(storage_t *storage, offset_t offset, uint64_t size);
// Extends a block in place (sizes are block sizes); false when it cannot.
[[nodiscard]] bool storageExtendOffset(storage_t *storage, offset_t offset, uint64_t oldSize,
                                       uint64_t newSize);
// Moves a block to one of newSize, keeping its first oldSize bytes; the block itself when both
// sizes share a class; 0 (block unchanged) when the file could not grow.
[[nodiscard]] offset_t storageGrowOffset(storage_t *storage, offset_t offset, uint64_t oldSize,
                                         uint64_t newSize, offset_t *dirtyList,
                                         uint32_t *dirtyCount);
// Address of a block (size 0: the offset alone is checked); maps an unmapped storage first.
// NULL when it cannot be mapped.
void *storageResolvePtr(storage_t *storage, offset_t offset, uint64_t size);
// Sizes the file to the used region; 0 or errno.
[[nodiscard]] int storageTruncate(storage_t *storage);
// Length of one free list; -1 for a link outside the used region.
int64_t freeListVerify(storage_t *storage, uint32_t sizeClass);
void freeListProtect(storage_t *storage, uint32_t sizeClass);
// Grows the file for a block of blockSize bytes and remaps; false when it cannot grow.
bool _storageExpand(storage_t *storage, uint64_t blockSize);
