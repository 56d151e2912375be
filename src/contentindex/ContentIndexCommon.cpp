// Dispatch of the content-index operations on one index: version 63 goes to the legacy family,
// every other version to the current one, with the arguments the legacy family does not take
// dropped and the fixed answers of operations it does not have.
#include "contentindex/ContentIndexCommon.h"

#include <mutex>

#include "base/KILog.h"
#include "contentindex/ContentIndex.h"
#include "contentindex/ContentIndexCommonInternal.h"

static_assert(kContentIndexMagic == kCIValidIndexMagic);

bool ci_skip_shut_down(ContentIndexRef index) {
    if (index->valid) return false;
    kiLogInfo(LOG_CI, "Skipping because index is shut down");
    return true;
}

// ---- Process and store directory ----

int ContentIndexGetVersionForDirectory(int dirFd, bool legacy) {
    if (legacy) return kCIVersionLegacy;
    return getIndexVersion(dirFd, "0.");
}

// ---- Lifecycle of one index ----

void _ContentIndexClose(ContentIndexRef index) {
    if (ci_is_legacy(index))
        __KTCIClose(ci_legacy_object(index));
    else
        freeIndex(ci_current(index));
}

bool ContentIndexChangePrefix(ContentIndexRef index, const char *prefix) {
    if (ci_is_legacy(index)) return _KTCIChangePrefix(ci_legacy_object(index), prefix);
    return index_changePrefix(ci_current(index), prefix);
}

void ContentIndexMakeInvalid(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIMakeInvalid(ci_legacy_object(index));
    ContentIndexPtr ci = ci_current(index);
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

uint64_t ContentIndexCalculateSize(ContentIndexRef index, bool withTermEstimate) {
    if (ci_is_legacy(index)) return _KTCICalculateSize(ci_legacy_object(index));
    return index_calculate_size(ci_current(index), withTermEstimate);
}

// ---- Flush and split ----

bool ContentIndexShouldFlushCache(ContentIndexRef index, bool aggressive, int level) {
    if (ci_is_legacy(index))
        return _KTCIShouldFlushCache(ci_legacy_object(index), aggressive, level);
    if (ci_skip_shut_down(index)) return false;
    return index_ShouldFlushCache(ci_current(index), aggressive, uint32_t(level));
}

int ContentIndexFlushCache(ContentIndexRef index, bool fromSync, PayloadOutOfSpaceCallback progress,
                           void *progressContext) {
    if (ci_is_legacy(index))
        return _KTCIFlushCache(ci_legacy_object(index), fromSync, progress, progressContext);
    if (ci_skip_shut_down(index)) return 0;
    ContentIndexPtr ci = ci_current(index);
    std::scoped_lock hold(ci->flushMutex);
    return index_FlushCache(ci, fromSync, progress, progressContext);
}

uint8_t ContentIndexGetSplitState(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIGetSplitState(ci_legacy_object(index));
    return ci_current(index)->splitState;
}

void ContentIndexSetHaveIssuedSplit(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCISetHaveIssuedSplit(ci_legacy_object(index));
    _CISetHaveIssuedSplit(ci_current(index));
}

// ---- Documents ----

void ContentIndexUpdateTimeStamp(ContentIndexRef index, int64_t seconds, bool which, bool warn) {
    if (ci_is_legacy(index)) return _KTCIUpdateTimeStamp(ci_legacy_object(index), seconds);
    ContentIndexPtr ci = ci_current(index);
    int64_t &stamp = ci->timeStamps[which ? 1 : 0];
    if (seconds > stamp) {
        if (_CIWritable(ci)) stamp = seconds;
    } else if (seconds < stamp && warn) {
        kiLogError(LOG_CI, "time stamp should be more recent new:%ld, old:%ld", long(seconds),
                   long(stamp));
    }
}

// ---- Tables ----

const uint64_t *ContentIndexGetOidArray(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIGetOidArray(ci_legacy_object(index));
    return ci_current(index)->oids;
}

const uint32_t *ContentIndexGetGroupsData(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIGetGroupsData(ci_legacy_object(index));
    return ci_current(index)->groups;
}

KISharedMutex *ContentIndexGetOidLock(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIGetOidLock(ci_legacy_object(index));
    return _CIGetOidLock(ci_current(index));
}

PayloadData *ContentIndexGetPostingData(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIGetPostingData(ci_legacy_object(index));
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

uint32_t ContentIndexGetState(ContentIndexRef index) {
    if (ci_is_legacy(index)) return 0;
    return _CIGetState(ci_current(index));
}

void ContentIndexSetState(ContentIndexRef index, uint32_t state) {
    if (ci_is_legacy(index)) return;
    _CISetState(ci_current(index), state);
}

void ContentIndexSetDirtyCallback(ContentIndexRef index, ContentIndexDirtyCallback callback,
                                  void *context) {
    if (ci_is_legacy(index)) return;
    const CIDirtyCallbackInfo info{callback, context};
    indexSetDirtyCallback(ci_current(index), callback ? &info : nullptr);
}

pthread_rwlock_t *ContentIndexGetSetLock(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIGetSetLock(ci_legacy_object(index));
    return _CIGetSetLock(ci_current(index));
}

pthread_rwlock_t *ContentIndexGetPositionsLock(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIGetPositionsLock(ci_legacy_object(index));
    return &ci_current(index)->positions.lock;
}

uint64_t ContentIndexPositionSafePoint(ContentIndexRef index) {
    if (ci_is_legacy(index)) return _KTCIPositionSafePoint(ci_legacy_object(index));
    return ci_current(index)->positions.payloadSafePoint;
}
