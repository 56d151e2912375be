// Byte FIFO (also used as a stack) over linked heap slabs; one empty slab is kept as a spare to
// avoid allocation churn at slab boundaries. One thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct SQueueSlab {
    SQueueSlab *previous;
    SQueueSlab *next;
    uint64_t capacity;         // payload bytes
    uint64_t availableToRead;  // bytes written and not yet consumed
    char *payload() { return reinterpret_cast<char *>(this + 1); }
};
static_assert(sizeof(SQueueSlab) == 32);

struct SQueue {
    uint32_t slabSize = 0;        // payload bytes of a standard slab
    uint64_t totalSize = 0;       // readable bytes in the queue
    SQueueSlab *spare = nullptr;  // one empty slab kept for reuse
    SQueueSlab *firstSlab = nullptr;
    SQueueSlab *lastSlab = nullptr;
    char *readPointer = nullptr;   // in the first slab
    char *writePointer = nullptr;  // in the last slab
};

// Slabs allocated by all queues and not yet freed.
extern std::atomic<int64_t> gSlabs;

// An empty queue whose standard slabs fill whole pages with their header.
[[nodiscard]] SQueue *SQueueCreate(uint32_t slabSize);
void SQueueDestroy(SQueue *queue);
// A write pointer with at least n contiguous free bytes.
[[nodiscard]] void *SQueueOpenPushData(SQueue *queue, size_t n);
// Commits n bytes written at the write pointer.
void SQueueClosePushData(SQueue *queue, size_t n);
// Appends n bytes (copied from source unless it is NULL); returns where they are.
void *SQueuePushData(SQueue *queue, size_t n, const void *source);
// The readable bytes of the first slab; NULL and 0 when there are none.
[[nodiscard]] void *SQueuePeekData(SQueue *queue, size_t *length);
// Consumes n bytes of the first slab; returns the new read pointer.
void *SQueueDropData(SQueue *queue, size_t n);
// Readable bytes from position (the first slab's readable start for NULL) to the end of that
// slab's data, or the next slab's when none are left there; more is set when the slab found has a
// successor. NULL, 0 and no more for a position in no slab.
[[nodiscard]] void *SQueueAvailableDataAfterOffset(SQueue *queue, const void *position,
                                                   size_t *length, bool *more);
// Frees every slab but one kept as the spare and clears the queue.
void SQueueEmpty(SQueue *queue);
// Stack use: cuts the queue's data at position.
void SQueuePopBack(SQueue *queue, const void *position);
