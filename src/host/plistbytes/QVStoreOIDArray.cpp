// The QVStoreOIDArray functions over the word vector of their object.
#include <host/QVStoreOIDArray.h>

#include "host/plistbytes/PlistRuntime.h"

using plistbytes::OidVector;

namespace {

// Exposes a word vector to C callers. Each function gets the vector from its object through
// oid_vector, which yields NULL for a NULL array or an object of another type; the functions then
// return false, 0 or NULL, or do nothing. Signed sizes are checked before they become size_t,
// because a negative one would turn into a huge count. This struct carries the caller's block and
// context through the single context pointer that apply passes on.
struct ApplyContext {
    QVStoreOIDArraySequenceBlock block;
    void *context;
};

void apply_one(void *context, uint64_t *words, size_t count) {
    auto *c = static_cast<ApplyContext *>(context);
    c->block(c->context, words, static_cast<TSIndex>(count));
}

QVStoreOIDArrayRef create_with_capacity(TSAllocatorRef allocator, TSIndex capacity) {
    QVStoreOIDArrayRef array = plistbytes::oid_array_create(allocator);
    // A newly created array has a vector, so the result of oid_vector needs no check here. Zero
    // and negative capacities skip the reservation; a failed one gives NULL rather than an array
    // without the room asked for.
    if (array && capacity > 0 && !plistbytes::oid_vector(array)->reserve(size_t(capacity))) {
        TSRelease(array);
        return nullptr;
    }
    return array;
}

}  // namespace

extern "C" {

QVStoreOIDArrayRef QVStoreOIDArrayCreateMutable(TSAllocatorRef allocator, TSIndex capacity) {
    return create_with_capacity(allocator, capacity);
}

QVStoreOIDArrayRef QVStoreOIDArrayCreateMutableUsingMalloc(TSAllocatorRef allocator,
                                                           TSIndex capacity) {
    return create_with_capacity(allocator, capacity);
}

QVStoreOIDArrayRef QVStoreOIDArrayCreateMutableCopy(TSAllocatorRef allocator, TSIndex,
                                                    QVStoreOIDArrayRef array) {
    // The source is checked before anything is created, so a bad one costs no allocation. The
    // capacity argument is ignored.
    OidVector *from = plistbytes::oid_vector(array);
    if (from == nullptr) return nullptr;
    QVStoreOIDArrayRef copy = plistbytes::oid_array_create(allocator);
    if (copy && !plistbytes::oid_vector(copy)->copy_from(*from)) {
        TSRelease(copy);
        return nullptr;
    }
    return copy;
}

QVStoreOIDArrayRef QVStoreOIDArrayCreateMutableWithOids(TSAllocatorRef allocator, uint64_t *words,
                                                        TSIndex count, TSIndex capacity) {
    // NULL words are fine for an empty array. Whenever this function returns NULL, adopt has not
    // been called, so words is still entirely the caller's.
    if (count < 0 || (words == nullptr && count != 0)) return nullptr;
    QVStoreOIDArrayRef array = plistbytes::oid_array_create(allocator);
    if (array) {
        plistbytes::oid_vector(array)->adopt(words, size_t(count),
                                             capacity > 0 ? size_t(capacity) : 0);
    }
    return array;
}

void QVStoreOIDArraySetShouldUseMalloc(QVStoreOIDArrayRef array, Boolean malloced) {
    if (OidVector *v = plistbytes::oid_vector(array)) v->set_malloced(malloced != 0);
}

Boolean QVStoreOIDArrayBeginSequence(QVStoreOIDArrayRef array, uint32_t storeTag, uint16_t kind) {
    OidVector *v = plistbytes::oid_vector(array);
    return v && v->begin_sequence(storeTag, kind);
}

Boolean QVStoreOIDArrayBeginBulkAdd(QVStoreOIDArrayRef array, TSIndex capacity, uint64_t **fill) {
    OidVector *v = plistbytes::oid_vector(array);
    // A capacity of -1 skips the call and leaves at NULL.
    uint64_t *at = v && capacity >= 0 ? v->begin_bulk_add(size_t(capacity)) : nullptr;
    // Written on failure too, so the caller's pointer becomes NULL instead of keeping an old
    // value. fill itself may be NULL.
    if (fill) *fill = at;
    return at != nullptr;
}

Boolean QVStoreOIDArrayEndBulkAdd(QVStoreOIDArrayRef array, const uint64_t *fill) {
    OidVector *v = plistbytes::oid_vector(array);
    return v && v->end_bulk_add(fill);
}

Boolean QVStoreOIDArrayEndSequence(QVStoreOIDArrayRef array) {
    OidVector *v = plistbytes::oid_vector(array);
    return v && v->end_sequence();
}

uint64_t *QVStoreOIDArrayGetVector(QVStoreOIDArrayRef array) {
    OidVector *v = plistbytes::oid_vector(array);
    return v ? v->words() : nullptr;
}

TSIndex QVStoreOIDArrayGetVectorCount(QVStoreOIDArrayRef array) {
    OidVector *v = plistbytes::oid_vector(array);
    return v ? static_cast<TSIndex>(v->count()) : 0;
}

void QVStoreOIDArrayApplyBlock(QVStoreOIDArrayRef array, TSIndex start, TSIndex count,
                               QVStoreOIDArraySequenceBlock block, void *context) {
    OidVector *v = plistbytes::oid_vector(array);
    if (v == nullptr || block == nullptr || start < 0 || count <= 0) return;
    // c lives in this stack frame, so apply_one may use it only while apply is running.
    ApplyContext c{block, context};
    v->apply(size_t(start), size_t(count), apply_one, &c);
}

}  // extern "C"
