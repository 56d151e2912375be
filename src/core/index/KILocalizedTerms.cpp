// The uniqued localized terms at open and close. "tmp.kestrum.loc" is trusted only when its UUID
// equals the store property: the property is committed with the store, so a file left from
// another generation of the store is never restored.
#include "core/index/KILocalizedTerms.h"

#include <fcntl.h>

#include <cstring>

#include "base/KILog.h"
#include "common/files/fd_obj.h"
#include "common/streams/StoreStream.h"
#include "core/index/KIProperties.h"
#include "core/index/KITransfer.h"
#include "core/sched/KIScheduler.h"
#include "host/faults/ContentIndexExceptionHandler.h"
#include "postings/TermUpdateSet.h"
#include "store/datastore/DBInterface.h"

namespace {

constexpr const char *kFileName = "tmp.kestrum.loc";
constexpr uint32_t kSetFlags = kTermUpdateSetPrefixTerms;
constexpr uint32_t kStartId = 1;
constexpr size_t kUUIDSize = sizeof(__KIIndex::localizedTermsUUID);

TSStringRef uuid_key() { return TSSTR("database.localizedtermsuuid"); }

// The property's 16 bytes into out; false when it is missing or of another form.
bool property_uuid(KIRef index, uint8_t *out) {
    TSTypeRef value = ki_copy_property(index, uuid_key());
    if (!value) return false;
    const bool ok = TSGetTypeID(value) == TSDataGetTypeID() &&
                    TSDataGetLength(static_cast<TSDataRef>(value)) == TSIndex(kUUIDSize);
    if (ok) std::memcpy(out, TSDataGetBytePtr(static_cast<TSDataRef>(value)), kUUIDSize);
    TSRelease(value);
    return ok;
}

// The set of "tmp.kestrum.loc" when it names the property's UUID, else NULL (a damaged set too).
TermUpdateSetRef restore(KIRef index) {
    if (index->dirFd < 0) return nullptr;
    fd_ptr *file = fd_create(index->dirFd, kFileName, O_RDONLY);
    if (!file) return nullptr;
    TermUpdateSetRef set = nullptr;
    store_stream_t stream;
    uint8_t expected[kUUIDSize];
    if (store_stream_init(&stream, file, false)) {
        if (stream.error == 0 && index->metaInfo.version >= kKILocalizedTermsMinVersion &&
            property_uuid(index, expected) &&
            store_stream_read_vint32(&stream) == kKILocalizedTermsTag &&
            store_stream_read_bytes(&stream, index->localizedTermsUUID, kUUIDSize) == kUUIDSize &&
            stream.error == 0 && std::memcmp(index->localizedTermsUUID, expected, kUUIDSize) == 0) {
            set = TermUpdateSetRestore(&stream, nullptr, nullptr, 0, kStartId, kSetFlags, 0);
            if (set)
                kiLogInfo(LOG_GENERAL, "restored localized terms");
            else
                kiLogInfo(LOG_GENERAL, "localized terms not restored: %d", stream.error);
        }
        fd_close(file, stream.fd);
        store_stream_destroy(&stream);
    }
    fd_release(file);
    return set;
}

// Set while the open feeds the store's values through the callback, which then runs without the
// store's lock.
thread_local bool tRebuilding = false;

// The property names the terms' UUID, stored at once.
void store_uuid_property(KIRef index) {
    TSDataRef data = TSDataCreate(nullptr, index->localizedTermsUUID, TSIndex(kUUIDSize));
    ki_set_property(index, uuid_key(), data, true, false);
    TSRelease(data);
}

// Runs on the update queue after the update whose value made the UUID; also when canceled, which
// only sets a property.
void store_uuid_work(void *context, Boolean) { store_uuid_property(static_cast<KIRef>(context)); }

}  // namespace

void ki_localized_terms_add(KIRef index, uint32_t valueId) {
    ki_handle_new_unique_localized_field(index, valueId);
    if (!index->localizedTermsUUIDValid) {
        TSUUIDRef uuid = TSUUIDCreate(nullptr);
        const TSUUIDBytes bytes = TSUUIDGetUUIDBytes(uuid);
        TSRelease(uuid);
        static_assert(sizeof bytes == kUUIDSize);
        std::memcpy(index->localizedTermsUUID, &bytes, kUUIDSize);
        kiLogInfo(LOG_GENERAL, "new loc term %d", int(valueId));
        index->localizedTermsUUIDValid = true;
        // A value added later comes with the store's lock held, and the property is written
        // under propertyLock then the store's lock: it is stored from the update queue instead.
        ki_workqueue *queue =
            index->workqueuesBuilt ? index->workqueues.queues[kKIQueueSetAttributes] : nullptr;
        if (tRebuilding)
            store_uuid_property(index);
        else if (queue)
            ki_enqueue_work(queue, store_uuid_work, index);
        else
            kiLogError(LOG_GENERAL, "localized terms UUID not stored");
    }
    index->localizedTermsChanged.store(true);
}

void _ki_init_localized_terms(KIRef index) {
    if (index->localizedTerms) {
        KI_ASSERT(!index->localizedTerms, "!ref->uniqueLocalizedTerms");
        return;
    }
    TermUpdateSetRef set = restore(index);
    const bool restored = set != nullptr;
    if (!set) set = TermUpdateSetCreate(nullptr, nullptr, 0, kStartId, kSetFlags);
    if (!set) {
        kiLogError(LOG_GENERAL, "localized terms not created");
        return;
    }
    (void)paylock_init(&index->localizedTermsLock);
    TermUpdateSetSetPostionMutex(set, &index->localizedTermsLock);
    TermUpdateSetIndexFullProperties(set);
    index->localizedTerms = set;
    index->localizedTermsUUIDValid = false;
    index->localizedTermsChanged.store(false);  // what the file holds, or nothing yet
    if (!index->store || index->metaInfo.version < kKILocalizedTermsMinVersion) return;

    // A failed check while the store's values are read ends the rebuild, not the open.
    const int r = ci_guarded_call(sAssertExceptionCallbacks, nullptr, -1, [index, restored] {
        db_add_unique_localized_field_callback(
            index->store, [index](uint32_t id) { ki_localized_terms_add(index, id); });
        if (!restored) {
            tRebuilding = true;
            db_tokenize_unique_localized_fields(index->store);
            tRebuilding = false;
        }
        return 0;
    });
    tRebuilding = false;  // also after a caught fault
    if (r != 0) kiLogError(LOG_GENERAL, "localized terms not rebuilt: %d", r);
}

void ki_free_localized_terms(KIRef index) {
    if (!index->localizedTerms) return;
    TermUpdateSetRelease(index->localizedTerms);
    index->localizedTerms = nullptr;
    (void)paylock_destroy(&index->localizedTermsLock);
}
