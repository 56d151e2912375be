// Shared by the directory-store files only: the guarded call every store operation makes, page
// access for writers, dirty marking, the room kept ahead of insertions, file names and the
// shadow copy both stores make. A guarded region skips destructors when it catches: the work
// passed in holds nothing that needs one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "base/KILog.h"
#include "common/storage/StorageSync.h"
#include "host/faults/ContentIndexExceptionHandler.h"
#include "paths/FileTree.h"

struct fd_ptr;

namespace ki::paths {

// How a guarded call ended.
enum class GuardEnd {
    kDone,     // the work returned; its value is in *value
    kFaulted,  // a fault on the mapping (the storage is closed by then)
    kChecked,  // a failed check (logged as an assertion): the store's data is not to be trusted
    kNoGuard,  // the thread could not be registered with the fault guard
};

constexpr int kEndFaulted = -1001;
constexpr int kEndChecked = -1002;

inline GuardEnd guard_end(int rc) {
    if (rc == 0) return GuardEnd::kDone;
    if (rc == kEndFaulted) return GuardEnd::kFaulted;
    if (rc == kEndChecked) return GuardEnd::kChecked;
    return GuardEnd::kNoGuard;
}

// Runs work() (returning int) with faults on the storage's mapping and failed checks caught.
template <class Work>
GuardEnd guarded_writer(storage_t *storage, int *value, Work &&work) {
    return guard_end(ci_guarded_call(sStorageExceptionCallbacks, storage, kEndFaulted, [&] {
        return ci_guarded_call(sAssertExceptionCallbacks, nullptr, kEndChecked, [&] {
            *value = work();
            return 0;
        });
    }));
}

// The same for a reader: faults inside the reader's window release the window.
template <class Work>
GuardEnd guarded_reader(storage_reader_t *reader, int *value, Work &&work) {
    return guard_end(ci_guarded_call(sStorageReaderExceptionCallbacks, reader, kEndFaulted, [&] {
        return ci_guarded_call(sAssertExceptionCallbacks, nullptr, kEndChecked, [&] {
            *value = work();
            return 0;
        });
    }));
}

// True while the storage has its mapping (a caught fault closes it).
inline bool storage_mapped(const storage_t *storage) {
    return !storage->closed && storage->_window1.memory != nullptr && storage->file != nullptr;
}

// Marks a store invalid ("%s marking invalid", once): writers refuse it from here on.
void mark_invalid(std::atomic<bool> &invalid, const char *operation);

// Store work on the mapped storage: work's result, or fallback when the storage is unmapped or
// the work did not finish; a failed check or a fault marks the store invalid.
template <class Work>
int run_guarded(storage_t *storage, std::atomic<bool> &invalid, const char *operation, int fallback,
                Work &&work) {
    if (!storage_mapped(storage)) return fallback;
    int value = fallback;
    const GuardEnd end = guarded_writer(storage, &value, work);
    if (end == GuardEnd::kDone) return value;
    if (end != GuardEnd::kNoGuard) mark_invalid(invalid, operation);
    return fallback;
}

// A malloc'd array for work inside a guarded region: declared outside the region, so that its
// destructor runs however the region ends, and grown inside it without exceptions.
template <class T>
struct GuardedArray {
    static_assert(std::is_trivially_copyable_v<T>);
    T *data = nullptr;
    size_t count = 0, capacity = 0;
    GuardedArray() = default;
    GuardedArray(const GuardedArray &) = delete;
    GuardedArray &operator=(const GuardedArray &) = delete;
    ~GuardedArray() { free(data); }
    // Room for need elements, doubling from first; false (nothing changed) without memory.
    bool reserve(size_t need, size_t first = 32) {
        if (need <= capacity) return true;
        size_t grown = capacity ? capacity : first;
        while (grown < need) grown *= 2;
        void *p = realloc(data, grown * sizeof(T));
        if (!p) return false;
        data = static_cast<T *>(p);
        capacity = grown;
        return true;
    }
    bool push(const T &value) {
        if (!reserve(count + 1)) return false;
        data[count++] = value;
        return true;
    }
};

// The page that a reference names, checked to lie inside the used region (bits 62 and 63 are
// ignored). Only for writers: a bad reference is a failed check.
uint8_t *page_at(storage_t *storage, offset_t reference);
inline StorePageHeader *page_header(void *page) { return static_cast<StorePageHeader *>(page); }
inline CIDirectory_t *page_items(void *page) {
    return reinterpret_cast<CIDirectory_t *>(static_cast<uint8_t *>(page) + 8);
}
inline offset_t *tree_slots(void *page) {
    return reinterpret_cast<offset_t *>(static_cast<uint8_t *>(page) + 8);
}
// The item at slot of the leaf page holder.
inline CIDirectory_t *item_at(storage_t *storage, offset_t holder, uint32_t slot) {
    return &page_items(page_at(storage, holder))[slot];
}

// The header page and its state word.
uint8_t *header_page(storage_t *storage);
uint32_t header_state(storage_t *storage);
// Dirty marks; afterwards the header's state word must read kIndexShutDownStateDirty.
void mark_page(storage_t *storage, const void *page);
void mark_offsets(storage_t *storage, const offset_t *offsets, uint32_t count);

// Grows the file ahead of an insertion so that every block the insertion may allocate (a split
// included) comes out of room that is already there: an insertion never stops half done for want
// of a block. 0, or ENOSPC with nothing changed.
[[nodiscard]] int reserve_room(storage_t *storage);

// A dirty vector with room for the first 1 GiB of a store.
void preset_dirty_vector(bit_vector *vector);

// prefix + name into out; false when it does not fit.
bool store_file_name(char *out, size_t size, const char *prefix, const char *name);

// The shadow copy of both stores: to the file's name + ".shadow" next to it, the chunks marked in
// the storage's dirty vector (all chunks when full), clearing each copied chunk's bit. 0,
// kKICanceledError, or an error number (-1 when none was set).
[[nodiscard]] int copy_store_to_shadow(storage_t *storage, bool full, const KICancelFlag *cancel);

// One step of a file replacement (a write flushed, a rename, an unlink): counts down
// gDirectoryStoreExitAfterSteps, ending the process when it reaches 0 (tests only).
void count_file_step();
// Flushes a directory's entries (after a rename in it); errors are logged, not returned.
void sync_directory(int dirfd);

}  // namespace ki::paths
