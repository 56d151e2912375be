// Term update set: life, counters, statistics, walks, and the recording of one posting through
// the term cache. Lock order: positions lock, then the set's lock.
#include "postings/TermUpdateSet.h"

#include <new>

#include "base/KIAlloc.h"
#include "base/KILog.h"
#include "common/slab/VMTags.h"

// Manages the life of a reference-counted term update set and records postings in it, one term at
// a time. pushPropertyTermWithHash has TermUpdateSetResolve find or make the term's trie entry,
// trying the term cache, then the recent table, then the trie itself. The entry goes to
// pushTermData, which writes the new posting into the entry after the older one has been handed to
// the PostingBase. Both tables hold bare pointers into the trie, which works because entries never
// move. The recording functions take no lock, so the caller must hold the set's lock for writing;
// TermUpdateSetIterate and TermUpdateSetGetStats take it shared themselves.
std::atomic<int64_t> gTermUpdateSetCount{0};

namespace {

ProgressState no_progress(void *) { return kProgressContinue; }

// Update kind -> counter slot; -1 for kinds that are not counted.
constexpr int kSlotOfKind[12] = {1, 6, 3, 0, -1, -1, 2, 9, -1, 10, 11, 12};

// An update posting carries no frequency, so it counts as 0 and loses a tie on the document to any
// posting with a frequency.
uint32_t head_freq(const TermUpdate &t) { return termUpdateIsUpdate(t) ? 0 : t.rel.freq; }

// Whether entry b is more recent than the cached entry a.
bool newer(TermTrieData *a, TermTrieData *b) {
    // Compares document ids first and frequencies only on a tie: with a cached entry at document
    // 7, frequency 2, an entry at document 7, frequency 5 wins. Full equality keeps the cached
    // one.
    const TermUpdate &x = *TermUpdateOf(a), &y = *TermUpdateOf(b);
    const uint64_t dx = termUpdateDocId(x), dy = termUpdateDocId(y);
    return dx < dy || (dx == dy && head_freq(x) < head_freq(y));
}

// Whether an entry of termLen bytes holds term (unmapped bytes).
bool same_term(const TermTrieData *entry, const uint8_t *term, uint32_t termLen) {
    // The caller must have matched the lengths already, since the loop reads termLen stored bytes.
    // Stored bytes are mapped and the argument is not, so each argument byte goes through tcm
    // before the comparison.
    const uint8_t *stored = TermTrieDataTerm(entry);
    uint32_t i = 0;
    while (i < termLen && stored[i] == tcm[term[i]]) ++i;
    return i == termLen;
}

// Carries the caller's callback and context through the trie walk, whose plain function pointer
// accepts only a lambda without captures.
struct IterateContext {
    TermUpdateSetIterateCallback callback;
    void *context;
};

}  // namespace

TermUpdateSetRef TermUpdateSetCreate(CIProgressCallback progress, void *progressContext,
                                     uint64_t nonUpdateDocIDBase, uint32_t startId,
                                     uint32_t flags) {
    auto *set = new TermUpdateSet();
    // A set without a callback gets one that answers continue, so progress is never null. The
    // context is dropped with it, as nothing would read it.
    set->progress = progress ? progress : no_progress;
    set->progressContext = progress ? progressContext : nullptr;
    set->nonUpdateDocIDBase = nonUpdateDocIDBase;
    set->startId = startId;
    set->flags = flags;
    // The parentheses zero the block, and the term cache depends on it: a slot whose tag has bit
    // 31 clear is empty.
    set->block = new TermUpdateSetBlock();
    TermBurstTrieInit(&set->block->trie, tcm.data());
    set->tokenCache = new TokenCache();
    // Zeroed as well, 0 being the empty slot; 65536 slots of 8 bytes take 512 KiB per set.
    set->recent = new TermRecentSlot[kTermRecentSlots]();
    set->directories.fileid = kDirectoryRootId;
    PostingBaseInit(&set->postings);
    PositionInfoInit(&set->positions, flags & kTermUpdateSetDocDeltas);
    set->slab = slab_create(kTermUpdateSetMemoryTag);
    KI_CHECK(__FILE__, set->slab != nullptr, "kr==0");
    gTermUpdateSetCount.fetch_add(1);
    return set;
}

TermUpdateSetRef TermUpdateSetRetain(TermUpdateSetRef set) {
    set->refCount.fetch_add(1);
    return set;
}

void TermUpdateSetRelease(TermUpdateSetRef set) {
    // fetch_sub returns the count before the subtraction, so 1 means this caller held the last
    // reference. The position lock is not destroyed below, as the set only borrows it.
    if (!set || set->refCount.fetch_sub(1) != 1) return;
    slab_destroy(set->slab, kTermUpdateSetMemoryTag);
    // Must come before the block is deleted, because the trie's record lies inside the block. The
    // cache slots dangle from here on, but are freed without being followed.
    TermBurstTrieDestroy(&set->block->trie);
    PostingBaseDestroy(&set->postings);
    PositionInfoDestroy(&set->positions);
    delete set->block;
    delete set->tokenCache;
    delete[] set->recent;
    freeDirectoryUpdates(&set->directories);
    delete set;
    gTermUpdateSetCount.fetch_sub(1);
}

void TermUpdateSetSetPostionMutex(TermUpdateSetRef set, positionlock_t *lock) {
    set->positionLock = lock;
}

uint64_t TermUpdateSetNonUpdateDocIDBase(TermUpdateSetRef set) { return set->nonUpdateDocIDBase; }
// Only the base changes. Relative ids already recorded stay as they are and count from the new
// base afterwards.
void TermUpdateSetRebase(TermUpdateSetRef set, uint64_t base) { set->nonUpdateDocIDBase = base; }
uint32_t TermUpdateSetStartId(TermUpdateSetRef set) { return set->startId; }
uint64_t TermUpdateSetGetLastContentDocID(TermUpdateSetRef set) { return set->lastContentDocId; }

void TermUpdateSetGetProgressInfo(TermUpdateSetRef set, CIProgressCallback *callback,
                                  void **context) {
    *callback = set->progress;
    *context = set->progressContext;
}

void TermUpdateSetDisableProgressCallback(TermUpdateSetRef set) {
    set->progress = no_progress;
    set->progressContext = nullptr;
}

void TermUpdateSetIndexFullProperties(TermUpdateSetRef set) { set->fullProperties = true; }

// Kind 7 gives slot 9, while kind 4 and any kind from 12 up give -1. The bound is tested before
// the table is read.
int TermUpdateSetCounterSlot(uint32_t kind) { return kind < 12 ? kSlotOfKind[kind] : -1; }

void TermUpdateSetIncrementProcessedDocumentCount(TermUpdateSetRef set, uint32_t kind) {
    if (const int slot = TermUpdateSetCounterSlot(kind); slot >= 0) ++set->counters[slot];
}

void TermUpdateSetDecrementProcessedDocumentCount(TermUpdateSetRef set, uint32_t kind) {
    // The counters are unsigned, so each decrement needs an earlier increment of the same kind;
    // going below 0 would wrap.
    if (const int slot = TermUpdateSetCounterSlot(kind); slot >= 0) --set->counters[slot];
}

void TermUpdateSetGetLiveAndScanCounts(TermUpdateSetRef set,
                                       uint64_t counts[kTermUpdateSetCounters]) {
    for (uint32_t i = 0; i < kTermUpdateSetCounters; ++i) counts[i] = set->counters[i];
}

void TermUpdateSetClearLiveAndScanCounts(TermUpdateSetRef set) {
    for (uint64_t &c : set->counters) c = 0;
}

// Asked beside inserts that hold the set's lock (a flush deciding whether there is anything to do).
uint32_t TermUpdateSetTermCount(TermUpdateSetRef set) {
    return __atomic_load_n(&set->block->trie.count, __ATOMIC_RELAXED);
}
// This and the next accessors hand out pointers into the set without locking or retaining it, so
// the caller must keep a reference for as long as it uses them.
CIUpdateDirectory_t *TermUpdateSetDirectoryTreeRoot(TermUpdateSetRef set) {
    return &set->directories;
}
PostingBase *_TermUpdateSetGetPostingBaseInfo(TermUpdateSetRef set) { return &set->postings; }
PositionInfo *_TermUpdateSetGetPositions(TermUpdateSetRef set) { return &set->positions; }
TermTrieFatLevel *_TermUpdateSetGetTrieRoot(TermUpdateSetRef set) { return set->block->trie.root; }
uint32_t _TermUpdateSetFlags(TermUpdateSetRef set) { return set->flags; }

// The mode is known only at run time, which static lock analysis cannot follow, so it is switched
// off here and in the unlock.
void _TermUpdateSetLock(TermUpdateSetRef set, bool write) NO_THREAD_SAFETY_ANALYSIS {
    const int r = write ? set->lock.lock() : set->lock.lock_shared();
    KI_CHECK(__FILE__, r == 0, "result==0", "result==0 (%d)", r);
}

void _TermUpdateSetUnlock(TermUpdateSetRef set) NO_THREAD_SAFETY_ANALYSIS {
    const int r = set->lock.unlock();
    KI_CHECK(__FILE__, r == 0, "result==0", "result==0 (%d)", r);
}

void TermUpdateSetIterate(TermUpdateSetRef set, TermUpdateSetIterateCallback callback,
                          void *context, bool callerHoldsLock) {
    // A caller that already holds the lock says so, to avoid taking it twice. Either way the
    // callback runs under the lock and must not ask for it for writing.
    if (!callerHoldsLock) _TermUpdateSetLock(set, false);
    IterateContext ctx{callback, context};
    TermTrieWalk(
        &set->block->trie, false,
        [](void *c, TermTrieEntry *e) {
            auto *ic = static_cast<IterateContext *>(c);
            KI_CHECK(__FILE__, e->data.termLen <= CI_UTF8CHARS_BUFFER_SIZE,
                     "tu->termLen <= (1024+20)");
            TermUpdate *t = TermUpdateOf(&e->data);
            // An update posting has no term id, so 0 is passed for it.
            ic->callback(e->data.termLen, TermTrieDataTerm(&e->data), t,
                         termUpdateIsUpdate(*t) ? 0 : t->rel.termId, ic->context);
        },
        &ctx);
    if (!callerHoldsLock) _TermUpdateSetUnlock(set);
}

// Takes no lock and checks no bound. The caller must size items from the term count and hold the
// lock across both steps, or a term inserted in between would overrun the array.
void _TermUpdateSetGetItems(TermUpdateSetRef set, TermTrieData **items) {
    TermTrieData **cursor = items;
    TermTrieWalk(
        &set->block->trie, true,
        [](void *c, TermTrieEntry *e) { *(*static_cast<TermTrieData ***>(c))++ = &e->data; },
        &cursor);
}

void _TermUpdateSetEvitTermSlab(TermUpdateSetRef set) { slab_evict(set->slab); }

void TermUpdateSetGetStats(TermUpdateSetRef set, TermUpdateSetStats *stats) {
    *stats = TermUpdateSetStats{};
    stats->termBytesAllSets = uint64_t(my_vm_tag_usage(244) + my_vm_tag_usage(245));
    stats->postingBytesAllSets = PostingBaseCountedBytesAllBases();
    stats->positionBytesAllSets =
        uint64_t(my_vm_tag_usage(kPositionNodeMemoryTag) + my_vm_tag_usage(kPositionUnitMemoryTag));
    stats->setCount = uint64_t(gTermUpdateSetCount.load());
    // With a null set, the process-wide totals above are the whole answer and the per-set fields
    // stay 0.
    if (!set) return;
    _TermUpdateSetLock(set, false);
    size_t used = 0, reserved = 0, trieUsed = 0, trieReserved = 0;
    slab_usage(set->slab, &used, &reserved);
    slab_usage(set->block->trie.dataAllocator, &trieUsed, &trieReserved);
    stats->termBytesUsed = used + trieUsed + kTermUpdateSetFixedBytes;
    stats->termBytesReserved = reserved + trieReserved + kTermUpdateSetFixedBytes;
    stats->postingBytesUsed = uint64_t(set->postings.countedUsed) * kPostingCountedUnitBytes;
    stats->postingBytesReserved =
        uint64_t(set->postings.countedCapacity) * kPostingCountedUnitBytes;
    // Positions cost 32 bytes per term id and 4 per unit: 10 ids and 100 units make 720 bytes.
    const PositionInfo &p = set->positions;
    // The unit counts grow under a flush that does not take this lock: loaded whole.
    stats->positionBytesUsed = uint64_t(p.next_term_id) * 32 +
                               uint64_t(__atomic_load_n(&p._info_next, __ATOMIC_RELAXED)) * 4;
    stats->positionBytesReserved =
        uint64_t(p.node_capacity) * 32 +
        uint64_t(__atomic_load_n(&p.unit_capacity, __ATOMIC_RELAXED)) * 4;
    stats->hasPositions = p.node_table != nullptr;
    _TermUpdateSetUnlock(set);
}

bool pushTermData(TermUpdateSetRef set, TermUpdate *term, uint64_t docId, uint64_t oldDocId,
                  bool created, uint32_t postingType) {
    const uint32_t type = postingType == 1 ? kUpdatePostingAdded : kUpdatePostingRemoved;
    // A created entry has no earlier posting, so it is filled directly, with nothing to compare or
    // push to the PostingBase.
    if (created) {
        if (postingType == 0)
            term->rel = RelativePosting{0, 1, uint32_t(docId), 0};
        else
            term->upd = UpdatePosting{1, type, docId};
        return true;
    }
    const bool isUpdate = termUpdateIsUpdate(*term);
    if (postingType == 0) {
        // The document is already the newest posting. False tells the caller that nothing was
        // recorded, and the frequency is left alone.
        if (!isUpdate && term->rel.docId == docId) return false;
        // A document returning under a new id is renumbered in place: with newest posting 5,
        // oldDocId 5 and docId 9, the entry now says 9 with frequency 1, and no older posting is
        // made. Only the newest posting is compared.
        if (!isUpdate && oldDocId && term->rel.docId == oldDocId) {
            term->rel.docId = uint32_t(docId);
            term->rel.freq = 1;
            return true;
        }
        if (isUpdate && term->upd.docId == docId) return false;
        // Has to run before the fields below are overwritten, as the entry still holds the posting
        // that is to become an older one.
        addToExistingTermUpdateList(&set->postings, term, false);
        term->rel.freq = 1;
        term->rel.docId = uint32_t(docId);
        // After an update posting there is no term id to keep, so it starts at 0. A relative
        // posting's term id is left in place and carries over to the next document.
        if (isUpdate) term->rel.termId = 0;
        return true;
    }
    // Both document and type must match for a repeat, so a removal followed by an addition for one
    // document gives two postings. For an existing entry the result is false whether or not a
    // posting was added; true marks a created one.
    if (isUpdate && term->upd.docId == docId && term->upd.type == type) return false;
    addToExistingTermUpdateList(&set->postings, term, true);
    term->upd.type = type;
    term->upd.docId = docId;
    return false;
}

TermTrieData *TermUpdateSetResolve(TermUpdateSetRef set, uint32_t hash, uint32_t termLen,
                                   const uint8_t *term, bool fillCache, uint8_t *created) {
    TermCacheSlot &slot = *TermCacheSlotOf(set->block, hash);
    // Hash 0x12345678 uses term cache slot 0x234 and tag 0x92345678, and in the recent table slot
    // 0x5678 with tag 0x1234.
    const uint32_t tag = (hash & 0x7FFFFFFF) | 0x80000000;
    *created = 0;
    // The tag drops the hash's top bit, and different terms can share a hash, so the bytes decide.
    // Testing the tag first also keeps an empty slot's null entry from being followed.
    if (slot.tag == tag && slot.entry->termLen == termLen && same_term(slot.entry, term, termLen))
        return slot.entry;
    // The cached term's posting decides the fill below: asked for now, it arrives during the
    // descent.
    if (fillCache && (slot.tag & 0x80000000)) ci_prefetch(slot.entry);
    // The trie takes 1 to CI_UTF8CHARS_BUFFER_SIZE bytes; anything else never gets there.
    if (termLen == 0 || termLen > CI_UTF8CHARS_BUFFER_SIZE) {
        kiLogError(LOG_CI, "term of %u bytes refused", termLen);
        return nullptr;
    }
    TermRecentSlot &recent = *TermRecentSlotOf(set->recent, hash);
    TermTrieData *entry = TermRecentEntry(recent, hash);
    if (!entry || entry->termLen != termLen || !same_term(entry, term, termLen)) {
        entry = TermTrieResolve(&set->block->trie, term, uint16_t(termLen), created);
        // Replaces whatever the slot held, with no regard to age, unlike the term cache below.
        recent = TermRecentSlotFor(entry, hash);
    }
    // An occupied slot changes hands only for a more recent term, so a term with older postings
    // cannot push out an active one.
    if (fillCache && (!(slot.tag & 0x80000000) || newer(slot.entry, entry)))
        slot = TermCacheSlot{entry, tag};
    return entry;
}

bool pushPropertyTermWithHash(TermUpdateSetRef set, uint32_t hash, uint32_t termLen,
                              const uint8_t *term, uint64_t docId, uint64_t oldDocId,
                              uint32_t postingType, bool fillCache, bool *refused) {
    uint8_t created = 0;
    TermTrieData *entry = TermUpdateSetResolve(set, hash, termLen, term, fillCache, &created);
    if (!entry) {
        // Set to true here but never cleared, so the caller must start it at false. Without it, a
        // refusal looks the same as a posting that was not new.
        if (refused) *refused = true;
        return false;
    }
    return pushTermData(set, TermUpdateOf(entry), docId, oldDocId, created != 0, postingType);
}

uint32_t strHash(size_t length, const void *bytes, uint32_t seed) {
    auto rotl = [](uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
    const auto *p = static_cast<const uint8_t *>(bytes);
    // Both multipliers change after every word, so equal words at different places are mixed
    // differently.
    uint32_t h = seed ^ 0x971E137B, c1 = 0x4205FB4F, c2 = 0x66222B3F;
    auto mix = [&](uint32_t k) {
        k = rotl(k * c2, 11) * c1;
        h = (rotl(h, 13) * 5 + 0x52DCE729) ^ k;
        c1 = c1 * 5 + 0x6BCE6396;
        c2 = c2 * 5 + 0x7B7D159C;
    };
    const size_t words = length / 4;
    for (size_t i = 0; i < words; ++i)
        mix(uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
            uint32_t(p[4 * i + 3]) << 24);
    if (const size_t tail = length % 4) {
        uint32_t k = 0;
        // The last 1 to 3 bytes form a word padded with zeros: 7 bytes give one full word and a
        // tail of 3.
        for (size_t i = 0; i < tail; ++i) k |= uint32_t(p[4 * words + i]) << (8 * i);
        mix(k);
    }
    // Mixing in the length separates inputs that the padding makes alike, such as "ab" and "ab"
    // followed by a zero byte.
    h ^= uint32_t(length);
    h *= 0x85EBCA6B;
    h ^= h >> 13;
    h *= 0xC2B2AE35;
    return h ^ (h >> 16) ^ seed;
}
