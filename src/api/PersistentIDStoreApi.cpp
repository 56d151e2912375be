// Exported persistent-id stores. A NULL store, path or buffer gives the call's neutral answer, as
// the header documents; every body is the store module's.
#include <kestrum/KIPersistentIDStore.h>

#include "api/ApiCall.h"
#include "paths/KIPersistentIDStore.h"

using ki::api::call;

extern "C" {

KI_EXPORT TSTypeID KI_PersistentIDStoreGetTypeID(void) noexcept {
    return call(__func__, TSTypeID(kTSRuntimeNotATypeID), [] { return ki::psid_store_type_id(); });
}

KI_EXPORT KIPersistentIDStoreRef KIPersistentIDStoreCreate(TSAllocatorRef allocator, int dirFd,
                                                           KIVolumeParams *volume,
                                                           KIVolumeParams *second,
                                                           int flags) noexcept {
    return call(__func__, nullptr,
                [&] { return ki::psid_store_create(allocator, dirFd, volume, second, flags); });
}

KI_EXPORT void KIPersistentIDStoreClose(KIPersistentIDStoreRef store) noexcept {
    call(__func__, [&] { ki::psid_store_close(store); });
}

KI_EXPORT const QVCredential *KIPersistentIDStoreGetCredential(
    KIPersistentIDStoreRef store) noexcept {
    return ki::psid_store_credential(store);
}

KI_EXPORT oid_t KIPersistentIDStoreGetOIDForCPath(KIPersistentIDStoreRef store, const char *path,
                                                  uint64_t inodeHint, const QVCredential *cred,
                                                  int create) noexcept {
    return call(__func__, oid_t(0),
                [&] { return ki::psid_store_oid_for_path(store, path, inodeHint, cred, create); });
}

KI_EXPORT char *KIPersistentIDStoreGetRealPathForOid(KIPersistentIDStoreRef store, oid_t oid,
                                                     char *buf, const QVCredential *cred) noexcept {
    return call(__func__, nullptr, [&] { return ki::psid_store_real_path(store, oid, buf, cred); });
}

KI_EXPORT char *KIPersistentIDStoreGetFastPathForOid(KIPersistentIDStoreRef store, oid_t oid,
                                                     char *buf, const QVCredential *cred) noexcept {
    return call(__func__, nullptr, [&] { return ki::psid_store_fast_path(store, oid, buf, cred); });
}

KI_EXPORT void KIPersistentIDStoreRename(KIPersistentIDStoreRef store, const char *oldPath,
                                         const char *newPath, const QVCredential *cred) noexcept {
    call(__func__, [&] { ki::psid_store_rename(store, oldPath, newPath, cred); });
}

KI_EXPORT void KIPersistentIDStoreDelete(KIPersistentIDStoreRef store, oid_t oid,
                                         const QVCredential *cred) noexcept {
    call(__func__, [&] { ki::psid_store_delete(store, oid, cred); });
}

KI_EXPORT int KIPersistentIDStoreSetRootPath(KIPersistentIDStoreRef store,
                                             const char *path) noexcept {
    return call(__func__, -1, [&] { return ki::psid_store_set_root_path(store, path); });
}

KI_EXPORT int KIPersistentIDStoreSync(KIPersistentIDStoreRef store,
                                      const QVCredential *cred) noexcept {
    return ki::api::call_errno(__func__, [&] { return ki::psid_store_sync(store, cred); });
}

KI_EXPORT Boolean KIPersistentIDStoreSupportsDirMap(KIPersistentIDStoreRef store) noexcept {
    return ki::psid_store_supports_dir_map(store);
}

KI_EXPORT Boolean KIPersistentIDStoreCheckAccessAndScopesForOIDs(
    KIPersistentIDStoreRef store, TSIndex count, oid_t *oids, char **scopes, TSIndex scopeCount,
    char *access, KIUserCtxRef user, Boolean *cancel, uint8_t **map, Boolean existenceOnly,
    Boolean smallBatches, Boolean sandboxPostCheck) noexcept {
    return call(__func__, Boolean(false), [&]() -> Boolean {
        return ki::psid_store_check_access(store, count, oids, scopes, scopeCount, access, user,
                                           cancel, map, existenceOnly, smallBatches,
                                           sandboxPostCheck);
    });
}

KI_EXPORT Boolean KIPersistentIDStoreGetRetrovanePath(KIPersistentIDStoreRef store, oid_t oid,
                                                      Boolean a, Boolean b, TSStringRef path,
                                                      char *out, TSAbsoluteTime *date,
                                                      TSArrayRef *snapshots) noexcept {
    return call(__func__, Boolean(false), [&]() -> Boolean {
        return ki::psid_store_retrovane_path(store, oid, a, b, path, out, date, snapshots);
    });
}

KI_EXPORT oid_t KIPersistentIDStoreGetParentForOid(KIPersistentIDStoreRef store,
                                                   oid_t oid) noexcept {
    return call(__func__, kKIPersistentIDStoreNoParent,
                [&] { return ki::psid_store_parent(store, oid); });
}

KI_EXPORT uint32_t KIPersistentIDStoreGetOidPathForPath(KIPersistentIDStoreRef store,
                                                        const char *path, uint64_t unused,
                                                        oid_t *out, Boolean includeSelf) noexcept {
    return call(__func__, uint32_t(0), [&] {
        return ki::psid_store_oid_path_for_path(store, path, unused, out, includeSelf);
    });
}

KI_EXPORT int KIPersistentIDStoreGetOidPathForOid(KIPersistentIDStoreRef store, oid_t oid,
                                                  oid_t *out, Boolean includeSelf,
                                                  uint32_t *count) noexcept {
    return call(__func__, -1, [&] {
        return ki::psid_store_oid_path_for_oid(store, oid, out, includeSelf, count);
    });
}

KI_EXPORT Boolean KIPersistentIDStoreVetPath(KIPersistentIDStoreRef store, const char *path,
                                             dev_t dev) noexcept {
    return call(__func__, Boolean(false),
                [&]() -> Boolean { return ki::psid_store_vet_path(store, path, dev); });
}

KI_EXPORT Boolean KIPersistentIDStoreIsLocal(KIPersistentIDStoreRef store) noexcept {
    return ki::psid_store_is_local(store);
}

}  // extern "C"
