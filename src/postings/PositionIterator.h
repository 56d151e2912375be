// Position iterators: for every candidate document of a phrase term, the word positions of the
// term, read from the position records of the term's index terms in the positions payload. Each
// record holds blobs of the documents of one flush or merge, newest document first; the blobs of
// a chain pair with the term's documents (from its postings) in descending order. A bulk position
// iterator reads all phrase terms together, ascending inside each doubling window, within a
// document window [low, high] per step; records that run past the window are parked and resumed
// in a later step.
//
// The queues hold annotated offsets: 48-byte entries sorted by offset alone, split and sorted in
// parallel above 99,999 entries.
#pragma once

#include <cstdint>

#include "common/indexset/CIIndexSet.h"
#include "common/sort/PQueue.h"
#include "postings/Payload.h"
#include "postings/PayloadIterator.h"

struct AnnotatedPositionOffset_t {
    uint64_t offset;    // the record; 0 is invalid
    CIIndexSetRef set;  // the index term's documents, retained by the entry
    uint32_t startDoc;  // the next document of set that the record's next blob belongs to
    uint64_t skip;      // blobs of the record already consumed
    uint32_t generation;
    uint64_t nextMajor;  // a merged record's link saved while its minor chain is followed
};
static_assert(sizeof(AnnotatedPositionOffset_t) == 48);

namespace ki::sort {
struct AnnotatedPositionOffsetTraits {
    using Element = AnnotatedPositionOffset_t;
    using Key = uint64_t;
    static Key key(const Element &e) { return e.offset; }
    static constexpr int64_t kInsertionThreshold = 17;
};
}  // namespace ki::sort

typedef ki::sort::OQueue<ki::sort::AnnotatedPositionOffsetTraits> OQueue_AnnotatedPositionOffset_t;
typedef ki::sort::PQueue<ki::sort::AnnotatedPositionOffsetTraits> PQueue_AnnotatedPositionOffset_t;

void oqinit_AnnotatedPositionOffset_t(OQueue_AnnotatedPositionOffset_t *queue, int64_t capacity);
// Releases the sets of the lower part and, once split, of the unconsumed upper part.
void oqdispose_AnnotatedPositionOffset_t(OQueue_AnnotatedPositionOffset_t *queue);
void check_oqpush_AnnotatedPositionOffset_t(OQueue_AnnotatedPositionOffset_t *queue,
                                            AnnotatedPositionOffset_t value);
// Entries below s stay in the lower part (unsorted), the rest is sorted into the upper part; s 0
// sorts everything into the upper part.
void oqsplit_AnnotatedPositionOffset_t(OQueue_AnnotatedPositionOffset_t *queue, uint64_t s);
// Splits the lower and the unconsumed upper part together at s and moves the new upper part to
// the end of the array, leaving the room between for lower-part pushes.
void oqresplit_AnnotatedPositionOffset_t(OQueue_AnnotatedPositionOffset_t *queue, uint64_t s);
void pqinit_AnnotatedPositionOffset_t(PQueue_AnnotatedPositionOffset_t *heap, int64_t capacity);
void pqdispose_AnnotatedPositionOffset_t(PQueue_AnnotatedPositionOffset_t *heap);
void check_pqpush_AnnotatedPositionOffset_t(PQueue_AnnotatedPositionOffset_t *heap,
                                            AnnotatedPositionOffset_t value);
AnnotatedPositionOffset_t pqpop_AnnotatedPositionOffset_t(PQueue_AnnotatedPositionOffset_t *heap);
inline int64_t pqcount_AnnotatedPositionOffset_t(const PQueue_AnnotatedPositionOffset_t *heap) {
    return heap->next - 1;
}
// Sorts n entries ascending by offset; in parallel tasks from 2,048 entries on.
void parallel_qsort_AnnotatedPositionOffset_t(AnnotatedPositionOffset_t *entries, int64_t n);

struct PositionRun {
    uint32_t start;  // index into the iterator's positions
    uint32_t count;
};

// Positions another index term gave a rank that already had some, merged into the rank's run
// when its positions are next asked for.
struct PendingPositionRun {
    uint32_t rank;
    uint32_t start;
    uint32_t count;
};

struct PositionIterator {
    uint64_t ptr;        // the current record, 0 when none
    uint64_t split;      // all ones before the first split
    uint64_t nextMajor;  // of the current record's chain
    CIIndexSetRef termSet;
    uint64_t skip;
    uint32_t startDoc;
    OQueue_AnnotatedPositionOffset_t initialOffsets;
    PQueue_AnnotatedPositionOffset_t futureOffsets;
    uint32_t generation;
    // Positions per candidate rank: a run of `positions`, strictly descending; count 0 when none
    // were read. One array serves every rank of the iterator, so a candidate costs no
    // allocation of its own.
    PositionRun *candidates;
    uint32_t candidateCapacity;
    uint32_t *positions;
    uint32_t positionCount;
    uint32_t positionCapacity;
    AnnotatedPositionOffset_t *parked;
    uint32_t parkedCount;
    uint32_t parkedCapacity;
    uint64_t limitOffset;  // set by the caller
    bool failed;           // damaged records: the positions of this iterator are not to be used
    PendingPositionRun *pending;
    uint32_t pendingCount;
    uint32_t pendingCapacity;
    // Another word of the same phrase with the very same records, read in this one's place: this
    // iterator reads nothing and its positions are the twin's.
    PositionIterator *twin;
};

// Whether b holds exactly a's records (before either was read).
bool PositionIteratorSameRecords(const PositionIterator *a, const PositionIterator *b);
// Takes the queue: one entry per index term, each with its retained document set and startDoc 0.
void PositionIteratorInitWithOQueue(PositionIterator *iter, OQueue_AnnotatedPositionOffset_t *queue,
                                    uint32_t maxDocId, uint64_t baseDocId);
void PositionIteratorDestroy(PositionIterator *iter);
void PositionIterator_Split(PositionIterator *iter, uint64_t split);
void PositionIterator_Resplit(PositionIterator *iter, uint64_t split);
void PositionIterator_GetNext(PositionIterator *iter);
// Merges the pending runs into their ranks' runs; marks the iterator failed when memory runs out.
void PositionIteratorSettle(PositionIterator *iter);
// The positions of candidate rank r (counted from the step's limit downwards), strictly
// descending, with their count; NULL when none were read.
inline const uint32_t *PositionIteratorCandidate(PositionIterator *iter, uint32_t r,
                                                 uint32_t *count) {
    if (iter->pendingCount) PositionIteratorSettle(iter);
    *count = 0;
    if (r >= iter->candidateCapacity || iter->candidates[r].count == 0) return nullptr;
    *count = iter->candidates[r].count;
    return iter->positions + iter->candidates[r].start;
}
// Drops the positions of ranks below n and moves the later ranks down by n.
void PositionIteratorDropCandidates(PositionIterator *iter, uint32_t n);
// Moves the positions of each rank r below n to rank to[r] (to[r] <= r, rising with r; all ones
// drops them); ranks from n on lose theirs.
void PositionIteratorRenumberCandidates(PositionIterator *iter, const uint32_t *to, uint32_t n);

// Disk position records are read through a page-aligned window of this size.
constexpr uint64_t kPositionReadBufferSize = 32768;
// A record away from the window is read with this many bytes first.
constexpr uint64_t kPositionJumpReadSize = 8192;

struct PositionIterator__Shared {
    PayloadFileState file;  // buffer, window, payload
    uint32_t low;
    uint32_t high;
    uint32_t limit;
    uint32_t generation;  // 1 at first, + 1 per live step
    uint64_t smallestNext;
    uint64_t nextWindowNext;
    uint32_t lowestRead;  // lowest document read in the step
    // Lowest candidate of the step (0 when every document is one): chains end below it.
    uint32_t lowestCandidate;
    bool compacted;
    bool docDeltas;  // blobs start with a document delta
    bool legacy;     // base-128 integers instead of the prefix form
};

struct BulkPositionIterator {
    PtrHeap<PositionIterator> heap;
    PositionIterator__Shared shared;
    uint64_t split;
    uint32_t futureCount;
    uint32_t count;
    PositionIterator *future[];  // iterators waiting for an older window
};
typedef BulkPositionIterator *BulkPositionIteratorRef;

// NULL when memory runs out.
BulkPositionIteratorRef BulkPositionIterator_Create(uint32_t count, PositionIterator **iterators,
                                                    PayloadData *positions, uint32_t firstDoc,
                                                    bool legacy, bool compacted,
                                                    bool docIdPositions);
// Reads the positions of the candidates among the documents in [*low, high] (ranks counted from
// limit); *low receives the lowest document read. True while records remain.
bool BulkPositionIterator_Step(BulkPositionIteratorRef bulk, uint32_t *low, uint32_t high,
                               uint32_t limit, CIIndexSetRef candidates);
// In a compacted index, BulkPositionIterator_Step for the count iterators chosen alone; the
// others keep their records for a later step. False (nothing read) in a live index.
bool BulkPositionIterator_StepSome(BulkPositionIteratorRef bulk, uint32_t *low, uint32_t high,
                                   uint32_t limit, CIIndexSetRef candidates, uint32_t count,
                                   PositionIterator *const *chosen);
void BulkPositionIterator_Dispose(BulkPositionIteratorRef bulk);
fd_ptr *bpi_getFd(BulkPositionIteratorRef bulk);

// A record header: v, and w when v is odd; nextMajor = v >> 1 (odd v), nextMinor = w >> 1. False
// for bytes past length or an odd w.
[[nodiscard]] bool CIReadPositionHeader(const uint8_t *buffer, size_t *offset, size_t length,
                                        uint64_t *nextMajor, uint64_t *nextMinor);
[[nodiscard]] bool KTReadPositionHeader(const uint8_t *buffer, size_t *offset, size_t length,
                                        uint64_t *nextMajor, uint64_t *nextMinor);
