// The content-index interface: every operation the index core and the query engine perform on a
// content index, for both formats. Each compares the index's version with 63 and calls the legacy
// `_KTCI` routine or the current `_CI` one; there is no table of function pointers. The head
// accessors stay plain field reads: they sit in the inner loops of query evaluation.
//
// Lock order: the interface takes no lock of its own; a format routine takes the index's locks in
// the order ContentIndex.h states. A bulk sync holds every gathered index's flush mutex from Create
// to Destroy, taken sync list first, released in reverse.
#pragma once

#include <pthread.h>

#include <cstdint>

#include <host/Tessel.h>
#include <kestrum/RLEOIDArray.h>
#include "base/KICancel.h"
#include "base/KIMutex.h"
#include "common/files/fd_obj.h"
#include "common/valuesets/KIUINTSet.h"
#include "contentindex/CIDocSet.h"
#include "contentindex/CIMetaInfo.h"
#include "contentindex/CIQueryNode.h"
#include "contentindex/ContentIndexCompact.h"
#include "contentindex/ContentIndexFront.h"
#include "contentindex/ContentIndexFrontDocs.h"
#include "contentindex/ContentIndexRemapping.h"
#include "postings/Payload.h"
#include "postings/TermUpdateSet.h"

constexpr uint32_t kContentIndexMagic = 0xBAADFAAD;

// The head both formats' objects begin with, in this order.
struct _ContentIndexHeader {
    uint32_t magic;    // kContentIndexMagic while the object is a live content index
    uint32_t version;  // 63 legacy; 94, 95 or 96 current
    uint8_t valid;     // 0: every operation skips the index and answers its neutral result
    uint32_t shutdownState;
    uint32_t flags;  // 1 updates disabled, 2 read-only, 4 compacted, 8 document-id positions
    uint32_t transactionId;
    uint8_t emergency;
    uint32_t metaGeneration;  // store generation of the last committed head
    uint32_t mergeCount;
    uint32_t id;  // process-unique
    uint64_t headField;
    uint32_t highestMerged;
    int32_t directory;
    uint32_t payloadCount;  // document slots in use, slot 0 included
    uint32_t capacity;
    uint32_t deleteCount;
    uint64_t base;  // interface DocID = base + offset; offset 0 is never a document
};
typedef _ContentIndexHeader *ContentIndexRef;

// Indexes in document-id order. The list owns its array, not the indexes.
struct ContentIndexList {
    ContentIndexRef *items;
    uint32_t count;
    uint32_t capacity;
    int32_t writable;  // position of the writable index, -1 none recorded
};

// Sync modes of ContentIndexSyncIndex.
enum : uint8_t {
    kContentIndexSyncFull = 0,
    kContentIndexSyncForced = 1,
    kContentIndexSyncClose = 2,
    kContentIndexSyncFast = 4,
};

inline bool ci_is_legacy(const _ContentIndexHeader *index) {
    return index->version == uint32_t(kCIVersionLegacy);
}

// ---- Process and store directory ----

// Sets the process-wide terminating flag (never cleared); CIProcessIsTerminating reads it.
// Declared with the meta info.
int ContentIndexGetVersionForDirectory(int dirFd, bool legacy);
[[nodiscard]] int ContentIndexUpdateState(int dirFd, int version, bool withDirStore, bool live,
                                          uint32_t number, uint8_t requested, uint8_t *reached);

// ---- Lifecycle of one index ----

// Version 63 makes a legacy index, any other a current one; the new index is then synced once in
// full mode (the result of that sync is not looked at).
ContentIndexRef ContentIndexCreateNew(int dirFd, TSStringRef prefix, uint64_t base,
                                      uint32_t transactionId, uint32_t options, bool liveSegment,
                                      int version);
void _ContentIndexClose(ContentIndexRef index);
void ContentIndexCloseIndex(CIMetaInfo *info, ContentIndexRef index, CISyncCallbacks callbacks);
void ContentIndexDeleteIndex(ContentIndexRef index, bool free);
bool ContentIndexChangePrefix(ContentIndexRef index, const char *prefix);
void ContentIndexMakeInvalid(ContentIndexRef index);
void ContentIndexDisableUpdates(ContentIndexRef index);
void ContentIndexClosing(ContentIndexRef index);
bool ContentIndexIsClosing(ContentIndexRef index);
bool ContentIndexValidIndex(ContentIndexRef index);
void CIPreHeatIndex(ContentIndexRef index, bool readAhead);
uint64_t ContentIndexCalculateSize(ContentIndexRef index, bool withTermEstimate);
[[nodiscard]] int ContentIndexCompact(ContentIndexRef index, int flags, bool *corrupt,
                                      CICompactCallbacks callbacks);

// ---- Lists and bulk operations ----

// A copy of list (NULL: empty, capacity 2, writable position 0).
ContentIndexList *ContentIndexListClone(const ContentIndexList *list);
void ContentIndexListFree(ContentIndexList *list);
// Grows to twice the count (2 when empty) with zeroed slots; records the new index as the writable
// one when none is recorded and it is writable.
void ContentIndexListAppend(ContentIndexList *list, ContentIndexRef index);
// False when the chosen format is the legacy one: the meta info's version, else the first index of
// the sync list, else of the live list, else current.
bool ContentIndexListNonLegacy(const CIMetaInfo *info, const ContentIndexList *syncList,
                               const ContentIndexList *liveList);
// Appends "indexState", then for a store of a current version (94 to 96) the files of every index
// of both lists (sync list first).
void CIAppendFileNamesForSerialization(TSMutableArrayRef names, const CIMetaInfo *info,
                                       const ContentIndexList *syncList,
                                       const ContentIndexList *liveList);

// -1 failed, 0 opened, 1 created, 2 recovered.
[[nodiscard]] int ContentIndexOpenBulk(CIMetaInfo *info, CIDocCounts *counts,
                                       ContentIndexList *syncList, ContentIndexList *liveList,
                                       int options, const KICancelFlag *cancel, uint64_t *timeStamp,
                                       uint64_t *lastValid);
void ContentIndexCloseIndexBulk(CIMetaInfo *info, ContentIndexList *syncList,
                                ContentIndexList *liveList, const KICancelFlag *cancel, bool keep,
                                CISyncCallbacks callbacks);
[[nodiscard]] int ContentIndexSyncIndexBulk(CIMetaInfo *info, ContentIndexList *syncList,
                                            ContentIndexList *liveList, bool unused, bool fast,
                                            const KICancelFlag *cancel, CISyncCallbacks callbacks,
                                            PayloadOutOfSpaceCallback progress,
                                            void *progressContext);
// Before a full sync: writes out the live sets holding at least minimumBytes while updates go on
// into fresh ones, so that the sync's own flush, under its locks, holds only what came meanwhile.
// Nothing for the legacy format. 0 or the first error.
[[nodiscard]] int ContentIndexFlushAheadBulk(CIMetaInfo *info, ContentIndexList *syncList,
                                             ContentIndexList *liveList, uint64_t minimumBytes,
                                             PayloadOutOfSpaceCallback progress,
                                             void *progressContext);
// After the flushes ahead of a full sync: writes their data to disk while updates go on, so that
// the sync's writes under its locks hold only what its own flush adds. Nothing for the legacy
// format. 0 or the first error.
[[nodiscard]] int ContentIndexWriteBackAheadBulk(CIMetaInfo *info, ContentIndexList *syncList,
                                                 ContentIndexList *liveList);
[[nodiscard]] int ContentIndexSyncIndex(CIMetaInfo *info, ContentIndexRef index, bool unused,
                                        uint8_t mode, const KICancelFlag *cancel,
                                        CISyncCallbacks callbacks);
// A sync context in close mode; NULL only when the format has none to give.
CISyncContextPtr ContentIndexCloseContextCreate(CIMetaInfo *info, ContentIndexList *syncList,
                                                ContentIndexList *liveList,
                                                const KICancelFlag *cancel, uint32_t unused,
                                                CISyncCallbacks callbacks);
// Each step returns the context's earlier error without doing anything; NULL gives -1 (or
// nothing). Destroy must always run.
[[nodiscard]] int ContentIndexSyncContextSync(CISyncContextPtr context, fd_ptr **out);
[[nodiscard]] int ContentIndexSyncContextCommitData(CISyncContextPtr context, fd_ptr **out,
                                                    CIDocCounts *counts);
void ContentIndexSyncContextCommitHeader(CISyncContextPtr context);
void ContentIndexSyncContextDestroy(CISyncContextPtr context);
bool ContentIndexListsClean(ContentIndexList *syncList, ContentIndexList *liveList);
[[nodiscard]] int ContentIndexVerifyIndexBulk(CIMetaInfo *info, ContentIndexList *syncList,
                                              ContentIndexList *liveList, int depth);
// Migrates legacy indexes; a current one stops the walk with 22. The counts of migrated indexes of
// each list are stored in every case.
[[nodiscard]] int ContentIndexMigrateBulk(CIMetaInfo *info, ContentIndexList *syncList,
                                          ContentIndexList *liveList, int dirFd, bool flag,
                                          const KICancelFlag *cancel, uint64_t *syncCount,
                                          uint64_t *liveCount);

// ---- Flush and split ----

bool ContentIndexShouldFlushCache(ContentIndexRef index, bool aggressive, int level);
[[nodiscard]] int ContentIndexFlushCache(ContentIndexRef index, bool fromSync,
                                         PayloadOutOfSpaceCallback progress, void *progressContext);
uint8_t ContentIndexGetSplitState(ContentIndexRef index);
void ContentIndexSetHaveIssuedSplit(ContentIndexRef index);

// ---- Documents ----

[[nodiscard]] int ContentIndexUpdateContent(ContentIndexRef index, int newPathCount,
                                            const uint64_t *newPath, int oldPathCount,
                                            const uint64_t *oldPath, uint64_t oid, char group,
                                            TSDictionaryRef oldAttributes, TSTypeRef newAttributes,
                                            TSDictionaryRef extraAttributes, uint64_t docId,
                                            uint64_t *newDocId, int kind, bool flag,
                                            CIProgressCallback progress, void *progressContext);
void ContentIndexDelete(ContentIndexRef index, uint64_t docId, uint64_t oid);
// A legacy index logs an error and is left unchanged.
void ContentIndexReassign(ContentIndexRef index, uint64_t docId, uint64_t oldOid, uint64_t newOid);
void ContentIndexRevertAddForSource(ContentIndexRef index, uint32_t kind);
void ContentIndexRebaseDocId(ContentIndexRef index, uint64_t base);
[[nodiscard]] int ContentIndexMoveDirectory(ContentIndexRef index, uint32_t newCount,
                                            const uint64_t *newPath, uint32_t oldCount,
                                            const uint64_t *oldPath);
size_t ContentIndexDeleteDuplicates(ContentIndexRef index, KIUINT64SetRef seen);
void ContentIndexUpdateTimeStamp(ContentIndexRef index, int64_t seconds, bool which, bool warn);

// ---- Document-id and object-id tables ----

bool ContentIndexContainsDocId(ContentIndexRef index, uint64_t docId);
uint64_t ContentIndexMaxDocId(ContentIndexRef index);
uint64_t ContentIndexBaseDocId(ContentIndexRef index);
uint32_t ContentIndexPayloadCount(ContentIndexRef index);
uint32_t ContentIndexDeleteCount(ContentIndexRef index);
uint64_t ContentIndexGetOIDForDocId(ContentIndexRef index, uint64_t docId);
uint64_t ContentIndexDocIdForOID(ContentIndexRef index, uint64_t oid);
void ContentIndexAddOids(ContentIndexRef index, RLEOIDMutableArrayRef oids);
int32_t ContentIndexAppendOids(ContentIndexRef index, uint64_t *buffer, uint32_t capacity,
                               int64_t *cursor, uint32_t group, bool flaggedOnly);
const uint64_t *ContentIndexGetOidArray(ContentIndexRef index);
const uint32_t *ContentIndexGetGroupsData(ContentIndexRef index);
KISharedMutex *ContentIndexGetOidLock(ContentIndexRef index);

// ---- Merging and migration support ----

bool ContentIndexMergingPossible(ContentIndexRef *indexes, TSIndex count, bool *squeezed);
ContentIndexRef ContentIndexMergeIndexes(ContentIndexRef *indexes, uint32_t count, uint32_t flag,
                                         const char *prefix, ContentIndexRemappingRef *remapping,
                                         const KICancelFlag *cancel, CIMergeCallbacks callbacks);
bool ContentIndexMergeDeletes(ContentIndexRef merged, ContentIndexRemappingRef remapping,
                              ContentIndexRef *sources, TSIndex count);
PayloadData *ContentIndexGetPostingData(ContentIndexRef index);
PayloadData *ContentIndexGetPositionData(ContentIndexRef index);
int64_t ContentIndexGetTimeStamp(ContentIndexRef index);
uint32_t ContentIndexMergeCount(ContentIndexRef index);
bool ContentIndexCompacted(ContentIndexRef index);

// ---- State and accessors ----

uint32_t ContentIndexGetId(ContentIndexRef index);
uint32_t ContentIndexGetTransactionId(ContentIndexRef index);
uint32_t ContentIndexVersion(ContentIndexRef index);
uint32_t ContentIndexFlags(ContentIndexRef index);
uint32_t ContentIndexHighestMerged(ContentIndexRef index);
void ContentIndexSetEmergency(ContentIndexRef index, uint8_t emergency);
uint8_t ContentIndexGetEmergency(ContentIndexRef index);
bool ContentIndexWritable(ContentIndexRef index);
bool ContentIndexReadOnly(ContentIndexRef index);
bool ContentIndexKeepFullProperties(ContentIndexRef index);
bool ContentIndexHasDocIDPositions(ContentIndexRef index);
// 4 clean, 2 synced fast or closing, 3 shadow pending, 1 dirty; 0 for a legacy index.
int ContentIndexGetShutdownState(ContentIndexRef index);
uint32_t ContentIndexGetState(ContentIndexRef index);
void ContentIndexSetState(ContentIndexRef index, uint32_t state);
typedef int (*ContentIndexDirtyCallback)(void *context);
void ContentIndexSetDirtyCallback(ContentIndexRef index, ContentIndexDirtyCallback callback,
                                  void *context);
pthread_rwlock_t *ContentIndexGetSetLock(ContentIndexRef index);
pthread_rwlock_t *ContentIndexGetPositionsLock(ContentIndexRef index);
uint64_t ContentIndexPositionSafePoint(ContentIndexRef index);

// ---- Queries ----

// Never NULL from the current builder; the legacy builder takes no tokenizer choice.
ContentIndexQueryNodeRef ContentIndexQueryNodeForString(ContentIndexRef index, TSStringRef string,
                                                        uint32_t field, uint32_t flags,
                                                        const char *const *excluded,
                                                        uint32_t excludedCount,
                                                        TSStringRef localeKey,
                                                        bool legacyTokenizer);
ContentIndexQueryNodeRef ContentIndexQueryNodeForRange(ContentIndexRef index, TSTypeRef lower,
                                                       TSTypeRef upper, uint32_t field,
                                                       bool lowerInclusive, bool upperInclusive);
// Not dispatched: localized-field nodes always have the current form.
ContentIndexQueryNodeRef ContentIndexQueryNodeForLocalizedFields(
    ContentIndexQueryNodeRef stringNode, const uint32_t *fieldIds, const int32_t *fieldNumbers,
    uint32_t count);
// docSets has one slot per node, each set to NULL before matching.
ContentIndexDocSetContextRef ContentIndexMatchQueryNodesLazy(
    ContentIndexRef index, DirectoryOverlayView *overlay, TSIndex count,
    ContentIndexQueryNodeRef *nodes, ContentIndexDocSetRef *docSets, const KICancelFlag *canceled);
// The localized-string ids whose terms in set match the node (malloc'd, *count of them); NULL and
// 0 for a legacy index.
uint32_t *ContentIndexMatchLocalizedFields(ContentIndexRef index,
                                           ContentIndexQueryNodeRef stringNode,
                                           TermUpdateSetRef set, uint32_t *count);
// Decided by the format of the index that owns docs.
void ContentIndexDocSetIteratorProcessPositionsUpdates(ContentIndexDocSetRef docs, uint32_t low,
                                                       uint32_t high, uint32_t docLimit,
                                                       bool docIdMode);
bool ContentIndexMatchesNodeByDocId(ContentIndexRef index, ContentIndexQueryNodeRef node,
                                    uint64_t docId);
bool ContentIndexContainsContentByDocId(ContentIndexRef index, uint64_t docId, const char *text,
                                        uint32_t flags, TSStringRef localeKey,
                                        bool legacyTokenizer);
// The on-disk term lookup; the legacy format takes no overlay.
void ContentIndexFindBulk(ContentIndexRef index, DirectoryOverlayView *overlay, uint32_t count,
                          QueryNode *patterns, OQueue_offset_t **postingQueues,
                          OQueue_offset_t **positionQueues, const KICancelFlag *canceled,
                          PayloadData **postings, PayloadData **positions,
                          positionlock_t **positionsLock);
struct TermItem_idx;
// The union walk over the terms of a run, decided by its first index; a count below 1 calls
// nothing and answers false. Returns the walk's stop word.
bool ContentIndexIterateTermsForIndexes(TSIndex count, ContentIndexRef *indexes, const bool *cancel,
                                        bool (*block)(void *context, TermItem_idx *items,
                                                      int count),
                                        void *context);

// ---- Head accessors: one comparison, then a field read ----

#include "contentindex/legacy/KTContentIndex.h"

inline KTContentIndexPtr ci_legacy_object(ContentIndexRef index) {
    return reinterpret_cast<KTContentIndexPtr>(index);
}

inline bool ContentIndexContainsDocId(ContentIndexRef index, uint64_t docId) {
    if (ci_is_legacy(index)) return _KTCIContainsDocId(ci_legacy_object(index), docId);
    return index->base < docId &&
           docId < index->base + __atomic_load_n(&index->payloadCount, __ATOMIC_ACQUIRE);
}
// The counts are read beside the writers of a live index (who hold its table locks).
inline uint64_t ContentIndexMaxDocId(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIMaxDocId(ci_legacy_object(index));
    return index->base + __atomic_load_n(&index->payloadCount, __ATOMIC_ACQUIRE);
}
inline uint64_t ContentIndexBaseDocId(ContentIndexRef index) {
    return ci_is_legacy(index) ? _KTCIBaseDocId(ci_legacy_object(index)) : index->base;
}
inline uint32_t ContentIndexPayloadCount(ContentIndexRef index) {
    return ci_is_legacy(index) ? _KTCIPayloadCount(ci_legacy_object(index))
                               : __atomic_load_n(&index->payloadCount, __ATOMIC_ACQUIRE);
}
inline uint32_t ContentIndexDeleteCount(ContentIndexRef index) {
    return ci_is_legacy(index) ? _KTCIDeleteCount(ci_legacy_object(index))
                               : __atomic_load_n(&index->deleteCount, __ATOMIC_RELAXED);
}
inline uint32_t ContentIndexGetId(ContentIndexRef index) {
    return ci_is_legacy(index) ? _KTCIGetId(ci_legacy_object(index)) : index->id;
}
inline uint32_t ContentIndexGetTransactionId(ContentIndexRef index) {
    return ci_is_legacy(index) ? _KTCIGetTransactionId(ci_legacy_object(index))
                               : index->transactionId;
}
inline uint32_t ContentIndexVersion(ContentIndexRef index) {
    return ci_is_legacy(index) ? _KTCIVersion(ci_legacy_object(index)) : index->version;
}
inline uint32_t ContentIndexFlags(ContentIndexRef index) {
    return ci_is_legacy(index) ? _KTCIFlags(ci_legacy_object(index)) : index->flags;
}
inline uint32_t ContentIndexHighestMerged(ContentIndexRef index) {
    return ci_is_legacy(index) ? _KTCIHighestMerged(ci_legacy_object(index))
                                : __atomic_load_n(&index->highestMerged, __ATOMIC_ACQUIRE);
}
inline uint32_t ContentIndexMergeCount(ContentIndexRef index) {
    return ci_is_legacy(index) ? _KTCIMergeCount(ci_legacy_object(index)) : index->mergeCount;
}
inline bool ContentIndexCompacted(ContentIndexRef index) {
    return ci_is_legacy(index) ? _KTCICompacted(ci_legacy_object(index)) : (index->flags & 4) != 0;
}
inline uint8_t ContentIndexGetEmergency(ContentIndexRef index) {
    return ci_is_legacy(index) ? _KTCIGetEmergency(ci_legacy_object(index)) : index->emergency;
}
inline void ContentIndexSetEmergency(ContentIndexRef index, uint8_t emergency) {
    if (ci_is_legacy(index))
        _KTCISetEmergency(ci_legacy_object(index), emergency);
    else
        index->emergency = emergency;
}
