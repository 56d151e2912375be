// Flushes and delayed syncs: the host's four ways of asking for durability. The delayed forms pass
// the hold queue, then Set Attributes, then Flush, so that every update queued or held before the
// request is in what the sync makes durable.
#pragma once

#include <kestrum/KestrumIndex.h>

#include <atomic>
#include <cstdint>

#include "core/index/KestrumIndex.h"

// False when the index, its store or a queue the form needs is missing (nothing queued).
bool ki_sync_index(KIRef index);
bool ki_sync_index_for_likely_shutdown(KIRef index);
bool ki_sync_index_vaccuum_if_needed(KIRef index, bool flag, ki_dispatch_group_t group);
// Live sets holding at least this many bytes are flushed ahead of a forced sync, beside the
// updates, and then what came in meanwhile while it holds at least gKIFlushAheadFloor (tests
// lower both).
extern std::atomic<uint64_t> gKIFlushAheadBytes;
extern std::atomic<uint64_t> gKIFlushAheadFloor;
// The forced full sync on the calling thread, under the sync mutex: true when it committed.
bool ki_flush_and_sync_index(KIRef index);
// The fast flush: store dirty chunks, reverse-store bitmap and content-index updates journalled.
void doFastFlushIndex(KIRef index);
void fastFlushIndex(void *index, Boolean canceled);

// The vacuum form's merge check: a conditional merge request for the sync set, queued on the hold
// queue (KIMergeIssue); the group (entered and retained) is left when the check ends.
void ki_flush_merge_check(KIRef index, bool flag, ki_dispatch_group_t group);
