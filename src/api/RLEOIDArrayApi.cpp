// Exported object-id arrays. A NULL array, iterator or oid list makes a call do nothing and give
// its empty result (false, 0, NULL; true for IsEmpty); a NULL source copies as an empty array.
#include <errno.h>
#include <kestrum/RLEOIDArray.h>

#include <cstdint>

#include "api/ApiCall.h"
#include "base/KILog.h"
#include "common/valuesets/RLEOIDArray.h"

using ki::api::call;

extern "C" {

// ---- Creation ----

KI_EXPORT RLEOIDArrayRef RLEOIDArrayCreate(TSAllocatorRef allocator, const oid_t *oids,
                                           TSIndex count) noexcept {
    return call(__func__, nullptr,
                [&] { return ki::rle_array_create(allocator, oids, oids ? count : 0); });
}

KI_EXPORT RLEOIDMutableArrayRef RLEOIDArrayCreateMutable(TSAllocatorRef allocator,
                                                         TSIndex) noexcept {
    return call(__func__, nullptr, [&] { return ki::rle_array_create_mutable(allocator); });
}

KI_EXPORT RLEOIDMutableArrayRef RLEOIDArrayCreateMutableCopy(TSAllocatorRef allocator, TSIndex,
                                                             RLEOIDArrayRef source) noexcept {
    return call(__func__, nullptr, [&] {
        return source ? ki::rle_array_create_mutable_copy(allocator, source)
                      : ki::rle_array_create_mutable(allocator);
    });
}

// ---- Membership ----

KI_EXPORT Boolean RLEOIDArrayContainsOid(RLEOIDArrayRef array, oid_t oid) noexcept {
    if (!array) return false;
    return call(__func__, false, [&] { return ki::rle_array_contains_oid(array, oid); });
}

KI_EXPORT void RLEOIDArrayContainsOids(RLEOIDArrayRef array, const oid_t *oids, TSIndex count,
                                       TSMutableBitVectorRef bits) noexcept {
    if (!array || !oids || !bits) return;
    call(__func__, [&] { ki::rle_array_contains_oids(array, oids, count, bits); });
}

KI_EXPORT void RLEOIDArrayClearContainedOids(RLEOIDArrayRef array, oid_t *oids,
                                             TSIndex count) noexcept {
    if (!array || !oids) return;
    call(__func__, [&] { ki::rle_array_clear_contained_oids(array, oids, count); });
}

KI_EXPORT void RLEOIDArrayClearUncontainedOids(RLEOIDArrayRef array, oid_t *oids,
                                               TSIndex count) noexcept {
    if (!array || !oids) return;
    call(__func__, [&] { ki::rle_array_clear_uncontained_oids(array, oids, count); });
}

KI_EXPORT Boolean RLEOIDArrayContainsOid_locked(RLEOIDArrayRef array, oid_t oid) noexcept {
    if (!array) return false;
    return call(__func__, false, [&] { return ki::rle_array_contains_oid_locked(array, oid); });
}

// ---- Adding ----

KI_EXPORT void RLEOIDArrayAddOid(RLEOIDMutableArrayRef array, oid_t oid) noexcept {
    if (!array) return;
    call(__func__, [&] { ki::rle_array_add_oid(array, oid); });
}

KI_EXPORT Boolean RLEOIDArrayAddOid_locked(RLEOIDMutableArrayRef array, oid_t oid) noexcept {
    if (!array) return false;
    return call(__func__, false, [&] { return ki::rle_array_add_oid_locked(array, oid); });
}

KI_EXPORT void RLEOIDArrayAddSortedOids(RLEOIDMutableArrayRef array, const oid_t *oids,
                                        TSIndex count) noexcept {
    if (!array || !oids) return;
    call(__func__, [&] { ki::rle_array_add_sorted_oids(array, oids, count); });
}

KI_EXPORT void RLEOIDArrayAddOids(RLEOIDMutableArrayRef array, const oid_t *oids,
                                  TSIndex count) noexcept {
    if (!array || !oids) return;
    call(__func__, [&] { ki::rle_array_add_oids(array, oids, count); });
}

KI_EXPORT TSIndex RLEOIDArrayAddOidsWithDuplicates(RLEOIDMutableArrayRef array, const oid_t *oids,
                                                   TSIndex count,
                                                   RLEOIDMutableArrayRef duplicates) noexcept {
    if (!array || !oids) return 0;
    return call(__func__, 0, [&] {
        return ki::rle_array_add_oids_with_duplicates(array, oids, count, duplicates);
    });
}

// ---- Removing ----

KI_EXPORT void RLEOIDArrayRemoveOid(RLEOIDMutableArrayRef array, oid_t oid) noexcept {
    if (!array) return;
    call(__func__, [&] { ki::rle_array_remove_oid(array, oid); });
}

KI_EXPORT void RLEOIDArrayRemoveOids(RLEOIDMutableArrayRef array, const oid_t *oids,
                                     TSIndex count) noexcept {
    if (!array || !oids) return;
    call(__func__, [&] { ki::rle_array_remove_oids(array, oids, count); });
}

KI_EXPORT TSIndex RLEOIDArrayRemoveOidsWithExistence(RLEOIDMutableArrayRef array, const oid_t *oids,
                                                     TSIndex count, uint8_t *flags) noexcept {
    if (!array || !oids) return 0;
    return call(__func__, 0, [&] {
        return ki::rle_array_remove_oids_with_existence(array, oids, count, flags);
    });
}

KI_EXPORT void RLEOIDArrayRemoveSortedOids(RLEOIDMutableArrayRef array, const oid_t *oids,
                                           TSIndex count, RLEOIDArrayRemovalCallback callback,
                                           void *context) noexcept {
    if (!array || !oids) return;
    call(__func__,
         [&] { ki::rle_array_remove_sorted_oids(array, oids, count, callback, context); });
}

KI_EXPORT void RLEOIDArrayClear(RLEOIDMutableArrayRef array) noexcept {
    if (!array) return;
    call(__func__, [&] { ki::rle_array_clear(array); });
}

// ---- Counting and listing ----

KI_EXPORT TSIndex RLEOIDArrayGetOidCount(RLEOIDArrayRef array, TSIndex limit) noexcept {
    if (!array) return 0;
    return call(__func__, 0, [&] { return ki::rle_array_oid_count(array, limit); });
}

KI_EXPORT void RLEOIDArrayGetAllOids(RLEOIDArrayRef array, oid_t **outOids,
                                     TSIndex *outCount) noexcept {
    if (outCount) *outCount = 0;
    if (outOids) *outOids = nullptr;
    if (!array) return;
    call(__func__, [&] { ki::rle_array_all_oids(array, outOids, outCount); });
}

KI_EXPORT Boolean RLEOIDArrayIsEmpty(RLEOIDArrayRef array) noexcept {
    if (!array) return true;
    return call(__func__, true, [&] { return ki::rle_array_is_empty(array); });
}

// ---- Iteration ----

KI_EXPORT RLEOIDIteratorRef RLEOIDIteratorCreate(RLEOIDArrayRef array) noexcept {
    if (!array) return nullptr;
    return call(__func__, nullptr, [&] { return ki::rle_iterator_create(array); });
}

KI_EXPORT TSIndex RLEOIDIteratorNext(RLEOIDIteratorRef iterator, oid_t *buffer,
                                     TSIndex n) noexcept {
    if (!iterator) return 0;
    return call(__func__, 0, [&] { return ki::rle_iterator_next(iterator, buffer, n); });
}

KI_EXPORT void RLEOIDIteratorDestroy(RLEOIDIteratorRef iterator) noexcept {
    if (!iterator) return;
    call(__func__, [&] { ki::rle_iterator_destroy(iterator); });
}

// ---- Stored forms ----

KI_EXPORT int RLEOIDArraySerialize(RLEOIDArrayRef array, int fd, off_t *offset) noexcept {
    if (!array) {
        _ki_set_error_str("RLEOIDArraySerialize: no array");
        errno = EINVAL;
        return EINVAL;
    }
    return ki::api::call_errno(__func__,
                               [&] { return ki::rle_array_serialize(array, fd, offset); });
}

KI_EXPORT RLEOIDArrayRef RLEOIDArrayDeserialize(TSAllocatorRef allocator, int fd,
                                                off_t *offset) noexcept {
    return call(__func__, nullptr,
                [&] { return ki::rle_array_deserialize(allocator, fd, offset); });
}

KI_EXPORT void *RLEOIDArrayFlatten(RLEOIDArrayRef array, TSIndex *outLength) noexcept {
    if (outLength) *outLength = 0;
    if (!array) return nullptr;
    return call(__func__, nullptr, [&] { return ki::rle_array_flatten(array, outLength); });
}

KI_EXPORT RLEOIDArrayRef RLEOIDArrayUnflatten(TSAllocatorRef allocator, const void *buffer,
                                              TSIndex length) noexcept {
    if (!buffer || length <= 0 || size_t(length) > SIZE_MAX / 8) return nullptr;
    return call(__func__, nullptr,
                [&] { return ki::rle_array_unflatten(allocator, buffer, length); });
}

KI_EXPORT Boolean RLEOIDArrayValidate(RLEOIDArrayRef array) noexcept {
    if (!array) return false;
    return call(__func__, false, [&] { return ki::rle_array_validate(array); });
}

}  // extern "C"
