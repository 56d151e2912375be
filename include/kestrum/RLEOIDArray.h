// Object-id arrays: reference-counted, lock-protected sets of object ids kept as compressed
// tries, with an iterator and two stored forms (a file at an offset, a flattened buffer).
// Release them with TSRelease.
#ifndef KESTRUM_RLEOIDARRAY_H
#define KESTRUM_RLEOIDARRAY_H

#include <host/Tessel.h>
#include <kestrum/KITypes.h>
#include <sys/types.h>

KI_EXTERN_C_BEGIN

typedef struct __RLEOIDArray *RLEOIDArrayRef;
typedef struct __RLEOIDArray *RLEOIDMutableArrayRef;
typedef struct __RLEOIDIterator *RLEOIDIteratorRef;

// ---- Creation ------------------------------------------------------------------------------
// NULL only when memory is exhausted. Capacities are not used.
KI_EXPORT RLEOIDArrayRef RLEOIDArrayCreate(TSAllocatorRef allocator, const oid_t *oids,
                                           TSIndex count) KI_NOEXCEPT;
KI_EXPORT RLEOIDMutableArrayRef RLEOIDArrayCreateMutable(TSAllocatorRef allocator,
                                                         TSIndex capacity) KI_NOEXCEPT;
KI_EXPORT RLEOIDMutableArrayRef RLEOIDArrayCreateMutableCopy(TSAllocatorRef allocator,
                                                             TSIndex capacity,
                                                             RLEOIDArrayRef source) KI_NOEXCEPT;

// ---- Membership (read lock) -----------------------------------------------------------------
KI_EXPORT Boolean RLEOIDArrayContainsOid(RLEOIDArrayRef array, oid_t oid) KI_NOEXCEPT;
// Sets bit i of bits for each oids[i] in the array; other bits stay.
KI_EXPORT void RLEOIDArrayContainsOids(RLEOIDArrayRef array, const oid_t *oids, TSIndex count,
                                       TSMutableBitVectorRef bits) KI_NOEXCEPT;
// Sets to 0 each entry that is (Contained) or is not (Uncontained) in the array.
KI_EXPORT void RLEOIDArrayClearContainedOids(RLEOIDArrayRef array, oid_t *oids,
                                             TSIndex count) KI_NOEXCEPT;
KI_EXPORT void RLEOIDArrayClearUncontainedOids(RLEOIDArrayRef array, oid_t *oids,
                                               TSIndex count) KI_NOEXCEPT;
// Without taking the lock: for callers that hold it or own the array alone.
KI_EXPORT Boolean RLEOIDArrayContainsOid_locked(RLEOIDArrayRef array, oid_t oid) KI_NOEXCEPT;

// ---- Adding (write lock) --------------------------------------------------------------------
KI_EXPORT void RLEOIDArrayAddOid(RLEOIDMutableArrayRef array, oid_t oid) KI_NOEXCEPT;
// Without taking the lock; true when the oid was new.
KI_EXPORT Boolean RLEOIDArrayAddOid_locked(RLEOIDMutableArrayRef array, oid_t oid) KI_NOEXCEPT;
// oids ascending (the caller's promise; other orders are still added correctly, more slowly).
KI_EXPORT void RLEOIDArrayAddSortedOids(RLEOIDMutableArrayRef array, const oid_t *oids,
                                        TSIndex count) KI_NOEXCEPT;
// Sorts a private copy first; the caller's array is not changed.
KI_EXPORT void RLEOIDArrayAddOids(RLEOIDMutableArrayRef array, const oid_t *oids,
                                  TSIndex count) KI_NOEXCEPT;
// Like RLEOIDArrayAddOids; every oid already present, or repeated in the input, is also added to
// duplicates (locked first). Returns the number of distinct oids new to the array.
KI_EXPORT TSIndex RLEOIDArrayAddOidsWithDuplicates(RLEOIDMutableArrayRef array, const oid_t *oids,
                                                   TSIndex count,
                                                   RLEOIDMutableArrayRef duplicates) KI_NOEXCEPT;

// ---- Removing (write lock) ------------------------------------------------------------------
KI_EXPORT void RLEOIDArrayRemoveOid(RLEOIDMutableArrayRef array, oid_t oid) KI_NOEXCEPT;
KI_EXPORT void RLEOIDArrayRemoveOids(RLEOIDMutableArrayRef array, const oid_t *oids,
                                     TSIndex count) KI_NOEXCEPT;
// Sets flags[i] to 1 for each oid that was present; returns how many were removed.
KI_EXPORT TSIndex RLEOIDArrayRemoveOidsWithExistence(RLEOIDMutableArrayRef array, const oid_t *oids,
                                                     TSIndex count, uint8_t *flags) KI_NOEXCEPT;
// Called after each removal with the oid and whether it was present.
typedef void (*RLEOIDArrayRemovalCallback)(oid_t oid, Boolean wasPresent, void *context);
KI_EXPORT void RLEOIDArrayRemoveSortedOids(RLEOIDMutableArrayRef array, const oid_t *oids,
                                           TSIndex count, RLEOIDArrayRemovalCallback callback,
                                           void *context) KI_NOEXCEPT;
KI_EXPORT void RLEOIDArrayClear(RLEOIDMutableArrayRef array) KI_NOEXCEPT;

// ---- Counting and listing (read lock) -------------------------------------------------------
// Exact below limit; otherwise at least limit.
KI_EXPORT TSIndex RLEOIDArrayGetOidCount(RLEOIDArrayRef array, TSIndex limit) KI_NOEXCEPT;
// *outCount receives the number of oids; with outOids, a heap array of them in ascending order
// that the caller frees (NULL with a count of 0 when it cannot be allocated).
KI_EXPORT void RLEOIDArrayGetAllOids(RLEOIDArrayRef array, oid_t **outOids,
                                     TSIndex *outCount) KI_NOEXCEPT;
KI_EXPORT Boolean RLEOIDArrayIsEmpty(RLEOIDArrayRef array) KI_NOEXCEPT;

// ---- Iteration ------------------------------------------------------------------------------
// Holds the array's read lock (and a reference) until Next returns 0 or the iterator is
// destroyed; writers wait meanwhile. Any thread may finish or destroy the iterator.
KI_EXPORT RLEOIDIteratorRef RLEOIDIteratorCreate(RLEOIDArrayRef array) KI_NOEXCEPT;
// Up to n next oids in ascending order; 0 at the end (or for n <= 0), which also ends the hold.
KI_EXPORT TSIndex RLEOIDIteratorNext(RLEOIDIteratorRef iterator, oid_t *buffer,
                                     TSIndex n) KI_NOEXCEPT;
KI_EXPORT void RLEOIDIteratorDestroy(RLEOIDIteratorRef iterator) KI_NOEXCEPT;

// ---- Stored forms ---------------------------------------------------------------------------
// Writes the array at *offset (0 without one); on success *offset becomes the first byte after
// it. Returns 0, or the error number of a failed write (offset unchanged, errno set).
KI_EXPORT int RLEOIDArraySerialize(RLEOIDArrayRef array, int fd, off_t *offset) KI_NOEXCEPT;
// Reads an array written at *offset (0 without one). On success *offset becomes the first byte
// after it. NULL for bytes that are not a valid array (*offset then becomes the file's size) or
// when the file cannot be read (*offset unchanged).
KI_EXPORT RLEOIDArrayRef RLEOIDArrayDeserialize(TSAllocatorRef allocator, int fd,
                                                off_t *offset) KI_NOEXCEPT;
// The stored form in an anonymous mapping the caller unmaps with munmap(buffer, *outLength * 8);
// *outLength counts 64-bit words. NULL when no mapping could be made.
KI_EXPORT void *RLEOIDArrayFlatten(RLEOIDArrayRef array, TSIndex *outLength) KI_NOEXCEPT;
// Reads a flattened array of length 64-bit words; the buffer is neither kept nor freed. NULL for
// bytes that are not a valid array.
KI_EXPORT RLEOIDArrayRef RLEOIDArrayUnflatten(TSAllocatorRef allocator, const void *buffer,
                                              TSIndex length) KI_NOEXCEPT;
// True when array is an object-id array whose structure is sound.
KI_EXPORT Boolean RLEOIDArrayValidate(RLEOIDArrayRef array) KI_NOEXCEPT;

KI_EXTERN_C_END

#endif
