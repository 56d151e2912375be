// Power-of-two size classes and the buddy split shared by storages (64-bit links) and arenas
// (32-bit links). Class i holds blocks of base size + (8 << i) bytes; a free block's first bytes
// link to the next free block of its class.
#pragma once

#include <cstdint>

namespace ki::storage {

constexpr uint32_t kSizeClassCount = 16;

// ceil(log2(size - base)) - 3, at least 0 (0 too when size is not above the base).
inline uint32_t size_class(uint64_t size, uint64_t base) {
    if (size <= base + 8) return 0;
    return static_cast<uint32_t>(64 - __builtin_clzll(size - base - 1)) - 3;
}

// Takes a block of class i by halving a larger free block, recursively; 0 when none is free.
// The upper half becomes the only entry of class i's list. Splits need a base size of 0 and stop
// at once below the highest class that was ever freed into. Heap provides base(), highest(),
// set_highest(c), head(c), set_head(c, offset), link(offset), set_link(offset, value) and
// written(offset), told of every free block whose link was written.
template <class Heap>
uint64_t take_buddy(Heap &heap, uint32_t i) {
    if (i + 1 >= kSizeClassCount || heap.base() != 0 || heap.highest() <= i) return 0;
    uint64_t block = heap.head(i + 1);
    if (block)
        heap.set_head(i + 1, heap.link(block));
    else
        block = take_buddy(heap, i + 1);
    if (!block) {
        heap.set_highest(i);
        return 0;
    }
    const uint64_t upper = block + (8ull << i);
    heap.set_link(upper, 0);
    heap.set_head(i, upper);
    heap.written(upper);
    return block;
}

}  // namespace ki::storage
