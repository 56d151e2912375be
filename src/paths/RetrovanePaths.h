// Backup-snapshot paths: recognising a path inside a backup snapshot, its salient form (machine
// address / snapshot volume UUID / path inside the volume), the snapshot's date and the snapshots
// that hold an item. The folder and attribute names are settings (domain "qvs"):
//   "BackupFolderName"              default "Rewinds.rvdb"  (a backup volume)
//   "LocalSnapshotFolderName"       default ".Roamvault"    (local snapshots)
//   "BackupMachineAddressAttribute" default "user.rv.machine-address"  (on a machine folder)
//   "BackupVolumeUUIDAttribute"     default "user.rv.volume-uuid"      (on a volume folder)
//   "BackupSnapshotDateAttribute"   default "user.rv.snapshot-start"   (on a snapshot folder:
//                                    decimal microseconds since 1970)
// The item attributes of the snapshot list are extended attributes "user._kRetrovaneNewest-
// Snapshot<n>" and "user._kRetrovaneOldestSnapshot<n>" holding dates as decimal microseconds
// since 1970.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KIPersistentIDStore.h>

#include <cstddef>

#include "base/KIMutex.h"

namespace ki {

// An offset from the start of a path and a length.
struct RVSpan {
    int offset = 0;
    int length = 0;
};

// Finds the backup folder: machine span = the machine folder's name and its slash; snapshot span
// = from the slash ending the machine folder through the snapshot folder (and, for a snapshot
// "....inProgress", one more level). True when a slash follows the snapshot span (a complete
// snapshot); both spans zero when there is no backup folder.
Boolean _getRVSkipChars(const char *path, RVSpan *snapshot, RVSpan *machine);
// The salient path of path into out (kKIPersistentIDStorePathSize bytes).
Boolean _makeRVSalientPath(const char *path, char *out);
// The snapshot's start date (framework seconds): its date attribute, else the time its folder
// name gives in the default time zone, else 0.
TSAbsoluteTime _getRVSnapshotDate(const char *path, const RVSpan &snapshot);

// Guards every attribute cache.
extern KIMutex gRVCacheLock;

// One-entry caches of folder attributes (process-wide).
struct RVCache {
    char prefix[1024] GUARDED_BY(gRVCacheLock);
    char value[1024] GUARDED_BY(gRVCacheLock);
};
// Reads attributeName of the directory path[0, prefixLength) through cache; a heap string the
// caller frees, or NULL.
char *_get_and_cache_xattr(const char *path, int prefixLength, RVCache *cache,
                           const char *attributeName) EXCLUDES(gRVCacheLock);
// The attribute's value as a heap string (one byte longer, zero-filled); NULL when absent or
// empty.
char *_CopyExtendedAttributeForKey(int fd, const char *name);

// The default backup-snapshot path operation (slot getrvpath).
Boolean DefaultGetRetrovanePath(KIPersistentIDStoreRef store, oid_t oid, Boolean a, Boolean b,
                                TSStringRef path, char *out, TSAbsoluteTime *date,
                                TSArrayRef *snapshots);

}  // namespace ki

namespace ki::testing {
// Reads the settings again and empties both attribute caches.
void rv_reload_settings();
}  // namespace ki::testing
