// The offset_t and PositionOffset_t instances of the offset queue, heap and parallel sort.
#include "common/sort/PQueue.h"

#include <host/Tessel.h>

#include <cstdlib>

namespace ki::sort {
// Gives the sort templates plain function names for two element types: bare offsets, and offsets
// paired with an object the entry owns. Init comes first and dispose last; in between, popping or
// consuming an entry takes it out of the range that dispose releases. Sorting and splitting move
// whole elements, so an object stays with its offset.
void release_position_object(const void *object) {
    if (object) TSRelease(object);
}
}  // namespace ki::sort

using ki::sort::OffsetTraits;
using ki::sort::PositionOffsetTraits;

// Overwrites the struct without freeing an earlier array, so a queue in use must be disposed
// first.
void oqinit_offset_t(OQueue_offset_t *queue, int64_t capacity) {
    ki::sort::oq_init(queue, capacity);
}
void oqinit_PositionOffset_t(OQueue_PositionOffset_t *queue, int64_t capacity) {
    ki::sort::oq_init(queue, capacity);
}

void oqdispose_offset_t(OQueue_offset_t *queue) {
    std::free(queue->offsets);
    queue->offsets = nullptr;
}

void oqdispose_PositionOffset_t(OQueue_PositionOffset_t *queue) {
    for (int64_t i = 0; i < queue->top; ++i)
        ki::sort::release_position_object(queue->offsets[i].object);
    // After a split the entries lie in two ranges. With top 6, bottom advanced to 8 and end 10,
    // slots 0 to 5 and 8 to 9 are released, while 6 and 7 were already consumed.
    if (queue->split)
        for (int64_t i = queue->bottom; i < queue->end; ++i)
            ki::sort::release_position_object(queue->offsets[i].object);
    std::free(queue->offsets);
    queue->offsets = nullptr;
}

void oqsort_offset_t(OQueue_offset_t *queue) { ki::sort::oq_sort(queue); }
void oqsplit_offset_t(OQueue_offset_t *queue, uint64_t offset) {
    ki::sort::oq_split(queue, offset);
}
void oqsplit_PositionOffset_t(OQueue_PositionOffset_t *queue, uint64_t offset) {
    ki::sort::oq_split(queue, offset);
}

void pqinit_offset_t(PQueue_offset_t *heap, int64_t capacity) { ki::sort::pq_init(heap, capacity); }
void pqinit_PositionOffset_t(PQueue_PositionOffset_t *heap, int64_t capacity) {
    ki::sort::pq_init(heap, capacity);
}

void pqdispose_offset_t(PQueue_offset_t *heap) {
    std::free(heap->_offsets);
    heap->_offsets = nullptr;
}

void pqdispose_PositionOffset_t(PQueue_PositionOffset_t *heap) {
    // Starts at 1 because slot 0 is the sentinel and owns no object.
    for (int64_t i = 1; i < heap->next; ++i)
        ki::sort::release_position_object(heap->_offsets[i].object);
    std::free(heap->_offsets);
    heap->_offsets = nullptr;
}

void parallel_qsort_offset_t(offset_t *offsets, int64_t count) {
    ki::sort::parallel_qsort<OffsetTraits>(offsets, count);
}
void parallel_qsort_PositionOffset_t(PositionOffset_t *offsets, int64_t count) {
    ki::sort::parallel_qsort<PositionOffsetTraits>(offsets, count);
}
