// Deleting items: the single deletion, its queued forms, the bulk deletion in batches of 1024 and
// the dark-wake message trace. A bulk deletion owns its hold token, group and completion and
// gives each back exactly once, whether it ends, is cancelled or had nothing to do.
#include "core/index/KIDelete.h"

#include <kestrum/KIPersistentIDStore.h>

#include "paths/KIPersistentIDStore.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "common/valuesets/RLEOIDArray.h"
#include "core/index/KIAttrFields.h"
#include "core/index/KICISelect.h"
#include "core/index/KIContentIndexHooks.h"
#include "core/index/KIItemOps.h"
#include "core/index/KIPower.h"
#include "core/index/KIProperties.h"
#include "core/index/KISizes.h"
#include "core/index/KITextCache.h"
#include "core/index/KIUpdateSeams.h"
#include "core/index/KestrumIndex.h"
#include "core/sched/KIScheduler.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"

// Removes an item from the store together with what other parts of the index keep about it, such
// as its indexed document, size totals, cached text and path entry. Both queued forms end in
// _ki_delete_attributes, which does the work for one id. A bulk deletion is one heap context
// passed from run to run: a run deletes the ids loaded in it, refill loads the next batch into the
// same array, and the context is queued again. One queued run holds it at a time, so its fields
// have no lock. finish_bulk ends that chain and frees the context.
const char kKIDarkWakeTraceDomain[] = "org.kestrum.index.darkwake";

namespace {

const ki_content_index_ops &ci() { return ki_ci_ops(); }

constexpr uint32_t kObjNoTextCache = 0x20;  // object header flag: the item keeps no text cache

// Argument of one queued deletion. It is allocated with calloc and released with free, so it must
// stay a plain struct without constructors or destructors.
struct SingleDelete {
    KIRef index;
    uint64_t oid;
    bool lookUp;
};

// State of one bulk deletion across its batches. calloc supplies the starting zeros for iterator,
// count and deleted, and free releases it, so members that need a constructor or destructor can't
// be added.
struct ki_bulk_delete_ctx {
    KIRef index;
    uint64_t ids[ki::testing::kBulkDeleteBatch];
    int64_t largest;  // -1 until first read
    uint32_t count;
    uint32_t capacity;
    // Counts the ids handed to _ki_delete_attributes over all batches, whether or not an object
    // was found for them.
    uint64_t deleted;
    RLEOIDIteratorRef iterator;
    ki_bulk_delete_completion completion;
    void *completionContext;
    uint32_t holdToken;
    ki_dispatch_group_t group;
    bool darkWake;
    // Seconds since 1970; 0 means the first run fills it in.
    double startTime;
    bool initial;
};

// The document of oid found through the content indexes' object-id tables.
void delete_by_lookup(KIRef index, uint64_t oid) {
    // A document id of 0 means no content index knows the object, and nothing is touched.
    const uint64_t docId = ki_indexIdForOID(index, oid);
    if (!docId) return;
    index->inactivityCount.store(0);
    if (ContentIndex *holder = ki_indexForDocId(index, docId)) ci().ci_delete(holder, docId, oid);
}

// Reads a field as an unsigned number and leaves *out alone when the field is missing or empty.
bool field_u64(datastore_info *store, db_obj *object, const char *name, uint64_t *out) {
    db_field *f = nullptr;
    void *v = nullptr;
    if (db_get_field(store, object, name, &f, &v) != 0 || !f || f->data_len == 0) return false;
    uint64_t value = 0;
    // value starts at zero, so a shorter field is widened: on a little-endian machine the four
    // bytes 05 00 00 00 read as 5. Of a longer field only the first 8 bytes are taken.
    std::memcpy(&value, v, f->data_len < 8 ? f->data_len : 8);
    *out = value;
    return true;
}

// Returns what a caller lent to a bulk deletion. Token 0 and a null group stand for nothing lent.
// The group is left before it is released, since the release may drop the last reference.
void give_back(KIRef index, uint32_t token, ki_dispatch_group_t group) {
    const KIIndexCallbacks *cb = index->callbacks;
    if (token && cb && cb->dropHold) cb->dropHold(cb->context, token, __FILE__, __LINE__, __func__);
    if (group) {
        ki_dispatch_group_leave(group);
        ki_dispatch_release(group);
    }
}

// The one exit for a context once it exists. Hold and group go back before the completion is
// called, so the completion finds them already returned. The context is freed last because the
// trace still reads its fields.
void finish_bulk(ki_bulk_delete_ctx *c, bool canceled) {
    if (c->iterator) ki::rle_iterator_destroy(c->iterator);
    give_back(c->index, c->holdToken, c->group);
    // A cancelled deletion still completes: its waiter would otherwise never hear of it.
    if (c->completion) c->completion(c->completionContext);
    if (!canceled)
        ki_message_trace_darkwake(c->darkWake, c->index, "PermissionCache", ki_in_dark_wake(),
                                  c->initial ? "Initial" : "Validate",
                                  "Permission cache in dark wake",
                                  double(time(nullptr)) - c->startTime);
    std::free(c);
}

// Overwrites ids with the next batch; 0 means the iterator is used up or could not be made. With
// 2500 ids the calls return 1024, 1024, 452 and then 0.
uint32_t refill(ki_bulk_delete_ctx *c) {
    c->count = c->iterator
                   ? uint32_t(ki::rle_iterator_next(c->iterator, reinterpret_cast<oid_t *>(c->ids),
                                                    TSIndex(c->capacity)))
                   : 0;
    return c->count;
}

void ki_bulk_delete_attributes(void *context, Boolean canceled) {
    auto *c = static_cast<ki_bulk_delete_ctx *>(context);
    KIRef index = c->index;
    if (canceled) {
        finish_bulk(c, true);
        return;
    }
    // Read on the first run, not when the work was queued, and then kept as the bound for the
    // later batches.
    if (c->largest == -1) c->largest = ki_get_largest_oid(index);
    if (c->startTime == 0) c->startTime = double(time(nullptr));
    int saved = -1;
    // The directory is switched for this batch alone and restored before the context is queued
    // again or finished, so the change does not reach the next work item.
    const bool switched = setDir(index->dirFd, &saved);
    bool beyond = false;
    for (uint32_t i = 0; i < c->count; ++i) {
        // One id above the bound ends the whole deletion, not just this batch. With a largest id
        // of 500 and the batch 499, 500, 501, 502, two items are deleted and 501 stops it.
        if (c->ids[i] > uint64_t(c->largest)) {  // unsigned: ids past 2^63 are ids too
            kiLogInfo(LOG_GENERAL, "oid:%lld > max_oid:%lld", (long long)c->ids[i],
                      (long long)c->largest);
            beyond = true;
            break;
        }
        _ki_delete_attributes(index, c->ids[i], false);
        ++c->deleted;
    }
    if (switched) resetDir(saved);
    // After an id above the bound the iterator is not read again.
    if (!beyond && refill(c) > 0) {
        // Later batches go to the Set Attributes queue, whichever slot ran the first one.
        if (ki_workqueue *q = index->workqueues.queues[kKIQueueSetAttributes]) {
            // From here the context belongs to the next run, which may already have freed it, so
            // nothing may read c after this call.
            ki_enqueue_work(q, ki_bulk_delete_attributes, c);
            return;
        }
        // Without a queue the rest can't run, so this ends like a cancellation: the completion is
        // called but no trace is sent.
        finish_bulk(c, true);
        return;
    }
    // The comparison is strict: 1024 deletions leave the cache alone, 1025 clean it up.
    if (!beyond && c->deleted > ki::testing::kBulkDeleteBatch) {
        kiLogInfo(LOG_GENERAL, "%d missing items, cleaninup up cache.", int(c->deleted));
        ki_seams().cache_cleanup(index);
    }
    finish_bulk(c, false);
}

// Frees its argument on both paths; a cancelled deletion leaves the item as it was.
void ki_delete_attributes(void *context, Boolean canceled) {
    auto *d = static_cast<SingleDelete *>(context);
    if (!canceled) {
        int saved = -1;
        const bool switched = setDir(d->index->dirFd, &saved);
        _ki_delete_attributes(d->index, d->oid, d->lookUp);
        if (switched) resetDir(saved);
    }
    std::free(d);
}

}  // namespace

// Deletes the document first, while the object can still name it, then the object, then what
// depends on it. A failed object deletion skips the size and text cache steps, but live queries
// and the path store are still told.
void _ki_delete_attributes(KIRef index, uint64_t oid, bool lookUp) {
    datastore_info *store = index->store;
    db_obj *object = nullptr;
    if (!store ||
        db_get_obj_callback(store, oid, &object, 0, ki_docIdRewriteCallback, nullptr) != 0)
        object = nullptr;
    if (!object) {
        if (lookUp) delete_by_lookup(index, oid);
        kiLogDebug(LOG_GENERAL, "couldn't get dbo for oid: %llx\n", (unsigned long long)oid);
    } else {
        ContentIndex *holder = object->docId ? ki_indexForDocId(index, object->docId) : nullptr;
        // A document id that now names another item's document is left to that item.
        if (holder && ci().ci_oid_for_docid(holder, object->docId) == oid) {
            index->inactivityCount.store(0);
            ci().ci_delete(holder, object->docId, oid);
        } else if (lookUp) {
            delete_by_lookup(index, oid);
        }
        if (int err = db_delete_obj(store, object)) {
            kiLogDebug(LOG_SDB, "Deleting item failed with error %d", err);
        } else {
            // The fields come from the object still held in memory after its deletion, so this
            // must precede db_release_obj. Sizes are subtracted only if both fields exist and the
            // group is below 19.
            uint64_t group = 0, size = 0;
            if (field_u64(store, object, "_kQVItemGroupId", &group) && group < 19 &&
                field_u64(store, object, "kQVItemPhysicalSize", &size))
                (void)ki_sizes_subtract(index, uint32_t(group), size);
            db_field *f = nullptr;
            void *v = nullptr;
            // Cached text is removed only for an item that has content, lacks the no-cache flag
            // and has no text encoding hint field.
            if (!(object->flags & kObjNoTextCache) && objectHasContent(store, object) &&
                db_get_field(store, object, "_kQVItemTextEncodingHint", &f, &v) != 0)
                (void)ki_remove_text_content_cache_for_oid(index, int64_t(oid));
        }
        db_release_obj(object);
        ki_seams().live_query_deletion(index, oid);
        if (index->psid) ki::psid_store_delete(index->psid, oid, nullptr);
    }
    (void)ki_remove_icon_cache_for_oid(index, int64_t(oid));
}

// Ownership of d passes to the queued work, which frees it even when cancelled.
void _KIDeleteAttributes(KIRef index, uint64_t oid, bool lookUp) {
    if (oid == 0 || !ki_valid_index(index)) return;
    ki_workqueue *q = index->workqueues.queues[kKIQueueSetAttributes];
    if (!q) return;
    auto *d = static_cast<SingleDelete *>(std::calloc(1, 96));
    if (!d) return;
    d->index = index;
    d->oid = oid;
    d->lookUp = lookUp;
    kiLogInfo(LOG_GENERAL, "Delete attributes for %llx.", (unsigned long long)oid);
    ki_enqueue_work(q, ki_delete_attributes, d);
}

void ki_delete_attributes_entry(KIRef index, uint64_t oid) {
    _KIDeleteAttributes(index, oid, false);
}

// Each call below builds its own context and iterator over the same array, so the two passes
// advance independently. An id already deleted by one pass has no object in the other, which then
// just logs it and clears its icon cache.
void ki_bulk_delete_attributes_entry(KIRef index, const oid_t *oids, TSIndex count) {
    if (!ki_valid_index(index) || !oids || count <= 0) return;
    RLEOIDArrayRef array = ki::rle_array_create(nullptr, oids, count);
    if (!array) return;
    const double now = double(time(nullptr));
    _KIBulkDeleteAttributes(index, kKIQueueSetAttributes, array, false, now, 0, nullptr, false,
                            nullptr, nullptr);
    _KIBulkDeleteAttributes(index, kKIQueueHold, array, false, now, 0, nullptr, false, nullptr,
                            nullptr);
    TSRelease(array);
}

// The first batch is loaded here, on the caller's thread, so an empty array completes before this
// returns.
void _KIBulkDeleteAttributes(KIRef index, int slot, RLEOIDArrayRef oids, bool darkWake,
                             double startTime, uint32_t holdToken, ki_dispatch_group_t group,
                             bool initial, ki_bulk_delete_completion completion, void *context) {
    ki_workqueue *q =
        (slot >= 0 && slot < kKIQueueCount) ? index->workqueues.queues[slot] : nullptr;
    if (!oids || !q) {
        // Nothing will run: what the caller handed over comes back now.
        give_back(index, holdToken, group);
        if (completion) completion(context);
        return;
    }
    auto *c = static_cast<ki_bulk_delete_ctx *>(std::calloc(1, sizeof(ki_bulk_delete_ctx)));
    if (!c) {
        give_back(index, holdToken, group);
        if (completion) completion(context);
        return;
    }
    c->index = index;
    // Zero could pass for a real bound, so -1 marks it as not yet read.
    c->largest = -1;
    c->capacity = ki::testing::kBulkDeleteBatch;
    c->completion = completion;
    c->completionContext = context;
    c->holdToken = holdToken;
    c->group = group;
    c->darkWake = darkWake;
    c->startTime = startTime;
    c->initial = initial;
    c->iterator = ki::rle_iterator_create(oids);
    if (refill(c) == 0) {
        finish_bulk(c, false);
        return;
    }
    ki_enqueue_work(q, ki_bulk_delete_attributes, c);
}

// A host without a trace callback is treated like a clear trace flag. seconds appears in the log
// line only; the callback does not receive it.
void ki_message_trace_darkwake(bool trace, KIRef index, const char *name, bool inDarkWake,
                               const char *reason, const char *text, double seconds) {
    const KIIndexCallbacks *cb = index ? index->callbacks : nullptr;
    if (!trace || !cb || !cb->trace) {
        kiLogInfo(LOG_GENERAL, "Not tracing %s.%s darkwake:%d reason:%s %s %f",
                  kKIDarkWakeTraceDomain, name, int(inDarkWake), reason, text, seconds);
        return;
    }
    cb->trace(cb->context, inDarkWake ? 1 : 0, uint64_t(uintptr_t(kKIDarkWakeTraceDomain)),
              uint64_t(uintptr_t(name)), uint64_t(uintptr_t(reason)), uint64_t(uintptr_t(text)));
}
