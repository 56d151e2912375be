// Content index of the current format: one segment of the full-text index, the files under one
// name prefix in the index directory ("indexHead", "indexIds", "indexGroups", the two payloads
// with their term-id tables, the trie files, "indexUpdates", the forward directory store) and the
// object that owns them while the segment is open.
//
// Lock order: flushMutex, then oidmutex, then oidLock, then the set lock pair (first, then
// second); the positions lock (positions.lock) and a set's own lock come after the pair. The
// sync's pre-lock holds oidmutex and oidLock (shared) around its flush.
// Mapped accesses to the document tables run inside a guarded region (ci_guarded_index).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <host/Tessel.h>
#include "base/KICancel.h"
#include "base/KIMutex.h"
#include "common/files/ExpandMap.h"
#include "common/files/fd_obj.h"
#include "common/storage/BitVector.h"
#include "contentindex/BurstTrie.h"
#include "contentindex/CIMetaInfo.h"
#include "host/faults/ContentIndexExceptionHandler.h"
#include "paths/FileTree.h"
#include "postings/CITokenizer.h"
#include "postings/Payload.h"
#include "postings/TermUpdateSet.h"

struct ForwardDirectoryStore;

constexpr uint32_t kCIValidIndexMagic = 0xBAADFAAD;
constexpr int32_t kCIIndexVersion = 95;
constexpr uint32_t kCIHeadSize = 4096;
constexpr uint32_t kCIInitialCapacity = 4096;
constexpr uint32_t kCIDocCountSlots = 13;
constexpr size_t kCIPrefixMax = 1024;
constexpr size_t kCIVersionStringSize = 32;
constexpr uint32_t kCIHeadTailCount = 9;
constexpr uint32_t kCIGroupPageDocs = 20480;  // documents per 16 KiB page of the groups table

// Shutdown states (the head's word at offset 4): kIndexShutDownState... of paths/FileTree.h.

// Index flags.
enum : uint32_t {
    kIndexFlagUpdatesDisabled = 0x1,
    kIndexFlagFrozen = 0x2,
    kIndexFlagCompact = 0x4,
    kIndexFlagDocIdPositions = 0x8,
    kIndexFlagEmpty = 0x10,
};

// syncState values.
enum : uint32_t {
    kCISyncStateNormal = 0,
    kCISyncStateClosingPrepared = 1,
    kCISyncStatePositionsFailed = 0xFFFFFFFF,
};

// The segment's document counters are a CIDocCounts of the meta info's header.
static_assert(sizeof(CIDocCounts::counts) / sizeof(uint64_t) == kCIDocCountSlots);

// Asked before the head is marked dirty: non-zero refuses.
typedef int (*CIDirtyCallback)(void *context);
struct CIDirtyCallbackInfo {
    CIDirtyCallback callback;
    void *context;
};

// The set lock pair: writers take both exclusively in order and record themselves as owner;
// readers of the update sets take only the second one shared.
struct CISetLock {
    pthread_rwlock_t first;
    pthread_rwlock_t second;
    std::atomic<pthread_t> owner;
    std::atomic<bool> owned;
};

struct CISearchContextCache;

struct ContentIndex {
    // Shared with the legacy format up to emergency.
    uint32_t magic;
    uint32_t version;
    uint8_t valid;
    uint32_t shutdownState;
    uint32_t flags;
    uint32_t transactionId;
    uint8_t emergency;

    uint32_t metaSyncCount;
    uint32_t mergeCount;
    uint32_t indexId;
    uint64_t reserved;
    uint32_t highestMerged;
    int32_t dirFd;
    uint32_t payloadCount;  // next document id; 0 is never used
    uint32_t capacity;      // ids the document tables hold
    uint32_t deleteCount;
    uint64_t base;  // interface DocID = base + local id

    Trie trie;
    ForwardDirectoryStore *forwardStore;
    PayloadData postings;
    PayloadData positions;  // positions.lock is the index's positions lock
    TermUpdateSetRef _deltaSet;
    TermUpdateSetRef _oldSet;

    uint64_t *oids;     // mapped "indexIds", capacity entries
    uint32_t *groups;   // mapped "indexGroups", five 6-bit codes per word
    uint8_t *groupMap;  // one bit per 16 KiB page of groups changed since the last shadow copy
    fd_ptr *idsFile;
    fd_ptr *groupsFile;
    fd_ptr *headFile;

    KIMutex oidmutex;
    KISharedMutex oidLock;
    CISetLock setLock;

    CIDocCounts counts;
    double lastFlushTime;
    double closingTime;
    KIMutex flushMutex;
    CIDirtyCallbackInfo *dirtyCallback;
    uint32_t state;
    uint32_t syncState;
    std::atomic<uint32_t> closing;
    std::atomic<bool> compactionSwap;  // a compaction is swapping its files in (moves wait)
    // The mapped region the last claimed fault hit (1-based, 0: none), set by the fault handler
    // and logged by the clean-up after the unwind.
    std::atomic<uint8_t> faultRegion;
    uint8_t splitState;
    uint8_t keepFullProperties;
    uint8_t openedReadOnly;
    uint8_t openedFromShadow;
    uint8_t idsNeedSync;
    uint8_t updatesNeedSync;  // a sync's flush wrote "indexUpdates"; its perform syncs it
    uint8_t bulkTarget;
    char prefix[kCIPrefixMax];
    char creatorBuild[kCIVersionStringSize];
    char creatorOSVersion[kCIVersionStringSize];
    char writerBuild[kCIVersionStringSize];
    int64_t timeStamps[2];
    uint64_t syncCount;
    uint64_t headTail[kCIHeadTailCount];
    char *crashLabel;
    // Search contexts of query words, made on first use (CIQueryNode.cpp).
    std::atomic<CISearchContextCache *> searchContexts{nullptr};
};
typedef ContentIndex *ContentIndexPtr;

void ci_search_context_cache_free(CISearchContextCache *cache);

// payloadCount grows under the oid lock and is read without it by query matching and iteration.
inline uint32_t index_payloadCount(const ContentIndex *index) {
    return __atomic_load_n(&index->payloadCount, __ATOMIC_ACQUIRE);
}

// ---- Object and files ----

// A new segment: files created under prefix (old ones removed first when deleteFirst). none with
// *err set on failure (-1 when no errno was recorded).
ContentIndexPtr createIndex(int dirFd, const char *prefix, uint64_t base, const char *label,
                            bool deleteFirst, bool keepFullProperties, bool withForwardStore,
                            bool bulkTarget, bool docIdPositions, int *err, int32_t version);
// Opens a segment; counts (may be none) receives the 13 counters. A head that is not clean fails
// with *err = -1: recover (indexRecover) and open again.
ContentIndexPtr openIndex(int dirFd, const char *prefix, uint64_t base, const char *label,
                          bool readOnly, bool keepFullProperties, bool withForwardStore,
                          CIDocCounts *counts, int *err, const KICancelFlag *canceled,
                          int32_t version);
void freeIndex(ContentIndexPtr index);
void index_DeleteIndex(ContentIndexPtr index, int dirFd, const char *prefix, bool keepShadows,
                       bool free);
void index_DeleteShadow(int dirFd, const char *prefix, bool termTablesOnly);
fd_ptr *open_index_file(int dirFd, const char *name, int openFlags, uint64_t mapSize,
                        uint64_t minSize, bool truncate, void **map, int protection, int *err);
[[nodiscard]] bool openPayload(PayloadData *payload, int dirFd, const char *prefix,
                               const char *dataName, const char *tableName, bool readOnly,
                               bool compacted, bool fullSync, int32_t version);
int32_t getIndexVersion(int dirFd, const char *prefix);
// False when a numbered prefix would become a live one, or a rename fails.
[[nodiscard]] bool index_changePrefix(ContentIndexPtr index, const char *newPrefix);
// Appends the file names of a consistent copy (prefix + name) to names.
[[nodiscard]] bool _CIAppendFileNamesForSerialization(ContentIndexPtr index,
                                                      TSMutableArrayRef names);
uint64_t index_calculate_size(ContentIndexPtr index, bool withTermEstimate);

struct IndexFdInfo {
    ContentIndexPtr index;
    fd_ptr *files[8];
    int fds[8];  // head, arrays, postings, term ids, positions, position table, groups, ids
};
IndexFdInfo *IndexFdInfoCreate(ContentIndexPtr index, bool forCompaction);
void IndexFdInfoDispose(IndexFdInfo *info);

CITokenizer *CIRetainIndexingTokenizer(bool legacy);
void CIReleaseIndexingTokenizer(CITokenizer *tokenizer, bool legacy);

ProgressState _indexProgress(void *index);
void indexClosing(ContentIndexPtr index);
bool indexIsClosing(ContentIndexPtr index);
void indexInactive(ContentIndexPtr index);
void indexSetDirtyCallback(ContentIndexPtr index, const CIDirtyCallbackInfo *callback);
TermUpdateSetRef index_deltaSet(ContentIndexPtr index);
TermUpdateSetRef index_oldSet(ContentIndexPtr index);

bool _CIValidIndex(const ContentIndex *index);
bool _CIWritable(const ContentIndex *index);
bool _CIReadOnly(const ContentIndex *index);
bool _CIHasDocIDPositions(const ContentIndex *index);
uint32_t _CIGetState(const ContentIndex *index);
void _CISetState(ContentIndexPtr index, uint32_t state);
void _CISetHaveIssuedSplit(ContentIndexPtr index);
void _CIUpdateTimeStamp(ContentIndexPtr index, int64_t seconds);
int64_t _CIGetTimeStamp(const ContentIndex *index);
uint32_t index_updateSetFlags(const ContentIndex *index);
// Marks the index invalid, logging "%s marking invalid".
void index_markInvalid(ContentIndexPtr index);

// The set lock pair.
void _CISetLockWrite(ContentIndexPtr index);
// The write pair unless another writer holds it (false, holding nothing); readers are waited for.
bool _CISetLockTryWrite(ContentIndexPtr index);
void _CISetLockRead(ContentIndexPtr index);
void _CISetLockUnlock(ContentIndexPtr index);
pthread_rwlock_t *_CIGetSetLock(ContentIndexPtr index);
KISharedMutex *_CIGetOidLock(ContentIndexPtr index);

// ---- Head ----

void indexStoreToBuffer(ContentIndexPtr index, uint8_t *&cursor);
[[nodiscard]] bool indexRestoreFromBuffer(ContentIndexPtr index, const uint8_t *&cursor,
                                          int32_t expectedVersion);
int indexReadHead(int dirFd, const char *prefix, bool shadow, ContentIndexPtr index,
                  int32_t expectedVersion);
uint32_t indexShutdownState(const ContentIndex *index);
// The caller holds the set lock pair exclusively.
void indexWriteShutdowState(ContentIndexPtr index, uint32_t state);
bool indexMarkDirty(ContentIndexPtr index);

// ---- Document tables ----

constexpr uint64_t index_groupsBytes(uint64_t documents) { return (documents * 4 + 4) / 5; }
constexpr uint64_t index_groupMapBytes(uint64_t capacity) {
    return ((capacity + 4) / 5 + 32767) / 32768;
}
// Readers take the document tables without locks beside the writers (who hold oidmutex): words
// of groups and oids are loaded and stored whole, and a new slot is published by the release store
// of payloadCount that index_documentCount acquires.
inline uint32_t index_groupCode(const uint32_t *groups, uint32_t docId) {
    return (__atomic_load_n(&groups[docId / 5], __ATOMIC_RELAXED) >> ((docId % 5) * 6)) & 0x3F;
}
inline uint64_t index_oidAt(const ContentIndex *index, uint32_t docId) {
    return __atomic_load_n(&index->oids[docId], __ATOMIC_RELAXED);
}
inline uint32_t index_documentCount(const ContentIndex *index) {
    return __atomic_load_n(&index->payloadCount, __ATOMIC_ACQUIRE);
}
// Writes a code (masked to 6 bits) and marks its page in groupMap. Writers hold oidmutex.
void index_setGroupCode(ContentIndexPtr index, uint32_t docId, uint32_t code);
// The out-of-space callback of a growth inside a document update: the update's progress callback
// (context: a CIProgressOutOfSpace) is asked, and the growth retries while it answers continue.
struct CIProgressOutOfSpace {
    CIProgressCallback progress;
    void *context;
};
Boolean index_retryOutOfSpace(void *progressOutOfSpace);
[[nodiscard]] int indexGrowDocumentPayloads(ContentIndexPtr index, ExpandNoSpaceCallback outOfSpace,
                                            void *context);
uint32_t indexCopyDeleteDocIds(ContentIndexPtr index, bool lock, bit_vector **deleted);

// ---- Flush ----

// Physical memory as the flush decisions see it: the host's value unless a test injected one.
uint64_t index_physicalMemory();
void index_setPhysicalMemoryForTesting(uint64_t bytes);  // 0: the host's value again
// Memory-pressure level 0..100 as the flush decisions see it: the host's unless a test injects
// one (kCIHostMemoryPressure: the host's again).
constexpr uint32_t kCIHostMemoryPressure = UINT32_MAX;
void index_setMemoryPressureForTesting(uint32_t level);
// Term-count limit of a live set: M x 360 / 2^20.
uint64_t index_termCountLimit(uint64_t memory);
// The should-flush limits for memory M: terms ((M x 360 / 2^20) >> s1), positions
// ((M / 128) >> s) and term info ((M / 32) >> s), s1 = 2 when aggressive, s = s1 + level (at most
// 4) + 2 under memory pressure above 50.
struct CIFlushLimits {
    uint64_t terms;
    uint64_t positions;
    uint64_t termInfo;
    uint32_t s1, s2;
};
CIFlushLimits index_flushLimits(uint64_t memory, bool aggressive, uint32_t level);

[[nodiscard]] int index_FlushCache(ContentIndexPtr index, bool fromSync,
                                   PayloadOutOfSpaceCallback outOfSpace, void *context);
// The flush of a sync's prepare (the caller holds the pre-lock): as index_FlushCache with
// fromSync, but "indexUpdates" is only written; the perform that follows syncs it beside its
// other files, before any head names them.
[[nodiscard]] int index_FlushCacheForSync(ContentIndexPtr index,
                                          PayloadOutOfSpaceCallback outOfSpace, void *context);
// Makes a deferred write of "indexUpdates" durable: 0 or the error.
[[nodiscard]] int index_syncUpdates(ContentIndexPtr index);
// A whole flush of the live set when its terms, postings and positions in memory reach
// minimumBytes, taken while updates go on into a fresh set: a sync that follows then flushes only
// what came in meanwhile. The caller holds the flush mutex and none of the document locks; 0 (also
// when nothing was due) or the flush's error.
[[nodiscard]] int index_FlushAhead(ContentIndexPtr index, uint64_t minimumBytes,
                                   PayloadOutOfSpaceCallback outOfSpace, void *context);
namespace ki::testing {
// Called by a flush ahead once the live set it writes has been replaced by a fresh one.
extern void (*gFlushAheadSwapped)(ContentIndexPtr index);
}  // namespace ki::testing
// The positions-only flush: the live set's positions go to the positions payload as records
// linked to the term's previous one (B), its terms and postings stay in memory. The caller holds
// the flush mutex; 0 or the write error.
[[nodiscard]] int index_flushPositinUpdates(ContentIndexPtr index,
                                            PayloadOutOfSpaceCallback outOfSpace, void *context);
[[nodiscard]] int indexFastFlush(ContentIndexPtr index, TermUpdateSetRef set);
bool index_ShouldFlushCache(ContentIndexPtr index, bool aggressive, uint32_t level);

// ---- Sync, shadow, recovery ----

enum : uint32_t { kCISyncModeClosing = 0x2, kCISyncModeFast = 0x4 };

[[nodiscard]] int indexPrepareForSync(ContentIndexPtr index, uint32_t mode,
                                      PayloadOutOfSpaceCallback outOfSpace, void *context);
void indexPreLockForSync(ContentIndexPtr index);
void indexUnlockAfterPreSync(ContentIndexPtr index);
void indexLockForSync(ContentIndexPtr index);
void indexUnlockAfterSync(ContentIndexPtr index);
// Writes every file to the device, the independent ones side by side, then the head.
[[nodiscard]] int indexPerformSync(ContentIndexPtr index, bool advanceSafePoints);
namespace ki::testing {
// Called on the thread of each step a sync or shadow copy runs side by side, before it: stage
// "perform" or "shadow", the number of steps and this step's place among them. A nonzero result
// is the step's, which then does not run.
extern int (*gSyncStepHook)(ContentIndexPtr index, const char *stage, int count, int step);
}  // namespace ki::testing
// headBuffer: kCIHeadSize bytes that receive the committed head, kept for the shadow step.
[[nodiscard]] int indexCommitSync(ContentIndexPtr index, uint8_t *headBuffer, uint32_t mode,
                                  CIDocCounts *counts);
// Moves the object's counters into counts (may be none) and zeroes those of the head page.
void index_update_count_info(ContentIndexPtr index, uint8_t *headBuffer, CIDocCounts *counts);
[[nodiscard]] int indexShadowFiles(ContentIndexPtr index, uint8_t *headBuffer,
                                   const KICancelFlag *canceled);
[[nodiscard]] int indexCommitShadow(ContentIndexPtr index, uint8_t *headBuffer);
// Copies the shadows back over the live files and writes a clean head; false on any failure.
[[nodiscard]] bool recoverIndex(int dirFd, const char *prefix, bool withForwardStore,
                                const KICancelFlag *canceled, int32_t expectedVersion);
[[nodiscard]] bool fullShadowIndex(int dirFd, const char *prefix, bool withForwardStore,
                                   const KICancelFlag *canceled, int32_t expectedVersion);
ContentIndexPtr openIndexShadow(int dirFd, const char *prefix, uint64_t base, const char *label,
                                bool keepFullProperties, bool withForwardStore, int *err,
                                int32_t version);
void indexMakeInvalid(ContentIndexPtr index);
void indexDisableUpdates(ContentIndexPtr index);
// Walks the terms checking their ids and offsets (mode 0x1: term ids, 0x2: compacted, 0x8000:
// frozen too); 0, or -1 for a bad term, a fault or a cancel.
int index_verify(ContentIndexPtr index, uint32_t mode, const KICancelFlag *canceled);

// ---- Document updates ----

constexpr int kCIBadDocIdMapping = -3;

int setDocumentAttributes(ContentIndexPtr index, int newPathCount, const uint64_t *newPath,
                          int oldPathCount, const uint64_t *oldPath, uint64_t oid, uint8_t group,
                          TSDictionaryRef oldAttributes, TSTypeRef newValue,
                          TSDictionaryRef extraAttributes, uint64_t docId, uint64_t *newDocId,
                          uint32_t kind, CIProgressCallback progress, void *progressContext,
                          bool legacyTokenizer);
// Test hook: called once a new document's id is handed out, before its terms go into the live
// set.
extern void (*gNewDocumentIdHook)(ContentIndexPtr index, uint32_t slot);
bool deleteDocument(ContentIndexPtr index, uint64_t docId, uint64_t oid);
bool reassignDocument(ContentIndexPtr index, uint64_t docId, uint64_t oldOid, uint64_t newOid);

// ---- Fault guard ----

// What a guarded call returns when a fault on one of the index's mappings ended it.
constexpr int kCIIndexFault = -1;
extern const CIExceptionCallbacks sIndexExceptionCallbacks;
// The match callback of sIndexExceptionCallbacks.
bool index_matchAddress(ContentIndexPtr index, uintptr_t address);
// Runs work() in a guarded region claiming the index's mapped files (document tables, payloads,
// term-id tables, trie); the crash label goes into the thread's crash string meanwhile. A caught
// fault marks the index invalid and returns kCIIndexFault.
int ci_guarded_index_f(ContentIndexPtr index, int (*work)(void *), void *context);
template <class Work>
int ci_guarded_index(ContentIndexPtr index, Work &&work) {
    using W = std::remove_reference_t<Work>;
    return ci_guarded_index_f(
        index, [](void *w) -> int { return (*static_cast<W *>(w))(); }, &work);
}
