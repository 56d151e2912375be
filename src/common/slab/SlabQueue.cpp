// Slab queue: a FIFO of bytes over heap slabs linked in both directions, with the read pointer in
// the first slab and the write pointer in the last.
#include "common/slab/SlabQueue.h"

#include <cstdlib>
#include <new>

#include <cstring>

#include "base/KILog.h"

// Queues bytes in a chain of malloc'd slabs, each a header followed by its payload. Writers open a
// contiguous area, fill it and close it with the bytes written; readers peek at the first slab and
// drop what they used. Opening commits nothing: availableToRead and totalSize grow at the close.
// Emptied slabs pass through a single spare slot before being freed, and this counter follows
// slabs across all queues, spares included.
std::atomic<int64_t> gSlabs{0};

namespace {

// Positions are compared as integers because ordering pointers into different allocations is
// unspecified in C++.
uintptr_t address(const void *p) { return reinterpret_cast<uintptr_t>(p); }

SQueueSlab *new_slab(uint64_t capacity) {
    auto *slab = static_cast<SQueueSlab *>(malloc(sizeof(SQueueSlab) + capacity));
    if (slab == nullptr) return nullptr;
    *slab = SQueueSlab{nullptr, nullptr, capacity, 0};
    gSlabs.fetch_add(1, std::memory_order_relaxed);
    return slab;
}

void free_slab(SQueueSlab *slab) {
    gSlabs.fetch_sub(1, std::memory_order_relaxed);
    free(slab);
}

// An emptied slab becomes the spare, or is freed when there is one.
void retire_slab(SQueue *queue, SQueueSlab *slab) {
    // The links are cleared here, so callers must read next or previous before retiring a slab.
    if (queue->spare == nullptr) {
        slab->previous = slab->next = nullptr;
        slab->availableToRead = 0;
        queue->spare = slab;
    } else {
        free_slab(slab);
    }
}

// Drops advance readPointer within the first slab; later slabs have had nothing consumed, so their
// data starts at the payload.
char *readable_start(const SQueue *queue, SQueueSlab *slab) {
    return slab == queue->firstSlab ? queue->readPointer : slab->payload();
}

char *written_end(const SQueue *queue, SQueueSlab *slab) {
    return readable_start(queue, slab) + slab->availableToRead;
}

// The end is inclusive, so a cursor that has read everything in a slab still finds that slab.
bool slab_holds(const SQueue *queue, SQueueSlab *slab, const void *position) {
    return address(position) >= address(readable_start(queue, slab)) &&
           address(position) <= address(written_end(queue, slab));
}

}  // namespace

SQueue *SQueueCreate(uint32_t slabSize) {
    auto *queue = new (std::nothrow) SQueue;
    if (queue == nullptr) return nullptr;
    // Rounds header plus payload up to whole 4096-byte pages. A slabSize of 1000 gives 1000 + 32 +
    // 4095 = 5127, rounded down to 4096, which leaves 4064 payload bytes.
    uint64_t whole =
        (static_cast<uint64_t>(slabSize) + sizeof(SQueueSlab) + 4095) & ~uint64_t{4095};
    queue->slabSize = static_cast<uint32_t>(whole - sizeof(SQueueSlab));
    return queue;
}

void SQueueDestroy(SQueue *queue) {
    if (queue == nullptr) return;
    for (SQueueSlab *slab = queue->firstSlab; slab != nullptr;) {
        SQueueSlab *next = slab->next;
        free_slab(slab);
        slab = next;
    }
    // The spare is not linked into the chain, so the loop above does not reach it.
    if (queue->spare != nullptr) free_slab(queue->spare);
    delete queue;
}

void *SQueueOpenPushData(SQueue *queue, size_t n) {
    SQueueSlab *last = queue->lastSlab;
    // A drained single slab is rewound to its start, which reuses the space already consumed.
    // Pointers obtained from it earlier then refer to bytes about to be overwritten.
    if (last != nullptr && last == queue->firstSlab && last->availableToRead == 0) {
        if (last->capacity >= n) {
            queue->readPointer = queue->writePointer = last->payload();
            return queue->writePointer;
        }
        // An empty queue whose only slab is too small: that slab goes, so that the data pushed
        // now is in the first slab where readers look for it.
        retire_slab(queue, last);
        queue->firstSlab = queue->lastSlab = nullptr;
        queue->readPointer = queue->writePointer = nullptr;
        last = nullptr;
    }
    // Free room is counted from the write pointer to the slab's end. With capacity 4064 and 4000
    // bytes written, a request for 100 finds 64 and moves to another slab, leaving those 64
    // unused.
    if (last != nullptr &&
        last->capacity - static_cast<uint64_t>(queue->writePointer - last->payload()) >= n) {
        return queue->writePointer;
    }
    SQueueSlab *slab;
    if (queue->spare != nullptr && queue->spare->capacity > n) {
        slab = queue->spare;
        queue->spare = nullptr;
    } else {
        // A request above the standard size gets a slab of exactly n bytes. If allocation fails,
        // slabs that still hold data stay linked and readable.
        slab = new_slab(n > queue->slabSize ? n : queue->slabSize);
        if (slab == nullptr) return nullptr;
    }
    slab->previous = last;
    slab->next = nullptr;
    slab->availableToRead = 0;
    if (last != nullptr) {
        last->next = slab;
    } else {
        queue->firstSlab = slab;
        queue->readPointer = slab->payload();
    }
    queue->lastSlab = slab;
    queue->writePointer = slab->payload();
    return queue->writePointer;
}

// Must follow a successful open, with n no larger than the size opened; nothing here checks
// either. n may be smaller, since the next open resumes at the write pointer.
void SQueueClosePushData(SQueue *queue, size_t n) {
    queue->writePointer += n;
    queue->lastSlab->availableToRead += n;
    queue->totalSize += n;
}

void *SQueuePushData(SQueue *queue, size_t n, const void *source) {
    void *where = SQueueOpenPushData(queue, n);
    if (where == nullptr) return nullptr;
    // With a null source the bytes are committed unwritten, and the caller fills them through the
    // returned pointer before they are read.
    if (source != nullptr && n != 0) memcpy(where, source, n);
    SQueueClosePushData(queue, n);
    return where;
}

void *SQueuePeekData(SQueue *queue, size_t *length) {
    SQueueSlab *first = queue->firstSlab;
    if (first == nullptr || first->availableToRead == 0) {
        *length = 0;
        return nullptr;
    }
    *length = first->availableToRead;
    return queue->readPointer;
}

void *SQueueDropData(SQueue *queue, size_t length) {
    // One drop cannot cross a slab boundary, so a reader takes at most the length the last peek
    // reported, then peeks again.
    KI_CHECK(__FILE__, queue->firstSlab && queue->firstSlab->availableToRead >= length,
             "squeue->firstSlab && squeue->firstSlab->availableToRead >= length");
    SQueueSlab *first = queue->firstSlab;
    queue->readPointer += length;
    first->availableToRead -= length;
    queue->totalSize -= length;
    if (first->availableToRead == 0 && first != queue->lastSlab) {
        SQueueSlab *next = first->next;
        // The new first slab must not point back at the retired one, because SQueuePopBack follows
        // previous.
        next->previous = nullptr;
        queue->firstSlab = next;
        queue->readPointer = next->payload();
        retire_slab(queue, first);
    }
    return queue->readPointer;
}

void *SQueueAvailableDataAfterOffset(SQueue *queue, const void *position, size_t *length,
                                     bool *more) {
    *length = 0;
    *more = false;
    SQueueSlab *slab = queue->firstSlab;
    if (position != nullptr) {
        while (slab != nullptr && !slab_holds(queue, slab, position)) slab = slab->next;
    }
    if (slab == nullptr) return nullptr;
    char *start = position != nullptr ? static_cast<char *>(const_cast<void *>(position))
                                      : readable_start(queue, slab);
    size_t left = static_cast<size_t>(written_end(queue, slab) - start);
    // A cursor at the end of one slab continues at the start of the next. In the last slab it
    // stays put with length 0, so the same position can be tried again after more data is pushed.
    if (left == 0 && slab->next != nullptr) {
        slab = slab->next;
        start = slab->payload();
        left = slab->availableToRead;
    }
    *length = left;
    *more = slab->next != nullptr;
    return start;
}

void SQueueEmpty(SQueue *queue) {
    for (SQueueSlab *slab = queue->firstSlab; slab != nullptr;) {
        // Read before retiring, which clears the link or frees the slab.
        SQueueSlab *next = slab->next;
        retire_slab(queue, slab);
        slab = next;
    }
    queue->firstSlab = queue->lastSlab = nullptr;
    queue->readPointer = queue->writePointer = nullptr;
    queue->totalSize = 0;
}

void SQueuePopBack(SQueue *queue, const void *position) {
    // Whole slabs come off the back until one contains position. A position found in none of them
    // empties the queue.
    while (queue->lastSlab != nullptr && !slab_holds(queue, queue->lastSlab, position)) {
        SQueueSlab *slab = queue->lastSlab;
        queue->totalSize -= slab->availableToRead;
        queue->lastSlab = slab->previous;
        if (queue->lastSlab != nullptr) queue->lastSlab->next = nullptr;
        retire_slab(queue, slab);
    }
    SQueueSlab *last = queue->lastSlab;
    if (last == nullptr) {
        queue->firstSlab = nullptr;
        queue->readPointer = queue->writePointer = nullptr;
        queue->totalSize = 0;
        return;
    }
    char *cut = static_cast<char *>(const_cast<void *>(position));
    // If the last slab holds 50 readable bytes and position lies 30 into them, kept is 30,
    // totalSize falls by 20 and the next write starts at position.
    uint64_t kept = static_cast<uint64_t>(cut - readable_start(queue, last));
    queue->totalSize -= last->availableToRead - kept;
    last->availableToRead = kept;
    queue->writePointer = cut;
}
