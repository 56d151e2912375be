// Object-id arrays behind the exported RLEOIDArray... calls: the same operations under internal
// names. Arrays, iterators and oids are never NULL here (the C boundary checks them); count <= 0
// means no oids. Locking is as the public header documents.
#pragma once

#include <kestrum/RLEOIDArray.h>

#include <cstdint>

namespace ki {

// ---- Creation: nullptr only when memory is exhausted ----
RLEOIDArrayRef rle_array_create(TSAllocatorRef allocator, const oid_t *oids, TSIndex count);
RLEOIDMutableArrayRef rle_array_create_mutable(TSAllocatorRef allocator);
RLEOIDMutableArrayRef rle_array_create_mutable_copy(TSAllocatorRef allocator,
                                                    RLEOIDArrayRef source);

// ---- Membership ----
bool rle_array_contains_oid(RLEOIDArrayRef array, oid_t oid);
void rle_array_contains_oids(RLEOIDArrayRef array, const oid_t *oids, TSIndex count,
                             TSMutableBitVectorRef bits);
void rle_array_clear_contained_oids(RLEOIDArrayRef array, oid_t *oids, TSIndex count);
void rle_array_clear_uncontained_oids(RLEOIDArrayRef array, oid_t *oids, TSIndex count);
bool rle_array_contains_oid_locked(RLEOIDArrayRef array, oid_t oid);

// ---- Adding ----
void rle_array_add_oid(RLEOIDMutableArrayRef array, oid_t oid);
bool rle_array_add_oid_locked(RLEOIDMutableArrayRef array, oid_t oid);
void rle_array_add_sorted_oids(RLEOIDMutableArrayRef array, const oid_t *oids, TSIndex count);
void rle_array_add_oids(RLEOIDMutableArrayRef array, const oid_t *oids, TSIndex count);
// duplicates may be NULL or the array itself.
TSIndex rle_array_add_oids_with_duplicates(RLEOIDMutableArrayRef array, const oid_t *oids,
                                           TSIndex count, RLEOIDMutableArrayRef duplicates);
// The same for oids sorted ascending.
TSIndex rle_array_add_sorted_oids_with_duplicates(RLEOIDMutableArrayRef array, const oid_t *oids,
                                                  TSIndex count, RLEOIDMutableArrayRef duplicates);

// ---- Removing ----
void rle_array_remove_oid(RLEOIDMutableArrayRef array, oid_t oid);
void rle_array_remove_oids(RLEOIDMutableArrayRef array, const oid_t *oids, TSIndex count);
// flags may be NULL.
TSIndex rle_array_remove_oids_with_existence(RLEOIDMutableArrayRef array, const oid_t *oids,
                                             TSIndex count, uint8_t *flags);
// callback may be NULL.
void rle_array_remove_sorted_oids(RLEOIDMutableArrayRef array, const oid_t *oids, TSIndex count,
                                  RLEOIDArrayRemovalCallback callback, void *context);
void rle_array_clear(RLEOIDMutableArrayRef array);

// ---- Counting and listing ----
TSIndex rle_array_oid_count(RLEOIDArrayRef array, TSIndex limit);
// Either output may be NULL; both are written only when the oids could be listed.
void rle_array_all_oids(RLEOIDArrayRef array, oid_t **outOids, TSIndex *outCount);
bool rle_array_is_empty(RLEOIDArrayRef array);

// ---- Iteration ----
RLEOIDIteratorRef rle_iterator_create(RLEOIDArrayRef array);
// buffer may be NULL (then, as for n <= 0, the iteration ends).
TSIndex rle_iterator_next(RLEOIDIteratorRef iterator, oid_t *buffer, TSIndex n);
void rle_iterator_destroy(RLEOIDIteratorRef iterator);

// ---- Stored forms (offset and outLength may be NULL) ----
int rle_array_serialize(RLEOIDArrayRef array, int fd, off_t *offset);
RLEOIDArrayRef rle_array_deserialize(TSAllocatorRef allocator, int fd, off_t *offset);
void *rle_array_flatten(RLEOIDArrayRef array, TSIndex *outLength);
// length > 0 and at most SIZE_MAX / 8.
RLEOIDArrayRef rle_array_unflatten(TSAllocatorRef allocator, const void *buffer, TSIndex length);
// False for an object of another type.
bool rle_array_validate(RLEOIDArrayRef array);

}  // namespace ki
