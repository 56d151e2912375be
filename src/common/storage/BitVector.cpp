// Growable bit vector: doubling capacity, bits copied into a new framework vector on growth.
#include "common/storage/BitVector.h"

#include "base/KILog.h"

void bit_vector_set(bit_vector *vector, int64_t index) {
    KI_ASSERT(index >= 0, "bitIndex >= 0");
    if (index >= vector->capacity) {
        // Doubling stops at the first capacity above index: index 100 on an empty vector goes 32,
        // 64, 128.
        int64_t capacity = vector->capacity ? vector->capacity : 32;
        while (capacity <= index) capacity *= 2;
        TSMutableBitVectorRef grown =
            vector->bits ? TSBitVectorCreateMutableCopy(kTSAllocatorDefault, capacity, vector->bits)
                         : TSBitVectorCreateMutable(kTSAllocatorDefault, capacity);
        KI_ASSERT(grown != nullptr, "no memory for %lld bits", static_cast<long long>(capacity));
        TSBitVectorSetCount(grown, capacity);
        // Released only now because the copy above still reads from it.
        if (vector->bits) TSRelease(vector->bits);
        vector->bits = grown;
        vector->capacity = capacity;
    }
    if (vector->count <= index) vector->count = index + 1;
    TSBitVectorSetBitAtIndex(vector->bits, index, 1);
}

bool bit_vector_get(const bit_vector *vector, int64_t index) {
    // An empty vector has a count of 0, so every index returns here before the NULL bits are
    // touched.
    if (index < 0 || index >= vector->count) {
        kiLogInfo(LOG_CI, "bitIndex (%d) out of range (%d)\n", static_cast<int>(index),
                  static_cast<int>(vector->count));
        return false;
    }
    return TSBitVectorGetBitAtIndex(vector->bits, index) != 0;
}

void bit_vector_clear(bit_vector *vector) {
    // Resetting count alone is not enough: after setting 5, clearing and setting 9, count is 10
    // again and a stale bit 5 would read as set.
    if (vector->bits) TSBitVectorSetAllBits(vector->bits, 0);
    vector->count = 0;
}

void bit_vector_free(bit_vector *vector) {
    if (vector->bits) TSRelease(vector->bits);
    *vector = bit_vector{};
}
