// Position iterators, their bulk iterator (live and compacted readings) and the annotated-offset
// instance of the offset queues, heaps and parallel sort.
#include "postings/PositionIterator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "base/KILog.h"
#include "postings/BlobScan.h"
#include "common/files/fd_obj.h"
#include "postings/disk_utils.h"

namespace blobscan = ki::blobscan;
using Traits = ki::sort::AnnotatedPositionOffsetTraits;
using Entry = AnnotatedPositionOffset_t;

// ---- Queues, heaps, sort ----

static void release_entry(const Entry &e) {
    if (e.set) TSRelease(e.set);
}

void oqinit_AnnotatedPositionOffset_t(OQueue_AnnotatedPositionOffset_t *queue, int64_t capacity) {
    ki::sort::oq_init(queue, capacity);
    queue->splitPoint = 0xFFFFFFFF;
}

void oqdispose_AnnotatedPositionOffset_t(OQueue_AnnotatedPositionOffset_t *queue) {
    if (!queue->offsets) return;
    for (int64_t i = 0; i < queue->top; ++i) release_entry(queue->offsets[i]);
    if (queue->split)
        for (int64_t i = queue->bottom; i < queue->end; ++i) release_entry(queue->offsets[i]);
    free(queue->offsets);
    queue->offsets = nullptr;
}

void check_oqpush_AnnotatedPositionOffset_t(OQueue_AnnotatedPositionOffset_t *queue, Entry value) {
    ki::sort::oq_push(queue, value);
}

void oqsplit_AnnotatedPositionOffset_t(OQueue_AnnotatedPositionOffset_t *queue, uint64_t s) {
    ki::sort::oq_split(queue, s);
}

void oqresplit_AnnotatedPositionOffset_t(OQueue_AnnotatedPositionOffset_t *q, uint64_t s) {
    if (!q->offsets) return;
    if (q->split) {
        const int64_t upper = q->end - q->bottom;
        memmove(q->offsets + q->top, q->offsets + q->bottom, size_t(upper) * sizeof(Entry));
        q->top += upper;
        q->bottom = q->end = q->top;
    }
    ki::sort::oq_split(q, s);
    const int64_t upper = q->end - q->bottom;
    const int64_t to = q->size - upper;
    memmove(q->offsets + to, q->offsets + q->bottom, size_t(upper) * sizeof(Entry));
    q->bottom = to;
    q->end = q->size;
}

void pqinit_AnnotatedPositionOffset_t(PQueue_AnnotatedPositionOffset_t *heap, int64_t capacity) {
    ki::sort::pq_init(heap, capacity);
}

void pqdispose_AnnotatedPositionOffset_t(PQueue_AnnotatedPositionOffset_t *heap) {
    if (!heap->_offsets) return;
    for (int64_t i = 1; i < heap->next; ++i) release_entry(heap->_offsets[i]);
    free(heap->_offsets);
    heap->_offsets = nullptr;
}

void check_pqpush_AnnotatedPositionOffset_t(PQueue_AnnotatedPositionOffset_t *heap, Entry value) {
    ki::sort::pq_push(heap, value);
}

Entry pqpop_AnnotatedPositionOffset_t(PQueue_AnnotatedPositionOffset_t *heap) {
    return ki::sort::pq_pop(heap);
}

void parallel_qsort_AnnotatedPositionOffset_t(Entry *entries, int64_t n) {
    ki::sort::parallel_qsort<Traits>(entries, n);
}

// ---- Headers ----

bool CIReadPositionHeader(const uint8_t *buffer, size_t *offset, size_t length, uint64_t *nextMajor,
                          uint64_t *nextMinor) {
    size_t p = *offset;
    bool bad = false;
    uint64_t v = v2_readVInt64(buffer, &p, length, &bad), w = v;
    if (!bad && (v & 1)) w = v2_readVInt64(buffer, &p, length, &bad);
    if (bad || (w & 1)) return false;
    *nextMajor = (v & 1) ? v >> 1 : 0;
    *nextMinor = w >> 1;
    *offset = p;
    return true;
}

bool KTReadPositionHeader(const uint8_t *buffer, size_t *offset, size_t length, uint64_t *nextMajor,
                          uint64_t *nextMinor) {
    size_t p = *offset;
    uint64_t v, w;
    if (!ci::readVInt64(buffer, &p, length, &v)) return false;
    w = v;
    if ((v & 1) && !ci::readVInt64(buffer, &p, length, &w)) return false;
    if (w & 1) return false;
    *nextMajor = (v & 1) ? v >> 1 : 0;
    *nextMinor = w >> 1;
    *offset = p;
    return true;
}

// ---- One iterator ----

namespace {

constexpr uint64_t kNoSplit = ~0ull;

void fail(PositionIterator *it, const PositionIterator__Shared *sh, uint64_t offset,
          const char *what) {
    char path[1024];
    const char *real = sh && sh->file.payload && sh->file.payload->file
                           ? fd_realpath(sh->file.payload->file, path)
                           : nullptr;
    kiLogError(LOG_CI, "damaged position record at %llu (%s) in %s", (unsigned long long)offset,
               what, real ? real : "");
    it->failed = true;
}

void clear_current(PositionIterator *it) {
    if (it->termSet) TSRelease(it->termSet);
    it->termSet = nullptr;
    it->ptr = 0;
    it->skip = 0;
    it->startDoc = 0;
    it->nextMajor = 0;
}

Entry current_entry(const PositionIterator *it) {
    return Entry{it->ptr, it->termSet, it->startDoc, it->skip, it->generation, it->nextMajor};
}

bool in_split_window(const PositionIterator *it, uint64_t offset) {
    return it->split == kNoSplit || it->split == 0 ||
           (offset > it->split && offset <= it->split * 2);
}

// Puts a record back into the iterator's own queues: at or below the split point into the lower
// part, else into the heap.
bool pullback(PositionIterator *it, const Entry &e) {
    auto &q = it->initialOffsets;
    if (q.split && e.offset <= q.splitPoint) {
        if (q.top >= q.bottom) {
            release_entry(e);
            fail(it, nullptr, e.offset, "no room to put a record back");
            return false;
        }
        q.offsets[q.top++] = e;
        return true;
    }
    if (q.splitPoint && q.split && e.offset >= 2 * q.splitPoint) {
        release_entry(e);
        fail(it, nullptr, e.offset, "record above its window");
        return false;
    }
    ki::sort::pq_push(&it->futureOffsets, e);
    return true;
}

// Room for rank r.
bool ensure_rank(PositionIterator *it, uint32_t r) {
    if (r < it->candidateCapacity) return true;
    uint32_t capacity = it->candidateCapacity ? it->candidateCapacity : 16;
    while (capacity <= r) {
        if (capacity > UINT32_MAX / 2) return false;
        capacity *= 2;
    }
    auto *grown =
        static_cast<PositionRun *>(realloc(it->candidates, capacity * sizeof(PositionRun)));
    if (!grown) return false;
    memset(grown + it->candidateCapacity, 0,
           (capacity - it->candidateCapacity) * sizeof(PositionRun));
    it->candidates = grown;
    it->candidateCapacity = capacity;
    return true;
}

// Room for n more positions.
bool reserve_positions(PositionIterator *it, uint64_t n) {
    const uint64_t need = uint64_t(it->positionCount) + n;
    if (need <= it->positionCapacity) return true;
    if (need > UINT32_MAX) return false;
    uint64_t capacity = it->positionCapacity ? it->positionCapacity : 1024;
    while (capacity < need) capacity *= 2;
    if (capacity > UINT32_MAX) capacity = UINT32_MAX;
    auto *grown = static_cast<uint32_t *>(realloc(it->positions, capacity * sizeof(uint32_t)));
    if (!grown) return false;
    it->positions = grown;
    it->positionCapacity = uint32_t(capacity);
    return true;
}

}  // namespace

namespace {

// The union of two strictly descending runs into out (room for an + bn); its length.
uint32_t unite(const uint32_t *a, uint32_t an, const uint32_t *b, uint32_t bn, uint32_t *out) {
    const uint32_t *ae = a + an, *be = b + bn;
    uint32_t n = 0;
    while (a < ae && b < be) {
        const uint32_t v = *a > *b ? *a : *b;
        if (*a == v) ++a;
        if (*b == v) ++b;
        out[n++] = v;
    }
    while (a < ae) out[n++] = *a++;
    while (b < be) out[n++] = *b++;
    return n;
}

// Runs of a rank at or above this many are united in rounds of pairs, fewer one after another.
constexpr size_t kRoundsFrom = 4;

}  // namespace

void PositionIteratorSettle(PositionIterator *it) {
    const uint32_t count = it->pendingCount;
    if (!count) return;
    it->pendingCount = 0;
    // By rank (a counting sort: ranks are dense), each rank's runs in the order they were read.
    std::vector<uint32_t> firstOf(size_t(it->candidateCapacity) + 1, 0);
    for (uint32_t i = 0; i < count; ++i) ++firstOf[it->pending[i].rank + 1];
    for (uint32_t r = 0; r < it->candidateCapacity; ++r) firstOf[r + 1] += firstOf[r];
    std::vector<PendingPositionRun> sorted(count);
    for (uint32_t i = 0; i < count; ++i) sorted[firstOf[it->pending[i].rank]++] = it->pending[i];
    std::vector<PositionRun> runs, next;
    std::vector<uint32_t> scratch;
    for (uint32_t i = 0; i < count;) {
        const uint32_t r = sorted[i].rank;
        uint32_t j = i;
        uint64_t total = it->candidates[r].count;
        for (; j < count && sorted[j].rank == r; ++j) total += sorted[j].count;
        // Room for the union and, while uniting, one more copy of it.
        if (!reserve_positions(it, 2 * total)) {
            kiLogError(LOG_CI, "no memory for the positions of a phrase term");
            it->failed = true;
            return;
        }
        runs.assign(1, it->candidates[r]);
        for (uint32_t k = i; k < j; ++k) runs.push_back({sorted[k].start, sorted[k].count});
        uint32_t *pos = it->positions;
        const uint32_t at = it->positionCount;
        if (runs.size() < kRoundsFrom) {
            // One after another, between two areas past the used positions.
            uint32_t *areas[2] = {pos + at, pos + at + total};
            PositionRun acc = runs[0];
            const uint32_t *accp = pos + acc.start;
            int area = 0;
            for (size_t k = 1; k < runs.size(); ++k) {
                uint32_t *out = areas[area];
                acc.count = unite(accp, acc.count, pos + runs[k].start, runs[k].count, out);
                accp = out;
                area ^= 1;
            }
            if (accp != areas[0]) std::memmove(areas[0], accp, acc.count * sizeof(uint32_t));
            it->candidates[r] = {at, acc.count};
            it->positionCount = at + acc.count;
        } else {
            // Rounds of pairs through a scratch copy.
            scratch.resize(size_t(total));
            uint32_t *dest = pos + at;
            const uint32_t *from = pos;
            bool inScratch = false;
            while (runs.size() > 1) {
                uint32_t *to = inScratch ? dest : scratch.data();
                next.clear();
                uint32_t w = 0;
                size_t k = 0;
                for (; k + 1 < runs.size(); k += 2) {
                    const uint32_t n = unite(from + runs[k].start, runs[k].count,
                                             from + runs[k + 1].start, runs[k + 1].count, to + w);
                    next.push_back({w, n});
                    w += n;
                }
                if (k < runs.size()) {
                    std::memcpy(to + w, from + runs[k].start, runs[k].count * sizeof(uint32_t));
                    next.push_back({w, runs[k].count});
                    w += runs[k].count;
                }
                runs.swap(next);
                from = to;
                inScratch = !inScratch;
            }
            if (inScratch)
                std::memcpy(dest, scratch.data() + runs[0].start,
                            runs[0].count * sizeof(uint32_t));
            else if (from != dest || runs[0].start != 0)
                std::memmove(dest, from + runs[0].start, runs[0].count * sizeof(uint32_t));
            it->candidates[r] = {at, runs[0].count};
            it->positionCount = at + runs[0].count;
        }
        i = j;
    }
}

void PositionIteratorDropCandidates(PositionIterator *iter, uint32_t n) {
    // Pending runs of the dropped ranks go with them; the others move down with their ranks.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < iter->pendingCount; ++i)
        if (iter->pending[i].rank >= n) {
            iter->pending[kept] = iter->pending[i];
            iter->pending[kept++].rank -= n;
        }
    iter->pendingCount = kept;
    const uint32_t count = iter->candidateCapacity;
    const uint32_t cleared = n < count ? n : count;
    if (cleared) memset(iter->candidates, 0, cleared * sizeof(PositionRun));
    bool any = false;
    for (uint32_t j = n; j < count; ++j) {
        iter->candidates[j - n] = iter->candidates[j];
        iter->candidates[j] = PositionRun{};
        any = any || iter->candidates[j - n].count;
    }
    // Nothing left to read from: the positions array is reused from its start.
    if (!any) iter->positionCount = 0;
}

void PositionIteratorRenumberCandidates(PositionIterator *iter, const uint32_t *to, uint32_t n) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < iter->pendingCount; ++i) {
        PendingPositionRun p = iter->pending[i];
        if (p.rank >= n || to[p.rank] == UINT32_MAX) continue;
        p.rank = to[p.rank];
        iter->pending[kept++] = p;
    }
    iter->pendingCount = kept;
    // New ranks never exceed old ones, so the runs move down in place.
    const uint32_t ranks = n < iter->candidateCapacity ? n : iter->candidateCapacity;
    for (uint32_t r = 0; r < ranks; ++r) {
        const PositionRun run = iter->candidates[r];
        iter->candidates[r] = PositionRun{};
        if (to[r] != UINT32_MAX) iter->candidates[to[r]] = run;
    }
    for (uint32_t r = ranks; r < iter->candidateCapacity; ++r) iter->candidates[r] = PositionRun{};
}

void PositionIteratorInitWithOQueue(PositionIterator *iter, OQueue_AnnotatedPositionOffset_t *queue,
                                    uint32_t, uint64_t) {
    memset(static_cast<void *>(iter), 0, sizeof(*iter));
    iter->initialOffsets = *queue;
    *queue = OQueue_AnnotatedPositionOffset_t{};
    ki::sort::pq_init(&iter->futureOffsets, 1024);
    iter->split = kNoSplit;
}

bool PositionIteratorSameRecords(const PositionIterator *a, const PositionIterator *b) {
    const auto &x = a->initialOffsets, &y = b->initialOffsets;
    if (x.top == 0 || x.top != y.top || a->ptr || b->ptr || a->failed || b->failed) return false;
    for (int64_t k = 0; k < x.top; ++k)
        if (x.offsets[k].offset != y.offsets[k].offset) return false;
    return true;
}

void PositionIteratorDestroy(PositionIterator *iter) {
    clear_current(iter);
    oqdispose_AnnotatedPositionOffset_t(&iter->initialOffsets);
    pqdispose_AnnotatedPositionOffset_t(&iter->futureOffsets);
    for (uint32_t i = 0; i < iter->parkedCount; ++i) release_entry(iter->parked[i]);
    free(iter->parked);
    free(iter->candidates);
    free(iter->positions);
    free(iter->pending);
    iter->pending = nullptr;
    iter->pendingCount = iter->pendingCapacity = 0;
    iter->parked = nullptr;
    iter->candidates = nullptr;
    iter->positions = nullptr;
    iter->parkedCount = iter->parkedCapacity = iter->candidateCapacity = 0;
    iter->positionCount = iter->positionCapacity = 0;
}

void PositionIterator_GetNext(PositionIterator *it) {
    if (it->ptr || it->failed) return;
    auto &q = it->initialOffsets;
    auto &h = it->futureOffsets;
    const bool haveQueue = q.split && q.bottom < q.end;
    if (h.next == 1 && !haveQueue) return;
    const bool fromHeap =
        h.next > 1 && (!haveQueue || h._offsets[1].offset < q.offsets[q.bottom].offset);
    const Entry e = fromHeap ? ki::sort::pq_pop(&h) : q.offsets[q.bottom++];
    if (e.offset == 0 || !in_split_window(it, e.offset)) {
        release_entry(e);
        fail(it, nullptr, e.offset, "record outside its window");
        return;
    }
    it->ptr = e.offset;
    it->termSet = e.set;
    it->startDoc = e.startDoc;
    it->skip = e.skip;
    it->generation = e.generation;
    it->nextMajor = e.nextMajor;
}

void PositionIterator_Split(PositionIterator *it, uint64_t split) {
    if (it->ptr || split == it->split || it->initialOffsets.top == 0 ||
        pqcount_AnnotatedPositionOffset_t(&it->futureOffsets) != 0)
        return;
    // Everything left must lie below the window being entered: a record at or above twice the
    // split point came from a damaged link.
    const auto &q = it->initialOffsets;
    for (int64_t i = 0; split && i < q.top; ++i)
        if (q.offsets[i].offset >= 2 * split) {
            fail(it, nullptr, q.offsets[i].offset, "record above its window");
            return;
        }
    it->split = split;
    oqsplit_AnnotatedPositionOffset_t(&it->initialOffsets, split);
    it->futureOffsets.current = ki::sort::kNoCurrent;
    PositionIterator_GetNext(it);
}

void PositionIterator_Resplit(PositionIterator *it, uint64_t split) {
    auto &q = it->initialOffsets;
    if (split == 0 || (q.split && q.splitPoint == split)) return;
    // Records above twice the split point belong to a window already passed: leave them be.
    for (int64_t i = 0; i < q.top; ++i)
        if (q.offsets[i].offset >= 2 * split) return;
    if (q.split)
        for (int64_t i = q.bottom; i < q.end; ++i)
            if (q.offsets[i].offset >= 2 * split) return;
    it->split = split;
    oqresplit_AnnotatedPositionOffset_t(&q, split);
    // Heap entries that now lie in an older window go back to the lower part.
    auto &h = it->futureOffsets;
    std::vector<Entry> keep;
    while (h.next > 1) {
        const Entry e = ki::sort::pq_pop(&h);
        if (e.offset < split) {
            if (q.top < q.bottom) {
                q.offsets[q.top++] = e;
                continue;
            }
            release_entry(e);
            fail(it, nullptr, e.offset, "no room to put a record back");
            continue;
        }
        if (e.offset > split * 2) {
            release_entry(e);
            fail(it, nullptr, e.offset, "iter->futureOffsets._offsets[i].offset<=iter->split*2");
            continue;
        }
        keep.push_back(e);
    }
    for (const Entry &e : keep) ki::sort::pq_push(&h, e);
}

// ---- Reading records ----

namespace {

// Reads the values of a record through the shared buffer.
struct Cursor {
    PositionIterator__Shared *sh;
    uint64_t pos;
    bool bad = false;

    uint32_t value() {
        PayloadFileState &f = sh->file;
        uint64_t avail;
        // Most values lie inside the window already read.
        if (f.window != kAllOnes && pos >= f.window && pos + 10 <= f.window + f.valid) {
            avail = f.window + f.valid - pos;
        } else if (!PayloadFileStateMakeReadable(&f, pos, 10, &avail)) {
            bad = true;
            return 0;
        }
        const uint8_t *p = f.buffer + (pos - f.window);
        size_t off = 0;
        uint32_t v = 0;
        if (sh->legacy) {
            if (!ci::readVInt32(p, &off, size_t(avail), &v)) bad = true;
        } else {
            v = v2_readVInt32(p, &off, size_t(avail), &bad);
        }
        pos += off;
        return bad ? 0 : v;
    }
    bool header(uint64_t *major, uint64_t *minor) {
        uint64_t avail;
        if (!PayloadFileStateMakeReadable(&sh->file, pos, 20, &avail)) return false;
        const uint8_t *p = sh->file.buffer + (pos - sh->file.window);
        size_t off = 0;
        const bool ok = sh->legacy ? KTReadPositionHeader(p, &off, size_t(avail), major, minor)
                                   : CIReadPositionHeader(p, &off, size_t(avail), major, minor);
        pos += off;
        return ok;
    }
    // Steps over up to n blobs from a blob's start, none of them wanted; the blobs passed. A 0
    // where a blob would start is the record's closing 0 in a live record (consumed, *ended set)
    // and a rogue one in a compacted record (passed over, counted in *rogue); with document
    // deltas a 0 after the delta ends the record too. A failed read leaves bad set.
    uint64_t skip_blobs(uint64_t n, bool *ended, uint32_t *rogue) {
        if (!sh->legacy && !sh->docDeltas) return walk(n, true, ended, rogue);
        uint64_t done = 0;
        while (done < n) {
            uint32_t v = value();
            if (!bad && v != 0 && sh->docDeltas) v = value();
            if (bad) return done;
            if (v == 0) {
                if (!sh->compacted) {
                    *ended = true;
                    return done;
                }
                ++*rogue;
                continue;
            }
            if (sh->legacy) {
                while (!bad && value() != 0) {
                }
            } else {
                (void)walk(1, false, ended, rogue);
            }
            if (bad) return done;
            ++done;
        }
        return done;
    }
    // The walk of skip_blobs over the prefix form, from a blob's start (atStart) or inside one.
    // Inside the window eight bytes go at a time up to the first byte of a longer value, every 0
    // among them counted at once; a longer value is passed over by its first byte unless that
    // form may spell 0, and values near the window's end go through value().
    uint64_t walk(uint64_t n, bool atStart, bool *ended, uint32_t *rogue) {
        const bool compacted = sh->compacted;
        uint64_t done = 0;
        // A value read: false when the walk stops here.
        auto step = [&](bool zero) {
            if (!zero) {
                atStart = false;
                return true;
            }
            if (atStart) {
                if (!compacted) {
                    *ended = true;
                    return false;
                }
                ++*rogue;
                return true;
            }
            atStart = true;
            return ++done < n;
        };
        const PayloadFileState &f = sh->file;
        while (done < n) {
            if (f.window != kAllOnes && pos >= f.window) {
                const uint8_t *base = f.buffer - f.window;
                const uint64_t end = f.window + f.valid;
                uint64_t p = pos;
                bool go = true;
                while (go && p + 10 <= end) {
                    if (p + blobscan::kBytes + 10 <= end) {
                        const blobscan::Scan s = blobscan::scan(base + p, atStart, compacted, n - done);
                        if (s.bytes) {
                            done += s.closed;
                            *rogue += s.rogue;
                            p += s.bytes;
                            if (s.stop) {
                                if (s.ended) *ended = true;
                                pos = p;
                                return done;
                            }
                            atStart = s.atStart;
                            continue;
                        }
                    }
                    if (p + 18 <= end) {
                        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
                        uint64_t w;  // byte k of the buffer in bits 8k..8k+7
                        std::memcpy(&w, base + p, 8);
                        constexpr uint64_t kHigh = 0x8080808080808080ull;
                        constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
                        const uint64_t longer = w & kHigh;  // lead bytes of longer values
                        constexpr uint64_t kLow = 0x0101010101010101ull;
                        if (!(longer | ((w - kLow) & ~w & kHigh))) {  // eight nonzero values
                            atStart = false;
                            p += 8;
                            continue;
                        }
                        const unsigned clean = longer ? unsigned(__builtin_ctzll(longer)) / 8 : 8;
                        if (clean) {
                            const uint64_t keep = clean == 8 ? ~0ull : (1ull << (8 * clean)) - 1;
                            // The 0 bytes among the one-byte values, exactly (no carries).
                            const uint64_t zeros = ~(((w & kLow7) + kLow7) | w) & kHigh & keep;
                            // A 0 after a 0 (or at a blob's start) opens no blob.
                            const uint64_t opening = zeros & ((zeros << 8) | (atStart ? 0x80 : 0));
                            const uint64_t closing = zeros & ~opening;
                            const uint64_t closed = ((closing >> 7) * kLow) >> 56;
                            if ((compacted || !opening) && closed < n - done) {
                                done += closed;
                                if (opening) *rogue += uint32_t(((opening >> 7) * kLow) >> 56);
                            } else {
                                // The walk stops at one of these zeros.
                                for (uint64_t z = zeros; z; z &= z - 1) {
                                    const unsigned at = unsigned(__builtin_ctzll(z)) / 8;
                                    atStart = (opening >> (8 * at + 7)) & 1;
                                    if (!step(true)) {
                                        pos = p + at + 1;
                                        return done;
                                    }
                                }
                            }
                            atStart = (zeros >> (8 * clean - 1)) & 1;
                            p += clean;
                            continue;
                        }
                    }
                    const uint8_t b = base[p];
                    bool zero;
                    if (b < 0x80) {
                        zero = b == 0;
                        ++p;
                    } else if (b < 0xC0) {  // two bytes, 0 only as 80 00
                        zero = b == 0x80 && base[p + 1] == 0;
                        p += 2;
                    } else {
                        const size_t len = b >= 0xF0 ? 5 : v2_length_from_first(b);
                        if (b < 0xF0 && (b & (0xFFu >> len)) != 0) {
                            zero = false;
                            p += len;
                        } else {
                            size_t off = 0;
                            bool malformed = false;
                            zero = v2_readVInt32(base + p, &off, size_t(end - p), &malformed) == 0;
                            p += off;
                        }
                    }
                    go = step(zero);
                }
                pos = p;
                if (!go) return done;
            }
            const uint32_t v = value();
            if (bad || !step(v == 0)) return done;
        }
        return done;
    }
    // Reads the blob's positions (first already read) as rank r's: appended, or merged with
    // what another index term gave r before. Positions strictly descend; false for a blob that
    // does not, or when memory runs out.
    bool positions(uint32_t first, PositionIterator *it, uint32_t r) {
        if (!ensure_rank(it, r) || !reserve_positions(it, 1)) return false;
        const uint32_t start = it->positionCount;
        uint32_t last = first;
        it->positions[it->positionCount++] = last;
        const PayloadFileState &f = sh->file;
        for (;;) {
            // One- and two-byte deltas inside the window, room for all of them made first; the
            // value that ends the run (a longer one, or one near the window's end) is read below.
            if (!sh->legacy && f.window != kAllOnes && pos >= f.window &&
                pos + 10 <= f.window + f.valid) {
                const uint8_t *b = f.buffer + (pos - f.window);
                const uint32_t span = uint32_t(f.window + f.valid - 9 - pos);
                if (!reserve_positions(it, span)) return false;
                uint32_t *out = it->positions + it->positionCount;
                uint32_t k = 0, m = 0;
                bool ended = false;
                while (k < span) {
                    uint32_t d = b[k];
                    if (d - 1 < 0x7F) {
                        ++k;
                    } else if (d - 0x80 < 0x40) {  // two bytes (the second is inside the window)
                        d = (d & 0x3F) << 8 | b[k + 1];
                        k += 2;
                        if (d == 0) {
                            ended = true;
                            break;
                        }
                    } else {
                        ended = d == 0;
                        k += ended;
                        break;  // the 0, or a longer value: read below
                    }
                    if (d >= last) return false;  // last > nextPos
                    last -= d;
                    out[m++] = last;
                }
                it->positionCount += m;
                pos += k;
                if (ended) break;
            }
            const uint32_t d = value();
            if (bad) return false;
            if (d == 0) break;
            if (d >= last) return false;  // last > nextPos
            last -= d;
            if (it->positionCount == it->positionCapacity && !reserve_positions(it, 1))
                return false;
            it->positions[it->positionCount++] = last;
        }
        const uint32_t n = it->positionCount - start;
        PositionRun &run = it->candidates[r];
        if (run.count == 0) {
            run = {start, n};
            return true;
        }
        // The rank has positions from another index term: the union is made once, when the
        // rank's positions are asked for, however many terms add to it.
        if (it->pendingCount == it->pendingCapacity) {
            const uint32_t capacity = it->pendingCapacity ? it->pendingCapacity * 2 : 64;
            auto *grown = static_cast<PendingPositionRun *>(
                realloc(it->pending, size_t(capacity) * sizeof(PendingPositionRun)));
            if (!grown) return false;
            it->pending = grown;
            it->pendingCapacity = capacity;
        }
        it->pending[it->pendingCount++] = {r, start, n};
        return true;
    }
};

// Ranks candidates from the limit down: rank r is the (r + 1)-th candidate at or below limit.
struct Ranker {
    CIIndexSetRef candidates;
    uint32_t limit;
    uint32_t last = 0;  // the previous candidate ranked
    uint32_t rank = 0;
    uint32_t rank_of(uint32_t d) {
        if (last == 0)
            rank = CIIndexSetCountItemsInRange(candidates, d, limit) - 1;
        else if (d < last)
            rank += CIIndexSetCountItemsInRange(candidates, d, last - 1);
        last = d;
        return rank;
    }
};

// The candidates of a step in [low, limit], descending, so that a candidate's rank is its index:
// made once per step for every record, each of which walks it down beside its documents.
struct CandidateList {
    std::vector<uint32_t> desc;
    uint32_t limit = 0;  // 0: not made (the records test and rank each document by the set)

    void make(CIIndexSetRef cands, uint32_t low, uint32_t top) {
        limit = 0;
        desc.clear();
        if (!cands || top == 0) return;
        CIIndexSetEnumerator e;
        CIIndexSetInitializeEnumeratorForRange(cands, &e, low ? low : 1, top);
        while (uint32_t d = CIIndexSetEnumeratorNext(&e))
            if (d <= top) desc.push_back(d);
        CIIndexSetEnumeratorDispose(&e);
        limit = top;
    }
};

// Whether document d of a record is a candidate, and its rank: documents come in descending
// order, so the walk down the list goes on from where the last one stopped.
struct CandidateTest {
    CIIndexSetRef cands;
    const CandidateList &list;
    Ranker ranker;
    size_t at = 0;

    // Most documents lie above the next candidate down the list or are that candidate: those
    // answers are inline.
    bool test(uint32_t d, uint32_t *rank) {
        const std::vector<uint32_t> &v = list.desc;
        if (cands && list.limit != 0 && d <= list.limit && (at == v.size() || v[at] <= d)) {
            if (at == v.size() || v[at] != d) return false;
            *rank = uint32_t(at);
            return true;
        }
        return search(d, rank);
    }
    [[gnu::noinline]] bool search(uint32_t d, uint32_t *rank) {
        if (!cands) return false;
        if (list.limit == 0 || d > list.limit) {
            if (!CIIndexSetHasIndex(cands, d)) return false;
            *rank = ranker.rank_of(d);
            return true;
        }
        const std::vector<uint32_t> &v = list.desc;
        // A few steps, else a search: a record may hold only documents far down the list.
        for (const size_t near = std::min(v.size(), at + 4); at < near && v[at] > d;) ++at;
        if (at < v.size() && v[at] > d)
            at = size_t(
                std::lower_bound(v.begin() + ptrdiff_t(at), v.end(), d, std::greater<uint32_t>()) -
                v.begin());
        if (at == v.size() || v[at] != d) return false;
        *rank = uint32_t(at);
        return true;
    }
};

enum class RecordEnd { kFinished, kParked, kFailed };

// Documents passed over are gathered up to this many before their blobs are stepped over.
constexpr uint32_t kPassedBatch = 128;

// One record of the live reading.
RecordEnd _CIPositionIterate(BulkPositionIterator *bulk, PositionIterator *it, CandidateTest &cands,
                             bool *enumerationDone) {
    PositionIterator__Shared *sh = &bulk->shared;
    const uint64_t o = it->ptr;
    if (!in_split_window(it, o)) {
        fail(it, sh, o, "iter->ptr > iter->split && iter->ptr <= iter->split*2");
        return RecordEnd::kFailed;
    }
    kiLogDebug(LOG_CI, "%p %llu %p", (void *)it, (unsigned long long)o, (void *)it->termSet);
    Cursor c{sh, o};
    uint64_t major = 0, minor = 0;
    if (!c.header(&major, &minor)) {
        fail(it, sh, o, "(value & 1) == 0");
        return RecordEnd::kFailed;
    }
    const uint32_t u = it->startDoc;
    // A record not yet paired (a term's newest) starts at the term's newest document, which may
    // lie above this step's window: a generation end can have put it off past the steps that
    // read those documents for the other terms. It may lie above the limit too, when a merge
    // published the term's records after the reader took its limit: those blobs are paired and
    // passed over, never ranked.
    const uint32_t top = (u == 0 || u == UINT32_MAX) ? UINT32_MAX : u;
    const uint32_t endBound = (u != 0 && u < sh->high) ? u : sh->high;
    CIIndexSetEnumerator en;
    CIIndexSetInitializeEnumeratorForRange(it->termSet, &en, sh->low, top);
    uint64_t blobs = 0;
    uint64_t skip = it->skip;
    *enumerationDone = false;
    bool noneLeft = false;  // every document of the set is paired: later records have none
    RecordEnd end = RecordEnd::kFinished;
    uint32_t rogue = 0;  // none in a live record: a 0 at a blob's start ends it
    if (skip) {
        // The blobs a parked reading consumed already; the record may not end among them.
        bool ended = false;
        blobs = c.skip_blobs(skip, &ended, &rogue);
        if (c.bad || ended) {
            fail(it, sh, o, c.bad ? "blob past the end of the file" : "!iter->skip");
            end = RecordEnd::kFailed;
        }
    }
    // Documents that are no candidates (or lie above the limit), their blobs stepped over
    // together before the next document that is not passed over.
    uint32_t passed[kPassedBatch];
    uint32_t np = 0;
    // False when the record ended among them (its next record starts there) or a read failed.
    auto pass = [&] {
        bool ended = false;
        const uint64_t done = c.skip_blobs(np, &ended, &rogue);
        blobs += done;
        if (done && passed[done - 1] < sh->lowestRead) sh->lowestRead = passed[done - 1];
        const uint32_t next = done < np ? passed[done] : 0;
        np = 0;
        if (c.bad) {
            fail(it, sh, o, "blob past the end of the file");
            end = RecordEnd::kFailed;
            return false;
        }
        if (ended) {
            it->startDoc = next;
            return false;
        }
        return true;
    };
    while (end == RecordEnd::kFinished) {
        const uint32_t d = CIIndexSetEnumeratorNext(&en);
        const bool cut = d && d < sh->lowestCandidate && sh->low <= 1;
        uint32_t rank = 0;
        if (d && !cut && !((!sh->limit || d <= sh->limit) && cands.test(d, &rank))) {
            passed[np++] = d;
            if (np == kPassedBatch && !pass()) break;
            continue;
        }
        if (np && !pass()) break;
        if (cut) {
            // No candidate is left at or below d: the rest of the chain is not needed.
            *enumerationDone = true;
            noneLeft = true;
            break;
        }
        // A blob with deltas opens with its (nonzero) delta; the record's closing 0 comes where
        // the next delta would, so the position is read only after a delta.
        uint32_t first = c.value();
        if (sh->docDeltas && first != 0) first = c.value();
        if (c.bad) {
            fail(it, sh, o, "blob past the end of the file");
            end = RecordEnd::kFailed;
            break;
        }
        if (first == 0) {
            // The document taken is the next record's first; none left means below the window.
            if (d) {
                it->startDoc = d;
            } else {
                // Below this window the chain pairs from low - 1 on; in the last window nothing
                // is left to pair and the chain ends here.
                it->startDoc = (sh->low > 0 ? sh->low : 1) - 1;
                *enumerationDone = true;
                noneLeft = sh->low <= 1;
                kiLogDebug(LOG_CI,
                           "Iterator for %p might be done with generation %d. Read docs: %x",
                           (void *)it, (int)sh->generation, (unsigned)endBound);
            }
            break;
        }
        if (d == 0) {
            if (sh->low <= 1) {
                kiLogInfo(LOG_CI, "Out of postings while we still have more position data (%u)",
                          (unsigned)blobs);
                *enumerationDone = true;
                noneLeft = true;
                break;
            }
            it->skip = blobs;
            it->startDoc = sh->low - 1;
            end = RecordEnd::kParked;
            break;
        }
        if (!c.positions(first, it, rank)) {
            fail(it, sh, o, "last > nextPos");
            end = RecordEnd::kFailed;
            break;
        }
        if (d < sh->lowestRead) sh->lowestRead = d;
        ++blobs;
    }
    CIIndexSetEnumeratorDispose(&en);
    if (end != RecordEnd::kFinished) return end;

    // Links: the minor chain first, the saved major when it ends.
    if (!major && !minor) {
        major = it->nextMajor;
        it->nextMajor = 0;
    }
    PayloadData *pd = sh->file.payload;
    const uint64_t split = it->split == kNoSplit ? 0 : it->split;
    const uint64_t barrier = split < pd->payloadBaseSize ? pd->payloadBaseSize : 2 * split;
    if (!payload_link_in_window(minor, o, split, pd->payloadBaseSize, pd->payloadSize) ||
        !payload_link_in_window(major, o, split, pd->payloadBaseSize, pd->payloadSize) ||
        (major && minor &&
         !(major > minor || (major <= barrier && minor > barrier) || major < split))) {
        fail(it, sh, o, "position record links outside their window");
        return RecordEnd::kFailed;
    }
    uint64_t follow = minor;
    bool followsMajor = false;
    if (major && minor)
        it->nextMajor = major;
    else if (major) {
        follow = major;
        followsMajor = true;
    }
    if (*enumerationDone) {
        kiLogDebug(LOG_CI, "Iterator for %p done with generation %d", (void *)it,
                   (int)sh->generation);
        it->generation = sh->generation;
    }
    if (noneLeft) {
        follow = 0;
        it->nextMajor = 0;
    }
    if (!follow || follow == o) {
        clear_current(it);
        return RecordEnd::kFinished;
    }
    Entry e{follow, it->termSet, it->startDoc, 0, it->generation, it->nextMajor};
    it->termSet = nullptr;
    auto &q = it->initialOffsets;
    if (follow > o || (q.split && follow > q.splitPoint)) {
        if (split && !(follow > split && follow <= split * 2)) {
            release_entry(e);
            fail(it, sh, o, "tmp.offset > iter->split && tmp.offset <= iter->split*2");
            return RecordEnd::kFailed;
        }
        ki::sort::pq_push(&it->futureOffsets, e);
        if (followsMajor && follow < sh->smallestNext) sh->smallestNext = follow;
    } else {
        if (!q.split || q.top >= q.bottom) {
            release_entry(e);
            fail(it, sh, o, "link into a window already read");
            return RecordEnd::kFailed;
        }
        q.offsets[q.top++] = e;
        if (followsMajor && follow >= split / 2 && follow < split && follow < sh->nextWindowNext)
            sh->nextWindowNext = follow;
    }
    it->ptr = 0;
    it->skip = 0;
    it->nextMajor = 0;
    return RecordEnd::kFinished;
}

void park(PositionIterator *it, uint32_t generation) {
    if (it->parkedCount == it->parkedCapacity) {
        const uint32_t capacity = it->parkedCapacity ? it->parkedCapacity * 2 : 4;
        it->parked = ki::sort::checked_realloc(it->parked, capacity);
        it->parkedCapacity = capacity;
    }
    it->parked[it->parkedCount++] = current_entry(it);
    it->termSet = nullptr;
    it->ptr = 0;
    it->skip = 0;
    it->nextMajor = 0;
    it->generation = generation;
}

bool has_lower(const PositionIterator *it) { return it->initialOffsets.top > 0; }

void BulkPullback(BulkPositionIterator *bulk, PositionIterator *it) {
    PositionIterator_Resplit(it, bulk->split);
    if (it->ptr) {
        const Entry e = current_entry(it);
        it->termSet = nullptr;
        it->ptr = 0;
        (void)pullback(it, e);
    }
    for (uint32_t i = 0; i < it->parkedCount; ++i) (void)pullback(it, it->parked[i]);
    it->parkedCount = 0;
    PositionIterator_GetNext(it);
}

// A candidate's blob in a compacted record, its first position read over rogue zeros; false
// (the iterator failed) for a damaged blob.
bool read_blob(PositionIterator *it, PositionIterator__Shared *sh, Cursor &c, uint32_t d,
               uint32_t rank, uint32_t *rogue) {
    uint32_t first = c.value();
    while (!c.bad && first == 0) {
        kiLogDebug(LOG_CI, "Rogue nil position at docID %d", (int)d);
        ++*rogue;
        first = c.value();
    }
    if (c.bad) {
        fail(it, sh, it->ptr, "blob past the end of the file");
        return false;
    }
    if (!c.positions(first, it, rank)) {
        fail(it, sh, it->ptr, "last > nextPos");
        return false;
    }
    return true;
}

// Candidates this many times fewer than the term's documents are looked up in the term's set;
// otherwise the term's documents are enumerated and looked up among the candidates.
constexpr uint64_t kCandidateShare = 4;

// Whether the step's candidate list (every candidate of the window listed) is to drive the
// reading of the current record.
bool fewer_candidates(const PositionIterator *it, const PositionIterator__Shared *sh,
                      const CandidateList &list) {
    const std::vector<uint32_t> &v = list.desc;
    const uint32_t low = std::max(sh->low, std::max(sh->lowestCandidate, 1u));
    if (low > sh->high) return false;
    const size_t top =
        size_t(std::lower_bound(v.begin(), v.end(), sh->high, std::greater<uint32_t>()) - v.begin());
    const uint64_t candidates = v.size() - top;
    return candidates * kCandidateShare <=
           CIIndexSetCountItemsInRange(it->termSet, low, sh->high);
}

// A compacted record read from the step's candidate list (every candidate of the window listed):
// the term's documents between two of its candidates are counted in the set, not enumerated,
// and their blobs stepped over together.
void read_candidates(PositionIterator *it, PositionIterator__Shared *sh, Cursor &c,
                     const CandidateList &list, uint32_t *rogue) {
    CIIndexSetRef docs = it->termSet;
    const std::vector<uint32_t> &v = list.desc;
    const uint32_t low = std::max(sh->low, std::max(sh->lowestCandidate, 1u));
    size_t i = size_t(std::lower_bound(v.begin(), v.end(), sh->high, std::greater<uint32_t>()) -
                      v.begin());
    uint64_t above = uint64_t(sh->high) + 1;  // the term's documents below this are not passed
    uint32_t lowestHeld = 0;
    for (; i < v.size() && v[i] >= low; ++i) {
        const uint32_t d = v[i];
        if (!CIIndexSetHasIndex(docs, d)) continue;
        const uint64_t np =
            d + 1 < above ? CIIndexSetCountItemsInRange(docs, d + 1, uint32_t(above - 1)) : 0;
        above = d;
        if (np) {
            bool ended = false;
            (void)c.skip_blobs(np, &ended, rogue);
            if (c.bad) {
                fail(it, sh, it->ptr, "blob past the end of the file");
                return;
            }
        }
        if (!read_blob(it, sh, c, d, uint32_t(i), rogue)) return;
        lowestHeld = d;
    }
    // The lowest document passed: the term's lowest at or above the lowest candidate.
    uint32_t lowest = lowestHeld;
    if (above > low) {
        CIIndexSetEnumerator en;
        CIIndexSetInitializeEnumeratorForRange(docs, &en, low, uint32_t(above - 1));
        while (uint32_t d = CIIndexSetEnumeratorNext(&en)) lowest = d;
        CIIndexSetEnumeratorDispose(&en);
    }
    if (lowest && lowest < sh->lowestRead) sh->lowestRead = lowest;
}

// Reads one compacted record: no header, no links, one blob per document of the term set.
void _CIPositionIterate_Compressed(BulkPositionIterator *bulk, PositionIterator *it,
                                   CandidateTest &cands) {
    PositionIterator__Shared *sh = &bulk->shared;
    Cursor c{sh, it->ptr};
    CIIndexSetEnumerator en;
    CIIndexSetInitializeEnumeratorForRange(it->termSet, &en, sh->low, sh->high);
    uint32_t rogue = 0;
    // Documents that are no candidates (np of them), their blobs stepped over together before
    // the next candidate's. The record has no links: the blobs after the last candidate are
    // never needed and stay unread.
    uint64_t np = 0;
    auto pass = [&] {
        bool ended = false;
        (void)c.skip_blobs(np, &ended, &rogue);
        if (c.bad) {
            fail(it, sh, it->ptr, "blob past the end of the file");
            return false;
        }
        np = 0;
        return true;
    };
    const CandidateList &list = cands.list;
    if (cands.cands && list.limit && sh->high <= list.limit && fewer_candidates(it, sh, list)) {
        CIIndexSetEnumeratorDispose(&en);
        read_candidates(it, sh, c, list, &rogue);
        if (rogue)
            kiLogDebug(LOG_CI,
                       "%d rogue nil positions were found (use debug log level to see them all)",
                       (int)rogue);
        clear_current(it);
        return;
    }
    while (uint32_t d = CIIndexSetEnumeratorNext(&en)) {
        if (d < sh->lowestCandidate) break;  // no candidate left at or below d
        uint32_t rank = 0;
        if (!cands.test(d, &rank)) {
            ++np;
            if (d < sh->lowestRead) sh->lowestRead = d;
            continue;
        }
        if (np && !pass()) break;
        uint32_t first = c.value();
        while (!c.bad && first == 0) {
            kiLogDebug(LOG_CI, "Rogue nil position at docID %d", (int)d);
            ++rogue;
            first = c.value();
        }
        if (c.bad) {
            fail(it, sh, it->ptr, "blob past the end of the file");
            break;
        }
        if (!c.positions(first, it, rank)) {
            fail(it, sh, it->ptr, "last > nextPos");
            break;
        }
        if (d < sh->lowestRead) sh->lowestRead = d;
    }
    CIIndexSetEnumeratorDispose(&en);
    if (rogue)
        kiLogDebug(LOG_CI,
                   "%d rogue nil positions were found (use debug log level to see them all)",
                   (int)rogue);
    clear_current(it);
}

}  // namespace

// ---- Bulk position iterator ----

BulkPositionIteratorRef BulkPositionIterator_Create(uint32_t count, PositionIterator **iterators,
                                                    PayloadData *positions, uint32_t firstDoc,
                                                    bool legacy, bool compacted,
                                                    bool docIdPositions) {
    auto *bulk = static_cast<BulkPositionIterator *>(
        calloc(1, sizeof(BulkPositionIterator) + size_t(count) * sizeof(PositionIterator *)));
    if (!bulk) return nullptr;
    PositionIterator__Shared *sh = &bulk->shared;
    if (!PayloadFileStateInit(&sh->file, positions, 0, kPositionReadBufferSize)) {
        free(bulk);
        return nullptr;
    }
    // Records of one chain lie in different pulses, mostly far apart and short.
    sh->file.jumpReadSize = kPositionJumpReadSize;
    bulk->heap = PtrHeap<PositionIterator>{};
    sh->low = sh->high = firstDoc;
    sh->generation = 1;
    sh->smallestNext = sh->nextWindowNext = kAllOnes;
    sh->compacted = compacted;
    sh->docDeltas = docIdPositions && !compacted;
    sh->legacy = legacy;
    bulk->count = count;
    bulk->split = payload_first_split(positions);
    for (uint32_t i = 0; i < count; ++i) {
        PositionIterator *it = iterators[i];
        auto &q = it->initialOffsets;
        bool sound = true;
        for (int64_t k = 0; k < q.top; ++k)
            if (q.offsets[k].offset < kPayloadFirstRecord ||
                q.offsets[k].offset >= positions->payloadSize)
                sound = false;
        if (!sound) {
            fail(it, sh, 0, "start offset outside the file");
            continue;
        }
        PositionIterator_Split(it, bulk->split);
        if (it->failed) continue;
        if (it->ptr)
            ptrheap_push(&bulk->heap, it);
        else if (bulk->split && has_lower(it))
            bulk->future[bulk->futureCount++] = it;
    }
    return bulk;
}

// The lowest candidate in [low, high]; 0 without candidates (every document may be one), all ones
// when none lies there.
static uint32_t lowest_candidate(CIIndexSetRef cands, uint32_t low, uint32_t high) {
    if (!cands) return 0;
    CIIndexSetEnumerator e;
    CIIndexSetInitializeEnumeratorForRange(cands, &e, low ? low : 1, high);
    uint32_t lowest = UINT32_MAX;
    while (uint32_t d = CIIndexSetEnumeratorNext(&e)) lowest = d;
    CIIndexSetEnumeratorDispose(&e);
    return lowest;
}

// The same, from the step's candidate list when it covers [low, high].
static uint32_t lowest_candidate(const CandidateList &list, CIIndexSetRef cands, uint32_t low,
                                 uint32_t high) {
    if (cands && list.limit) {
        if (!list.desc.empty() && list.desc.back() <= high) return list.desc.back();
        if (list.limit >= high) return UINT32_MAX;
    }
    return lowest_candidate(cands, low, high);
}

// chosen: the iterators read (count of them), the others left in the heap for a later step;
// NULL reads every iterator.
static bool BulkPositionIterator_Step_Compressed(BulkPositionIterator *bulk, uint32_t *low,
                                                 uint32_t high, uint32_t limit, CIIndexSetRef cands,
                                                 uint32_t count, PositionIterator *const *chosen) {
    PositionIterator__Shared *sh = &bulk->shared;
    sh->low = *low;
    sh->high = high;
    sh->limit = limit;
    sh->lowestRead = high;
    CandidateList list;
    list.make(cands, *low, limit);
    sh->lowestCandidate = lowest_candidate(list, cands, *low, high);
    kiLogDebug(LOG_CI, "Split point: %llx", (unsigned long long)bulk->split);
    std::vector<PositionIterator *> waiting;
    while (ptrheap_count(&bulk->heap)) {
        PositionIterator *it = ptrheap_pop(&bulk->heap);
        if (chosen && std::find(chosen, chosen + count, it) == chosen + count) {
            waiting.push_back(it);
            continue;
        }
        CandidateTest test{cands, list, Ranker{cands, limit}};
        _CIPositionIterate_Compressed(bulk, it, test);
        if (it->failed) continue;
        PositionIterator_GetNext(it);
        if (it->ptr) ptrheap_push(&bulk->heap, it);
    }
    for (PositionIterator *it : waiting) ptrheap_push(&bulk->heap, it);
    *low = sh->lowestRead;
    return false;
}

static bool BulkPositionIterator_Step_Live(BulkPositionIterator *bulk, uint32_t *low, uint32_t high,
                                           uint32_t limit, CIIndexSetRef cands) {
    PositionIterator__Shared *sh = &bulk->shared;
    sh->smallestNext = sh->nextWindowNext = kAllOnes;
    sh->lowestRead = high;
    sh->low = *low;
    sh->high = high;
    sh->limit = limit;
    CandidateList list;
    list.make(cands, *low, limit);
    sh->lowestCandidate = lowest_candidate(list, cands, *low, limit ? limit : high);
    ++sh->generation;
    PtrHeap<PositionIterator> deferred{};
    std::vector<PositionIterator *> deferredList, futureDeferred;
    const uint64_t startSplit = bulk->split;
    kiLogDebug(LOG_CI, "Split point: %llx", (unsigned long long)bulk->split);
    for (;;) {
        if (!ptrheap_count(&bulk->heap) && !ptrheap_count(&deferred)) {
            if (!bulk->futureCount && futureDeferred.empty()) break;
            if (!bulk->split) {
                // Nothing older to move to: the waiting iterators have nothing left here.
                bulk->futureCount = 0;
                break;
            }
            kiLogDebug(LOG_CI, "Splitting at: %llx", (unsigned long long)bulk->split);
            bulk->split = payload_halve_split(sh->file.payload, bulk->split);
            sh->smallestNext = sh->nextWindowNext;
            sh->nextWindowNext = kAllOnes;
            auto move_in = [&](PositionIterator *it, PtrHeap<PositionIterator> *heap) {
                if (!it->ptr)
                    PositionIterator_Split(it, bulk->split);
                else if (it->split != bulk->split)
                    PositionIterator_Resplit(it, bulk->split);
                if (it->failed) return true;
                if (it->ptr && it->ptr > bulk->split) {
                    ptrheap_push(heap, it);
                    return true;
                }
                return !it->ptr && !has_lower(it);  // nothing left: dropped
            };
            uint32_t n = 0;
            for (uint32_t i = 0; i < bulk->futureCount; ++i)
                if (!move_in(bulk->future[i], &bulk->heap)) bulk->future[n++] = bulk->future[i];
            bulk->futureCount = n;
            std::vector<PositionIterator *> still;
            for (PositionIterator *it : futureDeferred)
                if (!move_in(it, &deferred)) still.push_back(it);
            futureDeferred.swap(still);
            continue;
        }
        PositionIterator *fromDeferred = ptrheap_top(&deferred);
        PositionIterator *fromBulk = ptrheap_top(&bulk->heap);
        const bool useDeferred =
            fromDeferred && (!fromBulk || ptrheap_key(fromDeferred) < ptrheap_key(fromBulk));
        PositionIterator *it = useDeferred ? ptrheap_pop(&deferred) : ptrheap_pop(&bulk->heap);
        if (it->ptr == sh->smallestNext) {
            kiLogDebug(LOG_CI, "Pushback; %s we are done with a generation %p %p %llu",
                       useDeferred ? "def" : "pq", (void *)it, (void *)it->termSet,
                       (unsigned long long)it->ptr);
            ptrheap_push(useDeferred ? &deferred : &bulk->heap, it);
            break;
        }
        CandidateTest test{cands, list, Ranker{cands, limit}};
        bool done = false;
        const RecordEnd end = _CIPositionIterate(bulk, it, test, &done);
        if (end == RecordEnd::kFailed) continue;
        if (end == RecordEnd::kParked) park(it, sh->generation);
        PositionIterator_GetNext(it);
        if (it->failed) continue;
        if (!it->parkedCount) {
            if (it->ptr)
                ptrheap_push(&bulk->heap, it);
            else if (has_lower(it) && bulk->split)
                bulk->future[bulk->futureCount++] = it;
        } else if (it->ptr) {
            if (sh->low <= 1)
                kiLogInfo(
                    LOG_CI,
                    "Out of postings, but we have more postions data(1); readers out of synch.");
            ptrheap_push(&deferred, it);
        } else if (has_lower(it)) {
            if (sh->low <= 1)
                kiLogInfo(
                    LOG_CI,
                    "Out of postings, but we have more postions data (3); readers out of synch.");
            futureDeferred.push_back(it);
        } else {
            if (sh->low <= 1)
                kiLogInfo(
                    LOG_CI,
                    "Out of postings, but we have more postions data(2); readers out of synch.");
            deferredList.push_back(it);
        }
    }
    kiLogDebug(LOG_CI, "Expected start: %d Actual start: %d", (int)*low, (int)sh->lowestRead);
    *low = sh->lowestRead;
    kiLogDebug(LOG_CI, "Pullback! %ld + %d", (long)ptrheap_count(&deferred),
               (int)deferredList.size());
    const bool localLeft =
        ptrheap_count(&deferred) || !deferredList.empty() || !futureDeferred.empty();
    if (bulk->split != startSplit && localLeft) {
        kiLogDebug(LOG_CI, "Un-split");
        bulk->split = startSplit;
        PtrHeap<PositionIterator> kept{};
        while (ptrheap_count(&bulk->heap)) {
            PositionIterator *it = ptrheap_pop(&bulk->heap);
            if (it->ptr <= startSplit)
                bulk->future[bulk->futureCount++] = it;
            else
                ptrheap_push(&kept, it);
        }
        free(bulk->heap.items);
        bulk->heap = kept;
    }
    // Parked iterators get their records back and wait for the next step.
    auto settle = [&](PositionIterator *it) {
        BulkPullback(bulk, it);
        if (it->failed) return;
        if (it->ptr && it->ptr > bulk->split)
            ptrheap_push(&bulk->heap, it);
        else if (it->ptr || has_lower(it))
            bulk->future[bulk->futureCount++] = it;
    };
    while (ptrheap_count(&deferred)) settle(ptrheap_pop(&deferred));
    for (PositionIterator *it : deferredList) settle(it);
    for (PositionIterator *it : futureDeferred) settle(it);
    free(deferred.items);
    return ptrheap_count(&bulk->heap) || bulk->futureCount;
}

bool BulkPositionIterator_Step(BulkPositionIteratorRef bulk, uint32_t *low, uint32_t high,
                               uint32_t limit, CIIndexSetRef candidates) {
    return bulk->shared.compacted
               ? BulkPositionIterator_Step_Compressed(bulk, low, high, limit, candidates, 0,
                                                      nullptr)
               : BulkPositionIterator_Step_Live(bulk, low, high, limit, candidates);
}

bool BulkPositionIterator_StepSome(BulkPositionIteratorRef bulk, uint32_t *low, uint32_t high,
                                   uint32_t limit, CIIndexSetRef candidates, uint32_t count,
                                   PositionIterator *const *chosen) {
    if (!bulk->shared.compacted) return false;
    return BulkPositionIterator_Step_Compressed(bulk, low, high, limit, candidates, count, chosen);
}

void BulkPositionIterator_Dispose(BulkPositionIteratorRef bulk) {
    if (!bulk) return;
    free(bulk->heap.items);
    PayloadFileStateDestroy(&bulk->shared.file);
    free(bulk);
}

fd_ptr *bpi_getFd(BulkPositionIteratorRef bulk) { return bulk->shared.file.payload->file; }
