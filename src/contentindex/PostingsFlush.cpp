// The postings flush: record shapes of one term (a lone posting as a single record, anything else
// through the pack context with its pending typed changes), written newest term id first.
#include "contentindex/PostingsFlush.h"

#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/KILog.h"
#include "contentindex/PackContext.h"
#include "postings/disk_utils.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Builds the term's record in rb; returns where it starts (it ends at rb->used).
uint64_t build_record(RunBuffer *rb, PackContext *pc, PayloadIterator__Changes *h,
                      const TermIdC &term, uint64_t base, uint32_t startId) {
    rb->used = 0;
    runBufferReserve(rb, kPackRecordReserve + kSinglePostingMaxBytes);
    rb->used = kPackRecordReserve;
    // A lone posting is written forwards from the reserve mark, without a run head, and leaves the
    // holder and pack context untouched.
    if (term.count == 1) {
        const TermPosting &p = term.postings[0];
        rb->used = p.type == postingTypeNormal
                       ? packSinglePosting(rb->bytes, rb->used, term.offset, p.docId, p.freq)
                       : packTypedSinglePosting(rb->bytes, rb->used, term.offset, p.docId, p.type);
        return kPackRecordReserve;
    }
    // Set for each term because packContextFinalize resets it to 0, which would make every pending
    // change foreign.
    pc->docLimit = UINT32_MAX;
    for (uint32_t i = 0; i < term.count; ++i) {
        const TermPosting &p = term.postings[i];
        // Postings come newest first, so a removal reaches the holder before the older posting it
        // cancels: with base 1000, a removal of 1005 waits there until normal posting 5 arrives
        // and drops it.
        if (p.type != postingTypeNormal) {
            merge_handleUpdate(h, p.docId, p.type);
            continue;
        }
        const uint32_t doc = static_cast<uint32_t>(p.docId);
        // Changes below this document must wait for older postings, so the check runs only when
        // the head is at or above it. Higher changes are settled before doc is appended, which
        // keeps the buffer descending.
        if (h->count && doc + base <= changeHolderEntry(h, 0).docID &&
            merge_checkAgainstUpdates(pc, h, doc, base))
            continue;  // removed again later in this set
        packContextAppend(pc, doc);
    }
    // Changes of documents new in this set are already in their postings.
    merge_checkAgainstUpdates1(pc, h, startId, base);
    // Changes still held are at or below base + startId and become typed chunks. writeEmpty is
    // true so that a term whose postings cancelled out still gets a record linking to its previous
    // one.
    return packContextFinalize(rb, pc, h, term.offset, true);
}

}  // namespace

void postingsWriterBegin(PostingsWriter *w, PayloadData *pd, uint64_t docIdBase,
                         bool currentFormat, uint32_t startId, PayloadOutOfSpaceCallback callback,
                         void *context, uint32_t updateSetFlags) {
    w->pd = pd;
    w->docIdBase = docIdBase;
    w->startId = startId;
    w->updateSetFlags = updateSetFlags;
    w->last = 0;
    w->err = 0;
    packContextInit(&w->pack);
    w->changes = PayloadIterator__Changes{};
    w->record = RunBuffer{};
    payload_pulse_begin(&w->pulse, pd, !currentFormat, callback, context);
}

int postingsWriterAppend(PostingsWriter *w, TermIdC *terms, uint32_t count, TermId nextTermId) {
    if (w->err || count == 0) return w->err;
    PayloadData *pd = w->pd;
    // The whole piece is checked before its first record is built; its first term is compared with
    // the last one of the previous piece, or with nothing while last is 0.
    for (uint32_t i = 0; i < count; ++i) {
        const TermId above = i ? terms[i - 1].termId : w->last;
        KI_ASSERT(above == 0 || terms[i].termId < above,
                  "term ids not decreasing: %u then %u (flags %x)", above, terms[i].termId,
                  w->updateSetFlags);
        // The call inside the check does needed work: it loads the term's previous newest record,
        // which build_record writes as the link.
        KI_ASSERT(termIdStoreGetOffset(&pd->termIds, terms[i].termId, &terms[i].offset),
                  "term id %u beyond the table's %u", terms[i].termId, pd->termIds.termIdCount);
    }
    for (uint32_t i = 0; i < count && !w->err; ++i) {
        const uint64_t start =
            build_record(&w->record, &w->pack, &w->changes, terms[i], w->docIdBase, w->startId);
        const TermId next = i + 1 < count ? terms[i + 1].termId : nextTermId;
        uint64_t at = 0;
        w->err = payload_pulse_append(&w->pulse, pd, terms[i].termId, next,
                                      w->record.bytes + start, w->record.used - start, &at);
        // The old offset has served as the link and is replaced by the new record's. This also
        // runs for a failed append, so offsets count only when the writer returns 0.
        terms[i].offset = at;
    }
    w->last = terms[count - 1].termId;
    return w->err;
}

int postingsWriterEnd(PostingsWriter *w) {
    // The pulse is closed and the buffers are freed after a failure too, so every begin needs its
    // end; an earlier error takes precedence over one from closing.
    const int endErr = payload_pulse_end(&w->pulse, w->pd);
    if (!w->err) w->err = endErr;
    packContextDestroy(&w->pack);
    ChangeHolderFreeDocIds(&w->changes);
    runBufferFree(&w->record);
    return w->err;
}

int compressPostings(PayloadData *pd, uint64_t docIdBase, bool currentFormat, uint32_t termCount,
                     TermIdC *terms, uint32_t startId, PayloadOutOfSpaceCallback callback,
                     void *context, uint32_t updateSetFlags, bool deferred) {
    if (termCount == 0) return 0;
    const auto t = std::chrono::steady_clock::now();
    PostingsWriter w;
    postingsWriterBegin(&w, pd, docIdBase, currentFormat, startId, callback, context,
                        updateSetFlags);
    int err = postingsWriterAppend(&w, terms, termCount, 0);
    const int endErr = postingsWriterEnd(&w);
    if (!err) err = endErr;
    kiLogInfo(LOG_CI, "write postings: %f", seconds_since(t));
    // Leaving before the table is touched keeps the term ids on their previous records.
    if (err) return err;
    // The records replace the previous ones only once every record is written.
    if (deferred) return 0;
    const auto u = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < termCount; ++i)
        KI_ASSERT(termIdStoreSetOffset(&pd->termIds, terms[i].termId, terms[i].offset),
                  "term id %u beyond the table", terms[i].termId);
    kiLogInfo(LOG_CI, "update term id offsets: %f", seconds_since(u));
    return 0;
}
