// Payload iterators: read every posting chain that starts at a group of term offsets in a postings
// payload and collect the documents into a set, honouring the typed changes (added, removed) that
// newer records carry for older ones. The file is read window by window from the newest (the
// file doubles, each window filling downwards): inside a window offsets are read ascending, links
// inside it through a heap, links into older windows wait below the split point. A bulk iterator
// drives many iterators over one shared 64 KiB buffer, one pulse per step.
//
// Nothing read from the file is trusted: a damaged record, a link that leaves its window or an
// offset outside the file ends the iterator with `failed` set (and the file state's `failed`);
// the caller treats the content index as damaged. The checks that stay fatal guard the code's own
// invariants only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/KILog.h"
#include "common/indexset/CIIndexSet.h"
#include "common/sort/PQueue.h"
#include "postings/ChangeHolder.h"
#include "postings/Payload.h"
#include "postings/PostingRecord.h"

// Bit 62 of an offset: the chain was reached from a term whose last byte is 0x03.
constexpr uint64_t kOffsetFlagged = 1ull << 62;
constexpr uint64_t kOffsetNone = 0x3FFFFFFFFFFFFFFFull;
constexpr uint64_t kAllOnes = ~0ull;
constexpr size_t kPayloadReadBufferSize = 65536;
// Bytes a postings read away from the buffer's window takes; reading on fills the buffer.
constexpr uint64_t kPayloadJumpReadSize = 8192;

// The read state one bulk iterator shares with its iterators.
struct PayloadFileState {
    uint8_t *buffer;          // bufferSize + 4 bytes, page-aligned
    uint64_t window;          // file offset of buffer[0]; kAllOnes before the first read
    uint64_t valid;           // bytes of the window read (fewer at the end of the file)
    uint64_t smallestNext;    // smallest link pushed into any heap in this step, or kAllOnes
    uint64_t nextWindowNext;  // smallest link pushed below a split point into the next window
    uint32_t high;            // document range of the step
    uint32_t low;
    PayloadData *payload;
    uint64_t bufferSize;
    uint64_t span;          // bytes the last read asked for
    uint64_t jumpReadSize;  // 0, or the bytes read at an offset away from the window
    uint64_t served;        // records read from the buffer without a read
    uint32_t maxValidDocId;
    bool failed;  // a read failed or bytes were damaged
};
// Allocates the page-aligned buffer (bufferSize, a multiple of 4096, + 4 bytes); false when
// memory runs out.
[[nodiscard]] bool PayloadFileStateInit(PayloadFileState *fs, PayloadData *payload,
                                        uint32_t maxValidDocId,
                                        uint64_t bufferSize = kPayloadReadBufferSize);
void PayloadFileStateDestroy(PayloadFileState *fs);
// Makes [offset, offset + need) readable from the buffer when the file has it; false when a read
// failed. *avail receives the bytes from offset to the end of what was read.
[[nodiscard]] bool PayloadFileStateMakeReadable(PayloadFileState *fs, uint64_t offset,
                                                uint64_t need, uint64_t *avail);

struct ItemIterator;
typedef ItemIterator *ItemIteratorRef;
typedef bool (*ItemIterateFunction)(ItemIteratorRef, PayloadFileState *);
typedef uint32_t (*ItemConsumeFunction)(ItemIteratorRef, uint32_t);

// What a bulk iterator drives: ptr first (the current record with its flag bits, 0 when none).
struct ItemIterator {
    uint64_t ptr;
    uint64_t split;
    ItemIterateFunction iterate;
    ItemConsumeFunction consume;  // NULL for the positions variant
    CIIndexSetRef result;
    bool failed;
};
inline uint64_t ItemIterator_GET_VALUE(const ItemIterator *it) {
    return it ? it->ptr & kOffsetNone : 0;
}

struct PayloadIterator {
    ItemIterator item;
    CIIndexSetRef flaggedOnly;  // documents reached only through flagged chains
    uint32_t flaggedOnlyCount;
    uint64_t baseDocId;
    PayloadIterator__Changes changes;
    OQueue_offset_t initialOffsets;
    PQueue_offset_t futureOffsets;
    uint64_t smallestPushed;
    bool smallestChanged;
    uint64_t lastPtr;  // the record processed last, kOffsetNone before the first
    bool compact;      // one record per term, no links
    bool started;
};

// Takes the queue (one start offset per term, flags in the top bits). False when memory runs out.
[[nodiscard]] bool PayloadIteratorInitWithOQueue(PayloadIterator *iter, OQueue_offset_t *queue,
                                                 uint32_t maxDocId, uint64_t baseDocId,
                                                 bool compact);
// Processes the record at ptr, then moves ptr to the next in reading order; false when none is
// left or the iterator failed.
bool PayloadIterate(ItemIteratorRef iter, PayloadFileState *fs);
// Applies and drops every pending change above base + docId; returns the largest document added,
// or docId.
uint32_t PayloadIterator_ConsumeUpdates(ItemIteratorRef iter, uint32_t docId);
// Feeds one term's postings of an in-memory update set (newest first, not yet in the file).
void PayloadIterate_UpdateSet(PayloadIterator *iter, const TermPosting *postings, size_t count,
                              bool flagged);
void PayloadIteratorDestroy(PayloadIterator *iter);

// True when the older posting of docId is cancelled by a pending removal; a pending addition that
// an older posting confirms is dropped.
bool checkAgainstUpdates(PayloadIterator *iter, uint32_t docId);

// ---- Positions payload iterator: per-term document sets for the position iterators ----

// A copy of an update set's position node, enough to read its positions later.
struct UpdateSetPositionNode {
    uint64_t offset;    // the term's newest position record in the file, 0 when none
    uint32_t position;  // newest position of the open document, 0 when none
    uint32_t next;      // unit of older positions or the newest blob, 0 when none
    uint32_t docId;
    uint32_t chainLength;  // entries of the open document's chain, position included
};
struct UpdateSetPositionEntry {
    UpdateSetPositionNode node;
    CIIndexSetRef set;
};
struct UpdateSetPositionSlot {
    UpdateSetPositionEntry *entries;
    uint32_t count;
    uint32_t capacity;  // 4 at first, doubling
};

struct PayloadIterator__Positions {
    ItemIterator item;
    CIIndexSetRef ptr_posSet;  // the term set of the record being processed (owned meanwhile)
    uint64_t baseDocId;
    OQueue_PositionOffset_t initialOffsets;
    PQueue_PositionOffset_t futureOffsets;
    uint64_t smallestPushed;
    bool smallestChanged;
    uint64_t lastPtr;
    bool compact;
    bool started;
    UpdateSetPositionSlot slots[2];
};

// The queue's objects are retained CIIndexSetRefs, one per term; the iterator owns them now.
[[nodiscard]] bool PayloadIteratorInitWithOQueue__Positions(PayloadIterator__Positions *iter,
                                                            OQueue_PositionOffset_t *queue,
                                                            uint32_t maxDocId, uint64_t baseDocId,
                                                            bool compact);
bool PayloadIterate__Positions(ItemIteratorRef iter, PayloadFileState *fs);
// Adds one update-set term's documents to the result and to a new per-term set kept in slot
// (0 or 1). A node with no offset, no open position and no chain adds nothing. False when
// memory runs out or the node has a chain but hasInfoBase is false.
[[nodiscard]] bool PayloadIterator__Positions_UpdateSet(PayloadIterator__Positions *iter,
                                                        const TermPosting *postings, size_t count,
                                                        const UpdateSetPositionNode &node,
                                                        bool hasInfoBase, int slot);
void PayloadIteratorDestroy__Positions(PayloadIterator__Positions *iter);

// ---- Bulk payload iterator ----

// 1-based min-heap of iterators by ptr without its flags (T has ptr); the bulk position iterator
// orders its iterators the same way.
template <class T>
struct PtrHeap {
    T **items = nullptr;
    int64_t capacity = 0;
    int64_t next = 1;  // count + 1
    uint64_t current = kOffsetNone;
    bool lowered = false;
    uint64_t lastPopped = 0;
};
template <class T>
inline uint64_t ptrheap_key(const T *t) {
    return t ? t->ptr & kOffsetNone : 0;
}
template <class T>
void ptrheap_push(PtrHeap<T> *heap, T *item) {
    KI_ASSERT(item != nullptr, "item!=0");
    const uint64_t k = ptrheap_key(item);
    if (k < heap->current) {
        heap->current = k;
        heap->lowered = true;
    }
    if (heap->next + 2 >= heap->capacity) {
        heap->capacity = heap->capacity ? heap->capacity * 2 : 4;
        heap->items = ki::sort::checked_realloc(heap->items, heap->capacity);
    }
    T **s = heap->items;
    int64_t i = heap->next++;
    s[i] = item;
    while (i > 1 && !(ptrheap_key(s[i / 2]) < k)) {
        T *t = s[i / 2];
        s[i / 2] = s[i];
        s[i] = t;
        i /= 2;
    }
}
template <class T>
T *ptrheap_pop(PtrHeap<T> *heap) {
    KI_ASSERT(heap->next > 1, "pqcount_ItemIteratorRef(queue)!=0");
    T **s = heap->items;
    T *top = s[1];
    s[1] = s[--heap->next];
    for (int64_t i = 1;;) {
        const int64_t l = 2 * i, r = l + 1;
        int64_t c = i;
        if (l < heap->next && ptrheap_key(s[l]) < ptrheap_key(s[c])) c = l;
        if (r < heap->next && ptrheap_key(s[r]) < ptrheap_key(s[c])) c = r;
        if (c == i) break;
        T *t = s[c];
        s[c] = s[i];
        s[i] = t;
        i = c;
    }
    KI_ASSERT(ptrheap_key(top) != 0, "ItemIterator_GET_VALUE(top) != 0");
    heap->lastPopped = heap->current = ptrheap_key(top);
    heap->lowered = false;
    return top;
}
template <class T>
inline int64_t ptrheap_count(const PtrHeap<T> *heap) {
    return heap->next - 1;
}
template <class T>
inline T *ptrheap_top(const PtrHeap<T> *heap) {
    return heap->next > 1 ? heap->items[1] : nullptr;
}

typedef PtrHeap<ItemIterator> ItemIteratorHeap;
void ipqpush(ItemIteratorHeap *heap, ItemIteratorRef item);
ItemIteratorRef ipqpop(ItemIteratorHeap *heap);
inline int64_t pqcount_ItemIteratorRef(const ItemIteratorHeap *heap) { return heap->next - 1; }

// The window rule of links: up inside the record's window, from above the barrier down to it, or
// below the split point into an older window; and inside the file.
bool payload_link_in_window(uint64_t link, uint64_t offset, uint64_t split, uint64_t baseSize,
                            uint64_t fileSize);
// The split point after split (0 once below the base size), and the first one of a payload.
uint64_t payload_halve_split(const PayloadData *pd, uint64_t split);
uint64_t payload_first_split(const PayloadData *pd);

struct BulkPayloadIterator {
    ItemIteratorHeap heap;
    PayloadFileState fileState;
    uint64_t split;
    uint32_t deferredCount;
    uint32_t count;
    ItemIteratorRef iterators[];  // the deferred list (records at or below split)
};
typedef BulkPayloadIterator *BulkPayloadIteratorRef;

// Positions every iterator on its first record; NULL when memory runs out.
BulkPayloadIteratorRef BulkPayloadIterator_Create(uint32_t count, ItemIteratorRef *iterators,
                                                  PayloadData *payload, uint32_t maxValidDocId);
// Reads the records of one pulse; *low and *high receive the step's document range. True while
// records remain. A failed iterator leaves the bulk iterator; fileState.failed tells.
bool BulkPayloadIterator_Step(BulkPayloadIteratorRef bulk, uint32_t *low, uint32_t *high);
void BulkPayloadIterator_Preload(BulkPayloadIteratorRef bulk);
void BulkPayloadIterator_Dispose(BulkPayloadIteratorRef bulk);
