// The postings flush: one new record per term of a flushed update set, appended to the postings
// payload as one pulse (one per window touched), each linking to the term's previous newest
// record; afterwards the term-id table points at the new records.
#pragma once

#include <cstdint>

#include "postings/Payload.h"
#include "postings/PostingRecord.h"

// One term of the flush: its postings newest first, as the update set holds them.
struct TermIdC {
    TermId termId;
    const TermPosting *postings;
    uint32_t count;
    uint64_t offset;  // filled: the term's previous newest record, then the new one
};

// Writes the records of terms (strictly decreasing term ids, each below the table's count).
// docIdBase is the update set's document-id base; typed postings of documents above
// docIdBase + startId (new in this set) are dropped. currentFormat picks the term-id delta form.
// Returns 0, or the error of the failed write or growth; the term-id table is then unchanged.
// With deferred, the table is left as it was and the caller publishes terms[i].offset itself.
[[nodiscard]] int compressPostings(PayloadData *postings, uint64_t docIdBase, bool currentFormat,
                                   uint32_t termCount, TermIdC *terms, uint32_t startId,
                                   PayloadOutOfSpaceCallback callback, void *context,
                                   uint32_t updateSetFlags, bool deferred = false);
