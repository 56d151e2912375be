// Payload iterators over the postings payload, their positions variant and the bulk iterator that
// drives them over one read buffer. The reading order, link checks and queueing are shared by both
// variants (templates over the iterator type); what a record's documents do differs.
#include "postings/PayloadIterator.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/KIAlloc.h"
#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "postings/disk_utils.h"

namespace {

// A record needs this many bytes in the buffer to be decoded in place.
constexpr uint64_t kRecordInBuffer = 30;
constexpr int64_t kHeapStart = 1024;

// Gives log lines a printable string: with no payload, no file or no path found it returns an
// empty string, not NULL. The caller lends the buffer that fd_realpath fills, so the result lives
// no longer than that buffer.
const char *payload_path(PayloadData *pd, char *path) {
    const char *real = pd && pd->file ? fd_realpath(pd->file, path) : nullptr;
    return real ? real : "";
}

// Sets failure in two places: on the iterator, whose next iterate call then returns false at once,
// and on the file state shared by the iterators of one bulk read. fs may be NULL.
void mark_failed(ItemIterator *it, PayloadFileState *fs) {
    it->failed = true;
    if (fs) fs->failed = true;
}

void damaged(ItemIterator *it, PayloadFileState *fs, uint64_t offset, const char *what) {
    char path[1024];
    kiLogError(LOG_CI, "damaged posting record at %llu (%s) in %s", (unsigned long long)offset,
               what, payload_path(fs ? fs->payload : nullptr, path));
    mark_failed(it, fs);
}

uint64_t first_split(const PayloadData *pd) { return payload_first_split(pd); }
uint64_t halve_split(const PayloadData *pd, uint64_t split) {
    return payload_halve_split(pd, split);
}

// The overloads from here to take_entry let the reading-order templates treat both entry types
// alike. A postings entry is one integer with a flag in it; a positions entry is an offset plus a
// reference to an index set, so an entry that is dropped must go through entry_release or that set
// leaks.
inline uint64_t entry_value(offset_t e) { return offset_t_GET_VALUE(e); }
inline uint64_t entry_value(const PositionOffset_t &e) { return e.offset; }
inline void entry_release(offset_t) {}
inline void entry_release(const PositionOffset_t &e) {
    ki::sort::release_position_object(e.object);
}

inline void take_entry(PayloadIterator *it, offset_t e) { it->item.ptr = e; }
// Moves the entry's reference into ptr_posSet without releasing what was there, so the field must
// already be empty. process_record__positions ensures this by releasing the set or handing it on
// before choose_next runs again.
inline void take_entry(PayloadIterator__Positions *it, const PositionOffset_t &e) {
    it->item.ptr = e.offset;
    it->ptr_posSet = static_cast<CIIndexSetRef>(const_cast<void *>(e.object));
}

// Start offsets come from the term-id table, a file: each must name a byte of the payload.
template <class It>
bool check_start_offsets(It *it, PayloadFileState *fs) {
    // Has to run before the queue is split, while [0, top) still holds every start offset.
    // Afterwards the upper entries lie in [bottom, end) and would be missed.
    auto &q = it->initialOffsets;
    for (int64_t i = 0; i < q.top; ++i) {
        const uint64_t v = entry_value(q.offsets[i]);
        if (v < kPayloadFirstRecord || v >= fs->payload->payloadSize) {
            damaged(&it->item, fs, v, "start offset outside the file");
            return false;
        }
    }
    return true;
}

// Takes the next record in reading order: the smaller of the heap's top and the queue's next
// upper entry (the queue's on ties), skipping repeats of the record just read; halves the split
// point when the window is used up.
template <class It>
bool choose_next(It *it, PayloadFileState *fs) {
    auto &q = it->initialOffsets;
    auto &h = it->futureOffsets;
    PayloadData *pd = fs->payload;
    it->item.ptr = 0;
    for (;;) {
        while (h.next > 1 || q.bottom < q.end) {
            // The heap wins only when its top is strictly smaller. If both hold 900, the queue's
            // entry is read first, lastPtr becomes 900, and the heap's copy is then dropped as a
            // repeat in the next round.
            const bool fromHeap =
                h.next > 1 && (q.bottom >= q.end ||
                               entry_value(h._offsets[1]) < entry_value(q.offsets[q.bottom]));
            auto e = fromHeap ? ki::sort::pq_pop(&h) : q.offsets[q.bottom++];
            const uint64_t v = entry_value(e);
            if (v == it->lastPtr) {
                entry_release(e);
                continue;
            }
            // A compacted index with one window is read in the order given, not ascending.
            const bool ordered = !(it->compact && it->item.split == 0);
            // lastPtr is kOffsetNone until a record of this window has been read; without that
            // test, the first offset of a window would look smaller than its predecessor and be
            // reported as damage.
            if (ordered && it->lastPtr != kOffsetNone && v < it->lastPtr) {
                entry_release(e);
                damaged(&it->item, fs, v, "records out of order");
                return false;
            }
            take_entry(it, e);
            return true;
        }
        // Nothing is left in the older part, or there is no older window: the iterator is
        // finished. It returns false without setting failed, which is how BulkPayloadIterator_Step
        // tells a normal end from an error.
        if (q.top == 0 || it->item.split == 0) return false;
        // Both sources of the current window are empty here, so the next older one can be opened.
        // One call may halve several times until a window has an entry, which leaves this
        // iterator's split below the bulk iterator's; such an iterator waits in the deferred list.
        it->item.split = halve_split(pd, it->item.split);
        ki::sort::oq_split(&q, it->item.split);
        it->smallestPushed = kOffsetNone;
        it->smallestChanged = false;
        // Offsets of the older window are smaller than the ones just read, so the old lastPtr
        // would make the order check reject them.
        it->lastPtr = kOffsetNone;
    }
}

template <class It>
bool start(It *it, PayloadFileState *fs) {
    // Set before the offsets are checked, so that start runs once even when it fails. No record is
    // decoded here: the first iterate call only picks one, and the next call reads it.
    it->started = true;
    if (!check_start_offsets(it, fs)) return false;
    it->item.split = first_split(fs->payload);
    auto &q = it->initialOffsets;
    if (it->item.split != 0 || !it->compact) {
        // Divides the start offsets at the split point: the upper ones are readable now from
        // [bottom, end), the lower ones stay in [0, top) for later windows.
        ki::sort::oq_split(&q, it->item.split);
    } else {
        // A compacted index is read in the order the terms were given.
        q.end = q.top;
        // Makes by hand the state that a split at 0 needs: all entries readable from slot 0 up to
        // end, and none waiting in the lower part. Calling oq_split is avoided to keep the order
        // given.
        q.bottom = 0;
        q.top = 0;
        q.split++;
        q.splitPoint = 0;
    }
    it->smallestPushed = kOffsetNone;
    it->lastPtr = kOffsetNone;
    return choose_next(it, fs);
}

bool link_in_window(uint64_t link, uint64_t o, uint64_t split, uint64_t base, uint64_t size) {
    return payload_link_in_window(link, o, split, base, size);
}

// Queues a link of the record at o: below it into the queue's lower part (an older window),
// above it into the heap.
template <class It, class E>
bool queue_link(It *it, PayloadFileState *fs, uint64_t o, uint64_t link, E entry) {
    auto &q = it->initialOffsets;
    // A link below the record belongs to an older window, one above it to the window being read.
    // Either way this function takes over the entry: it is stored, or released on failure, so the
    // caller must not touch it again.
    if (link < o) {
        // The lower part can only take links of an older window, in the room consumed entries left.
        if (!q.split || link > q.splitPoint || q.top >= q.bottom) {
            entry_release(entry);
            damaged(&it->item, fs, o, "link into a window already read");
            return false;
        }
        // Writes into a slot below bottom, whose entry has already been consumed. The top >=
        // bottom test above keeps this from overwriting an entry that is still unread.
        q.offsets[q.top++] = entry;
        const uint64_t s = it->item.split;
        // Notes the smallest link that falls into the next window, which BulkPayloadIterator_Step
        // uses as its pulse limit once it gets there. With a split of 4096, a link to 3000 counts
        // since it lies in [2048, 4096), while one to 1000 belongs to a still older window.
        if (link >= s / 2 && link < s && link < fs->nextWindowNext) fs->nextWindowNext = link;
        return true;
    }
    ki::sort::pq_push(&it->futureOffsets, entry);
    if (link < it->smallestPushed) {
        it->smallestPushed = link;
        it->smallestChanged = true;
    }
    // smallestNext is shared by the iterators of one bulk read: the first record at or above it
    // belongs to the next pulse, so the current step must stop before it.
    if (link < fs->smallestNext) fs->smallestNext = link;
    return true;
}

// The head of the record at o: its link word, with the link checked, and where its body starts
// (p, inside the buffer) with the bytes available after it.
struct RecordHead {
    // 0 ends the chain.
    uint64_t link;
    bool isChunk;
    // Points into the shared read buffer, so it holds only until the next refill by
    // PayloadFileStateMakeReadable.
    const uint8_t *bytes;  // the record's first byte in the buffer
    size_t pos;            // body offset from bytes
    size_t avail;          // bytes readable from bytes
};

bool read_head(ItemIterator *it, PayloadFileState *fs, uint64_t o, bool compact, RecordHead *r) {
    uint64_t avail;
    // The 30 bytes are a request, not a promise: near the end of the file the call succeeds with
    // fewer. Decoding is therefore bounded by avail, not by kRecordInBuffer.
    if (!PayloadFileStateMakeReadable(fs, o, kRecordInBuffer, &avail)) {
        mark_failed(it, fs);
        return false;
    }
    r->bytes = fs->buffer + (o - fs->window);
    r->avail = static_cast<size_t>(avail);
    r->pos = 0;
    uint64_t h;
    if (!ci::readVInt64(r->bytes, &r->pos, r->avail, &h)) {
        damaged(it, fs, o, "link word");
        return false;
    }
    // The lowest bit tells a chunk from a single posting and the rest is the link: a word of 2001
    // means a chunk record linked to offset 1000.
    r->link = h >> 1;
    r->isChunk = h & 1;
    PayloadData *pd = fs->payload;
    // Terms of a compacted index have one record each, so a link there can only be damage.
    if (r->link && compact) {
        damaged(it, fs, o, "nxtLink==0 || iter->compact == 0");
        return false;
    }
    if (!link_in_window(r->link, o, it->split, pd->payloadBaseSize, pd->payloadSize)) {
        char path[1024];
        // Recomputed for the log line only; it must stay equal to the barrier in
        // payload_link_in_window, which made the decision.
        const uint64_t barrier =
            it->split < pd->payloadBaseSize ? pd->payloadBaseSize : 2 * it->split;
        kiLogError(LOG_CI,
                   "Unexpected value for nextLink: %lld. next=%lld barrier=%lld split=%lld %s",
                   (long long)r->link, (long long)o, (long long)barrier, (long long)it->split,
                   payload_path(pd, path));
        mark_failed(it, fs);
        return false;
    }
    return true;
}

// Decodes the chunk of a chunk record: in place when it ends inside the buffer, else from a read
// of its own right after its length.
bool read_chunk(ItemIterator *it, PayloadFileState *fs, uint64_t o, RecordHead *r,
                PostingChunkCallback callback, PostingChunkIdsCallback ids, void *context) {
    // Leaves r->pos on the chunk's first byte. Returns false when the iterator has failed, either
    // here or inside a callback.
    uint32_t length;
    if (!ci::readVInt32(r->bytes, &r->pos, r->avail, &length)) {
        damaged(it, fs, o, "chunk length");
        return false;
    }
    const uint8_t *chunk = r->bytes + r->pos;
    uint8_t *copy = nullptr;
    if (r->pos + length > r->avail) {
        const uint64_t at = o + r->pos;
        // Checked before allocating, so that a damaged length cannot ask for up to 4 GB that the
        // file does not hold.
        if (at + length > fs->payload->payloadSize) {
            damaged(it, fs, o, "chunk past the end of the file");
            return false;
        }
        copy = static_cast<uint8_t *>(malloc(size_t(length) + 4));
        if (!copy) {
            kiLogError(LOG_CI, "no memory for a chunk of %u bytes", length);
            mark_failed(it, fs);
            return false;
        }
        // Reads into a private copy and leaves the shared buffer alone, so the head's bytes stay
        // valid. A short read counts as a failure too, logged as EIO because errno is set only
        // when the result is negative.
        const ssize_t got = fd_pread(fs->payload->file, copy, length, static_cast<off_t>(at));
        if (got != static_cast<ssize_t>(length)) {
            kiLogError(LOG_CI, "pread err: %d", got < 0 ? errno : EIO);
            free(copy);
            mark_failed(it, fs);
            return false;
        }
        chunk = copy;
    }
    size_t off = 0;
    bool bad = false;
    // unpackPostingChunkBlocks moves off forward and the loop goes on until the chunk is used up.
    // It can stop for two reasons: bad reports malformed bytes, while a callback that failed has
    // already marked the iterator and must not be reported a second time as a damaged chunk.
    while (off < length && !it->failed) {
        if (!unpackPostingChunkBlocks(chunk, &off, length, fs->maxValidDocId, callback, ids,
                                      context, &bad))
            break;
    }
    free(copy);
    if (bad) damaged(it, fs, o, "posting chunk");
    return !it->failed;
}

// ---- The postings variant ----

void widen(PayloadFileState *fs, uint64_t low, uint64_t high) {
    // fs is NULL for postings from an update set, which are not part of a pulse's document range.
    if (!fs) return;
    // high equals low at the start of a step, so documents below them stretch the range downwards:
    // from 100/100, document 90 gives low 90 and high 100. The next step then starts at 90/90.
    if (high > fs->high)
        fs->high = static_cast<uint32_t>(high);
    else if (low < fs->low)
        fs->low = static_cast<uint32_t>(low);
}

// Pending changes are kept by descending document id, so slot 0 is the largest and the last slot
// the smallest. Both functions need a count above zero.
uint64_t largest_pending(PayloadIterator__Changes *h) { return changeHolderEntry(h, 0).docID; }
uint64_t smallest_pending(PayloadIterator__Changes *h) {
    return changeHolderEntry(h, h->count - 1).docID;
}

// A plain posting of document d from a record of a flagged or unflagged chain.
void add_single(PayloadIterator *it, PayloadFileState *fs, uint64_t d, bool flagged) {
    // Pending changes are keyed with baseDocId added, while d is relative to it. The comparison
    // with the largest pending id spares most lookups; a posting that a pending removal cancels
    // goes no further.
    if (it->changes.count && it->baseDocId + d <= largest_pending(&it->changes) &&
        d <= UINT32_MAX && checkAgainstUpdates(it, static_cast<uint32_t>(d)))
        return;
    CIIndexSetRef result = it->item.result;
    if (d == 0 || d > result->_end) return;
    const uint32_t doc = static_cast<uint32_t>(d);
    // One unflagged posting is enough to take a document out of flaggedOnly. This must come before
    // the add below, which returns early for a document already in the result and would leave its
    // mark standing.
    if (!flagged && it->flaggedOnlyCount && CIIndexSetRemoveIndex(it->flaggedOnly, doc))
        --it->flaggedOnlyCount;
    if (!_CIIndexSetAddIndex(result, doc)) return;
    // Reached only for a document new to the result. One that was there already is either in
    // flaggedOnly or was found by an unflagged term, and a flagged posting changes neither.
    if (flagged) {
        CIIndexSetAddIndex(it->flaggedOnly, doc);
        ++it->flaggedOnlyCount;
    }
    widen(fs, doc, doc);
}

// Passed through the decoder's untyped context pointer; flagged comes from the record's own entry
// and holds for its whole chunk.
struct ChunkContext {
    PayloadIterator *it;
    PayloadFileState *fs;
    bool flagged;
};

// NULL bits mean that every document of the range is present.
bool bit_present(const uint8_t *bits, uint32_t i) { return !bits || (bits[i >> 3] >> (i & 7)) & 1; }

bool PayloadProcessDocIDRangeBitsReversed(void *context, DocIDRange range, const uint8_t *bits,
                                          PostingType type) {
    // Bits run backwards: bit i stands for last - i. For location 100 and length 8, last is 107,
    // so bit 0 is document 107 and bit 7 is document 100.
    auto *c = static_cast<ChunkContext *>(context);
    PayloadIterator *it = c->it;
    if (type != postingTypeNormal) {
        if (range.length != 1 || bits) {
            damaged(&it->item, c->fs, range.location, "typed part of more than one document");
            return false;
        }
        // Typed postings do not enter the result directly. They are kept as pending changes, to be
        // matched against plain postings read later or drained by PayloadIterator_ConsumeUpdates.
        changesHandleUpdate(&it->changes, range.location, type, false);
        return true;
    }
    // An empty range must leave here, since last below would wrap around for location 0.
    if (range.length == 0) return true;
    const uint64_t last = range.location + range.length - 1;
    widen(c->fs, range.location, last);
    uint8_t *copy = nullptr;
    PayloadIterator__Changes *h = &it->changes;
    // The bitmap is examined document by document only if the range overlaps the span between the
    // smallest and largest pending change; otherwise it is used as it came.
    if (h->count && it->baseDocId + range.location <= largest_pending(h) &&
        it->baseDocId + last >= smallest_pending(h)) {
        if (range.location == 0) {
            damaged(&it->item, c->fs, range.location, "range.location > 0");
            return false;
        }
        // Rounds up to whole bytes: 10 documents need 2. A copy is needed because cancelled
        // documents are cleared in it and the decoder's bits are read-only.
        const size_t n = (size_t(range.length) + 7) / 8;
        copy = static_cast<uint8_t *>(malloc(n));
        if (!copy) {
            mark_failed(&it->item, c->fs);
            return false;
        }
        if (bits)
            memcpy(copy, bits, n);
        else
            memset(copy, 0xFF, n);
        // Walks from the highest document down. checkAgainstUpdates uses up a pending change, so
        // it may be called only for bits that are set, hence the order of the two tests. If
        // document 105 of 100..107 is cancelled, i is 2 and the mask 0xFB clears that bit.
        for (uint32_t i = 0; i < range.length; ++i)
            if (bit_present(copy, i) && checkAgainstUpdates(it, static_cast<uint32_t>(last - i)))
                copy[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
        bits = copy;
    }
    CIIndexSetRef result = it->item.result;
    if (!c->flagged) {
        // Counting the flagged-only documents in the range first avoids a removal attempt per
        // document when there are none.
        if (it->flaggedOnlyCount &&
            CIIndexSetCountItemsInRange(
                it->flaggedOnly, static_cast<uint32_t>(range.location),
                static_cast<uint32_t>(std::min<uint64_t>(last, UINT32_MAX))))
            for (uint32_t i = 0; i < range.length; ++i)
                if (bit_present(bits, i) && last - i <= UINT32_MAX &&
                    CIIndexSetRemoveIndex(it->flaggedOnly, static_cast<uint32_t>(last - i)))
                    --it->flaggedOnlyCount;
    } else {
        // Must run before the range is added below: only documents missing from the result become
        // flagged-only, and after the add they would all seem to have been there.
        for (uint32_t i = 0; i < range.length; ++i) {
            const uint64_t d = last - i;
            if (bit_present(bits, i) && d <= result->_end &&
                !CIIndexSetHasIndex(result, static_cast<uint32_t>(d)) &&
                !CIIndexSetHasIndex(it->flaggedOnly, static_cast<uint32_t>(d))) {
                CIIndexSetAddIndex(it->flaggedOnly, static_cast<uint32_t>(d));
                ++it->flaggedOnlyCount;
            }
        }
    }
    CIIndexSetAddRangeFromBitVector(result, range.location, range.length, bits);
    free(copy);
    return true;
}

// A delta list's documents a block at a time: what the range callback does for each, without a
// call per document where no pending change, flag or flagged-only document is involved.
bool PayloadProcessDocIDs(void *context, const uint64_t *ids, size_t n) {
    auto *c = static_cast<ChunkContext *>(context);
    PayloadIterator *it = c->it;
    // With a flag, flagged-only documents or pending changes in play, each id goes through the
    // range callback as a range of one, so the rules for these cases are kept in one place.
    if (c->flagged || it->flaggedOnlyCount || it->changes.count) {
        for (size_t i = 0; i < n; ++i)
            if (!PayloadProcessDocIDRangeBitsReversed(context, DocIDRange{ids[i], 1}, nullptr,
                                                      postingTypeNormal))
                return false;
        return true;
    }
    CIIndexSetRef result = it->item.result;
    for (size_t i = 0; i < n; ++i) {
        widen(c->fs, ids[i], ids[i]);
        // Compared at 64 bits before narrowing: an id of 2^32 + 5 would otherwise be added as
        // document 5.
        if (ids[i] <= result->_end) CIIndexSetAddIndex(result, static_cast<uint32_t>(ids[i]));
    }
    return true;
}

bool process_record(PayloadIterator *it, PayloadFileState *fs) {
    // item.ptr holds the offset and the flag in one word, and kOffsetNone serves as the mask that
    // strips the flag.
    const uint64_t o = it->item.ptr & kOffsetNone;
    const bool flagged = it->item.ptr & kOffsetFlagged;
    RecordHead r;
    if (!read_head(&it->item, fs, o, it->compact, &r)) return false;
    if (r.isChunk) {
        ChunkContext c{it, fs, flagged};
        if (!read_chunk(&it->item, fs, o, &r, PayloadProcessDocIDRangeBitsReversed,
                        PayloadProcessDocIDs, &c))
            return false;
    } else {
        uint64_t d;
        uint32_t freq;
        PostingType type;
        if (!unpackPosting(r.bytes, &r.pos, r.avail, &d, &freq, &type)) {
            damaged(&it->item, fs, o, "single posting");
            return false;
        }
        if (type != postingTypeNormal) {
            // A typed posting of document 0 is skipped without an error, like a plain one in
            // add_single.
            if (d) changesHandleUpdate(&it->changes, d, type, false);
        } else {
            add_single(it, fs, d, flagged);
        }
    }
    // Recorded only once the record has been decoded, so choose_next can drop further entries for
    // the same offset and detect a step backwards.
    it->lastPtr = o;
    it->item.ptr = 0;
    if (r.link == 0 || r.link == o) return true;
    // The link inherits the flag, so every record of a flagged term's chain is treated as flagged.
    return queue_link(it, fs, o, r.link,
                      static_cast<offset_t>(r.link | (flagged ? kOffsetFlagged : 0)));
}

// ---- The positions variant ----

void positions_add(PayloadIterator__Positions *it, PayloadFileState *fs, uint64_t d) {
    // Each document goes to two sets: result, which joins everything this iterator reads, and
    // ptr_posSet, which travels with one chain of records. The chain's set gets it even if result
    // has it already, but only a document new to result widens the reported range.
    CIIndexSetRef result = it->item.result;
    if (d == 0 || d > UINT32_MAX) return;
    const uint32_t doc = static_cast<uint32_t>(d);
    CIIndexSetRef set = it->ptr_posSet;
    if (doc >= set->_start && doc <= set->_end) CIIndexSetAddIndex(set, doc);
    if (doc <= result->_end && _CIIndexSetAddIndex(result, doc)) widen(fs, doc, doc);
}

struct PositionsChunkContext {
    PayloadIterator__Positions *it;
    PayloadFileState *fs;
};

bool PayloadProcessDocIDRangeBitsReversed__Positions(void *context, DocIDRange range,
                                                     const uint8_t *bits, PostingType) {
    // The posting type is ignored: in the positions variant every range is added as plain
    // documents, with no pending changes or flags.
    auto *c = static_cast<PositionsChunkContext *>(context);
    if (range.length == 0) return true;
    widen(c->fs, range.location, range.location + range.length - 1);
    CIIndexSetAddRangeFromBitVector(c->it->item.result, range.location, range.length, bits);
    CIIndexSetAddRangeFromBitVector(c->it->ptr_posSet, range.location, range.length, bits);
    return true;
}

bool PayloadProcessDocIDs__Positions(void *context, const uint64_t *ids, size_t n) {
    auto *c = static_cast<PositionsChunkContext *>(context);
    CIIndexSetRef result = c->it->item.result, set = c->it->ptr_posSet;
    for (size_t i = 0; i < n; ++i) {
        widen(c->fs, ids[i], ids[i]);
        // The two sets are bounded separately, each before the id is narrowed to 32 bits.
        if (ids[i] <= result->_end) CIIndexSetAddIndex(result, static_cast<uint32_t>(ids[i]));
        if (ids[i] <= set->_end) CIIndexSetAddIndex(set, static_cast<uint32_t>(ids[i]));
    }
    return true;
}

void release_posset(PayloadIterator__Positions *it) {
    if (it->ptr_posSet) TSRelease(it->ptr_posSet);
    // Cleared so that PayloadIteratorDestroy__Positions, which also calls this, does not release
    // the same reference twice.
    it->ptr_posSet = nullptr;
}

bool process_record__positions(PayloadIterator__Positions *it, PayloadFileState *fs) {
    const uint64_t o = it->item.ptr & kOffsetNone;
    // Without a set the documents could not be assigned to their chain, so the record is refused
    // before it is read.
    if (!it->ptr_posSet) {
        damaged(&it->item, fs, o, "iter->ptr_posSet");
        return false;
    }
    RecordHead r;
    bool ok = read_head(&it->item, fs, o, it->compact, &r);
    if (ok && r.isChunk) {
        PositionsChunkContext c{it, fs};
        ok = read_chunk(&it->item, fs, o, &r, PayloadProcessDocIDRangeBitsReversed__Positions,
                        PayloadProcessDocIDs__Positions, &c);
    } else if (ok) {
        uint64_t d;
        uint32_t freq;
        PostingType type;
        ok = unpackPosting(r.bytes, &r.pos, r.avail, &d, &freq, &type);
        if (ok)
            positions_add(it, fs, d);
        else
            damaged(&it->item, fs, o, "single posting");
    }
    // Cleared on success and failure alike, since the set that belongs to this offset is given up
    // or passed on below.
    it->item.ptr = 0;
    if (!ok) {
        release_posset(it);
        return false;
    }
    it->lastPtr = o;
    if (r.link == 0 || r.link == o) {
        release_posset(it);
        return true;
    }
    // The reference moves from the iterator to the queued entry without a release. The field is
    // emptied first, because queue_link may release the entry on failure and the iterator would
    // then hold a dead pointer.
    PositionOffset_t e{r.link, it->ptr_posSet};
    it->ptr_posSet = nullptr;
    return queue_link(it, fs, o, r.link, e);
}

}  // namespace

bool payload_link_in_window(uint64_t link, uint64_t o, uint64_t split, uint64_t base,
                            uint64_t size) {
    if (!link) return true;
    if (link >= size) return false;
    // The barrier is the top of the window being read. With base 1000, size 10000 and split 5000
    // it is 10000: a record at 6000 may link to 7000 (further on) or 4000 (an older window), but
    // not to 5500, which this window has already passed.
    const uint64_t barrier = split < base ? base : 2 * split;
    return link > o || (link <= barrier && o > barrier) || link < split;
}

uint64_t payload_first_split(const PayloadData *pd) {
    // A payload of 10000 bytes with base 2000 is read in three windows, with split points 5000,
    // 2500 and 0: the next half, 1250, is below the base, so the last window takes everything that
    // remains. 0 therefore means that no older window exists.
    const uint64_t s = pd->payloadSize / 2;
    return s < pd->payloadBaseSize ? 0 : s;
}

uint64_t payload_halve_split(const PayloadData *pd, uint64_t split) {
    const uint64_t s = split / 2;
    return s < pd->payloadBaseSize ? 0 : s;
}

// ---- File state ----

namespace {

// Read buffers kept by the thread that last freed them: a query takes one for its postings and
// one per phrase for its positions, and freeing that much per query costs the allocator more
// than the reads. A buffer's bytes are never trusted: a new state starts with no window.
struct ReadBuffers {
    // A null buffer marks a free slot; size means something only while buffer is set.
    struct Kept {
        uint8_t *buffer = nullptr;
        uint64_t size = 0;
    };
    Kept kept[3];
    // Runs when the thread ends and frees what is still kept; buffers lent out are not in the
    // slots then.
    ~ReadBuffers() {
        for (Kept &k : kept) free(k.buffer);
    }
};
thread_local ReadBuffers tReadBuffers;

uint8_t *take_read_buffer(uint64_t size) {
    for (ReadBuffers::Kept &k : tReadBuffers.kept)
        if (k.buffer && k.size == size) {
            // Taking a buffer empties its slot, so two file states of one thread never share one.
            // Only an exact size matches.
            uint8_t *b = k.buffer;
            k.buffer = nullptr;
            return b;
        }
    return static_cast<uint8_t *>(aligned_alloc(4096, size + 4096));
}

// A NULL buffer is accepted, so a state whose init failed, or that was destroyed before, can be
// destroyed again.
void give_read_buffer(uint8_t *buffer, uint64_t size) {
    if (!buffer) return;
    for (ReadBuffers::Kept &k : tReadBuffers.kept)
        if (!k.buffer) {
            k.buffer = buffer;
            k.size = size;
            return;
        }
    // All slots are taken, so the buffer goes back to the allocator.
    free(buffer);
}

}  // namespace

bool PayloadFileStateInit(PayloadFileState *fs, PayloadData *payload, uint32_t maxValidDocId,
                          uint64_t bufferSize) {
    memset(fs, 0, sizeof(*fs));
    fs->buffer = take_read_buffer(bufferSize);
    if (!fs->buffer) return false;
    // kAllOnes means that nothing is loaded. It forces the first request to read, which matters
    // because a reused buffer still holds another query's bytes.
    fs->window = kAllOnes;
    // kAllOnes here means that no link has been seen, so no offset reaches the limit.
    fs->smallestNext = fs->nextWindowNext = kAllOnes;
    fs->high = fs->low = maxValidDocId;
    fs->payload = payload;
    // span is the size asked for by the last read, while bufferSize is the room there is. A read
    // that returned less than span has met the end of the file.
    fs->bufferSize = fs->span = bufferSize;
    fs->maxValidDocId = maxValidDocId;
    return true;
}

void PayloadFileStateDestroy(PayloadFileState *fs) {
    give_read_buffer(fs->buffer, fs->bufferSize);
    fs->buffer = nullptr;
}

bool PayloadFileStateMakeReadable(PayloadFileState *fs, uint64_t offset, uint64_t need,
                                  uint64_t *avail) {
    // Say the window is at 8192 and 16384 bytes were asked for and read, ending at 24576. A
    // request for 30 bytes at 24570 needs a refill. Had only 10000 bytes come back, the file would
    // end at 18192, and a request at 18180 would be served from the buffer with 12 bytes
    // available.
    const bool have = fs->window != kAllOnes && offset >= fs->window;
    // A short read (the file's end) leaves nothing more to read past valid.
    const bool refill = !have || offset >= fs->window + fs->valid ||
                        offset + need > fs->window + fs->bufferSize ||
                        (offset + need > fs->window + fs->valid && fs->valid == fs->span);
    if (refill) {
        // Reads start on a 4096-byte boundary at or below the offset, so up to 4095 bytes in front
        // of the record are loaded as well.
        const uint64_t at = offset & ~uint64_t(4095);
        // A jump still reads enough whole pages for the request: 30 bytes at offset 4090 end at
        // 4120, so 8192 bytes are read from 0 even if jumpReadSize is 4096.
        uint64_t size = fs->bufferSize;
        // A jump away from the window reads a few pages; reading on past them reads the buffer.
        if (fs->jumpReadSize && !(have && offset < fs->window + fs->valid + fs->jumpReadSize))
            size = std::min(size, std::max<uint64_t>(fs->jumpReadSize, (offset + need - at + 4095) & ~uint64_t(4095)));
        const ssize_t got = fd_pread(fs->payload->file, fs->buffer, size, static_cast<off_t>(at));
        if (got < 0) {
            kiLogError(LOG_CI, "pread err: %d", errno);
            // The failed read may have overwritten part of the buffer, so its old window must not
            // be used again.
            fs->window = kAllOnes;
            fs->valid = 0;
            return false;
        }
        fs->window = at;
        fs->valid = static_cast<uint64_t>(got);
        fs->span = size;
        fs->served = 0;
        if (offset >= at + fs->valid) {
            kiLogError(LOG_CI, "record at %llu past the end of the file",
                       (unsigned long long)offset);
            return false;
        }
    } else {
        ++fs->served;
    }
    *avail = fs->window + fs->valid - offset;
    return true;
}

// ---- Postings iterator ----

bool PayloadIteratorInitWithOQueue(PayloadIterator *iter, OQueue_offset_t *queue, uint32_t maxDocId,
                                   uint64_t baseDocId, bool compact) {
    memset(static_cast<void *>(iter), 0, sizeof(*iter));
    // The iterator takes over the queue's storage, and the caller's struct is emptied so that only
    // one of them frees it. This holds on failure too: PayloadIteratorDestroy copes with sets that
    // could not be created.
    iter->initialOffsets = *queue;
    *queue = OQueue_offset_t{};
    ki::sort::pq_init(&iter->futureOffsets, kHeapStart);
    iter->item.iterate = PayloadIterate;
    iter->item.consume = PayloadIterator_ConsumeUpdates;
    iter->item.result = CIIndexSetCreateWithRange(nullptr, 0, maxDocId, kCIIndexSetKindBitmap);
    iter->flaggedOnly = CIIndexSetCreateWithRange(nullptr, 0, maxDocId, kCIIndexSetKindBitmap);
    iter->baseDocId = baseDocId;
    iter->compact = compact;
    iter->smallestPushed = iter->lastPtr = kOffsetNone;
    return iter->item.result && iter->flaggedOnly;
}

bool PayloadIterate(ItemIteratorRef item, PayloadFileState *fs) {
    // Callers hold only the common part, so item has to stay the first member for this cast to be
    // valid.
    auto *it = reinterpret_cast<PayloadIterator *>(item);
    if (it->item.failed) return false;
    if (!it->started) return start(it, fs);
    // Each later call decodes the record chosen by the previous one and then chooses another. True
    // means that item.ptr names a record still to be read, which lets the bulk iterator order
    // iterators by offset before any decoding.
    if (it->item.ptr && !process_record(it, fs)) return false;
    return choose_next(it, fs);
}

bool checkAgainstUpdates(PayloadIterator *iter, uint32_t docId) {
    PayloadIterator__Changes *h = &iter->changes;
    const uint64_t doc = iter->baseDocId + docId;
    const int64_t slot = findSlot(h, doc);
    if (slot < 0 || slot >= h->count) return false;
    DocID_Count_Pair &e = changeHolderEntry(h, slot);
    // findSlot can return a slot that holds another document, so the id must be compared before
    // the entry is used.
    if (e.docID != doc) return false;
    bool cancelled;
    // A negative count is a number of removals still to be matched. With -2, the first posting met
    // is cancelled and leaves -1, the second is cancelled and removes the entry, and a third finds
    // no entry and counts. With a zero or positive count the posting stands and the change is
    // settled.
    if (e.count < 0) {
        ++e.count;
        cancelled = true;
    } else {
        e.count = 0;
        cancelled = false;
    }
    if (e.count == 0) changeHolderRemove(h, slot);
    return cancelled;
}

uint32_t PayloadIterator_ConsumeUpdates(ItemIteratorRef item, uint32_t docId) {
    auto *it = reinterpret_cast<PayloadIterator *>(item);
    PayloadIterator__Changes *h = &it->changes;
    const uint64_t target = it->baseDocId + docId;
    uint64_t largest = docId;
    CIIndexSetRef result = it->item.result;
    // Drains from the largest id down to, but not including, docId. Slot 0 is the largest, so
    // removing it brings up the next one.
    while (h->count && changeHolderEntry(h, 0).docID > target) {
        const DocID_Count_Pair e = changeHolderEntry(h, 0);
        // An addition that met no plain posting still makes the document a match; a removal left
        // over has nothing to remove and is dropped. With base 1000 and docId 0, an entry for 1007
        // with count 1 adds document 7, and 7 is returned.
        if (e.count >= 0) {
            const uint64_t local = e.docID - it->baseDocId;
            if (local >= result->_start && local <= result->_end)
                CIIndexSetAddIndex(result, static_cast<uint32_t>(local));
            kiLogInfo(LOG_CI, "Squashed update %u (%llu) from %p", (unsigned)local,
                      (unsigned long long)e.docID, (void *)it);
            if (local > largest) largest = local;
        }
        changeHolderRemove(h, 0);
    }
    if (h->count == 0) h->hole = 0;
    return static_cast<uint32_t>(std::min<uint64_t>(largest, UINT32_MAX));
}

void PayloadIterate_UpdateSet(PayloadIterator *iter, const TermPosting *postings, size_t count,
                              bool flagged) {
    for (size_t i = 0; i < count; ++i) {
        // Typed postings become pending changes here, so if this runs before the payload is read
        // they can cancel postings found there. Plain ones are added at once, with the same flag
        // handling as payload records.
        const TermPosting &p = postings[i];
        if (p.type != postingTypeNormal)
            changesHandleUpdate(&iter->changes, p.docId, p.type, false);
        else
            add_single(iter, nullptr, p.docId, flagged);
    }
}

void PayloadIteratorDestroy(PayloadIterator *iter) {
    pqdispose_offset_t(&iter->futureOffsets);
    oqdispose_offset_t(&iter->initialOffsets);
    ChangeHolderFreeDocIds(&iter->changes);
    if (iter->item.result) TSRelease(iter->item.result);
    if (iter->flaggedOnly) TSRelease(iter->flaggedOnly);
    iter->item.result = iter->flaggedOnly = nullptr;
}

// ---- Positions iterator ----

bool PayloadIteratorInitWithOQueue__Positions(PayloadIterator__Positions *iter,
                                              OQueue_PositionOffset_t *queue, uint32_t maxDocId,
                                              uint64_t baseDocId, bool compact) {
    memset(static_cast<void *>(iter), 0, sizeof(*iter));
    iter->initialOffsets = *queue;
    *queue = OQueue_PositionOffset_t{};
    ki::sort::pq_init(&iter->futureOffsets, kHeapStart);
    iter->item.iterate = PayloadIterate__Positions;
    // item.consume stays NULL after the memset: this variant keeps no pending changes, and the
    // bulk iterator tests the pointer before draining.
    iter->item.result = CIIndexSetCreateWithRange(nullptr, 0, maxDocId, kCIIndexSetKindBitmap);
    iter->baseDocId = baseDocId;
    iter->compact = compact;
    iter->smallestPushed = iter->lastPtr = kOffsetNone;
    return iter->item.result != nullptr;
}

bool PayloadIterate__Positions(ItemIteratorRef item, PayloadFileState *fs) {
    auto *it = reinterpret_cast<PayloadIterator__Positions *>(item);
    if (it->item.failed) return false;
    if (!it->started) return start(it, fs);
    if (it->item.ptr && !process_record__positions(it, fs)) return false;
    return choose_next(it, fs);
}

bool PayloadIterator__Positions_UpdateSet(PayloadIterator__Positions *iter,
                                          const TermPosting *postings, size_t count,
                                          const UpdateSetPositionNode &node, bool hasInfoBase,
                                          int slot) {
    // A node with no offset, position or next carries nothing to store, so it counts as success
    // and takes no entry.
    if (!node.offset && !node.position && !node.next) return true;
    if (node.next && !hasInfoBase) {
        kiLogError(LOG_CI, "update-set positions without their data (infoBase)");
        return false;
    }
    if (slot < 0 || slot > 1) return false;
    UpdateSetPositionSlot &s = iter->slots[slot];
    if (s.count == s.capacity) {
        const uint32_t capacity = s.capacity ? s.capacity * 2 : 4;
        // Capacity grows 4, 8, 16 and so on. If realloc fails, the old array is still in s.entries
        // and remains owned by the slot, so it is freed on destroy as usual.
        auto *grown = static_cast<UpdateSetPositionEntry *>(
            realloc(s.entries, capacity * sizeof(UpdateSetPositionEntry)));
        if (!grown) {
            kiLogError(LOG_CI, "updateSetInfo");
            return false;
        }
        s.entries = grown;
        s.capacity = capacity;
    }
    CIIndexSetRef result = iter->item.result;
    // Each entry owns a set of its own documents, besides adding them to the shared result, so
    // positions can later be tied to the node they came from. PayloadIteratorDestroy__Positions
    // releases it.
    CIIndexSetRef set =
        CIIndexSetCreateWithRange(nullptr, result->_start, result->_end, kCIIndexSetKindArray);
    if (!set) return false;
    for (size_t i = 0; i < count; ++i) {
        const TermPosting &p = postings[i];
        // Document 0 and ids beyond the result's range are skipped without failing; the test also
        // comes before the narrowing to 32 bits.
        if (p.docId == 0 || p.docId > result->_end) continue;
        CIIndexSetAddIndex(result, static_cast<uint32_t>(p.docId));
        CIIndexSetAddIndex(set, static_cast<uint32_t>(p.docId));
    }
    s.entries[s.count++] = UpdateSetPositionEntry{node, set};
    return true;
}

void PayloadIteratorDestroy__Positions(PayloadIterator__Positions *iter) {
    release_posset(iter);
    pqdispose_PositionOffset_t(&iter->futureOffsets);
    oqdispose_PositionOffset_t(&iter->initialOffsets);
    if (iter->item.result) TSRelease(iter->item.result);
    iter->item.result = nullptr;
    for (UpdateSetPositionSlot &s : iter->slots) {
        for (uint32_t i = 0; i < s.count; ++i) TSRelease(s.entries[i].set);
        free(s.entries);
        s = UpdateSetPositionSlot{};
    }
}

// ---- Bulk payload iterator ----

void ipqpush(ItemIteratorHeap *heap, ItemIteratorRef item) { ptrheap_push(heap, item); }
ItemIteratorRef ipqpop(ItemIteratorHeap *heap) { return ptrheap_pop(heap); }

BulkPayloadIteratorRef BulkPayloadIterator_Create(uint32_t count, ItemIteratorRef *iterators,
                                                  PayloadData *payload, uint32_t maxValidDocId) {
    // Space for count iterator pointers follows the struct. They hold the deferred iterators, and
    // an iterator is either there or in the heap, so count slots suffice.
    auto *bulk = static_cast<BulkPayloadIterator *>(
        calloc(1, sizeof(BulkPayloadIterator) + size_t(count) * sizeof(ItemIteratorRef)));
    if (!bulk) return nullptr;
    if (!PayloadFileStateInit(&bulk->fileState, payload, maxValidDocId)) {
        free(bulk);
        return nullptr;
    }
    // The records of a query's terms lie apart, most of them short: a jump reads a few pages.
    bulk->fileState.jumpReadSize = kPayloadJumpReadSize;
    bulk->heap.capacity = std::max<int64_t>(count, 2) + 2;
    bulk->heap.items = ki::sort::checked_realloc<ItemIteratorRef>(nullptr, bulk->heap.capacity);
    // The heap counts from 1, so next == 1 means empty; the extra capacity covers the unused slot
    // 0.
    bulk->heap.next = 1;
    bulk->heap.current = kOffsetNone;
    bulk->count = count;
    // Must equal the split each iterator computes in start, since both decide by it which offsets
    // belong to the current window.
    bulk->split = first_split(payload);
    for (uint32_t i = 0; i < count; ++i) {
        ItemIteratorRef it = iterators[i];
        // The first call only positions the iterator. One without any record, or with a damaged
        // start offset, is left out here and never stepped; its failed field tells the two apart.
        if (!it->iterate(it, &bulk->fileState)) continue;
        if (ItemIterator_GET_VALUE(it) > bulk->split)
            ipqpush(&bulk->heap, it);
        else
            bulk->iterators[bulk->deferredCount++] = it;
    }
    return bulk;
}

// Reads one pulse and reports its document range in low and high. False means that this was the
// last one, but the range is valid then as well and must still be used. A failed iterator merely
// drops out, so the caller has to look at the failed fields for errors.
bool BulkPayloadIterator_Step(BulkPayloadIteratorRef bulk, uint32_t *low, uint32_t *high) {
    PayloadFileState *fs = &bulk->fileState;
    fs->smallestNext = fs->nextWindowNext = kAllOnes;
    // The range starts empty at the low end that the previous step reached.
    fs->high = fs->low;
    auto report = [&](bool more) {
        *low = fs->low;
        *high = fs->high;
        return more;
    };
    for (;;) {
        while (pqcount_ItemIteratorRef(&bulk->heap)) {
            ItemIteratorRef it = ipqpop(&bulk->heap);
            const uint64_t v = ItemIterator_GET_VALUE(it);
            // A record above the smallest link pushed in this step follows an iterator that
            // failed (or waits in an older window) after pushing it: the pulse ends there too.
            if (v >= fs->smallestNext) {
                kiLogInfo(LOG_CI, "Pulse ends; next offset is %llx.",
                          (unsigned long long)fs->smallestNext);
                // Put back unread, so the next step begins with this record.
                ipqpush(&bulk->heap, it);
                return report(true);
            }
            if (!it->iterate(it, fs)) {
                // An iterator that ended normally will read no more postings, so its leftover
                // changes are settled now. After a failure they are left alone, as postings they
                // should have met may not have been read.
                if (it->consume && !it->failed) {
                    const uint32_t drained = it->consume(it, 0);
                    fs->low = std::max(fs->low, drained);
                }
                continue;
            }
            if (ItemIterator_GET_VALUE(it) > bulk->split)
                ipqpush(&bulk->heap, it);
            else
                bulk->iterators[bulk->deferredCount++] = it;
        }
        if (bulk->split == 0 && bulk->deferredCount == 0) return report(false);
        if (bulk->split == 0) {
            // Iterators left waiting with no older window: their records are read now.
            for (uint32_t i = 0; i < bulk->deferredCount; ++i)
                ipqpush(&bulk->heap, bulk->iterators[i]);
            bulk->deferredCount = 0;
            continue;
        }
        bulk->split = halve_split(fs->payload, bulk->split);
        // Links into this window were noted while the newer one was read; the smallest of them now
        // limits the pulse.
        fs->smallestNext = fs->nextWindowNext;
        fs->nextWindowNext = kAllOnes;
        const uint32_t n = bulk->deferredCount;
        bulk->deferredCount = 0;
        for (uint32_t i = 0; i < n; ++i) {
            ItemIteratorRef it = bulk->iterators[i];
            // The list is compacted in place: deferredCount never exceeds i, so a write cannot
            // overwrite an iterator not yet looked at.
            if (ItemIterator_GET_VALUE(it) > bulk->split)
                ipqpush(&bulk->heap, it);
            else
                bulk->iterators[bulk->deferredCount++] = it;
        }
    }
}

void BulkPayloadIterator_Preload(BulkPayloadIteratorRef) {}

void BulkPayloadIterator_Dispose(BulkPayloadIteratorRef bulk) {
    if (!bulk) return;
    // The iterators belong to the caller and are not destroyed here. The read buffer may stay with
    // the calling thread for its next query.
    free(bulk->heap.items);
    PayloadFileStateDestroy(&bulk->fileState);
    free(bulk);
}
