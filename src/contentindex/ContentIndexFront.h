// The content-index front end of the current format: opening a store's two lists of content
// indexes, moving an unopened index's head to a requested state, the bulk sync of both lists with
// the object store's callbacks, and closing. Guarded entry points skip an index whose valid word
// is 0 and turn a fault on its mappings into their failure value.
//
// Lock order of a bulk sync: every gathered index's flushMutex (gathering order), the pre-lock of
// every index, the sync lock of every index, then lock_datastore; released in reverse.
#pragma once

#include <cstdint>

#include "base/KICancel.h"
#include "contentindex/CIMetaInfo.h"
#include "contentindex/ContentIndex.h"

// A list of content indexes in document-id order with the position of its writable index (-1
// none). The list owns the indexes it holds.
struct CIBulkList {
    ContentIndexPtr *indexes = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
    int32_t writable = -1;
};
[[nodiscard]] bool CIBulkListAppend(CIBulkList *list, ContentIndexPtr index);
// Frees every index without a sync and empties the list; the array stays. NULL is ignored.
void _CIIndexSetRemoveAllValues(CIBulkList *list);
// Empties the list and frees its array.
void CIBulkListDestroy(CIBulkList *list);

// Open flags of _CIOpenBulk and _CICreateNew.
enum : int {
    kCIBulkOpenCreate = 0x1,           // create "0." and "live.0." when the store has none
    kCIBulkOpenTrustHeads = 0x2,       // open from the heads; without it everything recovers
    kCIBulkOpenRecover = 0x4,          // recovery from the shadow copies allowed
    kCIBulkOpenReadOnly = 0x8,         // read-only; recovery opens the shadows read-only
    kCIBulkOpenFullProperties = 0x10,  // keep full property values
    kCIBulkOpenNoRebuildCheck = 0x20,  // skip the library-version rebuild check
    kCIBulkOpenDirStore = 0x40,        // the indexes have a forward directory store
};

// Results of _CIOpenBulk.
enum : int {
    kCIOpenBulkFailed = -1,
    kCIOpenBulkClean = 0,
    kCIOpenBulkCreated = 1,
    kCIOpenBulkRecovered = 2,
    kCIOpenBulkShadowPending = 3,
};

// A new empty index under prefix (old files of the prefix are removed first); NULL on failure.
ContentIndexPtr _CICreateNew(int dirFd, const char *prefix, uint64_t base, uint32_t transactionId,
                             int openFlags, bool docIdPositions, int32_t version);
// Opens every index the meta info lists: numbered ones ("%d.") into syncList, live ones
// ("live.%d.") into liveList. On failure both lists are empty (except an index created before a
// failed create), the thread's error text says why and the result is -1. timeStamp receives the
// latest of the indexes' time stamps (0 after a failed open), lastValidDocId the highest document
// id kept by a partial recovery.
[[nodiscard]] int _CIOpenBulk(CIMetaInfo *info, CIDocCounts *counts, CIBulkList *syncList,
                              CIBulkList *liveList, int openFlags, const KICancelFlag *cancel,
                              uint64_t *timeStamp, uint64_t *lastValidDocId);
// The first word of "0.indexHead": -1 when it cannot be opened or is shorter than 4 bytes.
int _CIGetVersionForDirectory(int dirFd);
// Moves the head of an unopened index to a requested state (1-4; others do nothing and report
// 0): 0 or an error, the reached state (4 or 2) in *reached, 0 on failure.
[[nodiscard]] int _CIUpdateState(int dirFd, int32_t version, bool withDirStore, bool live,
                                 uint32_t number, uint8_t requested, uint8_t *reached);
// Writes a head's state word in place: 0, 22 for a head of another format, errno (or -1).
[[nodiscard]] int indexUpdateHeader(int dirFd, const char *prefix, int32_t version, uint32_t state);
// 1 dirty, 2 synced with "indexUpdates" pending, 3 shadow pending, 4 clean.
int _CIGetShutdownState(const ContentIndex *index);
// The rebuild rule for one index, by the leading numbers of its creator's and last writer's
// version strings: below 482 (from 400) asks for a rebuild, 482 or more clears it and ends the
// check (true); a creator below 400 defers to the writer; no number leaves the flag.
bool ci_rebuildIndexCheck(const char *creatorBuild, const char *writerBuild, bool *rebuild);
// The leading decimal number of the library's version string that the rebuild check compares
// (an empty string or none: the library's own); tests install another.
void ci_setLibraryVersionForTesting(const char *version);
// Whether the directory takes writes: creates "tmp.can_write.<pid>.<random>" (0600, exclusive,
// links not followed), writes one byte at offset 0, removes it.
bool ci_directoryWritable(int dirFd);

// ---- Bulk sync ----

// The index core's side of a sync, called at fixed points; a NULL entry is skipped.
struct CISyncCallbacks {
    void (*lock_datastore)(void *context);
    void (*unlock_datastore)(void *context);
    int (*sync_datastore)(void *context, int *storeWrote, CIDocCounts counts);
    int (*commit_sync_datastore)(void *context, bool fastOrClose);
    int (*shadow_datastore)(void *context);
    int (*post_shadow_datastore)(void *context);
    void (*commit_shadow)(void *context);
    int (*retire_docs)(void *context, CIDocCounts counts);
    void *context;
};

// Sync modes: 0 full, 1 forced (every index committed and shadowed), 2 close, 4 fast.
enum : uint32_t {
    kCISyncFull = 0,
    kCISyncForced = 1,
    kCISyncClose = kCISyncModeClosing,
    kCISyncFast = kCISyncModeFast,
};

struct CISyncContext;
typedef CISyncContext *CISyncContextPtr;

// One-call sync: create, Sync, CommitData, CommitHeader, retire_docs, Shadow, destroy. 0, 89 when
// canceled (every index stays valid), else the first error (the gathered indexes are then
// invalid).
[[nodiscard]] int _ContentIndexSyncIndexBulk(CIMetaInfo *info, CIBulkList *syncList,
                                             CIBulkList *liveList, uint32_t mode,
                                             const KICancelFlag *cancel, CISyncCallbacks callbacks,
                                             PayloadOutOfSpaceCallback outOfSpace,
                                             void *outOfSpaceContext);
// Mode 4 when fast, else 0.
[[nodiscard]] int _CISyncIndexBulk(CIMetaInfo *info, CIBulkList *syncList, CIBulkList *liveList,
                                   bool fast, const KICancelFlag *cancel, CISyncCallbacks callbacks,
                                   PayloadOutOfSpaceCallback outOfSpace, void *outOfSpaceContext);
// One index as a one-element sync list, no live list.
[[nodiscard]] int _CISyncIndex(CIMetaInfo *info, ContentIndexPtr index, uint32_t mode,
                               const KICancelFlag *cancel, CISyncCallbacks callbacks);

// Always returns a context; a gathering error is kept in it and returned by every step.
CISyncContextPtr _CISyncContextCreate(CIMetaInfo *info, CIBulkList *syncList, CIBulkList *liveList,
                                      uint32_t mode, const KICancelFlag *cancel,
                                      CISyncCallbacks callbacks,
                                      PayloadOutOfSpaceCallback outOfSpace,
                                      void *outOfSpaceContext);
CISyncContextPtr _CICloseContextCreate(CIMetaInfo *info, CIBulkList *syncList, CIBulkList *liveList,
                                       const KICancelFlag *cancel, CISyncCallbacks callbacks);
// A file out-parameter receives the last file the step wrote, for the caller to flush fully;
// when it is NULL the step flushes that file itself.
[[nodiscard]] int _CISyncContextSync(CISyncContextPtr context, fd_ptr **file);
[[nodiscard]] int _CISyncContextCommitData(CISyncContextPtr context, fd_ptr **file,
                                           CIDocCounts *counts);
void _CISyncContextCommitHeader(CISyncContextPtr context);
[[nodiscard]] int _CISyncContextShadow(CISyncContextPtr context, fd_ptr **file);
// The context's recorded error (0 none).
int _CISyncContextError(const CISyncContext *context);
void _CISyncContextDestroy(CISyncContextPtr context);
// Flushes ahead (index_FlushAhead) every writable index of both lists, each under its flush mutex
// alone, so that updates go on meanwhile; 0 or the first error.
[[nodiscard]] int _CIFlushAheadBulk(CIBulkList *syncList, CIBulkList *liveList,
                                    uint64_t minimumBytes, PayloadOutOfSpaceCallback outOfSpace,
                                    void *outOfSpaceContext);
// Writes to disk what the flushes so far left in the payloads and tries of every writable index
// of both lists, each under its flush mutex alone, so that the sync's own writes, under its locks,
// hold only what its flush adds; 0 or the first error.
[[nodiscard]] int _CIWriteBackAheadBulk(CIBulkList *syncList, CIBulkList *liveList);
// True when no index of either list holds anything to sync (or they cannot be gathered).
bool _CIListsClean(CIBulkList *syncList, CIBulkList *liveList);

// Closes both lists: marks every index closing, syncs in close mode unless the meta info is
// read-only, frees the indexes unless keep, empties the lists.
void _CICloseIndexBulk(CIMetaInfo *info, CIBulkList *syncList, CIBulkList *liveList,
                       const KICancelFlag *cancel, bool keep, CISyncCallbacks callbacks);
void _CICloseIndex(CIMetaInfo *info, ContentIndexPtr index, CISyncCallbacks callbacks);
