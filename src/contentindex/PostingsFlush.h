// The postings flush: one new record per term of a flushed update set, appended to the postings
// payload as one pulse (one per window touched), each linking to the term's previous newest
// record; afterwards the term-id table points at the new records.
#pragma once

#include <cstdint>

#include "contentindex/PackContext.h"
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

// The same flush fed in pieces, so that no caller has to hold every posting at once: begin, then
// pieces of terms (together strictly decreasing, each piece below the last), then end. The
// writer does not touch the term-id table: each piece's terms[i].offset receives its new record,
// which the caller publishes once end returned 0.
struct PostingsWriter {
    PayloadData *pd;
    uint64_t docIdBase;
    uint32_t startId;
    uint32_t updateSetFlags;
    TermId last;  // the lowest term id written so far (0: none yet)
    int err;
    PayloadPulse pulse;
    PackContext pack;
    PayloadIterator__Changes changes;
    RunBuffer record;
};
void postingsWriterBegin(PostingsWriter *w, PayloadData *postings, uint64_t docIdBase,
                         bool currentFormat, uint32_t startId, PayloadOutOfSpaceCallback callback,
                         void *context, uint32_t updateSetFlags);
// Writes one piece; nextTermId is the id of the first term of the next piece (0: this is the
// last). 0, or the error that ended the flush (later pieces then write nothing).
[[nodiscard]] int postingsWriterAppend(PostingsWriter *w, TermIdC *terms, uint32_t count,
                                       TermId nextTermId);
// Closes the pulse and frees the writer; 0 or the first error of the flush.
[[nodiscard]] int postingsWriterEnd(PostingsWriter *w);
