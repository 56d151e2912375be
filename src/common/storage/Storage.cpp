// Storage maps: set-up, the header, the block allocator and growth. Blocks are reached as window
// memory + offset; growth remaps the owner's window and detaches the readers' shared window, so
// that readers keep their old mapping and the next reader maps the new size.
#include "common/storage/Storage.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "common/files/fd_obj.h"
#include "base/KILog.h"
#include "common/storage/SizeClasses.h"
#include "common/storage/StorageInternal.h"
#include "common/streams/VInt.h"

namespace {

using ki::storage::kSizeClassCount;
using ki::storage::size_class;

constexpr uint64_t kGiB = 1073741824ull;
// Rounding unit for map sizes, length of the fallback page, and the first growth step of an empty
// file.
constexpr uint64_t kPageSize = 4096;

// Bytes a block of this class takes in the file, header included. With a base size of 0 they run
// from 8 for class 0 to 262144 for class 15.
uint64_t block_bytes(const storage_t *storage, uint32_t sizeClass) {
    return storage->baseSize + (8ull << sizeClass);
}

// Class of a request, with the checks every allocation shares.
uint32_t checked_class(const storage_t *storage, uint64_t inSize) {
    const uint64_t baseSize = storage->baseSize;
    // With base size 0, a request of 100 bytes gives class 4: 99 needs 7 bits, less 3 is 4, and 8
    // << 4 = 128 bytes hold it.
    const uint32_t idx = size_class(inSize, baseSize);
    // Class 15 is the last one, so a request may exceed the base size by at most 262144 bytes.
    KI_CHECK(__FILE__, idx < (16), "idx < (16)");
    const uint64_t rsize = 8ull << idx;
    KI_CHECK(__FILE__, inSize <= baseSize || rsize >= inSize - baseSize,
             "((uint32_t)8<<idx) >= inSize - baseSize");
    KI_CHECK(__FILE__, rsize + baseSize >= inSize, "rsize+baseSize >= inSize");
    return idx;
}

// Maps the storage on first use. The address holds only until the next growth, which replaces the
// mapping, so callers take it again after any allocation.
uint8_t *window_address(storage_t *storage, offset_t offset) {
    if (!storage->_window1.memory) (void)_storageMapInit(storage, true);
    return static_cast<uint8_t *>(storage->_window1.memory) + offset -
           storage->_window1.mappedStart;
}

// Links are copied with memcpy because a base size that is not a multiple of 8 puts blocks at
// unaligned offsets.
uint64_t read_link(storage_t *storage, offset_t offset) {
    uint64_t link;
    std::memcpy(&link, window_address(storage, offset), sizeof link);
    return link;
}

void write_link(storage_t *storage, offset_t offset, uint64_t link) {
    std::memcpy(window_address(storage, offset), &link, sizeof link);
}

// The storage as the buddy splitter sees it; written links go to the caller's dirty list.
struct StorageHeap {
    storage_t *storage;
    offset_t *dirtyList;
    uint32_t *dirtyCount;

    uint64_t base() const { return storage->baseSize; }
    uint64_t highest() const { return storage->highestFreeClass; }
    // Called when a search finds nothing, lowering the bound at each level on the way out. If
    // class 3 was the highest and classes 1 to 3 are empty, a search for class 0 sets 2, 1, then
    // 0, and later searches stop at once until a free raises it.
    void set_highest(uint32_t c) { storage->highestFreeClass = c; }
    uint64_t head(uint32_t c) const { return storage->freeLists[c]; }
    void set_head(uint32_t c, uint64_t offset) { storage->freeLists[c] = offset; }
    uint64_t link(uint64_t offset) { return read_link(storage, offset); }
    void set_link(uint64_t offset, uint64_t value) { write_link(storage, offset, value); }
    void written(uint64_t offset) {
        // Splitting from class 15 down to class 0 writes at most 15 links, which leaves one entry
        // for the old block that storageGrowOffset adds.
        if (dirtyList && *dirtyCount < kStorageDirtyListSize) dirtyList[(*dirtyCount)++] = offset;
    }
};

void unmap_window(storage_t *storage) {
    StorageWindow &w = storage->_window1;
    // The length comes from the window, not from _size, which may have changed since mapping. The
    // fallback window is 4 bytes long, but munmap works on whole pages and so releases its page.
    if (w.memory) munmap(w.memory, w.mappedEnd - w.mappedStart);
    // _storageMapInit insists on an empty window, so all three fields have to be cleared before a
    // remap.
    w = StorageWindow{};
}

// Carves a block at the end of the used region, growing the file first when it runs short.
offset_t carve(storage_t *storage, uint64_t block) {
    // Growth starts while there is still room for this block and another like it. With base size 0
    // and blocks of 128 bytes, a 4096-byte file grows once the used region reaches 3832, as 3832 +
    // 256 + 8 = 4096. _storageExpand computes its need from the same sum.
    if (storage->_freeRegion + 2 * block + storage->baseSize + 8 >= storage->_size &&
        !_storageExpand(storage, block))
        return 0;
    // The used region starts at 8 or later, so no carved block has offset 0 and 0 can stand for
    // failure.
    const offset_t result = storage->_freeRegion;
    storage->_freeRegion += block;
    return result;
}

uint64_t map_size_for(uint64_t requested, uint64_t fileSize) {
    // Rounds up to a page boundary strictly above the larger value: 0 gives 4096, 5000 gives 8192,
    // and an exact 4096 also gives 8192.
    return (std::max(requested, fileSize) + kPageSize) / kPageSize * kPageSize;
}

}  // namespace

namespace ki::storage {

// storageInit's work; checkUsed refuses a file shorter than the used region the record describes
// (a storage restored from its owner's header).
bool storage_setup(storage_t *storage, uint64_t initialSize, uint32_t baseSize,
                   uint64_t initialFreeRegion, uint64_t mapSize, fd_ptr *file, bool create,
                   int32_t advice, bool readOnly, bool fullWindowSync, int32_t version,
                   bool checkUsed) {
    if (!file) {
        kiLogError(LOG_CI, "storageInit - inFdPtr == NULL");
        return false;
    }
    // Without create these five fields must already hold the restored header, since the map size
    // and the checks below depend on them.
    if (create) {
        storage->baseSize = baseSize;
        storage->_freeRegion = std::max<uint64_t>(initialFreeRegion, 8);
        std::fill(std::begin(storage->freeLists), std::end(storage->freeLists), 0);
        storage->highestFreeClass = 0;
        storage->_size = initialSize;
    }
    storage->version = version;
    storage->advice = advice;
    storage->file = file;
    storage->mapSize = map_size_for(mapSize, storage->_size);
    storage->readOnly = readOnly;
    storage->windowReadOnly = readOnly;
    storage->fullWindowSync = fullWindowSync && !readOnly;
    storage->closed = 0;
    if (!create && checkUsed) {
        // Only the used region has to be present, because reading a mapped page beyond the end of
        // the file faults. A file shorter than _size but covering the used region is accepted, and
        // a writable one is extended below.
        struct stat st;
        if (fd_stat(file, &st) != 0) {
            kiLogError(LOG_CI, "storageInit - fstat error:%d", errno);
            return false;
        }
        if (static_cast<uint64_t>(st.st_size) < storage->_freeRegion) {
            kiLogError(LOG_CI, "storageInit - file has %lld bytes, %llu in use",
                       static_cast<long long>(st.st_size),
                       static_cast<unsigned long long>(storage->_freeRegion));
            // fd_stat succeeded here, so errno has to be set by hand for the caller.
            errno = EINVAL;
            return false;
        }
    }
    storage->readerState = new (std::nothrow) StorageReaderState;
    if (!storage->readerState) return false;
    // Mapping before sizing works because mmap accepts a range past the end of the file; only
    // touching it there would fault, and nothing does before the truncate below.
    bool ok = _storageMapInit(storage, false);
    if (ok && !readOnly) {
        // A new storage is cut to 0 first, so that old contents vanish and the extended file reads
        // as zeros. An existing one is only brought to its recorded size.
        if ((create && fd_truncate(file, 0) != 0) ||
            fd_truncate(file, static_cast<off_t>(storage->_size)) != 0) {
            kiLogError(LOG_CI, "ftruncate error %d", errno);
            ok = false;
        }
    }
    if (!ok) {
        // The clean-up may change errno, so the cause is kept across it. The file stays in the
        // record for storageClose to release.
        int err = errno;
        unmap_window(storage);
        delete storage->readerState;
        storage->readerState = nullptr;
        errno = err;
    }
    return ok;
}

}  // namespace ki::storage

void _storageInit(storage_t *storage, bool clear) {
    if (clear) std::memset(static_cast<void *>(storage), 0, sizeof *storage);
}

// The window and dirtyChunks are not reset here, so a fresh record has to be cleared first, by
// _storageInit or by restoring its header with clear set.
bool storageInit(storage_t *storage, uint64_t initialSize, uint32_t baseSize,
                 uint64_t initialFreeRegion, uint64_t mapSize, fd_ptr *file, bool create,
                 int32_t advice, bool readOnly, bool fullWindowSync, int32_t version) {
    return ki::storage::storage_setup(storage, initialSize, baseSize, initialFreeRegion, mapSize,
                                      file, create, advice, readOnly, fullWindowSync, version,
                                      true);
}

void storageReadInit(storage_t *storage, fd_ptr *file, uint64_t size, uint64_t mapSize) {
    storage->file = file;
    // Counting the whole file as used lets storageResolvePtr accept any offset in it.
    storage->_freeRegion = size;
    storage->_size = size;
    storage->mapSize = map_size_for(mapSize, size);
    storage->readOnly = 1;
    storage->windowReadOnly = 1;
    storage->fullWindowSync = 0;
    storage->closed = 0;
    // An existing reader state is kept. If the allocation fails the pointer stays null, which
    // storageClose and storageTruncate allow for.
    if (!storage->readerState) storage->readerState = new (std::nothrow) StorageReaderState;
}

void storageMapInit(storage_t *storage) { (void)_storageMapInit(storage, true); }

bool _storageMapInit(storage_t *storage, bool fallback) {
    StorageWindow &w = storage->_window1;
    // Mapping over a live window would leak it, so callers unmap first.
    KI_CHECK(__FILE__, w.mappedStart == 0 && w.mappedEnd == 0 && w.memory == nullptr,
             "inStorage->_window1.mappedStart==0&&inStorage->_window1.mappedStart==0&&"
             "inStorage->_window1.memory==((void*)0)");
    // An empty file has nothing to map; the first growth or access maps it.
    if (storage->_size == 0) return true;
    const int prot = storage->readOnly ? PROT_READ : PROT_READ | PROT_WRITE;
    void *memory =
        storage->file ? fd_mmap(storage->file, storage->_size, prot, MAP_SHARED, 0) : MAP_FAILED;
    if (memory != MAP_FAILED) {
        w = StorageWindow{memory, 0, storage->_size};
        kiLogDebug(LOG_CI, "mmap (%p) %llx-%llx", static_cast<void *>(storage), 0ull,
                   static_cast<unsigned long long>(storage->_size));
        return true;
    }
    // Taken before logging, which may change errno. A record without a file reports EBADF.
    const int err = storage->file ? errno : EBADF;
    kiLogError(LOG_CI, "mmap(%p, offset: %llx, size: %ld) error:%d, fSize:%lld",
               static_cast<void *>(storage), 0ull, static_cast<long>(storage->_size), err,
               static_cast<long long>(storage->_freeRegion));
    if (!fallback) {
        errno = err;
        return false;
    }
    void *page = mmap(nullptr, kPageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    KI_FD_CHECK(storage->file, page != MAP_FAILED,
                "mmap(%p, offset: %llx, size: %ld) error:%d, fSize:%lld", "%p %ld %d",
                static_cast<void *>(storage), static_cast<long>(storage->_size), err);
    // Recorded before the write below, because a guarded region may leave this function at the
    // fault; unmap_window can then still find the page.
    w = StorageWindow{page, 0, 4};
    // Faults inside the window: the caller's guarded region returns its error from here.
    *static_cast<volatile int *>(page) = 1;
    return false;
}

void storageClose(storage_t *storage) {
    // A second call stops here, so the file and reader state are released once.
    if (storage->closed) return;
    unmap_window(storage);
    if (storage->file) {
        const double used = storage->_size ? storage->_freeRegion * 100.0 / storage->_size : 0.0;
        kiLogInfo(LOG_CI, "Memsize: %uKB %f%% used", static_cast<uint32_t>(storage->_size) / 1024,
                  used);
        fd_release(storage->file);
        storage->file = nullptr;
    }
    if (storage->readerState) {
        // The shared window has to go while the reader state still exists. No new size is passed,
        // unlike in _storageExpand.
        ki::storage::detach_shared_window(storage, nullptr);
        delete storage->readerState;
        storage->readerState = nullptr;
    }
    bit_vector_free(&storage->dirtyChunks);
    storage->closed = 1;
}

void storageMakeReadOnly(storage_t *storage) { fd_make_readonly(storage->file); }

void storageUnmap(storage_t *storage) {
    StorageWindow &w = storage->_window1;
    // The flush is best effort: its result is dropped and the window goes either way. Without
    // fullWindowSync the kernel writes the shared pages back in its own time.
    if (storage->fullWindowSync && !storage->readOnly && w.memory)
        (void)ki::storage::storage_msync(w.memory, w.mappedEnd - w.mappedStart, MS_SYNC);
    unmap_window(storage);
}

// ---- Header ----

void storageHeaderStore(storage_t *storage, uint8_t *&cursor) {
    // All heads are checked before the first byte is written, so the cursor has not moved when a
    // check fails.
    for (uint64_t head : storage->freeLists)
        KI_CHECK(__FILE__, head == 0 || head < storage->_freeRegion,
                 "(head==0) || (head < storage->_freeRegion)", "offset: 0x%lld, freeRegion: 0x%lld",
                 static_cast<long long>(head), static_cast<long long>(storage->_freeRegion));
    // storageHeaderRestore reads in this same order. Nothing here checks the buffer, which needs
    // room for kStorageHeaderMaxBytes. highestFreeClass is not stored, so after a cleared restore,
    // splitting waits until a free raises it.
    storeVInt64(cursor, storage->baseSize);
    storeVInt64(cursor, storage->_freeRegion);
    storeVInt64(cursor, storage->_size);
    for (uint64_t head : storage->freeLists) storeVInt64(cursor, head);
}

bool storageHeaderRestore(storage_t *storage, const uint8_t *&cursor, const uint8_t *end,
                          bool clear) {
    // Clearing wipes the file and window pointers without releasing them, so a storage in use has
    // to be closed before.
    _storageInit(storage, clear);
    bool malformed = false;
    const uint32_t baseSize = restoreVInt32(cursor, end, &malformed);
    // Values are gathered in locals, so a malformed varint or a bad head leaves these fields of
    // the record as they were.
    uint64_t freeRegion = 0, size = 0, heads[kSizeClassCount] = {};
    if (!malformed) freeRegion = restoreVInt64(cursor, end, &malformed);
    if (!malformed) size = restoreVInt64(cursor, end, &malformed);
    for (uint32_t i = 0; i < kSizeClassCount && !malformed; ++i)
        heads[i] = restoreVInt64(cursor, end, &malformed);
    if (malformed) {
        kiLogError(LOG_CI, "invalid storage data");
        return false;
    }
    // Only the heads are checked here; the links behind them are followed by freeListVerify. A
    // head of 0 is an empty list.
    for (uint64_t head : heads) {
        if (head != 0 && head >= freeRegion) {
            kiLogError(LOG_CI, "offset(%lld) < freeRegion (%lld)", static_cast<long long>(head),
                       static_cast<long long>(freeRegion));
            kiLogError(LOG_CI, "invalid storage data");
            return false;
        }
    }
    storage->baseSize = baseSize;
    storage->_freeRegion = freeRegion;
    storage->_size = size;
    std::copy(std::begin(heads), std::end(heads), storage->freeLists);
    // This last test comes after the assignments, so a false result can leave the new values in
    // the record.
    return size >= freeRegion;
}

// ---- Blocks ----

offset_t storageAllocOffset(storage_t *storage, uint64_t size, offset_t *dirtyList,
                            uint32_t *dirtyCount) {
    *dirtyCount = 0;
    const uint32_t idx = checked_class(storage, size);
    // The class's own list comes first, then a split of a larger block, and the end of the used
    // region last, so the file grows only when no free block serves.
    offset_t result = storage->freeLists[idx];
    if (result) {
        // Taking the head only reads its link, so nothing goes on the dirty list.
        storage->freeLists[idx] = read_link(storage, result);
    } else {
        StorageHeap heap{storage, dirtyList, dirtyCount};
        // Example with base size 0 and class 0 wanted, when only class 2 has a block, at 64: its
        // upper half at 80 goes to class 1, then 72 goes to class 0, and 64 is returned. The dirty
        // list receives 80 and 72.
        result = ki::storage::take_buddy(heap, idx);
        if (!result) result = carve(storage, block_bytes(storage, idx));
        if (!result) return 0;
    }
    KI_CHECK(__FILE__, result < storage->_freeRegion, "result < inStorage->_freeRegion");
    return result;
}

offset_t storageAllocOffsetFromEnd(storage_t *storage, uint64_t size) {
    // No link is written on this path, hence no dirty list.
    return carve(storage, block_bytes(storage, checked_class(storage, size)));
}

void storageFreeOffset(storage_t *storage, offset_t inOffset, uint64_t inSize) {
    const uint64_t baseSize = storage->baseSize;
    // The requested size and the full block size give the same class: with base size 0, both 100
    // and 128 give class 4. Either may be passed.
    const uint32_t idx = size_class(inSize, baseSize);
    KI_CHECK(__FILE__, idx < (16), "idx < (16)");
    const uint64_t rsize = 8ull << idx;
    KI_CHECK(__FILE__, inSize <= baseSize || inSize - baseSize <= rsize,
             "inSize - baseSize <= rsize");
    KI_CHECK(__FILE__, inOffset < storage->_size, "inOffset < inStorage->_size");
    // The last block just moves the end back and gets no link. Free blocks now at the end stay on
    // their lists; neighbours are not merged.
    if (inOffset + baseSize + rsize == storage->_freeRegion) {
        storage->_freeRegion = inOffset;
        return;
    }
    // The link must take the old head before the head is replaced, or the rest of the list would
    // be lost.
    write_link(storage, inOffset, storage->freeLists[idx]);
    storage->freeLists[idx] = inOffset;
    storage->highestFreeClass = std::max<uint64_t>(storage->highestFreeClass, idx);
}

bool storageExtendOffset(storage_t *storage, offset_t offset, uint64_t oldSize, uint64_t newSize) {
    if (offset + oldSize == storage->_freeRegion) {
        // The last block can use only what the file already has; this function never grows it.
        if (offset + newSize > storage->_size) return false;
        storage->_freeRegion = offset + newSize;
        return true;
    }
    if (newSize <= oldSize) return true;
    if (newSize > 2 * oldSize) return false;
    const uint32_t idx = size_class(oldSize, storage->baseSize);
    // The right-hand neighbour can be absorbed only as head of its list, since the list is singly
    // linked. With base size 0, a 32-byte block at 64 grows to 64 bytes if class 2 starts at 96.
    if (idx >= kSizeClassCount || storage->freeLists[idx] != offset + oldSize) return false;
    storage->freeLists[idx] = read_link(storage, offset + oldSize);
    return true;
}

offset_t storageGrowOffset(storage_t *storage, offset_t offset, uint64_t oldSize, uint64_t newSize,
                           offset_t *dirtyList, uint32_t *dirtyCount) {
    *dirtyCount = 0;
    const uint32_t oldIdx = checked_class(storage, oldSize);
    const uint32_t newIdx = checked_class(storage, newSize);
    KI_CHECK(__FILE__, oldIdx <= newIdx, "oldIdx <= newIdx");
    if (oldIdx == newIdx) return offset;
    // Freeing writes at most the block's first 8 bytes (its link); the rest stays in place, and
    // no allocation of a larger class can hand out the freed block, so the contents are copied
    // from where they are after the allocation.
    const uint64_t savedHead = storage->freeLists[oldIdx];
    // A failed search for a buddy lowers this bound, so undoing the free has to bring it back too.
    const uint64_t savedHighest = storage->highestFreeClass;
    const uint64_t savedFreeRegion = storage->_freeRegion;
    const uint64_t savedFirst = read_link(storage, offset);
    // Freeing first lets a block at the end of the used region give its space back, so carving may
    // return the very same offset and the block grows in place.
    storageFreeOffset(storage, offset, oldSize);
    const offset_t fresh = storageAllocOffset(storage, newSize, dirtyList, dirtyCount);
    // Nothing was taken from a list on failure, so restoring the three fields and the first 8
    // bytes, which the link may have overwritten, undoes the free.
    if (!fresh) {
        storage->freeLists[oldIdx] = savedHead;
        storage->highestFreeClass = savedHighest;
        storage->_freeRegion = savedFreeRegion;
        write_link(storage, offset, savedFirst);
        return 0;
    }
    // Both addresses are taken after the allocation, since it may have remapped the window.
    uint8_t *to = window_address(storage, fresh);
    const uint8_t *from = window_address(storage, offset);
    std::memmove(to, from, oldSize);
    // The copied first 8 bytes may be the free-list link, so the saved contents replace them.
    std::memcpy(to, &savedFirst, sizeof savedFirst);
    if (*dirtyCount < kStorageDirtyListSize) dirtyList[(*dirtyCount)++] = offset;
    return fresh;
}

void *storageResolvePtr(storage_t *storage, offset_t inOffset, uint64_t inSize) {
    KI_CHECK(__FILE__, inOffset < storage->_freeRegion, "inOffset<inStorage->_freeRegion",
             "offset:%lld, free_region:%lld", static_cast<long long>(inOffset),
             static_cast<long long>(storage->_freeRegion));
    const bool check_size = inSize != 0;
    KI_CHECK(__FILE__, !check_size || inOffset + inSize <= storage->_freeRegion,
             "!check_size||inOffset+inSize<=inStorage->_freeRegion",
             "offset:%lld, size:%lld, free_region:%lld", static_cast<long long>(inOffset),
             static_cast<long long>(inSize), static_cast<long long>(storage->_freeRegion));
    StorageWindow &w = storage->_window1;
    if (!w.memory) {
        // A request for one byte at offset 0 gets NULL when mapping fails; any other gets the
        // fallback page and its fault.
        const bool fallback = !(inOffset == 0 && inSize == 1);
        // For an empty file _storageMapInit returns true without mapping anything, so the window
        // is tested as well.
        if (!_storageMapInit(storage, fallback) || !w.memory) return nullptr;
    }
    // The window can be shorter than the used region, as the 4-byte fallback window is.
    if (inOffset < w.mappedStart || inOffset + inSize > w.mappedEnd) return nullptr;
    return static_cast<uint8_t *>(w.memory) + (inOffset - w.mappedStart);
}

int storageTruncate(storage_t *storage) {
    if (storage->readOnly) return EPERM;
    // The window is not remapped: its old length still serves for unmapping, but pages past the
    // new end now fault. The next carve finds no spare room and grows the file again.
    if (fd_truncate(storage->file, static_cast<off_t>(storage->_freeRegion)) != 0) {
        const int err = errno;
        kiLogError(LOG_CI, "ftruncate error %d", err);
        return err;
    }
    if (storage->readerState) {
        std::unique_lock hold(storage->readerState->lock);
        storage->_size = storage->_freeRegion;
    } else {
        storage->_size = storage->_freeRegion;
    }
    return 0;
}

int64_t freeListVerify(storage_t *storage, uint32_t sizeClass) {
    if (sizeClass >= kSizeClassCount) return -1;
    // A list longer than the used region could hold has a cycle.
    const uint64_t most = storage->_freeRegion / block_bytes(storage, sizeClass);
    int64_t length = 0;
    for (uint64_t at = storage->freeLists[sizeClass]; at; at = read_link(storage, at)) {
        // Tested before the loop reads the link at this offset, so a bad link is never followed.
        if (at >= storage->_freeRegion || static_cast<uint64_t>(length) >= most) {
            kiLogError(LOG_STORE, "head:0x%llx, freeRegion: 0x%llx",
                       static_cast<unsigned long long>(at),
                       static_cast<unsigned long long>(storage->_freeRegion));
            return -1;
        }
        ++length;
    }
    return length;
}

void freeListProtect(storage_t *, uint32_t) {}

bool _storageExpand(storage_t *storage, uint64_t blockSize) {
    if (storage->readOnly || !storage->file) return false;
    const uint64_t needed = storage->baseSize + 2 * blockSize + storage->_freeRegion + 8;
    const uint64_t size = storage->_size;
    uint64_t step;
    if (size < kGiB) {
        // The step doubles, not the size: with 4096 bytes and 20000 needed it goes 4096, 8192,
        // 16384, and the file becomes 20480 bytes.
        step = size ? size : kPageSize;
        while (size + step <= needed) step *= 2;
    } else {
        step = kGiB;
        while (size + step <= needed) step += kGiB;
    }
    while (fd_truncate(storage->file, static_cast<off_t>(size + step)) != 0) {
        kiLogError(LOG_CI, "ftruncate(%lld) error:%d", static_cast<long long>(size + step), errno);
        // When the file system refuses the full step, smaller ones are tried as long as they still
        // cover the need.
        step /= 2;
        if (step == 0 || size + step < needed) {
            const int err = errno;
            char path[1024];
            const char *real = fd_realpath(storage->file, path);
            kiLogError(LOG_CI, "_storageExpand %s error:%d", real ? real : "", err);
            errno = err;
            return false;
        }
    }
    const uint64_t grown = size + step;
    // This function does not assign _size itself, yet the remap below uses it, so the grown size
    // is handed over here, before the window is replaced.
    ki::storage::detach_shared_window(storage, &grown);
    // A storage that is not mapped stays so, and its next access maps the new size. Otherwise all
    // addresses taken from the old window end here.
    if (storage->_window1.memory) {
        unmap_window(storage);
        storage->mapSize = grown;
        (void)_storageMapInit(storage, true);
    }
    return true;
}
