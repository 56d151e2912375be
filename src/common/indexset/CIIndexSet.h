// Sets of 32-bit document ids inside a window [start, end]: a descending gap-buffer array while
// small, a bitmap over the window once the array would be as large. A set belongs to one thread.
#pragma once

#include <kestrum/KITypes.h>

#include <cstdint>

#include <host/Tessel.h>

// A framework object of the runtime type "CIIndexSet", registered at the first creation; released
// with TSRelease, which frees _data.
struct __CIIndexSet {
    TSRuntimeBase _base;
    uint32_t _start;  // window: members always lie in [_start, _end]
    uint32_t _end;
    uint32_t _size;   // array: capacity in entries; bitmap: words of _data
    uint32_t _front;  // array: entries before the gap
    uint32_t _count;  // array: members; kCIIndexSetBitmap marks the bitmap form
    uint32_t *_data;
};
typedef struct __CIIndexSet *CIIndexSetRef;

constexpr uint32_t kCIIndexSetBitmap = 0xFFFFFFFF;
constexpr uint32_t kCIIndexSetKindArray = 1;
constexpr uint32_t kCIIndexSetKindBitmap = 2;

struct CIIndexSetEnumerator {
    uint32_t high;      // bitmap form: the next id to test
    uint32_t low;       // the lowest id to return
    int32_t position;   // array form: slot of the next member
    CIIndexSetRef set;  // not retained
};

// A new set owned by the caller: kind 2 a zeroed bitmap over the window, otherwise an empty array
// of capacity 16. NULL when memory runs out.
[[nodiscard]] CIIndexSetRef CIIndexSetCreateWithRange(TSAllocatorRef allocator, uint32_t start,
                                                      uint32_t end, uint32_t kind);
// The framework type of the sets (registered on first use).
TSTypeID CIIndexSetGetTypeID();

// Moves the window; members inside the new window stay, the others are dropped.
void CIIndexSetSetIndexRange(CIIndexSetRef set, uint32_t start, uint32_t end);
void CIIndexSetForceBitmap(CIIndexSetRef set);
// Room for n more entries: a doubled array, or the bitmap once the array would be as large.
void _CIIndexSetMakeSpace(CIIndexSetRef set, uint32_t n);

[[nodiscard]] Boolean CIIndexSetHasIndex(CIIndexSetRef set, uint32_t id);
void CIIndexSetAddIndex(CIIndexSetRef set, uint32_t id);
// The caller has checked the window; true when id was not a member.
Boolean _CIIndexSetAddIndex(CIIndexSetRef set, uint32_t id);
void CIIndexSetAddIndexExpandingRange(CIIndexSetRef set, uint32_t id);
Boolean CIIndexSetRemoveIndex(CIIndexSetRef set, uint32_t id);

// Two-set operations within [lo, hi] clipped to both windows; members outside stay.
void CIIndexSetAddRange(CIIndexSetRef set, CIIndexSetRef other, uint32_t lo, uint32_t hi);
void CIIndexSetRemoveRange(CIIndexSetRef set, CIIndexSetRef other, uint32_t lo, uint32_t hi);
void CIIndexSetIntersectRanges(CIIndexSetRef set, CIIndexSetRef other, uint32_t lo, uint32_t hi);
void CIIndexSetAddIndexesInRange(CIIndexSetRef set, uint32_t lo, uint32_t hi);
// Widens the window to [lo, hi] if needed, turns the set into a bitmap and flips [lo, hi].
void CIIndexSetInvertRange(CIIndexSetRef set, uint32_t lo, uint32_t hi);
// Adds id first + length - 1 - k for every set bit k of bits (LSB first; NULL: every id).
void CIIndexSetAddRangeFromBitVector(CIIndexSetRef set, uint64_t first, uint32_t length,
                                     const uint8_t *bits);
// lo == hi: membership; otherwise the members in [lo, hi] clipped to the window.
[[nodiscard]] uint32_t CIIndexSetCountItemsInRange(CIIndexSetRef set, uint32_t lo, uint32_t hi);

void CIIndexSetInitializeEnumeratorForRange(CIIndexSetRef set, CIIndexSetEnumerator *enumerator,
                                            uint32_t lo, uint32_t hi);
// The next member at or above low, in descending order; 0 when none is left.
uint32_t CIIndexSetEnumeratorNext(CIIndexSetEnumerator *enumerator);
void CIIndexSetEnumeratorDispose(CIIndexSetEnumerator *enumerator);

// Sorted ids (descending when the flag is set, else ascending and read from the end), all inside
// the window, merged into or out of the set.
void CIIndexSetAddSortedIndexes(CIIndexSetRef set, const uint32_t *ids, uint32_t n,
                                Boolean descending);
void CIIndexSetRemoveSortedIndexes(CIIndexSetRef set, const uint32_t *ids, uint32_t n,
                                   Boolean descending);

// Population counts of word arrays (carry-save over blocks of 32 and 8 words).
[[nodiscard]] uint64_t array_popcount32(const uint32_t *words, uint64_t n);
[[nodiscard]] uint64_t array_popcount8(const uint32_t *words, uint64_t n);
