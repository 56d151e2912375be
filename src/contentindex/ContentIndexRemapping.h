// Document-id remapping of a merge: for each source index the new offset of every old document (0
// dropped), the barrier below which the index core has rewritten its items, and the number of the
// file "remapping%ld" that keeps the table across restarts. One rewrite job uses a remapping at a
// time; the class registers itself on first use from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <host/Tessel.h>

// One source index: new ids[i] is the new offset of old document first + i (0: dropped; entry 0
// unused). newIds comes from malloc.
struct DocIdRemappingEntry {
    uint64_t first;
    uint32_t count;
    uint32_t *newIds;
};
// entries (malloc) in source order.
struct DocIDRemappingContext {
    int64_t count;
    DocIdRemappingEntry *entries;
};

// Class "CIRemapping" of the object framework.
struct ContentIndexRemapping {
    TSRuntimeBase header;
    DocIDRemappingContext *context;  // owned, freed with the object
    uint64_t barrier;                // old ids below it are no longer remapped
    uint64_t base;                   // new DocID = base + new offset
    uint64_t number;                 // of the file "remapping%ld"
};
typedef ContentIndexRemapping *ContentIndexRemappingRef;

constexpr uint32_t kCIRemappingMagic = 0x0FFFFFFE;
constexpr uint32_t kCIRemappingMagicSwapped = 0xFEFFFF0F;
constexpr uint64_t kCIRemappedDeleted = ~uint64_t(0);

TSTypeID CIRemappingGetTypeID();
// Takes ownership of context (malloc'd, entries and arrays too); barrier and number are 0.
ContentIndexRemappingRef CIRemappingCreateWithContext(TSAllocatorRef allocator, uint64_t base,
                                                      DocIDRemappingContext *context);
// Frees a context made with malloc; NULL is ignored.
void CIRemappingContextFree(DocIDRemappingContext *context);

// Rewrites *id in place: true when an entry holds it and it is not below the barrier (a dropped
// document becomes kCIRemappedDeleted).
bool ContentIndexRemapDocId(ContentIndexRemappingRef remapping, uint64_t *id);
// The new id (0 dropped), or old itself when no entry holds it; the barrier is not looked at.
uint64_t ContentIndexNewDocId(ContentIndexRemappingRef remapping, uint64_t old);
// The next surviving document at or past the barrier: its old id in *old, its new id as result; 0
// when none is left.
uint64_t ContentIndexRemappingNextDocId(ContentIndexRemappingRef remapping, uint64_t *old);
void ContentIndexRemappingSetBarrier(ContentIndexRemappingRef remapping, uint64_t barrier);
void CIRemappingSetNumber(ContentIndexRemappingRef remapping, uint64_t number);
// Writes the table at offset of fd: the offset after it, or -1 after a short or failed write.
[[nodiscard]] off_t ContentIndexRemappingSerialize(ContentIndexRemappingRef remapping, int fd,
                                                   off_t offset);
// Removes "remapping%ld" of the remapping's number from the directory.
void CIRemappingDelete(ContentIndexRemappingRef remapping, int dirFd);
// {"kIndexRemappingBarrier": low 32 bits of the barrier, "kIndexRemappingIndex": the number}.
TSDictionaryRef CIEncodeRemappingMetadata(ContentIndexRemappingRef remapping);
// Rebuilds a remapping from its dictionary and file; NULL for a missing key, a missing, short or
// inconsistent file (counts past the file's end, ranges not ascending or overlapping, a new id at
// or above the running total of counts).
ContentIndexRemappingRef CIDecodeRemappingMetadata(TSDictionaryRef metadata, int dirFd);
