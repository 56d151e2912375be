// Transactions, scan counts and the end of initial indexing: one live content index per
// transaction at the end of the live set, each starting far enough past the previous one to hold
// its announced count; the clean-up that freezes finished transactions and issues their merges;
// and the waits until the index's queues have passed what was queued before them.
#pragma once

#include <kestrum/KestrumIndex.h>

#include <cstdint>

#include "core/index/KestrumIndex.h"

void ki_initial_indexing_started(KIRef index);
void ki_initial_indexing_ended(KIRef index, int32_t lastTransaction);
int32_t ki_get_max_transaction_id(KIRef index);
// 0 when taken, -1 with errno EINVAL for a legacy index or a bad argument.
int ki_set_transaction_count(KIRef index, int32_t transaction, int64_t count);
// The transaction id of the live index the scan goes to, or 0 (errno EINVAL for a refused call).
int32_t ki_scan_count(KIRef index, int64_t count, bool newLiveSet);
// Calls completion (argument, canceled) once the work queued before has passed depth queues
// (1 to 4); at once with canceled set when the index has no Set Attributes queue.
void ki_synched_op(KIRef index, int32_t depth, void (*completion)(void *, Boolean), void *argument);
void ki_scan_queues_drained(KIRef index);

// Work functions.
void ki_prepareForTransaction(void *request, Boolean canceled);
void ki_set_scan_count(void *request, Boolean canceled);
void ki_initialIndexingEndedQueueOnSet(void *request, Boolean canceled);
void ki_initialIndexingEndedQueueOnFlush(void *request, Boolean canceled);
void ki_scanEnded(void *request, Boolean canceled);
void ki_initialIndexingEnded(void *request, Boolean canceled);
void _fullyDrained(void *index, Boolean canceled);
