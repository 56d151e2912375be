// Compaction of frozen content indexes on the Compaction queue: before merges, after the open, and
// from the swap after a split. While a compaction installs its files the index's query and write
// schedulers are suspended through the compaction lock; a stop request ends it early.
#pragma once

#include <kestrum/KestrumIndex.h>

#include "contentindex/ContentIndexCommon.h"
#include "core/index/KestrumIndex.h"

struct ki_merge_request;

// Compacts the frozen, not yet compacted indexes of list from start (the request's count of them,
// or all without a request). True when something was done and no stop was requested.
bool CompactIndexes(KIRef index, ki_merge_request *request, uint32_t start, ContentIndexList *list);
void ki_compact_lock(void *index);
void ki_compact_unlock(void *index);
bool ki_compact_cancel(void *index);
CICompactCallbacks ki_compact_callbacks(KIRef index);
// One content index under the overlay, with the compaction callbacks: 0, or an error (corrupt set
// when the index was found corrupt).
int ki_compact_one(KIRef index, ContentIndexRef ci, bool *corrupt);

void ki_compactReadOnlyIndexes1(void *request, Boolean canceled);
void ki_compactReadOnlyIndexes2(void *request, Boolean canceled);
void ki_compactReadOnlyIndexes3(void *request, Boolean canceled);

// The live-index swap after a split (Flush queue), and the compaction and merge that follow it
// (Compaction queue).
void _swapIndex2(void *ctx, Boolean canceled);
