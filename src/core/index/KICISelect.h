// Which content index takes an update or holds a document, and the flush of a content index's
// in-memory update set with the decision to split afterwards. A flush context is owned by the
// stage running it: each stage hands it on or frees it after giving back the hold queue, the
// hold token and the group it still holds.
#pragma once

#include <kestrum/KITypes.h>

#include <cstdint>

#include "core/sched/KIScheduler.h"

struct ContentIndex;
struct ContentIndexList;
struct datastore_info;
struct db_obj;

// Flush-pending bit used by every producer of a flush.
constexpr uint32_t kKIFlushPendingBit = 2;

struct flush_index_ctx {
    KIRef index = nullptr;
    uint32_t pendingBit = kKIFlushPendingBit;
    ContentIndex *contentIndex = nullptr;
    uint32_t contentIndexId = 0;
    ki_dispatch_queue_t holdQueue = nullptr;  // suspended by the producer; resumed by the holder
    uint32_t holdToken = 0;                   // from callback slot 8, dropped through slot 9
    ki_dispatch_group_t group = nullptr;      // entered by a waiting producer
    bool live = false;
    bool traceInDarkWake = false;
};

ContentIndex *ki_getLiveIndex(KIRef index);
ContentIndex *ki_getSyncIndex(KIRef index, int32_t transactionId);
uint64_t ki_getIndexDocIdLimit(KIRef index, const ContentIndex *ci);
ContentIndex *ki_indexForDocId(KIRef index, uint64_t docId);
ContentIndex *ki_contentindex_fordocid(KIRef index, uint64_t docId);
uint64_t ki_indexIdForOID(KIRef index, uint64_t oid);
datastore_info *ki_datastore(KIRef index);
bool ki_useLegacyTokenizer(KIRef index);
char *ki_volumeCPath(KIRef index, char *buffer);
db_obj *ki_objForOID(KIRef index, uint64_t oid);
void _checkIndexSet(KIRef index, ContentIndexList *set);
int32_t count_IndexSet(const ContentIndexList *set, int32_t start, int32_t mergeBound);

// A zeroed heap context for a flush of ci (NULL when memory runs out).
flush_index_ctx *ki_flush_ctx_create(KIRef index, ContentIndex *ci);
// Sets the index's pending bit and queues _flushCache on the Flush queue with a context holding
// the hold queue (suspended) and a hold token: true when this call set the bit (a flush was
// queued), false when one was pending already.
bool ki_schedule_flush(KIRef index, ContentIndex *ci, const char *file, int line,
                       const char *function);
// Gives back what the context still holds and frees it.
void ki_flush_ctx_finish(flush_index_ctx *ctx);
void _flushCache(void *ctx, Boolean canceled);
// The swap after a split: freezes the flushed index behind a new "tmp.%ld." renamed into its
// place, syncs, and queues the compaction and merge (KICompact).
void _swapIndex(void *ctx, Boolean canceled);

// Decides the split after a flush from the split state, the flush time, size, deletions and free
// space (free < 0: not known): 0 none, else the code (2 split now, or the state bits).
uint32_t ki_split_code(uint8_t splitState, double seconds, uint64_t size, uint64_t deleted,
                       uint64_t span, uint32_t shift, int64_t freeBytes);
