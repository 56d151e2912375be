// Pack context: one term's document ids, collected in descending order while posting lists are
// read, packed with the change holder's pending updates into one posting record of a run buffer.
// Merges and the postings flush share it, so its record bytes are one contract.
#pragma once

#include <cstdint>

#include "common/indexset/CIIndexSet.h"
#include "postings/ChangeHolder.h"
#include "postings/PostingChunk.h"

struct fd_ptr;

// Which local ids of a source survive a merge and what they become: table mode (table set: 0
// dropped, else the new id) or offset mode (ids held in set become offset + id).
struct DocIdTranslation {
    const uint32_t *table;
    uint32_t tableCount;  // entries in table; ids at or past it are dropped
    int64_t offset;
    CIIndexSetRef set;
};
// Offset mode over kept (not owned): local id j becomes offset + j when kept holds it.
void DocIdTranslationInitOffset(DocIdTranslation *translation, int64_t offset, CIIndexSetRef kept);
// Table mode over count entries (not owned).
void DocIdTranslationInitTable(DocIdTranslation *translation, const uint32_t *table,
                               uint32_t count);
[[nodiscard]] bool DocIdTranslationHasItem(const DocIdTranslation *translation, uint32_t id);
uint32_t DocIdTranslationNewId(const DocIdTranslation *translation, uint32_t id);

struct PackContext {
    uint32_t *packbuffer;  // strictly descending
    uint32_t count;
    uint32_t capacity;                    // 1024 at the first append, doubling
    const DocIdTranslation *translation;  // of the source being read, or NULL
    uint32_t docLimit;                    // pending ids (less the base) at or above are foreign
    FlattenPostingsContext flattenContext;
    fd_ptr *file;  // names the index in failed checks; not owned
};

// Room a caller leaves before a record: packContextFinalize writes the chunk head backwards into
// it.
constexpr size_t kPackRecordReserve = 20;

void packContextInit(PackContext *context);
void packContextReset(PackContext *context);
void packContextDestroy(PackContext *context);
// Adds one id: equal ids are ignored, an id above the last one is inserted in place (logged).
void packContextAppend(PackContext *context, uint32_t id);
// Packs the term's record into rb and returns where it starts; it ends at rb->used. Clears the
// context and the holder.
uint64_t packContextFinalize(RunBuffer *rb, PackContext *context, PayloadIterator__Changes *h,
                             uint64_t nextLink, bool writeEmpty);
// Writes a chunk record's head (link word, chunk length) so that it ends at end; returns its start.
uint64_t packRunHeadR(uint8_t *bytes, uint64_t end, uint64_t nextLink, uint32_t size);

// Emits or drops every pending change above base + delta; true while changes remain.
bool merge_checkAgainstUpdates1(PackContext *context, PayloadIterator__Changes *h, uint32_t delta,
                                uint64_t base);
// The same for the document about to be appended; true when it must be dropped.
bool merge_checkAgainstUpdates(PackContext *context, PayloadIterator__Changes *h, uint32_t localId,
                               uint64_t base);
void merge_handleUpdate(PayloadIterator__Changes *h, uint64_t docID, uint32_t type);
void changeHolderSquash(PackContext *context, PayloadIterator__Changes *h, uint64_t base);
void checkChangeHolderIntegrity(const PayloadIterator__Changes *h);
