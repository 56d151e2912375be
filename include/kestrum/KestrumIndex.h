// The exported entry points of the index library.
#ifndef KESTRUM_KESTRUMINDEX_H
#define KESTRUM_KESTRUMINDEX_H

#include <host/Tessel.h>
#include <kestrum/KIPersistentIDStore.h>
#include <kestrum/KITypes.h>
#include <sys/types.h>

KI_EXTERN_C_BEGIN

// Logging and diagnostics.
KI_EXPORT void KISetLogging(uint32_t category, uint32_t level) KI_NOEXCEPT;
KI_EXPORT void KICrashStringInit(char *buffer, uint32_t size) KI_NOEXCEPT;
KI_EXPORT const char *_KIGetErrorString(void) KI_NOEXCEPT;

// File operations supplied by the host. open opens a file of the index directory: (path, open
// flags, mode) returns a descriptor or -1. The other two travel with it wherever it is handed on.
typedef struct KIFileOps {
    int (*open)(const char *path, int flags, int mode);
    void (*op2)(void);
    void (*op3)(void);
} KIFileOps;

// The counts record the sync callbacks receive by value (96 bytes).
typedef struct KIIndexCounts {
    uint64_t counts[12];
} KIIndexCounts;

// A closure the index hands the host to run (slot 10). The record is valid for the call: a host
// that runs the closure later keeps a copy of the two words. Running it is the host's go-ahead; a
// host that declines never runs it.
typedef struct KIIndexClosure {
    void (*function)(void *argument);
    void *argument;
} KIIndexClosure;

// Callbacks through which an index asks its host for things: twelve slots and the host's context.
// Every slot but release is called with the context first; any slot may be NULL (then skipped).
// The index holds the table by reference for its whole life: the host keeps it alive.
typedef struct KIIndexCallbacks {
    void (*synced)(void *context, int zero, KIIndexCounts counts);     // 0: a sync committed
    void (*willSyncStore)(void *context, KIIndexCounts counts);        // 1: before the store sync
    void (*reimport)(void *context, oid_t oid, int one, int zero);     // 2: import an item again
    // 3: the index lets go of the table (a failed open or create, and close).
    void (*release)(const struct KIIndexCallbacks *table);
    void (*unavailable)(void *context, int reason);                    // 4
    // 5: an item must be repaired (kind 0) or reimported (2); true when the host takes it.
    Boolean (*repair)(void *context, oid_t oid, int kind, int duringRebuild);
    void (*activityBegin)(void *context);                              // 6
    void (*activityEnd)(void *context);                                // 7
    uint32_t (*takeHold)(void *context, const char *file, int line, const char *function);  // 8
    void (*dropHold)(void *context, uint32_t token, const char *file, int line,
                     const char *function);                            // 9
    void (*run)(void *context, int one, const KIIndexClosure *closure);  // 10
    // 11: a message trace; the dark-wake trace passes (in dark wake, domain, name, reason,
    // text), the strings as addresses valid for the call.
    void (*trace)(void *context, uint32_t traceId, uint64_t a, uint64_t b, uint64_t c,
                  uint64_t d);                                         // 11
    void *context;
} KIIndexCallbacks;

// Open options.
enum {
    kKIOpenLongCrashWindow = 0x1,  // file-system-only index; no preheat after the open
    kKIOpenCreateFallback = 0x2,   // KICreateIndex may make a fresh index when the open fails
    kKIOpenReadOnly = 0x4,
    kKIOpenNoStores = 0x8,         // no file is opened; the object is only initialised
    kKIOpenLegacy = 0x10,
    kKIOpenLaterGeneration = 0x40,
    kKIOpenNoVolumeForContentIndexes = 0x80,
};

// Opens the index in the directory at path, falling back to a fresh index with
// kKIOpenCreateFallback (not with kKIOpenReadOnly). >= 0 success (1: a fresh index was made),
// negative failure with errno and the error text set. The three totals (documents of kind 0, 1,
// 2) are written only when all three places are given.
KI_EXPORT int KICreateIndex(KIRef *index, TSStringRef path, KIVolumeParams *volume,
                            KIVolumeParams *indexVolume, uint32_t options, uint64_t *total0,
                            uint64_t *total1, uint64_t *total2, KIFileOps fileOps,
                            const KIIndexCallbacks *callbacks,
                            KIPersistentIDStoreRef store) KI_NOEXCEPT;
// Opens an existing index on a private thread. counts receives nine document counts (kind 2, 1,
// 0, each for groups 0, 1, 2). >= 0 success (2: repaired or rebuilt), -1 failure with errno and
// the error text, -2 without a counts place (nothing is opened). cancel: read, never written; a
// non-zero value stops the open with 89.
KI_EXPORT int KIOpenIndex(KIRef *index, int dirFd, KIVolumeParams *volume,
                          KIVolumeParams *indexVolume, uint32_t options, uint64_t *counts,
                          KIFileOps fileOps, const KIIndexCallbacks *callbacks,
                          KIPersistentIDStoreRef store, const int32_t *cancel) KI_NOEXCEPT;
// Makes a fresh, empty index in the directory: the initialisation's result (>= 0) or -1.
KI_EXPORT int KICreateNewIndex(KIRef *index, int dirFd, KIVolumeParams *volume,
                               KIVolumeParams *indexVolume, uint32_t options, KIFileOps fileOps,
                               const KIIndexCallbacks *callbacks, KIPersistentIDStoreRef store,
                               const int32_t *cancel) KI_NOEXCEPT;
// Stops the index's work queues and frees the index (NULL: nothing). 0, or -1 with errno for an
// object that is no index.
KI_EXPORT int KICloseIndex(KIRef index) KI_NOEXCEPT;
// Shutdown: callback (context, 0) once this request shut the index down, (context, -1) at once
// when the index is shutting down or shut down already. A close after it only waits.
typedef void (*KIShutdownIndexCallback)(void *context, int result);
KI_EXPORT void KIShutdownIndex(KIRef index, KIShutdownIndexCallback callback,
                               void *context) KI_NOEXCEPT;
// The process is about to exit: every spindle's indexes are shut down together; a close
// afterwards waits for that and leaves the index allocated.
KI_EXPORT void KIProcessTerminating(void) KI_NOEXCEPT;
// Durability. Each queues its work after every update already queued and returns false (nothing
// queued) for an index without a store or queues: a full sync; a fast flush for a likely stop; a
// sync only when something is dirty, with a merge check; a forced full sync on this thread,
// true only when it committed.
KI_EXPORT Boolean KISyncIndex(KIRef index) KI_NOEXCEPT;
KI_EXPORT Boolean KISyncIndexForLikelyShutdown(KIRef index) KI_NOEXCEPT;
KI_EXPORT Boolean KISyncIndexVaccuumIfNeeded(KIRef index) KI_NOEXCEPT;
KI_EXPORT Boolean _KIFlushAndSyncIndex(KIRef index) KI_NOEXCEPT;
// The recover scan time (seconds since 1970), 0 when none.
KI_EXPORT uint64_t _KIGetRecoverTimeStamp(KIRef index) KI_NOEXCEPT;
// True when the index was not created by this generation of the library.
KI_EXPORT Boolean _KIModifiedByVarnel(KIRef index) KI_NOEXCEPT;

// Properties kept in the index's metadata object. Setting NULL or the null object removes the
// key; a read-only index or one without an object store ignores the call. Copies return a
// retained value (or immutable dictionary), NULL when there is none or for a bad argument.
KI_EXPORT void KISetProperty(KIRef index, TSStringRef key, TSTypeRef value) KI_NOEXCEPT;
KI_EXPORT TSTypeRef KICopyProperty(KIRef index, TSStringRef key) KI_NOEXCEPT;
KI_EXPORT TSDictionaryRef KICopyProperties(KIRef index) KI_NOEXCEPT;
// The store cookie: the UUID naming the index's object store (held by the index; NULL for a bad
// index). Setting it to a UUID stores it in the metadata object.
KI_EXPORT TSUUIDRef KIGetStoreCookie(KIRef index) KI_NOEXCEPT;
KI_EXPORT void KISetStoreCookie(KIRef index, TSUUIDRef uuid) KI_NOEXCEPT;
KI_EXPORT Boolean KIHasPersistentStoreCookie(KIRef index) KI_NOEXCEPT;
// Calls callback (context, bytes) once with the index's size on disk (0 when it cannot be had).
// EINVAL for a bad index or no callback (the callback is then not called).
typedef void (*KISizeCallback)(void *context, uint64_t size);
KI_EXPORT int KICalculateSize(KIRef index, KISizeCallback callback, void *context) KI_NOEXCEPT;
// The largest object id of the store (and of the recovery store), -1 without one.
KI_EXPORT int64_t KIGetLargestOid(KIRef index) KI_NOEXCEPT;
// The host's signal that the index has been idle for a while.
KI_EXPORT void KIIndexInactive(KIRef index) KI_NOEXCEPT;
// Queues a recount of the accumulated sizes (threshold 0: always; else when their sum exceeds it).
KI_EXPORT void KIRecomputeSizes(KIRef index, off_t threshold) KI_NOEXCEPT;
// Saves the object store's page cache to fd at *offset (advanced), and restores it in a later
// process: 0 or an error number (EINVAL for a bad argument; 96 for data that does not fit an
// index without a store).
KI_EXPORT int KISerializeCacheData(KIRef index, int fd, off_t *offset) KI_NOEXCEPT;
KI_EXPORT int KIRestoreCacheData(KIRef index, int fd, off_t *offset, void *unused, uint64_t a,
                                 uint64_t b) KI_NOEXCEPT;
// For each of count items a read-only descriptor of its cached text, or -1 (refused, no cache
// file). The caller closes them. 0, or EINVAL for a bad argument.
KI_EXPORT int ki_textcache_fds_for_oids(KIRef index, KIUserCtxRef user, uint32_t count,
                                        const oid_t *oids, int *fds) KI_NOEXCEPT;

// Fault guard. Serves one exception message for a host that receives on the port itself.
typedef Boolean (*handler_t)(void *request, void *reply);
// Stores the exception port and its message handler; true when the port was created now. Faults
// are caught by signal handlers on this platform: the port is 0 and the handler NULL.
KI_EXPORT Boolean KIGetExceptionPort(uint32_t *port, handler_t *handler) KI_NOEXCEPT;

// Queues an update of the item's attributes (applied later, one at a time, on the index's Set
// Attributes queue). False, with nothing queued, when the user context may not see the item, and
// with errno EINVAL for an index that is not open, attributes that are not a dictionary or a
// user context that is not one.
KI_EXPORT Boolean KISetAttributes(KIRef index, oid_t oid, TSDictionaryRef attributes,
                                  KIUserCtxRef user) KI_NOEXCEPT;
// Marks indexing caught up once every update queued before it has run.
KI_EXPORT void KIIndexingFullyCaughtUp(KIRef index) KI_NOEXCEPT;
// Called once per transfer with the destination's and the source's carried attributes (NULL for
// none), or with both NULL and canceled true when the queue was cancelled.
typedef void (*KITransferCallback)(void *context, TSDictionaryRef destination,
                                   TSDictionaryRef source, Boolean canceled);
// Queues the transfer of source's attributes to destination (a save that replaced the file):
// an unknown destination takes over source's record and document; a known one gains what it
// lacks and is indexed again. keepSource leaves the source in place. False with errno EINVAL for
// an index that is not open or an object id of 0.
KI_EXPORT Boolean KITransferAttributes(KIRef index, oid_t destination, oid_t source,
                                       KITransferCallback callback, void *context,
                                       Boolean keepSource) KI_NOEXCEPT;
// Bulk updates. Every array holds count elements; element 0 of each is a placeholder and the
// entries are elements 1 to count - 1. The completion is called once (canceled true when its
// update was cancelled): with the last entry's update, or at once for a tagged non-importer
// batch and for a call without entries. False, nothing queued and errno EINVAL for an index that
// is not open, a NULL id or dictionary array, or an element that is not a dictionary.
typedef void (*KIBulkSetCompletion)(void *context, Boolean canceled);
KI_EXPORT Boolean KIBulkSetAttributes(KIRef index, const oid_t *oids, const oid_t *parents,
                                      TSIndex count, const TSDictionaryRef *attributes,
                                      const TSDictionaryRef *extras, KIUserCtxRef user,
                                      uint32_t options, int32_t kind,
                                      KIBulkSetCompletion completion, void *context,
                                      const void *tag, int32_t transactionId) KI_NOEXCEPT;

// Deletions, queued in order with the updates: one item, or every id of the list in batches of
// 1024 (the list is copied).
KI_EXPORT void KIDeleteAttributes(KIRef index, oid_t oid) KI_NOEXCEPT;
KI_EXPORT void KIBulkDeleteAttributes(KIRef index, const oid_t *oids, TSIndex count) KI_NOEXCEPT;

// Moves reported by the host (the persistent-id store already has them). A move list is groups
// of 64-bit words: moved id, n, then n words that are skipped; bytes a multiple of 8. False, with
// nothing journalled or queued, for a list that is malformed.
KI_EXPORT Boolean KIMoveFiles(KIRef index, const uint64_t *list, size_t bytes) KI_NOEXCEPT;
KI_EXPORT Boolean KIMoveDirectories(KIRef index, const uint64_t *list, size_t bytes) KI_NOEXCEPT;
// Directories whose children may need fixing (count 0: the fix-up pass alone).
KI_EXPORT void KIPossibleMoves(KIRef index, const oid_t *oids, TSIndex count) KI_NOEXCEPT;
// Lists of groups: head word (the items' parent), n, n ids; a group with n = 0 ends a list.
KI_EXPORT void KIPossibleMovesBulk(KIRef index, const uint64_t *files, size_t filesBytes,
                                   const uint64_t *directories,
                                   size_t directoriesBytes) KI_NOEXCEPT;
// Groups of kind (0 files, 1 directories, 2 check only), n, n ids: misplaced items are moved and
// missing or damaged ones handed to the host's reimport.
KI_EXPORT void KIHealthCheckFiles(KIRef index, const uint64_t *list, size_t bytes) KI_NOEXCEPT;

// Fetches. KIGetAttributes answers [null, [values...]] for one item ([null, null] when the item
// is absent or the user context may not see it). The bulk fetches answer through one batch in
// queue (attributes kind 2, names kind 3, paths kind 0); the id array is borrowed until then and
// its element 0 is a placeholder. Flags 0x100000, 0x400000 and 0x200000 leave out excluded
// contacts, reminders and calendar items.
KI_EXPORT TSTypeRef KIGetAttributes(KIRef index, oid_t oid, KIUserCtxRef user,
                                    TSArrayRef names) KI_NOEXCEPT;
KI_EXPORT KIJobRef KIBulkGetAttributes(KIRef index, const oid_t *oids, TSIndex count,
                                       KIUserCtxRef user, TSArrayRef names, KIResultQueueRef queue,
                                       const void *tag, uint32_t flags) KI_NOEXCEPT;
KI_EXPORT KIJobRef KIBulkGetAttributeNames(KIRef index, const oid_t *oids, TSIndex count,
                                           KIUserCtxRef user, KIResultQueueRef queue,
                                           const void *tag, uint32_t flags) KI_NOEXCEPT;
KI_EXPORT KIJobRef KIBulkGetPath(KIRef index, const oid_t *oids, TSIndex count, KIUserCtxRef user,
                                 KIResultQueueRef queue) KI_NOEXCEPT;
// ---- Transactions, scans and merges ----

// Marks the start of the volume's first indexing (logged with the volume's root).
KI_EXPORT void KIInitialIndexingStarted(KIRef index) KI_NOEXCEPT;
// Cleans up the live indexes of transactions up to lastTransaction (0: all) after the queued
// updates: freezes them, syncs and issues their merges.
KI_EXPORT void KIInitialIndexingEnded(KIRef index, int32_t lastTransaction) KI_NOEXCEPT;
// The newest live index's transaction id (1 for a fresh index), 0 for an index without content
// indexes or NULL.
KI_EXPORT int32_t KIGetMaxTransactionID(KIRef index) KI_NOEXCEPT;
// Announces a transaction and the items it will bring: 0 when taken, -1 with errno (EINVAL) for a
// legacy index, a NULL index or a negative count. Transaction -1 resets the floor to 1.
KI_EXPORT int KISetTransactionCount(KIRef index, int32_t transaction, int64_t count,
                                    int32_t unused) KI_NOEXCEPT;
// Announces a scan of count items; resumes item updates once its live index stands. The
// transaction id the scan goes to, or 0 (errno EINVAL when a fresh live set is asked for while one
// exists, or for a negative count).
KI_EXPORT int32_t KISetScanCount(KIRef index, int64_t count, Boolean newLiveSet) KI_NOEXCEPT;
// Calls completion (argument, canceled) once the work queued before has passed depth queues:
// 1 Set Attributes; 2 hold, Set Attributes; 3 and Flush; 4 and Compaction.
KI_EXPORT void KISynchedOp(KIRef index, int32_t depth, void (*completion)(void *, Boolean),
                           void *argument) KI_NOEXCEPT;
// Runs the whole chain, then clears the emergency state the scans left.
KI_EXPORT void _KIScanQueuesDrained(KIRef index) KI_NOEXCEPT;
// Merge of the live set (live != 0, with vacuum) or the sync set after the queued updates.
KI_EXPORT void _KIIssueMerge(KIRef index, int live) KI_NOEXCEPT;
// Sync and vacuum merge of the whole sync set after the live set moves into it.
KI_EXPORT void _KIIssueFullMerge(KIRef index) KI_NOEXCEPT;
KI_EXTERN_C_END

#endif
