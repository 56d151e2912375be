// Deletions: one item now (_ki_delete_attributes), one item queued (KIDeleteAttributes), a list
// of items queued in batches of 1024 that re-queue themselves so other updates interleave
// (_KIBulkDeleteAttributes), and the dark-wake message trace the bulk deletion and the merges
// send. Everything runs on the Set Attributes (or hold) queue, in order with the updates.
#pragma once

#include <kestrum/KITypes.h>
#include <kestrum/RLEOIDArray.h>

#include <atomic>
#include <cstdint>

#include "host/dispatch/Dispatch.h"

// Deletes the item's object, its document, its live-query matches, its path entry and caches.
// lookUp: also find the document by object id when the object or its document id says nothing.
void _ki_delete_attributes(KIRef index, uint64_t oid, bool lookUp);

// Queues the deletion of one item (nothing for id 0 or an index without the queue).
void _KIDeleteAttributes(KIRef index, uint64_t oid, bool lookUp);
void ki_delete_attributes_entry(KIRef index, uint64_t oid);
// Copies the ids and queues their deletion on the Set Attributes and hold queues.
void ki_bulk_delete_attributes_entry(KIRef index, const oid_t *oids, TSIndex count);

typedef void (*ki_bulk_delete_completion)(void *context);
// Queues the deletion of every id of oids in queue slot (4 or 13). The hold token, the group
// (entered by the caller) and the completion are taken over: each is given back exactly once,
// when the deletion ends, is cancelled, or at once for an empty array. Nothing for a NULL array or
// a missing queue (then the token, group and completion are given back at once too).
void _KIBulkDeleteAttributes(KIRef index, int slot, RLEOIDArrayRef oids, bool darkWake,
                             double startTime, uint32_t holdToken, ki_dispatch_group_t group,
                             bool initial, ki_bulk_delete_completion completion, void *context);

// The dark-wake trace domain handed to the host's trace slot.
extern const char kKIDarkWakeTraceDomain[];
// With trace clear, logs "Not tracing" with the details at Info; with it set, calls the host's
// trace slot (11) as (context, in dark wake, domain, name, reason, text), strings as addresses.
void ki_message_trace_darkwake(bool trace, KIRef index, const char *name, bool inDarkWake,
                               const char *reason, const char *text, double seconds);

namespace ki::testing {
// Ids deleted per batch of a bulk deletion.
constexpr uint32_t kBulkDeleteBatch = 1024;
}  // namespace ki::testing
