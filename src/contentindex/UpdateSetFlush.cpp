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
// Postings handed to the writer at a time (16 bytes each); a term's list is never split.
constexpr size_t kFlushPiecePostings = size_t(1) << 16;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Touches the posting base once per page so that the pass does not fault page by page.
void make_resident(const PostingBase *base) {
    const auto t = std::chrono::steady_clock::now();
    const size_t bytes = size_t(base->used) * kPostingUnitBytes;
    if (bytes >= kResidentStride) {
        const volatile uint8_t *p = reinterpret_cast<const uint8_t *>(base->units);
        uint8_t sink = 0;
        for (size_t o = 0; o < bytes; o += kResidentStride) sink ^= p[o];
        (void)sink;
    }
    kiLogInfo(LOG_CI, "make hot: %f", seconds_since(t));
}

// Lists walked side by side: a term's next posting is a cache miss in a large base, and walking
// several lists at once lets those misses overlap.
constexpr uint32_t kWalkLanes = 16;

inline void prefetch_unit(const PostingBase *base, uint32_t unit) {
    const auto *u = reinterpret_cast<const char *>(PostingBaseUnit(base, unit));
    __builtin_prefetch(u);
    __builtin_prefetch(u + sizeof(TermUpdate) - 1);  // an update posting may cross a line
}

// Calls f(i, posting) for every posting of terms[first, end): each term's postings newest first,
// the terms interleaved.
template <class F>
void walk_lists(const PostingBase *base, const UpdateSetTerm *terms, uint32_t first, uint32_t end,
                F &&f) {
    struct Lane {
        uint32_t term;
        uint32_t next;
    };
    Lane lanes[kWalkLanes];
    uint32_t active = 0, taken = first;
    // Starts the next term with older postings in lane; false when none is left.
    const auto start = [&](Lane *lane) {
        while (taken < end) {
            const uint32_t i = taken++;
            if (taken + kWalkLanes < end) __builtin_prefetch(terms[taken + kWalkLanes].head);
            const TermUpdate &head = *terms[i].head;
            f(i, head);
            if (const uint32_t next = termUpdateNext(head)) {
                prefetch_unit(base, next);
                *lane = {i, next};
                return true;
            }
        }
        return false;
    };
    for (uint32_t k = first; k < end && k < first + kWalkLanes; ++k)
        __builtin_prefetch(terms[k].head);
    while (active < kWalkLanes && start(&lanes[active])) ++active;
    while (active) {
        for (uint32_t l = 0; l < active;) {
            Lane &lane = lanes[l];
            const TermUpdate u = PostingBaseGet(base, lane.next);
            f(lane.term, u);
            lane.next = termUpdateNext(u);
            if (lane.next) {
                prefetch_unit(base, lane.next);
                ++l;
            } else if (start(&lane)) {
                ++l;
            } else {
                lane = lanes[--active];
            }
        }
    }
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
    // Terms already in order are only read: another writer may be reading them meanwhile.
    const auto later = [](const UpdateSetTerm &a, const UpdateSetTerm &b) {
        return a.termId > b.termId;
    };
    if (!std::is_sorted(terms, terms + termCount, later))
        std::sort(terms, terms + termCount, later);
    make_resident(&set->postings);
    const PostingBase *base = &set->postings;
    std::vector<uint64_t> own;
    if (!written) own.resize(termCount);
    uint64_t *offsets = written ? written : own.data();
    // Every type word is checked before anything is written; offsets[i] holds the length of
    // terms[i]'s list until its record is written.
    std::fill(offsets, offsets + termCount, 0);
    bool sound = true;
    walk_lists(base, terms, 0, termCount, [&](uint32_t i, const TermUpdate &u) {
        TermPosting p;
        sound = termUpdateToPosting(u, &p) && sound;
        ++offsets[i];
    });
    if (!sound) {
        kiLogError(LOG_CI, "update set posting with an unknown type word");
        return ki::kErrInvalid;
    }

    // The lists go to the writer a piece at a time, so that the flush holds one piece of them
    // beside the set and not a second copy of every posting.
    std::vector<TermPosting> piece;
    std::vector<uint32_t> starts, filled;
    std::vector<TermIdC> input;
    auto t = std::chrono::steady_clock::now();
    PostingsWriter w;
    postingsWriterBegin(&w, postings, set->nonUpdateDocIDBase, currentFormat, set->startId,
                        callback, context, set->flags);
    int err = 0;
    for (uint32_t first = 0; first < termCount && !err;) {
        starts.clear();
        size_t size = 0;
        uint32_t end = first;
        while (end < termCount && (end == first || size < kFlushPiecePostings)) {
            starts.push_back(uint32_t(size));
            size += offsets[end++];
        }
        starts.push_back(uint32_t(size));
        piece.resize(size);
        filled.assign(starts.begin(), starts.end() - 1);
        walk_lists(base, terms, first, end, [&](uint32_t i, const TermUpdate &u) {
            (void)termUpdateToPosting(u, &piece[filled[i - first]++]);
        });
        input.resize(end - first);
        for (uint32_t i = first; i < end; ++i)
            input[i - first] = {terms[i].termId, piece.data() + starts[i - first],
                                starts[i - first + 1] - starts[i - first], 0};
        err = postingsWriterAppend(&w, input.data(), end - first,
                                   end < termCount ? terms[end].termId : 0);
        for (uint32_t i = first; i < end && !err; ++i) offsets[i] = input[i - first].offset;
        first = end;
    }
    const int endErr = postingsWriterEnd(&w);
    if (!err) err = endErr;
    kiLogInfo(LOG_CI, "write postings: %f", seconds_since(t));
    if (err || written) return err;
    // The records replace the previous ones only once every record is written.
    t = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < termCount; ++i)
        KI_ASSERT(termIdStoreSetOffset(&postings->termIds, terms[i].termId, offsets[i]),
                  "term id %u beyond the table", terms[i].termId);
    kiLogInfo(LOG_CI, "update term id offsets: %f", seconds_since(t));
    return 0;
}
