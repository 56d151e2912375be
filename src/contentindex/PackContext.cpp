// Pack context and change-holder squashing: the single writer of posting records from collected
// document ids and pending typed changes.
#include "contentindex/PackContext.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "postings/disk_utils.h"

// A failed check names the index's file when the context has one.
#define PACK_ASSERT(context, condition, ...)                                  \
    do {                                                                      \
        if ((context)->file)                                                  \
            KI_FD_CHECK((context)->file, condition, #condition, __VA_ARGS__); \
        else                                                                  \
            KI_CHECK(__FILE__, condition, #condition, __VA_ARGS__);           \
    } while (0)

// Leaves table null, which sends the two lookups below into offset mode; with a null kept, every
// id counts as dropped.
void DocIdTranslationInitOffset(DocIdTranslation *t, int64_t offset, CIIndexSetRef kept) {
    *t = DocIdTranslation{nullptr, 0, offset, kept};
}

void DocIdTranslationInitTable(DocIdTranslation *t, const uint32_t *table, uint32_t count) {
    *t = DocIdTranslation{table, count, 0, nullptr};
}

bool DocIdTranslationHasItem(const DocIdTranslation *t, uint32_t id) {
    if (t->table) return id < t->tableCount && t->table[id] != 0;
    return t->set && CIIndexSetHasIndex(t->set, id);
}

uint32_t DocIdTranslationNewId(const DocIdTranslation *t, uint32_t id) {
    if (t->table) return id < t->tableCount ? t->table[id] : 0;
    // The set is not consulted here, so callers ask DocIdTranslationHasItem first; with offset
    // 100, local id 7 becomes 107.
    return static_cast<uint32_t>(t->offset + id);
}

void packContextInit(PackContext *context) {
    memset(context, 0, sizeof(*context));
    FlattenPostingsContextInit(&context->flattenContext);
}

// Keeps packbuffer, its capacity and flattenContext for the next term, but forgets docLimit,
// translation and file, which the caller must set again where needed.
void packContextReset(PackContext *context) {
    context->count = 0;
    context->docLimit = 0;
    context->translation = nullptr;
    context->file = nullptr;
}

void packContextDestroy(PackContext *context) {
    free(context->packbuffer);
    FlattenPostingsContextDestroy(&context->flattenContext);
    memset(context, 0, sizeof(*context));
}

void packContextAppend(PackContext *context, uint32_t x) {
    if (context->count == context->capacity) {
        const uint32_t capacity = context->capacity ? context->capacity * 2 : 1024;
        auto *grown =
            static_cast<uint32_t *>(realloc(context->packbuffer, capacity * sizeof(uint32_t)));
        PACK_ASSERT(context, grown != nullptr, "pack buffer of %u ids", capacity);
        context->packbuffer = grown;
        context->capacity = capacity;
    }
    uint32_t *pb = context->packbuffer;
    const uint32_t n = context->count;
    if (n == 0 || pb[n - 1] > x) {
        pb[context->count++] = x;
        return;
    }
    if (pb[n - 1] == x) return;
    // Out of order: find the first id from the back that is not below x.
    int64_t i = static_cast<int64_t>(n) - 2;
    while (i >= 0 && pb[i] < x) --i;
    if (i >= 0 && pb[i] == x) return;
    // Here i is the last id above x, or -1 if there is none. With 9, 7, 4 and x = 8 the scan stops
    // at i = 0, at is 1, two ids shift and the buffer becomes 9, 8, 7, 4.
    const uint32_t at = static_cast<uint32_t>(i + 1);
    memmove(&pb[at + 1], &pb[at], (n - at) * sizeof(uint32_t));
    pb[at] = x;
    ++context->count;
    kiLogInfo(LOG_CI, "Had to take slow path, items out of order. Inserted at index %d of %d",
              (int)at, (int)n);
    PACK_ASSERT(context, at == 0 || pb[at - 1] > pb[at], "expected %d > %d", (int)pb[at - 1],
                (int)pb[at]);
    PACK_ASSERT(context, pb[at] > pb[at + 1], "expected %d > %d", (int)pb[at], (int)pb[at + 1]);
}

// A varint's length is known only once encoded, so both are encoded forwards into head and then
// copied to finish exactly at end. The low bit 1 of the link word marks a chunk run;
// packContextFinalize writes 0 there for a lone id, so nextLink 5 gives 11 here and 10 there.
uint64_t packRunHeadR(uint8_t *bytes, uint64_t end, uint64_t nextLink, uint32_t size) {
    uint8_t head[2 * ci::kVIntReserve];
    size_t n = ci::writeVInt64(head, 0, (nextLink << 1) | 1);
    n = ci::writeVInt32(head, n, size);
    KI_ASSERT(n <= end, "run head of %zu bytes before %llu", n, (unsigned long long)end);
    memcpy(bytes + end - n, head, n);
    return end - n;
}

// Callers read the head as entries[0], so while entries remain the hole must not be left at index
// 0; an empty holder has its hole at 0.
static void pop_head(PayloadIterator__Changes *h) {
    changeHolderRemove(h, 0);
    if (h->count == 0)
        h->hole = 0;
    else
        changeHolderMoveHoleToIndex(h, 1);
}

void checkChangeHolderIntegrity(const PayloadIterator__Changes *h) {
    if (h->count == 0) return;
    // clang-format off
    KI_ASSERT(h->hole>0, "changes->hole>0");
    KI_ASSERT(h->hole<=h->count, "changes->hole<=changes->count");
    // clang-format on
}

// Relies on the holder running from the highest id down: it consumes from the head and stops at
// the first entry not above base + delta. With base 1000, delta 5, docLimit 50 and no translation,
// a pending +1 for 1007 is appended as 7, while 1005 stays.
bool merge_checkAgainstUpdates1(PackContext *pc, PayloadIterator__Changes *h, uint32_t delta,
                                uint64_t base) {
    if (h->count == 0) return false;
    if (h->hole >= 2) changeHolderMoveHoleToIndex(h, 1);
    const uint64_t limit = base + delta;
    while (h->count && h->entries[0].docID > limit) {
        const DocID_Count_Pair head = h->entries[0];
        // Compared before narrowing: an id 2^32 or more above the base is not this source's.
        const uint64_t above = head.docID - base;
        const uint32_t local = static_cast<uint32_t>(above);
        if (above >= pc->docLimit) {
            kiLogInfo(LOG_CI,
                      "Bad doc id %lld (adjusted:%d) encountered during checking (current = %lld)",
                      (long long)head.docID, (int)local, (long long)limit);
        } else if (head.count > 0) {
            if (!pc->translation)
                packContextAppend(pc, local);
            else if (DocIdTranslationHasItem(pc->translation, local))
                packContextAppend(pc, DocIdTranslationNewId(pc->translation, local));
        } else if (head.count < 0) {
            // Removals take effect in merge_checkAgainstUpdates, which matches them with a
            // document; one passed over here packs nothing and is at most logged.
            if (!pc->translation || DocIdTranslationHasItem(pc->translation, local))
                kiLogInfo(LOG_CI, "Mismatched changed count %d for %lld", (int)head.count,
                          (long long)head.docID);
        }
        // Runs for foreign ids and zero counts too; without it the loop would meet the same head
        // again.
        pop_head(h);
    }
    checkChangeHolderIntegrity(h);
    return h->count != 0;
}

// Local ids must come in descending order, because changes above this one are consumed for good.
// After that only an exact match at the head matters: a negative count drops the document, zero or
// more keeps it, and anything but -1 is logged.
bool merge_checkAgainstUpdates(PackContext *pc, PayloadIterator__Changes *h, uint32_t localId,
                               uint64_t base) {
    bool drop = false;
    if (merge_checkAgainstUpdates1(pc, h, localId, base) && h->entries[0].docID == base + localId) {
        const int32_t count = h->entries[0].count;
        if (count < 0) {
            if (count < -1)
                kiLogInfo(LOG_CI, "Mismatched changed count for %lld, count %d",
                          (long long)h->entries[0].docID, (int)count);
            drop = true;
        } else {
            kiLogInfo(LOG_CI, "Mismatched changed count for %lld, count %d",
                      (long long)h->entries[0].docID, (int)count);
        }
        // A matched change is used up whichever way it was decided, so it cannot also end up in a
        // typed chunk.
        pop_head(h);
    }
    checkChangeHolderIntegrity(h);
    return drop;
}

void merge_handleUpdate(PayloadIterator__Changes *h, uint64_t docID, uint32_t type) {
    checkChangeHolderIntegrity(h);
    changesHandleUpdate(h, docID, type, true);
    if (h->count && h->hole == 0) changeHolderMoveHoleToIndex(h, 1);
    checkChangeHolderIntegrity(h);
}

// With delta 0 every change above base becomes an id or is discarded; the rest stay in the holder,
// and packContextFinalize writes them as typed updates with absolute ids.
void changeHolderSquash(PackContext *context, PayloadIterator__Changes *h, uint64_t base) {
    if (h->count) merge_checkAgainstUpdates1(context, h, 0, base);
}

// Appends one typed chunk of the pending entries whose count has the sign wanted; ids is room for
// count + 1 entries.
static void pack_typed(RunBuffer *rb, PayloadIterator__Changes *h, bool additions, uint64_t *ids) {
    size_t n = 0;
    for (int64_t i = 0; i < h->count; ++i) {
        const DocID_Count_Pair &e = changeHolderEntry(h, i);
        if (additions ? e.count > 0 : e.count < 0) ids[n++] = e.docID;
    }
    if (n == 0) return;
    // The chunk writer gets no length: this 0 ends the list, which is why ids needs one slot more
    // than the holder has entries.
    ids[n] = 0;
    packPostingChunkUpdatesWithType(rb, ids, additions ? postingTypeAdded : postingTypeRemoved);
}

uint64_t packContextFinalize(RunBuffer *rb, PackContext *pc, PayloadIterator__Changes *h,
                             uint64_t nextLink, bool writeEmpty) {
    const uint32_t n = pc->count;
    uint64_t start;
    // A single id without pending changes gets a compact record: for nextLink 5 and id 7, the
    // varints 10 and 15. A lone pending change does not qualify, since its type has to be stored.
    if (n < 2 && h->count == 0) {
        if (n == 1) {
            start = rb->used;
            runBufferReserve(rb, 2 * ci::kVIntReserve);
            rb->used = ci::writeVInt64(rb->bytes, rb->used, nextLink << 1);
            // 64-bit: an id from 2^31 on no longer fits 32 bits once shifted.
            rb->used = ci::writeVInt64(rb->bytes, rb->used,
                                       (static_cast<uint64_t>(pc->packbuffer[0]) << 1) | 1);
        } else if (writeEmpty) {
            // The empty record is just a head with length 0, written backwards to end at the used
            // mark, so the reserve must lie in front of that mark.
            KI_ASSERT(rb->used >= kPackRecordReserve, "used mark %zu", rb->used);
            start = packRunHeadR(rb->bytes, rb->used, nextLink, 0);
        } else {
            start = rb->used;
        }
    } else {
        runBufferReserve(rb, kPackRecordReserve);
        // Chunks start at a fixed offset so that the head, which holds their total length, can be
        // put in front afterwards. The mark is set, not advanced: rb holds one record at a time.
        rb->used = kPackRecordReserve;
        if (n > 0) packPostingChunks(rb, pc->packbuffer, n, &pc->flattenContext);
        if (h->count) {
            constexpr int64_t kStackIds = 1024;
            uint64_t stackIds[kStackIds + 1];
            std::vector<uint64_t> heapIds;
            uint64_t *ids = stackIds;
            if (h->count >= kStackIds) {
                heapIds.resize(static_cast<size_t>(h->count) + 1);
                ids = heapIds.data();
            }
            pack_typed(rb, h, true, ids);
            pack_typed(rb, h, false, ids);
        }
        start = packRunHeadR(rb->bytes, kPackRecordReserve, nextLink,
                             static_cast<uint32_t>(rb->used - kPackRecordReserve));
    }
    // Only the entries are forgotten; the holder's storage stays for the next term.
    h->count = 0;
    h->hole = 0;
    packContextReset(pc);
    return start;
}
