// The change holder: pending typed postings (documents added to or removed from a term after its
// older postings were written), as a gap buffer in descending document-id order. Indices taken by
// these functions are logical: the n-th entry in order, whichever side of the gap it lies on.
#pragma once

#include <cstdint>

#include "postings/PostingChunk.h"

struct DocID_Count_Pair {
    uint64_t docID;  // absolute: base document id + local id
    int32_t count;   // > 0 pending additions, < 0 pending removals, 0 consumed
};

// Entries [0, hole) first, then the gap, then the rest up to capacity.
struct PayloadIterator__Changes {
    DocID_Count_Pair *entries;
    int64_t count;
    int64_t capacity;  // 1024 when first allocated, doubling
    int64_t hole;
};

constexpr int64_t kChangeHolderInitialCapacity = 1024;

// Physical slot of the logical entry i (0 <= i < count).
inline DocID_Count_Pair &changeHolderEntry(PayloadIterator__Changes *h, int64_t i) {
    return h->entries[i < h->hole ? i : h->capacity - h->count + i];
}

// Logical index of the first entry at or below doc (count when every entry is above it); -1 when
// the holder is empty.
int64_t findSlot(PayloadIterator__Changes *h, uint64_t doc);
// Adds one pending change: +1 for type 1, -1 for type 2; an entry reaching 0 is removed, a new
// document is inserted in order.
void changesHandleUpdate(PayloadIterator__Changes *h, uint64_t doc, uint32_t type, bool unused);
// Moves the gap to start before logical entry i (0 <= i <= count).
void changeHolderMoveHoleToIndex(PayloadIterator__Changes *h, int64_t i);
// Removes logical entry i.
void changeHolderRemove(PayloadIterator__Changes *h, int64_t i);
// hole <= count.
void weak_checkChangeHolderIntegrity(const PayloadIterator__Changes *h);
// Frees the entries; the holder is empty afterwards.
void ChangeHolderFreeDocIds(PayloadIterator__Changes *h);
