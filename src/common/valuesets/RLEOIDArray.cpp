// Object-id arrays: a 64-bit value set under a read-write lock, as a runtime type of the object
// framework, with its iterator and its file and flattened forms. Exported through src/api.
// Lock order: an array used as the duplicates set of another is locked before it.
#include "common/valuesets/RLEOIDArray.h"

#include "base/KIAlloc.h"
#include "base/KILog.h"
#include "common/sort/qsort_oids.h"
#include "common/streams/StoreStream.h"
#include "common/valuesets/KIReadWriteLock.h"
#include "common/valuesets/KIValueSetSerialize.h"
#include "common/valuesets/RLEOIDArrayInternal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

using namespace ki::vs;

// Puts a value set, its lock and its allocator into one reference-counted runtime object. Queries,
// listings and the write to a file or buffer hold the lock shared, and changes hold it exclusively
// for a whole batch, so a batch sees or makes its changes as one step. Unsorted batches are copied
// and sorted first, then merged through the same sorted insert as the others. An iterator keeps
// the shared lock between calls, so writers wait until it is exhausted or destroyed. Arrays read
// from stored bytes are filled before the caller gets them, and are released if reading fails.
struct __RLEOIDArray {
    // Must stay the first member: the runtime's object pointer is cast straight to this struct in
    // array_init and array_finalize.
    TSRuntimeBase base;
    KIReadWriteLock lock;
    KIValueSet64 set;          // guarded by lock, except in the _locked calls
    TSAllocatorRef allocator;  // retained; every allocation of set
};

// A plain heap object, not a runtime one: it ends with rle_iterator_destroy, not TSRelease.
struct __RLEOIDIterator {
    KIValueSetIterator<uint64_t> it;
    RLEOIDArrayRef array;  // retained with its read lock held; nullptr once released
    explicit __RLEOIDIterator(RLEOIDArrayRef a) : it(&a->set), array(a) {}
};

namespace {

// The object's storage is not built by a C++ constructor, so the lock is constructed in place here
// and array_finalize has to call its destructor by hand.
void array_init(TSTypeRef obj) {
    auto *a = static_cast<__RLEOIDArray *>(const_cast<void *>(obj));
    new (&a->lock) KIReadWriteLock();
}

// The set goes first because its memory came from the allocator; releasing the allocator earlier
// could leave the set freeing into an object that is gone. The allocator may be null.
void array_finalize(TSTypeRef obj) {
    auto *a = static_cast<__RLEOIDArray *>(const_cast<void *>(obj));
    KIValueSetDestroy(&a->set);
    a->lock.~KIReadWriteLock();
    if (a->allocator) TSRelease(a->allocator);
}

const TSRuntimeClass kArrayClass = {0,       "RLEOIDArray", array_init, array_finalize,
                                    nullptr, nullptr,       nullptr};

RLEOIDMutableArrayRef make_array(TSAllocatorRef allocator) {
    return create_set_object<__RLEOIDArray>(allocator, rle_oid_array_type_id());
}

// errno is assigned last so that nothing done while storing the text can replace it.
void set_error(const char *text, int err) {
    _ki_set_error_str(text);
    errno = err;
}

// The block comes from malloc, so the default delete[] of unique_ptr would not match it.
struct FreeOids {
    void operator()(oid_t *oids) const { free(oids); }
};
using SortedCopy = std::unique_ptr<oid_t[], FreeOids>;

// A sorted heap copy of the caller's oids; nullptr when it cannot be allocated.
SortedCopy sorted_copy(const oid_t *oids, TSIndex count) {
    // The division keeps the byte count from wrapping. A wrapped product would give a small block
    // that the sort, which goes by count, would run past. Callers have already turned away counts
    // of zero or less, so the cast to size_t keeps the value.
    SortedCopy copy(size_t(count) <= SIZE_MAX / sizeof(oid_t)
                        ? static_cast<oid_t *>(malloc(size_t(count) * sizeof(oid_t)))
                        : nullptr);
    // On failure the callers add none of the batch, and the error text and errno are what tells
    // the caller of the API so.
    if (copy == nullptr) {
        kiLogError(LOG_GENERAL, "no memory to sort %ld oids", long(count));
        set_error("RLEOIDArrayAddOids: no memory to sort the oids", ENOMEM);
        return nullptr;
    }
    memcpy(copy.get(), oids, size_t(count) * sizeof(oid_t));
    ki::sort_oids(copy.get(), count);
    return copy;
}

// The fill of a listing: never past the block, which was sized by the count before the walk.
struct FillCursor {
    oid_t *next;
    oid_t *end;
};

// Cuts each batch to the room left: with 3 slots free, a batch of 5 copies 3 and later ones copy
// 0. The memcpy relies on oid_t having the same size as the set's uint64_t values.
bool add_oids(const uint64_t *values, size_t n, void *context) {
    auto *cursor = static_cast<FillCursor *>(context);
    n = std::min(n, size_t(cursor->end - cursor->next));
    memcpy(cursor->next, values, n * sizeof(oid_t));
    cursor->next += n;
    return false;
}

}  // namespace

// The function-local static registers the class once, on first use, even when several threads
// arrive together.
TSTypeID ki::vs::rle_oid_array_type_id() {
    static const TSTypeID id = TSRuntimeRegisterClass(&kArrayClass);
    return id;
}

// No lock is taken, since no other thread can have the new array yet. Values go in one at a time,
// so the input needs no order.
RLEOIDArrayRef ki::rle_array_create(TSAllocatorRef allocator, const oid_t *oids, TSIndex count) {
    RLEOIDMutableArrayRef a = make_array(allocator);
    if (a == nullptr) return a;
    for (TSIndex i = 0; i < count; ++i) KIValueSetInsert(&a->set, oids[i]);
    return a;
}

RLEOIDMutableArrayRef ki::rle_array_create_mutable(TSAllocatorRef allocator) {
    return make_array(allocator);
}

// The new array is made before the source is locked, which keeps that lock to the copy itself.
// Only the source needs locking, as the copy is still private to this call.
RLEOIDMutableArrayRef ki::rle_array_create_mutable_copy(TSAllocatorRef allocator,
                                                        RLEOIDArrayRef source) {
    RLEOIDMutableArrayRef a = make_array(allocator);
    if (a == nullptr) return a;
    std::shared_lock<KIReadWriteLock> hold(source->lock);
    if (!KIValueSetCopy(&a->set, &source->set)) {
        kiLogError(LOG_GENERAL, "no memory to copy an oid array");
        TSRelease(a);
        return nullptr;
    }
    return a;
}

bool ki::rle_array_contains_oid(RLEOIDArrayRef array, oid_t oid) {
    std::shared_lock<KIReadWriteLock> hold(array->lock);
    return KIValueSetContains(&array->set, oid);
}

// Bits are only set, never cleared, so a bit for an absent oid keeps whatever value the caller
// gave it.
void ki::rle_array_contains_oids(RLEOIDArrayRef array, const oid_t *oids, TSIndex count,
                                 TSMutableBitVectorRef bits) {
    std::shared_lock<KIReadWriteLock> hold(array->lock);
    for (TSIndex i = 0; i < count; ++i)
        if (KIValueSetContains(&array->set, oids[i])) TSBitVectorSetBitAtIndex(bits, i, 1);
}

// Matches become 0 in place, so length and positions stay as they were: {5, 7, 9} against a set
// holding only 7 becomes {5, 0, 9}.
void ki::rle_array_clear_contained_oids(RLEOIDArrayRef array, oid_t *oids, TSIndex count) {
    std::shared_lock<KIReadWriteLock> hold(array->lock);
    for (TSIndex i = 0; i < count; ++i)
        if (KIValueSetContains(&array->set, oids[i])) oids[i] = 0;
}

// The mirror of the call above: {5, 7, 9} against a set holding only 7 becomes {0, 7, 0}.
void ki::rle_array_clear_uncontained_oids(RLEOIDArrayRef array, oid_t *oids, TSIndex count) {
    std::shared_lock<KIReadWriteLock> hold(array->lock);
    for (TSIndex i = 0; i < count; ++i)
        if (!KIValueSetContains(&array->set, oids[i])) oids[i] = 0;
}

// Takes no lock, so the caller must make sure that no writer can change the set during the call.
bool ki::rle_array_contains_oid_locked(RLEOIDArrayRef array, oid_t oid) {
    return KIValueSetContains(&array->set, oid);
}

void ki::rle_array_add_oid(RLEOIDMutableArrayRef array, oid_t oid) {
    std::lock_guard<KIReadWriteLock> hold(array->lock);
    KIValueSetInsert(&array->set, oid);
}

// The caller must have exclusive use of the array. Unlike rle_array_add_oid, this passes on the
// result of the insert.
bool ki::rle_array_add_oid_locked(RLEOIDMutableArrayRef array, oid_t oid) {
    return KIValueSetInsert(&array->set, oid);
}

// The oids must already be in ascending order. The early return also keeps a negative count from
// turning into a huge size_t.
void ki::rle_array_add_sorted_oids(RLEOIDMutableArrayRef array, const oid_t *oids, TSIndex count) {
    if (count <= 0) return;
    std::lock_guard<KIReadWriteLock> hold(array->lock);
    _KIValueSetAddSortedValues(&array->set, oids, size_t(count), nullptr);
}

// The copy and sort happen before the lock is taken, so other threads are kept out only for the
// merge.
void ki::rle_array_add_oids(RLEOIDMutableArrayRef array, const oid_t *oids, TSIndex count) {
    if (count <= 0) return;
    SortedCopy sorted = sorted_copy(oids, count);
    if (sorted == nullptr) return;
    std::lock_guard<KIReadWriteLock> hold(array->lock);
    _KIValueSetAddSortedValues(&array->set, sorted.get(), size_t(count), nullptr);
}

// A return of 0 can mean that nothing was new or that the sorted copy could not be made; the
// second case sets errno to ENOMEM.
TSIndex ki::rle_array_add_oids_with_duplicates(RLEOIDMutableArrayRef array, const oid_t *oids,
                                               TSIndex count, RLEOIDMutableArrayRef duplicates) {
    if (count <= 0) return 0;
    SortedCopy sorted = sorted_copy(oids, count);
    if (sorted == nullptr) return 0;
    return rle_array_add_sorted_oids_with_duplicates(array, sorted.get(), count, duplicates);
}

TSIndex ki::rle_array_add_sorted_oids_with_duplicates(RLEOIDMutableArrayRef array,
                                                      const oid_t *oids, TSIndex count,
                                                      RLEOIDMutableArrayRef duplicates) {
    if (count <= 0) return 0;
    size_t added;
    if (duplicates == nullptr || duplicates == array) {
        // An array that is its own duplicates set already holds every duplicate: one lock.
        std::lock_guard<KIReadWriteLock> hold(array->lock);
        added = _KIValueSetAddSortedValues(&array->set, oids, size_t(count), nullptr);
    } else {
        // Both locks are exclusive because the one pass may write to both sets.
        std::lock_guard<KIReadWriteLock> holdDuplicates(duplicates->lock);
        std::lock_guard<KIReadWriteLock> hold(array->lock);
        added = _KIValueSetAddSortedValues(&array->set, oids, size_t(count), &duplicates->set);
    }
    return TSIndex(added);
}

void ki::rle_array_remove_oid(RLEOIDMutableArrayRef array, oid_t oid) {
    std::lock_guard<KIReadWriteLock> hold(array->lock);
    KIValueSetRemove(&array->set, oid);
}

void ki::rle_array_remove_oids(RLEOIDMutableArrayRef array, const oid_t *oids, TSIndex count) {
    std::lock_guard<KIReadWriteLock> hold(array->lock);
    for (TSIndex i = 0; i < count; ++i) KIValueSetRemove(&array->set, oids[i]);
}

// Counts the oids that were really present and marks their positions. Flags are only ever set to
// 1, so the caller clears them beforehand. With a set {3, 4} and oids {4, 9, 4}, the first 4 is
// removed and flagged, the second is already gone, and the result is 1.
TSIndex ki::rle_array_remove_oids_with_existence(RLEOIDMutableArrayRef array, const oid_t *oids,
                                                 TSIndex count, uint8_t *flags) {
    TSIndex removed = 0;
    std::lock_guard<KIReadWriteLock> hold(array->lock);
    for (TSIndex i = 0; i < count; ++i) {
        if (!KIValueSetRemove(&array->set, oids[i])) continue;
        ++removed;
        if (flags) flags[i] = 1;
    }
    return removed;
}

// The callback runs for every oid in input order, with false for those that were absent. It is
// called with the write lock held, so it must not use this array through calls that take the lock.
void ki::rle_array_remove_sorted_oids(RLEOIDMutableArrayRef array, const oid_t *oids, TSIndex count,
                                      RLEOIDArrayRemovalCallback callback, void *context) {
    std::lock_guard<KIReadWriteLock> hold(array->lock);
    for (TSIndex i = 0; i < count; ++i) {
        bool was = KIValueSetRemove(&array->set, oids[i]);
        if (callback) callback(oids[i], was, context);
    }
}

void ki::rle_array_clear(RLEOIDMutableArrayRef array) {
    std::lock_guard<KIReadWriteLock> hold(array->lock);
    KIValueSetClear(&array->set);
}

TSIndex ki::rle_array_oid_count(RLEOIDArrayRef array, TSIndex limit) {
    std::shared_lock<KIReadWriteLock> hold(array->lock);
    // Leaves count their runs whole, so a set holding long runs is counted quickly.
    uint64_t n = KIValueSetCount(&array->set, limit > 0 ? uint64_t(limit) : 0);
    // The set counts in unsigned 64 bits; without the cap, a count above the largest signed long
    // would come out negative.
    return TSIndex(std::min<uint64_t>(n, uint64_t(~0ul >> 1)));
}

// Counting and copying share one hold of the lock, so the block still fits when it is filled. The
// caller frees the block with free. For an empty set no block is made and *outOids is left as it
// was, so the count has to be looked at first.
void ki::rle_array_all_oids(RLEOIDArrayRef array, oid_t **outOids, TSIndex *outCount) {
    std::shared_lock<KIReadWriteLock> hold(array->lock);
    uint64_t count = KIValueSetCount(&array->set, ~uint64_t(0));
    if (outOids && count > 0) {
        // The count comes from the stored runs: an array read from damaged bytes can describe
        // billions of ids, more than any buffer this call could hand back.
        size_t bytes = 0;
        auto *buffer = ki_block_fits(count, sizeof(oid_t), &bytes)
                           ? static_cast<oid_t *>(malloc(bytes))
                           : nullptr;
        if (buffer == nullptr) {
            kiLogError(LOG_GENERAL, "no memory for %llu oids", (unsigned long long)count);
            set_error("RLEOIDArrayGetAllOids: too many oids to list", ENOMEM);
            return;
        }
        FillCursor cursor{buffer, buffer + count};
        KIValueSetIterate<uint64_t>(&array->set, add_oids, &cursor, 1024);
        // The reported count is what was really copied, so the caller never reads a slot that was
        // not filled.
        count = uint64_t(cursor.next - buffer);
        *outOids = buffer;
    }
    if (outCount) *outCount = TSIndex(std::min<uint64_t>(count, uint64_t(~0ul >> 1)));
}

bool ki::rle_array_is_empty(RLEOIDArrayRef array) {
    std::shared_lock<KIReadWriteLock> hold(array->lock);
    return KIValueSetIsEmpty(&array->set);
}

// The array is retained before it is locked, so it outlives the hold. A thread that changes the
// array while its own iterator still has the hold would wait for itself.
RLEOIDIteratorRef ki::rle_iterator_create(RLEOIDArrayRef array) {
    auto *it = new (std::nothrow) __RLEOIDIterator(array);
    if (it == nullptr) return nullptr;
    TSRetain(array);
    array->lock.lock_shared();
    return it;
}

// Clearing the field makes a second call do nothing, so both the end of the iteration and destroy
// can come here. The unlock must precede the release, which may destroy the array and the lock
// inside it.
static void release_hold(RLEOIDIteratorRef it) {
    if (it->array == nullptr) return;
    RLEOIDArrayRef a = it->array;
    it->array = nullptr;
    a->lock.unlock_shared();
    TSRelease(a);
}

// A batch shorter than n does not end the iteration; only a call that yields 0 does, and it drops
// the lock at once. Later calls return 0 without touching the array.
TSIndex ki::rle_iterator_next(RLEOIDIteratorRef it, oid_t *buffer, TSIndex n) {
    if (it->array == nullptr) return 0;
    size_t got = (n > 0 && buffer != nullptr) ? it->it.Next(buffer, size_t(n)) : 0;
    if (got == 0) release_hold(it);
    return TSIndex(got);
}

void ki::rle_iterator_destroy(RLEOIDIteratorRef it) {
    release_hold(it);
    delete it;
}

// Writes at *offset, or at 0 without one, and moves *offset past the data only on success. Returns
// 0 or an error number.
int ki::rle_array_serialize(RLEOIDArrayRef array, int fd, off_t *offset) {
    store_stream_t stream;
    if (!store_stream_init_fd(&stream, fd, offset ? *offset : 0, true)) {
        // EIO stands in when the stream recorded no error, so that a failure is never returned as
        // 0.
        int err = stream.error ? stream.error : EIO;
        set_error("RLEOIDArraySerialize: cannot write", err);
        return err;
    }
    {
        std::shared_lock<KIReadWriteLock> hold(array->lock);
        KIValueSetSerialize(&array->set, &stream);
    }
    // The writing calls report nothing themselves; errors stay in the stream and are collected
    // here, after the array is unlocked.
    int err = store_stream_flush(&stream, false);
    if (err == 0 && offset) *offset = off_t(stream.offset);
    store_stream_destroy(&stream);
    if (err) {
        kiLogError(LOG_GENERAL, "oid array write failed: %d", err);
        set_error("RLEOIDArraySerialize: write failed", err);
    }
    return err;
}

RLEOIDArrayRef ki::rle_array_deserialize(TSAllocatorRef allocator, int fd, off_t *offset) {
    store_stream_t stream;
    if (!store_stream_init_fd(&stream, fd, offset ? *offset : 0, false)) {
        set_error("RLEOIDArrayDeserialize: cannot read", stream.error ? stream.error : EIO);
        return nullptr;
    }
    RLEOIDMutableArrayRef a = make_array(allocator);
    off_t next = 0;
    // A failed creation is given a read error code too, so the one failure path below serves both
    // cases.
    int err = a ? KIValueSetReadStream(&a->set, &stream, &next) : kReadNoMemory;
    store_stream_destroy(&stream);
    if (err) {
        kiLogError(LOG_GENERAL, "oid array at %lld unreadable: %d",
                   (long long)(offset ? *offset : 0), err);
        if (a) TSRelease(a);
        struct stat st;
        // After a failure the offset moves to the end of the file, so a caller reading arrays one
        // after another does not meet the same bytes again.
        if (offset && fstat(fd, &st) == 0) *offset = st.st_size;
        // Comes after the log, release and fstat calls, any of which could change errno.
        set_error("RLEOIDArrayDeserialize: not a valid oid array", EINVAL);
        return nullptr;
    }
    // Now the first byte after this set, where the next of several arrays stored back to back
    // would begin.
    if (offset) *offset = next;
    return a;
}

// The length is given in 8-byte words, so 24 bytes are reported as 3; the padding to 8 makes the
// division exact. The result is a mapping, to be given back with munmap of the byte length and not
// with free.
void *ki::rle_array_flatten(RLEOIDArrayRef array, TSIndex *outLength) {
    size_t bytes = 0;
    void *data;
    {
        std::shared_lock<KIReadWriteLock> hold(array->lock);
        data = KIValueSetFlatten(&array->set, &bytes);
    }
    if (data && outLength) *outLength = TSIndex(bytes / 8);
    return data;
}

// Length is in 8-byte words, as rle_array_flatten reports it. The number of bytes used is not
// asked for, so the zero padding after the set is accepted.
RLEOIDArrayRef ki::rle_array_unflatten(TSAllocatorRef allocator, const void *buffer,
                                       TSIndex length) {
    RLEOIDMutableArrayRef a = make_array(allocator);
    if (a == nullptr) return nullptr;
    if (int err = KIValueSetReadMemory(&a->set, buffer, size_t(length) * 8, nullptr)) {
        kiLogError(LOG_GENERAL, "flattened oid array unreadable: %d", err);
        TSRelease(a);
        return nullptr;
    }
    return a;
}

// The type is checked before locking, because an object of another type has no lock at that place.
bool ki::rle_array_validate(RLEOIDArrayRef array) {
    if (TSGetTypeID(array) != ki::vs::rle_oid_array_type_id()) return false;
    std::shared_lock<KIReadWriteLock> hold(array->lock);
    return KIValueSetCheck(&array->set);
}
