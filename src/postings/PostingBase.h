// Postings of an update set: the newest posting of a term or directory sits in its entry (a
// TermUpdate), older ones lie in the set's PostingBase, one growable array of 8-byte units
// linked by 31-bit unit indices. The stream form of a posting list is shared by terms and
// directories.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/streams/StoreStream.h"

constexpr int kPostingBaseMemoryTag = 243;
// The base is accounted to the flush limits as 12-byte units (one per relative posting, two per
// update posting), whatever it holds them in: kPostingBaseInitialUnits of those first, doubling.
constexpr uint32_t kPostingBaseInitialUnits = 0x80000;  // 6 MiB
constexpr size_t kPostingCountedUnitBytes = 12;
// Stored units: two words. Word 0 of every posting is its link (bit 0: the posting's form, as in
// a TermUpdate). A relative posting with freq 1 to 255 and an id below 2^24 takes one unit,
// word 1 holding docId << 8 | freq; any other relative posting takes two, word 1 0, then freq
// and docId; an update posting takes two: link, type, the 64-bit id.
constexpr uint32_t kPostingUnitWords = 2;
constexpr size_t kPostingUnitBytes = kPostingUnitWords * sizeof(uint32_t);

// Type words of update postings.
constexpr uint32_t kUpdatePostingRemoved = 0;
constexpr uint32_t kUpdatePostingAdded = 2;

// A document newly in the set: its id relative to the set's base.
struct RelativePosting {
    uint32_t link;  // bit 0 clear; bits 1-31 the unit of the next older posting (0: none)
    uint32_t freq;
    uint32_t docId;
    uint32_t termId;  // the term's position node (heads of terms only; 0: none)
};
// A term added to or removed from an existing document (absolute id).
struct UpdatePosting {
    uint32_t link;  // bit 0 set
    uint32_t type;  // kUpdatePostingAdded or kUpdatePostingRemoved
    uint64_t docId;
};
union TermUpdate {
    RelativePosting rel;
    UpdatePosting upd;
};
static_assert(sizeof(TermUpdate) == 16);
static_assert(offsetof(RelativePosting, docId) == offsetof(UpdatePosting, docId));

inline bool termUpdateIsUpdate(const TermUpdate &t) { return t.rel.link & 1; }
inline uint32_t termUpdateNext(const TermUpdate &t) { return t.rel.link >> 1; }
// The newest posting's document: relative or absolute by its form.
inline uint64_t termUpdateDocId(const TermUpdate &t) {
    return termUpdateIsUpdate(t) ? t.upd.docId : t.rel.docId;
}

struct PostingBase {
    uint32_t *units = nullptr;  // capacity x 2 words; unit 0 is never used
    uint32_t capacity = 0;      // in units
    uint32_t used = 0;          // first free unit, from 1
    // The same in 12-byte units, as the flush limits count them.
    uint32_t countedCapacity = 0;
    uint32_t countedUsed = 0;
    uint32_t populated = 0;  // units below this have been faulted in
};

// Maps the first units (a failed mapping is a failed check) / unmaps them.
void PostingBaseInit(PostingBase *base);
void PostingBaseDestroy(PostingBase *base);
// Bytes of every live base, counted in 12-byte units.
uint64_t PostingBaseCountedBytesAllBases();
// Units posting p is stored in (1 or 2).
uint32_t PostingBaseUnits(const TermUpdate &p);
// Takes the units for posting p at the end, doubling the mapping first when they would reach the
// capacity; returns the first.
uint32_t PostingBaseTake(PostingBase *base, const TermUpdate &p);
// The posting stored at unit index (its link word tells the form); termId reads 0.
TermUpdate PostingBaseGet(const PostingBase *base, uint32_t index);
// Writes posting p at unit index, in the PostingBaseUnits(p) units taken for it.
void PostingBasePut(PostingBase *base, uint32_t index, const TermUpdate &p);
// Where unit index lies.
inline const uint32_t *PostingBaseUnit(const PostingBase *base, uint32_t index) {
    return base->units + size_t(index) * kPostingUnitWords;
}
// The link word of the posting at unit index.
inline uint32_t *PostingBaseLink(PostingBase *base, uint32_t index) {
    return base->units + size_t(index) * kPostingUnitWords;
}

// Moves the head into the base ahead of a new head; head->link then names the moved copy, with
// bit 0 set when the new head will be an update posting. The caller fills the rest of the head.
void addToExistingTermUpdateList(PostingBase *base, TermUpdate *head, bool newIsUpdate);

// Calls f(posting) from the head down to the oldest.
template <class F>
void PostingBaseForEach(const PostingBase *base, const TermUpdate &head, F &&f) {
    TermUpdate cur = head;
    for (;;) {
        f(cur);
        const uint32_t next = termUpdateNext(cur);
        if (!next) return;
        cur = PostingBaseGet(base, next);
    }
}
uint32_t PostingBaseCount(const PostingBase *base, const TermUpdate &head);

// Stream form of a posting list: its count, then each posting newest first as x (64-bit base-128):
// bit 0 set means frequency (or type word) 1 and nothing follows, else the value follows as a
// 32-bit base-128; bit 1 set marks an update posting with x >> 2 its absolute id; otherwise
// x >> 2 is the first relative posting's id, then the previous relative id less this one.
void PostingListWrite(store_stream_t *stream, const PostingBase *base, const TermUpdate &head);

// Reads a list written by PostingListWrite into head and the base. The count was read by the
// caller (at least 1). False when the stream ends or breaks inside the list, or when a posting
// is impossible: a relative id of 0, above 2^32 - 1 or not below the previous one, a frequency
// of 0, a type word other than 0 or 2, an absolute id of 0; and for a relative id above
// highestDocId (when that is not 0), which *tooHigh receives.
[[nodiscard]] bool PostingListRead(store_stream_t *stream, PostingBase *base, TermUpdate *head,
                                   uint32_t count, uint64_t highestDocId, uint64_t *tooHigh);
