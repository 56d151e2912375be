// Properties of an open index, its size on disk, the idle signal and unavailability. The property
// dictionary lives in the index from first use to the close and is written into the metadata
// object by the sync (or at once when asked); propertyLock guards it and its dirty flag.
#include "core/index/KIProperties.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "base/CrashState.h"
#include "base/KILog.h"
#include "common/files/QVFileUtil.h"
#include "common/files/fd_obj.h"
#include "core/index/KICISelect.h"
#include "core/index/KIFlush.h"
#include "core/index/KIStoreMetadata.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"

// Keeps an index's property dictionary in memory and reports the index's state to its host.
// Setters and getters take propertyLock and go through ki_create_propertydict, which loads the
// dictionary on first use; a changed value only raises propertiesDirty unless the caller asks for
// more. Size requests and the idle signal travel through work queues, so their work functions also
// handle cancellation. ki_recycleForBadIndex ends in _ki_makeUnavailable, which cancels those same
// queues before it tells the host.
const char *const kKILowDiskSpaceNotification = "com.kestrum.index.lowDiskSpace";

namespace {

constexpr const char *kPropertiesField = "kQVStoreProperties";
constexpr double kIdleSyncSeconds = 300;

// A missing pointer and the null object mean the same here; ki_set_property takes either as a
// request to remove the key.
bool is_null(TSTypeRef v) { return !v || TSGetTypeID(v) == TSNullGetTypeID(); }

// The idle sync goes through the delayed chain (after what is queued); the fast flush runs here,
// on the Flush queue the idle signal came in on.
void idle_full_sync(KIRef index) { (void)ki_sync_index(index); }
void idle_fast_flush(KIRef index) { doFastFlushIndex(index); }

}  // namespace

bool ki_create_propertydict(KIRef index, db_obj **out, bool create) {
    // A loaded dictionary is enough unless the caller also wants the metadata object, which is
    // looked up anew on each such call. *out is written only when that object was found or made.
    if (index->properties && !out) return true;
    db_obj *obj = ki_create_indexmetadata(index, create);
    if (!obj) return index->properties != nullptr;
    if (!index->properties) {
        db_field *field = nullptr;
        void *value = nullptr;
        if (db_get_field(index->store, obj, kPropertiesField, &field, &value) == 0 && field) {
            TSDataRef data = TSDataCreate(nullptr, static_cast<const uint8_t *>(value),
                                          TSIndex(field->data_len));
            // The containers must be mutable because ki_set_property later edits this very
            // dictionary in place.
            TSTypeRef plist = TSPropertyListCreateFromXMLData(
                nullptr, data, kTSPropertyListMutableContainers, nullptr);
            TSRelease(data);
            if (plist && TSGetTypeID(plist) == TSDictionaryGetTypeID()) {
                index->properties = (TSMutableDictionaryRef)plist;
            } else {
                // Stored bytes that are no dictionary are not trusted; they stay in the object
                // until the next write replaces them.
                if (plist) TSRelease(plist);
                kiLogError(LOG_GENERAL, "Stored index properties unreadable");
            }
        }
        // Reached both when nothing was stored and when the stored bytes were unusable. It does
        // not depend on create: a reader that finds a metadata object without properties gets an
        // empty dictionary, not NULL.
        if (!index->properties) {
            kiLogInfo(LOG_GENERAL, "Creating index property dictionary");
            index->properties = TSDictionaryCreateMutable(
                nullptr, 0, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
        }
    }
    if (out)
        *out = obj;
    else
        db_release_obj(obj);
    return index->properties != nullptr;
}

void ki_set_property_entry(KIRef index, TSStringRef key, TSTypeRef value) {
    if (!index->store) return;
    if (TSStringGetLength(key) > 0) {
        char name[32];
        if (TSStringGetCString(key, name, sizeof name, kTSStringEncodingUTF8) &&
            strcmp(name, "database.shutdowntime") == 0) {
            // A shutdown-time entry puts the threads of schedulers 0 and 9 back to normal priority
            // before the value is set. Other keys skip this, as does a key that does not convert
            // into the 32-byte buffer.
            ki_scheduler_thread_normal_priority(
                ki_scheduler_thread(index->workqueues.schedulers[0]));
            ki_scheduler_thread_normal_priority(
                ki_scheduler_thread(index->workqueues.schedulers[9]));
        }
    }
    ki_set_property(index, key, value, false, false);
}

void ki_set_property(KIRef index, TSStringRef key, TSTypeRef value, bool storeNow, bool dirty) {
    if (!index->store || (index->options & kKIOptionReadOnly)) return;
    bool changed = false;
    {
        KIMutexLock lock(index->propertyLock);
        if (!ki_create_propertydict(index, nullptr, true)) {
            kiLogError(LOG_GENERAL, "Couldn't get index property dictionary");
            return;
        }
        const auto current = static_cast<TSTypeRef>(TSDictionaryGetValue(index->properties, key));
        // Unchanged values must not dirty the dictionary. Removing an absent key counts as
        // unchanged (value null, current NULL), and so does setting a number equal to the stored
        // one, even if it is another object.
        const bool same = current == value || (is_null(value) && !current) ||
                          (current && value && TSEqual(current, value));
        if (!same) {
            if (is_null(value))
                TSDictionaryRemoveValue(index->properties, key);
            else
                TSDictionarySetValue(index->properties, key, value);
            index->propertiesDirty = true;
            changed = true;
        }
    }
    // Both follow-ups run after the lock's scope has ended and only for a real change, so storeNow
    // with an equal value writes nothing.
    if (!changed) return;
    if (storeNow) (void)ki_store_propery_cache(index);
    if (dirty) (void)db_dirty_datastore(index->store, false);
}

TSTypeRef ki_copy_property(KIRef index, TSStringRef key) {
    if (!index->store) return nullptr;
    KIMutexLock lock(index->propertyLock);
    if (!ki_create_propertydict(index, nullptr, false)) return nullptr;
    const void *v = TSDictionaryGetValue(index->properties, key);
    // The retain has to happen while propertyLock is held; otherwise another thread's
    // ki_set_property could remove the value between lookup and retain. The caller releases the
    // result.
    return v ? TSRetain(static_cast<TSTypeRef>(v)) : nullptr;
}

TSDictionaryRef ki_copy_properties(KIRef index) {
    if (!index->store) return nullptr;
    KIMutexLock lock(index->propertyLock);
    if (!ki_create_propertydict(index, nullptr, false)) return nullptr;
    return TSDictionaryCreateCopy(nullptr, index->properties);
}

// ---- Size and largest object id ----

namespace {
// One size request on its way through the query queue: allocated by ki_calculate_size, deleted by
// ki_get_size after the callback.
struct SizeRequest {
    KIRef index;
    KISizeCallback callback;
    void *context;
};

uint64_t set_size(ContentIndexList *set) {
    const ki_content_index_ops &ci = ki_ci_ops();
    uint64_t total = 0;
    for (uint32_t i = 0, n = ci.list_count(set); i < n; i++)
        if (ContentIndex *c = ci.list_at(set, i)) total += ci.ci_calculate_size(c, false);
    return total;
}

// Calls back in every case so that the waiting caller is answered and the request freed. A
// cancelled request reports 0 and does not touch the index.
void ki_get_size(void *context, Boolean canceled) {
    auto *r = static_cast<SizeRequest *>(context);
    uint64_t size = 0;
    if (!canceled) {
        KIRef index = r->index;
        size = set_size(index->liveSet) + set_size(index->syncSet);
        if (index->store) size += db_get_size(index->store);
    }
    r->callback(r->context, size);
    delete r;
}
}  // namespace

void ki_calculate_size(KIRef index, KISizeCallback callback, void *context) {
    ki_workqueue *q = index->workqueues.queues[kKIQueueIndexQuery];
    // Without a query queue the callback runs at once on the caller's thread, before this function
    // returns; otherwise it runs later from the queue. Callers must cope with both.
    if (!q) {
        callback(context, 0);
        return;
    }
    ki_enqueue_work(q, ki_get_size, new SizeRequest{index, callback, context});
}

int64_t ki_get_largest_oid(KIRef index) {
    if (!index->store) return -1;
    db_rdlock_datastore(index->store);
    uint64_t largest = db_datastore_largest_oid(index->store);
    // The recovery store may hold higher ids than the main one, so the larger wins: 500 and 720
    // give 720. Its read lock nests inside the main store's and is given back first.
    if (index->recoveryStore) {
        db_rdlock_datastore(index->recoveryStore);
        largest = std::max<uint64_t>(largest, db_datastore_largest_oid(index->recoveryStore));
        db_rdunlock_datastore(index->recoveryStore);
    }
    db_rdunlock_datastore(index->store);
    return int64_t(largest);
}

// ---- Inactivity ----

void ki_index_inactive_request(KIRef index) {
    ki_workqueue *flush = index->workqueues.queues[kKIQueueFlush];
    if (index->store && flush) ki_enqueue_work(flush, ki_index_inactive, index);
}

void ki_index_inactive(void *context, Boolean canceled) {
    if (canceled) return;
    auto *index = static_cast<KIRef>(context);
    db_shrink_cache(index->store);
    const bool longWindow = index->has_flag(kKIFlagOption1);
    // inactivityCount is read before this signal is added. With the count starting at 0, the first
    // signal arms idleFlush, the second closes inactive descriptors, and the third is the first
    // that can flush, provided the last sync is more than 300 seconds old.
    if (!longWindow && !index->deferringUpdates.load() && index->inactivityCount.load() >= 2 &&
        TSAbsoluteTimeGetCurrent() - index->lastSyncTime > kIdleSyncSeconds) {
        const ki_content_index_ops &ci = ki_ci_ops();
        bool wantsSync = false;
        for (uint32_t i = 0, n = ci.list_count(index->liveSet); i < n && !wantsSync; i++) {
            ContentIndex *c = ci.list_at(index->liveSet, i);
            wantsSync = c && ci.ci_should_flush(c, true, uint32_t(index->cacheLimit));
        }
        // A full sync takes precedence and leaves idleFlush set. The fast flush clears the flag,
        // and this function sets it again only when the count goes from 0 to 1.
        if (wantsSync) {
            idle_full_sync(index);
        } else if (index->idleFlush.load()) {
            char path[1024];
            kiLogInfo(LOG_GENERAL, "flushing idle index at %s.",
                      faccurate_realpath(index->dirFd, path) ? path : "?");
            idle_fast_flush(index);
            index->idleFlush.store(false);
        }
    }
    const int32_t n = index->inactivityCount.fetch_add(1) + 1;
    if (n == 1) {
        if (!longWindow && !index->mergeRunning.load() && !index->deferringUpdates.load())
            index->idleFlush.store(true);
    } else if (n >= 2) {
        fd_close_inactive(index->dirFd, nullptr);
    }
}

// ---- Unavailability ----

void _ki_makeUnavailable(KIRef index, bool lowSpace, bool touchCrashState, const char *reason) {
    // The queues are cancelled on every call, before the checks below, so a repeated call still
    // stops them although the host is not told again.
    for (ki_workqueue *q : index->workqueues.queues)
        if (q) ki_workqueue_cancel(q);
    if (index->cancel && index->cancel->is_set()) return;
    // One claim per open index: only the thread that sets the flag tells the host.
    if (index->unavailable.exchange(true)) return;
    if (!lowSpace) {
        const KIIndexCallbacks *cb = index->callbacks;
        if (cb && cb->unavailable) {
            if (touchCrashState) touch_crash_state(index->dirFd);
            // The slot takes a number: 1 when the next open rebuilds the index; the reason text
            // goes to the log.
            kiLogError(LOG_GENERAL, "index unavailable: %s", reason ? reason : "");
            cb->unavailable(cb->context, touchCrashState ? 1 : 0);
        }
        return;
    }
    struct stat st;
    // The claim on the unavailable flag is already made here, so after a failed fstat no low-space
    // notice follows from a later call either, as long as the flag stays set.
    if (fstat(index->dirFd, &st) != 0) {
        kiLogInfo(LOG_GENERAL, "fstat(%d) err: %d", index->dirFd, errno);
        return;
    }
    char path[1024];
    kiLogError(LOG_GENERAL, "low space for device %d (%s)", int(st.st_dev),
               faccurate_realpath(index->dirFd, path) ? path : "?");
    const int32_t device = int32_t(st.st_dev);
    TSNumberRef number = TSNumberCreate(nullptr, kTSNumberSInt32Type, &device);
    TSStringRef key = TSStringCreateWithCString(nullptr, "DeviceNumber", kTSStringEncodingUTF8);
    const void *keys[] = {key};
    const void *values[] = {number};
    TSDictionaryRef info = TSDictionaryCreate(
        nullptr, keys, values, 1, &kTSTypeDictionaryKeyCallBacks, &kTSTypeDictionaryValueCallBacks);
    TSStringRef name =
        TSStringCreateWithCString(nullptr, kKILowDiskSpaceNotification, kTSStringEncodingUTF8);
    // The notification carries no sender object; receivers tell the volume by the DeviceNumber
    // entry, the st_dev of the index directory.
    TSNotificationCenterPostNotification(TSNotificationCenterGetLocalCenter(), name, nullptr, info,
                                         true);
    TSRelease(name);
    TSRelease(info);
    TSRelease(key);
    TSRelease(number);
}

void ki_recycleForBadIndex(KIRef index, ContentIndex *ci, const char *reason) {
    kiLogError(LOG_GENERAL, "recycle %s", reason);
    // The content index is made invalid before the host hears of the trouble, as the host's
    // callback runs inside the next call. ci may be NULL when no single content index is to blame.
    if (ci) ki_ci_ops().ci_make_invalid(ci);
    _ki_makeUnavailable(index, false, true, reason);
}
