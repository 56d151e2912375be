// Persistent-id stores: map the object ids of one volume to paths, parents and chains of ancestor
// ids, and back, and check which of a batch of ids a user may read. One store per volume, made
// with KIPersistentIDStoreCreate, closed with KIPersistentIDStoreClose and freed with TSRelease.
// Id 2 is always the volume root; ids 0 and 1 are never items.
#ifndef KESTRUM_KIPERSISTENTIDSTORE_H
#define KESTRUM_KIPERSISTENTIDSTORE_H

#include <host/QVCredential.h>
#include <host/Tessel.h>
#include <kestrum/KITypes.h>
#include <sys/types.h>

KI_EXTERN_C_BEGIN

// The caller's record of a volume.
typedef struct KIVolumeParams {
    uint32_t firstWord;              // not read by the stores
    int32_t volumeFd;                // an open directory of the volume's root; -1 for none
    uint32_t serverPort;             // the metadata server's persistent-id service; 0 for none
    uint32_t throttledServerPort;    // the same service for throttled callers
    uint8_t volumeData[80];          // kept by the 64-bit-id kind
    uint32_t volumeWord;             // kept by the native and remote kinds
    uint32_t deviceNumber;           // the volume's dev_t
    int16_t volumeRefNum;            // of the legacy file manager
    uint32_t fileSystemId[2];        // for the path-from-id call
    uint16_t capabilities;           // kKIVolumeCap...
    const QVCredential *credential;  // the volume owner's credential, or NULL
    uint64_t lastWord;               // not read by the stores
} KIVolumeParams;

// Capability bits of KIVolumeParams.
enum {
    kKIVolumeCapBulkAccess = 0x8,   // ids the bulk access check understands
    kKIVolumeCapIdPaths = 0x10,     // the volume resolves id-addressed paths
    kKIVolumeCapNodeIds64 = 0x100,  // 64-bit ids resolved by node-id lookup
};

// Flags of KIPersistentIDStoreCreate.
enum {
    kKIPersistentIDStoreNoDirMap = 0x1,    // the store reports no directory map
    kKIPersistentIDStoreCreateFile = 0x2,  // the table-backed kind may create "psid.db"
};

// Access codes, one byte per id, written by the access check.
enum {
    kKIAccessVisible = 0,
    kKIAccessForbidden = 1,
    kKIAccessMissing = 2,
    kKIAccessOutOfScopeFS = 3,    // outside the scopes, decided by the file system or server
    kKIAccessOutOfScopePath = 5,  // outside the scopes, decided by comparing paths
};

// Path buffers of the lookups hold this many bytes.
enum { kKIPersistentIDStorePathSize = 1024 };
// Chains of ancestor ids (item, parents upwards, 2) hold at most this many ids.
enum { kKIPersistentIDStoreMaxOidPath = 520 };

// What the parent lookup answers for an id it does not know.
#define kKIPersistentIDStoreNoParent ((oid_t)-1)

KI_EXPORT TSTypeID KI_PersistentIDStoreGetTypeID(void) KI_NOEXCEPT;

// The store for a volume: the kind follows from the volume record (descriptor, server port,
// capabilities); dirFd is the index directory for the table-backed kind ("psid.db"), -1 for none.
// second: a further record whose credential serves when the volume's kind takes one from there.
// NULL when no store can be made; the thread's error text says why.
KI_EXPORT KIPersistentIDStoreRef KIPersistentIDStoreCreate(TSAllocatorRef allocator, int dirFd,
                                                           KIVolumeParams *volume,
                                                           KIVolumeParams *second,
                                                           int flags) KI_NOEXCEPT;
// Once closed, the lookups answer neutrally (NULL, 0, -1) without reaching the store's kind.
KI_EXPORT void KIPersistentIDStoreClose(KIPersistentIDStoreRef store) KI_NOEXCEPT;
// The store's copy of the volume credential, or NULL.
KI_EXPORT const QVCredential *KIPersistentIDStoreGetCredential(KIPersistentIDStoreRef store)
    KI_NOEXCEPT;

// Lookups. cred: the identity the file-system work runs as, NULL for the process's. Paths are
// absolute; "." and ".." components are refused. buf holds kKIPersistentIDStorePathSize bytes.
// 0 when unknown (or, with create, not creatable).
KI_EXPORT oid_t KIPersistentIDStoreGetOIDForCPath(KIPersistentIDStoreRef store, const char *path,
                                                  uint64_t inodeHint, const QVCredential *cred,
                                                  int create) KI_NOEXCEPT;
// buf, or NULL with errno.
KI_EXPORT char *KIPersistentIDStoreGetRealPathForOid(KIPersistentIDStoreRef store, oid_t oid,
                                                     char *buf,
                                                     const QVCredential *cred) KI_NOEXCEPT;
// A cheap path; where the kind allows, an id-addressed one. buf, or NULL with errno.
KI_EXPORT char *KIPersistentIDStoreGetFastPathForOid(KIPersistentIDStoreRef store, oid_t oid,
                                                     char *buf,
                                                     const QVCredential *cred) KI_NOEXCEPT;
// The item keeps its id; its descendants follow it. A move into its own subtree is refused.
KI_EXPORT void KIPersistentIDStoreRename(KIPersistentIDStoreRef store, const char *oldPath,
                                         const char *newPath, const QVCredential *cred) KI_NOEXCEPT;
KI_EXPORT void KIPersistentIDStoreDelete(KIPersistentIDStoreRef store, oid_t oid,
                                         const QVCredential *cred) KI_NOEXCEPT;
// 0, or -1 for a path of more than kKIPersistentIDStorePathSize bytes.
KI_EXPORT int KIPersistentIDStoreSetRootPath(KIPersistentIDStoreRef store,
                                             const char *path) KI_NOEXCEPT;
// Makes every change so far durable. 0 or an error number; -1 when the store is not open.
KI_EXPORT int KIPersistentIDStoreSync(KIPersistentIDStoreRef store,
                                      const QVCredential *cred) KI_NOEXCEPT;
KI_EXPORT Boolean KIPersistentIDStoreSupportsDirMap(KIPersistentIDStoreRef store) KI_NOEXCEPT;

// One access code per id into access (entries non-zero on entry are left alone by the local
// checks). scopes: absolute directory paths; an item is inside a scope when its path is the
// scope or lies below it, compared on whole components. cancel: polled, may be NULL. map: the
// caller's 64 KiB bitmap of directory ids, or NULL; *map NULL lets a check create it (unmap
// 64 KiB when done). False when the check could not decide; the bytes are then set as
// documented (1 on a cancel or a credential failure).
KI_EXPORT Boolean KIPersistentIDStoreCheckAccessAndScopesForOIDs(
    KIPersistentIDStoreRef store, TSIndex count, oid_t *oids, char **scopes, TSIndex scopeCount,
    char *access, KIUserCtxRef user, Boolean *cancel, uint8_t **map, Boolean existenceOnly,
    Boolean smallBatches, Boolean sandboxPostCheck) KI_NOEXCEPT;

// Backup-snapshot paths: a salient path (machine address, snapshot volume UUID, path inside the
// volume) for an item (a and b false), for a path inside the item's snapshot volume (a), or for a
// snapshot path given as path (b: also its date and, when asked, the snapshots holding it).
KI_EXPORT Boolean KIPersistentIDStoreGetRetrovanePath(KIPersistentIDStoreRef store, oid_t oid,
                                                      Boolean a, Boolean b, TSStringRef path,
                                                      char *out, TSAbsoluteTime *date,
                                                      TSArrayRef *snapshots) KI_NOEXCEPT;

// The parent of an id, 0 for the root where the kind says so, kKIPersistentIDStoreNoParent when
// unknown.
KI_EXPORT oid_t KIPersistentIDStoreGetParentForOid(KIPersistentIDStoreRef store,
                                                   oid_t oid) KI_NOEXCEPT;
// The chain of a path into out (kKIPersistentIDStoreMaxOidPath ids): the item (with
// includeSelf), its parents upwards, then 2. Creates missing entries. The count of ids; 0 on
// failure.
KI_EXPORT uint32_t KIPersistentIDStoreGetOidPathForPath(KIPersistentIDStoreRef store,
                                                        const char *path, uint64_t unused,
                                                        oid_t *out,
                                                        Boolean includeSelf) KI_NOEXCEPT;
// The chain of an id, as above; *count receives the ids written (0 first). 0 or an error
// number; -1 (0xFFFFFFFF) for a NULL or closed store or a kind without chains.
KI_EXPORT int KIPersistentIDStoreGetOidPathForOid(KIPersistentIDStoreRef store, oid_t oid,
                                                  oid_t *out, Boolean includeSelf,
                                                  uint32_t *count) KI_NOEXCEPT;
// Whether the path still lies on the volume of device dev.
KI_EXPORT Boolean KIPersistentIDStoreVetPath(KIPersistentIDStoreRef store, const char *path,
                                             dev_t dev) KI_NOEXCEPT;
// False for NULL and for stores whose answers come from the metadata server.
KI_EXPORT Boolean KIPersistentIDStoreIsLocal(KIPersistentIDStoreRef store) KI_NOEXCEPT;

KI_EXTERN_C_END

#endif
