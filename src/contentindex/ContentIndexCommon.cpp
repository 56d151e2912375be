// Dispatch of the content-index operations on one index: version 63 goes to the legacy family,
// every other version to the current one, with the arguments the legacy family does not take
// dropped and the fixed answers of operations it does not have.
#include "contentindex/ContentIndexCommon.h"

#include <atomic>

#include "base/KILog.h"
#include "contentindex/CILazy.h"
#include "contentindex/CIMerging.h"
#include "contentindex/CIPositions.h"
#include "contentindex/ContentIndex.h"
#include "contentindex/ContentIndexCommonInternal.h"
#include "contentindex/ContentIndexInit.h"

// Routes each call through the head that both object layouts begin with: the version field is read
// first, then the same pointer is recast to the matching type and handed to that format's routine.
// No object is copied or converted, so a handle keeps its identity across the calls. Entry points
// that take several indexes decide from one of them, which obliges the caller to pass indexes of a
// single format. A few current-format branches do work of their own here, such as taking a lock,
// testing the valid byte or reading a field directly. The assertion keeps the interface's magic
// equal to the one the current format uses, since both describe the same head.
static_assert(kContentIndexMagic == kCIValidIndexMagic);

// Tells the caller to stop: true means the index is no longer valid and the skip has been logged.
// The flush entry points ask only after their legacy branch has returned, so legacy objects do not
// come through here. The valid byte is read without a lock, so the answer describes the moment of
// the call.
bool ci_skip_shut_down(ContentIndexRef index) {
    if (index->valid) return false;
    kiLogInfo(LOG_CI, "Skipping because index is shut down");
    return true;
}

// ---- Process and store directory ----

int ContentIndexGetVersionForDirectory(int dirFd, bool legacy) {
    // The caller's flag settles the answer before the directory is looked at, so dirFd plays no
    // part when legacy is true.
    if (legacy) return kCIVersionLegacy;
    return _CIGetVersionForDirectory(dirFd);
}

int ContentIndexUpdateState(int dirFd, int version, bool withDirStore, bool live, uint32_t number,
                            uint8_t requested, uint8_t *reached) {
    // There is no index yet, so the version argument decides instead of a head. This return leaves
    // *reached unwritten; a caller must not read it after -1 unless it set a value beforehand.
    if (version == kCIVersionLegacy) return -1;
    return _CIUpdateState(dirFd, version, withDirStore, live, number, requested, reached);
}

// ---- Lifecycle of one index ----

ContentIndexRef ContentIndexCreateNew(int dirFd, TSStringRef prefix, uint64_t base,
                                      uint32_t transactionId, uint32_t options, bool liveSegment,
                                      int version) {
    // Runs before the version is examined, so the setup is done whichever format is created. It is
    // called for each new index and therefore has to tolerate repeated calls.
    _ContentIndexInit();
    ContentIndexRef made = nullptr;
    if (version == kCIVersionLegacy) {
        // The legacy routine takes the prefix as a string object, so the conversion and the null
        // test of the other branch do not apply to it. A null result stays null through the cast.
        made = reinterpret_cast<ContentIndexRef>(
            _KTCICreateNew(dirFd, prefix, base, transactionId, options, liveSegment, version));
    } else {
        char name[kCIPrefixMax];
        // The current format wants a C string. A null prefix, or one that cannot be converted into
        // the kCIPrefixMax bytes of name, ends the creation here, before the current format's
        // create routine has been called.
        if (!prefix || !TSStringGetCString(prefix, name, sizeof name, kTSStringEncodingUTF8)) {
            kiLogError(LOG_CI, "index prefix not usable");
            return nullptr;
        }
        made = ci_ref(
            _CICreateNew(dirFd, name, base, transactionId, int(options), liveSegment, version));
    }
    // The new empty index is committed once, alone; a failure shows at its first real sync.
    if (made) (void)ContentIndexSyncIndex(nullptr, made, false, kContentIndexSyncFull, nullptr, {});
    return made;
}

// Reads the head to choose the routine, so unlike ContentIndexDeleteIndex it needs a non-null
// index. No sync is issued at this level; changes that must be kept have to be committed before
// the call.
void _ContentIndexClose(ContentIndexRef index) {
    if (ci_is_legacy(index))
        __KTCIClose(ci_legacy_object(index));
    else
        freeIndex(ci_current(index));
}

void ContentIndexDeleteIndex(ContentIndexRef index, bool free) {
    // The null test has to come before the format test, which would otherwise read the version
    // through a null pointer.
    if (!index) return;
    // Returning a call to a void function is legal in a void function; it dispatches and leaves in
    // one statement, here and in the entry points below. Inside this body the parameter hides any
    // function named free.
    if (ci_is_legacy(index)) return _KTCIDeleteIndex(ci_legacy_object(index), free);
    _CIDeleteIndex(ci_current(index), free);
}

// Both formats take the new prefix as a C string here, so none of the conversion done at creation
// is needed.
bool ContentIndexChangePrefix(ContentIndexRef index, const char *prefix) {
    if (ci_is_legacy(index)) return _KTCIChangePrefix(ci_legacy_object(index), prefix);
    return index_changePrefix(ci_current(index), prefix);
}

void ContentIndexMakeInvalid(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIMakeInvalid(ci_legacy_object(index));
    ContentIndexPtr ci = ci_current(index);
    // The write lock spans the whole change, so a thread working under the same lock meets the
    // index either before or after it. The unlock is done by hand: an early return added between
    // these calls would leave the lock held. The legacy routine is called without any lock taken
    // here.
    _CISetLockWrite(ci);
    indexMakeInvalid(ci);
    _CISetLockUnlock(ci);
}

void ContentIndexDisableUpdates(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIDisableUpdates(ci_legacy_object(index));
    indexDisableUpdates(ci_current(index));
}

void ContentIndexClosing(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIClosing(ci_legacy_object(index));
    indexClosing(ci_current(index));
}

bool ContentIndexIsClosing(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIIsClosing(ci_legacy_object(index));
    return indexIsClosing(ci_current(index));
}

bool ContentIndexValidIndex(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIValidIndex(ci_legacy_object(index));
    return _CIValidIndex(ci_current(index));
}

void CIPreHeatIndex(ContentIndexRef index, bool readAhead) {
    if (ci_is_legacy(index)) return _KTCIPreHeatIndex(ci_legacy_object(index), readAhead);
    _CIPreHeatIndex(ci_current(index), readAhead);
}

int ContentIndexCompact(ContentIndexRef index, int flags, bool *corrupt,
                        CICompactCallbacks callbacks) {
    // The legacy routine receives the address of this function's own copy of the callbacks, which
    // is gone once the call returns, so the pointer must not be kept beyond it. The current
    // routine gets the callbacks by value, and in a different argument position.
    if (ci_is_legacy(index))
        return _KTCICompact(ci_legacy_object(index), flags, corrupt, &callbacks);
    return _CICompact(ci_current(index), callbacks, flags, corrupt);
}

uint64_t ContentIndexCalculateSize(ContentIndexRef index, bool withTermEstimate) {
    // The estimate choice is dropped here, so a legacy index gives the same kind of answer whether
    // withTermEstimate is set or not.
    if (ci_is_legacy(index)) return _KTCICalculateSize(ci_legacy_object(index));
    return index_calculate_size(ci_current(index), withTermEstimate);
}

// ---- Flush and split ----

bool ContentIndexShouldFlushCache(ContentIndexRef index, bool aggressive, int level) {
    if (ci_is_legacy(index))
        return _KTCIShouldFlushCache(ci_legacy_object(index), aggressive, level);
    // An index that is shut down answers that no flush is wanted, without consulting the cache.
    // The test follows the legacy branch, which leaves that decision to its own routine.
    if (ci_skip_shut_down(index)) return false;
    // A negative level is not rejected but wraps: -1 arrives as 4294967295. Callers should pass
    // zero or more.
    return index_ShouldFlushCache(ci_current(index), aggressive, uint32_t(level));
}

int ContentIndexFlushCache(ContentIndexRef index, bool fromSync, PayloadOutOfSpaceCallback progress,
                           void *progressContext) {
    if (ci_is_legacy(index))
        return _KTCIFlushCache(ci_legacy_object(index), fromSync, progress, progressContext);
    // Returns 0, the success value, so a caller cannot tell a skipped flush from a completed one
    // except by the log. The test comes before the mutex is taken, so a shut-down index does not
    // make the caller wait.
    if (ci_skip_shut_down(index)) return 0;
    ContentIndexPtr ci = ci_current(index);
    // Lets one flush at a time run on an index; a second caller waits here and then does its own.
    // The mutex is released when hold goes out of scope, after index_FlushCache and any progress
    // call made inside it. A progress callback must therefore not wait for another thread's flush
    // of the same index.
    KIMutexLock hold(ci->flushMutex);
    return index_FlushCache(ci, fromSync, progress, progressContext);
}

uint8_t ContentIndexGetSplitState(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIGetSplitState(ci_legacy_object(index));
    // A direct read with no lock taken here, so the state may have moved on by the time the caller
    // acts on it.
    return ci_current(index)->splitState;
}

void ContentIndexSetHaveIssuedSplit(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCISetHaveIssuedSplit(ci_legacy_object(index));
    _CISetHaveIssuedSplit(ci_current(index));
}

// ---- Documents ----

int ContentIndexUpdateContent(ContentIndexRef index, int newPathCount, const uint64_t *newPath,
                              int oldPathCount, const uint64_t *oldPath, uint64_t oid, char group,
                              TSDictionaryRef oldAttributes, TSTypeRef newAttributes,
                              TSDictionaryRef extraAttributes, uint64_t docId, uint64_t *newDocId,
                              int kind, bool flag, CIProgressCallback progress,
                              void *progressContext) {
    // Neither extraAttributes nor flag reaches a legacy index, and nothing is logged about it; a
    // caller that depends on them has to check the format first.
    if (ci_is_legacy(index))
        return _KTCIUpdateContent(ci_legacy_object(index), newPathCount, newPath, oldPathCount,
                                  oldPath, oid, group, oldAttributes, newAttributes, docId,
                                  newDocId, kind, progress, progressContext);
    // The order differs from the interface: kind moves to the front and each path comes before its
    // count. Both paths share one type and so do both counts, so the compiler would not notice new
    // and old being exchanged. The group goes through uint8_t so that a char of -1 arrives as 255
    // and is not sign-extended. The literal false is a setting that callers of this interface
    // cannot change.
    return _CIUpdateContent(ci_current(index), uint32_t(kind), newPath, newPathCount, oldPath,
                            oldPathCount, oid, uint8_t(group), oldAttributes, newAttributes,
                            extraAttributes, docId, newDocId, flag, false, progress,
                            progressContext);
}

void ContentIndexDelete(ContentIndexRef index, uint64_t docId, uint64_t oid) {
    if (ci_is_legacy(index)) return _KTCIDelete(ci_legacy_object(index), docId, oid);
    _CIDelete(ci_current(index), docId, oid);
}

void ContentIndexReassign(ContentIndexRef index, uint64_t docId, uint64_t oldOid, uint64_t newOid) {
    // The function returns nothing, so the log line is the only sign of a refusal; a caller that
    // must know has to test the format itself.
    if (ci_is_legacy(index)) {
        // The index core never reassigns in a legacy store; refusing keeps the index intact.
        kiLogError(LOG_CI, "reassign of doc %llu refused: legacy index",
                   static_cast<unsigned long long>(docId));
        return;
    }
    // The three ids have the same type, so only their order keeps them apart: document, then old
    // owner, then new owner.
    _CIReassign(ci_current(index), docId, oldOid, newOid);
}

void ContentIndexRevertAddForSource(ContentIndexRef index, uint32_t kind) {
    if (ci_is_legacy(index)) return _KTCIRevertAddForSource(ci_legacy_object(index), kind);
    _CIRevertAddForSource(ci_current(index), kind);
}

void ContentIndexRebaseDocId(ContentIndexRef index, uint64_t base) {
    if (ci_is_legacy(index)) return _KTCIRebaseDocId(ci_legacy_object(index), base);
    _CIRebaseDocId(ci_current(index), base);
}

int ContentIndexMoveDirectory(ContentIndexRef index, uint32_t newCount, const uint64_t *newPath,
                              uint32_t oldCount, const uint64_t *oldPath) {
    // Answers 0, the success value, without looking at the paths, so a caller cannot conclude from
    // it that a legacy index recorded the move.
    if (ci_is_legacy(index)) return 0;
    // The interface takes the new path first, the routine takes the old one first. The pointers
    // have one type, so an exchange would compile and move the directory the wrong way round.
    return _CIMoveDirectory(ci_current(index), oldPath, int(oldCount), newPath, int(newCount));
}

size_t ContentIndexDeleteDuplicates(ContentIndexRef index, KIUINT64SetRef seen) {
    // Nothing counts as deleted, and seen is left as it was, so document ids of a legacy index are
    // not added to it by this call.
    if (ci_is_legacy(index)) return 0;
    return _CIDeleteDuplicates(ci_current(index), seen);
}

void ContentIndexUpdateTimeStamp(ContentIndexRef index, int64_t seconds, bool which, bool warn) {
    // A legacy index gets only the seconds; which and warn have no effect on it.
    if (ci_is_legacy(index)) return _KTCIUpdateTimeStamp(ci_legacy_object(index), seconds);
    ContentIndexPtr ci = ci_current(index);
    // A reference, so the assignment below writes into the index itself. A true which picks slot
    // 1, a false one slot 0, and the two move independently.
    int64_t &stamp = ci->timeStamps[which ? 1 : 0];
    // The stamp only moves forward here. With 100 stored, 120 replaces it if the index is
    // writable, 100 matches neither branch and does nothing, and 90 leaves 100 in place and is
    // logged only when warn is set.
    if (seconds > stamp) {
        // Writability is asked only once there is something newer to store. An index that is not
        // writable keeps its old stamp, and no message tells the caller so.
        if (_CIWritable(ci)) stamp = seconds;
    } else if (seconds < stamp && warn) {
        kiLogError(LOG_CI, "time stamp should be more recent new:%ld, old:%ld", long(seconds),
                   long(stamp));
    }
}

// ---- Tables ----

uint64_t ContentIndexGetOIDForDocId(ContentIndexRef index, uint64_t docId) {
    if (ci_is_legacy(index)) return _KTCIGetOIDForDocId(ci_legacy_object(index), docId);
    return _CIGetOIDForDocId(ci_current(index), docId);
}

uint64_t ContentIndexDocIdForOID(ContentIndexRef index, uint64_t oid) {
    if (ci_is_legacy(index)) return _KTCIDocIdForOID(ci_legacy_object(index), oid);
    return _CIDocIdForOID(ci_current(index), oid);
}

void ContentIndexAddOids(ContentIndexRef index, RLEOIDMutableArrayRef oids) {
    if (ci_is_legacy(index)) return _KTCIAddOids(ci_legacy_object(index), oids);
    _CIAddOids(ci_current(index), oids);
}

int32_t ContentIndexAppendOids(ContentIndexRef index, uint64_t *buffer, uint32_t capacity,
                               int64_t *cursor, uint32_t group, bool flaggedOnly) {
    if (ci_is_legacy(index))
        return _KTCIAppendOids(ci_legacy_object(index), buffer, capacity, cursor, group,
                               flaggedOnly);
    return int32_t(_CIAppendOids(ci_current(index), buffer, capacity, cursor, group, flaggedOnly));
}

// ---- Merging: the first index decides ----

bool ContentIndexMergingPossible(ContentIndexRef *indexes, TSIndex count, bool *squeezed) {
    // The first element is read before count is looked at, so the run must hold at least one
    // index.
    if (ci_is_legacy(indexes[0]))
        return _KTCIMergingPossible(reinterpret_cast<KTContentIndexPtr *>(indexes), count,
                                    squeezed);
    // The array is reinterpreted in place, not copied, which works because the elements are plain
    // pointers to objects that start with the same head. A legacy index further along in the run
    // would be read with the wrong layout.
    return _CIMergingPossible(reinterpret_cast<ContentIndexPtr *>(indexes), uint32_t(count),
                              squeezed);
}

ContentIndexRef ContentIndexMergeIndexes(ContentIndexRef *indexes, uint32_t count, uint32_t flag,
                                         const char *prefix, ContentIndexRemappingRef *remapping,
                                         const KICancelFlag *cancel, CIMergeCallbacks callbacks) {
    // As with compaction, the legacy routine gets a pointer to callbacks that live only for this
    // call, and the first index speaks for the whole run.
    if (ci_is_legacy(indexes[0]))
        return reinterpret_cast<ContentIndexRef>(
            _KTCIMergeIndexes(reinterpret_cast<KTContentIndexPtr *>(indexes), count, flag, prefix,
                              remapping, cancel, &callbacks));
    // Has to come before the current-format merge. ContentIndexMergeDeletes does the same, so
    // neither relies on the other having run first, and the installation must bear being repeated.
    ci_install_front_services();
    return ci_ref(_CIMergeIndexes(reinterpret_cast<ContentIndexPtr *>(indexes), count, flag, prefix,
                                  remapping, cancel, callbacks));
}

bool ContentIndexMergeDeletes(ContentIndexRef merged, ContentIndexRemappingRef remapping,
                              ContentIndexRef *sources, TSIndex count) {
    // The merged index decides here, not the first source, so this test does not need sources to
    // hold anything. The sources must still be of the merged index's format, because their array
    // is cast to match it.
    if (ci_is_legacy(merged))
        return _KTCIMergeDeletes(ci_legacy_object(merged), remapping,
                                 reinterpret_cast<KTContentIndexPtr *>(sources), count);
    ci_install_front_services();
    return _CIMergeDeletes(ci_current(merged), remapping,
                           reinterpret_cast<ContentIndexPtr *>(sources), uint32_t(count));
}

const uint64_t *ContentIndexGetOidArray(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIGetOidArray(ci_legacy_object(index));
    // Hands out the index's own table, not a copy, and takes no lock. The pointer must not be used
    // after the index is closed, and the caller has to arrange protection against writers, for
    // which ContentIndexGetOidLock gives out a lock.
    return ci_current(index)->oids;
}

const uint32_t *ContentIndexGetGroupsData(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIGetGroupsData(ci_legacy_object(index));
    // Like the object-id array, this is the live table of the index, to be read and not freed by
    // the caller.
    return ci_current(index)->groups;
}

KISharedMutex *ContentIndexGetOidLock(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIGetOidLock(ci_legacy_object(index));
    return _CIGetOidLock(ci_current(index));
}

PayloadData *ContentIndexGetPostingData(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIGetPostingData(ci_legacy_object(index));
    // The address of a member, so for a current index it is not null and stays good exactly as
    // long as the index object does. The position data below follows the same rule.
    return &ci_current(index)->postings;
}

PayloadData *ContentIndexGetPositionData(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIGetPositionData(ci_legacy_object(index));
    return &ci_current(index)->positions;
}

int64_t ContentIndexGetTimeStamp(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIGetTimeStamp(ci_legacy_object(index));
    return _CIGetTimeStamp(ci_current(index));
}

// ---- State and accessors ----

bool ContentIndexWritable(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIWritable(ci_legacy_object(index));
    return _CIWritable(ci_current(index));
}

bool ContentIndexReadOnly(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIReadOnly(ci_legacy_object(index));
    return _CIReadOnly(ci_current(index));
}

bool ContentIndexKeepFullProperties(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIKeepFullProperties(ci_legacy_object(index));
    return ci_current(index)->keepFullProperties != 0;
}

bool ContentIndexHasDocIDPositions(ContentIndexRef index) {
    if (ci_is_legacy(index)) return false;
    return _CIHasDocIDPositions(ci_current(index));
}

int ContentIndexGetShutdownState(ContentIndexRef index) {
    if (ci_is_legacy(index)) return 0;
    return _CIGetShutdownState(ci_current(index));
}

uint32_t ContentIndexGetState(ContentIndexRef index) {
    if (ci_is_legacy(index)) return 0;
    return _CIGetState(ci_current(index));
}

void ContentIndexSetState(ContentIndexRef index, uint32_t state) {
    // The state is dropped and ContentIndexGetState goes on answering 0, so a value set on a
    // legacy index cannot be read back. Code serving both formats must not use the pair to
    // remember something.
    if (ci_is_legacy(index)) return;
    _CISetState(ci_current(index), state);
}

void ContentIndexSetDirtyCallback(ContentIndexRef index, ContentIndexDirtyCallback callback,
                                  void *context) {
    if (ci_is_legacy(index)) return;
    // Lives on this stack frame, so indexSetDirtyCallback has to take what it needs from it before
    // returning.
    const CIDirtyCallbackInfo info{callback, context};
    // A null callback becomes a null info pointer instead of an info with an empty function, so
    // the context given with it is ignored.
    indexSetDirtyCallback(ci_current(index), callback ? &info : nullptr);
}

pthread_rwlock_t *ContentIndexGetSetLock(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIGetSetLock(ci_legacy_object(index));
    return _CIGetSetLock(ci_current(index));
}

pthread_rwlock_t *ContentIndexGetPositionsLock(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIGetPositionsLock(ci_legacy_object(index));
    // The lock sits inside the same payload that ContentIndexGetPositionData returns. It is only
    // handed out here, neither taken nor released, and whoever locks it must let go before the
    // index is closed.
    return &ci_current(index)->positions.lock;
}

uint64_t ContentIndexPositionSafePoint(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIPositionSafePoint(ci_legacy_object(index));
    return payload_safe_point(&ci_current(index)->positions);
}

// ---- Queries: document sets hold their owner's current-format object; its head decides ----

ContentIndexQueryNodeRef ContentIndexQueryNodeForString(ContentIndexRef index, TSStringRef string,
                                                        uint32_t field, uint32_t flags,
                                                        const char *const *excluded,
                                                        uint32_t excludedCount,
                                                        TSStringRef localeKey,
                                                        bool legacyTokenizer) {
    if (ci_is_legacy(index))
        return _KTCIQueryNodeForString(ci_legacy_object(index), string, field, flags, excluded,
                                       excludedCount, localeKey);
    return _CIQueryNodeForString(ci_current(index), string, field, flags, excluded, excludedCount,
                                 localeKey, legacyTokenizer);
}

ContentIndexQueryNodeRef ContentIndexQueryNodeForRange(ContentIndexRef index, TSTypeRef lower,
                                                       TSTypeRef upper, uint32_t field,
                                                       bool lowerInclusive, bool upperInclusive) {
    if (ci_is_legacy(index))
        return _KTCIQueryNodeForRange(ci_legacy_object(index), lower, upper, field, lowerInclusive,
                                      upperInclusive);
    return _CIQueryNodeForRange(ci_current(index), lower, upper, field, lowerInclusive,
                                upperInclusive);
}

ContentIndexQueryNodeRef ContentIndexQueryNodeForLocalizedFields(
    ContentIndexQueryNodeRef stringNode, const uint32_t *fieldIds, const int32_t *fieldNumbers,
    uint32_t count) {
    return _CIQueryNodeForLocalizedFields(stringNode, fieldIds, fieldNumbers, count);
}

ContentIndexDocSetContextRef ContentIndexMatchQueryNodesLazy(
    ContentIndexRef index, DirectoryOverlayView *overlay, TSIndex count,
    ContentIndexQueryNodeRef *nodes, ContentIndexDocSetRef *docSets, const KICancelFlag *canceled) {
    if (ci_is_legacy(index))
        return _KTCIMatchQueryNodesLazy(ci_legacy_object(index), overlay, count, nodes, docSets,
                                        canceled);
    return _CIMatchQueryNodesLazy(ci_current(index), overlay, count, nodes, docSets, canceled);
}

uint32_t *ContentIndexMatchLocalizedFields(ContentIndexRef index,
                                           ContentIndexQueryNodeRef stringNode,
                                           TermUpdateSetRef set, uint32_t *count) {
    // Cleared ahead of the format test, so the null answer for a legacy index comes with a count
    // of 0 instead of whatever the caller had there. The count pointer itself may be null.
    if (count) *count = 0;
    if (ci_is_legacy(index)) return nullptr;
    // The index has served only to choose the format; the matching works on the node and the term
    // set alone.
    return _CIMatchLocalizedFields(stringNode, set, count);
}

void ContentIndexDocSetIteratorProcessPositionsUpdates(ContentIndexDocSetRef docs, uint32_t low,
                                                       uint32_t high, uint32_t docLimit,
                                                       bool docIdMode) {
    // There is no index parameter, so the owner recorded in the set has to supply the format. A
    // null set or one without an owner has nothing to decide from and is left alone.
    if (!docs || !docs->ref) return;
    // The owner is typed as a current-format object, yet it may be a legacy one. Viewing it
    // through the common head makes the version readable in either case, and no other field may be
    // touched before that test.
    if (ci_is_legacy(ci_ref(docs->ref)))
        return _KTCIDocSetIteratorProcessPositionsUpdates(docs, low, high, docLimit);
    _CIDocSetIteratorProcessPositionsUpdates(docs, low, high, docLimit, docIdMode);
}

bool ContentIndexMatchesNodeByDocId(ContentIndexRef index, ContentIndexQueryNodeRef node,
                                    uint64_t docId) {
    if (ci_is_legacy(index)) return _KTCIMatchesNodeByDocId(ci_legacy_object(index), node, docId);
    return _CIMatchesNodeByDocId(ci_current(index), node, docId);
}

bool ContentIndexContainsContentByDocId(ContentIndexRef index, uint64_t docId, const char *text,
                                        uint32_t flags, TSStringRef localeKey,
                                        bool legacyTokenizer) {
    if (ci_is_legacy(index))
        return _KTCIContainsContentByDocId(ci_legacy_object(index), docId, text, flags, localeKey);
    return _CIContainsContentByDocId(ci_current(index), docId, text, flags, localeKey,
                                     legacyTokenizer);
}

void ContentIndexFindBulk(ContentIndexRef index, DirectoryOverlayView *overlay, uint32_t count,
                          QueryNode *patterns, OQueue_offset_t **postingQueues,
                          OQueue_offset_t **positionQueues, const KICancelFlag *canceled,
                          PayloadData **postings, PayloadData **positions,
                          positionlock_t **positionsLock) {
    if (ci_is_legacy(index))
        return _KTCIFindBulk(ci_legacy_object(index), count, patterns, postingQueues,
                             positionQueues, canceled, postings, positions, positionsLock);
    // The false before canceled is fixed by this interface. The last three arguments are passed
    // straight through for the lookup to use, so nothing is initialised on the caller's behalf
    // here.
    _CIFindBulk(ci_current(index), overlay, count, patterns, postingQueues, positionQueues, false,
                canceled, postings, positions, positionsLock);
}

bool ContentIndexIterateTermsForIndexes(TSIndex count, ContentIndexRef *indexes, const bool *cancel,
                                        bool (*block)(void *context, TermItem_idx *items,
                                                      int count),
                                        void *context) {
    // Must precede the look at indexes[0], since an empty run may come without a usable first
    // element.
    if (count < 1) return false;
    if (ci_is_legacy(indexes[0]))
        return ktci_iterateTermsForIndexes(count, reinterpret_cast<KTContentIndexPtr *>(indexes),
                                           cancel, block, context);
    // The bound protects the fixed array below: a count equal to kCITermWalkMaxSources just fills
    // it, and one more returns before anything is written. The block is not called in that case,
    // yet the answer is true, the opposite of the answer for an empty run. The legacy branch has
    // no such limit at this level.
    if (count > kCITermWalkMaxSources) return true;  // refused, as the walk refuses it
    ContentIndexPtr sources[kCITermWalkMaxSources];
    // Copies the pointers one by one instead of casting the whole array as the merges do; the
    // indexes themselves are not copied. The copy ends with this function, so the walk may use it
    // only until it returns.
    for (TSIndex i = 0; i < count; ++i) sources[i] = ci_current(indexes[i]);
    return ci_iterateTermsForIndexes(count, sources, cancel, block, context);
}
