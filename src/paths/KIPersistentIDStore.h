// Persistent-id store objects (runtime class "KI_PersistentIDStore"): one table of 17 operation
// slots per store, copied from its kind's template and completed by the defaults, behind the
// exported KIPersistentIDStore... family. The object has no lock: each kind guards its own data,
// and the closed flag is written once.
#pragma once

#include <host/QVCredential.h>
#include <host/Tessel.h>
#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KITypes.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace ki {

// The operation slots, in table order. Signatures are those the exported calls document; cred is
// the identity file-system work runs as (NULL: the process's).
struct PSIDOps {
    void (*destruct)(KIPersistentIDStoreRef store);
    char *(*oid_to_path)(KIPersistentIDStoreRef store, oid_t oid, char *buf,
                         const QVCredential *cred);
    char *(*fast_oid_to_path)(KIPersistentIDStoreRef store, oid_t oid, char *buf,
                              const QVCredential *cred);
    oid_t (*path_to_oid)(KIPersistentIDStoreRef store, const char *path, uint64_t inodeHint,
                         const QVCredential *cred, int create);
    uint32_t (*path_to_oid_path)(KIPersistentIDStoreRef store, const char *path, uint64_t unused,
                                 oid_t *out, Boolean includeSelf, const QVCredential *cred,
                                 Boolean create);
    int (*set_root_path)(KIPersistentIDStoreRef store, const char *path);
    Boolean (*check_perms)(KIPersistentIDStoreRef store, TSIndex count, const oid_t *oids,
                           char *access, TSIndex scopeCount, char **scopes, KIUserCtxRef user,
                           const Boolean *cancel, uint8_t **map, Boolean existenceOnly,
                           Boolean smallBatches, Boolean sandboxPostCheck);
    int (*sync)(KIPersistentIDStoreRef store, const QVCredential *cred);
    void (*rename)(KIPersistentIDStoreRef store, const char *oldPath, const char *newPath,
                   const QVCredential *cred);
    void (*delete_item)(KIPersistentIDStoreRef store, oid_t oid, const QVCredential *cred);
    void (*close)(KIPersistentIDStoreRef store);
    uint8_t supportsDirMap;
    oid_t (*oid_to_parent)(KIPersistentIDStoreRef store, oid_t oid, const QVCredential *cred);
    int (*oid_to_oid_path)(KIPersistentIDStoreRef store, oid_t oid, oid_t *out, Boolean includeSelf,
                           const QVCredential *cred, uint32_t *count);
    Boolean (*getrvpath)(KIPersistentIDStoreRef store, oid_t oid, Boolean a, Boolean b,
                         TSStringRef path, char *out, TSAbsoluteTime *date, TSArrayRef *snapshots);
    Boolean (*vet_path)(KIPersistentIDStoreRef store, const char *path, dev_t dev);
    uint8_t remote;
};

}  // namespace ki

struct __KIPersistentIDStore {
    TSRuntimeBase base;
    void *kindData;            // the kind's record; freed by ops.destruct
    QVCredential *credential;  // heap copy of the volume's credential, or NULL
    ki::PSIDOps ops;
    std::atomic<bool> closed;  // set once by KIPersistentIDStoreClose
};

namespace ki {

constexpr size_t kPathSize = kKIPersistentIDStorePathSize;
constexpr uint32_t kMaxOidPath = kKIPersistentIDStoreMaxOidPath;
constexpr oid_t kRootOid = 2;
constexpr oid_t kNoParent = kKIPersistentIDStoreNoParent;

TSTypeID psid_store_type_id();

// The exported family's bodies (src/api wraps them).
[[nodiscard]] KIPersistentIDStoreRef psid_store_create(TSAllocatorRef allocator, int dirFd,
                                                       const KIVolumeParams *volume,
                                                       const KIVolumeParams *second, int flags);
void psid_store_close(KIPersistentIDStoreRef store);
const QVCredential *psid_store_credential(KIPersistentIDStoreRef store);
oid_t psid_store_oid_for_path(KIPersistentIDStoreRef store, const char *path, uint64_t inodeHint,
                              const QVCredential *cred, int create);
char *psid_store_real_path(KIPersistentIDStoreRef store, oid_t oid, char *buf,
                           const QVCredential *cred);
char *psid_store_fast_path(KIPersistentIDStoreRef store, oid_t oid, char *buf,
                           const QVCredential *cred);
void psid_store_rename(KIPersistentIDStoreRef store, const char *oldPath, const char *newPath,
                       const QVCredential *cred);
void psid_store_delete(KIPersistentIDStoreRef store, oid_t oid, const QVCredential *cred);
int psid_store_set_root_path(KIPersistentIDStoreRef store, const char *path);
int psid_store_sync(KIPersistentIDStoreRef store, const QVCredential *cred);
bool psid_store_supports_dir_map(KIPersistentIDStoreRef store);
bool psid_store_check_access(KIPersistentIDStoreRef store, TSIndex count, const oid_t *oids,
                             char **scopes, TSIndex scopeCount, char *access, KIUserCtxRef user,
                             const Boolean *cancel, uint8_t **map, bool existenceOnly,
                             bool smallBatches, bool sandboxPostCheck);
bool psid_store_retrovane_path(KIPersistentIDStoreRef store, oid_t oid, bool a, bool b,
                               TSStringRef path, char *out, TSAbsoluteTime *date,
                               TSArrayRef *snapshots);
oid_t psid_store_parent(KIPersistentIDStoreRef store, oid_t oid);
uint32_t psid_store_oid_path_for_path(KIPersistentIDStoreRef store, const char *path,
                                      uint64_t unused, oid_t *out, bool includeSelf);
int psid_store_oid_path_for_oid(KIPersistentIDStoreRef store, oid_t oid, oid_t *out,
                                bool includeSelf, uint32_t *count);
bool psid_store_vet_path(KIPersistentIDStoreRef store, const char *path, dev_t dev);
bool psid_store_is_local(KIPersistentIDStoreRef store);

// Turns an access byte that is outside the scopes (3 or 5) into 0 when the sandbox of the user's
// client lets it read the item. paths: the path of the first such entry, or NULL to take each
// from slot 1. Only for contexts with a credential; forbidden items stay forbidden.
void KIPersistentIDStoreSandboxPostCheck(KIPersistentIDStoreRef store, KIUserCtxRef user,
                                         const oid_t *oids, const char *paths, uint8_t *access,
                                         TSIndex count);

}  // namespace ki

namespace ki::testing {
// When set, told the size of each batch the native kinds' access check works through, in order.
// NULL in production.
extern void (*native_check_batch_observer)(TSIndex size);
}  // namespace ki::testing
