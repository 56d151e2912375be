// Item operations run inside other operations' work (Set Attributes or hold queue, one item at a
// time), and the shared helpers of the write path: the read callback for document-id remappings,
// the low-disk-space wait, the hold queue and ensuring a path in the reverse directory store.
#include "core/index/KIItemOps.h"

#include "core/index/KIMerge.h"
#include <kestrum/KIPersistentIDStore.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <set>

#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "core/index/KIAttrFields.h"
#include "core/index/KICISelect.h"
#include "core/index/KIMove.h"
#include "core/index/KestrumIndex.h"
#include "paths/FileTree.h"
#include "paths/KIPersistentIDStore.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"

namespace {

constexpr const char *kLastUsedField = "kQVItemLastUsedDate";
constexpr const char *kUsedDatesField = "kQVItemUsedDates";
constexpr const char *kUseCountField = "kQVItemUseCount";
constexpr const char *kContentTypeField = "kQVItemContentType";

// Midnight (local calendar) of an absolute time.
double day_of(double absolute) {
    const time_t t = time_t(std::floor(absolute + kTSAbsoluteTimeIntervalSince1970));
    struct tm local;
    if (!localtime_r(&t, &local)) return absolute;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    return double(mktime(&local)) - kTSAbsoluteTimeIntervalSince1970;
}

bool read_double(datastore_info *store, db_obj *obj, const char *name, double *out, bool last) {
    db_field *f = nullptr;
    void *v = nullptr;
    if (db_get_field(store, obj, name, &f, &v) != 0 || !f || f->type != DBF_DATE ||
        f->data_len < sizeof(double))
        return false;
    const uint8_t *p = static_cast<const uint8_t *>(v);
    if (last) p += (f->data_len / sizeof(double) - 1) * sizeof(double);
    memcpy(out, p, sizeof *out);
    return true;
}

}  // namespace

void deleteIndexDocument(KIRef index, uint64_t docId, uint64_t oid) {
    ContentIndex *ci = ki_indexForDocId(index, docId);
    if (!ci) return;
    if (index->store) (void)db_dirty_datastore(index->store, false);
    int saved = -1;
    if (!setDir(index->dirFd, &saved)) return;
    (void)ki_ci_ops().ci_delete(ci, docId, oid);
    resetDir(saved);
}

void markItemAsUsed(datastore_info *store, db_obj **obj, double usedDate, double time) {
    if (!store || !obj || !*obj) return;
    db_validate_obj(store, *obj, false);
    if ((*obj)->oid == 0) return;
    const bool haveDate = !std::isnan(usedDate);
    if (!haveDate && time == -INFINITY) return;
    double last = -INFINITY;
    read_double(store, *obj, kLastUsedField, &last, false);
    if (!haveDate && !(time > last)) return;
    const double use = haveDate ? usedDate : time;
    const double day = day_of(use);

    db_field *f = nullptr;
    void *v = nullptr;
    int err;
    if (db_get_field(store, *obj, kUsedDatesField, &f, &v) == 0 && f &&
        (f->flags & DB_FIELD_ARRAY_VAL) && f->type == DBF_DATE && f->data_len >= sizeof(double)) {
        double previous;
        read_double(store, *obj, kUsedDatesField, &previous, true);
        err = 0;
        if (previous != day) {
            kiLogDebug(LOG_STORE, "New last used date was not in the previous array: %f != %f", day,
                       previous);
            err = db_add_field(store, obj, DB_ADD_APPEND, kUsedDatesField, 0, DB_FIELD_ARRAY_VAL,
                               DBF_DATE, &day, sizeof day);
        }
    } else {
        err = db_add_field(store, obj, DB_ADD_REPLACE, kUsedDatesField, 0, DB_FIELD_ARRAY_VAL,
                           DBF_DATE, &day, sizeof day);
    }
    if (err) kiLogInfo(LOG_SDB, "Failed adding used dates");
    if (db_add_field(store, obj, DB_ADD_REPLACE, kLastUsedField, 0, 0, DBF_DATE, &use, sizeof use))
        kiLogInfo(LOG_SDB, "Failed adding used date");
    if (haveDate) {
        uint32_t count = 0;
        if (db_get_field(store, *obj, kUseCountField, &f, &v) == 0 && f &&
            f->data_len >= sizeof count)
            memcpy(&count, v, sizeof count);
        count++;
        if (db_add_field(store, obj, DB_ADD_REPLACE, kUseCountField, 0, 0, DBF_UINT32, &count,
                         sizeof count))
            kiLogInfo(LOG_SDB, "Failed adding use count");
    }
    db_validate_obj(store, *obj, false);
}

bool candidateForReimport(KIRef index, db_obj **obj) {
    datastore_info *store = index->store;
    if (!store || !obj || !*obj) return false;
    if (objectFailedToImport(store, *obj)) return false;
    db_field *f = nullptr;
    void *v = nullptr;
    const uint32_t ids[2] = {index->fieldIds[kKIFieldContentType], 0};
    bool found = ids[0] != 0 && db_get_field_by_id(store, *obj, ids, &f, &v) == 0 && f;
    if (!found) found = db_get_field(store, *obj, kContentTypeField, &f, &v) == 0 && f;
    if (!found) return true;
    const uint16_t plain =
        f->flags & (DB_FIELD_UNIQUED | DB_FIELD_ARRAY_VAL | DB_FIELD_LOCALIZED_STR);
    if (f->type == DBF_STRING && plain == DB_FIELD_UNIQUED) return false;
    const char empty = '\0';
    // The old field goes first: the new one has its own tag, hence its own name id, and would
    // otherwise stand beside it. By name, since 0x310 may be a new tag.
    int err = db_delete_field(store, obj, kContentTypeField);
    if (err == 0 || err == kDBNotFound)
        err = db_add_field(store, obj, DB_ADD_REPLACE, kContentTypeField, 0, 0x310, DBF_STRING,
                           &empty, 1);
    if (err)
        kiLogInfo(LOG_SDB, "Failed marking %lld for reimport: %d", (long long)(*obj)->oid, err);
    return true;
}

void ki_docIdRewriteCallback(db_obj *, void *) {
    // The index keeps no document-id remappings yet: every object keeps its stored id.
}

bool lowDiskSpaceCallback(void *context) {
    auto *index = static_cast<KIRef>(context);
    if (!index) return false;
    // A waiter counts as a stop request, so the merge stops at its next check and clears merge
    // active; it clears it too around each suspension it makes, which this caller may block.
    KIMutexLock lock(mergeMutex);
    if (!index->compactionInProgress.load()) return false;
    index->mergeStopRequest.fetch_add(1);
    index->mergeCancel.set();
    while (index->compactionInProgress.load()) mergeCond.wait(lock);
    if (index->mergeStopRequest.fetch_sub(1) == 1) index->mergeCancel.clear();
    return true;
}

ki_dispatch_queue_t getHoldQueue(KIRef index, bool suspend) {
    ki_workqueue *hold = index->workqueues.queues[kKIQueueHold];
    if (!hold) return nullptr;
    ki_dispatch_queue_t q = ki_workqueue_get_dispatch_queue(hold);
    if (q && suspend) ki_dispatch_suspend(q);
    return q;
}

int ki_directoryStoreEnsurePath(KIRef index, uint64_t id, uint64_t *path, int depth, void *fixups,
                                int *error) {
    (void)fixups;
    if (error) *error = 0;
    if (!index->dirStore || !path || depth < 0 || depth > kReverseStoreMaxPath) {
        if (error) *error = 22;
        return -1;
    }
    // The store writes the chain back: it works on a buffer of its full room.
    uint64_t chain[kReverseStoreMaxPath] = {};
    std::copy(path, path + depth, chain);
    const uint64_t formerParent = directoryStoreWriterGetParent(index->dirStore, id);
    bool looped = false;
    uint64_t changed = 0;
    const int written =
        directoryStoreEnsurePath(index->dirStore, id, chain, depth, &looped, &changed);
    if (written < 0) {
        if (error && !looped) *error = 22;
        return -1;
    }
    std::copy(chain, chain + std::min(written, kReverseStoreMaxPath), path);
    if (changed != 0 && changed != id) {
        // The store's entry for changed is new: the item entered under it was childless until
        // now, and its document's path follows it.
        uint64_t item = 0, parent = changed;
        if (depth > 0 && path[0] == changed) {
            if (formerParent == 0) item = id;
        } else {
            for (int k = 1; k < depth; ++k)
                if (path[k] == changed) item = path[k - 1];
        }
        if (item) {
            auto *set = static_cast<std::set<uint64_t> *>(fixups);
            int why = 0;
            if (const char *reason =
                    processOneChildlessDirectory(index, item, parent, 0, set, &why))
                kiLogDebug(LOG_PATH, "Skipped fix up; item %lld, new parent %lld %s",
                           (long long)item, (long long)parent, reason);
            else
                kiLogDebug(LOG_PATH, "Fixed up (formerly) childless item %lld, new parent %lld",
                           (long long)item, (long long)parent);
        }
    }
    return written;
}

bool ki_item_confirmed_gone(KIRef index, uint64_t oid) {
    if (!index->psid) return false;
    char path[kKIPersistentIDStorePathSize];
    const QVCredential *own = ki::psid_store_credential(index->psid);
    errno = 0;
    if (ki::psid_store_real_path(index->psid, oid, path, own)) return false;
    if (errno != ENOENT) return false;
    return ki::psid_store_real_path(index->psid, 2, path, own) != nullptr;
}
