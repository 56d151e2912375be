// Runtime type ids of the object-id arrays and the typed value sets, registered on first use.
#pragma once

#include <host/Tessel.h>

#include "common/valuesets/KIValueSet.h"

namespace ki::vs {
TSTypeID rle_oid_array_type_id();
TSTypeID uint64_set_type_id();
TSTypeID uint32_set_type_id();

// A new object of type T (fields `set` and `allocator` after its TSRuntimeBase) whose set
// draws from allocator (retained); nullptr when memory is exhausted.
template <typename T>
T *create_set_object(TSAllocatorRef allocator, TSTypeID type) {
    TSTypeRef obj = TSRuntimeCreateInstance(allocator, type, sizeof(T) - sizeof(TSRuntimeBase));
    if (obj == nullptr) return nullptr;
    auto *o = static_cast<T *>(const_cast<void *>(obj));
    o->allocator = allocator ? static_cast<TSAllocatorRef>(TSRetain(allocator)) : nullptr;
    if (!KIValueSetInit(&o->set, o->allocator)) {
        TSRelease(obj);
        return nullptr;
    }
    return o;
}
}  // namespace ki::vs
