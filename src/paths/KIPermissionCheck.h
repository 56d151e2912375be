// Permission checks of batches of object ids for a user context: answered from the context's
// caches where they can be, the rest by the persistent-id store's access check, one verdict byte
// per id (0 visible, 1 hidden), with the new answers fed back to the caches and process-wide
// hit/miss statistics. Any number of threads may check at once; the caches lock themselves.
#pragma once

#include <host/Tessel.h>
#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KITypes.h>
#include <kestrum/RLEOIDArray.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ki {

// What a check reads of the index object it runs for.
struct PermissionIndex {
    KIPersistentIDStoreRef store = nullptr;
    int dirFd = -1;               // the index directory, the working directory while codes map
    bool hasUpdateQueue = false;  // missing items are reported only then
};

// Told of each item the store reports missing: the entry's index in the caller's batch and its id.
typedef void (*ki_MissingItemHandler)(void *context, TSIndex index, oid_t oid);

// Process-wide statistics, added atomically, read without a lock.
extern std::atomic<uint32_t> ki_stats_perm_cache_hit_count;
extern std::atomic<uint32_t> ki_stats_perm_cache_hit_millis;
extern std::atomic<uint32_t> ki_stats_perm_cache_miss_count;
extern std::atomic<uint32_t> ki_stats_perm_cache_miss_millis;

// Reads the four statistics; true.
bool ki_get_perm_cache_stats(uint32_t *hitCount, uint32_t *hitMillis, uint32_t *missCount,
                             uint32_t *missMillis);

// Every verdict starts at 1. With a user context, only one that is permission-checked can see
// anything. Without one, nothing is visible unless the caller says it is trusted (its own work,
// not a user's): then items outside any scope list are visible and scoped items go to the store
// under the process identity. scopes: strings (scope paths), one-element arrays of a string, or
// groups [include, exclude...]. A sandboxed check takes its one scope from the context's sandbox
// path and may not be given scopes. 0, or EINVAL for bad arguments or a sandboxed check with
// scopes (every verdict 1). Existence-only answers never enter the permission caches, which
// later read checks trust.
[[nodiscard]] int checkAccessAndScopesForOIDs(const PermissionIndex *index, KIUserCtxRef user,
                                              RLEOIDArrayRef interesting, size_t count,
                                              const oid_t *oids, char *verdicts, TSArrayRef scopes,
                                              const Boolean *cancel, ki_MissingItemHandler handler,
                                              void *handlerContext, Boolean bypassCache,
                                              Boolean existenceOnly, Boolean trusted,
                                              Boolean preheat, Boolean sandboxed);

// No scopes; sandboxed when the context has a sandbox path.
[[nodiscard]] int checkAccessForOIDs(size_t count, const oid_t *oids, char *verdicts,
                                     KIUserCtxRef user, const PermissionIndex *index,
                                     const Boolean *cancel, Boolean existenceOnly, Boolean trusted);

// As checkAccessForOIDs for warming the caches: small store batches, no statistics; every item
// found missing joins missing (when given).
[[nodiscard]] int checkAccessForPreheat(size_t count, const oid_t *oids, char *verdicts,
                                        KIUserCtxRef user, const PermissionIndex *index,
                                        const Boolean *cancel, Boolean existenceOnly,
                                        RLEOIDMutableArrayRef missing, Boolean trusted);

// One pass over one flat list of scope paths; verdicts of visible entries become 0, the others
// are left as they are. 0, or EINVAL for a sandboxed pass given scopes (nothing changed).
[[nodiscard]] int inner_checkAccessAndScopesForOIDs(
    const PermissionIndex *index, KIUserCtxRef user, RLEOIDArrayRef interesting, size_t count,
    const oid_t *oids, char *verdicts, char **scopes, TSIndex scopeCount, const Boolean *cancel,
    ki_MissingItemHandler handler, void *handlerContext, Boolean bypassCache, Boolean existenceOnly,
    Boolean preheat, Boolean useScopeCache, Boolean sandboxed, Boolean trusted);

// The store's access check for an index. map: a 64 KiB data object whose bytes serve as the
// directory bitmap, or NULL (a bitmap the check makes is then unmapped afterwards).
bool ki_checkAccessAndScopesForOIDs(const PermissionIndex *index, TSIndex count, const oid_t *oids,
                                    char **scopes, TSIndex scopeCount, char *access,
                                    KIUserCtxRef user, const Boolean *cancel, TSMutableDataRef map,
                                    bool existenceOnly, bool smallBatches, bool sandboxPostCheck);

}  // namespace ki
