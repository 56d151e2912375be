// Bulk updates: KIBulkSetAttributes checks the caller's right to each entry, journals the allowed
// ones (option 0x10) and queues one update per entry in one step. Element 0 of every array is a
// placeholder; the entries are elements 1 to count - 1.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KIUserCtx.h>
#include <kestrum/KestrumIndex.h>

#include <cstdint>

#include "core/index/KISetAttributes.h"

struct KIJournal;

// One entry of a bulk update.
struct OIDAttrPair {
    uint64_t oid;
    uint64_t newParent;
    TSDictionaryRef attributes;
    TSDictionaryRef extra;
    bool refused;
};

// The arguments of KIBulkSetAttributes.
struct ki_bulk_request {
    const oid_t *oids = nullptr;
    const oid_t *parents = nullptr;  // or NULL
    TSIndex count = 0;
    const TSDictionaryRef *attributes = nullptr;
    const TSDictionaryRef *extras = nullptr;  // or NULL
    KIUserCtxRef user = nullptr;
    uint32_t options = 0;
    int32_t kind = 0;
    KIBulkSetCompletion completion = nullptr;
    void *completionContext = nullptr;
    const void *tag = nullptr;
    int32_t transactionId = 0;
};

// KIBulkSetAttributes. replayJournal: the journal a replayed record came from; its updates are
// counted on it (and nothing is journalled again). False, with errno EINVAL and nothing queued,
// for an invalid index, a missing id or dictionary array, an element that is not a dictionary or
// an index without the queue; a call without entries completes at once and is true.
bool ki_bulk_set_attributes(KIRef index, const ki_bulk_request &request, KIJournal *replayJournal);
