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
    if (term.count == 1) {
        const TermPosting &p = term.postings[0];
        rb->used = p.type == postingTypeNormal
                       ? packSinglePosting(rb->bytes, rb->used, term.offset, p.docId, p.freq)
                       : packTypedSinglePosting(rb->bytes, rb->used, term.offset, p.docId, p.type);
        return kPackRecordReserve;
    }
    pc->docLimit = UINT32_MAX;
    for (uint32_t i = 0; i < term.count; ++i) {
        const TermPosting &p = term.postings[i];
        if (p.type != postingTypeNormal) {
            merge_handleUpdate(h, p.docId, p.type);
            continue;
        }
        const uint32_t doc = static_cast<uint32_t>(p.docId);
        if (h->count && doc + base <= changeHolderEntry(h, 0).docID &&
            merge_checkAgainstUpdates(pc, h, doc, base))
            continue;  // removed again later in this set
        packContextAppend(pc, doc);
    }
    // Changes of documents new in this set are already in their postings.
    merge_checkAgainstUpdates1(pc, h, startId, base);
    return packContextFinalize(rb, pc, h, term.offset, true);
}

}  // namespace

int compressPostings(PayloadData *pd, uint64_t docIdBase, bool currentFormat, uint32_t termCount,
                     TermIdC *terms, uint32_t startId, PayloadOutOfSpaceCallback callback,
                     void *context, uint32_t updateSetFlags, bool deferred) {
    if (termCount == 0) return 0;
    auto t = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < termCount; ++i) {
        KI_ASSERT(i == 0 || terms[i].termId < terms[i - 1].termId,
                  "term ids not decreasing: %u then %u (flags %x)", terms[i - 1].termId,
                  terms[i].termId, updateSetFlags);
        KI_ASSERT(termIdStoreGetOffset(&pd->termIds, terms[i].termId, &terms[i].offset),
                  "term id %u beyond the table's %u", terms[i].termId, pd->termIds.termIdCount);
    }
    kiLogInfo(LOG_CI, "resolve term id offsets: %f", seconds_since(t));

    t = std::chrono::steady_clock::now();
    PackContext pc;
    packContextInit(&pc);
    PayloadIterator__Changes h{};
    RunBuffer rb;
    PayloadPulse pulse;
    payload_pulse_begin(&pulse, pd, !currentFormat, callback, context);
    int err = 0;
    std::vector<uint64_t> written(termCount);
    for (uint32_t i = 0; i < termCount && !err; ++i) {
        const uint64_t start = build_record(&rb, &pc, &h, terms[i], docIdBase, startId);
        const TermId next = i + 1 < termCount ? terms[i + 1].termId : 0;
        err = payload_pulse_append(&pulse, pd, terms[i].termId, next, rb.bytes + start,
                                   rb.used - start, &written[i]);
    }
    const int endErr = payload_pulse_end(&pulse, pd);
    if (!err) err = endErr;
    kiLogInfo(LOG_CI, "write postings: %f", seconds_since(t));
    packContextDestroy(&pc);
    ChangeHolderFreeDocIds(&h);
    runBufferFree(&rb);
    if (err) return err;

    t = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < termCount; ++i) {
        terms[i].offset = written[i];
        if (deferred) continue;
        KI_ASSERT(termIdStoreSetOffset(&pd->termIds, terms[i].termId, written[i]),
                  "term id %u beyond the table", terms[i].termId);
    }
    kiLogInfo(LOG_CI, "update term id offsets: %f", seconds_since(t));
    return 0;
}
