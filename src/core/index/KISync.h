// Sync of an index: the eight store callbacks the content-index bulk sync drives, the sync work
// function, the directory-overlay and localized-terms files it writes, and the recovery completion.
// Lock order: the index's syncLock, then (inside the bulk sync) every content index's locks, then
// the object store's mutex, the reverse store's two locks and the object store's rwlock; schlock
// only for the exhausted remappings, never while holding a store lock.
#pragma once

#include <kestrum/KestrumIndex.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "contentindex/ContentIndexCommon.h"
#include "core/index/KestrumIndex.h"
#include "paths/FileTree_Overlay.h"

struct fd_ptr;
struct store_stream_t;
struct ki_journal_sync_set;

// A sync request (heap, zero-filled, owned by the queued work; freed by syncIndex).
struct ki_sync_ctx {
    KIRef index = nullptr;
    void (*willSync)(void *context, KIIndexCounts counts) = nullptr;          // slot 1
    void (*synced)(void *context, int zero, KIIndexCounts counts) = nullptr;  // slot 0
    void *hostContext = nullptr;
    fd_ptr *journal = nullptr;  // deleted once the sync committed; released by syncIndex
    // The attribute journals detached for this sync: deleted after its commit, else given back.
    ki_journal_sync_set *journals = nullptr;
    bool force = false;                   // sync even when the index is clean
    ki_dispatch_group_t group = nullptr;  // the vacuum form's merge check
    uint32_t word = 0;
};

// The callbacks' context: on the syncing thread's stack for one bulk sync or close.
struct ki_sync_callback_ctx {
    void (*willSync)(void *context, KIIndexCounts counts) = nullptr;
    void (*synced)(void *context, int zero, KIIndexCounts counts) = nullptr;
    void *hostContext = nullptr;
    datastore_info *store = nullptr;
    KIRef index = nullptr;
    bool syncDirtyChunks = false;  // fast flush and close: journal the dirty chunks
    bool finalChunks = false;      // close only
    ContentIndexList *syncSet = nullptr;
    ContentIndexList *liveSet = nullptr;
};

extern const CISyncCallbacks ki_sync_callbacks_proto;

// The three ways a context is filled: a full sync (from a request), a fast flush (from the host's
// table) and the close at shutdown (no notifications).
ki_sync_callback_ctx ki_sync_context_full(KIRef index, const ki_sync_ctx *request);
ki_sync_callback_ctx ki_sync_context_fast(KIRef index);
ki_sync_callback_ctx ki_sync_context_close(KIRef index);
CISyncCallbacks ki_sync_callbacks(ki_sync_callback_ctx *context);

// The 96-byte record the host's notifications take: counters 2, 5, 8, 1, 4, 7, 0, 3, 6, 10, 11, 12.
KIIndexCounts ki_host_counts(const CIDocCounts &counts);

// A new request carrying the host's notifications (none without a table).
ki_sync_ctx *ki_sync_request_create(KIRef index);
void ki_sync_request_free(ki_sync_ctx *request);

// The work function of a full sync (Flush queue). Frees the request.
void syncIndex(void *request, Boolean canceled);

// The first full sync of a created index (its stores and content indexes get their shadows): 0 or
// the bulk sync's error.
int ki_sync_new_index(KIRef index);

// The property cache and sizes before a sync or close (a stored change marks the store dirty).
void ki_sync_store_metadata(KIRef index);

// Writes "dirStore.overlay": the sync-set and live-set positions (1-based) of the content
// indexes whose ids are pending, each list ended by 0, then every recorded move whose new path is
// not empty, then two zeros. 0 or the stream's error.
int ki_write_overlay_file(int dirfd, const ContentIndexList *syncSet,
                          const ContentIndexList *liveSet, const std::vector<uint32_t> &pending,
                          DirectoryOverlayRef overlay);
// Writes "tmp.kestrum.loc" (tag 10, UUID, terms); a file that cannot be streamed is deleted.
void ki_write_localized_terms(KIRef index);

// Drops the recovery store and deletes "store.db.recover" and ".store.db.recover" (after a
// committed sync only: until then reimports still read the copy).
void ki_complete_recovery(KIRef index);

// The remapping metadata of every decoded remapping, in order (owned by the caller).
TSMutableArrayRef ki_copyRemappingMetadatas(KIRef index);

// Detaches the index's attribute journals into the request (every update recorded so far is then
// in what the sync commits).
void ki_sync_detach_journals(ki_sync_ctx *request);
// Deletes each exhausted remapping's file and frees the list (NULL: nothing).
void ki_sync_delete_exhausted(KIRef index, std::vector<ContentIndexRemappingRef> *list);

namespace ki::testing {
// Called with each callback's name as it is entered (NULL: none).
extern void (*gSyncCallbackTrace)(const char *name);
// When set, the store's sync step fails with this error (0: none).
extern std::atomic<int> gSyncInjectError;
}  // namespace ki::testing
