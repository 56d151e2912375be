// Growable bit vector over a framework bit vector: capacity doubles (from 32) to cover any index
// set; count is the highest index set plus one. Storages keep their dirty 128 KiB chunks in one.
#pragma once

#include <cstdint>

#include <host/Tessel.h>

struct bit_vector {
    TSMutableBitVectorRef bits;  // capacity bits long, or NULL while empty
    int64_t count;               // highest index set plus one
    int64_t capacity;            // bits allocated
};

// Sets one bit, growing the vector as needed. A negative index is a failed assertion.
void bit_vector_set(bit_vector *vector, int64_t index);
// The bit; false (logged) at or past the count.
[[nodiscard]] bool bit_vector_get(const bit_vector *vector, int64_t index);
// Clears every bit and the count; the capacity stays.
void bit_vector_clear(bit_vector *vector);
// Releases the bits; the vector is empty afterwards.
void bit_vector_free(bit_vector *vector);
