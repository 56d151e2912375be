// Accumulated sizes: 19 signed counters per index under sizesLock (a leaf lock). The recount runs
// on the Compaction queue with the Set Attributes scheduler suspended, so no write-back adjusts
// the counters against values the recount is about to replace.
#include "core/index/KISizes.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/KILog.h"
#include "core/index/KestrumIndex.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"

namespace {

constexpr const char *kPhysicalSizeField = "kQVItemPhysicalSize";
constexpr const char *kGroupIdField = "_kQVItemGroupId";

// Travels through the Compaction queue as the work item's untyped context. Once queued it belongs
// to that item, and the work function deletes it on a canceled run too.
struct RecomputeRequest {
    uint64_t magic;
    KIRef index;
    uint32_t holdToken;
};

// Every id of each name counts (a name has one id per type and flags it was stored with); the
// lists end with 0.
constexpr size_t kIdRoom = 16;
// The id arrays have one slot more than kIdRoom, so 16 ids still leave slot 16 for the ending 0.
// counts must start at zero because the callback adds to it.
struct RecountAccumulator {
    uint32_t sizeIds[kIdRoom + 1];
    uint32_t groupIds[kIdRoom + 1];
    uint64_t counts[kKISizeGroups];
};

void load_ids(datastore_info *store, const char *name, uint32_t *out) {
    uint32_t buffer[kIdRoom];
    uint32_t *ids = db_copy_field_ids_with_buffer(store, name, buffer, kIdRoom, nullptr);
    size_t n = 0;
    for (; ids && n < kIdRoom && ids[n]; n++) out[n] = ids[n];
    out[n] = 0;
    // The call may hand back an array other than the stack buffer; that one has to be freed here,
    // while the stack buffer must not be.
    if (ids && ids != buffer) free(ids);
}

uint32_t take_hold(KIRef index, int line, const char *function) {
    const KIIndexCallbacks *cb = index->callbacks;
    return cb && cb->takeHold ? cb->takeHold(cb->context, __FILE__, line, function) : 0;
}
void drop_hold(KIRef index, uint32_t token, int line, const char *function) {
    const KIIndexCallbacks *cb = index->callbacks;
    if (cb && cb->dropHold) cb->dropHold(cb->context, token, __FILE__, line, function);
}

// Reads an unsigned value of any integer width from a field.
bool field_unsigned(const db_field *f, const void *value, uint64_t *out) {
    // Signed types are read as unsigned: an 8-bit field holding 0xff yields 255, not -1. A value
    // shorter than its type is refused and leaves out untouched. memcpy is used because value need
    // not be aligned.
    const auto *p = static_cast<const uint8_t *>(value);
    switch (f->type) {
        case DBF_INT8:
        case DBF_UINT8:
            if (f->data_len < 1) return false;
            *out = p[0];
            return true;
        case DBF_INT16:
        case DBF_UINT16: {
            uint16_t v;
            if (f->data_len < sizeof v) return false;
            memcpy(&v, p, sizeof v);
            *out = v;
            return true;
        }
        case DBF_INT32:
        case DBF_UINT32: {
            uint32_t v;
            if (f->data_len < sizeof v) return false;
            memcpy(&v, p, sizeof v);
            *out = v;
            return true;
        }
        case DBF_INT64:
        case DBF_UINT64: {
            uint64_t v;
            if (f->data_len < sizeof v) return false;
            memcpy(&v, p, sizeof v);
            *out = v;
            return true;
        }
        default:
            return false;
    }
}

int recompute_sizes_callback(datastore_info *store, external_db_obj *obj, void *context) {
    auto *acc = static_cast<RecountAccumulator *>(context);
    db_field *gf = nullptr, *sf = nullptr;
    void *gv = nullptr, *sv = nullptr;
    uint64_t group = 0, size = 0;
    // Both names must have at least one id. An item that lacks either field, or whose size is not
    // of an integer type, adds nothing to the sums.
    if (acc->groupIds[0] && acc->sizeIds[0] &&
        db_get_field_by_id(store, obj, acc->groupIds, &gf, &gv) == 0 && gf && gf->data_len >= 1 &&
        db_get_field_by_id(store, obj, acc->sizeIds, &sf, &sv) == 0 && sf &&
        field_unsigned(sf, sv, &size)) {
        // The group is the field's first byte. Groups 0 to 18 are counted; 19 or more would index
        // past counts, so such an item is left out.
        group = *static_cast<const uint8_t *>(gv);
        if (group < kKISizeGroups) acc->counts[group] += size;
    }
    return 1;
}

}  // namespace

void ki_copy_sizes(KIRef index, int64_t out[kKISizeGroups]) {
    KIMutexLock lock(index->sizesLock);
    memcpy(out, index->sizes, sizeof index->sizes);
}

void ki_set_sizes(KIRef index, const int64_t in[kKISizeGroups]) {
    KIMutexLock lock(index->sizesLock);
    memcpy(index->sizes, in, sizeof index->sizes);
}

bool ki_sizes_adjust(KIRef index, uint32_t oldGroup, uint64_t oldSize, uint32_t newGroup,
                     uint64_t newSize) {
    bool negative = false;
    {
        KIMutexLock lock(index->sizesLock);
        if (oldGroup == newGroup) {
            // The unsigned difference may wrap, and the cast brings the sign back: going from 100
            // to 60 bytes gives 2^64 - 40, which is added as -40.
            if (newGroup < kKISizeGroups && newSize != oldSize)
                index->sizes[newGroup] += int64_t(newSize - oldSize);
        } else {
            // A move between groups takes two steps: 100 bytes in group 3 becoming 60 in group 5
            // adds 60 to group 5 and takes 100 from group 3. Either step is skipped when its group
            // is above 18.
            if (newGroup < kKISizeGroups) index->sizes[newGroup] += int64_t(newSize);
            if (oldGroup < kKISizeGroups) index->sizes[oldGroup] -= int64_t(oldSize);
        }
        negative = newGroup < kKISizeGroups && index->sizes[newGroup] < 0;
    }
    // The block has given sizesLock back by here. It is a leaf lock, so it must not be held while
    // the recount is queued, which also calls the host's takeHold.
    if (negative) ki_recompute_sizes_request(index, 0);
    return negative;
}

bool ki_sizes_subtract(KIRef index, uint32_t group, uint64_t size) {
    if (group >= kKISizeGroups) return false;
    bool negative;
    {
        KIMutexLock lock(index->sizesLock);
        index->sizes[group] -= int64_t(size);
        negative = index->sizes[group] < 0;
    }
    if (negative) ki_recompute_sizes_request(index, 0);
    return negative;
}

void ki_recompute_sizes_request(KIRef index, off_t threshold) {
    ki_workqueue *compaction = index->workqueues.queues[kKIQueueCompaction];
    if (!index->store || !compaction) return;
    if (threshold != 0) {
        int64_t sizes[kKISizeGroups];
        ki_copy_sizes(index, sizes);
        int64_t sum = 0;
        for (int64_t s : sizes) {
            if (s < 0) sum = threshold + 1;
            sum += s;
        }
        if (sum <= threshold) return;
    }
    // Called from work items (the write-back): no exception may leave here.
    auto *request = new (std::nothrow) RecomputeRequest{};
    if (!request) {
        kiLogError(LOG_GENERAL, "size recount not queued: out of memory");
        return;
    }
    kiLogInfo(LOG_GENERAL, "ctx:%p idx:%p", static_cast<void *>(request),
              static_cast<void *>(index));
    request->magic = kKIRecomputeSizeMagic;
    request->index = index;
    // The hold is taken before the item is queued, so the work function has one to drop however
    // soon it runs.
    request->holdToken = take_hold(index, __LINE__, "void KIRecomputeSizes(KIRef, off_t)");
    KI_ASSERT(request->magic == kKIRecomputeSizeMagic, "magic:%llx",
              (unsigned long long)request->magic);
    ki_enqueue_work(compaction, ki_recompute_sizes, request);
}

void ki_recompute_sizes(void *context, Boolean canceled) {
    auto *request = static_cast<RecomputeRequest *>(context);
    kiLogInfo(LOG_GENERAL, "ctx:%p %s", context, canceled ? "canceled" : "");
    KI_ASSERT(request->magic == kKIRecomputeSizeMagic, "magic:%llx ctx:%p ref:%p",
              (unsigned long long)request->magic, context, static_cast<void *>(request->index));
    KIRef index = request->index;
    ki_work_scheduler *setattr = index->workqueues.schedulers[1];
    if (!canceled && index->store && setattr) {
        KI_ASSERT(index->magic == kKIIndexMagic);
        RecountAccumulator acc{};
        load_ids(index->store, kPhysicalSizeField, acc.sizeIds);
        load_ids(index->store, kGroupIdField, acc.groupIds);
        // Remembers whether the suspend took effect, so that a failed one is not matched by a
        // resume below.
        const bool suspended = ki_scheduler_suspend(setattr) == 0;
        const int err = db_apply(index->store, recompute_sizes_callback, &acc);
        // The new sums are built apart in acc and put in place in one step under sizesLock, so a
        // failed pass leaves the old counters as they were.
        if (err == 0) {
            int64_t sizes[kKISizeGroups];
            for (int g = 0; g < kKISizeGroups; g++) sizes[g] = int64_t(acc.counts[g]);
            ki_set_sizes(index, sizes);
            (void)db_dirty_datastore(index->store, false);
        } else {
            kiLogError(LOG_GENERAL, "size recount failed: %d", err);
        }
        if (suspended) ki_scheduler_resume(setattr, __FILE__, __LINE__);
    }
    // Runs for a canceled item as well, after the last use of index: each queued recount has one
    // hold to drop and one request to free.
    drop_hold(index, request->holdToken, __LINE__, "void ki_recompute_sizes(void *, Boolean)");
    delete request;
}
