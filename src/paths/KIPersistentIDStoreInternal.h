// Set-up of the kinds of persistent-id store, shared inside src/paths only. Each fills
// store->kindData and store->ops from its template; 0 or an error number (the factory releases the
// store on failure).
#pragma once

#include <kestrum/KIPersistentIDStore.h>

// The table-backed kind over "psid.db" in dirFd (created only with kKIPersistentIDStoreCreateFile).
[[nodiscard]] int ki_init_posix_psid(KIPersistentIDStoreRef store, const KIVolumeParams *volume,
                                     int dirFd, int flags);
// The native-volume kinds: ids, paths and access from the volume's own file system.
[[nodiscard]] int ki_init_qfs_psid(KIPersistentIDStoreRef store, const KIVolumeParams *volume);
[[nodiscard]] int ki_init_oid64_psid(KIPersistentIDStoreRef store, const KIVolumeParams *volume);
// The kinds that ask the metadata server: the remote kind (the persistent-id service answers
// everything) and the hybrid kind (the indexer service answers paths and ids).
[[nodiscard]] int ki_init_remote_psid(KIPersistentIDStoreRef store, const KIVolumeParams *volume);
[[nodiscard]] int ki_init_hybrid_psid(KIPersistentIDStoreRef store, const KIVolumeParams *volume);
