// Growable posting units of an update set and the stream form of a posting list.
#include "postings/PostingBase.h"

#include <sys/mman.h>

#include <atomic>
#include <cstring>

#include "base/KILog.h"
#include "common/slab/VMTags.h"
#include "postings/disk_utils.h"

namespace {

// Links hold unit indices in 31 bits.
constexpr uint32_t kMaxUnits = 1u << 31;
// A docId below 2^24 and an 8-bit freq together fill word 1 exactly.
constexpr uint32_t kShortIdLimit = 1u << 24;
constexpr uint32_t kShortFreqLimit = 1u << 8;

// One total for every base, atomic because it is shared; each base adds what it counts and takes
// the same amount back when destroyed.
std::atomic<int64_t> sCountedBytes{0};

bool is_short(const TermUpdate &p) {
    // The subtraction wraps a freq of 0 to the largest value, so one compare accepts 1 to 255. A
    // freq of 0 must take the long form, since a zero low byte in word 1 is what marks that form.
    return !termUpdateIsUpdate(p) && p.rel.freq - 1 < kShortFreqLimit - 1 &&
           p.rel.docId < kShortIdLimit;
}

void grow(PostingBase *base) {
    // Computed in 64 bits so that the check sees the true size. From 786,432 units the last
    // doubling allowed gives 1,610,612,736; the next would exceed 2^31.
    const uint64_t doubled = uint64_t(base->capacity) * 2;
    KI_CHECK(__FILE__, doubled <= kMaxUnits, "0 == kr", "posting base of %u units is full",
             base->capacity);
    void *units = base->units;
    const int kr = my_vm_reallocate(&units, size_t(base->capacity) * kPostingUnitBytes,
                                    size_t(doubled) * kPostingUnitBytes, kPostingBaseMemoryTag);
    KI_CHECK(__FILE__, kr == 0, "0 == kr", "kr:%d", kr);
    // The mapping may have moved, so pointers into the old units are dead after this; unit indices
    // stay valid.
    base->units = static_cast<uint32_t *>(units);
    base->capacity = uint32_t(doubled);
}

// Counts n 12-byte units taken, doubling the counted capacity as a base of them would grow.
void count_units(PostingBase *base, uint32_t n) {
    while (uint64_t(base->countedUsed) + n >= base->countedCapacity) {
        // Doubling adds as much as is already counted, so the old capacity is the increase: the
        // first one adds 524,288 x 12 bytes.
        sCountedBytes.fetch_add(int64_t(base->countedCapacity) * int64_t(kPostingCountedUnitBytes),
                                std::memory_order_relaxed);
        base->countedCapacity *= 2;
    }
    base->countedUsed += n;
}

// Units are taken front to back: the pages of the next stretch are faulted in at once.
void populate_ahead(PostingBase *base) {
    constexpr uint32_t kStretch = 32768;  // 256 KiB
    const uint32_t from = base->populated;
    // The last stretch is cut at the capacity. One stretch is enough per call, because a posting
    // takes at most two units.
    const uint32_t to = base->capacity - from > kStretch ? from + kStretch : base->capacity;
    ki::vm_populate(base->units + size_t(from) * kPostingUnitWords,
                    size_t(to - from) * kPostingUnitBytes);
    base->populated = to;
}

}  // namespace

void PostingBaseInit(PostingBase *base) {
    constexpr size_t bytes = size_t(kPostingBaseInitialUnits) * kPostingCountedUnitBytes;
    void *units = ki::vm_map_anon(bytes, kPostingBaseMemoryTag);
    KI_CHECK(__FILE__, units != MAP_FAILED, "kr==0");
    base->units = static_cast<uint32_t *>(units);
    // The same 6,291,456 bytes hold 786,432 units of 8 bytes. populated is not set here, so the
    // base must come in zeroed, as a new or destroyed one is.
    base->capacity = uint32_t(bytes / kPostingUnitBytes);
    // Unit 0 is skipped because a link index of 0 ends a chain.
    base->used = 1;
    base->countedCapacity = kPostingBaseInitialUnits;
    base->countedUsed = 1;
    sCountedBytes.fetch_add(int64_t(bytes), std::memory_order_relaxed);
}

void PostingBaseDestroy(PostingBase *base) {
    // The base is cleared afterwards, so destroying it again does nothing.
    if (base->units) {
        ki::vm_unmap_anon(base->units, size_t(base->capacity) * kPostingUnitBytes,
                          kPostingBaseMemoryTag);
        sCountedBytes.fetch_sub(int64_t(base->countedCapacity) * int64_t(kPostingCountedUnitBytes),
                                std::memory_order_relaxed);
    }
    *base = PostingBase{};
}

uint64_t PostingBaseCountedBytesAllBases() {
    return uint64_t(sCountedBytes.load(std::memory_order_relaxed));
}

uint32_t PostingBaseUnits(const TermUpdate &p) { return is_short(p) ? 1 : 2; }

uint32_t PostingBaseTake(PostingBase *base, const TermUpdate &p) {
    const uint32_t n = PostingBaseUnits(p);
    while (uint64_t(base->used) + n >= base->capacity) grow(base);
    // Counted units differ from stored ones: a long relative posting stores two and counts one, an
    // update posting is two in both.
    count_units(base, termUpdateIsUpdate(p) ? 2 : 1);
    const uint32_t first = base->used;
    base->used += n;
    if (base->used > base->populated) populate_ahead(base);
    return first;
}

TermUpdate PostingBaseGet(const PostingBase *base, uint32_t index) {
    TermUpdate p{};
    const uint32_t *u = PostingBaseUnit(base, index);
    if (u[0] & 1) {
        memcpy(&p.upd, u, sizeof(UpdatePosting));
    } else if (u[1] & (kShortFreqLimit - 1)) {
        p.rel.link = u[0];
        p.rel.freq = u[1] & (kShortFreqLimit - 1);
        p.rel.docId = u[1] >> 8;
    } else {
        p.rel.link = u[0];
        p.rel.freq = u[2];
        p.rel.docId = u[3];
    }
    return p;
}

void PostingBasePut(PostingBase *base, uint32_t index, const TermUpdate &p) {
    uint32_t *u = base->units + size_t(index) * kPostingUnitWords;
    if (termUpdateIsUpdate(p)) {
        memcpy(u, &p.upd, sizeof(UpdatePosting));
    } else if (is_short(p)) {
        u[0] = p.rel.link;
        // For example docId 1000 with freq 3 gives 256003; PostingBaseGet masks out 3 and shifts
        // back to 1000.
        u[1] = p.rel.docId << 8 | p.rel.freq;
    } else {
        u[0] = p.rel.link;
        u[1] = 0;
        u[2] = p.rel.freq;
        u[3] = p.rel.docId;
    }
}

void addToExistingTermUpdateList(PostingBase *base, TermUpdate *head, bool newIsUpdate) {
    // The head is copied with its old link before that link is overwritten, so the older postings
    // stay reachable through the copy. Its termId is not stored.
    const uint32_t unit = PostingBaseTake(base, *head);
    PostingBasePut(base, unit, *head);
    // Bit 0 describes the posting that holds the link, not the one it names: unit 5 gives 11 under
    // an update head and 10 under a relative one.
    head->rel.link = (unit << 1) | (newIsUpdate ? 1u : 0u);
}

uint32_t PostingBaseCount(const PostingBase *base, const TermUpdate &head) {
    uint32_t n = 0;
    PostingBaseForEach(base, head, [&](const TermUpdate &) { ++n; });
    return n;
}

void PostingListWrite(store_stream_t *stream, const PostingBase *base, const TermUpdate &head) {
    store_stream_write_vint32(stream, PostingBaseCount(base, head));
    uint64_t previous = 0;
    bool first = true;
    PostingBaseForEach(base, head, [&](const TermUpdate &p) {
        uint64_t x;
        uint32_t value;
        if (termUpdateIsUpdate(p)) {
            // Update postings leave previous alone, so relative deltas run across them. The shift
            // keeps only the low 62 bits of the id.
            x = (p.upd.docId << 2) | 2;
            value = p.upd.type;
        } else {
            // Relative ids must fall strictly or the difference wraps. Ids 9 and 5 with freqs 1
            // and 3 are written as 37, then 16 followed by 3.
            x = uint64_t(first ? p.rel.docId : previous - p.rel.docId) << 2;
            previous = p.rel.docId;
            first = false;
            value = p.rel.freq;
        }
        if (value == 1) x |= 1;
        ci::store_stream_write_vint64(stream, x);
        if (value != 1) store_stream_write_vint32(stream, value);
    });
}

// On failure the units already taken stay taken and head may hold the start of the list.
bool PostingListRead(store_stream_t *stream, PostingBase *base, TermUpdate *head, uint32_t count,
                     uint64_t highestDocId, uint64_t *tooHigh) {
    uint64_t previous = 0;
    bool first = true;
    uint32_t previousUnit = 0;  // where the posting read last lies: 0 for the head
    bool previousIsUpdate = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (store_stream_at_end(stream)) return false;
        const uint64_t x = store_stream_read_vint(stream);
        uint32_t value = 1;
        if (!(x & 1)) {
            if (store_stream_at_end(stream)) return false;
            value = store_stream_read_vint32(stream);
        }
        // Checked after both reads, before x or value is used.
        if (stream->error) return false;
        TermUpdate p{};
        if (x & 2) {
            // Only the form bit is set: the posting has no older one until the next round links
            // it.
            p.upd.link = 1;
            p.upd.type = value;
            p.upd.docId = x >> 2;
            if (p.upd.docId == 0 ||
                (value != kUpdatePostingAdded && value != kUpdatePostingRemoved))
                return false;
        } else {
            const uint64_t v = x >> 2;
            const uint64_t id = first ? v : previous - v;
            // A v of 0 is an id of 0 at first and a repeated id later; a v equal to previous would
            // give 0, a larger one would wrap.
            if (v == 0 || (!first && v >= previous) || id > UINT32_MAX || value == 0) return false;
            if (highestDocId && id > highestDocId) {
                if (tooHigh) *tooHigh = id;
                return false;
            }
            p.rel.freq = value;
            p.rel.docId = uint32_t(id);
            previous = id;
            first = false;
        }
        const bool isUpdate = termUpdateIsUpdate(p);
        if (i == 0) {
            *head = p;
        } else {
            const uint32_t unit = PostingBaseTake(base, p);
            PostingBasePut(base, unit, p);
            // Looked up after PostingBaseTake, which may move the units. The link goes into the
            // newer posting read just before, with that posting's own form bit restored.
            uint32_t *link = previousUnit ? PostingBaseLink(base, previousUnit) : &head->rel.link;
            *link = (unit << 1) | (previousIsUpdate ? 1u : 0u);
            previousUnit = unit;
        }
        previousIsUpdate = isUpdate;
    }
    return true;
}
