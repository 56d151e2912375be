// Typed value sets: runtime types of the object framework that embed one value set each.
#include "common/valuesets/KIUINTSet.h"

#include "common/valuesets/KIValueSet.h"
#include "common/valuesets/RLEOIDArrayInternal.h"

using namespace ki::vs;

// Wraps the value-set trie in runtime objects, one class for 64-bit values and one for 32-bit
// values. Creation goes through a shared helper with a type id that is registered on first use,
// and the calls then pass the embedded set to the trie functions. A null set reads as having no
// values and refuses additions. Iteration sends its batches through an adapter function.
struct __KIUINT64Set {
    TSRuntimeBase base;
    KIValueSet64 set;
    TSAllocatorRef allocator;  // retained
};

struct __KIUINT32Set {
    TSRuntimeBase base;
    KIValueSet32 set;
    TSAllocatorRef allocator;  // retained
};

namespace {

template <typename T>
void set_finalize(TSTypeRef obj) {
    // The set goes first because its leaves and blocks are freed through an allocator; the
    // object's reference to one is dropped only after that.
    auto *s = static_cast<T *>(const_cast<void *>(obj));
    KIValueSetDestroy(&s->set);
    if (s->allocator) TSRelease(s->allocator);
}

const TSRuntimeClass k64Class = {0,       "KIUINT64Set", nullptr, set_finalize<__KIUINT64Set>,
                                 nullptr, nullptr,       nullptr};
const TSRuntimeClass k32Class = {0,       "KIUINT32Set", nullptr, set_finalize<__KIUINT32Set>,
                                 nullptr, nullptr,       nullptr};

struct IterateContext {
    KIUINT64SetIterateCallback callback;
    void *context;
};

bool forward(const uint64_t *values, size_t count, void *context) {
    // The context is the IterateContext on KIUINT64SetIterate's stack, alive because the walk ends
    // before that call returns.
    auto *c = static_cast<IterateContext *>(context);
    return c->callback(values, TSIndex(count), c->context);
}

}  // namespace

TSTypeID ki::vs::uint64_set_type_id() {
    // A function-local static registers the class once, even when two threads ask at the same
    // time.
    static const TSTypeID id = TSRuntimeRegisterClass(&k64Class);
    return id;
}

TSTypeID ki::vs::uint32_set_type_id() {
    static const TSTypeID id = TSRuntimeRegisterClass(&k32Class);
    return id;
}

KIUINT32Set KIUINT32SetCreate(TSAllocatorRef allocator) {
    return create_set_object<__KIUINT32Set>(allocator, uint32_set_type_id());
}

Boolean KIUINT32SetContainsValue(KIUINT32Set set, uint32_t value) {
    return set != nullptr && KIValueSetContains(&set->set, value);
}

Boolean KIUINT32SetAddValue(KIUINT32Set set, uint32_t value) {
    return set != nullptr && KIValueSetInsert(&set->set, value);
}

KIUINT64SetRef KIUINT64SetCreate(TSAllocatorRef allocator) {
    return create_set_object<__KIUINT64Set>(allocator, uint64_set_type_id());
}

Boolean KIUINT64SetContainsValue(KIUINT64SetRef set, uint64_t value) {
    return set != nullptr && KIValueSetContains(&set->set, value);
}

Boolean KIUINT64SetAddValue(KIUINT64SetRef set, uint64_t value) {
    return set != nullptr && KIValueSetInsert(&set->set, value);
}

void KIUINT64SetIterate(KIUINT64SetRef set, KIUINT64SetIterateCallback callback, TSIndex batchSize,
                        void *context) {
    // A batch size of zero or less must be turned away here: cast to size_t, -1 would become the
    // largest possible size.
    if (set == nullptr || callback == nullptr || batchSize <= 0) return;
    IterateContext c{callback, context};
    KIValueSetIterate<uint64_t>(&set->set, forward, &c, size_t(batchSize));
}
