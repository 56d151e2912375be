// Change holder: a gap buffer of pending typed postings, kept in descending document-id order so
// that readers walking postings newest-first meet them at the head.
#include "postings/ChangeHolder.h"

#include <cstdlib>
#include <cstring>

#include "base/KIAlloc.h"
#include "base/KILog.h"

void weak_checkChangeHolderIntegrity(const PayloadIterator__Changes *h) {
    // clang-format off
    KI_ASSERT(h->hole <= h->count, "changes->hole <= changes->count");
    // clang-format on
}

// Binary search over descending ids. With 90, 70, 40 and doc 50, mid 1 holds 70, so lo becomes 2
// and the result is 2, the place where 50 would be inserted.
int64_t findSlot(PayloadIterator__Changes *h, uint64_t doc) {
    if (h->count == 0) return -1;
    if (changeHolderEntry(h, h->count - 1).docID > doc) return h->count;
    int64_t lo = 0, hi = h->count - 1;  // the answer lies in [lo, hi]
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (changeHolderEntry(h, mid).docID > doc)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void changeHolderMoveHoleToIndex(PayloadIterator__Changes *h, int64_t i) {
    KI_ASSERT(i >= 0 && i <= h->count, "i <= changes->count");
    const int64_t back = h->capacity - h->count;  // physical start of logical entry hole
    if (i < h->hole) {
        // back is the width of the gap. With capacity 8, count 5, hole 4 and i 2, entries 2 and 3
        // move to slots 5 and 6, just before entry 4 in slot 7. The ranges may overlap, hence
        // memmove.
        memmove(&h->entries[back + i], &h->entries[i], (h->hole - i) * sizeof(DocID_Count_Pair));
    } else if (i > h->hole) {
        memmove(&h->entries[h->hole], &h->entries[back + h->hole],
                (i - h->hole) * sizeof(DocID_Count_Pair));
    }
    h->hole = i;
}

static void grow(PayloadIterator__Changes *h) {
    const int64_t capacity = h->capacity ? h->capacity * 2 : kChangeHolderInitialCapacity;
    auto *entries = static_cast<DocID_Count_Pair *>(malloc(capacity * sizeof(DocID_Count_Pair)));
    KI_CHECK_ALLOC(__FILE__, entries, "entries != nullptr", "change holder of %lld entries",
                   (long long)capacity);
    const int64_t backCount = h->count - h->hole;
    if (h->entries) {
        memcpy(entries, h->entries, h->hole * sizeof(DocID_Count_Pair));
        // Entries behind the gap are addressed from the end of the array, so they must stay flush
        // with the new end.
        memcpy(&entries[capacity - backCount], &h->entries[h->capacity - backCount],
               backCount * sizeof(DocID_Count_Pair));
        free(h->entries);
    }
    h->entries = entries;
    h->capacity = capacity;
}

void changeHolderRemove(PayloadIterator__Changes *h, int64_t i) {
    changeHolderMoveHoleToIndex(h, i);
    --h->count;  // the first entry behind the gap is dropped
}

void changesHandleUpdate(PayloadIterator__Changes *h, uint64_t doc, uint32_t type, bool) {
    weak_checkChangeHolderIntegrity(h);
    const int32_t delta = type == postingTypeAdded ? 1 : -1;
    int64_t slot = findSlot(h, doc);
    if (slot >= 0 && slot < h->count && changeHolderEntry(h, slot).docID == doc) {
        DocID_Count_Pair &e = changeHolderEntry(h, slot);
        e.count += delta;
        // An addition and a removal of the same document cancel out.
        if (e.count == 0) changeHolderRemove(h, slot);
    } else {
        if (slot < 0) slot = 0;
        // A full buffer has no gap, so the write at hole would overwrite a live entry. slot is a
        // logical index and stays valid across the growth.
        if (h->count == h->capacity) grow(h);
        changeHolderMoveHoleToIndex(h, slot);
        h->entries[h->hole] = DocID_Count_Pair{doc, delta};
        ++h->hole;
        // Raising hole and count together leaves the entries behind the gap at their physical
        // slots.
        ++h->count;
        kiLogInfo(LOG_CI, "Add %lld to change holder %p", (long long)doc, (void *)h);
    }
    weak_checkChangeHolderIntegrity(h);
}

void ChangeHolderFreeDocIds(PayloadIterator__Changes *h) {
    free(h->entries);
    // Zero capacity makes the next insertion allocate afresh, so the holder can be reused.
    memset(h, 0, sizeof(*h));
}
