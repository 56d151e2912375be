// The index metadata object (object id 1, object flag 0x1) and what it carries: the store cookie,
// the property dictionary and the accumulated sizes. Every read-modify-write of the object runs
// under metadataLock, so two writers of different fields never lose each other's field.
#include "core/index/KIStoreMetadata.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "base/KILog.h"
#include "core/index/KISizes.h"
#include "core/index/KestrumIndex.h"
#include "store/DBCommon.h"
#include "store/datastore/DBInterface.h"

namespace {

constexpr uint16_t kMetadataFieldFlags = DB_FIELD_VALUE_TABLE | DB_FIELD_TAG_8;  // 0x108
constexpr const char *kVersionField = "_kStoreMetadataVersion";
constexpr const char *kUUIDField = "kQVStoreUUID";
constexpr const char *kPropertiesField = "kQVStoreProperties";
constexpr const char *kSizesField = "kQVStoreAccumulatedSizes";

// Stores a new object, or updates it when the store already has one with its id.
int store_or_update(datastore_info *store, db_obj *obj) {
    // Inserting first and falling back on kDBExists lets callers pass a fetched or a fresh object
    // alike, without knowing which one metadata_locked gave them.
    int err = db_store_obj(store, obj, 0);
    if (err == kDBExists) err = db_update_obj(store, obj, 0);
    return err;
}

// Expects metadataLock to be held, so that code already inside a read-modify-write can use it.
// ki_create_indexmetadata does the same lookup but takes the lock itself, so it must not be called
// from there.
db_obj *metadata_locked(KIRef index, bool create) REQUIRES(index->metadataLock) {
    datastore_info *store = index->store;
    if (!store) return nullptr;
    db_obj *obj = nullptr;
    if (db_get_obj(store, kKIMetadataOid, &obj) == 0 && obj) return obj;
    if (!create) return nullptr;
    obj = db_create_obj(store, 4);
    if (!obj) {
        kiLogWarning(LOG_SDB, "Failed updating index state");
        return nullptr;
    }
    obj->oid = kKIMetadataOid;
    obj->flags |= DB_OBJ_SYSTEM;
    const uint32_t version = kKIStoreMetadataVersion;
    int err = db_add_field(store, &obj, 0, kVersionField, 0, kMetadataFieldFlags, DBF_UINT32,
                           &version, sizeof version);
    if (err == 0) err = store_or_update(store, obj);
    // A failed store is logged, yet the new object is still returned: the caller can add its field
    // and try to store it again, and has to release it.
    if (err) kiLogWarning(LOG_SDB, "Failed updating index state");
    return obj;
}

// Sets one raw field of the metadata object and writes the object back: 0 or the error.
int set_metadata_field(KIRef index, const char *name, dbfield_enum type, const void *bytes,
                       int32_t length) {
    // The lock covers fetch, change and write as one step, so callers must not hold metadataLock
    // already. A missing store also ends in kDBNoMemory; the callers here test index->store first.
    KIMutexLock lock(index->metadataLock);
    db_obj *obj = metadata_locked(index, true);
    if (!obj) return kDBNoMemory;
    int err = db_add_field(index->store, &obj, DB_ADD_REPLACE, name, 0, kMetadataFieldFlags, type,
                           bytes, length);
    if (err == 0) err = store_or_update(index->store, obj);
    if (err == 0) err = db_dirty_datastore(index->store, false);
    db_release_obj(obj);
    return err;
}

// Takes over the caller's reference to uuid and releases the one held before. The token bytes are
// filled before the pointer is exchanged, so a thread that finds the first cookie through the
// acquire load also finds its bytes in storeToken.
void set_token(KIRef index, TSUUIDRef uuid) REQUIRES(index->cookieLock) {
    const TSUUIDBytes b = TSUUIDGetUUIDBytes(uuid);
    static_assert(sizeof b == sizeof index->storeToken);
    memcpy(index->storeToken, &b, sizeof b);
    TSUUIDRef old = index->storeCookie.exchange(uuid, std::memory_order_acq_rel);
    if (old) TSRelease(old);
}

}  // namespace

db_obj *ki_create_indexmetadata(KIRef index, bool create) {
    KIMutexLock lock(index->metadataLock);
    return metadata_locked(index, create);
}

TSUUIDRef ki_storecookieRef(KIRef index) {
    if (TSUUIDRef c = index->storeCookie.load(std::memory_order_acquire)) return c;
    KIMutexLock lock(index->cookieLock);
    // Another thread may have set the cookie while this one waited for cookieLock. Without the
    // second look both would make a UUID, and the later one would replace a cookie already handed
    // out.
    if (TSUUIDRef c = index->storeCookie.load(std::memory_order_acquire)) return c;
    TSUUIDRef uuid = nullptr;
    if (index->store) {
        KIMutexLock meta(index->metadataLock);
        db_obj *obj = metadata_locked(index, true);
        db_field *field = nullptr;
        void *value = nullptr;
        // A stored UUID whose length differs from that of TSUUIDBytes counts as absent, and a new
        // UUID replaces it.
        if (obj && db_get_field(index->store, obj, kUUIDField, &field, &value) == 0 && field &&
            field->data_len == sizeof(TSUUIDBytes)) {
            TSUUIDBytes b;
            memcpy(&b, value, sizeof b);
            uuid = TSUUIDCreateFromUUIDBytes(nullptr, b);
        } else {
            uuid = TSUUIDCreate(nullptr);
            const TSUUIDBytes b = TSUUIDGetUUIDBytes(uuid);
            int err = obj ? db_add_field(index->store, &obj, DB_ADD_REPLACE, kUUIDField, 0,
                                         kMetadataFieldFlags, DBF_RAW, &b, sizeof b)
                          : kDBNoMemory;
            if (err == 0) err = store_or_update(index->store, obj);
            if (err == 0) err = db_dirty_datastore(index->store, false);
            // A failed save is only logged: the new UUID still serves as the cookie while this
            // index object lives, though the store may not have it at the next open.
            if (err) kiLogWarning(LOG_SDB, "Failed getting store cookie");
        }
        if (obj) db_release_obj(obj);
    } else {
        uuid = TSUUIDCreate(nullptr);
    }
    set_token(index, uuid);
    return uuid;
}

const uint8_t *ki_storecookie(KIRef index) {
    ki_storecookieRef(index);
    return index->storeToken;
}

void ki_set_store_cookie(KIRef index, TSUUIDRef uuid) {
    {
        KIMutexLock lock(index->cookieLock);
        TSUUIDRef current = index->storeCookie.load(std::memory_order_acquire);
        if (current && TSEqual(current, uuid)) return;
        // The retain supplies the reference that set_token takes over; the caller keeps its own.
        set_token(index, static_cast<TSUUIDRef>(TSRetain(uuid)));
    }
    if (!index->store || index->metaInfo.readOnly) return;
    const TSUUIDBytes b = TSUUIDGetUUIDBytes(uuid);
    {
        KIMutexLock lock(index->metadataLock);
        db_obj *obj = metadata_locked(index, true);
        db_field *field = nullptr;
        void *value = nullptr;
        const bool same = obj && db_get_field(index->store, obj, kUUIDField, &field, &value) == 0 &&
                          field && field->data_len == sizeof b && memcmp(value, &b, sizeof b) == 0;
        if (obj) db_release_obj(obj);
        if (same) return;
    }
    // The block above has given metadataLock back, since set_metadata_field locks it itself. An
    // equal stored UUID has returned already, so the store is not dirtied for nothing.
    if (int err = set_metadata_field(index, kUUIDField, DBF_RAW, &b, sizeof b))
        kiLogWarning(LOG_SDB, "Failed setting store cookie (%d)", err);
}

bool ki_has_persistent_store_cookie(KIRef index) { return index->store != nullptr; }

// propertyLock is held through the write, so a writer that takes it cannot change the dictionary
// between its encoding and the clearing of the dirty flag. The lock order is propertyLock, then
// metadataLock. On failure the flag stays set and the next call tries again.
int ki_store_propery_cache(KIRef index) {
    KIMutexLock lock(index->propertyLock);
    if (!index->store || !index->properties || !index->propertiesDirty) return 0;
    TSDataRef xml = TSPropertyListCreateXMLData(nullptr, index->properties, nullptr);
    if (!xml) {
        kiLogError(LOG_GENERAL, "Couldn't write index property dictionary");
        return kDBInvalid;
    }
    const int err = set_metadata_field(index, kPropertiesField, DBF_RAW, TSDataGetBytePtr(xml),
                                       int32_t(TSDataGetLength(xml)));
    TSRelease(xml);
    if (err)
        kiLogWarning(LOG_SDB, "Failed storing index properties (%d)", err);
    else
        index->propertiesDirty = false;
    return err;
}

int ki_storesizes(KIRef index) {
    if (!index->store) return 0;
    int64_t sizes[kKISizeGroups];
    ki_copy_sizes(index, sizes);
    // Counters equal to the stored ones are not written again: a close of an untouched index
    // leaves the store clean.
    if (db_obj *obj = ki_create_indexmetadata(index, false)) {
        db_field *field = nullptr;
        void *value = nullptr;
        // The length is compared first because memcmp reads 152 bytes. A field in the 76-byte form
        // therefore never matches and is written anew in the wide form.
        const bool same = db_get_field(index->store, obj, kSizesField, &field, &value) == 0 &&
                          field && field->data_len == sizeof sizes &&
                          memcmp(value, sizes, sizeof sizes) == 0;
        db_release_obj(obj);
        if (same) return 0;
    }
    return set_metadata_field(index, kSizesField, DBF_RAW, sizes, int32_t(sizeof sizes));
}

bool ki_restore_sizes(KIRef index) {
    db_obj *obj = ki_create_indexmetadata(index, false);
    if (!obj) return false;
    db_field *field = nullptr;
    void *value = nullptr;
    const bool found = db_get_field(index->store, obj, kSizesField, &field, &value) == 0 && field;
    if (found) {
        int64_t sizes[kKISizeGroups] = {};
        // 19 counters of 4 bytes make 76. They are widened as unsigned numbers, so 4000000000
        // keeps its value instead of turning negative.
        if (field->data_len == kKISizeGroups * sizeof(uint32_t)) {
            for (int g = 0; g < kKISizeGroups; g++) {
                uint32_t v;
                memcpy(&v, static_cast<uint8_t *>(value) + g * sizeof v, sizeof v);
                sizes[g] = v;
            }
        } else {
            // Any other length is copied as 64-bit counters, at most 152 bytes: a field of 80
            // bytes fills the first 10 and leaves the other 9 at zero.
            memcpy(sizes, value, std::min<size_t>(field->data_len, sizeof sizes));
        }
        ki_set_sizes(index, sizes);
    }
    db_release_obj(obj);
    return found;
}

int ki_serialize_cache_data(KIRef index, int fd, off_t *offset) {
    if (!index->store) return 0;
    return db_serialize_cache(index->store, fd, offset);
}

namespace {
// The queue passes a plain pointer, so the closure is moved to the heap here, and runBlock deletes
// it after the call.
struct RestoreBlock {
    std::function<void(bool)> work;
};
// Runs one block of restore work on the Preheat queue and frees it.
void runBlock(void *block, Boolean canceled) {
    auto *b = static_cast<RestoreBlock *>(block);
    b->work(canceled);
    delete b;
}
}  // namespace

int ki_restore_cache_data(KIRef index, int fd, off_t *offset) {
    if (index->store) {
        ki_workqueue *preheat = index->workqueues.queues[kKIQueuePreheat];
        return db_deserialize_cache(index->store, fd, offset,
                                    [preheat](std::function<void(bool)> w) {
                                        // If this allocation fails, the initializer is not run and
                                        // w has not been moved from, so calling it below is still
                                        // valid.
                                        auto *block = new (std::nothrow) RestoreBlock{std::move(w)};
                                        if (!block)
                                            w(true);  // runs canceled: it lets go of its state
                                        else if (preheat)
                                            ki_enqueue_work(preheat, runBlock, block);
                                        else
                                            runBlock(block, false);
                                    });
    }
    // Without a store a single byte is read: 0 gives success, another value 96. The offset moves
    // on once the byte was read, whatever its value.
    uint8_t byte = 1;
    if (pread(fd, &byte, 1, *offset) != 1) return 96;
    *offset += 1;
    return byte == 0 ? 0 : 96;
}
