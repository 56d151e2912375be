// Update-set postings to flush input: update postings carry type words 2 (added) and 0 (removed),
// flush postings the PostingType 1 and 2; relative postings keep their set-relative id, update
// postings their absolute one. Order stays newest first.
#include "contentindex/UpdateSetFlush.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/KIErrors.h"
#include "base/KILog.h"

namespace {

constexpr size_t kResidentStride = 4096;

// Touches the posting base once per page so that the pass does not fault page by page.
void make_resident(const PostingBase *base) {
    const auto t = std::chrono::steady_clock::now();
    const size_t bytes = size_t(base->used) * kPostingUnitWords * sizeof(uint32_t);
    if (bytes >= kResidentStride) {
        const volatile uint8_t *p = reinterpret_cast<const uint8_t *>(base->units);
        uint8_t sink = 0;
        for (size_t o = 0; o < bytes; o += kResidentStride) sink ^= p[o];
        (void)sink;
    }
    kiLogInfo(LOG_CI, "make hot: %f",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
}

}  // namespace

bool termUpdateToPosting(const TermUpdate &u, TermPosting *out) {
    if (!termUpdateIsUpdate(u)) {
        *out = {u.rel.docId, u.rel.freq, postingTypeNormal};
        return true;
    }
    if (u.upd.type == kUpdatePostingAdded) {
        *out = {u.upd.docId, 0, postingTypeAdded};
    } else if (u.upd.type == kUpdatePostingRemoved) {
        *out = {u.upd.docId, 0, postingTypeRemoved};
    } else {
        return false;
    }
    return true;
}

int compressUpdateSetPostings(PayloadData *postings, TermUpdateSetRef set, bool currentFormat,
                              UpdateSetTerm *terms, uint32_t termCount,
                              PayloadOutOfSpaceCallback callback, void *context,
                              uint64_t *written) {
    std::sort(terms, terms + termCount,
              [](const UpdateSetTerm &a, const UpdateSetTerm &b) { return a.termId > b.termId; });
    make_resident(&set->postings);

    // All lists in one array; the entries point into it once it stops growing. Every posting
    // but the heads takes at least one unit of the base, so the array never has to grow (a
    // doubling would hold both copies at once, the largest block of a flush).
    std::vector<TermPosting> all;
    all.reserve(size_t(set->postings.used) + termCount);
    std::vector<uint32_t> starts(termCount + 1);
    bool sound = true;
    for (uint32_t i = 0; i < termCount && sound; ++i) {
        starts[i] = uint32_t(all.size());
        PostingBaseForEach(&set->postings, *terms[i].head, [&](const TermUpdate &u) {
            TermPosting p;
            if (!sound || !termUpdateToPosting(u, &p)) {
                sound = false;
                return;
            }
            all.push_back(p);
        });
    }
    if (!sound) {
        kiLogError(LOG_CI, "update set posting with an unknown type word");
        return ki::kErrInvalid;
    }
    starts[termCount] = uint32_t(all.size());

    std::vector<TermIdC> input(termCount);
    for (uint32_t i = 0; i < termCount; ++i)
        input[i] = {terms[i].termId, all.data() + starts[i], starts[i + 1] - starts[i], 0};
    const int err = compressPostings(postings, set->nonUpdateDocIDBase, currentFormat, termCount,
                                     input.data(), set->startId, callback, context, set->flags,
                                     written != nullptr);
    if (err == 0 && written)
        for (uint32_t i = 0; i < termCount; ++i) written[i] = input[i].offset;
    return err;
}
